// The lock report as `parvex-db locks --json` prints it and `--watch` draws it, against real
// second processes holding known pages and holds, on each backend. The JSON is read back by jq,
// a parser of its own, and the live view is driven in a real terminal (tmux) of a fixed size.
// Neither view may cost the copies it watches anything: while one runs, an open that denies
// reading and writing, an exclusive open and a page lock all succeed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "platform/engine/admin/lock_report.h"
#include "platform/engine/backend/who.h"
#include "platform/engine/file/db_locks.h"
#include "platform/engine/file/session_registry.h"
#include "platform/engine/server/server_kind.h"
#include "platform/engine/tests/test_util.h"
#include "platform/text/utf8.h"
#include "shared/engine/engine.h"
#include "testing/cleanup.h"
#include "testing/tty_session.h"

namespace parvex::engine {
namespace {

using testing::Backend;
using testing::Backends;
using testing::Peer;
using testing::Place;
using testing::WaitFor;

// One line of facts from the JSON, as jq reads it: each session "PID PROGRAM TABLE:HOLDS"
// (holds r, w, R = deny read, W = deny write), sorted, then " | ", then each page lock
// "TABLE page N records FIRST-LAST by PID".
constexpr const char* kFacts = R"jq(
  .sessions as $s
  | ([.sessions[] | "\(.pid) \(.program) " + ([.tables[] | "\(.name):"
        + (if .read then "r" else "" end) + (if .write then "w" else "" end)
        + (if .deny_read then "R" else "" end) + (if .deny_write then "W" else "" end)]
        | join(","))] | sort | join("; "))
    + " | "
    + ([.page_locks[] | . as $l | "\(.table) page \(.page) records \(.records[0])-\(.records[-1]) by "
        + ($s[] | select(.id == $l.session) | .pid | tostring)] | join("; "))
)jq";

struct ReportCase {
  const char* name;
  // Sets the peers up on the database; returns the facts expected, with P0, P1 for their pids.
  std::function<std::string(const std::string& db, std::vector<Peer>& peers)> setup;
};

void Edit(Peer& p, const std::string& db, int record, bool pessimistic) {
  p.Ok("open " + db);
  p.Ok("rs MasterTable 512");
  if (!pessimistic) p.Ok("lockedits 0");
  p.Ok("goto " + std::to_string(record));
  p.Ok("edit");
}

const ReportCase kReportCases[] = {
    {"PessimisticEditorHoldsPage1",
     [](const std::string& db, std::vector<Peer>& peers) {
       Edit(peers[0], db, 3, true);
       return std::string("P0 engine_peer MasterTable:rw | MasterTable page 1 records 1-28 by P0");
     }},
    {"OptimisticEditorHoldsNoPage",
     [](const std::string& db, std::vector<Peer>& peers) {
       Edit(peers[0], db, 1, true);
       Edit(peers[1], db, 2, false);  // the same page: an optimistic edit takes no lock
       return std::string("P0 engine_peer MasterTable:rw; P1 engine_peer MasterTable:rw | "
                          "MasterTable page 1 records 1-28 by P0");
     }},
    {"TableOpenerDeniesReadAndWrite",
     [](const std::string& db, std::vector<Peer>& peers) {
       peers[0].Ok("open " + db);
       peers[0].Ok("rs MasterTable 3");
       return std::string("P0 engine_peer MasterTable:rwRW | ");
     }},
    {"KilledCopyGoneAtOnce",
     [](const std::string& db, std::vector<Peer>& peers) {
       Edit(peers[0], db, 60, true);
       Edit(peers[1], db, 90, true);
       peers[0].Kill();
       // The kernel or the server frees a dead copy's locks within moments, not at the kill.
       EXPECT_TRUE(WaitFor([&] { return admin::ReportLocks(db).sessions.size() == 1; },
                           std::chrono::milliseconds(2000)));
       return std::string("P1 engine_peer MasterTable:rw | MasterTable page 4 records 85-100 by P1");
     }},
};

std::string WithPids(std::string facts, const std::vector<Peer>& peers) {
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const std::string key = "P" + std::to_string(i);
    for (auto at = facts.find(key); at != std::string::npos; at = facts.find(key)) {
      facts.replace(at, key.size(), std::to_string(const_cast<Peer&>(peers[i]).pid()));
    }
  }
  // jq sorts the sessions as text: so must the expectation.
  const auto bar = facts.find(" | ");
  std::vector<std::string> sessions;
  std::string head = facts.substr(0, bar);
  for (std::size_t from = 0; from < head.size();) {
    const auto semi = head.find("; ", from);
    sessions.push_back(head.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
    from = semi == std::string::npos ? head.size() : semi + 2;
  }
  std::sort(sessions.begin(), sessions.end());
  std::string joined;
  for (const auto& s : sessions) joined += (joined.empty() ? "" : "; ") + s;
  return joined + facts.substr(bar);
}

class LockReportTest : public ::testing::TestWithParam<std::tuple<Backend, ReportCase>> {};

TEST_P(LockReportTest, JsonNamesHoldersPagesAndHolds) {
  Place place(std::get<0>(GetParam()));
  PARVEX_SKIP_UNLESS_READY(place);
  const std::string db = place.Path();
  admin::CreateDatabase(db);  // 100 records, 28 to a page
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  std::vector<Peer> peers(2);
  const std::string expected = WithPids(std::get<1>(GetParam()).setup(db, peers), peers);
  const auto r = testing::RunCommand({PARVEX_DB_TOOL, "locks", db, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string json = place.dir() + "/report.json";
  testing::WriteFileBytes(json, r.out);
  const auto facts = testing::RunCommand({"jq", "-r", kFacts, json});
  ASSERT_EQ(facts.status, 0) << facts.err << "\nnot JSON that jq reads:\n" << r.out;
  EXPECT_EQ(facts.out, expected + "\n") << r.out;
  // Where it was found: the resolved file, or the database in its server.
  const auto found = testing::RunCommand({"jq", "-r", ".where", json});
  EXPECT_NE(found.out.find("lindmar.mdb"), std::string::npos) << found.out;
  if (place.backend() == &server::ServerKind()) {
    EXPECT_NE(found.out.find("' in "), std::string::npos) << found.out;
  }
  // When each opened: between the test's start and now (both clocks are this machine's).
  const auto opened = testing::RunCommand(
      {"jq", "-r", "[.sessions[].opened | fromdateiso8601] | (min // 0), (max // 0)", json});
  ASSERT_EQ(opened.status, 0) << opened.err;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  long long earliest = 0, latest = 0;
  ASSERT_EQ(std::sscanf(opened.out.c_str(), "%lld %lld", &earliest, &latest), 2) << opened.out;
  EXPECT_GE(earliest, before - 1) << r.out;
  EXPECT_LE(latest, now + 1) << r.out;
}

std::vector<std::tuple<Backend, ReportCase>> ReportRuns() {
  std::vector<std::tuple<Backend, ReportCase>> runs;
  for (Backend b : Backends()) {
    for (const ReportCase& c : kReportCases) runs.emplace_back(b, c);
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(Backends, LockReportTest, ::testing::ValuesIn(ReportRuns()),
                         [](const auto& info) {
                           return std::string(testing::BackendName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// A live view reads the pages now and then, but a page lock beyond them makes it read them at
// once: records appended while it watches show with their page's records and holder.
TEST(LockWatcherTest, ReadsPagesAgainForAPageLockBeyondThem) {
  testing::TempDir dir;
  const std::string db = dir.File("grow.mdb");
  admin::CreateDatabase(db, testing::WithRecords(28));  // one full page
  admin::LockWatcher watcher(db);
  ASSERT_EQ(watcher.Look().tables.at(0).pages.size(), 1u);
  std::vector<parvex::Value> more(30, parvex::Value(std::string("more")));
  admin::AppendRecords(db, "MasterTable", more);
  Peer editor;
  Edit(editor, db, 40, true);
  const admin::LockReport report = watcher.Look();
  ASSERT_EQ(report.tables.at(0).pages.size(), 2u);  // 30 short records fill page 2
  EXPECT_EQ(report.tables[0].records, 58);
  ASSERT_EQ(report.page_locks.size(), 1u);
  EXPECT_EQ(report.page_locks[0].page, 2);
  EXPECT_EQ(report.page_locks[0].first_record, 29);
  EXPECT_EQ(report.page_locks[0].last_record, 58);
  EXPECT_EQ(report.tables[0].pages[1].holder, 0);
}

// When a session opened travels in its lock-file record as a key of its own, which engines that
// came before it skip (they read every key they know and ignore the rest), and a record that
// such an engine wrote, without the key, still reads: opened 0, "not known".
TEST(SessionRecordTest, OpenedTravelsAndOlderRecordsStillRead) {
  file::SessionRecord r;
  r.who = {"alice", "ws1", "parvex2", 4242};
  r.tag = 77;
  r.opened = 1797000000;
  r.tables.push_back({1, "MasterTable", {true, true, false, false}});
  const auto back = file::SessionRecord::Parse(r.Serialize());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->opened, 1797000000);
  EXPECT_EQ(back->who.Describe(), r.who.Describe());
  EXPECT_EQ(back->tag, 77u);
  ASSERT_EQ(back->tables.size(), 1u);
  EXPECT_EQ(back->tables[0].name, "MasterTable");
  const std::string older =
      "parvex-session 2\ntag 9\nuser bob\nhost ws2\nprogram parvex1\npid 7\nmode shared\n"
      "access rw\ntable 1 1111 MasterTable\nend\n";
  const auto old = file::SessionRecord::Parse(older);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->opened, 0);
  EXPECT_EQ(old->who.Describe(), "user bob on host ws2, program parvex1, pid 7");
  EXPECT_TRUE(old->tables.at(0).kinds[3]);
}

// The watch in a terminal of its own (testing/tty_session.h), its screen read as one text.
class Terminal {
 public:
  Terminal(int width, int height, const std::vector<std::string>& command,
           const std::map<std::string, std::string>& env)
      : session_(command, env, width, height) {}
  // The screen as text; with escapes: its colours and attributes too.
  std::string Screen(bool escapes = false) const {
    return ::parvex::testing::Joined(session_.Screen(escapes));
  }
  void Keys(const std::string& keys) { session_.Press(keys); }
  void Resize(int width, int height) { session_.Resize(width, height); }
  bool Ended() { return session_.WaitForExit(std::chrono::seconds(10)).has_value(); }
  bool WaitForScreen(const std::string& part, bool escapes = false) const {
    return session_.WaitFor(part, 1, std::chrono::seconds(20), escapes);
  }

 private:
  ::parvex::testing::TtySession session_;
};

class WatchTest : public testing::OnEachBackend {};

TEST_P(WatchTest, MapShowsHolderLetterAndLegendAndTakesNoLock) {
  if (::parvex::testing::FindProgram("tmux").empty()) GTEST_SKIP() << "no tmux";
  const std::string db = place_.Path();
  admin::CreateDatabase(db);
  Terminal term(80, 24, {PARVEX_DB_TOOL, "locks", db, "--watch"}, {{"TERM", "xterm"}, {"NO_COLOR", ""}});
  ASSERT_TRUE(term.WaitForScreen("Nobody has the database open")) << term.Screen();
  // The view holds nothing: the table opener's open denying read and write, an exclusive open
  // and an editor's page lock all succeed while it looks.
  // Over and over, so that many of the tries meet the view in the middle of a look.
  Peer other;
  for (int i = 0; i < 20; ++i) {
    other.Ok("open " + db);
    other.Ok("rs MasterTable 3");
    if (i == 0) {
      ASSERT_TRUE(term.WaitForScreen("MasterTable: read write deny-read deny-write")) << term.Screen();
    }
    other.Ok("close");
    other.Ok("open " + db + " exclusive");
    if (i == 0) {
      ASSERT_TRUE(term.WaitForScreen("exclusive, read-write")) << term.Screen();
    }
    other.Ok("close");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Peer editor;
  Edit(editor, db, 30, true);  // page 2
  const std::string who = "A user " + backend::Who::ThisProcess().user + " on host " +
                          backend::Who::ThisProcess().host + ", program engine_peer, pid " +
                          std::to_string(editor.pid());
  ASSERT_TRUE(term.WaitForScreen("     1 . A . .")) << term.Screen();
  const std::string screen = term.Screen();
  EXPECT_NE(screen.find(who + ": page 2"), std::string::npos) << screen;  // the legend
  EXPECT_NE(screen.find("MasterTable: 100 records, 4 pages"), std::string::npos) << screen;
  // The letter in its colour (the first holder's is red, ANSI 1).
  EXPECT_TRUE(term.WaitForScreen("\x1b[31mA", true)) << term.Screen(true);
  // Its commit frees the page: the view follows by itself.
  editor.Ok("put changed");
  editor.Ok("update");
  ASSERT_TRUE(term.WaitForScreen("     1 . . . .")) << term.Screen();
  term.Keys("q");
  ASSERT_TRUE(term.Ended()) << term.Screen();
  // The terminal is given back: the view's screen is gone.
  EXPECT_EQ(term.Screen().find("Holders of pages"), std::string::npos) << term.Screen();
}

PARVEX_ON_EACH_BACKEND(WatchTest);

// How the view fits its terminal: no colour when asked, a long table scrolled in 80x24, a new
// size followed at once, Ctrl-C ends it. One backend is enough: this is the view, not the data.
TEST(WatchScreenTest, FitsTerminalScrollsAndQuitsOnCtrlC) {
  if (::parvex::testing::FindProgram("tmux").empty()) GTEST_SKIP() << "no tmux";
  testing::TempDir dir;
  const std::string db = dir.File("long.mdb");
  admin::CreateOptions options;
  options.records = 2000;
  options.page_size = 1;  // 2000 pages: 67 rows of 30 cells at 80 columns, far more than 24 lines
  admin::CreateDatabase(db, options);
  Peer editor;
  Edit(editor, db, 1, true);
  Terminal term(80, 24, {PARVEX_DB_TOOL, "locks", db, "--watch"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(term.WaitForScreen("     1 A . .")) << term.Screen();
  std::string screen = term.Screen();
  EXPECT_NE(screen.find("(rows 1-"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" of 67)"), std::string::npos) << screen;
  EXPECT_EQ(term.Screen(true).find("\x1b[31m"), std::string::npos) << "NO_COLOR: no colour";
  term.Keys("Down");
  ASSERT_TRUE(term.WaitForScreen("(rows 2-")) << term.Screen();
  EXPECT_EQ(term.Screen().find("     1 A"), std::string::npos) << "the first row scrolled away";
  term.Resize(50, 20);
  // Until the view has drawn itself anew at the new size: its first row of the new layout can
  // show while the rest of the old screen is still there.
  const auto fits = [](const std::string& s) {
    for (std::size_t from = 0; from < s.size();) {
      const auto end = s.find('\n', from);
      if ((end == std::string::npos ? s.size() : end) - from > 50) return false;
      from = end == std::string::npos ? s.size() : end + 1;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor([&] {
    const std::string s = term.Screen();
    return s.find("    21 .") != std::string::npos && fits(s);  // 20 cells a row at 50 columns
  })) << "every line fits 50 columns:\n" << term.Screen();
  term.Keys("C-c");
  ASSERT_TRUE(term.Ended()) << term.Screen();
}

// Names in wide characters take two columns each: the view cuts them to the terminal's width as
// the terminal counts it, so no line of it wraps.
TEST(WatchScreenTest, WideNamesFitTheWidth) {
  if (::parvex::testing::FindProgram("tmux").empty()) GTEST_SKIP() << "no tmux";
  testing::TempDir dir;
  const std::string db = dir.File("wide.mdb");
  std::string name;
  for (int i = 0; i < 30; ++i) name += "\xe8\xa1\xa8";  // 30 ideographs, 60 columns
  admin::CreateOptions options;
  options.table_name = name;
  admin::CreateDatabase(db, options);
  Peer holder;
  holder.Ok("open " + db);
  holder.Ok("rs " + name + " 3");
  Terminal term(40, 24, {PARVEX_DB_TOOL, "locks", db, "--watch"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(term.WaitForScreen("\xe8\xa1\xa8\xe8\xa1\xa8\xe8\xa1\xa8")) << term.Screen();
  ASSERT_TRUE(term.WaitForScreen("Table holds")) << term.Screen();
  const std::string screen = term.Screen();
  for (std::size_t from = 0; from < screen.size();) {
    const auto end = screen.find('\n', from);
    const std::string line = screen.substr(from, end - from);
    EXPECT_LE(text::TextColumns(line), 40u) << line << "\n" << screen;
    from = end == std::string::npos ? screen.size() : end + 1;
  }
  term.Keys("q");
  ASSERT_TRUE(term.Ended()) << term.Screen();
}

// --- Names that would drive a terminal --------------------------------------------------------

// A holder whose program name (the name it was started under, here a symbolic link's) holds a
// screen clear, a window title, a bell and a carriage return. Every text view shows it, and no
// control character reaches the output: the plain listing, an error naming the holder, the
// live view; the JSON escapes it and gives it back exactly.
TEST(HostileNameTest, ShownInEveryViewNeverObeyed) {
  testing::TempDir dir;
  const std::string db = dir.File("lindmar.mdb");
  admin::CreateDatabase(db);
  const std::string name = "\x1b]0;t\x07\x1b[2J\rX";  // /proc/PID/comm keeps 15 bytes
  // The lock file keeps each record on lines of its own: a line break in a name is a blank.
  const std::string recorded = "\x1b]0;t\x07\x1b[2J X", shown = "?]0;t??[2J X";
  const std::string link = dir.File(name);
  ASSERT_EQ(symlink(PARVEX_ENGINE_PEER, link.c_str()), 0);
  ::parvex::testing::ChildProcess holder({.argv = {link}});
  for (const std::string& command : {"open " + db, std::string("rs MasterTable 3"), std::string("edit")}) {
    holder.WriteLine(command);
    ASSERT_EQ(holder.ReadLine(std::chrono::seconds(10)), "ok") << command;
  }
  auto printable = [](const std::string& out, const std::string& what) {
    for (unsigned char c : out) {
      EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f) << what << " has byte " << int(c) << ":\n" << out;
    }
  };
  const auto plain = testing::RunCommand({PARVEX_DB_TOOL, "locks", db});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("program " + shown), std::string::npos) << plain.out;
  printable(plain.out, "locks");
  const auto refused = testing::RunCommand({PARVEX_DB_TOOL, "check", db});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("program " + shown), std::string::npos) << refused.err;
  printable(refused.out + refused.err, "check's refusal");
  const auto json = testing::RunCommand({PARVEX_DB_TOOL, "locks", db, "--json"});
  printable(json.out, "the JSON");
  testing::WriteFileBytes(dir.File("report.json"), json.out);
  const auto back = testing::RunCommand({"jq", "-j", ".sessions[0].program", dir.File("report.json")});
  EXPECT_EQ(back.out, recorded) << json.out;
  if (!::parvex::testing::FindProgram("tmux").empty()) {
    Terminal term(80, 24, {PARVEX_DB_TOOL, "locks", db, "--watch"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
    EXPECT_TRUE(term.WaitForScreen(shown)) << term.Screen();
    EXPECT_NE(term.Screen().find("parvex-db locks: "), std::string::npos) << "not cleared: " << term.Screen();
    term.Keys("q");
    EXPECT_TRUE(term.Ended());
  }
}

// --- More sessions than the lock file has slots for ---------------------------------------------

// Each open database is a session; the lock file names 256 of them. The rest, and those of users
// who may only read (who cannot record a name), are counted in every view as "N more". And so
// many sessions keep nobody from opening a table.
TEST(SessionCountTest, EverySessionCountedThoseWithoutASlotAsMore) {
  testing::TempDir dir;
  const std::string db = dir.File("lindmar.mdb");
  admin::CreateDatabase(db);
  chmod(db.c_str(), 0644);
  Peer writers;
  writers.Ok("openmany " + db + " 300");
  int readers = 0;
  std::optional<Peer> reader;
  if (testing::RunningAsRoot()) {
    reader.emplace(Peer::As::kNobody);
    reader->Ok("openmany " + db + " 3 readonly");
    readers = 3;
  }
  const admin::LockReport report = admin::ReportLocks(db);
  // Every slot the lock file has for sessions (one may be kept free where the table holds lie).
  const int64_t named = file::kMaxSlots - (file::kSlotOverTables < file::kMaxSlots ? 1 : 0);
  const std::string more = std::to_string(300 - named);
  EXPECT_EQ(static_cast<int64_t>(report.sessions.size()), named);
  EXPECT_EQ(report.unlisted.without_slot, 300 - named);
  EXPECT_EQ(report.unlisted.read_only, readers);

  const auto plain = testing::RunCommand({PARVEX_DB_TOOL, "locks", db});
  EXPECT_NE(plain.out.find(more + " more sessions, not identified: the lock file has no free slot"),
            std::string::npos) << plain.out.substr(plain.out.size() - 400);
  if (readers > 0) {
    EXPECT_NE(plain.out.find("3 more sessions, not identified: users who may only read"),
              std::string::npos) << plain.out.substr(plain.out.size() - 400);
  }
  const auto json = testing::RunCommand({PARVEX_DB_TOOL, "locks", db, "--json"});
  testing::WriteFileBytes(dir.File("report.json"), json.out);
  const auto counts = testing::RunCommand(
      {"jq", "-r", "\"\\(.sessions | length) \\(.unlisted_sessions.without_slot) \\(.unlisted_sessions.read_only)\"",
       dir.File("report.json")});
  EXPECT_EQ(counts.out, std::to_string(named) + " " + more + " " + std::to_string(readers) + "\n")
      << counts.err;

  // The live view's count, as it draws it.
  if (!::parvex::testing::FindProgram("tmux").empty()) {
    Terminal term(80, 24, {PARVEX_DB_TOOL, "locks", db, "--watch"}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
    EXPECT_TRUE(term.WaitForScreen("Sessions: " + std::to_string(300 + readers) + " (" +
                                   std::to_string(named) + " named)"))
        << term.Screen();
    term.Keys("q");
    EXPECT_TRUE(term.Ended());
  }

  Database mine = DBEngine().OpenDatabase(db);
  std::string text;
  EXPECT_EQ(testing::ErrorOf([&] { mine.OpenRecordset("MasterTable", dbOpenTable, dbSeeChanges); }, &text), 0)
      << text;
}

}  // namespace
}  // namespace parvex::engine
