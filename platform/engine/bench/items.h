// The benchmark's measurements, each the engine's way of doing something next to the plainest
// way of doing the same with the system calls or SQLite underneath, run side by side in one
// process (or, where processes are the point, in fresh child processes of this executable).
//
// Each measurement builds its own fixtures inside Config::work_dir and leaves nothing open.
// Failures throw (parvex::Error from the engine, std::runtime_error from the rest).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/engine/engine.h"

namespace parvex::bench {

struct Config {
  bool quick = false;
  std::string work_dir;  // a fresh folder of our own, removed at the end
  // A fresh folder on a memory file system (/dev/shm), removed at the end; empty when there is
  // none (or on a share). The edit cycle runs there too: no disk sync to drown the engine's work.
  std::string memory_dir;
  std::string self_exe;  // this executable, re-launched for child processes
  std::string parvex2;   // the record editor, for the start-up measurement
  // The work folder is on a network or FUSE file system, where each lock call and each read
  // takes a round trip: items that repeat thousands of them repeat fewer.
  bool on_share = false;
  // The writers curve's copy counts (--writers); empty: the item's own.
  std::vector<int> writer_counts;
};

// One line of the final table. Figures are costs (time or memory): ratio = engine / baseline,
// so a ratio above 1 means the engine costs more.
struct Result {
  std::string item;
  std::string engine_text, baseline_text;  // medians, formatted with their unit
  double ratio = 0;
  double ratio_low = 0, ratio_high = 0;  // the ratio's 95% interval (0: none)
  double target = 0;      // 0: no target; the ratio is reported only
  double target_low = 0;  // for a target that is a band (writers: 0.95-1.05x); 0: none
  std::string target_text;
  bool met = true;
  // Missed by more than the measured spread: the whole interval is outside the target. What
  // --check fails on; a miss inside the spread is not told from a meet by this run.
  bool missed_beyond_spread = false;
  std::string note;  // ranges and anything the reader needs to judge the figure
};

// The rounds' ratio (median of a / b round by round, with its interval) against its target (0:
// none; target_low > 0 makes it the band target_low..target), with both sides' medians and
// ranges, as one line of the table; scale and unit say how the figures (nanoseconds) are shown.
struct Pair;
Result Compare(const std::string& item, const Pair& p, double scale, const std::string& unit,
               int digits, double target, double target_low = 0);
// Sets r's verdict from its ratio, interval and target.
void Judge(Result& r);
// Prints a result as the item's own lines.
void Report(const Result& r);

// The engine's side of the edit-cycle and walk items, the same on every backend: cycles
// pessimistic Edit / Value / Update cycles on rs's current record, toggling its marker (returns
// nanoseconds a cycle and adds the thread's CPU time a cycle to cpu); and a MoveFirst + MoveNext
// walk to Eof (returns its nanoseconds; throws unless it saw records).
double EngineEditRound(engine::Recordset& rs, int cycles, bool& flip, std::vector<double>& cpu);
double EngineWalkRound(engine::Recordset& rs, int64_t records);
// A walk item's line: the ratio against its target, and the cost per record (then more, when
// given, in its note).
Result WalkResult(const std::string& item, const Pair& p, double target,
                  const std::string& more = "");

inline constexpr int32_t kBigTable = 32767;
// The sample records sit about 28 to a default page (admin.h); the plain tables copy that.
inline constexpr int32_t kRecordsPerPage = 28;
inline constexpr int32_t kSmallTable = 100;

std::vector<Result> PageLock(const Config& c);
std::vector<Result> EditCycle(const Config& c);
std::vector<Result> Walk(const Config& c);
std::vector<Result> Count(const Config& c);
std::vector<Result> Memory(const Config& c);
std::vector<Result> Writers(const Config& c);
std::vector<Result> StartUp(const Config& c);
// On a throwaway PostgreSQL server (server_items.cc), against raw libpq.
std::vector<Result> ServerPageLock(const Config& c);
std::vector<Result> ServerEditCycle(const Config& c);
std::vector<Result> ServerWalk(const Config& c);
std::vector<Result> ServerPageRefusal(const Config& c);
std::vector<Result> ServerOnePage(const Config& c);

// Child process entry points (hidden switches of the executable); return the exit status.
int ChildResident(const std::vector<std::string>& args);
int ChildWriter(const std::vector<std::string>& args);
int ChildPageWaiter(const std::vector<std::string>& args);

}  // namespace parvex::bench
