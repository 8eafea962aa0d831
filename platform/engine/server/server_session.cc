#include "platform/engine/server/server_session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/engine/backend/errors.h"
#include "platform/engine/server/holders.h"
#include "platform/engine/server/identity.h"

namespace parvex::engine::server {

using backend::HoldSet;
using backend::kHoldKinds;
using backend::kHoldRules;
using backend::MakeError;
using backend::Quoted;
using backend::Row;
using backend::TableDef;
using backend::UpdateResult;

namespace {

constexpr int kLockTries = 3;
// How long a commit whose acknowledgement was lost keeps trying to reach the server again to
// find out whether it was made (a standby being promoted takes a second or two), and the pause
// between tries.
constexpr auto kOutcomeWait = std::chrono::seconds(5);
constexpr auto kOutcomePause = std::chrono::milliseconds(200);

std::string RecordText(int64_t record) {
  return record > 0 ? " (record " + std::to_string(record) + ")" : "";
}

Row RowAt(const Result& r, int i, std::size_t fields) {
  Row row;
  row.seq = r.Int(i, 0);
  row.page = r.Int(i, 1);
  row.counter = r.Int(i, 2);
  row.values.reserve(fields);
  for (std::size_t f = 0; f < fields; ++f) row.values.push_back(r.Value(i, static_cast<int>(f) + 3));
  return row;
}

std::optional<Row> FirstRow(const Result& r, std::size_t fields) {
  if (r.Rows() == 0) return std::nullopt;
  return RowAt(r, 0, fields);
}

}  // namespace

ServerSession::ServerSession(const backend::Location& where, const backend::OpenRequest& request)
    : uri_(where.root), request_(request), subject_(where.Desc()),
      address_(ReadAddress(where.root, where.Desc())), path_(ServerPath(where)),
      application_name_(ApplicationName(backend::Who::ThisProcess(), request.read_only)),
      read_only_(request.read_only) {
  desc_ = subject_ + " (" + Quoted(path_) + " in " + address_.Desc() + ")";
  Connect();
}

void ServerSession::Connect() {
  auto c = std::make_unique<Connection>(uri_, address_,
                                        Connection::Settings{application_name_, read_only_});
  // Texts name the server this connection reached (of a list, after a failover, of a service).
  address_ = c->address();
  desc_ = subject_ + " (" + Quoted(path_) + " in " + address_.Desc() + ")";
  const bool first = entry_.id == 0;
  if (first) {
    const std::optional<Entry> e = FindDatabase(*c, path_);
    if (!e) {
      throw MakeError(kErrFileNotFound, subject_ + " does not exist: " + address_.Desc() +
                                            " holds no parvex database " + Quoted(path_));
    }
    entry_ = *e;
    if (!read_only_ && !MayUpdate(*c)) {
      // Used as opened read-only from here on: no write hold, no page lock keeps others out.
      read_only_ = true;
      writes_refused_ = "the server lets this user (role " + Quoted(PQuser(c->raw())) +
                        ") read the records of " + Quoted(path_) + " but not change them";
      application_name_ = ApplicationName(backend::Who::ThisProcess(), true);
      c->Exec("SELECT pg_catalog.set_config('application_name', $1, false),"
              " pg_catalog.set_config('default_transaction_read_only', 'on', false)",
              Params().Text(application_name_), "setting up the session");
    }
  }
  try {
    TakeOpenHold(*c);
    for (const auto& [table, held] : holds_) TakeHolds(*c, table, held.name, held.kinds);
  } catch (const parvex::Error& e) {
    if (first || e.Number() == kErrConnectionLost) throw;
    throw parvex::Error(e.Number(), e.Description() +
                                        "; this database lost its holds when its connection to the "
                                        "server broke, and the next call tries to take them back");
  }
  conn_ = std::move(c);
  ++generation_;
  // Page locks of pending edits, where still free; ConfirmPage deals with the rest.
  for (auto& [key, generation] : pages_) {
    if (TryPage(*conn_, key.first, key.second).value_or(false)) generation = generation_;
  }
}

Connection& ServerSession::Live() {
  if (conn_ && conn_->Broken()) conn_.reset();
  if (!conn_) Connect();
  return *conn_;
}

parvex::Error ServerSession::Lost(const parvex::Error& e) {
  conn_.reset();
  return parvex::Error(e.Number(), e.Description() + "; every lock and hold of " + subject_ +
                                       " ended with that session, and the next call connects "
                                       "again to take them back");
}

template <typename F>
auto ServerSession::Call(F&& f, Retry retry) -> decltype(f(std::declval<Connection&>())) {
  for (int attempt = 0;; ++attempt) {
    Connection& c = Live();
    try {
      return f(c);
    } catch (const parvex::Error& e) {
      if (e.Number() != kErrConnectionLost) throw;
      // With no page lock held nothing was lost that connecting again does not give back (the
      // open hold and the table holds are taken again, or refused naming who has them now): a
      // server restarted, or a standby that took over, costs the user nothing.
      if (retry == Retry::kWhenNothingHeld && attempt == 0 && pages_.empty()) {
        conn_.reset();
        continue;
      }
      throw Lost(e);
    }
  }
}

// --- Locks -------------------------------------------------------------------------------------

void ServerSession::TakeOpenHold(Connection& c) {
  const char* sql = request_.exclusive
                        ? "SELECT pg_catalog.pg_try_advisory_lock($1::integer, $2::integer)"
                        : "SELECT pg_catalog.pg_try_advisory_lock_shared($1::integer, $2::integer)";
  const int32_t key = DatabaseClass(entry_.id);
  if (c.Exec(sql, Params().Int(key).Int(kOpenObject), "opening " + subject_).Bool(0, 0)) return;
  std::vector<Holder> holders;
  for (Holder& h : LocksOfOthers(c, key, key)) {
    if (h.objid == kOpenObject && (request_.exclusive || h.exclusive)) holders.push_back(std::move(h));
  }
  if (request_.exclusive) {
    throw MakeError(kErrDatabaseExclusive,
                    desc_ + " cannot be opened exclusively: it is open by " + DescribeHolders(holders, 3));
  }
  throw MakeError(kErrDatabaseExclusive, desc_ + " is held exclusively by " + DescribeHolders(holders, 3));
}

int ServerSession::TryHolds(Connection& c, int64_t table, const HoldSet& kinds) {
  std::vector<int32_t> take, probe;
  std::vector<int> rule_of_probe;
  for (int k = 0; k < kHoldKinds; ++k) {
    if (kinds[static_cast<std::size_t>(k)]) take.push_back(k);
  }
  for (int r = 0; r < static_cast<int>(std::size(kHoldRules)); ++r) {
    const backend::HoldRule& rule = kHoldRules[r];
    if (!kinds[static_cast<std::size_t>(rule.ours)]) continue;
    if (std::find(probe.begin(), probe.end(), rule.theirs) != probe.end()) continue;
    probe.push_back(rule.theirs);
    rule_of_probe.push_back(r);
  }
  Result r = c.Exec("SELECT parvex.take_holds($1::integer, $2::integer, $3::integer[], $4::integer[])",
                    Params().Int(TableClass(entry_.id, table)).Int(kHoldMutexObject).Ints(take).Ints(probe),
                    "taking table holds");
  const int64_t found = r.Int(0, 0);
  if (found == 0) return -1;
  if (found < 0 || found > static_cast<int64_t>(probe.size())) {
    throw MakeError(kErrBusy, "the holds of a table of " + desc_ + " stayed busy");
  }
  return rule_of_probe[static_cast<std::size_t>(found - 1)];
}

void ServerSession::TakeHolds(Connection& c, int64_t table, const std::string& name, const HoldSet& kinds) {
  const int32_t key = TableClass(entry_.id, table);
  for (int attempt = 0;; ++attempt) {
    const int rule = TryHolds(c, table, kinds);
    if (rule < 0) return;
    const backend::HoldRule& conflict = kHoldRules[rule];
    std::vector<Holder> holders;
    for (Holder& h : LocksOfOthers(c, key, key)) {
      if (h.objid == conflict.theirs) holders.push_back(std::move(h));
    }
    // A hold given back between the check and the look (or a probe of a catalogue made before
    // probes were given back at once, still held for an instant): then simply try again.
    if (holders.empty() && attempt + 1 < kLockTries) continue;
    throw backend::HoldRefusal(conflict, name, DescribeHolders(holders, 3));
  }
}

void ServerSession::HoldTable(const TableDef& t, const HoldSet& kinds) {
  CheckLockableTableId(t.id, t.name);
  Call([&](Connection& c) { TakeHolds(c, t.id, t.name, kinds); });
  Held& held = holds_[t.id];
  held.name = t.name;
  for (std::size_t k = 0; k < kHoldKinds; ++k) held.kinds[k] = held.kinds[k] || kinds[k];
}

void ServerSession::ReleaseTable(const TableDef& t, const HoldSet& kinds) {
  auto it = holds_.find(t.id);
  if (it != holds_.end()) {
    for (std::size_t k = 0; k < kHoldKinds; ++k) it->second.kinds[k] = it->second.kinds[k] && !kinds[k];
    if (it->second.kinds == HoldSet{}) holds_.erase(it);
  }
  // Without a live connection there is nothing left to give back.
  if (!conn_ || conn_->Broken()) return;
  std::vector<int32_t> objects;
  for (int k = 0; k < kHoldKinds; ++k) {
    if (kinds[static_cast<std::size_t>(k)]) objects.push_back(k);
  }
  try {
    conn_->Exec("SELECT pg_catalog.pg_advisory_unlock_shared($1::integer, o)"
                " FROM pg_catalog.unnest($2::integer[]) AS o",
                Params().Int(TableClass(entry_.id, t.id)).Ints(objects), "giving back table holds");
  } catch (const parvex::Error& e) {
    if (e.Number() != kErrConnectionLost) throw;
    conn_.reset();  // the holds ended with that session
  }
}

// A page lock is only ever taken for a change, so a change that the server will refuse (its
// administrator stopped changes, default_transaction_read_only, or it is a standby) is refused
// here, before it begins. A server of 14 or newer reports both settings to the client whenever
// they change, with the answer to the first statement after the change, so the lock statement
// itself costs no more than the raw one and a refusal (the case a waiting copy repeats) nothing
// at all; only a lock taken on a server that has turned read-only is given back again. An older
// server is asked in the same statement.
std::optional<bool> ServerSession::TryPage(Connection& c, int64_t table, int64_t page) {
  Params key;
  key.Int(TableClass(entry_.id, table)).Int(PageObject(page));
  if (c.ServerVersion() < 140000) {
    Result r = c.Exec("SELECT CASE WHEN pg_catalog.current_setting('transaction_read_only')::boolean THEN NULL"
                      " ELSE pg_catalog.pg_try_advisory_lock($1::integer, $2::integer) END",
                      key, "locking a page");
    if (r.IsNull(0, 0)) return std::nullopt;
    return r.Bool(0, 0);
  }
  if (!c.Exec("SELECT pg_catalog.pg_try_advisory_lock($1::integer, $2::integer)", key, "locking a page")
           .Bool(0, 0)) {
    return false;
  }
  if (!c.ReportsReadOnly()) return true;
  c.Exec("SELECT pg_catalog.pg_advisory_unlock($1::integer, $2::integer)", key, "unlocking a page");
  return std::nullopt;
}

parvex::Error ServerSession::ServerReadOnly(const std::string& what) const {
  return MakeError(kErrReadOnly, "the server accepts no changes now: " + address_.Desc() +
                                     " is read-only (its administrator set default_transaction_read_only, "
                                     "or it is a standby), so " + what + " took no lock and changed nothing");
}

bool ServerSession::MayUpdate(Connection& c) {
  Result r = c.Exec("SELECT pg_catalog.bool_and(pg_catalog.has_table_privilege(t.oid, 'UPDATE'))"
                    " FROM pg_catalog.pg_class AS t"
                    " WHERE t.relnamespace = $1::regnamespace AND t.relkind = 'r' AND t.relname ~ '^t[0-9]+$'",
                    Params().Text("parvex_" + std::to_string(entry_.id)), "asking what this user may do");
  return r.IsNull(0, 0) || r.Bool(0, 0);
}

std::string ServerSession::PageHolder(Connection& c, int64_t table, int64_t page) {
  const int32_t key = TableClass(entry_.id, table);
  std::vector<Holder> holders;
  for (Holder& h : LocksOfOthers(c, key, key)) {
    if (h.objid == PageObject(page)) holders.push_back(std::move(h));
  }
  return holders.empty() ? "" : DescribeHolders(holders, 1);
}

void ServerSession::LockPage(const TableDef& t, int64_t page, int64_t record) {
  if (read_only_) throw MakeError(kErrReadOnly, desc_ + " is read-only for this user: no page locks");
  CheckLockableTableId(t.id, t.name);
  if (page < 0 || page > kMaxPage) {
    throw MakeError(kErrCorrupt, "page " + std::to_string(page) + " of table " + Quoted(t.name) +
                                     " lies outside the range the engine can lock");
  }
  const std::optional<bool> taken = Call([&](Connection& c) { return TryPage(c, t.id, page); });
  if (!taken) throw ServerReadOnly("locking page " + std::to_string(page) + " of table " + Quoted(t.name));
  if (*taken) {
    pages_[{t.id, page}] = generation_;
    return;
  }
  const int64_t table = t.id;
  throw MakeError(kErrPageLocked,
                  "page " + std::to_string(page) + " of table " + Quoted(t.name) + RecordText(record) +
                      " is locked by ",
                  [namer = std::weak_ptr<Namer>(namer_), table, page] {
                    std::string holder;
                    if (const std::shared_ptr<Namer> n = namer.lock()) {
                      ServerSession& s = *n->session;
                      try {
                        if (s.conn_ && !s.conn_->Broken()) holder = s.PageHolder(*s.conn_, table, page);
                      } catch (const parvex::Error&) {
                        // The server cannot be asked now; the next call meets what happened.
                      }
                    }
                    return holder.empty() ? std::string("another user (not identified)") : holder;
                  });
}

void ServerSession::UnlockPage(const TableDef& t, int64_t page) {
  auto it = pages_.find({t.id, page});
  if (it == pages_.end()) return;
  const bool held_here = conn_ && !conn_->Broken() && it->second == generation_;
  pages_.erase(it);
  if (!held_here) return;  // it went with an earlier session
  try {
    conn_->Exec("SELECT pg_catalog.pg_advisory_unlock($1::integer, $2::integer)",
                Params().Int(TableClass(entry_.id, t.id)).Int(PageObject(page)), "unlocking a page");
  } catch (const parvex::Error& e) {
    // A lock whose session broke is the server's to free, and it has: nothing is left to give
    // back, and nothing the user did is undone.
    if (e.Number() != kErrConnectionLost) throw;
    conn_.reset();
  }
}

void ServerSession::ConfirmPage(const TableDef& t, int64_t page, int64_t record) {
  Live();
  auto it = pages_.find({t.id, page});
  if (it != pages_.end() && it->second == generation_) return;
  std::string holder;
  const std::optional<bool> taken = Call([&](Connection& c) -> std::optional<bool> {
    const std::optional<bool> got = TryPage(c, t.id, page);
    if (got == false) holder = PageHolder(c, t.id, page);
    return got;
  });
  if (!taken) throw ServerReadOnly("taking back the lock on page " + std::to_string(page) + " of table " + Quoted(t.name));
  if (*taken) {
    pages_[{t.id, page}] = generation_;
    return;
  }
  throw MakeError(kErrPageLocked,
                  "the lock on page " + std::to_string(page) + " of table " + Quoted(t.name) +
                      RecordText(record) +
                      ", held since the edit began, was lost (the connection to the server broke "
                      "and the server ended the session), and the page is now locked by " +
                      (holder.empty() ? "another user (not identified)" : holder) +
                      "; nothing was written");
}

// --- Records -----------------------------------------------------------------------------------

const ServerSession::TableSql& ServerSession::SqlFor(const TableDef& t) {
  TableSql& q = sql_[t.id];
  if (!q.forward.empty() && q.fields == t.fields.size()) return q;
  const std::string table = RecordsOf(entry_.id, t.id);
  const std::string fields = FieldColumns(t.fields.size());
  const std::string select = "SELECT seq, page, counter" + fields + " FROM " + table;
  q.fields = t.fields.size();
  q.forward = select + " WHERE seq > $1 ORDER BY seq LIMIT $2";
  q.previous = select + " WHERE seq < $1 ORDER BY seq DESC LIMIT 1";
  q.last = select + " ORDER BY seq DESC LIMIT 1";
  q.last_and_count = "SELECT seq, page, counter" + fields + ", (SELECT pg_catalog.count(*) FROM " + table +
                     ") FROM " + table + " ORDER BY seq DESC LIMIT 1";
  q.row = select + " WHERE seq = $1";
  q.counter = "SELECT counter, writer FROM " + table + " WHERE seq = $1";
  // The counter check is the UPDATE's own condition, in its own transaction: the record is
  // written only while it is as the edit found it.
  std::string checked = "UPDATE " + table + " SET counter = counter + 1, writer = $3";
  std::string forced = "UPDATE " + table + " SET counter = counter + 1, writer = $2";
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    checked += ", f" + std::to_string(i) + " = $" + std::to_string(i + 4);
    forced += ", f" + std::to_string(i) + " = $" + std::to_string(i + 3);
  }
  q.update_checked = checked + " WHERE seq = $1 AND counter = $2 RETURNING counter";
  q.update_forced = forced + " WHERE seq = $1 RETURNING counter";
  return q;
}

