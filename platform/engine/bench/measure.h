// Timing and memory helpers for the benchmark: rounds of two alternating measurements, their
// medians and ranges, and this process's resident memory.
//
// The machines are noisy and slow, so a figure only means something next to its baseline taken
// in the same process and the same run: every comparison here alternates A and B rounds (after
// one discarded warm-up round of each) and compares medians. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace parvex::bench {

using Clock = std::chrono::steady_clock;

// Nanoseconds since an arbitrary epoch shared by every process on the machine (CLOCK_MONOTONIC),
// so children's start and end times can be compared.
int64_t MonotonicNs();

// CPU time this thread has used, in nanoseconds (CLOCK_THREAD_CPUTIME_ID).
int64_t ThreadCpuNs();

// "N cores, load 1.23 0.98 0.70": how busy the machine was, for reading the figures.
std::string MachineLoad();

struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
};

Summary Summarise(std::vector<double> samples);

// One round returns its figure (for example nanoseconds per operation).
using Round = std::function<double()>;

// The ratio of two sides measured round by round: the median of the rounds' own ratios (a round
// of a beside its round of b, so a drift in the machine's speed cancels), and a 95% confidence
// interval for that median from the ranks of the rounds' ratios (no assumption about their
// distribution). The interval's width is the figure's resolution.
struct RatioSpread {
  double median = 0;
  double low = 0, high = 0;  // both 0: too few rounds (under 6) for a 95% interval
  // (high - low) / median: 0.05 tells a 5% difference from none; infinite with no interval.
  double Width() const {
    return median > 0 && high > 0 ? (high - low) / median : std::numeric_limits<double>::infinity();
  }
};
RatioSpread SpreadOf(std::vector<double> ratios);

struct Pair {
  Summary a, b;
  std::vector<double> a_samples, b_samples;
  // a / b, round by round, and their median with its interval.
  RatioSpread Spread() const;
  double Ratio() const { return Spread().median; }
};

// Runs one warm-up round of each, then `rounds` rounds alternating a, b (b first every other
// round, so a drift in the machine's speed favours neither).
Pair Alternate(int rounds, const Round& a, const Round& b);

// As Alternate, with at least min_rounds rounds, then more two at a time until the ratio's
// interval is at most `resolution` wide (RatioSpread::Width) or max_rounds have run.
Pair AlternateUntil(int min_rounds, int max_rounds, double resolution, const Round& a,
                    const Round& b);

// For operations of a fraction of a millisecond whose cost swings with the machine's load (round
// trips to a server): each round runs a and b iterations times each, one of each in turn (b
// first every other time), and its figures are the mean nanoseconds of each; one warm-up round.
Pair Interleave(int rounds, int iterations, const std::function<void()>& a, const std::function<void()>& b);

// Nanoseconds of wall time since start, for each of count operations.
double NsPer(Clock::time_point start, int64_t count);

// Seconds of wall time taken by fn.
double TimeSeconds(const std::function<void()>& fn);

// VmRSS of this process in kB, from /proc/self/status (0 if unreadable).
int64_t ResidentKb();

// "12.3 us", "4.56 ms", ... for a figure in nanoseconds.
std::string FormatNs(double ns);

// v with digits decimals.
std::string Fixed(double v, int digits);

}  // namespace parvex::bench
