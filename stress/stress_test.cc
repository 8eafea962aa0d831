// Many copies of the edit cycle on one database, as separate processes (stress_worker), and
// copies killed at random points of it. Each test runs for a time budget rather than a count,
// so a slow machine does fewer cycles in the same time instead of running over; the figures
// are printed. PARVEX_STRESS_SCALE (default 1) stretches or shrinks every budget. A load row
// names its site (testing/site.h): on the lab the copies take turns between two workstations
// that share the database's folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "stress/tagged_value.h"
#include "testing/child_process.h"
#include "testing/site.h"

namespace parvex::stress {
namespace {

namespace admin = ::parvex::engine::admin;
using ::parvex::testing::ChildProcess;
using ::parvex::testing::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double Scale() {
  const char* s = std::getenv("PARVEX_STRESS_SCALE");
  const double v = s != nullptr ? std::atof(s) : 1.0;
  return v > 0 ? v : 1.0;
}

uint64_t Seed() {
  const char* s = std::getenv("PARVEX_STRESS_SEED");
  return s != nullptr ? std::strtoull(s, nullptr, 10)
                      : static_cast<uint64_t>(Clock::now().time_since_epoch().count());
}

std::unique_ptr<ChildProcess> Spawn(std::vector<std::string> argv) {
  ChildProcess::Options o;
  o.argv = std::move(argv);
  return std::make_unique<ChildProcess>(o);
}

// A copy on one of the site's workstations, naming the database by its drive path there.
std::unique_ptr<ChildProcess> SpawnOn(const ::parvex::testing::Site& site, int workstation,
                                      const std::vector<std::string>& argv) {
  ChildProcess::Options o;
  o.argv = site.Launcher(workstation);
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.env = {{"PARVEX_DRIVE_C", site.DriveC(workstation)}};
  return std::make_unique<ChildProcess>(o);
}

std::vector<std::string> WorkerArgs(const std::string& db, const std::string& log, uint64_t seed,
                                    double seconds, const std::string& mode,
                                    const std::string& format, int hold_us, int hot,
                                    int32_t first = 1, int32_t last = INT32_MAX) {
  return {PARVEX_STRESS_WORKER, "run", "--db=" + db, "--log=" + log,
          "--seed=" + std::to_string(seed), "--seconds=" + std::to_string(seconds),
          "--mode=" + mode, "--format=" + format, "--hold-us=" + std::to_string(hold_us),
          "--hot=" + std::to_string(hot), "--first=" + std::to_string(first),
          "--last=" + std::to_string(last), "--barrier"};
}

std::chrono::microseconds RandomDelay(std::mt19937_64& rng, int64_t max_us) {
  return std::chrono::microseconds(static_cast<int64_t>(rng() % static_cast<uint64_t>(max_us)));
}

const char* ModeOf(int i) {
  static const char* const kModes[] = {"pessimistic", "optimistic", "alternate"};
  return kModes[i % 3];
}

// One line of a worker's log: I (about to Update), C (committed), X (refused, cancelled), B (a
// value that was not well formed).
struct LogLine {
  char kind = 0;
  int32_t record = 0;
  std::string rest;
};

std::vector<LogLine> ReadLog(const std::string& path) {
  std::vector<LogLine> lines;
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    if (in.eof()) break;  // a line without its newline was never completely written
    LogLine l;
    std::istringstream s(text);
    s >> l.kind >> l.record;
    std::getline(s >> std::ws, l.rest);
    lines.push_back(std::move(l));
  }
  return lines;
}

// "done cycles=.. commits=.." -> figures by name.
std::map<std::string, int64_t> Figures(const std::string& line) {
  std::map<std::string, int64_t> out;
  std::istringstream s(line);
  std::string word;
  while (s >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = std::stoll(word.substr(eq + 1));
  }
  return out;
}

struct ToolResult {
  std::optional<int> status;
  std::string output;
};

ToolResult RunTool(std::vector<std::string> argv) {
  auto p = Spawn(std::move(argv));
  ToolResult r;
  while (auto line = p->ReadLine(milliseconds(60000))) r.output += *line + "\n";
  r.status = p->Wait(milliseconds(60000));
  r.output += p->Stderr();
  return r;
}

// The database is sound and nobody holds anything once every copy has gone.
void ExpectCleanAfterwards(const std::string& db) {
  ToolResult check = RunTool({PARVEX_DB_TOOL, "check", db});
  EXPECT_EQ(check.status, 0) << check.output;
  std::vector<admin::SessionInfo> sessions = admin::ListLocks(db);
  EXPECT_TRUE(sessions.empty()) << sessions.size() << " sessions still listed, first pid "
                                << sessions.front().who.pid;
}

// ---- Load ----------------------------------------------------------------------------------

struct LoadCase {
  const char* name;
  int copies;
  int32_t records;
  double seconds;
  const char* journal = "delete";  // the folder's journal
  const char* site = "here";  // the copies alternate between its workstations 1 and 2
  // A process on each of workstations 1 and 2 that looks for the database's journal all along,
  // as every reader's hot-journal check does: what races a create of the journal on a share.
  bool journal_watched = false;
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.site << "_" << c.name; }
};

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

