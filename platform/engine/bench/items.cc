#include "platform/engine/bench/items.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/engine/bench/baselines.h"
#include "platform/engine/bench/measure.h"
#include "platform/engine/bench/round_trips.h"
#include "platform/engine/admin/admin.h"
#include "platform/engine/file/database_file.h"
#include "platform/engine/file/db_locks.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"
#include "testing/child_process.h"

namespace parvex::bench {
namespace {

namespace admin = ::parvex::engine::admin;
namespace backend = ::parvex::engine::backend;
namespace file = ::parvex::engine::file;
using ::parvex::engine::Database;
using ::parvex::engine::DBEngine;
using ::parvex::engine::Recordset;
using ::parvex::testing::ChildProcess;

// Rounds are added until a ratio's 95% interval is at most this wide (or the item's most rounds
// have run): a 5% difference from the target is then told from none.
constexpr double kResolution = 0.05;

std::string Range(const Summary& s, double scale, const std::string& unit, int digits) {
  return Fixed(s.min / scale, digits) + "-" + Fixed(s.max / scale, digits) + " " + unit;
}

void Heading(const std::string& text) { std::cout << "\n" << text << std::endl; }

// A database of ours with `records` sample records, made once per run and shared by the items
// that only read it.
std::string EnsureDatabase(const Config& c, const std::string& name, int32_t records,
                           const std::string& journal = "delete") {
  const std::string path = c.work_dir + "/" + name;
  if (!std::filesystem::exists(path)) {
    admin::CreateOptions opts;
    opts.records = records;
    opts.storage["journal"] = journal;
    admin::CreateDatabase(path, opts);
  }
  return path;
}

int64_t TableId(const std::string& path) {
  const admin::DatabaseInfo info = admin::DescribeDatabase(path);
  if (info.tables.empty()) throw std::runtime_error(path + " has no table");
  return info.tables.front().id;
}

off_t TableByte(int64_t table_id, int kind) {
  return file::kTableBase + static_cast<off_t>(table_id) * file::kTableStride + kind;
}

off_t PageByte(int64_t table_id, int64_t page) {
  return file::kPageBase + static_cast<off_t>(table_id) * file::kPageStride +
         static_cast<off_t>(page);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n    | " + l;
  return out;
}

}  // namespace

// A ratio against its target, with both ranges, as one line of the table.
Result Compare(const std::string& item, const Pair& p, double scale, const std::string& unit,
               int digits, double target, double target_low) {
  Result r;
  r.item = item;
  r.engine_text = Fixed(p.a.median / scale, digits) + " " + unit;
  r.baseline_text = Fixed(p.b.median / scale, digits) + " " + unit;
  const RatioSpread spread = p.Spread();
  r.ratio = spread.median;
  r.ratio_low = spread.low;
  r.ratio_high = spread.high;
  r.target = target;
  r.target_low = target_low;
  r.target_text = target <= 0       ? "-"
                  : target_low > 0 ? Fixed(target_low, 2) + "-" + Fixed(target, 2) + "x"
                                   : "<= " + Fixed(target, 2) + "x";
  Judge(r);
  r.note = "engine " + Range(p.a, scale, unit, digits) + ", baseline " + Range(p.b, scale, unit, digits) +
           " over " + std::to_string(p.a_samples.size()) + " rounds each";
  return r;
}

void Judge(Result& r) {
  if (r.target <= 0) return;
  const bool above = r.ratio > r.target, below = r.target_low > 0 && r.ratio < r.target_low;
  r.met = !above && !below;
  r.missed_beyond_spread = (above && r.ratio_high > 0 && r.ratio_low > r.target) ||
                           (below && r.ratio_high > 0 && r.ratio_high < r.target_low);
}

void Report(const Result& r) {
  std::cout << "  " << r.item << ": engine " << r.engine_text << ", baseline " << r.baseline_text
            << ", ratio " << Fixed(r.ratio, 2) << "x";
  if (r.ratio_high > 0) {
    std::cout << " (95% " << Fixed(r.ratio_low, 2) << "-" << Fixed(r.ratio_high, 2) << "x)";
  }
  if (r.target_text != "-") {
    std::cout << "; target " << r.target_text << ": "
              << (r.met ? "met" : r.missed_beyond_spread ? "MISSED" : "missed within the spread");
  }
  std::cout << "\n    " << r.note << std::endl;
}

double EngineEditRound(Recordset& rs, int cycles, bool& flip, std::vector<double>& cpu) {
  const auto start = Clock::now();
  const int64_t cpu_start = ThreadCpuNs();
  for (int i = 0; i < cycles; ++i) {
    flip = !flip;
    rs.Edit();
    rs.Fields()[0].Value(parvex::Value(flip ? "XRecord 1" : "Record 1"));
    rs.Update();
  }
  cpu.push_back(static_cast<double>(ThreadCpuNs() - cpu_start) / cycles);
  return NsPer(start, cycles);
}

double EngineWalkRound(Recordset& rs, int64_t records) {
  const auto start = Clock::now();
  rs.MoveFirst();
  int64_t n = 0;
  while (!rs.Eof()) {
    ++n;
    rs.MoveNext();
  }
  const double ns = NsPer(start, 1);
  if (n != records) throw std::runtime_error("the walk saw " + std::to_string(n) + " records");
  return ns;
}

Result WalkResult(const std::string& item, const Pair& p, double target, const std::string& more) {
  Result r = Compare(item, p, 1e6, "ms", 2, target);
  r.note += "; per record: engine " + FormatNs(p.a.median / kBigTable) + ", baseline " +
            FormatNs(p.b.median / kBigTable) + more;
  Report(r);
  return r;
}

// --- 1. page lock + unlock ---------------------------------------------------------------------
// Baseline: two F_OFD_SETLK calls (write lock, unlock) on one byte of a file that holds the same
// background locks as an open database (the open byte, a session slot, the table's holds), since
// a lock call's cost grows with the locks on the file. That is the least any page lock on a
// file can cost; the engine adds naming the holder and its own bookkeeping.

std::vector<Result> PageLock(const Config& c) {
  Heading("1. page lock + unlock: the engine's LockPage/UnlockPage vs two raw F_OFD_SETLK calls");
  const std::string db = EnsureDatabase(c, "small.mdb", kSmallTable);
  const int64_t table = TableId(db);
  // As an open Database has it: a session slot, the open byte and the table's read and write
  // holds, all on the database file beside SQLite's own locks.
  file::DatabaseFile opened = file::OpenDatabaseFile(backend::Locate(db), {});
  file::DbLocks* locks = opened.locks.get();
  backend::HoldSet hold{};
  hold[backend::kHoldRead] = true;
  hold[backend::kHoldWrite] = true;
  locks->HoldTable(table, "MasterTable", hold);

  RawLockFile raw(c.work_dir + "/raw-locks.plk");
  raw.Background({file::kOpenByte, TableByte(table, backend::kHoldRead),
                  TableByte(table, backend::kHoldWrite)},
                 {file::kSlotBase});

  const int iterations = c.quick ? 300 : c.on_share ? 200 : 5000;
  const int rounds = c.quick ? 3 : 21;
  const int max_rounds = c.quick ? 3 : 61;
  const int64_t page = 2;
  const int64_t what = 29;
  const off_t byte = PageByte(table, page);
  Pair p = AlternateUntil(
      rounds, max_rounds, kResolution,
      [&] {
        const auto start = Clock::now();
        for (int i = 0; i < iterations; ++i) {
          locks->LockPage(table, "MasterTable", page, what);
          locks->UnlockPage(table, page);
        }
        return NsPer(start, iterations);
      },
      [&] {
        const auto start = Clock::now();
        for (int i = 0; i < iterations; ++i) raw.LockUnlock(byte);
        return NsPer(start, iterations);
      });
  // Where the difference goes: the same calls by a user that never claimed a session slot, so
  // whose page locks name nobody (not how the engine runs).
  file::os::Fd fd(file::os::Open(db, O_RDWR | O_CLOEXEC));
  struct stat st{};
  fstat(fd.get(), &st);
  auto unnamed = std::make_unique<file::DbLocks>(
      std::move(fd), file::file_users::FileId{st.st_dev, st.st_ino}, true, db, nullptr);
  std::vector<double> unnamed_ns;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    for (int k = 0; k < iterations; ++k) {
      unnamed->LockPage(table, "MasterTable", page + 1, what);
      unnamed->UnlockPage(table, page + 1);
    }
    unnamed_ns.push_back(NsPer(start, iterations));
  }
  locks->ReleaseTable(table, hold);
  Result r = Compare("1 page lock+unlock", p, 1e3, "us", 2, 1.2);
  r.note += "; " + std::to_string(iterations) + " pairs a round; by a user without a session " +
            "slot: " + FormatNs(Summarise(unnamed_ns).median);
  Report(r);
  return {r};
}

