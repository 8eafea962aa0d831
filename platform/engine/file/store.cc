#include "platform/engine/file/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/engine/backend/check.h"
#include "platform/engine/backend/errors.h"
#include "platform/engine/file/file_users.h"
#include "platform/engine/file/folder_kind.h"
#include "platform/engine/file/journal_trust.h"
#include "platform/engine/file/os.h"
#include "platform/engine/file/share_safety.h"
#include "platform/engine/file/sqlite_calls.h"
#include "platform/engine/backend/names.h"
#include "shared/engine/engine.h"

namespace parvex::engine::file {

using namespace backend;

namespace {

// A file refused by our own checks (cut short, no catalogue), already naming the file: told
// apart from SQLite's failures, which are mapped by their result code.
struct NotOurs : parvex::Error {
  explicit NotOurs(parvex::Error e) : parvex::Error(std::move(e)) {}
};

constexpr const char* kFormat = "parvex-db";
constexpr const char* kVersion = "1";

// ---------------------------------------------------------------------------------------------
// SQLITE_BUSY. Our own locks never wait, but SQLite serialises writers for the few milliseconds
// of a commit. Every write is BEGIN IMMEDIATE (a deferred transaction that reads and then writes
// fails with SQLITE_BUSY against a concurrent writer whatever the timeout, because it cannot
// upgrade its read lock), and the connection's busy handler covers the wait for the write lock
// and for readers meeting a commit. Past the timeout the caller gets kErrBusy.
// SQLite's own timeout handler sleeps longer and longer (up to 100 ms a try); a reader that
// sleeps that long keeps losing to writers who commit back to back, and a copy opening the
// database under load could time out. Trying again every millisecond keeps each wait short.
// But polling is a lottery: the write lock goes to whichever copy tries just after it came free,
// and with many copies most of them starve (64 copies committed a sixtieth of what 8 did). So a
// write transaction first waits for its writers' turn (writer_turn.h), in the kernel's queue,
// and only then begins; the turn's wait and SQLite's share the one busy timeout.
// ---------------------------------------------------------------------------------------------
constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);

// Where a transaction's wait began before SQLite's (the turn's), the deadline of its busy
// handler's wait: set by the Transaction for its BEGIN IMMEDIATE, on the thread that runs it.
thread_local std::optional<std::chrono::steady_clock::time_point> t_begin_deadline;

int RetryWhileBusy(void* /*unused*/, int tries) {
  // One thread waits on one connection at a time, so the deadline of the current wait can live
  // per thread; try 0 is the first of each wait.
  thread_local std::chrono::steady_clock::time_point deadline;
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) deadline = t_begin_deadline.value_or(now + kBusyTimeout);
  if (now >= deadline) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(tries < 20 ? 200 : 1000));
  return 1;
}

// A write transaction in the writers' turn. Past the busy timeout in the queue, SQLite's write
// lock is still tried once: a turn kept too long by another copy never refuses a commit that
// SQLite would take at once.
class Transaction {
 public:
  Transaction(StatementCache& store, WriterTurn& turn, std::string_view what)
      : store_(store), turn_(turn) {
    const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
    turn_.Take(deadline);
    struct BeginDeadline {
      explicit BeginDeadline(std::chrono::steady_clock::time_point d) { t_begin_deadline = d; }
      ~BeginDeadline() { t_begin_deadline.reset(); }
    } begin_deadline(deadline);
    try {
      Statement(store_, "BEGIN IMMEDIATE").Run(what);
    } catch (...) {
      turn_.Give();
      throw;
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    // A failed statement or commit may have ended the transaction already (SQLite rolls back
    // by itself after an I/O error).
    if (open_ && sqlite3_get_autocommit(store_.db()) == 0) {
      try {
        Statement(store_, "ROLLBACK").Run("rolling back");
      } catch (const parvex::Error&) {
        // SQLite rolls back by itself when a failed commit leaves nothing to roll back.
      }
    }
    turn_.Give();
  }
  void Commit(std::string_view what) {
    Statement(store_, "COMMIT").Run(what);
    open_ = false;
    turn_.Give();
  }

 private:
  StatementCache& store_;
  WriterTurn& turn_;
  bool open_ = true;
};

std::string TableSql(int64_t id) { return "t" + std::to_string(id); }

std::string Columns(const TableDef& t) {
  std::string cols = "seq, page, counter";
  for (std::size_t i = 0; i < t.fields.size(); ++i) cols += ", f" + std::to_string(i);
  return cols;
}

// Appends inside the caller's transaction. Pages fill by the one rule (backend.h: PageFiller).
void AppendRows(sqlite3* db, const TableDef& t, int32_t page_size,
                const std::vector<parvex::Value>& values) {
  Statement get(db, "SELECT last_page, last_page_fill FROM parvex_tables WHERE id = ?");
  get.Bind(1, t.id);
  if (!get.Step()) throw MakeError(kErrCorrupt, "table '" + t.name + "' has no catalogue entry");
  PageFiller pages(page_size, get.Int(0), get.Int(1));
  get.Reset();

  std::string sql = "INSERT INTO " + TableSql(t.id) + "(page, counter";
  for (std::size_t i = 0; i < t.fields.size(); ++i) sql += ", f" + std::to_string(i);
  sql += ") VALUES (?, 0";
  for (std::size_t i = 0; i < t.fields.size(); ++i) sql += ", ?";
  sql += ")";
  Statement ins(db, sql);
  std::vector<parvex::Value> row(t.fields.size());
  for (const auto& v : values) {
    row.assign(t.fields.size(), parvex::Null);
    if (!row.empty()) row[0] = v;
    ins.Bind(1, pages.Next(row));
    for (std::size_t i = 0; i < row.size(); ++i) ins.Bind(static_cast<int>(i) + 2, row[i]);
    ins.Step();
    ins.Reset();
  }
  Statement put(db, "UPDATE parvex_tables SET last_page = ?, last_page_fill = ? WHERE id = ?");
  put.Bind(1, pages.page());
  put.Bind(2, pages.fill());
  put.Bind(3, t.id);
  put.Step();
}

}  // namespace

