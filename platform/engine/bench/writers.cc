// The writers curve: N copies, each a process of its own editing one record on a page of its own,
// commit for a fixed window as fast as they can, and the curve is their total commits a second
// as N grows. A cliff (copies starving each other for the write transaction) shows as a total
// that falls as N grows; the target is that many copies keep at least half of the total of a
// few. Beside the engine's copies, the same number of plain SQLite writers (a reference, not
// the same work: a plain UPDATE transaction, with no page lock and no fresh read) wait for the
// write lock with the engine's busy handler, as every SQLite program on the file does.
//
// Each side's copies are started once per N and kept for its rounds: a round starts them
// together ("go START DEADLINE", on the one monotonic clock every process of the machine
// shares, the lab's included), and each reports the commits it finished inside the window, the
// busy timeouts it met (each retried, as a user would) and its longest wait for one commit
// (from Edit to a committed Update, across retries).
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/engine/admin/admin.h"
#include "platform/engine/bench/baselines.h"
#include "platform/engine/bench/writers.h"
#include "platform/engine/bench/measure.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"
#include "testing/child_process.h"
#include "testing/lab.h"
#include "testing/pg_server.h"

namespace parvex::bench {
namespace {

namespace admin = ::parvex::engine::admin;
using ::parvex::engine::Database;
using ::parvex::engine::DBEngine;
using ::parvex::engine::Recordset;
using ::parvex::testing::ChildProcess;

constexpr int kMostWriters = 256;
// Many copies keep at least this share of the total of the curve's reference count.
constexpr double kLeastShareOfFew = 0.5;

// One side's figures for one round.
struct RoundStats {
  int64_t commits = 0, timeouts = 0, longest_ns = 0;
  int64_t fewest = std::numeric_limits<int64_t>::max(), most = 0;  // commits of one copy
  int starved = 0;  // copies that committed nothing in the window
  double seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(commits) / seconds : 0; }
};

// What the rounds of one side at one N came to.
struct SideStats {
  std::vector<double> rates;
  int64_t timeouts = 0, longest_ns = 0, fewest = std::numeric_limits<int64_t>::max(), most = 0;
  int starved = 0;
  void Add(const RoundStats& r) {
    rates.push_back(r.Rate());
    timeouts += r.timeouts;
    longest_ns = std::max(longest_ns, r.longest_ns);
    fewest = std::min(fewest, r.fewest);
    most = std::max(most, r.most);
    starved += r.starved;
  }
  double Median() const { return Summarise(rates).median; }
  std::string Describe() const {
    std::string s = "longest wait " + FormatNs(static_cast<double>(longest_ns)) + ", " +
                    std::to_string(fewest) + "-" + std::to_string(most) + " commits a copy";
    if (starved > 0) s += ", " + std::to_string(starved) + " copies committed nothing in a round";
    if (timeouts > 0) s += ", " + std::to_string(timeouts) + " busy timeouts (retried)";
    return s;
  }
};

// N writer processes, ready (open and positioned) until they go.
class WriterGroup {
 public:
  explicit WriterGroup(const std::vector<ChildProcess::Options>& launches) {
    for (const auto& o : launches) kids_.push_back(std::make_unique<ChildProcess>(o));
    for (auto& k : kids_) {
      std::vector<std::string> skipped;
      if (!k->ReadUntil("ready", std::chrono::seconds(120), &skipped)) {
        throw std::runtime_error("a writer did not get ready:" + Joined(skipped) + "\n" + k->Stderr());
      }
    }
  }
  ~WriterGroup() {
    for (auto& k : kids_) {
      try {
        k->WriteLine("quit");
      } catch (const std::exception&) {
      }
    }
    for (auto& k : kids_) k->Wait(std::chrono::seconds(20));
  }
  WriterGroup(const WriterGroup&) = delete;
  WriterGroup& operator=(const WriterGroup&) = delete;

