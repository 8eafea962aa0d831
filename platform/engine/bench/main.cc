// parvex-bench: what the engine costs next to the system calls and SQLite statements it is built
// on, measured side by side in one run. See items.h for what is measured and how.
//
//   parvex-bench [--quick] [--check] [--dir DIR] [--parvex2 PATH] [--only 1,3,...] [--writers N,...]
//   parvex-bench --lab [--quick] [--check] [--only 1,3,...] [--writers N,...]
//
// --quick runs every item briefly (a smoke test, not a measurement). --dir puts the work folder
// inside DIR (default: the system's temporary folder); the folder is removed at the end. The
// edit cycle also runs in a folder of its own on /dev/shm, a memory file system, when there is
// one. --parvex2 names the record editor to start (default: the one this build made). --only
// runs just the items numbered (for profiling one of them); --writers the writers curves at
// just the copy counts given. Each item prints its ratio with a 95% interval, its target and
// whether it was met. Exit status 0 when every item ran, whether
// or not its target was met; with --check, 3 when a target was missed by more than the
// measured spread (the whole interval beyond it); 1 when an item failed to run; 2 for a bad
// command line.
// --lab builds a lab of workstations (testing/lab.h) and runs the items that make sense on a
// shared folder (by default 1, 2, 3, 4 and 7) on workstation ws1, with the work folder on the
// lab's safe share: the engine and its raw baselines on the same mount, so the ratios show what
// the share's round trips cost each (items 2 and 3 count them too); then the writers curve (6)
// with its copies on ws1 and ws2. Where the lab cannot run it says so and exits with 0.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/engine/bench/items.h"
#include "platform/engine/bench/measure.h"
#include "platform/engine/bench/writers.h"
#include "platform/engine/file/share_safety.h"
#include "shared/error.h"
#include "testing/child_process.h"
#include "testing/lab.h"

namespace {

using parvex::bench::Config;
using parvex::bench::Fixed;
using parvex::bench::Result;

int Usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "parvex-bench: " << problem << "\n";
  std::cerr << "usage: parvex-bench [--quick] [--check] [--dir DIR] [--parvex2 PATH] [--only 1,3,...]"
               " [--writers N,...]\n"
               "       parvex-bench --lab [--quick] [--check] [--only 1,3,...] [--writers N,...]\n";
  return 2;
}

void PrintTable(const std::vector<Result>& results) {
  std::cout << "\nSummary (ratio = engine cost / baseline cost, the median of the rounds' "
               "ratios and its 95% interval; quick runs are not measurements)\n";
  const int w_item = 64, w_fig = 19, w_ratio = 20, w_target = 24;
  std::cout << std::left << std::setw(w_item) << "item" << std::setw(w_fig) << "engine"
            << std::setw(w_fig) << "baseline" << std::setw(w_ratio) << "ratio"
            << std::setw(w_target) << "target" << "met\n";
  std::cout << std::string(w_item + 2 * w_fig + w_ratio + w_target + 5, '-') << "\n";
  for (const Result& r : results) {
    std::string met = r.target_text == "-"      ? "n/a"
                      : r.met                   ? "yes"
                      : r.missed_beyond_spread ? "NO"
                                               : "no (within the spread)";
    if (!r.note.empty() && r.note.rfind("error:", 0) == 0) met = "ERROR";
    const std::string ratio =
        r.ratio <= 0       ? "-"
        : r.ratio_high > 0 ? Fixed(r.ratio, 2) + " (" + Fixed(r.ratio_low, 2) + "-" +
                                 Fixed(r.ratio_high, 2) + ")"
                           : Fixed(r.ratio, 2);
    std::cout << std::left << std::setw(w_item) << r.item << std::setw(w_fig) << r.engine_text
              << std::setw(w_fig) << r.baseline_text << std::setw(w_ratio) << ratio
              << std::setw(w_target) << r.target_text << met << "\n";
  }
}