std::vector<TableDef> ServerSession::LoadTables() {
  return Call([&](Connection& c) { return server::LoadTables(c, entry_); });
}

backend::Description ServerSession::Describe() {
  backend::Description d;
  d.where = Quoted(path_) + " in " + address_.Desc();
  d.names = "the server's pg_locks and pg_stat_activity (each session's application_name)";
  d.page_size = entry_.page_size;
  d.storage = "storage: the server's own (its log and locks)";
  return d;
}

std::vector<Row> ServerSession::ReadForward(const TableDef& t, int64_t after_seq, int limit) {
  const TableSql& q = SqlFor(t);
  Result r = Call([&](Connection& c) {
    return c.Exec(q.forward, Params().Int(after_seq).Int(limit), "reading table " + Quoted(t.name));
  });
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(r.Rows()));
  for (int i = 0; i < r.Rows(); ++i) rows.push_back(RowAt(r, i, q.fields));
  return rows;
}

std::optional<Row> ServerSession::ReadPrevious(const TableDef& t, int64_t before_seq) {
  const TableSql& q = SqlFor(t);
  return FirstRow(Call([&](Connection& c) {
                    return c.Exec(q.previous, Params().Int(before_seq), "reading table " + Quoted(t.name));
                  }),
                  q.fields);
}