  RoundStats Round(std::chrono::milliseconds window) {
    // Time enough to tell every copy before the start.
    const int64_t start = MonotonicNs() + 50'000'000 + static_cast<int64_t>(kids_.size()) * 200'000;
    const int64_t deadline = start + std::chrono::nanoseconds(window).count();
    const std::string go = "go " + std::to_string(start) + " " + std::to_string(deadline);
    for (auto& k : kids_) k->WriteLine(go);
    RoundStats r;
    r.seconds = static_cast<double>(deadline - start) / 1e9;
    for (auto& k : kids_) {
      std::vector<std::string> skipped;
      auto line = k->ReadUntil("done ", window + std::chrono::seconds(120), &skipped);
      if (!line) {
        throw std::runtime_error("a writer did not finish:" + Joined(skipped) + "\n" + k->Stderr());
      }
      std::istringstream in(line->substr(5));
      int64_t commits = 0, timeouts = 0, longest = 0;
      in >> commits >> timeouts >> longest;
      r.commits += commits;
      r.timeouts += timeouts;
      r.longest_ns = std::max(r.longest_ns, longest);
      r.fewest = std::min(r.fewest, commits);
      r.most = std::max(r.most, commits);
      if (commits == 0) ++r.starved;
    }
    return r;
  }

 private:
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n    | " + l;
    return out;
  }
  std::vector<std::unique_ptr<ChildProcess>> kids_;
};

}  // namespace

WriterCurve RunWriterCurve(const CurvePlan& plan) {
  WriterCurve curve;
  for (const int n : plan.counts) {
    for (const bool engine_side : {true, false}) {
      if (!engine_side && !plan.launch_raw) continue;
      std::vector<ChildProcess::Options> launches;
      for (int i = 0; i < n; ++i) {
        launches.push_back(engine_side ? plan.launch_engine(i, n) : plan.launch_raw(i, n));
      }
      SideStats stats;
      {
        WriterGroup group(launches);
        for (int round = 0; round < plan.rounds; ++round) stats.Add(group.Round(plan.window));
      }
      std::cout << "  N=" << n << (engine_side ? " engine: " : " plain SQLite: ")
                << Fixed(stats.Median(), 0) << " commits/s (" << stats.Describe() << ")"
                << std::endl;
      CurvePoint& point = curve.points[n];
      (engine_side ? point.engine : point.raw) = {stats.rates, stats.Median(), stats.Describe()};
    }
  }
  return curve;
}

std::vector<Result> CurveResults(const std::string& item, const WriterCurve& curve, int reference,
                                 const std::string& raw_name) {
  std::vector<Result> results;
  const auto ref = curve.points.find(reference);
  for (const auto& [n, point] : curve.points) {
    Result r;
    r.item = item + " N=" + std::to_string(n);
    r.engine_text = Fixed(point.engine.median, 0) + " commits/s";
    const bool judged = n > reference && ref != curve.points.end();
    if (!judged) {
      // Against the plain writers: a reference (not the same work), without a target.
      r.baseline_text = point.raw.rates.empty() ? "-" : Fixed(point.raw.median, 0) + " commits/s";
      r.ratio = point.raw.rates.empty() || point.engine.median <= 0
                    ? 0
                    : point.raw.median / point.engine.median;
      r.target_text = "-";
      r.note = "engine: " + point.engine.text;
      if (!point.raw.rates.empty()) {
        r.note += "; ratio = " + raw_name + " rate / engine rate, a reference (" + raw_name +
                  " does less: no page lock, no fresh read); " + raw_name + ": " + point.raw.text;
      }
    } else {
      // The curve's own test: the total at n against the total at the reference count, as a
      // cost ratio (reference rate / rate at n), with its spread from the rounds' ranges.
      const CurveSide& few = ref->second.engine;
      r.baseline_text = Fixed(few.median, 0) + " (N=" + std::to_string(reference) + ")";
      r.ratio = point.engine.median > 0 ? few.median / point.engine.median : 0;
      const auto [few_lo, few_hi] = std::minmax_element(few.rates.begin(), few.rates.end());
      const auto [lo, hi] =
          std::minmax_element(point.engine.rates.begin(), point.engine.rates.end());
      if (few.rates.size() >= 3 && point.engine.rates.size() >= 3 && *lo > 0) {
        r.ratio_low = *few_lo / *hi;
        r.ratio_high = *few_hi / *lo;
      }
      r.target = 1 / kLeastShareOfFew;
      r.target_text = "<= " + Fixed(r.target, 2) + "x (no cliff)";
      Judge(r);
      r.note = "ratio = rate at N=" + std::to_string(reference) + " / rate at N=" +
               std::to_string(n) + " (at most " + Fixed(r.target, 0) + "x: " +
               std::to_string(n) + " copies keep at least half the total of " +
               std::to_string(reference) + "); engine: " + point.engine.text;
      if (!point.raw.rates.empty()) {
        r.note += "; " + raw_name + " (reference): " + Fixed(point.raw.median, 0) +
                  " commits/s, " + point.raw.text;
      }
    }
    Report(r);
    results.push_back(r);
  }
  return results;
}