// --- 2. pessimistic edit cycle --------------------------------------------------------------
// Two baselines, on a plain table of the same rows and pages in the same journal mode, with the
// engine's connection settings (NOMUTEX, synchronous FULL, the same cache, the same busy
// handler), every statement prepared once and reused (as the engine's cache keeps its own):
//   - the same work by hand (RawTable::EditOne): the page lock, the fresh read of the row, the
//     lock set again, BEGIN IMMEDIATE, the UPDATE conditional on the counter read, COMMIT, the
//     release. What a careful program does for a pessimistic edit without the engine; the
//     target is against it.
//   - a plain BEGIN IMMEDIATE; UPDATE; COMMIT, the least a durable commit of one record costs.
//     It takes no lock and reads nothing fresh, so the ratio against it is the pessimistic
//     premium, printed without a target; but on a share, where every call is a round trip to
//     the file server, the edit cycle is to cost at most 10% more than it.
// On the disk both sides mostly wait for the same fsyncs; on a memory file system (where there
// is one) the sync costs nothing and what is left is the CPU work of each. On a share the
// system calls that each cost a round trip are counted too (round_trips.h).
// On a share the engine keeps its journal between commits (journal TRUNCATE, store.cc), and its
// baselines do the same; one more line then compares the plain commit in that mode with the
// plain commit in SQLite's default (DELETE: the journal created and unlinked by every commit),
// which is what keeping the journal changes.

