/*
 * Times two competing operations in alternating rounds and reduces the samples to medians, ranges
 * and a ratio with its interval. The round runners append to a Pair's two sample vectors, where
 * equal indexes belong to the same round. Pair::Spread divides them index by index, and SpreadOf
 * ranks the quotients. Clock, load and memory readers and text formatters stand beside this and
 * share no state with it.
 */
#include "platform/engine/bench/measure.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace parvex::bench {

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string MachineLoad() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%u cores, load %.2f %.2f %.2f", std::thread::hardware_concurrency(),
                one, five, fifteen);
  return buf;
}

// Takes its own copy because it sorts; callers keep their samples in round order, which
// Pair::Spread relies on. No samples gives all zeros.
Summary Summarise(std::vector<double> samples) {
  Summary s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  s.median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  s.min = samples.front();
  s.max = samples.back();
  return s;
}

RatioSpread SpreadOf(std::vector<double> ratios) {
  RatioSpread s;
  if (ratios.empty()) return s;
  s.median = Summarise(ratios).median;
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  // The median's 95% interval runs between the ranks (n - 1.96 sqrt(n)) / 2 from either end
  // (the normal approximation of the binomial). Under 6 rounds even the whole range covers
  // the median less often than that: no interval.
  if (n < 6) return s;
  // With 20 rounds, (20 - 8.77) / 2 = 5.6 gives k = 5, so the interval runs from ratios[5] to
  // ratios[14]. With 6 rounds k is 0 and it is the whole range.
  const double k = std::floor((static_cast<double>(n) - 1.96 * std::sqrt(static_cast<double>(n))) / 2);
  const std::size_t lower = k > 0 ? static_cast<std::size_t>(k) : 0;
  s.low = ratios[lower];
  s.high = ratios[n - 1 - lower];
  return s;
}

RatioSpread Pair::Spread() const {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a_samples.size() && i < b_samples.size(); ++i) {
    // A round whose b figure is zero has no ratio and is dropped, so fewer ratios than rounds may
    // reach SpreadOf.
    if (b_samples[i] > 0) ratios.push_back(a_samples[i] / b_samples[i]);
  }
  return SpreadOf(std::move(ratios));
}

namespace {

void RunRound(Pair& p, int i, const Round& a, const Round& b) {
  if (i % 2 == 0) {
    p.a_samples.push_back(a());
    p.b_samples.push_back(b());
  } else {
    p.b_samples.push_back(b());
    p.a_samples.push_back(a());
  }
}

}  // namespace

Pair Alternate(int rounds, const Round& a, const Round& b) {
  // Equal minimum and maximum mean the extending loop never runs, so the resolution of 0 has no
  // effect.
  return AlternateUntil(rounds, rounds, 0, a, b);
}

Pair AlternateUntil(int min_rounds, int max_rounds, double resolution, const Round& a,
                    const Round& b) {
  (void)a();
  (void)b();
  Pair p;
  int i = 0;
  for (; i < min_rounds; ++i) RunRound(p, i, a, b);
  // Under 6 usable ratios the width is infinite, so rounds continue up to max_rounds whatever the
  // resolution. Adding two at a time keeps a-first and b-first rounds balanced.
  while (i < max_rounds && p.Spread().Width() > resolution) {
    RunRound(p, i++, a, b);
    if (i < max_rounds) RunRound(p, i++, a, b);
  }
  p.a = Summarise(p.a_samples);
  p.b = Summarise(p.b_samples);
  return p;
}

Pair Interleave(int rounds, int iterations, const std::function<void()>& a, const std::function<void()>& b) {
  Pair p;
  auto timed = [](const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  };
  // Round -1 runs in full but is not recorded.
  for (int r = -1; r < rounds; ++r) {
    double a_ns = 0, b_ns = 0;
    for (int i = 0; i < iterations; ++i) {
      if (i % 2 == 0) {
        a_ns += timed(a);
        b_ns += timed(b);
      } else {
        b_ns += timed(b);
        a_ns += timed(a);
      }
    }
    if (r < 0) continue;  // warm-up
    p.a_samples.push_back(a_ns / iterations);
    p.b_samples.push_back(b_ns / iterations);
  }
  p.a = Summarise(p.a_samples);
  p.b = Summarise(p.b_samples);
  return p;
}

double NsPer(Clock::time_point start, int64_t count) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(count);
}

double TimeSeconds(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // Skips the 6 characters of "VmRSS:"; the extraction then passes the blanks and stops before
      // the unit.
      std::istringstream in(line.substr(6));
      int64_t kb = 0;
      in >> kb;
      return kb;
    }
  }
  return 0;
}

std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string FormatNs(double ns) {
  char buf[64];
  // The unit is chosen before rounding, so 999.7 prints as "1000 ns", not "1.00 us".
  if (ns < 1e3) {
    std::snprintf(buf, sizeof buf, "%.0f ns", ns);
  } else if (ns < 1e6) {
    std::snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
  } else if (ns < 1e9) {
    std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f s", ns / 1e9);
  }
  return buf;
}

}  // namespace parvex::bench