void RetryBusyConnection(sqlite3* db) { sqlite3_busy_handler(db, RetryWhileBusy, nullptr); }

// --- Store -----------------------------------------------------------------------------------

Store::Connection::~Connection() {
  sqlite3_close_v2(db);
  if (registered) {
    NoConnectionAt(path, {dev, ino});
    file_users::ConnectionClosed({dev, ino});
  }
}

Store::Store(sqlite3* db, std::string path, int fd, int turn_fd)
    : db_(db), fd_(fd), turn_(turn_fd), path_(std::move(path)), desc_(Quoted(path_)), statements_(db) {
  connection_.db = db;
}

// statements_ are finalized first, then connection_ closes (file_users.h: the file's descriptors
// may close after it).
Store::~Store() = default;

void Store::Exec(const char* sql, const std::string& what) {
  sqlite_calls::Begin();
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw SqliteFailure(rc, db_, what);
}

void Store::Register(int fd, const std::string& desc) {
  struct stat st{};
  if (os::Fstat(fd, &st) != 0) throw ErrnoError("fstat", desc, errno);
  connection_.path = path_;
  connection_.dev = st.st_dev;
  connection_.ino = st.st_ino;
  file_users::ConnectionOpened({st.st_dev, st.st_ino});
  ConnectionAt(path_, {st.st_dev, st.st_ino});
  connection_.registered = true;
}

// ---------------------------------------------------------------------------------------------
// A file cut short. SQLite reads the pages missing from a cut-off file as if they were empty, so
// the engine compares the file's size with the page count the header claims. Both must be read
// under SQLite's shared lock: a writer that commits meanwhile grows the file, and a size taken
// before the page count (or outside the lock) makes a healthy, growing database look cut short.
// So the check runs inside one read transaction, and the size comes from the engine's own
// descriptor of the same file.
// ---------------------------------------------------------------------------------------------
// ---------------------------------------------------------------------------------------------
// The journal on a share: created once, then kept.
//
// In SQLite's default journal mode (DELETE) every commit creates NAME-journal and unlinks it at
// the end, and every read transaction of every other copy stats that name to look for a hot
// journal. On GlusterFS a create is not atomic against another client's lookup of the same name:
// the server's create fails, the client's open(O_RDWR|O_CREAT) returns EEXIST, SQLite falls back
// to a read-only journal and its first write fails (EBADF, "disk I/O error"). Seen in about 1 of
// 500 commits while another workstation reads. On network and FUSE file systems each connection
// of ours therefore keeps the journal (journal_mode=TRUNCATE): the file is created by the first
// commit and opened, never created, by the later ones, and a commit ends by truncating it instead
// of unlinking it. That also saves each commit the round trips of a create and an unlink.
//
// TRUNCATE rather than PERSIST: an empty journal is no journal to SQLite's hot-journal check, so
// the readers of every copy still pay one stat per read, as with DELETE. PERSIST keeps the old
// journal's bytes behind a zeroed header, and every reader then finds a journal, asks for the
// reserved lock and opens and reads it: round trips on every read of every workstation. Both end
// a commit with one write-or-truncate and one sync of the journal.
//
// The mode is the connection's own (SQLite stores only WAL in the file), so nothing is written to
// the file by setting it, and copies in other modes share the file as before: a commit's journal
// is a rollback journal whatever the mode, and a crashed commit's hot journal is rolled back by
// the next copy that reads, in any mode, by this engine or another program.
// ---------------------------------------------------------------------------------------------
constexpr const char* kJournalOnShares = "PRAGMA journal_mode = TRUNCATE";

namespace {

// SQLite's table of system calls, before each connection opens: the journal guard goes in next
// to SQLite's own open first, and the recorder of failed calls on top of it once (it then sees
// what the guard, or a test's fault, made of each call). In the other order the guard would find
// the recorder in its place and stay out (journal_trust.h).
void PrepareSqliteCalls() {
  GuardSqliteOpens();
  sqlite_calls::Install();
}

}  // namespace