std::vector<Result> EditCycle(const Config& c) {
  Heading("2. pessimistic Edit / Value / Update vs raw BEGIN IMMEDIATE; UPDATE; COMMIT "
          "(synchronous FULL, " + std::to_string(kBigTable) + " records)");
  struct Mode {
    const char* name;
    bool wal;
  };
  const Mode modes[] = {{"delete", false}, {"wal", true}};
  struct Place {
    const char* name;
    std::string dir;
    double target;
    int cycles;
  };
  std::vector<Place> places = {{c.on_share ? "share" : "disk", c.work_dir, 1.10,
                                 c.quick ? 5 : c.on_share ? 8 : 30}};
  if (!c.memory_dir.empty()) places.push_back({"memory", c.memory_dir, 1.10, c.quick ? 20 : 200});
  const int rounds = c.quick ? 3 : 15;
  const int max_rounds = c.quick ? 3 : c.on_share ? 31 : 81;
  // Before any connection of the item is opened: they are to be counted.
  std::unique_ptr<RoundTrips> trips;
  if (c.on_share) trips = std::make_unique<RoundTrips>();
  std::vector<Result> results;
  for (const Place& place : places) {
    for (const Mode& m : modes) {
      // On a share the rollback journal is kept between commits (TRUNCATE): named by the mode
      // the engine's connection uses there.
      const std::string rollback =
          c.on_share && place.dir == c.work_dir ? "journal TRUNCATE" : "journal DELETE";
      const std::string item = std::string("2 edit cycle (") + (m.wal ? "WAL" : rollback) +
                               (place.dir == c.work_dir ? "" : ", memory") + ")";
      Config here = c;
      here.work_dir = place.dir;
      std::string db;
      try {
        db = EnsureDatabase(here, std::string("edit-") + m.name + ".mdb", kBigTable, m.name);
      } catch (const parvex::Error& e) {
        // On a share the write-ahead log is refused, as it must be: nothing to measure.
        if (e.Number() != engine::kErrUnsafeShare) throw;
        Result r;
        r.item = item;
        r.engine_text = r.baseline_text = "-";
        r.target_text = "-";
        r.note = "not measured: refused on this file system (" + e.Description() + ")";
        std::cout << "  " << r.item << ": " << r.note << std::endl;
        results.push_back(r);
        continue;
      }
      const std::string raw_path = place.dir + "/edit-" + m.name + ".db";
      RawTable::Create(raw_path, kBigTable, kRecordsPerPage, m.wal);
      const std::string journal = admin::DescribeDatabase(db).description.options.at("journal");

      Database d = DBEngine().OpenDatabase(db);
      Recordset rs = d.OpenRecordset("MasterTable", engine::dbOpenTable, engine::dbSeeChanges);
      rs.MoveFirst();
      RawTable raw(raw_path, "t1");
      if (journal == "truncate" && raw.JournalMode() == "delete") raw.UseJournal(journal);
      if (journal != raw.JournalMode()) {
        throw std::runtime_error("journal modes differ: engine " + journal + ", plain " +
                                 raw.JournalMode());
      }
      bool flip = false;
      const int cycles = place.cycles;
      // The same steps by hand take their page lock on a file of their own, with the locks an
      // open database keeps beside it (as item 1's baseline).
      const int64_t table = TableId(db);
      RawLockFile hand_locks(raw_path + ".locks");
      hand_locks.Background({file::kOpenByte, TableByte(table, backend::kHoldRead),
                             TableByte(table, backend::kHoldWrite)},
                            {file::kSlotBase});
      const off_t page_byte = PageByte(table, 1);
      for (const bool by_hand : {true, false}) {
        // Wall time is what a user waits for; the thread's CPU time shows the work each side
        // adds.
        std::vector<double> engine_cpu, raw_cpu;
        auto raw_round = [&](int n) {
          const auto start = Clock::now();
          const int64_t cpu = ThreadCpuNs();
          for (int i = 0; i < n; ++i) {
            flip = !flip;
            const std::string value = flip ? "XRecord 1" : "Record 1";
            if (!(by_hand ? raw.EditOne(hand_locks, page_byte, 1, value) : raw.UpdateOne(1, value))) {
              throw std::runtime_error("the plain table stayed busy");
            }
          }
          raw_cpu.push_back(static_cast<double>(ThreadCpuNs() - cpu) / n);
          return NsPer(start, n);
        };
        Pair p = AlternateUntil(
            rounds, max_rounds, kResolution,
            [&] { return EngineEditRound(rs, cycles, flip, engine_cpu); },
            [&] { return raw_round(cycles); });
        const double target = by_hand || c.on_share ? place.target : 0;
        Result r = Compare(item + (by_hand ? " by hand" : ", the pessimistic premium"), p, 1e3,
                           "us", 1, target);
        r.note += "; " + std::to_string(cycles) + " commits a round on the " + place.name +
                  ", journal " + journal + "; CPU per cycle: engine " +
                  FormatNs(Summarise(engine_cpu).median) + ", baseline " +
                  FormatNs(Summarise(raw_cpu).median);
        if (trips) {
          // A few more cycles of each, counted.
          constexpr int kCounted = 5;
          trips->Take();
          EngineEditRound(rs, kCounted, flip, engine_cpu);
          const RoundTrips::Counts engine_trips = trips->Take();
          raw_round(kCounted);
          const RoundTrips::Counts raw_trips = trips->Take();
          r.note += "; round trips a cycle: engine " + RoundTrips::Describe(engine_trips, kCounted) +
                    ", baseline " + RoundTrips::Describe(raw_trips, kCounted);
        }
        Report(r);
        results.push_back(r);
      }
      if (journal == "truncate") {
        // The plain commit with the journal kept against the same commit with it created and
        // unlinked each time, on two connections to one file.
        RawTable created(raw_path, "t1");
        created.UseJournal("delete");
        auto commits = [&](RawTable& table) {
          return [&, t = &table] {
            const auto start = Clock::now();
            for (int i = 0; i < cycles; ++i) {
              flip = !flip;
              if (!t->UpdateOne(1, flip ? "XRecord 1" : "Record 1")) {
                throw std::runtime_error("the plain table stayed busy");
              }
            }
            return NsPer(start, cycles);
          };
        };
        Pair p = AlternateUntil(rounds, max_rounds, kResolution, commits(raw), commits(created));
        Result r = Compare("2 plain commit, journal TRUNCATE vs DELETE", p, 1e3,
                           "us", 1, 0);
        r.note += "; " + std::to_string(cycles) + " commits a round on the " + place.name +
                  ": what keeping the journal saves each commit on this share";
        Report(r);
        results.push_back(r);
      }
      rs.Close();
      d.Close();
    }
  }
  return results;
}

