// A second user of a database, for the engine's cross-process tests: reads one command a line
// on standard input, answers one line on standard output ("ok [value]" or "err NUMBER TEXT").
//
//   open PATH [exclusive] [readonly]   rs TABLE OPTIONS [dynaset]   lockedits 0|1
//   goto N (1-based)   next   edit   put TEXT   putnull   update   cancel   get
//   idle   closers   close   pid   quit
//   sqlhold PATH   sqlrelease   (a plain SQLite connection holding the file's write lock, as a
//                                 commit of another user does for its few milliseconds)
//   sqlexclusive PATH   (takes and gives back SQLite's exclusive lock at once, never waiting:
//                        refused while any connection is in the middle of a read)
//   slotless PATH TABLE PAGE...   (page locks of a user that has no session slot, kept until quit)
//   maker PATH [shared]   (holds the lock by which a file's maker says it is still at work on
//                          it; of a database, its open hold, as a copy of any version has it:
//                          exclusive, or shared)
//   grow PATH N   (answers ok, then appends big records, one batch a transaction, up to N batches
//                  or until a "quit" line arrives; then answers "grown RECORDS" and exits)
//   turnhold PATH [MS]   (takes the writers' turn at once, as a copy in its write transaction
//                         has it; answers, then with MS gives it back after MS milliseconds)
//   turnrelease          (gives back every turn held)
//   turnwait PATH MS [keep]   (waits for the writers' turn at most MS milliseconds, then gives
//                              it back: "ok waited N" or "err ERRNO waited N", N in
//                              milliseconds; with keep, the descriptor stays open until
//                              turnrelease, as the engine's does)
//   crash PATH SQL   (a plain SQLite connection runs SQL in a transaction, writes its changed pages
//                     to the file and dies without committing: a hot journal, as a copy killed
//                     mid-commit leaves; answers ok first)
//   openmany PATH N [readonly]   (N more open databases in this process, each a session of its
//                                 own, kept until quit)
//   keep PATH   (a plain SQLite connection commits a change with journal_mode=TRUNCATE, which
//                keeps its journal, empty, as on a share)
//   sqlget PATH   (record 1's counter and first field, read by a plain SQLite connection in
//                  SQLite's own journal mode, as another program or an engine before kept
//                  journals reads it: "ok COUNTER VALUE")
//   dieatwrite PATH   (the next write SQLite makes to the file PATH is made, then this process
//                      SIGKILLs itself: a crash in the middle of a commit)
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "platform/engine/file/db_locks.h"
#include "platform/engine/file/writer_turn.h"
#include "platform/engine/backend/errors.h"
#include "platform/engine/tests/sqlite_faults.h"
#include "shared/engine/engine.h"

using namespace parvex::engine;