std::unique_ptr<Store> Store::Open(const std::string& path, const std::string& desc,
                                   bool read_only, int fd, bool on_share) {
  sqlite3* raw = nullptr;
  // Never SQLITE_OPEN_CREATE: a missing or empty file must not become a database.
  // A Store is used from one thread: no mutex around every call into the connection.
  const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  PrepareSqliteCalls();
  (void)TakeRefusal(path);  // an earlier open's, not this one's
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  std::unique_ptr<Store> store(new Store(raw, path, fd, read_only ? -1 : fd));
  store->desc_ = desc;
  if (rc != SQLITE_OK) throw SqliteError(rc, raw, "opening " + desc);
  store->Register(fd, desc);
  sqlite3_extended_result_codes(raw, 1);
  RetryBusyConnection(raw);
  auto not_ours = [&](const std::string& why) { return MakeError(kErrNotADatabase, desc + " " + why); };
  int fstat_errno = 0;
  int failed_code = SQLITE_OK;
  try {
    // Connection settings only: nothing here writes to the file. The journal mode is left as
    // the file has it (changing it would write to a file that may not be ours).
    store->Exec("PRAGMA synchronous = FULL", "reading " + desc);
    store->Exec("PRAGMA cache_size = -8192", "reading " + desc);
    if (on_share && !read_only) store->Exec(kJournalOnShares, "reading " + desc);
    store->Exec("BEGIN", "reading " + desc);
    // Ends the read transaction; keeps the failed statement's result code for the catch below.
    struct EndRead {
      sqlite3* db;
      int& code;
      ~EndRead() {
        code = sqlite3_errcode(db);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    } end_read{raw, failed_code};
    // The first read takes SQLite's shared lock (and rolls back a hot journal first).
    Statement(raw, "SELECT count(*) FROM sqlite_master").Run("reading " + desc);
    int64_t page_size = 0, page_count = 0;
    {
      Statement s(raw, "PRAGMA page_size");
      if (s.Step()) page_size = s.Int(0);
    }
    {
      Statement s(raw, "PRAGMA page_count");
      if (s.Step()) page_count = s.Int(0);
    }
    const std::string journal = store->JournalMode();
    store->wal_ = journal == "wal";
    struct stat st{};
    if (os::Fstat(fd, &st) != 0) {
      fstat_errno = errno;
      throw ErrnoError("fstat", desc, errno);
    }
    const int64_t file_size = st.st_size;
    // In WAL mode pages may live in the log, past the end of the file.
    if (journal != "wal" && page_size > 0 &&
        (file_size % page_size != 0 || file_size < page_count * page_size)) {
      throw NotOurs(not_ours("is truncated (" + std::to_string(file_size) + " bytes, expected " +
                             std::to_string(page_count * page_size) + ")"));
    }
    store->LoadCatalogue();
  } catch (const NotOurs&) {
    throw;
  } catch (const parvex::Error& e) {
    const int32_t n = e.Number();
    if (n == kErrBusy || n == kErrAccessDenied || n == kErrLockFile || n == kErrDatabaseMoved ||
        fstat_errno != 0) {
      throw;
    }
    const int code = (failed_code != SQLITE_OK ? failed_code : sqlite3_errcode(raw)) & 0xff;
    // A file that could not be read is not a file that is not ours: a share that stopped
    // answering, a disk that failed, say so (the error names the calls and the share).
    if (code == SQLITE_IOERR || code == SQLITE_CANTOPEN) throw;
    if (code == SQLITE_CORRUPT) throw not_ours("is damaged or truncated (" + std::string(sqlite3_errmsg(raw)) + ")");
    if (code == SQLITE_NOTADB) throw not_ours("is not a database file");
    if (code == SQLITE_ERROR) throw not_ours("has no parvex catalogue (" + std::string(sqlite3_errmsg(raw)) + ")");
    throw not_ours("cannot be read as a parvex database (" + e.Description() + ")");
  }
  // The connection must be on the very file the engine locks: SQLite opened it by name, and a
  // name can be given to another file in between.
  int moved = 0;
  struct stat now{}, ours{};
  if (sqlite3_file_control(raw, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0 ||
      os::Stat(path, &now) != 0 || os::Fstat(fd, &ours) != 0 || now.st_dev != ours.st_dev ||
      now.st_ino != ours.st_ino) {
    throw MakeError(kErrBusy, desc + " was moved or replaced while it was being opened; open it again");
  }
  return store;
}

std::string Store::JournalMode() {
  Statement s(db_, "PRAGMA journal_mode");
  if (!s.Step()) return {};
  auto v = s.Text(0);
  return v ? *v : std::string();
}

void Store::LoadCatalogue() {
  {
    Statement s(db_, "SELECT key, value FROM parvex_meta");
    std::map<std::string, std::string> meta;
    while (s.Step()) {
      auto k = s.Text(0), v = s.Text(1);
      if (k && v) meta[*k] = *v;
    }
    if (meta["format"] != kFormat) {
      throw NotOurs(MakeError(kErrNotADatabase, desc_ + " has no parvex catalogue"));
    }
    if (meta["version"] != kVersion) {
      throw NotOurs(MakeError(kErrNotADatabase,
                              desc_ + " is of an unknown format version '" + meta["version"] + "'"));
    }
    try {
      page_size_ = std::stoi(meta["page_size"]);
    } catch (const std::exception&) {
      page_size_ = 0;
    }
    if (page_size_ < 1) throw NotOurs(MakeError(kErrNotADatabase, desc_ + " has no valid page size"));
    identity_ = meta["id"];
  }
  std::vector<TableDef> tables;
  {
    Statement s(db_, "SELECT id, name FROM parvex_tables ORDER BY id");
    while (s.Step()) {
      TableDef t;
      t.id = s.Int(0);
      t.name = s.Text(1).value_or("");
      tables.push_back(std::move(t));
    }
  }
  Statement f(db_,
              "SELECT name, size, required, allow_zero_length FROM parvex_fields "
              "WHERE table_id = ? ORDER BY position");
  for (TableDef& t : tables) {
    f.Bind(1, t.id);
    while (f.Step()) {
      FieldDef d;
      d.name = f.Text(0).value_or("");
      d.size = static_cast<int32_t>(f.Int(1));
      d.required = f.Int(2) != 0;
      d.allow_zero_length = f.Int(3) != 0;
      t.fields.push_back(std::move(d));
    }
    f.Reset();
  }
  has_writer_.clear();
  for (const TableDef& t : tables) has_writer_[t.id] = HasWriterColumn(t.id);
  tables_ = std::move(tables);
  sql_.clear();  // the statements' SQL depends on the columns
}

bool Store::HasWriterColumn(int64_t table_id) {
  // A table whose record storage is missing counts as having it: there is nothing to upgrade,
  // and the check reports the missing storage.
  Statement s(db_, "SELECT count(*), count(CASE WHEN name = 'writer' THEN 1 END) FROM pragma_table_info(?)");
  s.Bind(1, parvex::Value(TableSql(table_id)));
  return !s.Step() || s.Int(0) == 0 || s.Int(1) > 0;
}

void Store::AddWriterColumn(const TableDef& t) {
  if (has_writer_[t.id] || (has_writer_[t.id] = HasWriterColumn(t.id))) return;
  Exec(("ALTER TABLE " + TableSql(t.id) + " ADD COLUMN writer TEXT").c_str(),
       "adding the writer column to table '" + t.name + "'");
  has_writer_[t.id] = true;
  sql_.erase(t.id);
}

const Store::TableStatements& Store::SqlFor(const TableDef& t) {
  TableStatements& q = sql_[t.id];
  if (!q.forward.empty() && q.fields == t.fields.size()) return q;
  const std::string table = TableSql(t.id);
  const std::string cols = Columns(t);
  std::string sets = "counter = counter + 1";
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    sets += ", f" + std::to_string(i) + " = ?" + std::to_string(i + 3);
  }
  const std::string select = "SELECT " + cols + " FROM " + table;
  q.fields = t.fields.size();
  // No LIMIT: the reader stops stepping at its limit (a LIMIT clause costs SQLite about a tenth
  // more a row, which a walk of the whole table pays on every record).
  q.forward = select + " WHERE seq > ?1 ORDER BY seq";
  q.previous = select + " WHERE seq < ?1 ORDER BY seq DESC LIMIT 1";
  q.last = select + " ORDER BY seq DESC LIMIT 1";
  q.last_and_count =
      "SELECT " + cols + ", (SELECT count(*) FROM " + table + ") FROM " + table +
      " ORDER BY seq DESC LIMIT 1";
  q.row = select + " WHERE seq = ?1";
  const bool writer = has_writer_[t.id];
  q.counter = "SELECT counter, " + std::string(writer ? "writer" : "NULL") + " FROM " + table +
              " WHERE seq = ?1";
  if (writer) sets += ", writer = ?" + std::to_string(t.fields.size() + 3);
  q.update_checked = "UPDATE " + table + " SET " + sets + " WHERE seq = ?1 AND counter = ?2";
  return q;
}

Row Store::ReadRowFrom(const Statement& s, const TableDef& t) const {
  Row r;
  r.seq = s.Int(0);
  r.page = s.Int(1);
  r.counter = s.Int(2);
  r.values.reserve(t.fields.size());
  for (std::size_t i = 0; i < t.fields.size(); ++i) r.values.push_back(s.Text(static_cast<int>(i) + 3));
  return r;
}

void Store::FillRowFrom(const Statement& s, const TableDef& t, Row& r) const {
  r.seq = s.Int(0);
  r.page = s.Int(1);
  r.counter = s.Int(2);
  r.values.resize(t.fields.size());
  for (std::size_t i = 0; i < t.fields.size(); ++i) s.TextInto(static_cast<int>(i) + 3, r.values[i]);
}

std::vector<Row> Store::ReadForward(const TableDef& t, int64_t after_seq, int limit) {
  std::vector<Row> rows;
  ReadForwardInto(t, after_seq, limit, rows);
  return rows;
}

void Store::ReadForwardInto(const TableDef& t, int64_t after_seq, int limit,
                            std::vector<Row>& rows) {
  ReadInto(t, after_seq, limit, rows, /*may_end_early=*/false, nullptr);
}

bool Store::ReadBatch(const TableDef& t, int64_t after_seq, int limit, std::vector<Row>& rows,
                      std::size_t* count) {
  return ReadInto(t, after_seq, limit, rows, /*may_end_early=*/true, count);
}

// ---------------------------------------------------------------------------------------------
// A long read holds off commits. Under the rollback journal a reader's shared lock keeps every
// writer from committing until the read ends, and a walk's batch may hold the whole table. So a
// batch that may end early looks, about once in kReadBetweenLooks of reading, whether a writer
// is waiting (it holds SQLite's pending lock while it waits for the readers to go), and if so
// ends there: the writer commits, and the walk's next batch reads on from the last record.
// Looking costs one lock call, a round trip of a few milliseconds on a share, so it is rationed
// by time, not rows, and rarely: once a millisecond made a walk on a share 84 round trips
// dearer. A writer so waits for a walk at most that much (its busy timeout is seconds).
// ---------------------------------------------------------------------------------------------
bool Store::ReadInto(const TableDef& t, int64_t after_seq, int limit, std::vector<Row>& rows,
                     bool may_end_early, std::size_t* count) {
  constexpr std::size_t kRowsBetweenLooks = 256;
  constexpr auto kReadBetweenLooks = std::chrono::milliseconds(50);
  Statement s(statements_, SqlFor(t).forward);
  s.Bind(1, after_seq);
  const std::size_t most = static_cast<std::size_t>(std::max(limit, 0));
  // Room for the whole batch at once (bounded: a walk may ask for very many).
  rows.reserve(std::min<std::size_t>(most, 32768));
  std::size_t n = 0;
  uint64_t version = 0;
  bool reached_end = false;
  auto looked = std::chrono::steady_clock::now();
  try {
    while (n < most) {
      if (!s.Step()) {
        reached_end = true;
        break;
      }
      // Read while the statement holds SQLite's shared lock, so that no commit comes between.
      if (n == 0) version = FileVersion();
      if (n == rows.size()) rows.emplace_back();
      FillRowFrom(s, t, rows[n]);
      rows[n++].version = version;
      if (may_end_early && n % kRowsBetweenLooks == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now - looked >= kReadBetweenLooks) {
          looked = now;
          if (WriterWaiting()) break;
        }
      }
    }
  } catch (...) {
    rows.clear();
    if (count != nullptr) *count = 0;
    throw;
  }
  if (count != nullptr) {
    *count = n;
  } else {
    rows.resize(n);
  }
  return reached_end;
}