std::optional<Row> ServerSession::ReadLast(const TableDef& t) {
  const TableSql& q = SqlFor(t);
  return FirstRow(
      Call([&](Connection& c) { return c.Exec(q.last, Params(), "reading table " + Quoted(t.name)); }),
      q.fields);
}

std::optional<backend::LastAndCount> ServerSession::ReadLastAndCount(const TableDef& t) {
  const TableSql& q = SqlFor(t);
  Result r = Call([&](Connection& c) {
    return c.Exec(q.last_and_count, Params(), "counting table " + Quoted(t.name));
  });
  if (r.Rows() == 0) return std::nullopt;
  return backend::LastAndCount{RowAt(r, 0, q.fields), r.Int(0, static_cast<int>(q.fields) + 3)};
}

std::optional<Row> ServerSession::ReadRow(const TableDef& t, int64_t seq) {
  const TableSql& q = SqlFor(t);
  return FirstRow(
      Call([&](Connection& c) { return c.Exec(q.row, Params().Int(seq), "reading table " + Quoted(t.name)); }),
      q.fields);
}

void ServerSession::CheckWritable(const TableDef& t, const std::vector<parvex::Value>& values) const {
  if (read_only_) throw MakeError(kErrReadOnly, desc_ + " is read-only for this user");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] && values[i]->find('\0') != std::string::npos) {
      throw MakeError(kErrInvalidText, "a value for table " + Quoted(t.name) +
                                           " holds the character U+0000, which a server drive cannot store");
    }
  }
}