// --- 3. MoveNext walk -----------------------------------------------------------------------
// Baseline: one prepared SELECT of the same columns in the same order on the engine's own file,
// stepped to the end with every column read, through a connection opened as the engine's is
// (NOMUTEX, the same cache) and reused from walk to walk as the engine's statements are. The
// engine adds its positions, its read-ahead and the Field objects.

std::vector<Result> Walk(const Config& c) {
  Heading("3. MoveFirst + MoveNext to Eof over " + std::to_string(kBigTable) +
          " records vs a raw sqlite3_step walk of the same rows");
  const std::string db = EnsureDatabase(c, "big.mdb", kBigTable);
  std::unique_ptr<RoundTrips> trips;
  if (c.on_share) trips = std::make_unique<RoundTrips>();
  Database d = DBEngine().OpenDatabase(db);
  Recordset rs = d.OpenRecordset("MasterTable", engine::dbOpenTable, engine::dbSeeChanges);
  RawTable raw(db, "t" + std::to_string(TableId(db)));
  const int rounds = c.quick ? 3 : 15;
  auto raw_walk = [&] {
    const auto start = Clock::now();
    const int64_t n = raw.Walk();
    const double ns = NsPer(start, 1);
    if (n != kBigTable) throw std::runtime_error("the raw walk saw " + std::to_string(n) + " rows");
    return ns;
  };
  Pair p = AlternateUntil(rounds, c.quick ? 3 : 61, kResolution,
                          [&] { return EngineWalkRound(rs, kBigTable); }, raw_walk);
  std::string counted;
  if (trips) {
    trips->Take();
    EngineWalkRound(rs, kBigTable);
    const RoundTrips::Counts engine_trips = trips->Take();
    raw_walk();
    counted = "; round trips a walk: engine " + RoundTrips::Describe(engine_trips, 1) +
              ", baseline " + RoundTrips::Describe(trips->Take(), 1);
  }
  return {WalkResult("3 MoveNext walk", p, c.on_share ? 1.3 : 1.2, counted)};
}

