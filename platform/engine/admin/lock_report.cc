/*
 * Joins two readings from the storage backend, the pages of each table and the live sessions with
 * their page locks, into one plain LockReport, and renders it as JSON or short text lines. A
 * one-time report reads both afresh; a watcher keeps the pages between looks and rereads them when
 * they are old or a lock lies beyond them. Both paths end in Build, which links locks to sessions
 * by index and turns record counts per page into record positions. Those indexes refer to the
 * order of the session list, so that order must stay as it is once the report is built.
 */
#include "platform/engine/admin/lock_report.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <tuple>
#include <utility>

#include "platform/engine/backend/backend.h"
#include "platform/engine/backend/drive_map.h"
#include "platform/engine/backend/location.h"
#include "platform/text/json.h"

namespace parvex::engine::admin {

// Index 25 gives 'Z', 26 gives 'a' and 51 gives 'z'. A negative index gives '+' too, so marks are
// unique only among the first 52 holders.
char HolderMark(int index) {
  if (index >= 0 && index < 26) return static_cast<char>('A' + index);
  if (index >= 26 && index < 52) return static_cast<char>('a' + index - 26);
  return '+';
}

HolderColour HolderColourOf(int index) {
  // Six colours that stay apart on dark and light terminals; white and black are left for text.
  static constexpr HolderColour kColours[] = {
      {1, 0xd0, 0x30, 0x30},  // red
      {2, 0x30, 0xa0, 0x30},  // green
      {4, 0x40, 0x60, 0xe0},  // blue
      {3, 0xc0, 0xa0, 0x00},  // yellow
      {5, 0xb0, 0x40, 0xc0},  // magenta
      {6, 0x20, 0xa8, 0xb0},  // cyan
  };
  constexpr int n = static_cast<int>(sizeof kColours / sizeof kColours[0]);
  // The remainder of a negative number is negative in C++, so n is added before the second
  // remainder: -1 becomes 5 (cyan), and 7 becomes 1 (green). Colours therefore repeat after six
  // holders.
  return kColours[((index % n) + n) % n];
}

std::string Utc(int64_t seconds) {
  if (seconds == 0) return "";
  const std::time_t t = static_cast<std::time_t>(seconds);
  // gmtime_r fills this local struct instead of a shared static one. As an example, 86400 gives
  // "1970-01-02T00:00:00Z", 20 characters that fit the buffer easily.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

// Wall-clock time, since the report shows it as a date. It can jump backwards when the system
// clock is set, which LockWatcher::Look allows for.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Works in three steps: sessions, which also fill holder_of; tables, which look up holders there
// and fill records_of; then page locks, which look up their records. The first two must run in
// this order, because each map has to be complete before it is read.
LockReport Build(std::string_view path, const std::string& where,
                 const std::vector<backend::TablePages>& layout,
                 const std::vector<backend::SessionInfo>& sessions,
                 const backend::UnlistedSessions& unlisted) {
  LockReport report;
  report.database = std::string(path);
  report.where = where;
  report.taken_ms = NowMs();
  report.unlisted = unlisted;
  std::map<std::pair<int64_t, int64_t>, int> holder_of;  // (table id, page) -> session index
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const backend::SessionInfo& s = sessions[i];
    LockReport::Session out;
    out.id = s.slot;
    out.mark = HolderMark(static_cast<int>(i));
    out.who = s.who;
    out.opened = s.opened;
    out.exclusive = s.exclusive;
    out.read_only = s.read_only;
    for (const auto& t : s.tables) {
      out.holds.push_back({t.name, t.holds[0], t.holds[1], t.holds[2], t.holds[3]});
    }
    // Should two sessions list the same page, the later one is shown as the page's holder, while
    // page_locks keeps an entry for both.
    for (const auto& p : s.pages) holder_of[{p.table_id, p.page}] = static_cast<int>(i);
    report.sessions.push_back(std::move(out));
  }
  std::map<std::pair<int64_t, int64_t>, std::pair<int64_t, int64_t>> records_of;
  for (const backend::TablePages& tp : layout) {
    LockReport::Table t{tp.id, tp.name, 0, {}};
    for (const auto& p : tp.pages) {
      // Positions run on from page to page. With 28 records on each of the first two pages, they
      // get 1 to 28 and 29 to 56, so t.records may grow only after the range is taken.
      LockReport::Page page{p.page, t.records + 1, t.records + p.records, -1};
      if (const auto h = holder_of.find({tp.id, p.page}); h != holder_of.end()) page.holder = h->second;
      records_of[{tp.id, p.page}] = {page.first_record, page.last_record};
      t.records += p.records;
      t.pages.push_back(page);
    }
    report.tables.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    for (const auto& p : sessions[i].pages) {
      // A page appended after the pages were read shows here with no records.
      LockReport::PageLock lock{p.table, p.page, 0, 0, static_cast<int>(i)};
      if (const auto r = records_of.find({p.table_id, p.page}); r != records_of.end()) {
        lock.first_record = r->second.first;
        lock.last_record = r->second.second;
      }
      report.page_locks.push_back(std::move(lock));
    }
  }
  // Sorted by table name, not id. Each lock carries its holder's index, so moving the locks about
  // does not disturb the link to the sessions.
  std::sort(report.page_locks.begin(), report.page_locks.end(),
            [](const LockReport::PageLock& a, const LockReport::PageLock& b) {
              return std::tie(a.table, a.page) < std::tie(b.table, b.page);
            });
  return report;
}

// Whether every locked page is one of the pages read.
bool PagesCover(const std::vector<backend::TablePages>& layout,
                const std::vector<backend::SessionInfo>& sessions) {
  for (const auto& s : sessions) {
    for (const auto& p : s.pages) {
      const auto t = std::find_if(layout.begin(), layout.end(),
                                  [&](const backend::TablePages& x) { return x.id == p.table_id; });
      // Only the table's last page is compared, since appending adds pages at the end: with pages
      // up to 4 read, a lock on page 5 gives false. A table that is unknown, or had no pages when
      // read, counts as not covered too.
      if (t == layout.end() || t->pages.empty() || p.page > t->pages.back().page) return false;
    }
  }
  return true;
}

}  // namespace

