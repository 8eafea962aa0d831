/*
 * Makes, on a scratch copy of the database, the bytes of a SQLite side file that would change
 * record 1. Both functions share CopyWith, read the side file while the connection is still open,
 * because closing removes it, and throw if it is too short.
 */
#include "testing/planted_files.h"

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>

#include "testing/child_process.h"

namespace parvex::testing {
namespace {

// The scratch copy, open, with sql run on it; throws with SQLite's words.
sqlite3* CopyWith(const std::string& db, const std::string& copy, const std::string& sql) {
  std::filesystem::copy_file(db, copy, std::filesystem::copy_options::overwrite_existing);
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The message is copied before the close, since it belongs to the connection. A failed open
    // can leave a handle too, so both failures close it.
    const std::string why = sqlite3_errmsg(c);
    sqlite3_close(c);
    throw std::runtime_error("making a planted file: " + why);
  }
  return c;
}

}  // namespace

std::string EvilJournal(const std::string& db, const std::string& scratch) {
  const std::string copy = scratch + "/evil-copy.mdb";
  // The first UPDATE commits by itself, so the open transaction's journal saves the page already
  // reading "EVIL"; rolling it back restores that value.
  sqlite3* c = CopyWith(db, copy,
                        "UPDATE t1 SET f0 = 'EVIL' WHERE seq = 1;"
                        "BEGIN; UPDATE t1 SET f0 = 'x' WHERE seq = 1");
  sqlite3_db_cacheflush(c);  // the journal first, then the database's pages: a hot journal
  const std::string hot = ReadFileBytes(copy + "-journal");
  sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(c);
  if (hot.size() < 512) throw std::runtime_error("making a planted file: no hot journal");
  return hot;
}

std::string EvilLog(const std::string& db, const std::string& scratch) {
  const std::string copy = scratch + "/evil-copy.mdb";
  sqlite3* c = CopyWith(db, copy, "PRAGMA journal_mode = WAL; UPDATE t1 SET f0 = 'EVIL' WHERE seq = 1");
  const std::string log = ReadFileBytes(copy + "-wal");  // before the close checkpoints it away
  sqlite3_close(c);
  if (log.size() < 32) throw std::runtime_error("making a planted file: no log");
  return log;
}

}  // namespace parvex::testing
