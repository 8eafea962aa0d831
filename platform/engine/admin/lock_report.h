// Who holds what in a database, as one report: the sessions (who each is, when it opened the
// database, which tables it holds and how), each table's pages with the records on them and
// their holders, and the page locks. `parvex-db locks --json` prints it, and the live views
// (`parvex-db locks --watch`, parvex-monitor) draw it, so what they show cannot disagree.
//
// Taking a report only looks, on a folder and on a server drive alike: it takes no hold, no
// lock and no session of its own, so nothing any user does (an open that denies reading or
// writing, an exclusive open, a page lock) is refused because a report is being taken. Sessions
// of dead processes are not listed: their locks died with them. ReportLocks reads everything
// afresh (a LockWatcher, for live views, reads the pages less often); the report is plain data. Failures throw parvex::Error as the other admin functions do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/backend/backend.h"
#include "platform/engine/backend/who.h"

namespace parvex::engine::admin {

struct LockReport {
  struct Hold {
    std::string table;
    // read, write: the table is open for reading, for writing; deny_*: others are kept from it.
    bool read = false, write = false, deny_read = false, deny_write = false;
  };
  struct Session {
    int64_t id = 0;    // the backend's number: a folder's session slot, the server's process id
    char mark = '?';   // the holder's letter in the views: A, B, ... in the sessions' order
    backend::Who who;  // unknown parts read "unknown"
    int64_t opened = 0;  // seconds since 1970 (UTC); 0 when not known
    bool exclusive = false, read_only = false;
    std::vector<Hold> holds;
  };
  struct Page {
    int64_t page = 0;
    int64_t first_record = 0, last_record = 0;  // 1-based positions in the table's order
    int holder = -1;  // index into sessions of the page lock's holder; -1: not locked
  };
  struct Table {
    int64_t id = 0;
    std::string name;
    int64_t records = 0;
    std::vector<Page> pages;  // every page that has records, in order
  };
  struct PageLock {
    std::string table;
    int64_t page = 0;
    int64_t first_record = 0, last_record = 0;  // 0, 0: the page has no records (yet)
    int holder = 0;  // index into sessions
  };

  std::string database;  // as the user gave it
  std::string where;     // where it was found: the resolved path, or server and database
  int64_t taken_ms = 0;  // when the report was taken, milliseconds since 1970
  std::vector<Session> sessions;
  // Live sessions that cannot be listed by name, counted: on a folder, those for which the lock
  // file had no free slot and those of users who may only read. Every view says "N more".
  backend::UnlistedSessions unlisted;
  std::vector<Table> tables;
  std::vector<PageLock> page_locks;  // by table, then page
};

LockReport ReportLocks(std::string_view path);

// The same report, looked at again and again by a live view. How records lie on pages changes
// only when records are appended, so the pages are read again only now and then (every
// kPagesRereadAfterMs) or when a page lock falls outside them; the sessions and page locks are
// read afresh at every look. On a folder, reading the pages of a large table holds SQLite's
// read lock for a few milliseconds, during which a commit waits: a view should not do so
// several times a second.
class LockWatcher {
 public:
  static constexpr int kPagesRereadAfterMs = 3000;
  explicit LockWatcher(std::string path) : path_(std::move(path)) {}
  LockReport Look();

 private:
  std::string path_;
  std::vector<backend::TablePages> pages_;
  std::string where_found_;
  int64_t pages_read_ms_ = 0;
  bool have_pages_ = false;
};

// The report as one JSON document (its fields: `parvex-db --help`).
std::string LockReportJson(const LockReport& report);

// "N more sessions, not identified (...)": the report's unlisted sessions in words, one line for
// each kind there is, for the text views.
std::vector<std::string> UnlistedLines(const backend::UnlistedSessions& unlisted);

// The letter of the holder at index i: A-Z, then a-z, then '+' for all after those.
char HolderMark(int index);

// A holder's colour in the views: the same for both, by the holder's index.
struct HolderColour {
  int ansi;  // the ANSI colour number (1-7) for a terminal
  unsigned char r, g, b;
};
HolderColour HolderColourOf(int index);

// seconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ"; "" for 0.
std::string Utc(int64_t seconds);

}  // namespace parvex::engine::admin