// --- 4. MoveLast + RecordCount --------------------------------------------------------------
// Baseline: SELECT count(*) prepared once and run again each time, on the same file through a
// connection opened as the engine's is: the engine's statements stay prepared in its cache, so
// a baseline that prepared afresh each time would pay a cost the engine does not.

std::vector<Result> Count(const Config& c) {
  Heading("4. MoveLast + RecordCount vs raw SELECT count(*) on " + std::to_string(kBigTable) +
          " records");
  const std::string db = EnsureDatabase(c, "big.mdb", kBigTable);
  Database d = DBEngine().OpenDatabase(db);
  Recordset rs = d.OpenRecordset("MasterTable", engine::dbOpenTable, engine::dbSeeChanges);
  RawTable raw(db, "t" + std::to_string(TableId(db)));
  const int reps = c.quick ? 3 : 20;
  const int rounds = c.quick ? 3 : 21;
  Pair p = AlternateUntil(
      rounds, c.quick ? 3 : 61, kResolution,
      [&] {
        const auto start = Clock::now();
        for (int i = 0; i < reps; ++i) {
          rs.MoveLast();
          if (rs.RecordCount() != kBigTable) throw std::runtime_error("RecordCount is wrong");
        }
        return NsPer(start, reps);
      },
      [&] {
        const auto start = Clock::now();
        for (int i = 0; i < reps; ++i) {
          if (raw.Count() != kBigTable) throw std::runtime_error("count(*) is wrong");
        }
        return NsPer(start, reps);
      });
  Result r = Compare("4 MoveLast+RecordCount", p, 1e3, "us", 0, 1.2);
  Report(r);
  return {r};
}