// --- 6. writers on a folder ---------------------------------------------------------------------
// On the disk and on a memory file system: N = 1, 8, 64, 256 copies against as many plain SQLite
// writers; the curve's targets are against its own N = 8.

std::vector<Result> Writers(const Config& c) {
  std::cout << "\n6. writers: N processes each editing a record on a page of its own, total "
               "commits a second as N grows, vs N plain SQLite writer processes (a reference)"
            << std::endl;
  struct Place {
    const char* name;
    std::string dir;
  };
  std::vector<Place> places;
  if (!c.memory_dir.empty()) places.push_back({"memory", c.memory_dir});
  if (!c.quick || c.memory_dir.empty()) places.push_back({"disk", c.work_dir});
  std::vector<Result> results;
  for (const Place& place : places) {
    std::cout << " on the " << place.name << " (" << place.dir << ")" << std::endl;
    const int most = c.writer_counts.empty() ? (c.quick ? 8 : kMostWriters)
                                             : *std::max_element(c.writer_counts.begin(), c.writer_counts.end());
    const WriterFiles files = MakeWriterFiles(place.dir, most);
    CurvePlan plan;
    plan.counts = c.quick ? std::vector<int>{1, 8} : std::vector<int>{1, 8, 64, kMostWriters};
    if (!c.writer_counts.empty()) plan.counts = c.writer_counts;
    plan.rounds = c.quick ? 1 : 3;
    plan.window = std::chrono::milliseconds(c.quick ? 200 : 1000);
    plan.launch_engine = [&](int i, int) {
      return ChildProcess::Options{{c.self_exe, "--child-writer", "engine", files.engine,
                                    std::to_string(files.positions[static_cast<std::size_t>(i)])},
                                   {}, {}, ""};
    };
    plan.launch_raw = [&](int i, int) {
      return ChildProcess::Options{{c.self_exe, "--child-writer", "raw", files.raw,
                                    std::to_string(files.positions[static_cast<std::size_t>(i)])},
                                   {}, {}, ""};
    };
    for (Result& r : CurveResults(std::string("6 writers, ") + place.name, RunWriterCurve(plan), 8,
                                  "plain SQLite")) {
      results.push_back(std::move(r));
    }
  }
  return results;
}

// --- 13. writers on a server drive -----------------------------------------------------------
// The server's own row locks and group commits serialise nothing between distinct records, so
// the curve shows what the engine's sessions (each a server connection) cost as they grow.