// The items again, as a process on workstation ws1 of a lab of its own, in a folder on the
// lab's safe share; its output is this run's. The writers curve (item 6) runs from here, with
// its copies on both workstations.
int RunOnLab(const Config& config, const std::string& only, bool check) {
  std::string why_not;
  std::unique_ptr<parvex::testing::Lab> lab =
      parvex::testing::Lab::Start({.workstations = 2}, &why_not);
  if (!lab) {
    std::cout << "parvex lab unavailable here: " << why_not << std::endl;
    return 0;
  }
  const std::string share = lab->MountPoint("ws1", parvex::testing::Share::kSafe);
  std::cout << "parvex-bench on the lab: workstation ws1, work folder on the safe share " << share
            << " (GlusterFS, client caches off), lab built in " << lab->StartDuration().count()
            << " ms" << std::endl;
  std::string items;
  bool writers = only.empty();
  {
    std::istringstream in(only.empty() ? "1,2,3,4,7" : only);
    for (std::string n; std::getline(in, n, ',');) {
      if (n == "6") {
        writers = true;
      } else {
        items += (items.empty() ? "" : ",") + n;
      }
    }
  }
  int status = 0;
  if (!items.empty()) {
    std::vector<std::string> argv = {config.self_exe, "--dir", share, "--parvex2", config.parvex2,
                                     "--only", items};
    if (config.quick) argv.push_back("--quick");
    if (check) argv.push_back("--check");
    parvex::testing::ChildProcess run(lab->OnHost("ws1", {.argv = argv}));
    while (auto line = run.ReadLine(std::chrono::minutes(20))) std::cout << *line << std::endl;
    std::cout << run.Stderr() << std::flush;
    status = run.Wait(std::chrono::minutes(1)).value_or(1);
  }
  if (writers) {
    std::vector<Result> results;
    try {
      results = parvex::bench::LabWriters(*lab, config);
    } catch (const std::exception& e) {
      std::cout << "  6 writers on the lab: error: " << e.what() << std::endl;
      return 1;
    }
    PrintTable(results);
    bool missed = false;
    for (const Result& r : results) missed = missed || r.missed_beyond_spread;
    if (check && missed && status == 0) {
      std::cout << "parvex-bench --check: a target was missed by more than the measured spread"
                << std::endl;
      status = 3;
    }
  }
  return status;
}