// The database's drive path on every site.
constexpr char kLoadFolder[] = "DATA";
constexpr char kLoadDb[] = "C:\\DATA\\lindmar.mdb";

// Every committed toggle is a toggle of the latest value: a record's change counter equals the
// commits its copies saw succeed, and its marker is there exactly when that number is odd. An
// update lost by an optimistic commit over a newer one breaks both.
TEST_P(LoadTest, NoUpdateIsLostOrDuplicated) {
  const LoadCase& c = GetParam();
  std::string why_not;
  const auto site = ::parvex::testing::MakeSite(c.site, &why_not);
  if (!site) GTEST_SKIP() << "site " << c.site << " unavailable: " << why_not;
  TempDir dir;  // the copies' logs, on this machine's disk
  site->MakeFolders(kLoadFolder);
  const std::string db = kLoadDb;
  admin::CreateOptions opts;
  opts.records = c.records;
  opts.storage["journal"] = c.journal;
  admin::CreateDatabase(db, opts);
  const auto records_before = admin::ListRecords(db, "MasterTable");
  ASSERT_LT(records_before.back().page - records_before.front().page + 1, c.records)
      << "records must share pages";

  const uint64_t seed = Seed();
  const double seconds = c.seconds * Scale();
  std::vector<std::unique_ptr<ChildProcess>> workers;
  std::vector<std::string> logs;
  for (int i = 0; i < c.copies; ++i) {
    logs.push_back(dir.Path() + "/worker-" + std::to_string(i) + ".log");
    // Optimistic copies think longer and favour two records on the last page, so that they
    // also meet on the same record and not only on the same page.
    const bool optimistic = std::string(ModeOf(i)) == "optimistic";
    workers.push_back(
        SpawnOn(*site, 1 + i % 2, WorkerArgs(db, logs.back(), seed + i, seconds, ModeOf(i), "toggle",
                                            optimistic ? 5000 : 300, optimistic ? 2 : 0)));
  }
  std::vector<std::unique_ptr<ChildProcess>> watchers;
  if (c.journal_watched) {
    for (int ws = 1; ws <= 2; ++ws) {
      watchers.push_back(SpawnOn(*site, ws, {PARVEX_STRESS_WORKER, "watch",
                                             "--file=" + site->DriveC(ws) + "/" + kLoadFolder +
                                                 "/lindmar.mdb-journal",
                                             "--seconds=" + std::to_string(seconds)}));
    }
  }
  for (auto& w : workers) {
    ASSERT_EQ(w->ReadLine(milliseconds(180000)), "ready") << w->Stderr();
  }
  for (auto& w : watchers) ASSERT_EQ(w->ReadLine(milliseconds(60000)), "ready") << w->Stderr();
  for (auto& w : watchers) w->WriteLine("go");
  for (auto& w : workers) w->WriteLine("go");
  std::map<std::string, int64_t> total;
  for (auto& w : workers) {
    std::vector<std::string> said;  // a copy that gave up says why ("fatal ...")
    auto done = w->ReadUntil("done ", milliseconds(static_cast<int64_t>(seconds * 1000) + 120000),
                             &said);
    ASSERT_TRUE(done.has_value()) << ::testing::PrintToString(said) << w->Stderr();
    EXPECT_EQ(w->Wait(), 0) << w->Stderr();
    for (const auto& [k, v] : Figures(*done)) total[k] += v;
  }

  std::map<std::string, int64_t> looked;
  for (auto& w : watchers) {
    auto done = w->ReadUntil("done ", milliseconds(static_cast<int64_t>(seconds * 1000) + 60000));
    ASSERT_TRUE(done.has_value()) << w->Stderr();
    EXPECT_EQ(w->Wait(), 0) << w->Stderr();
    for (const auto& [k, v] : Figures(*done)) looked[k] += v;
  }
  if (c.journal_watched) {
    EXPECT_GT(looked["looks"], 0);
    EXPECT_EQ(looked["failures"], 0) << "a look for the journal failed";
  }

  std::map<int32_t, int64_t> logged;
  for (const auto& path : logs) {
    const std::vector<LogLine> lines = ReadLog(path);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].kind == 'C') ++logged[lines[i].record];
      if (lines[i].kind == 'I') {
        // Nobody was killed: every attempt has its answer on the next line.
        ASSERT_LT(i + 1, lines.size()) << path;
        EXPECT_TRUE(lines[i + 1].kind == 'C' || lines[i + 1].kind == 'X') << path;
      }
    }
  }
  int64_t logged_commits = 0, lost = 0;
  for (const auto& r : admin::ListRecords(db, "MasterTable")) {
    const int64_t n = logged[r.position];
    logged_commits += n;
    const std::string base = "Record " + std::to_string(r.position);
    const parvex::Value expected = n % 2 == 1 ? "X" + base : base;
    if (r.counter != n || r.value != expected) {
      ++lost;
      ADD_FAILURE() << "record " << r.position << ": counter " << r.counter << ", value "
                    << r.value.value_or("Null") << ", but " << n << " commits were logged";
    }
  }
  EXPECT_EQ(logged_commits, total["commits"]);
  EXPECT_GE(total["commits"], c.copies) << "the load did too little to prove anything";
  std::cout << "[stress] site=" << c.site << " processes=" << c.copies << " records=" << c.records
            << " journal=" << c.journal
            << " seconds=" << seconds << " seed=" << seed << " cycles=" << total["cycles"]
            << " commits=" << total["commits"]
            << " refusals=" << total["page_locked"] + total["changed"] + total["busy"]
            << " (page_locked=" << total["page_locked"] << " changed_by_other=" << total["changed"]
            << " busy=" << total["busy"] << " busy_at_open=" << total["open_busy"]
            << ") lost_updates=" << lost;
  if (c.journal_watched) {
    std::cout << " journal_looks=" << looked["looks"] << " (found non-empty " << looked["found"]
              << ")";
  }
  std::cout << std::endl;
  EXPECT_EQ(lost, 0);
  ExpectCleanAfterwards(db);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, LoadTest,
    ::testing::Values(LoadCase{"Eight", 8, 120, 20}, LoadCase{"Sixteen", 16, 200, 30},
                      LoadCase{"SixteenWal", 16, 200, 20, "wal"},
                      // Two copies on each of two workstations, while a process on each
                      // looks for the journal as every reader does; each cycle pays the share's
                      // round trips, so the budget makes hundreds of them.
                      LoadCase{"TwoOnEachOfTwoWorkstationsWhileTheJournalIsWatched", 4, 40, 30,
                               "delete", "lab", true}),
    [](const auto& info) { return std::string(info.param.site) + "_" + info.param.name; });