// Pages are read before sessions, without a lock spanning the two, so the report is not a single
// instant: a page added in between may be locked but have no records listed.
LockReport ReportLocks(std::string_view path) {
  const backend::Location where = backend::Locate(path);
  backend::Backend& b = where.kind->Storage();
  std::string found;
  try {
    const std::vector<backend::TablePages> layout = b.ListPages(where, &found);
    backend::UnlistedSessions unlisted;
    std::vector<backend::SessionInfo> sessions = b.ListSessions(where, &unlisted);
    return Build(path, found, layout, sessions, unlisted);
  } catch (const parvex::Error& e) {
    // A database that is not there: which mapping sent us there, and how to set another.
    throw backend::WithDriveMapHint(e, where);
  }
}

LockReport LockWatcher::Look() {
  const backend::Location where = backend::Locate(path_);
  backend::Backend& b = where.kind->Storage();
  const int64_t now = NowMs();
  try {
    // Pages read at 10000 ms are reused at 12999 and read again at 13000. The last condition
    // covers a clock that was set back, which would otherwise keep old pages in use until it
    // caught up.
    if (!have_pages_ || now - pages_read_ms_ >= kPagesRereadAfterMs || now < pages_read_ms_) {
      pages_ = b.ListPages(where, &where_found_);
      pages_read_ms_ = now;
      // Set only after ListPages has succeeded, so a failed first read is tried again at the next
      // look.
      have_pages_ = true;
    }
    backend::UnlistedSessions unlisted;
    std::vector<backend::SessionInfo> sessions = b.ListSessions(where, &unlisted);
    // Rereads at most once per look. A lock that is still not covered afterwards is reported
    // without records, and the next look tries again.
    if (!PagesCover(pages_, sessions)) {
      pages_ = b.ListPages(where, &where_found_);
      pages_read_ms_ = now;
    }
    return Build(path_, where_found_, pages_, sessions, unlisted);
  } catch (const parvex::Error& e) {
    throw backend::WithDriveMapHint(e, where);
  }
}

