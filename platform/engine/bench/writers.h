// The writers curve (writers.cc): N writer processes, each editing a record on a page of its
// own, commit for a fixed window; the curve is their total commits a second as N grows, and many
// copies must keep at least half the total of a few (no cliff). Built once for each place it
// runs on: a folder on this machine (item 6), the lab's share from two workstations, a server
// drive. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/engine/bench/items.h"
#include "testing/child_process.h"
#include "testing/lab.h"

namespace parvex::bench {

// What to run: for each count, `rounds` windows of the engine's copies, then of the plain
// writers' (when launch_raw is set). launch_*(i, n) starts the i-th of n copies: this
// executable's --child-writer, on this machine or on a lab host.
struct CurvePlan {
  std::vector<int> counts;
  int rounds = 3;
  std::chrono::milliseconds window{1000};
  std::function<::parvex::testing::ChildProcess::Options(int i, int n)> launch_engine, launch_raw;
};

struct CurveSide {
  std::vector<double> rates;  // total commits a second, one a round
  double median = 0;
  std::string text;  // longest wait, commits a copy, starved copies, busy timeouts
};
struct CurvePoint {
  CurveSide engine, raw;  // raw empty when not run
};
struct WriterCurve {
  std::map<int, CurvePoint> points;  // by count
};

WriterCurve RunWriterCurve(const CurvePlan& plan);
// One line per count: up to `reference` copies against the plain writers (named raw_name; no
// target, it is not the same work); beyond it against the curve's own total at `reference`,
// with the no-cliff target.
std::vector<Result> CurveResults(const std::string& item, const WriterCurve& curve, int reference,
                                 const std::string& raw_name);

// A database of ours and a plain SQLite table in dir, each with a page for each of `writers`
// copies; positions[i] is the first record of the i-th page (1-based, the table's order).
struct WriterFiles {
  std::string engine, raw;
  std::vector<int32_t> positions;
};
WriterFiles MakeWriterFiles(const std::string& dir, int writers);

// The curve on a server drive (item 13): N = 1, 8, 64, 256 copies on a throwaway server of its
// own, against the total of 8 (no plain writers beside them).
std::vector<Result> ServerWriters(const Config& c);

// The curve on the lab's safe share (item 6 of --lab): N = 1, then 4, 16 and 64 split evenly
// between workstations ws1 and ws2, against the total of 4.
std::vector<Result> LabWriters(const ::parvex::testing::Lab& lab, const Config& c);

}  // namespace parvex::bench
