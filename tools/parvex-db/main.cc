// parvex-db: create a database, list its records, show who holds what, check its integrity,
// copy it between folders and server drives, and try whether a shared folder keeps a database
// safe between workstations.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "locks_views.h"
#include "platform/engine/admin/admin.h"
#include "platform/engine/admin/lock_report.h"
#include "platform/engine/backend/drive_map.h"
#include "platform/engine/backend/kind.h"
#include "platform/engine/backend/location.h"
#include "platform/engine/file/share_trial.h"
#include "platform/text/printable.h"
#include "platform/text/quoted.h"
#include "tools/parvex-db/command_line.h"
#include "tools/parvex-db/help.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"

namespace admin = parvex::engine::admin;
using parvex::text::Printable;
using parvex::tools::Option;

// The tool's version record (cmake/ParvexProgram.cmake): NUL-terminated "Key=Value" strings.
extern "C" const char parvex_version_record[];
// The record holds NULs between its entries, so its length has to come from here; reading it as a
// C string would stop after the first entry.
extern "C" const unsigned parvex_version_record_size;

namespace {

// Both a database that fails its check and an engine error caught in main end with this status.
constexpr int kExitFailure = 1;
// The hold kinds as the locks listing shows them.
constexpr const char* kHoldWords[] = {"read", "write", "deny-read", "deny-write"};
// A command line that cannot be carried out, as distinct from work that was tried and failed.
constexpr int kExitUsage = 2;
// share-test's verdicts other than safe.
constexpr int kExitLocksNotShared = 3;
// The locks did work in this case, but reads under them returned stale data.
constexpr int kExitDataCached = 4;
// Says nothing for or against the share, so it has a status apart from both the safe and the
// unsafe verdicts.
constexpr int kExitSameWorkstation = 5;

// why: nothing when getopt_long has said it already. command: the one the help to try is of.
// Every text from outside (names, paths, values' errors, what a share said) is shown through
// Printable (platform/text/printable.h): no control character reaches the terminal.
int Usage(const std::string& why, const std::string& command = "") {
  if (!why.empty()) std::cerr << "parvex-db: " << Printable(why) << "\n";
  std::cerr << "Try 'parvex-db " << (command.empty() ? "" : command + " ") << "--help'.\n";
  return kExitUsage;
}

// Text as the terminal protocol quotes it (platform/text/quoted.h); Null without quotes.
std::string Quote(const parvex::Value& v) { return v ? parvex::text::Quote(*v) : "Null"; }

// Takes the whole of s as a decimal number within [min, max]. On failure *out keeps its old value,
// so a caller's default survives. Callers must pass limits that fit an int32_t, since the result
// is narrowed to one.
bool ParseInt(const std::string& s, long min, long max, int32_t* out) {
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  // The empty test is needed by itself: strtol gives 0 for "" with end at the terminating NUL,
  // which would pass as a valid 0 for --records. For "12x" end stops at the x and the text is
  // refused. The range is checked while v is still a long, before narrowing could wrap it.
  if (s.empty() || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Goes through all the options before touching the disk, so a bad one returns a usage error with
// no database made. An option given twice keeps its last value. The summary is then largely read
// back from the new database.
int Create(const std::string& path, const std::vector<Option>& options) {
  admin::CreateOptions opts;
  for (const Option& o : options) {
    // Null when the option came without a value; each branch tests for that before reading through
    // it.
    const std::string* v = o.value ? &*o.value : nullptr;
    if (o.name == "--records") {
      if (v == nullptr || !ParseInt(*v, 0, 10'000'000, &opts.records)) {
        return Usage("--records takes a number from 0 to 10000000", "create");
      }
    } else if (o.name == "--page-size") {
      // The upper limit 1 << 30 is the 1073741824 of the message, and still fits the int32_t it is
      // stored in.
      if (v == nullptr || !ParseInt(*v, 1, 1 << 30, &opts.page_size)) {
        return Usage("--page-size takes a number of bytes from 1 to 1073741824", "create");
      }
    } else if (const auto* kind_option =
                   o.name.rfind("--", 0) == 0 ? parvex::engine::backend::FindOption(o.name.substr(2)) : nullptr) {
      // An option of one kind of storage (a folder's --journal), checked against where PATH is
      // by the engine; its values here.
      const std::vector<std::string>& values = kind_option->values;
      // The value must match one of the listed ones exactly, with no abbreviation or change of
      // case.
      if (v == nullptr || std::find(values.begin(), values.end(), *v) == values.end()) {
        std::string one_of;
        for (std::size_t i = 0; i < values.size(); ++i) {
          // Joins the values as a phrase: two give "a or b", three give "a, b or c". The last
          // value is tested by i + 1, and the first takes no separator even when it is also the
          // last.
          one_of += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + values[i];
        }
        return Usage(o.name + " takes " + one_of, "create");
      }
      // Keyed by the option's name without its dashes, so "--journal wal" becomes
      // storage["journal"] = "wal".
      opts.storage[kind_option->name] = *v;
    } else {
      return Usage("unknown option for create: " + o.name, "create");
    }
  }
  admin::CreateDatabase(path, opts);
  const auto info = admin::DescribeDatabase(path);
  const auto records = admin::ListRecords(path, opts.table_name);
  // The page of the last record listed serves as the number of pages, which relies on the listing
  // ending with the highest page and on pages being numbered from 1. back() on an empty vector is
  // undefined, hence the separate 0 for a table without records.
  const int64_t pages = records.empty() ? 0 : records.back().page;
  std::cout << "Created " << Printable(info.description.where) << "\n"
            << "  table " << Printable(opts.table_name) << ": " << records.size() << (records.size() == 1 ? " record" : " records")
            << " on " << pages << (pages == 1 ? " page" : " pages") << " of " << opts.page_size << " bytes\n"
            << "  field 0 " << Printable(opts.field_name) << ": text of up to " << opts.field_size
            << " characters, " << (opts.required ? "refuses" : "accepts") << " Null, "
            << (opts.allow_zero_length ? "accepts" : "refuses") << " zero-length text\n"
            << "  " << Printable(info.description.storage) << "\n";
  return 0;
}

int Copy(const std::string& from, const std::vector<std::string>& args) {
  // main leaves the count of operands to this function: FROM is already taken off, so exactly one,
  // TO, must remain.
  if (args.size() != 1) return Usage("copy takes FROM and TO", "copy");
  const auto report = admin::CopyDatabase(from, args[0]);
  std::cout << "Copied " << report.records << (report.records == 1 ? " record" : " records") << " on "
            << report.pages << (report.pages == 1 ? " page" : " pages") << " of " << report.page_size
            << " bytes\n  from " << Printable(report.from) << "\n  to   " << Printable(report.to)
            << "\n";
  return 0;
}

int List(const std::string& path, const std::string& table) {
  const auto records = admin::ListRecords(path, table);
  std::cout << "position\tpage\tcounter\tvalue\n";
  for (const auto& r : records) {
    std::cout << r.position << "\t" << r.page << "\t" << r.counter << "\t" << Quote(r.value) << "\n";
  }
  return 0;
}

// The lock report (platform/engine/admin/lock_report.h) in lines, as the other views show it.
int Locks(const std::string& path) {
  const admin::LockReport report = admin::ReportLocks(path);
  std::cout << "Database " << Printable(path) << "\n";
  // Sessions that could not be listed also have the database open, so an empty session list alone
  // does not mean nobody is there.
  if (report.sessions.empty() && report.unlisted.total() == 0) {
    std::cout << "Nobody has the database open.\n";
    return 0;
  }
  // Counts by index because a page lock names its holder by position in report.sessions, not by
  // the session's id.
  for (std::size_t i = 0; i < report.sessions.size(); ++i) {
    const admin::LockReport::Session& s = report.sessions[i];
    std::cout << "session " << s.id << ": " << Printable(s.who.Describe()) << ", "
              << (s.exclusive ? "exclusive" : "shared") << ", "
              << (s.read_only ? "read-only" : "read-write") << "\n";
    for (const admin::LockReport::Hold& h : s.holds) {
      std::cout << "  table " << Printable(h.table) << ":";
      for (const auto& [on, word] : {std::pair{h.read, kHoldWords[0]}, std::pair{h.write, kHoldWords[1]},
                                     std::pair{h.deny_read, kHoldWords[2]},
                                     std::pair{h.deny_write, kHoldWords[3]}}) {
        if (on) std::cout << " " << word;
      }
      std::cout << "\n";
    }
    for (const admin::LockReport::PageLock& p : report.page_locks) {
      // The page locks form one list for the whole report, so it is gone through again for each
      // session and the locks of other holders are passed over.
      if (p.holder != static_cast<int>(i)) continue;
      std::cout << "  page " << p.page << " of table " << Printable(p.table) << " (locked)\n";
    }
  }
  // Sessions the lock file cannot name are counted all the same.
  for (const std::string& line : admin::UnlistedLines(report.unlisted)) std::cout << line << "\n";
  return 0;
}

// Prints what was tidied and what is still to mend whatever the outcome; only report.ok decides
// the exit status, so notes alone still give 0.
int Check(const std::string& path) {
  const auto report = admin::CheckDatabase(path);
  // The path as it was given, made printable; it is not turned into an absolute one.
  const std::string resolved = Printable(path);
  for (const auto& t : report.tidied) std::cout << resolved << ": " << Printable(t) << "\n";
  for (const auto& n : report.notes) std::cout << resolved << ": to mend: " << Printable(n) << "\n";
  if (report.ok) {
    std::cout << resolved << ": clean"
              << (report.notes.empty() ? "" : " (the database; what to mend beside it is above)")
              << "\n";
    return 0;
  }
  std::cout << resolved << ": " << report.problems.size() << " problem(s)\n";
  for (const auto& p : report.problems) std::cout << "  " << Printable(p) << "\n";
  // The details go to standard output and this summary to standard error, so the failure is still
  // seen when the listing is redirected.
  std::cerr << "parvex-db: " << resolved << " fails the check (" << report.problems.size()
            << " problem(s), listed above)\n";
  return kExitFailure;
}

// An interrupted share test removes its files before the signal ends the program.
void RemoveShareTestFiles(int signal) {
  // Must come first, as the raise below ends the program and nothing after it would clean up.
  parvex::engine::file::RemoveShareTestFilesNow();
  ::signal(signal, SIG_DFL);
  // With the default action restored, the program dies of the signal itself instead of exiting
  // normally, so its parent can tell it was interrupted: the lab test expects 128 + SIGTERM, that
  // is 143.
  raise(signal);
}

int ShareTest(const std::string& folder, const std::vector<Option>& args) {
  namespace file = parvex::engine::file;
  file::ShareTestOptions options;
  for (const Option& o : args) {
    int32_t seconds = 0;
    // A missing value, a number outside 1 to 3600 and any other option all fall to the same usage
    // message. o.value is tested before it is dereferenced. Without --wait the default in
    // ShareTestOptions stands.
    if (o.name == "--wait" && o.value && ParseInt(*o.value, 1, 3600, &seconds)) {
      options.wait_for_partner = std::chrono::seconds(seconds);
    } else {
      return Usage("share-test takes FOLDER and --wait SECONDS (1 to 3600)", "share-test");
    }
  }
  // std::endl flushes each line, so progress shows at once even through a pipe, where it would
  // otherwise sit in the buffer during the wait.
  options.progress = [](const std::string& line) { std::cout << Printable(line) << std::endl; };
  // Set before TestShare puts files in the folder, so an interruption finds the handler in place.
  // SIGALRM is among them so that the alarm set next takes the same way out, once the wait for a
  // partner plus eight step timeouts have passed.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) ::signal(s, RemoveShareTestFiles);
  // A call that hangs on a share that stopped answering still ends the test, and its files go.
  alarm(static_cast<unsigned>(options.wait_for_partner.count() + 8 * options.step_timeout.count()));
  const file::ShareTestReport r = file::TestShare(folder, options);
  // Cancels the pending alarm, which could otherwise kill the program while it prints the verdict.
  alarm(0);
  // The partner's host name comes from the other workstation's file: shown, never obeyed.
  std::cout << "verdict: " << file::VerdictName(r.verdict) << " (" << Printable(r.here) << " with "
            << Printable(r.partner) << "; lock refused here: " << (r.refused_here ? "yes" : "NO")
            << ", there: " << (r.refused_there ? "yes" : "NO") << "; stale reads here: "
            << r.stale_here << " of " << r.rounds_each << ", there: " << r.stale_there << " of "
            << r.rounds_each << ")\n";
  if (r.mount) {
    std::cout << "mount: " << Printable(r.mount->type) << " at " << Printable(r.mount->point)
              << " from " << Printable(r.mount->source) << "\n";
  }
  // A folder on this workstation's own file system: whatever the two runs saw, no other
  // workstation can reach it.
  const std::string local =
      r.local && r.mount ? "The folder is on a local file system (" + r.mount->type + " at " +
                               r.mount->point + "), which only this workstation can reach."
                         : "";
  // Turns the verdict into advice and an exit status. local is empty unless the folder is known to
  // be on a local file system, and it changes the wording only, never the status.
  switch (r.verdict) {
    case file::ShareVerdict::kSameWorkstation:
      std::cout << r.advice << "\n";
      if (!local.empty()) std::cout << local << "\n";
      return kExitSameWorkstation;
    case file::ShareVerdict::kSafe:
      // Locks and reads did work here, but within one machine, so the sentence about two
      // workstations must not be printed; the lab test checks that it is absent.
      if (!local.empty()) {
        std::cout << local << " Copies on this workstation can share a database there; to share "
                             "one between workstations, put it on a share they all mount.\n";
        return 0;
      }
      std::cout << "The share keeps a database safe between these two workstations.\n";
      return 0;
    case file::ShareVerdict::kLocksNotShared:
      std::cout << "A lock held on one workstation did not keep the other out: copies would "
                   "overwrite each other's changes. "
                << Printable(r.advice) << "\n";
      return kExitLocksNotShared;
    case file::ShareVerdict::kDataCached:
      std::cout << "Locks are shared, but a workstation read its own old copy of what the other "
                   "had just written and synced under the lock: updates would be lost. "
                << Printable(r.advice) << "\n";
      return kExitDataCached;
  }
  // Reached only by a verdict without a case above. As the switch has no default, a compiler that
  // checks enum switches can point out such a verdict.
  return kExitFailure;
}

// The drive mappings in force, each with where it comes from, and the files looked at.
int Drives() {
  namespace backend = parvex::engine::backend;
  const backend::DriveMap map = backend::ReadDriveMap();
  std::cout << "Drive map files (after the environment's PARVEX_DRIVE_X; the first that maps a "
               "letter wins):\n";
  for (const std::string& f : map.files) {
    // F_OK asks only whether the file exists, so one that exists but cannot be read is not marked
    // "(none)".
    std::cout << "  " << Printable(f) << (access(f.c_str(), F_OK) == 0 ? "" : " (none)") << "\n";
  }
  // Shown only when no mapping sets C, since the built-in meaning of C: is not an entry in
  // map.mappings and the loop below would not list it.
  if (map.Find('C') == nullptr) std::cout << "C: /  (not mapped: C: stands for the folder /)\n";
  for (const backend::DriveMapping& m : map.mappings) {
    // A drive of a kind other than a folder says which ("(a server drive)").
    const backend::Kind* kind = backend::KindClaiming(m.target);
    // Both a target that no kind claims and one of a kind that takes paths get no remark.
    const std::string what = kind != nullptr && !kind->TakesPaths() ? "  (a " + std::string(kind->Name()) + " drive)" : "";
    std::cout << m.drive << ": " << Printable(backend::ShownTarget(m.target)) << what << "  from "
              << Printable(m.source) << "\n";
  }
  return 0;
}

// "parvex-db 1.00 (1.0.0.0)", from the version record.
std::string VersionLine() {
  // A key missing from the record leaves its default: the name stays "parvex-db" and the other two
  // stay empty.
  std::string name = "parvex-db", shown, number;
  const std::string_view record(parvex_version_record, parvex_version_record_size);
  for (std::size_t at = 0; at < record.size();) {
    // find gives npos when the last entry has no NUL after it; min turns that into the end of the
    // record. For "ProductName=parvex-db" at the start, end is 21 and the next entry begins at 22.
    const std::size_t end = std::min(record.find('\0', at), record.size());
    const std::string_view entry = record.substr(at, end - at);
    at = end + 1;
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    // Splits at the first equals sign, so a value may itself contain others.
    const std::string_view key = entry.substr(0, equals), value = entry.substr(equals + 1);
    if (key == "ProductName") name = value;
    // Whole keys are compared, so ProductVersionNumber is not mistaken for ProductVersion.
    if (key == "ProductVersion") shown = value;
    if (key == "ProductVersionNumber") number = value;
  }
  return name + " " + shown + " (" + number + ")";
}

}  // namespace

// Parses first, then answers --help and --version, then runs the command. Bad usage ends with 2
// and an engine error with 1; otherwise the status is the command's own.
int main(int argc, char** argv) {
  namespace tools = parvex::tools;
  tools::CommandLine line;
  try {
    line = tools::ParseCommandLine(
        std::vector<std::string>(argv + 1, argv + argc),
        [](std::string_view command) -> const std::vector<tools::OptionDef>* {
          // Gives the parser the options of the command named, or null when there is no such
          // command.
          const tools::CommandHelp* c = tools::FindCommand(command);
          return c == nullptr ? nullptr : &c->options;
        },
        "parvex-db");
  } catch (const tools::UsageError& e) {
    return Usage(e.what(), e.command);
  }
  // Comes before the checks on operands, so help for a command can be had without giving its PATH.
  if (line.Has("--help")) {
    std::cout << (line.operands.empty() ? tools::ToolHelp()
                                        : tools::HelpOf(*tools::FindCommand(line.operands[0])));
    return 0;
  }
  if (line.Has("--version")) {
    std::cout << VersionLine() << "\n";
    return 0;
  }
  if (line.operands.empty()) return Usage("no command given");
  const std::string command = line.operands[0];
  const std::vector<Option>& options = line.options;
  try {
    // Handled ahead of the PATH check because it is the one command that works without a PATH.
    if (command == "drives") {
      if (line.operands.size() > 1) return Usage("drives takes no PATH", command);
      return Drives();
    }
    // Ensures two operands, which the indexing and the begin() + 2 below depend on; with exactly
    // two, rest is empty.
    if (line.operands.size() < 2) return Usage("'" + command + "' needs a PATH", command);
    const std::string path = line.operands[1];
    const std::vector<std::string> rest(line.operands.begin() + 2, line.operands.end());
    if (command == "create") {
      if (!rest.empty()) return Usage("create takes one PATH", command);
      return Create(path, options);
    }
    if (command == "list") {
      if (rest.size() > 1) return Usage("list takes PATH and at most one TABLE", command);
      return List(path, rest.empty() ? "MasterTable" : rest[0]);
    }
    if (command == "locks") {
      // The views exclude each other, so a second option is refused even if it repeats the first.
      // This also leaves options[0] as the only one to look at below.
      if (!rest.empty() || options.size() > 1) {
        return Usage("locks takes PATH and at most one of --json, --watch, --window", command);
      }
      const std::string view = options.empty() ? "" : options[0].name;
      if (view == "--json") return parvex::tools::PrintLocksJson(path);
      if (view == "--watch") return parvex::tools::WatchLocks(path);
      if (view == "--window") return parvex::tools::ShowLocksWindow(path);
      return Locks(path);
    }
    if (command == "share-test") {
      if (!rest.empty()) return Usage("share-test takes FOLDER and --wait SECONDS (1 to 3600)", command);
      return ShareTest(path, options);
    }
    if (command == "check") {
      if (!rest.empty()) return Usage("check takes only PATH", command);
      return Check(path);
    }
    if (command == "copy") return Copy(path, rest);
    // No command is passed on, so the hint points to the general help rather than to that of a
    // command that does not exist.
    return Usage("unknown command '" + command + "'");
  } catch (const parvex::Error& e) {
    // Engine errors from every command end up here, including refusals of an unsafe share; the lab
    // tests look for the "(error N)" ending.
    std::cerr << "parvex-db: " << Printable(e.Description()) << " (error " << e.Number() << ")\n";
    return kExitFailure;
  }
}