std::vector<Result> ServerWriters(const Config& c) {
  std::cout << "\n13. server writers: N processes each editing a record on a page of its own, on "
               "a server drive, total commits a second as N grows"
            << std::endl;
  std::string why_not;
  std::unique_ptr<::parvex::testing::PgServer> server = ::parvex::testing::PgServer::Start(&why_not);
  if (!server) {
    Result r;
    r.item = "13 server writers";
    r.engine_text = r.baseline_text = "-";
    r.target_text = "-";
    r.note = "skipped: no test server here (" + why_not + ")";
    std::cout << "  " << r.note << std::endl;
    return {r};
  }
  // A drive letter of the item's own, in this process (for the admin calls) and its copies.
  constexpr const char* kDrive = "PARVEX_DRIVE_W";
  setenv(kDrive, server->Uri().c_str(), 1);
  std::vector<int> counts = c.quick ? std::vector<int>{1, 8} : std::vector<int>{1, 8, 64, kMostWriters};
  if (!c.writer_counts.empty()) counts = c.writer_counts;
  const std::string db = "W:\\bench\\writers.mdb";
  const int most = *std::max_element(counts.begin(), counts.end());
  admin::CreateOptions opts;
  opts.records = (most + 1) * kRecordsPerPage + 10;
  admin::CreateDatabase(db, opts);
  std::vector<int32_t> positions;
  int64_t last_page = 0;
  for (const admin::RecordInfo& rec : admin::ListRecords(db, "MasterTable")) {
    if (rec.page != last_page) positions.push_back(rec.position);
    last_page = rec.page;
  }
  CurvePlan plan;
  plan.counts = counts;
  plan.rounds = c.quick ? 1 : 3;
  plan.window = std::chrono::milliseconds(c.quick ? 200 : 1000);
  plan.launch_engine = [&](int i, int) {
    return ChildProcess::Options{{c.self_exe, "--child-writer", "engine", db,
                                  std::to_string(positions[static_cast<std::size_t>(i)])},
                                 {{kDrive, server->Uri()}}, {}, ""};
  };
  std::vector<Result> results =
      CurveResults("13 server writers", RunWriterCurve(plan), 8, "plain writers");
  unsetenv(kDrive);
  return results;
}

// --- 6. writers on the lab's share, from two workstations ------------------------------------
// Every commit there costs tens of round trips to the file server, so the counts are smaller
// and the windows longer; the copies alternate between ws1 and ws2, each through its own mount
// of the same folder.

std::vector<Result> LabWriters(const ::parvex::testing::Lab& lab, const Config& c) {
  using ::parvex::testing::Share;
  std::cout << "\n6. writers on the lab's share: N processes, half on ws1 and half on ws2, each "
               "editing a record on a page of its own, vs N plain SQLite writer processes"
            << std::endl;
  std::vector<int> counts = c.quick ? std::vector<int>{1, 2} : std::vector<int>{1, 4, 16, 64};
  if (!c.writer_counts.empty()) counts = c.writer_counts;
  const int most = *std::max_element(counts.begin(), counts.end());
  std::string folder = lab.MountPoint("ws1", Share::kSafe) + "/parvex-bench-writers-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) throw std::runtime_error("cannot make a folder on the share");
  const std::string name = std::filesystem::path(folder).filename();
  struct Remove {
    std::string folder;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  } remove{folder};
  const WriterFiles files = MakeWriterFiles(folder, most);
  const auto on = [&](int i, const std::string& file, const char* side) {
    const std::string host = i % 2 == 0 ? "ws1" : "ws2";
    const std::string path = lab.MountPoint(host, Share::kSafe) + "/" + name + "/" +
                             std::filesystem::path(file).filename().string();
    return lab.OnHost(host, {{c.self_exe, "--child-writer", side, path,
                              std::to_string(files.positions[static_cast<std::size_t>(i)])},
                             {}, {}, ""});
  };
  CurvePlan plan;
  plan.counts = counts;
  plan.rounds = c.quick ? 1 : 3;
  plan.window = std::chrono::milliseconds(c.quick ? 500 : 2000);
  plan.launch_engine = [&](int i, int) { return on(i, files.engine, "engine"); };
  plan.launch_raw = [&](int i, int) { return on(i, files.raw, "raw"); };
  const int reference = c.quick ? 1 : 4;
  return CurveResults("6 writers, share", RunWriterCurve(plan), reference, "plain SQLite");
}