UpdateResult ServerSession::Update(const TableDef& t, int64_t seq, int64_t expected, bool force,
                                   const std::vector<parvex::Value>& values, const std::string& writer) {
  CheckWritable(t, values);
  const TableSql& q = SqlFor(t);
  Params p;
  p.Int(seq);
  if (!force) p.Int(expected);
  p.Text(writer);
  for (std::size_t i = 0; i < q.fields; ++i) p.Value(i < values.size() ? values[i] : parvex::Null);
  const std::string what = "committing a change to table " + Quoted(t.name);
  Connection& c = Live();
  Result written;
  try {
    written = c.Exec(force ? q.update_forced : q.update_checked, p, what);
  } catch (const parvex::Error& e) {
    if (e.Number() != kErrConnectionLost) throw;
    conn_.reset();
    return FindOutcome(t, seq, expected, writer, e);
  }
  UpdateResult result;
  if (written.Rows() == 1) {
    result.outcome = UpdateResult::kCommitted;
    result.counter = written.Int(0, 0);
    return result;
  }
  Result now = Call([&](Connection& c) {
    return c.Exec(q.counter, Params().Int(seq), "reading table " + Quoted(t.name));
  });
  if (now.Rows() == 0) return result;  // kMissing
  result.outcome = UpdateResult::kChanged;
  result.counter = now.Int(0, 0);
  result.writer = now.Value(0, 1).value_or("");
  return result;
}

