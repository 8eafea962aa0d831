// One copy of the record editor's edit cycle, run in a loop for the stress and crash tests: a
// separate process on the shared database, using the public engine API as parvex2 does (open
// "mastertable" with dbSeeChanges, MoveLast, walk MoveFirst/MoveNext to record n, Edit, toggle
// the leading "X" of field 0, Update, Idle dbFreeLocks).
//
//   stress_worker run --db=PATH --log=FILE [--seed=N] [--seconds=S] [--max-cycles=N]
//                     [--mode=pessimistic|optimistic|alternate] [--format=toggle|tagged]
//                     [--hold-us=N] [--hot=N] [--first=N] [--last=N] [--barrier]
//   stress_worker probe --db=PATH --record=N [--deadline-ms=N] [--dead-pid=N]
//   stress_worker hold --db=PATH [--exclusive]
//   stress_worker watch --file=PATH [--seconds=S]
//
// Records are picked from --first..--last (default: all). --hot=N sends half of the picks to
// the last N of them, so that optimistic copies meet on the same record (kErrChangedByOther)
// and not only on the same page.
//
// run: prints "ready" once the table is open (with --barrier, then waits for one line on its
// standard input), then loops until the time or cycle budget is
// spent, and prints "done cycles=... commits=... page_locked=... changed=... busy=...".
// Every cycle that reaches Update first appends "I <record> <new value>" to the log, then "C
// <record> <new value>" when Update succeeded or "X <record> <error>" when it was refused and
// cancelled. Each line is one write(2) on an O_APPEND descriptor, so a line is either in the
// file or not when the process is killed; a killed copy's last "I" line without its answer
// stands for a commit that may or may not have happened.
//
// format=toggle keeps the editor's values ("Record 7" <-> "XRecord 7"). format=tagged writes
// [X]R<record>.<generation>.<checksum>: the generation grows by one with every commit and the
// marker is present when it is odd, so a torn or misplaced write shows in the value itself. A
// tagged value that does not parse is logged as "B <record> <value>" and counted as corrupt.
//
// On kErrChangedByOther (and on a refused page lock at Update) the worker cancels the edit
// instead of updating again, so every committed toggle is a toggle of the latest value.
//
// probe: opens the database, locks pessimistically and tries Edit on the record until it
// succeeds or the deadline passes; prints "ok total_ms=N edit_ms=N attempts=N" (edit_ms: from
// the first Edit attempt) or "err <number> <text>".
// A refusal that names the dead process --dead-pid as the holder fails at once: its lock
// outlived it.
// hold: opens the database (exclusively with --exclusive), prints "ready" and keeps it open
// until its standard input ends.
// watch: looks for the file PATH (a database's journal) as every SQLite reader looks for a hot
// journal before it reads: stat, and when there is something in it, open, read its first byte,
// close; again and again for S seconds after one line on its standard input (it prints "ready"
// first). Prints "done looks=N found=N failures=N" (failures: calls that failed otherwise than
// for a file that is not there).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"
#include "stress/tagged_value.h"

namespace {

using parvex::engine::DBEngine;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> ParseFlags(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    const auto eq = a.find('=');
    if (eq == std::string::npos) {
      flags[a.substr(2)] = "1";
    } else {
      flags[a.substr(2, eq - 2)] = a.substr(eq + 1);
    }
  }
  return flags;
}

std::string Flag(const std::map<std::string, std::string>& flags, const std::string& name,
                 const std::string& fallback) {
  auto it = flags.find(name);
  return it == flags.end() ? fallback : it->second;
}