// --- 5. resident memory ---------------------------------------------------------------------

namespace {

struct Resident {
  int64_t open_kb = 0, walked_kb = 0;
};

Resident RunResidentChild(const Config& c, const std::string& kind, const std::string& db) {
  ChildProcess child({{c.self_exe, "--child-rss", kind, db}, {}, {}, ""});
  std::vector<std::string> skipped;
  auto line = child.ReadUntil("rss ", std::chrono::seconds(60), &skipped);
  child.Wait(std::chrono::seconds(20));
  if (!line) {
    throw std::runtime_error("memory child (" + kind + ", " + db + ") reported nothing:" +
                             Joined(skipped) + "\n" + child.Stderr());
  }
  Resident r;
  std::istringstream in(line->substr(4));
  in >> r.open_kb >> r.walked_kb;
  return r;
}

}  // namespace

std::vector<Result> Memory(const Config& c) {
  Heading("5. resident memory after opening and walking a table of " + std::to_string(kBigTable) +
          " vs " + std::to_string(kSmallTable) + " records (fresh child processes)");
  const std::string big = EnsureDatabase(c, "big.mdb", kBigTable);
  const std::string small = EnsureDatabase(c, "small.mdb", kSmallTable);
  const int rounds = c.quick ? 1 : 3;
  std::vector<Result> results;
  // The engine, then plain SQLite with the same page cache doing the same walk: SQLite's own
  // cache fills as pages are read (up to its limit), and that share of the growth is not ours.
  int64_t sqlite_growth = 0;
  for (const std::string kind : {"raw", "engine"}) {
    Pair p = Alternate(
        rounds, [&] { return static_cast<double>(RunResidentChild(c, kind, big).walked_kb); },
        [&] { return static_cast<double>(RunResidentChild(c, kind, small).walked_kb); });
    const int64_t growth = static_cast<int64_t>(p.a.median - p.b.median);
    Result r = Compare(kind == "engine" ? "5 memory, engine" : "5 memory, plain SQLite (reference)", p,
                       1, "kB", 0, 0);
    r.note += "; grows by " + std::to_string(growth) + " kB with the table";
    if (kind == "raw") {
      sqlite_growth = growth;
      r.target_text = "-";
    } else {
      // Bounded, not growing with the table: a walk reads the rest of the table in one batch of
      // at most 4 MB (the cursor's read-ahead, which the design's largest table of short
      // records fits), so whatever grows beyond SQLite's own bounded page cache must stay under
      // that batch and a small allowance (allocator noise): nothing else is kept per record.
      constexpr int64_t kReadAheadKb = 4096;
      constexpr int64_t kAllowanceKb = 512;
      r.target_text = "+<=" + std::to_string(kReadAheadKb + kAllowanceKb) + "kB over SQLite";
      r.target = 0;
      r.met = growth - sqlite_growth <= kReadAheadKb + kAllowanceKb;
      r.note += " (" + std::to_string(growth - sqlite_growth) + " kB beyond plain SQLite's " +
                std::to_string(sqlite_growth) + " kB)";
    }
    Report(r);
    results.push_back(r);
  }
  return results;
}