// ---------------------------------------------------------------------------------------------
// A commit whose answer was lost. The UPDATE is one statement, its own transaction: when the
// connection breaks after it was sent, the server may have committed it (the acknowledgement is
// what was lost) or not (it never arrived, or the server went down first). Guessing either way
// is wrong: a commit made and reported as failed is made twice by the user's next click; one
// not made and reported as made is lost. So the engine connects again and reads the record:
//   - its writer is exactly this attempt's (the core tags every attempt): made, kCommitted;
//   - its counter is still the edit's, or one on and written by someone else: not made, and the
//     user is told so once, the change still pending (every lock ended with the session; those
//     still free are taken back on connecting, so the next Update goes through);
//   - else another user committed on top since, and whether ours came first cannot be told;
// and when the server cannot be reached again within kOutcomeWait (or the record cannot be
// read), kErrOutcomeUnknown: the core keeps the attempt's tag, so the next Update finds its own
// commit if it was made and writes nothing twice.
// ---------------------------------------------------------------------------------------------
UpdateResult ServerSession::FindOutcome(const TableDef& t, int64_t seq, int64_t expected,
                                        const std::string& writer, const parvex::Error& lost) {
  const TableSql& q = SqlFor(t);
  const std::string what = "reading back the record of table " + Quoted(t.name);
  const auto deadline = std::chrono::steady_clock::now() + kOutcomeWait;
  const std::string broke = backend::DetailOf(lost);
  std::string why_not;
  for (;;) {
    std::optional<Result> now;
    try {
      try {
        now = Live().Exec(q.counter, Params().Int(seq), what);
      } catch (const parvex::Error& e) {
        if (e.Number() == kErrConnectionLost || e.Number() == kErrServerUnavailable) throw;
        // Connected, but this Database's holds were refused again (another user took the table
        // meanwhile): a connection that takes nothing still reads the record.
        Connection look(uri_, address_, Connection::Settings{application_name_, true});
        now = look.ExecOnce(q.counter, Params().Int(seq), what);
      }
    } catch (const parvex::Error& e) {
      why_not = backend::DetailOf(e);
      conn_.reset();
      if (e.Number() == kErrConnectionLost || e.Number() == kErrServerUnavailable) {
        if (std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(kOutcomePause);
          continue;
        }
      }
      throw MakeError(kErrOutcomeUnknown,
                      "the connection to the server was lost " + broke +
                          ", and the engine could not read the record back to find out whether "
                          "this change was made (" + why_not +
                          "). The change is still pending: the next Update finds out, and writes "
                          "it only if it was not made");
    }
    if (now->Rows() == 0) return UpdateResult{};  // kMissing
    const int64_t counter = now->Int(0, 0);
    if (now->Value(0, 1) == parvex::Value(writer)) {
      UpdateResult made;
      made.outcome = UpdateResult::kCommitted;
      made.counter = counter;
      return made;
    }
    if (counter == expected || counter == expected + 1) {
      throw parvex::Error(kErrConnectionLost,
                          lost.Description() + ". Connected again, the server shows this change "
                                               "was not made: nothing was written, and it is still "
                                               "pending (Update commits it). Every lock of " +
                              subject_ + " ended with the lost connection; those still free are "
                                         "held again");
    }
    throw MakeError(kErrOutcomeUnknown,
                    "the connection to the server was lost " + broke +
                        ", and connected again the engine found the record changed by another "
                        "user since (by " + backend::WriterName(now->Value(0, 1).value_or("?")) +
                        "), so whether this change was made before theirs cannot be told. The "
                        "change is still pending: committing it again replaces theirs with it");
  }
}