int main() {
  Database db;
  Recordset rs;
  sqlite3* raw = nullptr;
  std::vector<std::unique_ptr<file::DbLocks>> slotless;
  std::vector<file::os::Fd> turns;
  std::vector<Database> many;
  std::unique_ptr<testing::SqliteFault> die_at_write;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string reply = "ok";
    try {
      if (cmd == "open") {
        std::string path, flag;
        in >> path;
        bool exclusive = false, read_only = false;
        while (in >> flag) {
          exclusive = exclusive || flag == "exclusive";
          read_only = read_only || flag == "readonly";
        }
        db = DBEngine().OpenDatabase(path, exclusive, read_only);
      } else if (cmd == "rs") {
        std::string table, kind;
        int options = 0;
        in >> table >> options >> kind;
        rs = db.OpenRecordset(table, kind == "dynaset" ? dbOpenDynaset : dbOpenTable, options);
      } else if (cmd == "lockedits") {
        int v = 1;
        in >> v;
        rs.LockEdits(v != 0);
      } else if (cmd == "goto") {
        int n = 1;
        in >> n;
        rs.MoveFirst();
        for (int i = 1; i < n; ++i) rs.MoveNext();
      } else if (cmd == "next") {
        rs.MoveNext();
      } else if (cmd == "edit") {
        rs.Edit();
      } else if (cmd == "put") {
        std::string text;
        std::getline(in >> std::ws, text);
        rs.Fields()[0].Value(text);
      } else if (cmd == "putnull") {
        rs.Fields()[0].Value(parvex::Null);
      } else if (cmd == "get") {
        const parvex::Value v = rs.Fields()[0].Value();
        reply = v ? "ok " + *v : "ok Null";
      } else if (cmd == "update") {
        rs.Update();
      } else if (cmd == "cancel") {
        rs.CancelUpdate();
      } else if (cmd == "idle") {
        DBEngine().Idle(dbFreeLocks);
      } else if (cmd == "closers") {
        rs = Recordset();
      } else if (cmd == "close") {
        rs = Recordset();
        db = Database();
      } else if (cmd == "sqlhold") {
        std::string path;
        in >> path;
        if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
          reply = std::string("err 0 ") + sqlite3_errmsg(raw);
        }
      } else if (cmd == "sqlrelease") {
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
        raw = nullptr;
      } else if (cmd == "sqlexclusive") {
        std::string path;
        in >> path;
        sqlite3* c = nullptr;
        // No busy timeout: a lock another connection holds refuses at once.
        if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(c, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
          reply = std::string("err 0 ") + sqlite3_errmsg(c);
        } else {
          sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        sqlite3_close(c);
      } else if (cmd == "slotless") {
        std::string path;
        int64_t table = 0, page = 0;
        in >> path >> table;
        // A user of the database file's locks that never claims a session slot.
        file::os::Fd fd(file::os::Open(path, O_RDWR | O_CLOEXEC));
        struct stat st{};
        if (!fd.valid() || fstat(fd.get(), &st) != 0) throw backend::ErrnoError("open", path, errno);
        auto locks = std::make_unique<file::DbLocks>(
            std::move(fd), file::file_users::FileId{st.st_dev, st.st_ino}, true, path, nullptr);
        while (in >> page) locks->LockPage(table, "MasterTable", page, 0);
        slotless.push_back(std::move(locks));
      } else if (cmd == "maker") {
        std::string path, mode;
        in >> path >> mode;
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl{};
        fl.l_type = mode == "shared" ? F_RDLCK : F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = file::kLockBase;
        fl.l_len = 1;
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) reply = "err 0 cannot lock " + path;
      } else if (cmd == "grow") {
        std::string path;
        int batches = 0;
        in >> path >> batches;
        std::cout << "ok" << std::endl;
        const std::vector<parvex::Value> values(20, parvex::Value(std::string(200, 'g')));
        bool quit = false;
        for (int i = 0; i < batches && !quit; ++i) {
          try {
            admin::AppendRecords(path, "MasterTable", values);
          } catch (const parvex::Error&) {
            // Held exclusively by a check, or busy: the next batch tries again.
          }
          pollfd p{0, POLLIN, 0};
          quit = poll(&p, 1, 0) > 0;
        }
        std::string ignored;
        if (!quit) std::getline(std::cin, ignored);
        std::cout << "grown " << admin::ListRecords(path, "MasterTable").size() << std::endl;
        return 0;
      } else if (cmd == "turnhold") {
        std::string path;
        int ms = -1;
        in >> path >> ms;
        file::os::Fd fd(file::os::Open(path, O_RDWR | O_CLOEXEC));
        struct flock fl = file::WriterTurnRequest(F_WRLCK);
        if (!fd.valid() || file::os::LockCall(fd.get(), F_OFD_SETLK, &fl) != 0) {
          reply = std::string("err 0 cannot take the turn: ") + std::strerror(errno);
        } else if (ms >= 0) {
          std::cout << reply << std::endl;
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          continue;  // the turn goes with the descriptor
        } else {
          turns.push_back(std::move(fd));
        }
      } else if (cmd == "turnrelease") {
        turns.clear();
      } else if (cmd == "turnwait") {
        std::string path, keep;
        int ms = 0;
        in >> path >> ms >> keep;
        file::os::Fd fd(file::os::Open(path, O_RDWR | O_CLOEXEC));
        struct flock fl = file::WriterTurnRequest(F_WRLCK);
        const auto start = std::chrono::steady_clock::now();
        const int rc = fd.valid() ? file::os::LockWait(fd.get(), &fl, start + std::chrono::milliseconds(ms)) : -1;
        const int err = errno;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start).count();
        reply = (rc == 0 ? std::string("ok") : "err " + std::to_string(err)) + " waited " +
                std::to_string(waited);
        if (rc == 0) {
          struct flock off = file::WriterTurnRequest(F_UNLCK);
          file::os::LockCall(fd.get(), F_OFD_SETLK, &off);
        }
        if (keep == "keep") turns.push_back(std::move(fd));
      } else if (cmd == "crash" || cmd == "keep") {
        std::string path, sql;
        in >> path;
        std::getline(in >> std::ws, sql);
        sqlite3* c = nullptr;
        const std::string script =
            cmd == "crash" ? "BEGIN; " + sql
                           : "PRAGMA journal_mode = TRUNCATE; BEGIN; INSERT INTO parvex_meta VALUES ('kept', 1);"
                             " DELETE FROM parvex_meta WHERE key = 'kept'; COMMIT";
        if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(c, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
          reply = std::string("err 0 ") + sqlite3_errmsg(c);
        } else if (cmd == "crash") {
          if (sqlite3_db_cacheflush(c) != SQLITE_OK) {
            reply = std::string("err 0 ") + sqlite3_errmsg(c);
          } else {
            std::cout << "ok" << std::endl;
            _exit(0);
          }
        }
        if (cmd == "keep" || reply != "ok") sqlite3_close(c);
      } else if (cmd == "openmany") {
        std::string path, flag;
        int n = 0;
        in >> path >> n >> flag;
        for (int i = 0; i < n; ++i) many.push_back(DBEngine().OpenDatabase(path, false, flag == "readonly"));
      } else if (cmd == "sqlget") {
        std::string path;
        in >> path;
        sqlite3* c = nullptr;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(c, "SELECT counter, f0 FROM t1 WHERE seq = 1", -1, &st, nullptr) !=
                SQLITE_OK ||
            sqlite3_step(st) != SQLITE_ROW) {
          reply = std::string("err 0 ") + sqlite3_errmsg(c);
        } else {
          const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
          reply = "ok " + std::to_string(sqlite3_column_int64(st, 0)) + " " + (v ? v : "Null");
        }
        sqlite3_finalize(st);
        sqlite3_close(c);
      } else if (cmd == "dieatwrite") {
        std::string path;
        in >> path;
        die_at_write = std::make_unique<testing::SqliteFault>(testing::SqlCall::kWrite, 0, path, 0,
                                                              1, testing::SqlAction::kDoThenDie);
      } else if (cmd == "pid") {
        reply = "ok " + std::to_string(getpid());
      } else if (cmd == "quit") {
        std::cout << "ok" << std::endl;
        return 0;
      } else {
        reply = "err 0 unknown command " + cmd;
      }
    } catch (const parvex::Error& e) {
      reply = "err " + std::to_string(e.Number()) + " " + e.Description();
    }
    std::cout << reply << std::endl;
  }
  return 0;
}