// A fresh folder inside parent, removed with everything in it when the object goes.
class WorkDir {
 public:
  explicit WorkDir(const std::string& parent) {
    std::string tmpl = (std::filesystem::path(parent) / "parvex-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("cannot make a work folder in " + parent);
    }
    path_ = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};


}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (!args.empty() && args[0] == "--child-rss") {
      return parvex::bench::ChildResident({args.begin() + 1, args.end()});
    }
    if (!args.empty() && args[0] == "--child-writer") {
      return parvex::bench::ChildWriter({args.begin() + 1, args.end()});
    }
    if (!args.empty() && args[0] == "--child-page-waiter") {
      return parvex::bench::ChildPageWaiter({args.begin() + 1, args.end()});
    }
  } catch (const std::exception& e) {
    std::cerr << "parvex-bench child: " << e.what() << std::endl;
    return 1;
  }

  Config config;
  std::string only;  // item numbers, comma-separated; empty: all
  std::string parent = std::filesystem::temp_directory_path().string();
  bool on_lab = false;
  bool check = false;
  config.self_exe = std::filesystem::read_symlink("/proc/self/exe").string();
  config.parvex2 = PARVEX2_EXE;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--quick") {
      config.quick = true;
    } else if (args[i] == "--check") {
      check = true;
    } else if (args[i] == "--lab") {
      on_lab = true;
    } else if (args[i] == "--writers") {
      if (i + 1 >= args.size()) return Usage("--writers needs a value");
      std::istringstream in(args[++i]);
      for (std::string n; std::getline(in, n, ',');) {
        try {
          const int v = std::stoi(n);
          if (v < 1 || v > 256) throw std::out_of_range(n);
          config.writer_counts.push_back(v);
        } catch (const std::exception&) {
          return Usage("--writers takes copy counts from 1 to 256, not '" + n + "'");
        }
      }
    } else if (args[i] == "--dir" || args[i] == "--parvex2" || args[i] == "--only") {
      if (i + 1 >= args.size()) return Usage(args[i] + " needs a value");
      (args[i] == "--dir" ? parent : args[i] == "--parvex2" ? config.parvex2 : only) = args[i + 1];
      ++i;
    } else if (args[i] == "--help" || args[i] == "-h") {
      Usage("");
      return 0;
    } else {
      return Usage("unknown argument '" + args[i] + "'");
    }
  }
  if (!std::filesystem::is_directory(parent)) return Usage("no folder '" + parent + "'");
  if (on_lab) {
    try {
      return RunOnLab(config, only, check);
    } catch (const std::exception& e) {
      std::cerr << "parvex-bench --lab: " << e.what() << std::endl;
      return 1;
    }
  }

  try {
    WorkDir work(parent);
    config.work_dir = work.Path();
    const auto mount = parvex::engine::file::MountOf(config.work_dir);
    config.on_share = mount && parvex::engine::file::IsNetworkOrFuse(*mount);
    std::unique_ptr<WorkDir> memory;
    const auto shm = parvex::engine::file::MountOf("/dev/shm");
    if (!config.on_share && shm && shm->type == "tmpfs") {
      memory = std::make_unique<WorkDir>("/dev/shm");
      config.memory_dir = memory->Path();
    }
    std::cout << "parvex-bench" << (config.quick ? " --quick" : "") << ": work folder "
              << config.work_dir << ", record editor " << config.parvex2 << "\n"
              << (config.on_share ? " (on a " + mount->type + " share: fewer repetitions)" : "")
              << (memory ? "; on a memory file system: " + config.memory_dir : "")
              << "\nmachine: " << parvex::bench::MachineLoad() << std::endl;
    const std::vector<std::pair<std::string, std::function<std::vector<Result>(const Config&)>>>
        items = {{"1 page lock+unlock", parvex::bench::PageLock},
                 {"2 edit cycle", parvex::bench::EditCycle},
                 {"3 MoveNext walk", parvex::bench::Walk},
                 {"4 MoveLast+RecordCount", parvex::bench::Count},
                 {"5 memory", parvex::bench::Memory},
                 {"6 writers", parvex::bench::Writers},
                 {"7 parvex2 start-up", parvex::bench::StartUp},
                 {"8 server page lock+unlock", parvex::bench::ServerPageLock},
                 {"9 server edit cycle", parvex::bench::ServerEditCycle},
                 {"10 server MoveNext walk", parvex::bench::ServerWalk},
                 {"11 server page lock refused", parvex::bench::ServerPageRefusal},
                 {"12 server one page", parvex::bench::ServerOnePage},
                 {"13 server writers", parvex::bench::ServerWriters}};
    std::vector<Result> results;
    bool failed = false;
    const double seconds = parvex::bench::TimeSeconds([&] {
      for (const auto& [name, run] : items) {
        if (!only.empty() && ("," + only + ",").find("," + name.substr(0, name.find(' ')) + ",") ==
                                 std::string::npos) {
          continue;
        }
        try {
          for (Result& r : run(config)) results.push_back(std::move(r));
        } catch (const parvex::Error& e) {
          failed = true;
          results.push_back({.item = name, .engine_text = "-", .baseline_text = "-",
                             .target_text = "-", .met = false,
                             .note = "error: engine error " + std::to_string(e.Number()) + ": " +
                                     e.Description()});
          std::cout << "  " << results.back().note << std::endl;
        } catch (const std::exception& e) {
          failed = true;
          results.push_back({.item = name, .engine_text = "-", .baseline_text = "-",
                             .target_text = "-", .met = false,
                             .note = std::string("error: ") + e.what()});
          std::cout << "  " << results.back().note << std::endl;
        }
      }
    });
    PrintTable(results);
    std::cout << "\nwhole run: " << Fixed(seconds, 1) << " s; machine at the end: "
              << parvex::bench::MachineLoad() << std::endl;
    if (failed) return 1;
    bool missed = false;
    for (const Result& r : results) missed = missed || r.missed_beyond_spread;
    if (check && missed) {
      std::cout << "parvex-bench --check: a target was missed by more than the measured spread"
                << std::endl;
      return 3;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "parvex-bench: " << e.what() << std::endl;
    return 1;
  }
}