void ServerSession::Append(const TableDef& t, const std::vector<parvex::Value>& values) {
  CheckWritable(t, values);
  const std::string what = "appending to table " + Quoted(t.name);
  // Never again on a new connection by itself: a COMMIT whose answer was lost may have been made.
  Call([&](Connection& c) {
    Transaction tx(c, what);
    // The catalogue row, locked until the commit, serialises appenders.
    const PageState state = ReadPageState(c, entry_, t, /*for_update=*/true);
    backend::PageFiller pages(entry_.page_size, state.last_page, state.last_fill);
    const std::vector<Row> rows = backend::NewRecords(t.fields.size(), values, state.last_seq, pages);
    const int64_t seq = state.last_seq + static_cast<int64_t>(rows.size());
    if (!rows.empty()) {
      CopyIn copy(c, CopyRecordsSql(entry_.id, t.id, t.fields.size()), what);
      for (const Row& r : rows) AppendCopyRow(copy.buffer(), r, t.fields.size());
      copy.End();
    }
    c.Exec("UPDATE " + SchemaOf(entry_.id) +
               ".tables SET last_seq = $2, last_page = $3, last_page_fill = $4 WHERE id = $1",
           Params().Int(t.id).Int(seq).Int(pages.page()).Int(pages.fill()), what);
    tx.Commit(what);
  }, Retry::kNever);
}

}  // namespace parvex::engine::server
