#include "testing/pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "testing/child_process.h"
#include "testing/started_once.h"

namespace parvex::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

namespace {

// The undo of one server: "$1" its folder (the cluster in "$1/data"), "$2" the user it runs as
// ("" for this user), "$3" the folder of pg_ctl, "$4" "remove" to remove the folder too. An
// immediate stop (the postmaster quits at once and removes its shared memory), a SIGKILL if that
// did not do, then the folder. Only a
// postmaster of this very cluster is ever signalled: a pid file left by a killed run may name a
// process id that is now someone else's.
constexpr char kStopScript[] = R"sh(
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
data=$1/data
pid=
if [ -f "$data/postmaster.pid" ]; then
  pid=$(head -n 1 "$data/postmaster.pid")
  case $pid in ''|*[!0-9]*) pid= ;; esac
fi
ours() {
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' < "/proc/$pid/cmdline" | grep -qF -- "$data"
}
if ours; then
  if [ -n "$2" ]; then
    runuser -u "$2" -- "$3/pg_ctl" -D "$data" -m immediate -w -t 20 stop >/dev/null 2>&1
  else
    "$3/pg_ctl" -D "$data" -m immediate -w -t 20 stop >/dev/null 2>&1
  fi
  if ours; then kill -9 "$pid" 2>/dev/null; sleep 0.2; fi
fi
if [ "$4" = remove ]; then rm -rf -- "$1"; fi
exit 0
)sh";

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("pg server: cannot write " + path);
}

std::string FindBindir() {
  std::string bindir;
  if (!FindProgram("pg_config").empty()) {
    CommandResult r = RunCommand({"pg_config", "--bindir"}, seconds(10));
    if (r.Ok()) bindir = Trim(r.out);
  }
  for (const std::string& dir : {bindir, std::string("/usr/lib/postgresql/15/bin")}) {
    if (!dir.empty() && fs::exists(dir + "/initdb") && fs::exists(dir + "/pg_ctl") &&
        fs::exists(dir + "/postgres")) {
      return dir;
    }
  }
  return {};
}

// The server refuses to run as root: as root, run it as `postgres` (or `nobody`).
std::string RunAsUser() {
  if (geteuid() != 0) return {};
  for (const char* user : {"postgres", "nobody"}) {
    if (getpwnam(user) != nullptr) return user;
  }
  return "?";
}

void Own(const std::string& path, const std::string& user) {
  if (user.empty()) return;
  const passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr || chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    throw std::runtime_error("pg server: cannot give " + path + " to " + user);
  }
}