bool Store::WriterWaiting() const {
  if (fd_ < 0) return false;
  // SQLite's pending byte (its locks: 2^30 on), write-locked by a writer waiting for readers.
  struct flock fl = os::ByteRange(F_RDLCK, off_t{1} << 30, 1);
  return os::LockCall(fd_, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

uint64_t Store::FileVersion() const {
  if (fd_ < 0 || wal_) return 0;
  // Bytes 18 and 19: the file format's write and read versions, 2 in WAL mode; 24-27: the
  // change counter, big-endian.
  unsigned char header[10] = {};
  if (os::PreadFull(fd_, header, sizeof header, 18) != static_cast<ssize_t>(sizeof header)) return 0;
  if (header[0] == 2 || header[1] == 2) return 0;
  const uint32_t counter = static_cast<uint32_t>(header[6]) << 24 | static_cast<uint32_t>(header[7]) << 16 |
                           static_cast<uint32_t>(header[8]) << 8 | header[9];
  return uint64_t{counter} + 1;
}

std::optional<Row> Store::ReadPrevious(const TableDef& t, int64_t before_seq) {
  Statement s(statements_, SqlFor(t).previous);
  s.Bind(1, before_seq);
  if (!s.Step()) return std::nullopt;
  return ReadRowFrom(s, t);
}

std::optional<Row> Store::ReadLast(const TableDef& t) {
  Statement s(statements_, SqlFor(t).last);
  if (!s.Step()) return std::nullopt;
  return ReadRowFrom(s, t);
}

std::optional<LastAndCount> Store::ReadLastAndCount(const TableDef& t) {
  Statement s(statements_, SqlFor(t).last_and_count);
  if (!s.Step()) return std::nullopt;
  return LastAndCount{ReadRowFrom(s, t), s.Int(static_cast<int>(t.fields.size()) + 3)};
}

std::vector<std::pair<int64_t, int64_t>> Store::CountPages(const TableDef& t) {
  Statement s(statements_, "SELECT page, count(*) FROM " + TableSql(t.id) + " GROUP BY page ORDER BY page");
  std::vector<std::pair<int64_t, int64_t>> out;
  while (s.Step()) out.emplace_back(s.Int(0), s.Int(1));
  return out;
}

std::optional<Row> Store::ReadRow(const TableDef& t, int64_t seq) {
  Statement s(statements_, SqlFor(t).row);
  s.Bind(1, seq);
  if (!s.Step()) return std::nullopt;
  Row r = ReadRowFrom(s, t);
  r.version = FileVersion();  // the statement still holds SQLite's shared lock
  return r;
}

// ---------------------------------------------------------------------------------------------
// A commit whose outcome is known.
//
// The UPDATE's own condition is the counter check: one statement writes a record that is still
// as the edit found it, and only when it writes nothing do we look at why. The caller holds the
// record's page lock throughout, so no other copy of the engine writes the record meanwhile.
//
// A passing fault of the file system (an I/O error, a journal that could not be opened: on a
// share, a moment of the network or a race of its server) fails the transaction before its
// COMMIT. SQLite has then rolled it back, or left a hot journal that the next transaction rolls
// back before it reads: nothing was written, and the transaction is simply tried again, a few
// times after short pauses.
//
// A failure of the COMMIT itself is ambiguous. While SQLite still has the transaction open (it
// could not get the lock to write), nothing was written. Once it has given up the transaction,
// the commit may have reached the file or not, or the file may hold half of it with a hot
// journal beside it: the record is read back in a transaction of its own, which rolls any hot
// journal back first. Its counter one past the edit's and exactly this attempt's writer (the
// caller tags each attempt) is this commit; the counter unchanged means nothing was written, and
// the transaction may be tried again. When not even the read-back can be done, the outcome is not
// known, and the error says exactly that (kErrOutcomeUnknown). A try after an ambiguous one
// is again conditional on the counter, so no path writes the change twice.
// ---------------------------------------------------------------------------------------------
namespace {

constexpr int kWriteTries = 4;
constexpr std::chrono::milliseconds kRetryPauses[kWriteTries - 1] = {
    std::chrono::milliseconds(10), std::chrono::milliseconds(40), std::chrono::milliseconds(160)};

constexpr const char* kNothingWritten = "Nothing was written; the edit is still pending; Update again";

// A commit that failed but was found, read back, not to have been made: the failure, kept for the
// report if the tries run out.
struct NotCommitted {
  SqliteFailure failure;
};

}  // namespace

UpdateResult Store::Update(const TableDef& t, int64_t seq, int64_t expected, bool force,
                           const std::vector<parvex::Value>& values, const std::string& writer) {
  std::optional<SqliteFailure> failed;
  int tries = 0;
  for (; tries < kWriteTries; ++tries) {
    if (tries > 0) {
      std::this_thread::sleep_for(kRetryPauses[tries - 1]);
      // A writer column added by the failed try went with its rollback: look again.
      has_writer_.erase(t.id);
      sql_.erase(t.id);
    }
    try {
      return UpdateOnce(t, seq, expected, force, values, writer, tries > 0);
    } catch (const NotCommitted& n) {
      failed.emplace(n.failure);
    } catch (const SqliteFailure& f) {
      if (!IsPassingFault(f.rc()) || f.Number() != kErrIo) {
        // Not a passing fault (busy, full, damaged, a file refused): nothing was written either
        // way.
        throw MakeError(f.Number(), DetailOf(f) + ". " + kNothingWritten);
      }
      failed.emplace(f);
    }
    if (!IsPassingFault(failed->rc()) || failed->Number() != kErrIo) break;
  }
  const std::string detail = DetailOf(*failed);
  throw MakeError(failed->Number(),
                  detail + (tries > 1 ? " (tried " + std::to_string(tries) + " times)" : "") + ". " +
                      kNothingWritten);
}

UpdateResult Store::UpdateOnce(const TableDef& t, int64_t seq, int64_t expected, bool force,
                               const std::vector<parvex::Value>& values, const std::string& writer,
                               bool again) {
  const std::string what = "updating table " + Quoted(t.name);
  UpdateResult result;
  Transaction txn(statements_, turn_, what);
  // Under SQLite's reserved lock nobody else commits: the commit below makes the next version.
  const uint64_t before = FileVersion();
  // A table made by an older engine gets its writer column with its first change here.
  AddWriterColumn(t);
  const TableStatements& q = SqlFor(t);
  if (force || again) {
    Statement s(statements_, q.counter);
    s.Bind(1, seq);
    if (!s.Step()) return result;
    // A try after one that failed: that one's commit may have been made after all. Only this
    // call's tries write this very writer (the caller's tag), and the page lock keeps every other
    // writer out: found, it is this change, committed once.
    if (again && s.Text(1) == parvex::Value(writer) && (force || s.Int(0) == expected + 1)) {
      result.outcome = UpdateResult::kCommitted;
      result.counter = s.Int(0);
      return result;
    }
    if (force) expected = s.Int(0);
  }
  {
    Statement u(statements_, q.update_checked);
    u.Bind(1, seq);
    u.Bind(2, expected);
    for (std::size_t i = 0; i < t.fields.size() && i < values.size(); ++i) {
      u.Bind(static_cast<int>(i) + 3, values[i]);
    }
    if (has_writer_[t.id]) u.Bind(static_cast<int>(t.fields.size()) + 3, parvex::Value(writer));
    u.Run(what);
  }
  if (sqlite3_changes(db_) == 0) {
    Statement s(statements_, q.counter);
    s.Bind(1, seq);
    if (!s.Step()) return result;
    result.outcome = UpdateResult::kChanged;
    result.counter = s.Int(0);
    result.writer = s.Text(1).value_or("");
    return result;
  }
  try {
    txn.Commit("committing the update of table " + Quoted(t.name));
  } catch (const SqliteFailure& f) {
    // Still open: SQLite never began to write (txn rolls it back). Otherwise: ambiguous.
    if (sqlite3_get_autocommit(db_) == 0) throw;
    return ReadBack(t, seq, expected, writer, f);
  }
  result.outcome = UpdateResult::kCommitted;
  result.counter = expected + 1;
  result.version = before != 0 ? before + 1 : 0;
  return result;
}

UpdateResult Store::ReadBack(const TableDef& t, int64_t seq, int64_t expected,
                             const std::string& writer, const SqliteFailure& commit) {
  UpdateResult result;
  std::optional<int64_t> counter;
  parvex::Value stored;
  std::string why_not;
  try {
    Statement s(statements_, SqlFor(t).counter);
    s.Bind(1, seq);
    const bool found = s.Step();
    // The read's hot-journal check looks for the journal with stat: a look that failed is taken by
    // SQLite for "no journal", and the record read may then be half a commit.
    std::vector<sqlite_calls::Failure> looks = sqlite_calls::Since();
    looks.erase(std::remove_if(looks.begin(), looks.end(),
                               [&](const sqlite_calls::Failure& f) {
                                 return f.path != path_ + "-journal" ||
                                        (f.call != "stat" && f.call != "access" && f.call != "lstat");
                               }),
                looks.end());
    if (!looks.empty()) {
      why_not = sqlite_calls::Describe(looks, path_) + ", so a hot journal could not be looked for";
    } else if (!found) {
      return result;  // kMissing: not this change's doing
    } else {
      counter = s.Int(0);
      stored = s.Text(1);
    }
  } catch (const SqliteFailure& f) {
    why_not = DetailOf(f);
  }
  if (!counter) {
    throw MakeError(kErrOutcomeUnknown,
                    "the commit of the update of table " + Quoted(t.name) + " in " + desc_ +
                        " failed (" + DetailOf(commit) +
                        "), and the record could not be read back to find out whether it was made (" +
                        why_not +
                        "). The change may or may not be in the database: once the file can be "
                        "reached again, look at the record (parvex-db list shows its change "
                        "counter, " + std::to_string(expected) + " before this change, " +
                        std::to_string(expected + 1) +
                        " after it). The edit is still pending, and the next Update finds out "
                        "first whether this commit was made, so the change is never made twice");
  }
  if (*counter == expected + 1 && stored == parvex::Value(writer)) {
    result.outcome = UpdateResult::kCommitted;
    result.counter = *counter;
    return result;
  }
  if (*counter == expected) throw NotCommitted{commit};
  result.outcome = UpdateResult::kChanged;
  result.counter = *counter;
  result.writer = stored.value_or("");
  return result;
}

void Store::Append(const TableDef& t, const std::vector<parvex::Value>& values) {
  Transaction txn(statements_, turn_, "starting to append to table '" + t.name + "'");
  AppendRows(db_, t, page_size_, values);
  txn.Commit("committing records appended to table '" + t.name + "'");
}

void Store::Create(const std::string& path, int fd, const std::string& id, const CreatePlan& plan) {
  const int32_t page_size = plan.page_size;
  const bool wal = WalJournal(plan);
  const TableDef& table = plan.table;
  sqlite3* raw = nullptr;
  PrepareSqliteCalls();
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Nobody else can have the new file yet: no turn to queue for.
  std::unique_ptr<Store> store(new Store(raw, path, -1, -1));
  if (rc != SQLITE_OK) throw SqliteError(rc, raw, "creating " + path);
  store->Register(fd, path);
  sqlite3_extended_result_codes(raw, 1);
  RetryBusyConnection(raw);
  store->Exec(wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE",
              "setting the journal of " + path);
  store->Exec("PRAGMA synchronous = FULL", "setting up " + path);
  Transaction txn(store->statements_, store->turn_, "creating " + path);
  store->Exec(
      "CREATE TABLE parvex_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE parvex_tables(id INTEGER PRIMARY KEY, name TEXT NOT NULL,"
      " folded TEXT NOT NULL UNIQUE, last_page INTEGER NOT NULL DEFAULT 0,"
      " last_page_fill INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE parvex_fields(table_id INTEGER NOT NULL, position INTEGER NOT NULL,"
      " name TEXT NOT NULL, size INTEGER NOT NULL, required INTEGER NOT NULL,"
      " allow_zero_length INTEGER NOT NULL, PRIMARY KEY(table_id, position));",
      "creating the catalogue of " + path);
  {
    Statement m(raw, "INSERT INTO parvex_meta(key, value) VALUES (?, ?)");
    const std::pair<std::string, std::string> rows[] = {
        {"format", kFormat},
        {"version", kVersion},
        {"page_size", std::to_string(page_size)},
        {"id", id}};
    for (const auto& [k, v] : rows) {
      m.Bind(1, parvex::Value(k));
      m.Bind(2, parvex::Value(v));
      m.Step();
      m.Reset();
    }
  }
  TableDef t = table;
  t.id = 1;
  {
    Statement s(raw, "INSERT INTO parvex_tables(id, name, folded) VALUES (?, ?, ?)");
    s.Bind(1, t.id);
    s.Bind(2, parvex::Value(t.name));
    s.Bind(3, parvex::Value(FoldName(t.name)));
    s.Step();
  }
  {
    Statement s(raw,
                "INSERT INTO parvex_fields(table_id, position, name, size, required,"
                " allow_zero_length) VALUES (?, ?, ?, ?, ?, ?)");
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      s.Bind(1, t.id);
      s.Bind(2, static_cast<int64_t>(i));
      s.Bind(3, parvex::Value(t.fields[i].name));
      s.Bind(4, static_cast<int64_t>(t.fields[i].size));
      s.Bind(5, static_cast<int64_t>(t.fields[i].required));
      s.Bind(6, static_cast<int64_t>(t.fields[i].allow_zero_length));
      s.Step();
      s.Reset();
    }
  }
  std::string ddl = "CREATE TABLE " + TableSql(t.id) +
                    "(seq INTEGER PRIMARY KEY, page INTEGER NOT NULL, counter INTEGER NOT NULL";
  for (std::size_t i = 0; i < t.fields.size(); ++i) ddl += ", f" + std::to_string(i) + " TEXT";
  ddl += ", writer TEXT)";
  store->Exec(ddl.c_str(), "creating table '" + t.name + "'");
  {
    std::string sql = "INSERT INTO " + TableSql(t.id) + "(" + Columns(t) + ") VALUES (?, ?, ?";
    for (std::size_t i = 0; i < t.fields.size(); ++i) sql += ", ?";
    sql += ")";
    Statement ins(raw, sql);
    const std::string what = "writing the records of the new database " + path;
    const RecordsEnd end = ForEachRecord(plan, [&](const Row& r) {
      ins.Bind(1, r.seq);
      ins.Bind(2, r.page);
      ins.Bind(3, r.counter);
      for (std::size_t i = 0; i < t.fields.size(); ++i) {
        ins.Bind(static_cast<int>(i) + 4, i < r.values.size() ? r.values[i] : parvex::Null);
      }
      ins.Run(what);
      ins.Reset();
    });
    Statement put(raw, "UPDATE parvex_tables SET last_page = ?, last_page_fill = ? WHERE id = ?");
    put.Bind(1, end.last_page);
    put.Bind(2, end.last_fill);
    put.Bind(3, t.id);
    put.Run("writing the catalogue of the new database " + path);
  }
  txn.Commit("committing the new database " + path);
}

std::vector<std::string> Store::Check() {
  std::vector<std::string> problems;
  {
    Statement s(db_, "PRAGMA integrity_check");
    while (s.Step()) {
      auto v = s.Text(0);
      if (v && *v != "ok") problems.push_back("SQLite: " + *v);
    }
  }
  if (!problems.empty()) return problems;
  CheckCatalogue(tables_, problems);
  for (const TableDef& t : tables_) {
    if (t.fields.empty()) continue;
    int64_t last_page = 0, last_fill = 0;
    {
      Statement s(db_, "SELECT last_page, last_page_fill FROM parvex_tables WHERE id = ?");
      s.Bind(1, t.id);
      if (s.Step()) {
        last_page = s.Int(0);
        last_fill = s.Int(1);
      }
    }
    std::unique_ptr<Statement> rows;
    try {
      rows = std::make_unique<Statement>(db_, "SELECT " + Columns(t) + " FROM " + TableSql(t.id) +
                                                  " ORDER BY seq");
    } catch (const parvex::Error& e) {
      problems.push_back("table '" + t.name + "' has no matching record storage (" + e.Description() + ")");
      continue;
    }
    RecordChecker records(t, problems);
    bool more = true;
    while (more && rows->Step()) more = records.Add(ReadRowFrom(*rows, t));
    if (!more) return problems;
    records.Finish(last_page, last_fill);
  }
  return problems;
}

}  // namespace parvex::engine::file