// ---- Crashes -------------------------------------------------------------------------------

// Copies killed with SIGKILL at random points of their cycle (opening, walking, holding a
// pessimistic edit, inside Update's commit) while others keep working. Afterwards each
// record's value is whole and its own, its generation equals its change counter (value and
// counter commit together or not at all), and every generation was committed exactly once:
// logged by the copy that made it, or the last attempt of a killed copy whose answer the kill
// cut off. A killed copy's locks are gone at once for everyone else.
TEST(CrashTest, KilledCopiesLoseNothingAndLeaveNoLock) {
  TempDir dir;
  const std::string db = dir.Path() + "/lindmar.mdb";
  constexpr int32_t kRecords = 64;
  admin::CreateOptions opts;
  opts.records = kRecords;
  opts.sample = [](int32_t position) { return parvex::Value(TaggedValue(position, 0)); };
  admin::CreateDatabase(db, opts);
  // The survivors keep off the last page; the killed copies favour it. A killed copy's page
  // there must be free for a new process at once, since no live copy competes for it; on the
  // shared pages live copies may keep it busy for a while, but never in the dead one's name.
  const auto layout = admin::ListRecords(db, "MasterTable");
  const int64_t last_page = layout.back().page;
  int32_t shared_last = 0;
  for (const auto& r : layout) {
    if (r.page != last_page) shared_last = r.position;
  }
  ASSERT_GT(shared_last, 0);
  ASSERT_LT(shared_last, kRecords);

  const uint64_t seed = Seed();
  std::mt19937_64 rng(seed);
  const double seconds = 30 * Scale();
  constexpr int kSurvivors = 6;
  std::vector<std::unique_ptr<ChildProcess>> survivors;
  std::vector<std::string> survivor_logs, victim_logs;
  for (int i = 0; i < kSurvivors; ++i) {
    survivor_logs.push_back(dir.Path() + "/survivor-" + std::to_string(i) + ".log");
    survivors.push_back(Spawn(
        WorkerArgs(db, survivor_logs.back(), seed + i, seconds, ModeOf(i), "tagged", 500, 0, 1,
                                       shared_last)));
  }
  for (auto& w : survivors) ASSERT_EQ(w->ReadLine(milliseconds(180000)), "ready") << w->Stderr();
  for (auto& w : survivors) w->WriteLine("go");

  const auto end = Clock::now() + milliseconds(static_cast<int64_t>(seconds * 1000));
  int kills = 0, mid_cycle = 0, probes = 0;
  int64_t slowest_release_ms = 0, slowest_session_gone_ms = 0;
  std::uniform_real_distribution<double> unit(0, 1);
  while (Clock::now() < end) {
    const int v = kills;
    victim_logs.push_back(dir.Path() + "/victim-" + std::to_string(v) + ".log");
    auto victim = Spawn(WorkerArgs(db, victim_logs.back(), seed + 1000 + v, 600,
                                   ModeOf(static_cast<int>(rng() % 3)), "tagged", 2000,
                                   kRecords - shared_last));
    victim->WriteLine("go");  // no need to start in step with anyone
    // Most kills land in the loop; some while the copy is still opening the database. The random
    // delay is where the kill lands, not a wait for anything.
    if (unit(rng) < 0.8) {
      ASSERT_EQ(victim->ReadLine(milliseconds(180000)), "ready") << victim->Stderr();
      std::this_thread::sleep_for(RandomDelay(rng, 150000));
    } else {
      std::this_thread::sleep_for(RandomDelay(rng, 30000));
    }
    const auto pid = victim->Pid();
    victim->Kill(SIGKILL);
    ASSERT_EQ(victim->Wait(milliseconds(20000)), 128 + SIGKILL);
    ++kills;

    // Its session and locks are gone within moments.
    const auto killed_at = Clock::now();
    bool gone = false;
    while (Clock::now() - killed_at < milliseconds(3000)) {
      bool listed = false;
      for (const auto& s : admin::ListLocks(db)) listed = listed || s.who.pid == pid;
      if (!listed) {
        gone = true;
        slowest_session_gone_ms = std::max<int64_t>(
            slowest_session_gone_ms,
            std::chrono::duration_cast<milliseconds>(Clock::now() - killed_at).count());
        break;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_TRUE(gone) << "the killed copy " << pid << " is still listed as a user";

    // Killed between Edit and the answer to its Update: it may have held the record's page.
    const std::vector<LogLine> lines = ReadLog(victim_logs.back());
    if (!lines.empty() && lines.back().kind == 'I') {
      ++mid_cycle;
      const bool own_page = lines.back().record > shared_last;
      ToolResult probe = RunTool({PARVEX_STRESS_WORKER, "probe", "--db=" + db,
                                  "--record=" + std::to_string(lines.back().record),
                                  "--deadline-ms=20000", "--dead-pid=" + std::to_string(pid)});
      ASSERT_EQ(probe.status, 0) << "after killing " << pid << ": " << probe.output;
      if (own_page) {
        ++probes;
        const auto figures = Figures(probe.output);
        EXPECT_EQ(figures.at("attempts"), 1) << "nobody else uses that page: " << probe.output;
        slowest_release_ms = std::max<int64_t>(slowest_release_ms, figures.at("edit_ms"));
      }
    }
  }
  std::map<std::string, int64_t> total;
  for (auto& w : survivors) {
    auto done = w->ReadUntil("done ", milliseconds(120000));
    ASSERT_TRUE(done.has_value()) << w->Stderr();
    EXPECT_EQ(w->Wait(), 0) << w->Stderr();
    for (const auto& [k, n] : Figures(*done)) total[k] += n;
  }

  // Generations each copy logged as committed, and the cut-off last attempts of killed copies.
  std::map<int32_t, std::multiset<int64_t>> logged;
  std::map<int32_t, std::set<int64_t>> unanswered;
  int64_t corruptions = 0, survivor_commits = 0, victim_commits = 0;
  auto generation = [&](const LogLine& l) {
    auto g = ParseTagged(l.rest, l.record);
    if (!g) {
      ++corruptions;
      ADD_FAILURE() << "malformed value in a log: " << l.rest;
    }
    return g.value_or(-1);
  };
  for (const std::vector<std::string>* group : {&survivor_logs, &victim_logs}) {
    const bool killed_copies = group == &victim_logs;
    for (const auto& path : *group) {
      const std::vector<LogLine> lines = ReadLog(path);
      for (const auto& l : lines) {
        if (l.kind == 'C') {
          logged[l.record].insert(generation(l));
          (killed_copies ? victim_commits : survivor_commits) += 1;
        }
        if (l.kind == 'B') {
          ++corruptions;
          ADD_FAILURE() << "a copy read a malformed value: " << l.rest;
        }
      }
      if (!lines.empty() && lines.back().kind == 'I' && killed_copies) {
        unanswered[lines.back().record].insert(generation(lines.back()));
      }
    }
  }
  int64_t unlogged_commits = 0;
  for (const auto& r : admin::ListRecords(db, "MasterTable")) {
    const std::optional<int64_t> final_gen =
        r.value ? ParseTagged(*r.value, r.position) : std::nullopt;
    if (!final_gen || *final_gen != r.counter) {
      ++corruptions;
      ADD_FAILURE() << "record " << r.position << " holds " << r.value.value_or("Null")
                    << " with change counter " << r.counter;
      continue;
    }
    const auto& seen = logged[r.position];
    for (int64_t g = 1; g <= *final_gen; ++g) {
      const std::size_t n = seen.count(g);
      if (n == 1) continue;
      if (n == 0 && unanswered[r.position].count(g) != 0) {
        ++unlogged_commits;  // committed just before the kill, which cut off its log line
        continue;
      }
      ++corruptions;
      ADD_FAILURE() << "record " << r.position << " generation " << g << " committed " << n
                    << " times by the logs";
    }
    for (int64_t g : seen) {
      if (g > *final_gen) {
        ++corruptions;
        ADD_FAILURE() << "record " << r.position << " lost logged generation " << g
                      << " (holds " << *final_gen << ")";
      }
    }
  }
  std::cout << "[crash] seconds=" << seconds << " seed=" << seed << " kills=" << kills
            << " killed_mid_cycle=" << mid_cycle << " unlogged_commits=" << unlogged_commits
            << " commits_survived=" << survivor_commits + victim_commits + unlogged_commits
            << " (survivors=" << survivor_commits << " killed_copies=" << victim_commits
            << ") survivor_refusals=" << total["page_locked"] + total["changed"] + total["busy"]
            << " slowest_session_gone_ms=" << slowest_session_gone_ms
            << " slowest_page_edit_after_kill_ms=" << slowest_release_ms << " (" << probes
            << " probes)"
            << " corruptions=" << corruptions << std::endl;
  EXPECT_EQ(corruptions, 0);
  EXPECT_GT(kills, 10);
  EXPECT_GT(survivor_commits, 0);
  EXPECT_EQ(survivor_commits, total["commits"]);
  ExpectCleanAfterwards(db);
}

}  // namespace
}  // namespace parvex::stress