std::vector<std::string> As(const std::string& user, std::vector<std::string> argv) {
  if (!user.empty()) argv.insert(argv.begin(), {"runuser", "-u", user, "--"});
  return argv;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("pg server: socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error(std::string("pg server: no free port: ") + std::strerror(errno));
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// The server's settings: its own socket and port, small memory, durable commits, connections
// enough for the benchmark's 256 writers at once (each a session of its own); with
// replication, the log a standby streams (and a standby's own settings must be at least its
// primary's, which these are).
std::string Settings(const std::string& listen, int port, const std::string& socket_dir,
                     bool replication = false) {
  return "listen_addresses = '" + listen + "'\n"
         "port = " + std::to_string(port) + "\n"
         "unix_socket_directories = '" + socket_dir + "'\n"
         "shared_buffers = '16MB'\n"
         "max_connections = 300\n"
         "fsync = on\n"
         "synchronous_commit = on\n" +
         (replication ? "wal_level = replica\nmax_wal_senders = 4\nhot_standby = on\n"
                      : "wal_level = minimal\nmax_wal_senders = 0\n") +
         "log_min_messages = warning\n";
}

constexpr char kHba[] =
    "local all all trust\n"
    "host all parvex_secret 0.0.0.0/0 scram-sha-256\n"
    "host all all 0.0.0.0/0 trust\n";

std::string Psql(const std::string& bindir, const std::string& socket_dir, int port,
                 const std::string& database, const std::string& sql, CommandResult* result) {
  std::string psql = bindir + "/psql";
  if (!fs::exists(psql)) psql = "psql";
  *result = RunCommand({psql, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", socket_dir, "-p",
                        std::to_string(port), "-U", "postgres", "-d", database, "-c", sql},
                       seconds(60));
  return result->out;
}

// ---------------------------------------------------------------------------------------------
// initdb takes seconds; copying its result takes a tenth of that. So the first test of a build
// that needs a server makes a template cluster (initdb, the roles and the database), and every
// server after copies it. Tests run in parallel processes: one makes it under an exclusive lock
// on a file beside it while the others wait; a template left half-made by a killed test has no
// "ready" file and is made again. Its own short-lived server is stopped by a cleanup guard too.
// ---------------------------------------------------------------------------------------------
std::string Template(const std::string& bindir, const std::string& user) {
  const std::string dir = PARVEX_PG_TEMPLATE_DIR;
  fs::create_directories(fs::path(dir).parent_path());
  const int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    throw std::runtime_error("pg server: cannot lock " + dir + ".lock: " + std::strerror(errno));
  }
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{lock};
  CommandResult version = RunCommand({bindir + "/postgres", "--version"}, seconds(10));
  const std::string ready = Trim(version.out) + " as " + (user.empty() ? "self" : user) + "\n";
  if (ReadFileBytes(dir + "/ready") == ready) return dir + "/data";

  Cleanup guard;
  guard.AddShell(kStopScript, {dir, user, bindir, "remove"});
  guard.RunNow();  // whatever a killed maker left
  guard.AddShell(kStopScript, {dir, user, bindir, "keep"});
  fs::create_directories(dir);
  Own(dir, user);
  CommandResult init = RunCommand(As(user, {bindir + "/initdb", "-D", dir + "/data", "-U", "postgres",
                                            "--auth=trust", "-E", "UTF8", "--locale=C", "-N"}),
                                  seconds(120));
  if (!init.Ok()) throw std::runtime_error("pg server: " + init.Describe());
  const int port = FreeLoopbackPort();
  WriteText(dir + "/data/postgresql.auto.conf", Settings("", port, dir));
  WriteText(dir + "/data/pg_hba.conf", kHba);
  CommandResult start = RunCommand(
      As(user, {bindir + "/pg_ctl", "-D", dir + "/data", "-l", dir + "/log", "-w", "-t", "60", "start"}),
      seconds(90));
  if (!start.Ok()) {
    throw std::runtime_error("pg server: " + start.Describe() + "\n" + ReadFileBytes(dir + "/log"));
  }
  CommandResult r;
  Psql(bindir, dir, port, "postgres",
       std::string("CREATE ROLE parvex LOGIN; CREATE ROLE ") + kSecretRole + " LOGIN PASSWORD '" +
           kSecretPassword + "';",
       &r);
  if (r.Ok()) {
    Psql(bindir, dir, port, "postgres",
         "CREATE DATABASE parvex OWNER parvex ENCODING 'UTF8' TEMPLATE template0 LOCALE 'C'", &r);
  }
  if (!r.Ok()) throw std::runtime_error("pg server: " + r.Describe());
  CommandResult stop =
      RunCommand(As(user, {bindir + "/pg_ctl", "-D", dir + "/data", "-m", "fast", "-w", "stop"}), seconds(60));
  if (!stop.Ok()) throw std::runtime_error("pg server: " + stop.Describe());
  fs::remove(dir + "/data/postgresql.auto.conf");
  fs::remove(dir + "/data/postmaster.opts");
  WriteText(dir + "/ready", ready);
  return dir + "/data";
}

}  // namespace

std::unique_ptr<PgServer> PgServer::Start(std::string* why_not, bool replication) {
  return Make(nullptr, "", why_not, replication);
}

std::unique_ptr<PgServer> PgServer::StartOnLab(Lab& lab, const std::string& host, std::string* why_not) {
  return Make(&lab, host, why_not, false);
}

std::unique_ptr<PgServer> PgServer::Make(Lab* lab, const std::string& host, std::string* why_not,
                                         bool replication) {
  std::unique_ptr<PgServer> s(new PgServer());
  s->replication_ = replication;
  s->bindir_ = FindBindir();
  s->run_as_ = RunAsUser();
  std::string reason;
  if (s->bindir_.empty()) {
    reason = "no PostgreSQL server programs (initdb, pg_ctl: Debian package postgresql-15; "
             "scripts/deps.sh installs it)";
  } else if (s->run_as_ == "?") {
    reason = "the server refuses to run as root, and there is neither a postgres nor a nobody user";
  } else if (!s->run_as_.empty() && FindProgram("runuser").empty()) {
    reason = "runuser (util-linux) is missing";
  }
  if (!reason.empty()) {
    if (why_not != nullptr) *why_not = reason;
    return nullptr;
  }
  s->Launch(lab, host);
  return s;
}

