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
#include "platform/engine/backend/drive_map.h"
#include "platform/engine/backend/kind.h"
#include "platform/engine/backend/location.h"
#include "platform/engine/file/share_trial.h"
#include "platform/text/quoted.h"
#include "tools/parvex-db/command_line.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"

namespace admin = parvex::engine::admin;
using parvex::tools::Option;

// The tool's version record (cmake/ParvexProgram.cmake): NUL-terminated "Key=Value" strings.
extern "C" const char parvex_version_record[];
extern "C" const unsigned parvex_version_record_size;

namespace {

constexpr int kExitFailure = 1;
// The hold kinds as the locks listing shows them.
constexpr const char* kHoldWords[] = {"read", "write", "deny-read", "deny-write"};
constexpr int kExitUsage = 2;
// share-test's verdicts other than safe.
constexpr int kExitLocksNotShared = 3;
constexpr int kExitDataCached = 4;

constexpr const char* kHelp = R"(Usage: parvex-db COMMAND PATH [OPTIONS]

Administration of parvex databases, in folders and on server drives.

Options take their value as --name VALUE or --name=VALUE; -- ends the options
(a PATH that begins with - follows it).

Commands:
  create PATH [--records N] [--page-size BYTES] [--journal delete|wal]
      Creates a new database with the table MasterTable and N sample records
      ("Record 1", "Record 2", ...; default 100). Its first field, Description,
      is text of up to 255 characters; it accepts Null and accepts zero-length
      text. Never overwrites an existing file.
      --page-size BYTES  page capacity, fixed for the database's life
                         (default 2048). Records fill pages in insertion order;
                         each counts 64 bytes plus its text's UTF-8 bytes, and a
                         page holds at least one record. A page locks as one
                         unit; --page-size 1 gives one record a page
                         (record-level locking).
      --journal delete   rollback journal (default), the one for a shared
                         folder: safe on a share whose byte-range locks go to
                         its server and whose clients do not cache data
                         (tested: GlusterFS with its client caches off;
                         documented, not tested here: NFSv4 and SMB with
                         byte-range locking). Try a share with share-test.
                         Shares that keep locks on each workstation (sshfs,
                         NFS with nolock or local_lock=all|posix, SMB with
                         nobrl) are refused.
      --journal wal      write-ahead log: faster, but ONLY when every process
                         using the database runs on this one host; refused on
                         any network or FUSE file system. Not on a server
                         drive, which keeps its own log.
  list PATH [TABLE]
      Prints each record of TABLE (default MasterTable): position, page, change
      counter and first field's value, in the table's order. Text is shown in
      double quotes with backslash escapes (\", \\, \r, \n, \t, \u00XX for other
      control characters), as the terminal protocol writes it; Null is shown as
      Null, without quotes.
  locks PATH [--json | --watch | --window]
      Shows who has the database open (user, host, program, process id) and
      which tables and pages each of them holds. It only looks: it takes no
      lock or hold, so nobody's open, hold or page lock is refused meanwhile.
      --json    the same as one JSON document (UTF-8):
                  database, where   PATH as given, and where it was found
                  taken             when, "YYYY-MM-DDTHH:MM:SSZ" (UTC)
                  sessions[]        each open database of a running copy:
                    id              the session's number (a folder's slot,
                                    the server's process id)
                    mark            its letter in the views (A, B, ...)
                    user, host, program, pid
                    opened          when it opened the database (UTC), or
                                    null when its engine did not record it
                    exclusive, read_only
                    tables[]        name, read, write (open for), deny_read,
                                    deny_write (keeping others from it)
                  page_locks[]      table, page, records (their positions,
                                    1-based), session (the holder's id)
                  tables[]          name, records, pages[]: page,
                                    first_record, last_record
      --watch   a full-screen view, live (several times a second): a map of
                the table's pages, a letter and a colour per holder, the
                holders, table holds and sessions. Fits the terminal; keys:
                q or Ctrl-C quit, up/down and PgUp/PgDn scroll the map. No
                colour when NO_COLOR is set or TERM is dumb.
      --window  the same live map in a window: runs parvex-monitor PATH.
  check PATH
      Holds the database exclusively and verifies it: SQLite's integrity check
      (in a folder), the catalogue, the page order and every value against its
      field's rules. Exit status 0 when clean.
  copy FROM TO
      Copies the database FROM to a new database TO, from a folder to a server
      drive, back, or between two of either: the same page size, every record in
      its order with its page and change counter. Refused while anyone has FROM
      open (it is held exclusively during the copy), and when TO exists.
  share-test FOLDER [--wait SECONDS]
      Tries a shared folder from two workstations: run it on both at the same
      time (each waits up to SECONDS, default 60, for the other). Checks that a
      byte-range lock held on one workstation keeps the other out, and that
      what one writes and syncs under a lock the other then reads under its
      own lock. Prints a verdict (safe, locks not shared, data cached) and what
      to change; removes its files. Exit status 0 safe, 3 locks not shared,
      4 data cached, 1 the test could not run.
  drives
      Prints the drive mappings in force, each with where it comes from (the
      environment, or the line of a drives.conf file), and the files read.
  --help
      This text.
  --version
      The tool's name and version.

PATH is a POSIX path or a drive path such as C:\DATA\LINDMAR.MDB (drive X is
the folder in $PARVEX_DRIVE_X, else the line X = FOLDER of parvex/drives.conf
in $XDG_CONFIG_HOME (~/.config) or $XDG_CONFIG_DIRS (/etc/xdg); C: is / when
unmapped). Each name in the path
matches exactly, else the one entry equal to it without regard to case. A drive
mapped to a connection URI (PARVEX_DRIVE_X=postgresql://host:port/dbname?...)
is a server drive: the path below it names a database on that server, without
regard to case. Give a password in ~/.pgpass or $PGPASSFILE, never in the URI.

Exit status: 0 success, 1 failure (the reason is on standard error), 2 usage;
share-test also 3 and 4 (above).
)";

int Usage(const std::string& why) {
  std::cerr << "parvex-db: " << why << "\nTry 'parvex-db --help'.\n";
  return kExitUsage;
}

// Text as the terminal protocol quotes it (platform/text/quoted.h); Null without quotes.
std::string Quote(const parvex::Value& v) { return v ? parvex::text::Quote(*v) : "Null"; }

bool ParseInt(const std::string& s, long min, long max, int32_t* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

int Create(const std::string& path, const std::vector<Option>& options) {
  admin::CreateOptions opts;
  for (const Option& o : options) {
    const std::string* v = o.value ? &*o.value : nullptr;
    if (o.name == "--records") {
      if (v == nullptr || !ParseInt(*v, 0, 10'000'000, &opts.records)) {
        return Usage("--records takes a number from 0 to 10000000");
      }
    } else if (o.name == "--page-size") {
      if (v == nullptr || !ParseInt(*v, 1, 1 << 30, &opts.page_size)) {
        return Usage("--page-size takes a number of bytes from 1 to 1073741824");
      }
    } else if (const auto* kind_option =
                   o.name.rfind("--", 0) == 0 ? parvex::engine::backend::FindOption(o.name.substr(2)) : nullptr) {
      // An option of one kind of storage (a folder's --journal), checked against where PATH is
      // by the engine; its values here.
      const std::vector<std::string>& values = kind_option->values;
      if (v == nullptr || std::find(values.begin(), values.end(), *v) == values.end()) {
        std::string one_of;
        for (std::size_t i = 0; i < values.size(); ++i) {
          one_of += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + values[i];
        }
        return Usage(o.name + " takes " + one_of);
      }
      opts.storage[kind_option->name] = *v;
    } else {
      return Usage("unknown option for create: " + o.name);
    }
  }
  admin::CreateDatabase(path, opts);
  const auto info = admin::DescribeDatabase(path);
  const auto records = admin::ListRecords(path, opts.table_name);
  const int64_t pages = records.empty() ? 0 : records.back().page;
  std::cout << "Created " << info.description.where << "\n"
            << "  table " << opts.table_name << ": " << records.size() << (records.size() == 1 ? " record" : " records")
            << " on " << pages << (pages == 1 ? " page" : " pages") << " of " << opts.page_size << " bytes\n"
            << "  field 0 " << opts.field_name << ": text of up to " << opts.field_size
            << " characters, " << (opts.required ? "refuses" : "accepts") << " Null, "
            << (opts.allow_zero_length ? "accepts" : "refuses") << " zero-length text\n"
            << "  " << info.description.storage << "\n";
  return 0;
}

int Copy(const std::string& from, const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("copy takes FROM and TO");
  const auto report = admin::CopyDatabase(from, args[0]);
  std::cout << "Copied " << report.records << (report.records == 1 ? " record" : " records") << " on "
            << report.pages << (report.pages == 1 ? " page" : " pages") << " of " << report.page_size
            << " bytes\n  from " << report.from << "\n  to   " << report.to << "\n";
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

int Locks(const std::string& path) {
  const auto sessions = admin::ListLocks(path);
  std::cout << "Database " << path << "\n";
  if (sessions.empty()) {
    std::cout << "Nobody has the database open.\n";
    return 0;
  }
  for (const auto& s : sessions) {
    std::cout << "session " << s.slot << ": " << s.who.Describe() << ", "
              << (s.exclusive ? "exclusive" : "shared") << ", "
              << (s.read_only ? "read-only" : "read-write") << "\n";
    for (const auto& t : s.tables) {
      std::cout << "  table " << t.name << ":";
      for (int k = 0; k < parvex::engine::backend::kHoldKinds; ++k) {
        if (t.holds[static_cast<std::size_t>(k)]) std::cout << " " << kHoldWords[k];
      }
      std::cout << "\n";
    }
    for (const auto& p : s.pages) {
      std::cout << "  page " << p.page << " of table " << p.table << " (locked)\n";
    }
  }
  return 0;
}

int Check(const std::string& path) {
  const auto report = admin::CheckDatabase(path);
  const std::string resolved = path;
  for (const auto& t : report.tidied) std::cout << resolved << ": " << t << "\n";
  if (report.ok) {
    std::cout << resolved << ": clean\n";
    return 0;
  }
  std::cout << resolved << ": " << report.problems.size() << " problem(s)\n";
  for (const auto& p : report.problems) std::cout << "  " << p << "\n";
  std::cerr << "parvex-db: " << resolved << " fails the check (" << report.problems.size()
            << " problem(s), listed above)\n";
  return kExitFailure;
}

// An interrupted share test removes its files before the signal ends the program.
void RemoveShareTestFiles(int signal) {
  parvex::engine::file::RemoveShareTestFilesNow();
  ::signal(signal, SIG_DFL);
  raise(signal);
}

int ShareTest(const std::string& folder, const std::vector<Option>& args) {
  namespace file = parvex::engine::file;
  file::ShareTestOptions options;
  for (const Option& o : args) {
    int32_t seconds = 0;
    if (o.name == "--wait" && o.value && ParseInt(*o.value, 1, 3600, &seconds)) {
      options.wait_for_partner = std::chrono::seconds(seconds);
    } else {
      return Usage("share-test takes FOLDER and --wait SECONDS (1 to 3600)");
    }
  }
  options.progress = [](const std::string& line) { std::cout << line << std::endl; };
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) ::signal(s, RemoveShareTestFiles);
  // A call that hangs on a share that stopped answering still ends the test, and its files go.
  alarm(static_cast<unsigned>(options.wait_for_partner.count() + 8 * options.step_timeout.count()));
  const file::ShareTestReport r = file::TestShare(folder, options);
  alarm(0);
  std::cout << "verdict: " << file::VerdictName(r.verdict) << " (" << r.here << " with "
            << r.partner << "; lock refused here: " << (r.refused_here ? "yes" : "NO")
            << ", there: " << (r.refused_there ? "yes" : "NO") << "; stale reads here: "
            << r.stale_here << " of " << r.rounds_each << ", there: " << r.stale_there << " of "
            << r.rounds_each << ")\n";
  if (r.mount) {
    std::cout << "mount: " << r.mount->type << " at " << r.mount->point << " from "
              << r.mount->source << "\n";
  }
  switch (r.verdict) {
    case file::ShareVerdict::kSafe:
      std::cout << "The share keeps a database safe between these two workstations.\n";
      return 0;
    case file::ShareVerdict::kLocksNotShared:
      std::cout << "A lock held on one workstation did not keep the other out: copies would "
                   "overwrite each other's changes. "
                << r.advice << "\n";
      return kExitLocksNotShared;
    case file::ShareVerdict::kDataCached:
      std::cout << "Locks are shared, but a workstation read its own old copy of what the other "
                   "had just written and synced under the lock: updates would be lost. "
                << r.advice << "\n";
      return kExitDataCached;
  }
  return kExitFailure;
}

// The drive mappings in force, each with where it comes from, and the files looked at.
int Drives() {
  namespace backend = parvex::engine::backend;
  const backend::DriveMap map = backend::ReadDriveMap();
  std::cout << "Drive map files (after the environment's PARVEX_DRIVE_X; the first that maps a "
               "letter wins):\n";
  for (const std::string& f : map.files) {
    std::cout << "  " << f << (access(f.c_str(), F_OK) == 0 ? "" : " (none)") << "\n";
  }
  if (map.Find('C') == nullptr) std::cout << "C: /  (not mapped: C: stands for the folder /)\n";
  for (const backend::DriveMapping& m : map.mappings) {
    // A drive of a kind other than a folder says which ("(a server drive)").
    const backend::Kind* kind = backend::KindClaiming(m.target);
    const std::string what = kind != nullptr && !kind->TakesPaths() ? "  (a " + std::string(kind->Name()) + " drive)" : "";
    std::cout << m.drive << ": " << backend::ShownTarget(m.target) << what << "  from " << m.source << "\n";
  }
  return 0;
}

// "parvex-db 1.00 (1.0.0.0)", from the version record.
std::string VersionLine() {
  std::string name = "parvex-db", shown, number;
  const std::string_view record(parvex_version_record, parvex_version_record_size);
  for (std::size_t at = 0; at < record.size();) {
    const std::size_t end = std::min(record.find('\0', at), record.size());
    const std::string_view entry = record.substr(at, end - at);
    at = end + 1;
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = entry.substr(0, equals), value = entry.substr(equals + 1);
    if (key == "ProductName") name = value;
    if (key == "ProductVersion") shown = value;
    if (key == "ProductVersionNumber") number = value;
  }
  return name + " " + shown + " (" + number + ")";
}

const char* const kCommands[] = {"create", "list", "locks", "check", "copy", "share-test", "drives"};

}  // namespace

int main(int argc, char** argv) {
  parvex::tools::CommandLine line;
  try {
    line = parvex::tools::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const parvex::tools::UsageError& e) {
    return Usage(e.what());
  }
  if (line.Has("--help")) {
    std::cout << kHelp;
    return 0;
  }
  if (line.Has("--version")) {
    std::cout << VersionLine() << "\n";
    return 0;
  }
  if (line.operands.empty()) {
    return Usage(line.options.empty() ? "no command given"
                                      : "no command given (only the option " + line.options[0].name + ")");
  }
  const std::string command = line.operands[0];
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) {
    return Usage("unknown command '" + command + "'");
  }
  // Only create, share-test and locks (its views) take options.
  const std::vector<Option>& options = line.options;
  if (!options.empty() && command != "create" && command != "share-test" && command != "locks") {
    return Usage("unknown option for " + command + ": " + options[0].name);
  }
  try {
    if (command == "drives") {
      if (line.operands.size() > 1) return Usage("drives takes no PATH");
      return Drives();
    }
    if (line.operands.size() < 2) return Usage("'" + command + "' needs a PATH");
    const std::string path = line.operands[1];
    const std::vector<std::string> rest(line.operands.begin() + 2, line.operands.end());
    if (command == "create") {
      if (!rest.empty()) return Usage("create takes one PATH");
      return Create(path, options);
    }
    if (command == "list") {
      if (rest.size() > 1) return Usage("list takes PATH and at most one TABLE");
      return List(path, rest.empty() ? "MasterTable" : rest[0]);
    }
    if (command == "locks") {
      const std::string view = options.size() == 1 && !options[0].value ? options[0].name : "";
      if (!rest.empty() || options.size() > 1 || (!options.empty() && view.empty())) {
        return Usage("locks takes PATH and at most one of --json, --watch, --window");
      }
      if (view.empty()) return Locks(path);
      if (view == "--json") return parvex::tools::PrintLocksJson(path);
      if (view == "--watch") return parvex::tools::WatchLocks(path);
      if (view == "--window") return parvex::tools::ShowLocksWindow(path);
      return Usage("locks takes PATH and at most one of --json, --watch, --window");
    }
    if (command == "share-test") {
      if (!rest.empty()) return Usage("share-test takes FOLDER and --wait SECONDS (1 to 3600)");
      return ShareTest(path, options);
    }
    if (command == "check") {
      if (!rest.empty()) return Usage("check takes only PATH");
      return Check(path);
    }
    if (command == "copy") return Copy(path, rest);
    return Usage("unknown command '" + command + "'");
  } catch (const parvex::Error& e) {
    std::cerr << "parvex-db: " << e.Description() << " (error " << e.Number() << ")\n";
    return kExitFailure;
  }
}