// Appends one whole line with one system call: a kill leaves it in the file or not at all.
class LogFile {
 public:
  explicit LogFile(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    if (fd_ < 0) {
      std::perror(path.c_str());
      std::exit(2);
    }
  }
  ~LogFile() { close(fd_); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  void Line(const std::string& text) {
    const std::string data = text + "\n";
    if (write(fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      std::perror("log write");
      std::exit(2);
    }
  }

 private:
  int fd_;
};

// The editor's marker rule: a leading "X" is removed (keeping at most 255 characters; the
// worker's values are short), anything else gets one in front.
parvex::Value Toggled(const parvex::Value& v) {
  if (!v) return parvex::Null;
  if (!v->empty() && v->front() == 'X') return v->substr(1);
  return "X" + *v;
}

int Run(const std::map<std::string, std::string>& flags) {
  const std::string db_path = Flag(flags, "db", "");
  LogFile log(Flag(flags, "log", "/dev/null"));
  std::mt19937_64 rng(std::stoull(Flag(flags, "seed", "1")));
  const double seconds = std::stod(Flag(flags, "seconds", "10"));
  const int64_t max_cycles = std::stoll(Flag(flags, "max-cycles", "1000000000"));
  const std::string mode = Flag(flags, "mode", "alternate");
  const bool tagged = Flag(flags, "format", "toggle") == "tagged";
  const int hold_us = std::stoi(Flag(flags, "hold-us", "0"));
  const int32_t hot = std::stoi(Flag(flags, "hot", "0"));

  // Opening reads the file; under a steady stream of commits (rollback journal) a reader can
  // stay shut out past the engine's busy timeout. That refusal is counted and the open retried,
  // so that a copy started into a busy database still joins in.
  parvex::engine::Database db;
  parvex::engine::Recordset rs;
  int64_t open_busy = 0;
  const auto open_deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    try {
      db = DBEngine().OpenDatabase(db_path);
      rs = db.OpenRecordset("mastertable", parvex::engine::dbOpenTable,
                            parvex::engine::dbSeeChanges);
      rs.MoveLast();
      break;
    } catch (const parvex::Error& e) {
      if (e.Number() != parvex::engine::kErrBusy || Clock::now() >= open_deadline) throw;
      ++open_busy;
      rs = parvex::engine::Recordset();
      db = parvex::engine::Database();
    }
  }
  const int32_t count = rs.RecordCount();
  std::cout << "ready" << std::endl;
  if (Flag(flags, "barrier", "0") == "1") {
    // Start together: the driver answers once every copy is open.
    std::string go;
    std::getline(std::cin, go);
  }

  const auto deadline =
      Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  const int32_t first = std::max(1, std::stoi(Flag(flags, "first", "1")));
  const int32_t last = std::min(count, std::stoi(Flag(flags, "last", std::to_string(count))));
  std::uniform_int_distribution<int32_t> pick(first, last);
  std::uniform_int_distribution<int32_t> pick_hot(std::max(first, last - hot + 1), last);
  std::uniform_int_distribution<int> hold(0, hold_us);
  int64_t cycles = 0, commits = 0, page_locked = 0, changed = 0, busy = 0, corrupt = 0;
  while (cycles < max_cycles && Clock::now() < deadline) {
    ++cycles;
    const int32_t n = hot > 0 && rng() % 2 == 0 ? pick_hot(rng) : pick(rng);
    const bool pessimistic =
        mode == "pessimistic" || (mode == "alternate" && cycles % 2 == 0);
    rs.LockEdits(pessimistic);
    bool editing = false;
    try {
      rs.MoveFirst();
      for (int32_t i = 1; i < n; ++i) rs.MoveNext();
      rs.Edit();
      editing = true;
      parvex::Value next;
      if (tagged) {
        const parvex::Value old = rs.Fields()[0].Value();
        std::optional<int64_t> gen = old ? parvex::stress::ParseTagged(*old, n) : std::nullopt;
        if (!gen) {
          ++corrupt;
          log.Line("B " + std::to_string(n) + " " + old.value_or("Null"));
          rs.CancelUpdate();
          continue;
        }
        next = parvex::stress::TaggedValue(n, *gen + 1);
      } else {
        next = Toggled(rs.Fields()[0].Value());
      }
      rs.Fields()[0].Value(next);
      if (hold_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(hold(rng)));
      log.Line("I " + std::to_string(n) + " " + next.value_or("Null"));
      try {
        rs.Update(parvex::engine::dbUpdateRegular, false);
        editing = false;
        ++commits;
        log.Line("C " + std::to_string(n) + " " + next.value_or("Null"));
      } catch (const parvex::Error& e) {
        log.Line("X " + std::to_string(n) + " " + std::to_string(e.Number()));
        throw;
      }
      DBEngine().Idle(parvex::engine::dbFreeLocks);
    } catch (const parvex::Error& e) {
      if (editing) rs.CancelUpdate();
      switch (e.Number()) {
        case parvex::engine::kErrPageLocked: ++page_locked; break;
        case parvex::engine::kErrChangedByOther: ++changed; break;
        case parvex::engine::kErrBusy: ++busy; break;
        default:
          std::cout << "fatal " << e.Number() << " " << e.Description() << std::endl;
          return 3;
      }
    }
  }
  std::cout << "done cycles=" << cycles << " commits=" << commits << " page_locked=" << page_locked
            << " changed=" << changed << " busy=" << busy << " open_busy=" << open_busy
            << " corrupt=" << corrupt << std::endl;
  return 0;
}

int Probe(const std::map<std::string, std::string>& flags) {
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::milliseconds(std::stoi(Flag(flags, "deadline-ms", "5000")));
  const int32_t n = std::stoi(Flag(flags, "record", "1"));
  const std::string dead = Flag(flags, "dead-pid", "");
  const std::string dead_pid = dead.empty() ? "" : "pid " + dead;
  parvex::engine::Database db = DBEngine().OpenDatabase(Flag(flags, "db", ""));
  parvex::engine::Recordset rs =
      db.OpenRecordset("mastertable", parvex::engine::dbOpenTable, parvex::engine::dbSeeChanges);
  rs.LockEdits(true);
  auto since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  std::optional<Clock::time_point> first_edit;
  for (int attempts = 1;; ++attempts) {
    try {
      rs.MoveFirst();
      for (int32_t i = 1; i < n; ++i) rs.MoveNext();
      if (!first_edit) first_edit = Clock::now();
      rs.Edit();
      rs.CancelUpdate();
      std::cout << "ok total_ms=" << since(start) << " edit_ms=" << since(*first_edit)
                << " attempts=" << attempts << std::endl;
      return 0;
    } catch (const parvex::Error& e) {
      // Live copies hold pages for a moment at a time; only a lock that outlives the deadline
      // is a lock left behind.
      const std::string& d = e.Description();
      const auto at = dead_pid.empty() ? std::string::npos : d.find(dead_pid);
      const std::size_t after = at + dead_pid.size();
      const bool names_dead =
          at != std::string::npos &&
          (after == d.size() || !std::isdigit(static_cast<unsigned char>(d[after])));
      const bool transient =
          e.Number() == parvex::engine::kErrPageLocked || e.Number() == parvex::engine::kErrBusy;
      if (!transient || names_dead || Clock::now() >= deadline) {
        std::cout << "err " << e.Number() << " after " << since(start) << " ms, " << attempts
                  << " attempts" << (names_dead ? ", held by the dead process: " : ": ")
                  << e.Description() << std::endl;
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

int Watch(const std::map<std::string, std::string>& flags) {
  const std::string path = Flag(flags, "file", "");
  const double seconds = std::stod(Flag(flags, "seconds", "10"));
  std::cout << "ready" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  const auto deadline =
      Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  int64_t looks = 0, found = 0, failures = 0;
  while (Clock::now() < deadline) {
    ++looks;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) ++failures;
      continue;
    }
    if (st.st_size == 0) continue;
    ++found;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) ++failures;
      continue;
    }
    char first = 0;
    if (pread(fd, &first, 1, 0) < 0) ++failures;
    close(fd);
  }
  std::cout << "done looks=" << looks << " found=" << found << " failures=" << failures << std::endl;
  return 0;
}

int Hold(const std::map<std::string, std::string>& flags) {
  parvex::engine::Database db =
      DBEngine().OpenDatabase(Flag(flags, "db", ""), flags.count("exclusive") != 0);
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: stress_worker run|probe|hold --db=PATH ... | watch --file=PATH ...\n";
    return 2;
  }
  const std::string command = argv[1];
  const auto flags = ParseFlags(argc, argv);
  try {
    if (command == "run") return Run(flags);
    if (command == "probe") return Probe(flags);
    if (command == "hold") return Hold(flags);
    if (command == "watch") return Watch(flags);
  } catch (const parvex::Error& e) {
    std::cout << "err " << e.Number() << " " << e.Description() << std::endl;
    return 1;
  }
  std::cerr << "stress_worker: unknown command " << command << "\n";
  return 2;
}