int ChildResident(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::cerr << "usage: parvex-bench --child-rss engine|raw DATABASE\n";
    return 2;
  }
  Resident r;
  int64_t n = 0;
  if (args[0] == "engine") {
    Database d = DBEngine().OpenDatabase(args[1]);
    Recordset rs = d.OpenRecordset("MasterTable", engine::dbOpenTable, engine::dbSeeChanges);
    r.open_kb = ResidentKb();
    rs.MoveFirst();
    while (!rs.Eof()) {
      n += static_cast<int64_t>(rs.Fields()[0].Value().value_or("").size());
      rs.MoveNext();
    }
    rs.MoveLast();
    n += rs.RecordCount();
    r.walked_kb = ResidentKb();
  } else {
    RawTable raw(args[1], "t" + std::to_string(TableId(args[1])));
    r.open_kb = ResidentKb();
    n = raw.Walk() + raw.Count();
    r.walked_kb = ResidentKb();
  }
  std::cout << "rss " << r.open_kb << " " << r.walked_kb << " " << n << std::endl;
  return 0;
}

// --- 7. record editor start-up --------------------------------------------------------------

std::vector<Result> StartUp(const Config& c) {
  Heading("7. parvex2 start-up (job name answered -> window shown, terminal front end) on " +
          std::to_string(kBigTable) + " vs " + std::to_string(kSmallTable) + " records");
  if (!std::filesystem::exists(c.parvex2)) {
    Result r;
    r.item = "7 parvex2 start-up";
    r.engine_text = r.baseline_text = "-";
    r.target_text = "-";
    r.note = "skipped: no record editor at " + c.parvex2 + " (give --parvex2 PATH)";
    std::cout << "  " << r.note << std::endl;
    return {r};
  }
  auto make_drive = [&](const std::string& name, int32_t records) {
    const std::string root = c.work_dir + "/" + name;
    std::filesystem::create_directories(root + "/KESTRAM/SOURCE/DATA");
    admin::CreateOptions opts;
    opts.records = records;
    admin::CreateDatabase(root + "/KESTRAM/SOURCE/DATA/LINDMAR.MDB", opts);
    return root;
  };
  const std::string big = make_drive("drive-big", kBigTable);
  const std::string small = make_drive("drive-small", kSmallTable);
  const std::string prompt = "input title=\"parvex2\" prompt=\"Enter Job Name:\"";
  std::vector<double> spawn_big, spawn_small;
  auto round = [&](const std::string& root, std::vector<double>& spawn_to_window) {
    const auto spawned = Clock::now();
    ChildProcess p({{c.parvex2}, {{"PARVEX_UI", "terminal"}, {"PARVEX_DRIVE_C", root}}, {}, ""});
    std::vector<std::string> skipped;
    auto line = p.ReadUntil("input ", std::chrono::seconds(60), &skipped);
    if (!line || *line != prompt) {
      throw std::runtime_error("parvex2 did not ask for the job name:" + Joined(skipped) +
                               (line ? Joined({*line}) : "") + "\n" + p.Stderr());
    }
    const auto answered = Clock::now();
    p.WriteLine("bench");
    auto window = p.ReadUntil("window ", std::chrono::seconds(60), &skipped);
    const auto shown = Clock::now();
    if (!window) {
      throw std::runtime_error("parvex2 showed no window:" + Joined(skipped) + "\n" + p.Stderr());
    }
    p.WriteLine("close");
    const auto status = p.Wait(std::chrono::seconds(20));
    if (!status || *status != 0) {
      throw std::runtime_error("parvex2 did not close cleanly" + Joined(skipped) + "\n" + p.Stderr());
    }
    spawn_to_window.push_back(std::chrono::duration<double, std::nano>(shown - spawned).count());
    return std::chrono::duration<double, std::nano>(shown - answered).count();
  };
  const int rounds = c.quick ? 1 : 9;
  Pair p = Alternate(rounds, [&] { return round(big, spawn_big); },
                     [&] { return round(small, spawn_small); });
  Result r = Compare("7 parvex2 start-up", p, 1e6, "ms", 2, 0);
  r.note += "; spawn to window: " + Fixed(Summarise(spawn_big).median / 1e6, 2) + " vs " +
            Fixed(Summarise(spawn_small).median / 1e6, 2) + " ms";
  Report(r);
  return {r};
}

}  // namespace parvex::bench