void PgServer::Launch(Lab* lab, const std::string& lab_host, const PgServer* standby_of) {
  const auto started = Clock::now();
  const std::string data = standby_of != nullptr ? std::string() : Template(bindir_, run_as_);
  Cleanup* guard = nullptr;
  if (lab != nullptr) {
    guard = &lab->Guard();
  } else {
    own_cleanup_ = std::make_unique<Cleanup>();
    guard = own_cleanup_.get();
  }
  // The undo first, registered with the folder's name before the folder exists; the pid keeps
  // parallel runs apart, the random part a pid reused while a killed run's folder may remain.
  std::random_device random;
  std::string folder;
  do {
    folder = (fs::temp_directory_path() /
              ("parvex-pg-" + std::to_string(getpid()) + "-" + std::to_string(random() % 1000000)))
                 .string();
  } while (fs::exists(folder));
  guard->AddShell(kStopScript, {folder, run_as_, bindir_, "remove"});
  if (mkdir(folder.c_str(), 0700) != 0) {
    throw std::runtime_error("pg server: cannot make " + folder + ": " + std::strerror(errno));
  }
  folder_ = folder;
  Own(folder_, run_as_);
  std::string standby_settings;
  if (standby_of != nullptr) {
    // The copy streams from its primary over the primary's socket: pg_basebackup -R writes how
    // (primary_conninfo, and standby.signal), which stays beside this server's own settings.
    CommandResult copy = RunCommand(
        As(run_as_, {bindir_ + "/pg_basebackup", "-h", standby_of->folder_, "-p", std::to_string(standby_of->port_),
                     "-U", "postgres", "-D", folder_ + "/data", "-R", "-X", "stream", "-c", "fast"}),
        seconds(120));
    if (!copy.Ok()) throw std::runtime_error("pg server: " + copy.Describe());
    std::istringstream written(ReadFileBytes(folder_ + "/data/postgresql.auto.conf"));
    for (std::string line; std::getline(written, line);) {
      if (line.rfind("primary_conninfo", 0) == 0) standby_settings += line + "\n";
    }
    if (standby_settings.empty()) throw std::runtime_error("pg server: pg_basebackup -R wrote no primary_conninfo");
  } else {
    CommandResult copy = RunCommand({"cp", "-a", data, folder_ + "/data"}, seconds(60));
    if (!copy.Ok()) throw std::runtime_error("pg server: " + copy.Describe());
    if (replication_) {
      const std::string hba = folder_ + "/data/pg_hba.conf";
      WriteText(hba, std::string("local replication all trust\n") + kHba);
      Own(hba, run_as_);
    }
  }
  for (int attempt = 0;; ++attempt) {
    host_ = lab != nullptr ? lab->Ip(lab_host) : "127.0.0.1";
    port_ = lab != nullptr ? 5432 : FreeLoopbackPort();
    WriteText(folder_ + "/data/postgresql.auto.conf", Settings(host_, port_, folder_, replication_) + standby_settings);
    Own(folder_ + "/data/postgresql.auto.conf", run_as_);
    const std::vector<std::string> start = As(
        run_as_, {bindir_ + "/pg_ctl", "-D", folder_ + "/data", "-l", folder_ + "/log", "-w", "-t", "60", "start"});
    CommandResult r = lab != nullptr ? lab->Run(lab_host, start, seconds(90)) : RunCommand(start, seconds(90));
    if (r.Ok()) break;
    const std::string log = ReadFileBytes(folder_ + "/log");
    // Another process may have taken the free port in between: try another.
    if (lab == nullptr && attempt < 4 && log.find("could not bind") != std::string::npos) continue;
    throw std::runtime_error("pg server: " + r.Describe() + "\n" + log);
  }
  start_duration_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
}

std::unique_ptr<PgServer> PgServer::StartStandby() const {
  if (!replication_) throw std::logic_error("pg server: a standby needs a primary started with replication");
  std::unique_ptr<PgServer> s(new PgServer());
  s->replication_ = true;
  s->bindir_ = bindir_;
  s->run_as_ = run_as_;
  s->Launch(nullptr, "", this);
  return s;
}

CommandResult PgServer::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {bindir_ + "/pg_ctl", "-D", folder_ + "/data"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = RunCommand(As(run_as_, argv), seconds(60));
  if (!r.Ok()) throw std::runtime_error("pg server: " + r.Describe() + "\n" + ReadFileBytes(folder_ + "/log"));
  return r;
}

void PgServer::Kill() const { Ctl({"-m", "immediate", "-w", "stop"}); }

void PgServer::Promote() const { Ctl({"-w", "-t", "60", "promote"}); }

void PgServer::RequireSynchronousStandby() const {
  Sql("ALTER SYSTEM SET synchronous_standby_names = '*'", "postgres");
  Sql("SELECT pg_reload_conf()", "postgres");
}

PgServer::~PgServer() {
  // A lab server goes with the lab's guard (before the lab itself); stopping it early here
  // keeps a lab that lives on from collecting servers.
  if (own_cleanup_) {
    own_cleanup_->RunNow();
  } else if (!folder_.empty()) {
    Cleanup now;
    now.AddShell(kStopScript, {folder_, run_as_, bindir_, "remove"});
    now.RunNow();
  }
}

std::string PgServer::Uri(const std::string& database) const {
  return "postgresql://parvex@" + host_ + ":" + std::to_string(port_) + "/" + database;
}

std::string PgServer::SocketUri(const std::string& database) const {
  return "postgresql://parvex@/" + database + "?host=" + folder_ + "&port=" + std::to_string(port_);
}

CommandResult PgServer::TrySql(const std::string& sql, const std::string& database) const {
  CommandResult r;
  Psql(bindir_, folder_, port_, database, sql, &r);
  return r;
}

std::string PgServer::Sql(const std::string& sql, const std::string& database) const {
  CommandResult r = TrySql(sql, database);
  if (!r.Ok()) throw std::runtime_error("psql: " + r.Describe());
  return Trim(r.out);
}

PgServer* SharedPgServer(std::string* why_not) {
  static StartedOnce<PgServer> server;
  return server.Get([](std::string* reason) { return PgServer::Start(reason); }, why_not);
}

}  // namespace parvex::testing