// Kinds with a count of zero give no line, so the result is empty when every session could be
// listed. A count of 1 reads "1 more session", 2 reads "2 more sessions".
std::vector<std::string> UnlistedLines(const backend::UnlistedSessions& unlisted) {
  std::vector<std::string> lines;
  auto sessions = [](int64_t n) { return std::to_string(n) + (n == 1 ? " more session" : " more sessions"); };
  if (unlisted.without_slot > 0) {
    lines.push_back(sessions(unlisted.without_slot) +
                    ", not identified: the lock file has no free slot to name them in");
  }
  if (unlisted.read_only > 0) {
    lines.push_back(sessions(unlisted.read_only) + ", not identified: users who may only read the "
                    "database, who cannot record their names");
  }
  return lines;
}

std::string LockReportJson(const LockReport& report) {
  text::JsonWriter w(2);
  w.BeginObject();
  w.Key("database").String(report.database);
  w.Key("where").String(report.where);
  // Whole seconds only: the division drops the milliseconds, so 1500 is written as second 1.
  w.Key("taken").String(Utc(report.taken_ms / 1000));
  w.Key("sessions").BeginArray();
  for (const LockReport::Session& s : report.sessions) {
    w.BeginObject();
    w.Key("id").Int(s.id);
    w.Key("mark").String(std::string(1, s.mark));
    w.Key("user").String(s.who.user);
    w.Key("host").String(s.who.host);
    w.Key("program").String(s.who.program);
    w.Key("pid").Int(s.who.pid);
    w.Key("opened");
    // An unknown opening time is written as null, so a reader of the JSON need not treat the empty
    // string from Utc as a special case.
    if (s.opened != 0) {
      w.String(Utc(s.opened));
    } else {
      w.Null();
    }
    w.Key("exclusive").Bool(s.exclusive);
    w.Key("read_only").Bool(s.read_only);
    w.Key("tables").BeginArray();
    for (const LockReport::Hold& h : s.holds) {
      w.BeginObject();
      w.Key("name").String(h.table);
      w.Key("read").Bool(h.read);
      w.Key("write").Bool(h.write);
      w.Key("deny_read").Bool(h.deny_read);
      w.Key("deny_write").Bool(h.deny_write);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("unlisted_sessions").BeginObject();
  w.Key("without_slot").Int(report.unlisted.without_slot);
  w.Key("read_only").Int(report.unlisted.read_only);
  w.EndObject();
  w.Key("page_locks").BeginArray();
  for (const LockReport::PageLock& p : report.page_locks) {
    w.BeginObject();
    w.Key("table").String(p.table);
    w.Key("page").Int(p.page);
    w.Key("records").BeginInlineArray();
    // Lists every position, so records 29 to 31 give [29, 30, 31]. The test for 0 gives an empty
    // array for a page without records, where the range 0 to 0 would otherwise print a record 0.
    for (int64_t r = p.first_record; r != 0 && r <= p.last_record; ++r) w.Int(r);
    w.EndArray();
    // The holder index is turned into the session's id, the same value as "id" under "sessions",
    // so readers can join the two without counting array positions.
    w.Key("session").Int(report.sessions[static_cast<std::size_t>(p.holder)].id);
    w.EndObject();
  }
  w.EndArray();
  w.Key("tables").BeginArray();
  for (const LockReport::Table& t : report.tables) {
    w.BeginObject();
    w.Key("name").String(t.name);
    w.Key("records").Int(t.records);
    w.Key("pages").BeginArray();
    for (const LockReport::Page& p : t.pages) {
      w.BeginObject();
      w.Key("page").Int(p.page);
      w.Key("first_record").Int(p.first_record);
      w.Key("last_record").Int(p.last_record);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.str();
}

}  // namespace parvex::engine::admin