WriterFiles MakeWriterFiles(const std::string& dir, int writers) {
  WriterFiles f;
  f.engine = dir + "/writers.mdb";
  f.raw = dir + "/writers.db";
  // Enough records for a page each, and some.
  const int32_t records = (writers + 1) * kRecordsPerPage + 10;
  if (!std::filesystem::exists(f.engine)) {
    admin::CreateOptions opts;
    opts.records = records;
    admin::CreateDatabase(f.engine, opts);
  }
  if (!std::filesystem::exists(f.raw)) RawTable::Create(f.raw, records, kRecordsPerPage, false);
  int64_t last_page = 0;
  for (const admin::RecordInfo& rec : admin::ListRecords(f.engine, "MasterTable")) {
    if (rec.page != last_page) f.positions.push_back(rec.position);
    last_page = rec.page;
  }
  if (f.positions.size() < static_cast<std::size_t>(writers)) {
    throw std::runtime_error("the writers' database has too few pages");
  }
  return f;
}

// A writer: opens, positions itself on its record, says "ready", then for each "go START
// DEADLINE" commits from START until DEADLINE and says "done COMMITS TIMEOUTS LONGEST_NS";
// "quit" (or the end of its input) ends it.
int ChildWriter(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    std::cerr << "usage: parvex-bench --child-writer engine|raw DATABASE POSITION\n";
    return 2;
  }
  const std::string& path = args[1];
  const int32_t position = std::stoi(args[2]);
  const std::string marked = "XRecord " + args[2], plain = "Record " + args[2];
  std::unique_ptr<Database> d;
  std::unique_ptr<Recordset> rs;
  std::unique_ptr<RawTable> raw;
  if (args[0] == "engine") {
    d = std::make_unique<Database>(DBEngine().OpenDatabase(path));
    rs = std::make_unique<Recordset>(
        d->OpenRecordset("MasterTable", engine::dbOpenTable, engine::dbSeeChanges));
    rs->MoveFirst();
    for (int32_t i = 1; i < position; ++i) rs->MoveNext();
  } else {
    raw = std::make_unique<RawTable>(path, "t1");
  }
  std::cout << "ready" << std::endl;
  bool flip = false;
  // One commit, retried after each busy timeout (as a user would) until the round's deadline,
  // after which it would not count: a side that starves its copies (plain writers polling for the
  // write lock on a share) must not keep the round waiting for them. Counts the timeouts.
  auto commit = [&](int64_t& timeouts, int64_t deadline) {
    flip = !flip;
    const std::string& value = flip ? marked : plain;
    if (raw) {
      while (!raw->UpdateOne(position, value)) {
        ++timeouts;
        if (MonotonicNs() >= deadline) return;
      }
      return;
    }
    for (;;) {
      try {
        // A busy Update leaves the edit pending (the next round commits it); a busy Edit none.
        if (rs->EditMode() == engine::dbEditNone) {
          rs->Edit();
          rs->Fields()[0].Value(parvex::Value(value));
        }
        rs->Update();
        return;
      } catch (const parvex::Error& e) {
        if (e.Number() != engine::kErrBusy) throw;
        ++timeouts;
        if (MonotonicNs() >= deadline) return;
      }
    }
  };
  std::string line;
  while (std::getline(std::cin, line) && line.rfind("go ", 0) == 0) {
    std::istringstream in(line.substr(3));
    int64_t start = 0, deadline = 0;
    in >> start >> deadline;
    const timespec at{static_cast<time_t>(start / 1'000'000'000), static_cast<long>(start % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
    int64_t commits = 0, timeouts = 0, longest = 0;
    for (int64_t now = MonotonicNs(); now < deadline;) {
      commit(timeouts, deadline);
      const int64_t done = MonotonicNs();
      longest = std::max(longest, done - now);
      if (done <= deadline) ++commits;
      now = done;
    }
    std::cout << "done " << commits << " " << timeouts << " " << longest << std::endl;
  }
  return 0;
}

}  // namespace parvex::bench
