#include "testing/lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/started_once.h"

namespace parvex::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The whole teardown, idempotent, for a lab in any state from "nothing built" to "fully up":
// "$1" is the lab's folder, the other arguments its network namespaces. It kills every process
// on the lab's hosts first (killing the FUSE clients also frees any process blocked on their
// mounts), then lazily unmounts whatever is mounted under the folder (FUSE mounts, persisted
// namespaces), then removes the namespaces and the folder without crossing into a mount that
// somehow remained.
constexpr char kTeardownScript[] = R"sh(
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
root=$1
shift
lab_pids() {
  for ns in "$@"; do ip netns pids "$ns" 2>/dev/null; done
}
n=0
while [ $n -lt 200 ]; do
  pids=$(lab_pids "$@")
  [ -n "$pids" ] || break
  kill -9 $pids 2>/dev/null
  sleep 0.05
  n=$((n + 1))
done
n=0
while [ $n -lt 20 ]; do
  mounts=$(while read -r dev dir rest; do
             case $dir in "$root"/*) echo "$dir" ;; esac
           done < /proc/mounts | sort -r)
  [ -n "$mounts" ] || break
  for m in $mounts; do umount -l "$m" 2>/dev/null; done
  n=$((n + 1))
done
for ns in "$@"; do ip netns delete "$ns" 2>/dev/null; done
rm -rf --one-file-system -- "$root"
exit 0
)sh";

// ---------------------------------------------------------------------------------------------
// glusterd configures geo-replication at every start by running gsyncd, a Python program, a few
// dozen times: about 4 s of a lab's start-up, for a feature the lab never uses. glusterd refuses
// to start when gsyncd exists but fails, so the file server's mount namespace puts this stub over
// it: it reports a version and does nothing. The system's file is never touched.
// ---------------------------------------------------------------------------------------------
constexpr char kGsyncdStub[] =
    "#!/bin/sh\n"
    "[ \"$1\" = --version ] && echo 'gsyncd.py 0 (lab stub)'\n"
    "exit 0\n";

constexpr int kMaxWorkstations = 32;
const seconds kReadyTimeout(30);

std::string RandomHex(int bytes) {
  std::random_device rd;
  std::string out;
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xff;
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& text, fs::perms perms) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("lab: cannot write " + path);
  fs::permissions(path, perms);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Does 10.a.b.0/24 overlap an IPv4 network of an interface of this (the machine's) namespace?
bool SubnetInUse(uint32_t subnet) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool used = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    uint32_t common = mask & 0xffffff00u;  // the wider of the two masks
    used = used || (addr & common) == (subnet & common);
  }
  freeifaddrs(list);
  return used;
}

// Picks a private /24 from the pid and randomness that no interface here uses, and reserves it
// for the life of this process with an abstract socket named after it (abstract names are
// unique per network namespace and vanish with their last descriptor, so a killed test never
// leaves a stale reservation). Returns the socket; *prefix gets "10.a.b".
int ReserveSubnet(std::string* prefix) {
  std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  for (int attempt = 0; attempt < 500; ++attempt) {
    unsigned a = 128 + pick() % 127, b = pick() % 256;
    uint32_t subnet = (10u << 24) | (a << 16) | (b << 8);
    if (SubnetInUse(subnet)) continue;
    std::string name = "10." + std::to_string(a) + "." + std::to_string(b);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("lab: socket: ") + std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string key = "parvex-lab-subnet-" + name;
    std::memcpy(addr.sun_path + 1, key.data(), key.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      *prefix = name;
      return fd;
    }
    close(fd);
  }
  throw std::runtime_error("lab: no free private /24 subnet found");
}

// The reason the lab cannot run on this machine, or "".
std::string Unavailable(const LabOptions& options) {
  if (geteuid() != 0) return "the lab needs root (it creates network namespaces and mounts)";
  int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) return std::string("no usable /dev/fuse: ") + std::strerror(errno);
  close(fuse);
  std::vector<std::pair<std::string, std::string>> programs = {
      {"ip", "iproute2"},         {"nsenter", "util-linux"},        {"unshare", "util-linux"},
      {"mount", "mount"},         {"umount", "mount"},              {"hostname", "hostname"},
      {"sysctl", "procps"},       {"stat", "coreutils"},            {"glusterd", "glusterfs-server"},
      {"gluster", "glusterfs-server"}, {"glusterfs", "glusterfs-client"}};
  if (options.sshfs_share) {
    programs.insert(programs.end(), {{"sshd", "openssh-server"},
                                     {"ssh", "openssh-client"},
                                     {"ssh-keygen", "openssh-client"},
                                     {"sshfs", "sshfs"}});
  }
  for (const auto& [program, package] : programs) {
    if (FindProgram(program).empty()) {
      return "program " + program + " is missing (Debian package " + package +
             "; scripts/deps.sh installs it)";
    }
  }
  for (const char* dir : {"/var/lib/glusterd", "/var/log/glusterfs"}) {
    if (!fs::is_directory(dir)) return std::string(dir) + " is missing (glusterfs-server)";
  }
  CommandResult ns = RunCommand({"unshare", "--net", "--uts", "--mount", "true"}, seconds(10));
  if (!ns.Ok()) return "network namespaces are unavailable: " + ns.Describe();
  std::string tmp = fs::temp_directory_path().string();
  if (tmp.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") !=
      std::string::npos) {
    return "the temporary folder " + tmp + " has characters that mount options cannot carry";
  }
  // GlusterFS bricks keep their metadata in trusted.* extended attributes.
  std::string probe = tmp + "/parvex-lab-xattr-XXXXXX";
  int fd = mkstemp(probe.data());
  if (fd < 0) return "cannot create a file in " + tmp;
  int r = fsetxattr(fd, "trusted.parvex-lab-probe", "1", 1, 0);
  int err = errno;
  close(fd);
  unlink(probe.c_str());
  if (r != 0) {
    return "the file system of " + tmp + " has no trusted extended attributes, which GlusterFS "
           "bricks need: " + std::strerror(err);
  }
  return "";
}

std::set<std::string> MountedFuse() {
  std::set<std::string> mounted;
  std::ifstream in("/proc/mounts");
  std::string dev, dir, type, rest;
  while (in >> dev >> dir >> type && std::getline(in, rest)) {
    if (type.rfind("fuse", 0) == 0) mounted.insert(dir);
  }
  return mounted;
}

ino_t NamespaceInode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("lab: no namespace at " + path);
  return st.st_ino;
}

}  // namespace

const char* ShareName(Share share) {
  switch (share) {
    case Share::kSafe: return "safe";
    case Share::kCached: return "cached";
    case Share::kSshfs: return "sshfs";
  }
  return "?";
}

std::unique_ptr<Lab> Lab::Start(const LabOptions& options, std::string* why_not) {
  if (options.workstations < 2 || options.workstations > kMaxWorkstations) {
    throw std::invalid_argument("LabOptions::workstations must be 2.." +
                                std::to_string(kMaxWorkstations) + ", not " +
                                std::to_string(options.workstations));
  }
  if (options.lost_client_timeout < seconds(2) || options.lost_client_timeout > seconds(3600)) {
    throw std::invalid_argument("LabOptions::lost_client_timeout must be 2..3600 s");
  }
  std::string reason = Unavailable(options);
  if (!reason.empty()) {
    if (why_not != nullptr) *why_not = reason;
    return nullptr;
  }
  auto started = Clock::now();
  std::unique_ptr<Lab> lab(new Lab(options));
  try {
    lab->Build();
  } catch (const std::exception& e) {
    std::string what = "lab " + lab->run_id_ + " could not be built: " + e.what();
    lab.reset();  // tears down what was built
    throw std::runtime_error(what);
  }
  lab->start_duration_ = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  return lab;
}

Lab::Lab(const LabOptions& options) : options_(options) {
  // The pid keeps parallel runs apart, the random part a pid reused while a killed run's lab
  // may still be going away.
  do {
    run_id_ = std::to_string(getpid()) + "-" + RandomHex(2);
    root_ = fs::temp_directory_path().string() + "/parvex-lab-" + run_id_;
  } while (fs::exists(root_) || fs::exists("/run/netns/pvxlab-" + run_id_ + "-switch"));
  nsenter_ = FindProgram("nsenter");
  auto add = [&](const std::string& name) {
    Host h;
    h.name = name;
    h.netns = "pvxlab-" + run_id_ + "-" + name;
    h.uts = root_ + "/ns/" + name + ".uts";
    if (name == "fs") h.mount_ns = root_ + "/ns/fs.mnt";
    hosts_.push_back(h);
  };
  add("fs");
  if (options.db_host) add("db");
  for (int i = 1; i <= options.workstations; ++i) add("ws" + std::to_string(i));
  // Registered before anything exists, so a kill at any later point still removes it all.
  std::vector<std::string> args = {root_};
  for (const auto& ns : NetworkNamespaces()) args.push_back(ns);
  cleanup_.AddShell(kTeardownScript, args, seconds(120));

  subnet_reservation_ = ReserveSubnet(&subnet_);
  for (auto& h : hosts_) {
    int last = h.name == "fs" ? 1 : h.name == "db" ? 2 : 10 + std::stoi(h.name.substr(2));
    h.ip = subnet_ + "." + std::to_string(last);
  }
}

Lab::~Lab() {
  cleanup_.RunNow();
  if (subnet_reservation_ >= 0) close(subnet_reservation_);
}

std::vector<std::string> Lab::Hosts() const {
  std::vector<std::string> names;
  for (const auto& h : hosts_) names.push_back(h.name);
  return names;
}

std::vector<std::string> Lab::Workstations() const {
  std::vector<std::string> names;
  for (const auto& h : hosts_) {
    if (h.name.rfind("ws", 0) == 0) names.push_back(h.name);
  }
  return names;
}

std::vector<Share> Lab::Shares() const {
  std::vector<Share> shares = {Share::kSafe};
  if (options_.cached_share) shares.push_back(Share::kCached);
  if (options_.sshfs_share) shares.push_back(Share::kSshfs);
  return shares;
}

std::vector<std::string> Lab::NetworkNamespaces() const {
  std::vector<std::string> names;
  for (const auto& h : hosts_) names.push_back(h.netns);
  names.push_back("pvxlab-" + run_id_ + "-switch");
  return names;
}

const Lab::Host& Lab::HostNamed(const std::string& name) const {
  for (const auto& h : hosts_) {
    if (h.name == name) return h;
  }
  throw std::invalid_argument("lab " + run_id_ + " has no host named '" + name + "'");
}

std::string Lab::Ip(const std::string& host) const { return HostNamed(host).ip; }

std::string Lab::MountPoint(const std::string& workstation, Share share) const {
  const Host& h = HostNamed(workstation);
  auto shares = Shares();
  if (h.name.rfind("ws", 0) != 0) throw std::invalid_argument(workstation + " is not a workstation");
  if (std::find(shares.begin(), shares.end(), share) == shares.end()) {
    throw std::invalid_argument(std::string("lab has no ") + ShareName(share) + " share");
  }
  return root_ + "/" + h.name + "/" + ShareName(share);
}

std::string Lab::ServerFolder(Share share) const {
  MountPoint(Workstations().front(), share);  // throws for a share the lab does not have
  return root_ + (share == Share::kSshfs ? "/fs/export" : std::string("/fs/bricks/") + ShareName(share));
}

std::string Lab::VolumeName(Share share) const {
  return "pvx-" + run_id_ + "-" + ShareName(share);
}

std::vector<std::string> Lab::Enter(const Host& host, const std::vector<std::string>& argv,
                                    const std::string& working_dir) const {
  std::vector<std::string> out = {nsenter_, "--net=/run/netns/" + host.netns, "--uts=" + host.uts};
  if (!host.mount_ns.empty()) {
    out.push_back("--mount=" + host.mount_ns);
    // Entering a mount namespace moves the process to its root; keep the folder asked for.
    if (!working_dir.empty()) out.push_back("--wd=" + working_dir);
  }
  out.push_back("--");
  for (size_t i = 0; i < argv.size(); ++i) {
    // Resolved here: nsenter searches only the caller's PATH, which often lacks /usr/sbin.
    std::string path = i == 0 ? FindProgram(argv[0]) : "";
    out.push_back(path.empty() ? argv[i] : path);
  }
  return out;
}

ChildProcess::Options Lab::OnHost(const std::string& host, ChildProcess::Options options) const {
  options.argv = Enter(HostNamed(host), options.argv, options.working_dir);
  return options;
}

std::vector<std::string> Lab::Launcher(const std::string& host) const {
  return Enter(HostNamed(host), {});
}

CommandResult Lab::Run(const std::string& host, const std::vector<std::string>& argv,
                       milliseconds timeout) const {
  if (argv.empty()) throw std::invalid_argument("Lab::Run: empty command");
  return RunCommand(Enter(HostNamed(host), argv), timeout);
}

std::string Lab::Check(const std::string& host, const std::vector<std::string>& argv,
                       milliseconds timeout) const {
  CommandResult r = Run(host, argv, timeout);
  if (!r.Ok()) throw std::runtime_error("on " + host + ": " + r.Describe());
  return r.out;
}

void Lab::Build() {
  if (mkdir(root_.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot create " + root_ + ": " + std::strerror(errno));
  }
  auto shares = Shares();
  std::vector<std::string> dirs = {"ns", "fs", "fs/glusterd", "fs/log", "fs/bricks", "keys"};
  for (Share s : shares) {
    if (s != Share::kSshfs) dirs.push_back(std::string("fs/bricks/") + ShareName(s));
  }
  if (options_.sshfs_share) dirs.push_back("fs/export");
  for (const auto& ws : Workstations()) {
    dirs.push_back(ws);
    for (Share s : shares) dirs.push_back(ws + "/" + ShareName(s));
  }
  for (const auto& d : dirs) fs::create_directories(root_ + "/" + d);

  // ---------------------------------------------------------------------------------------------
  // Persisted namespaces are bind mounts of nsfs files. A mount namespace may only be persisted
  // on a mount with private propagation (else the new namespace could hold a reference to
  // itself), so the folder of namespace files is bind-mounted onto itself and made private.
  // ---------------------------------------------------------------------------------------------
  std::string ns_dir = root_ + "/ns";
  CheckCommand({"mount", "--bind", ns_dir, ns_dir});
  CheckCommand({"mount", "--make-private", ns_dir});
  std::vector<std::vector<std::string>> batch;
  for (const auto& h : hosts_) {
    WriteFile(h.uts, "", fs::perms(0644));
    batch.push_back({"unshare", "--uts=" + h.uts, "hostname", h.name});
  }
  for (const auto& ns : NetworkNamespaces()) batch.push_back({"ip", "netns", "add", ns});
  const Host& server = HostNamed("fs");
  WriteFile(server.mount_ns, "", fs::perms(0644));
  batch.push_back({"unshare", "--mount=" + server.mount_ns, "--propagation", "private", "true"});
  CheckCommands(batch);

  // The network: one bridge in a namespace of its own, a veth cable from it to each host. No
  // host gets a default route, and IPv6 is off, so the lab's traffic stays on its /24.
  std::string sw = NetworkNamespaces().back();
  batch.clear();
  for (const auto& ns : NetworkNamespaces()) {
    batch.push_back({nsenter_, "--net=/run/netns/" + ns, FindProgram("sysctl"), "-q", "-w",
                     "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"});
  }
  CheckCommands(batch);
  CheckCommand({"ip", "-n", sw, "link", "add", "br0", "type", "bridge"});
  CheckCommand({"ip", "-n", sw, "link", "set", "br0", "up"});
  for (const auto& h : hosts_) {
    CheckCommand({"ip", "-n", sw, "link", "add", h.name, "type", "veth", "peer", "name", "eth0",
                  "netns", h.netns});
    CheckCommand({"ip", "-n", sw, "link", "set", h.name, "master", "br0", "up"});
    CheckCommand({"ip", "-n", h.netns, "addr", "add", h.ip + "/24", "dev", "eth0"});
    CheckCommand({"ip", "-n", h.netns, "link", "set", "eth0", "up"});
    CheckCommand({"ip", "-n", h.netns, "link", "set", "lo", "up"});
  }

  StartFileServer();
  if (options_.sshfs_share) StartSshd();

  std::vector<std::pair<std::string, Share>> mounts;
  batch.clear();
  for (const auto& ws : Workstations()) {
    for (Share s : shares) {
      mounts.emplace_back(ws, s);
      batch.push_back(MountCommand(ws, s));
    }
  }
  CheckCommands(batch);
  WaitForShares(mounts, kReadyTimeout);
}

void Lab::StartFileServer() {
  const Host& server = HostNamed("fs");
  // The file server's own view of the system: a private /run (glusterd's and the bricks'
  // sockets and pid files, sshd's privilege-separation folder) and the lab's own folders at
  // glusterd's fixed working and log paths.
  auto in_fs_mounts = [&](std::vector<std::string> argv) {
    argv[0] = FindProgram(argv[0]);
    argv.insert(argv.begin(), {nsenter_, "--mount=" + server.mount_ns, "--"});
    CheckCommand(argv);
  };
  in_fs_mounts({"mount", "-t", "tmpfs", "-o", "mode=0755,size=16m", "lab-run", "/run"});
  in_fs_mounts({"mkdir", "-p", "/run/gluster", "/run/sshd"});
  in_fs_mounts({"mount", "--bind", root_ + "/fs/glusterd", "/var/lib/glusterd"});
  in_fs_mounts({"mount", "--bind", root_ + "/fs/log", "/var/log/glusterfs"});
  std::string libexec = Trim(CheckCommand({"glusterfs", "--print-libexecdir"}));
  if (fs::exists(libexec + "/gsyncd")) {
    std::string stub = root_ + "/fs/gsyncd";
    WriteFile(stub, kGsyncdStub, fs::perms(0755));
    in_fs_mounts({"mount", "--bind", stub, libexec + "/gsyncd"});
  }

  Check("fs", {"glusterd", "--pid-file=/run/gluster/glusterd.pid",
               "--log-file=" + root_ + "/fs/log/glusterd.log"});
  auto deadline = Clock::now() + kReadyTimeout;
  for (;;) {
    CommandResult r = Run("fs", {"gluster", "--mode=script", "pool", "list"}, seconds(10));
    if (r.Ok()) break;
    if (Clock::now() >= deadline) throw std::runtime_error("glusterd did not answer: " + r.Describe());
    std::this_thread::sleep_for(milliseconds(50));
  }

  // A partitioned client is dropped, and its locks freed, once the brick's keepalive probes go
  // unanswered; the client gives up on the server after the ping timeout.
  int64_t t = options_.lost_client_timeout.count();
  int64_t idle = std::max<int64_t>(1, t / 2);
  std::vector<std::string> timeouts = {
      "network.ping-timeout",      std::to_string(t),
      "server.tcp-user-timeout",   std::to_string(t),
      "server.keepalive-time",     std::to_string(idle),
      "server.keepalive-interval", "1",
      "server.keepalive-count",    std::to_string(std::max<int64_t>(1, t - idle))};
  for (Share s : Shares()) {
    if (s == Share::kSshfs) continue;
    std::string volume = VolumeName(s);
    Check("fs", {"gluster", "--mode=script", "volume", "create", volume,
                 server.ip + ":" + root_ + "/fs/bricks/" + ShareName(s), "force"});
    std::vector<std::string> set = {"gluster", "--mode=script", "volume", "set", volume};
    set.insert(set.end(), timeouts.begin(), timeouts.end());
    if (s == Share::kSafe) {
      // Client-side caches make two workstations' views of one file disagree even under correct
      // locks (lost updates that an integrity check does not see): all of them off.
      for (const char* x : {"quick-read", "io-cache", "read-ahead", "write-behind", "stat-prefetch",
                            "open-behind", "readdir-ahead", "nl-cache"}) {
        set.push_back(std::string("performance.") + x);
        set.push_back("off");
      }
    }
    Check("fs", set);
    Check("fs", {"gluster", "--mode=script", "volume", "start", volume});
  }
}

void Lab::StartSshd() {
  const Host& server = HostNamed("fs");
  std::string keys = root_ + "/keys";
  std::vector<std::vector<std::string>> batch = {
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "parvex-lab-host", "-f", keys + "/host"},
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "parvex-lab-client", "-f", keys + "/client"}};
  CheckCommands(batch);
  std::istringstream host_key(ReadFileBytes(keys + "/host.pub"));
  std::string type, blob;
  host_key >> type >> blob;
  WriteFile(keys + "/known_hosts", server.ip + " " + type + " " + blob + "\n", fs::perms(0644));
  WriteFile(keys + "/authorized_keys", ReadFileBytes(keys + "/client.pub"), fs::perms(0600));
  WriteFile(root_ + "/fs/sshd_config",
            "ListenAddress " + server.ip + ":22\n"
            "HostKey " + keys + "/host\n"
            "PidFile " + root_ + "/fs/sshd.pid\n"
            "AuthorizedKeysFile " + keys + "/authorized_keys\n"
            "AllowUsers root\n"
            "PermitRootLogin prohibit-password\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "UsePAM no\n"
            // The keys live in the lab's folder under the world-writable temporary folder.
            "StrictModes no\n"
            "AllowTcpForwarding no\n"
            "X11Forwarding no\n"
            "PrintMotd no\n"
            "Subsystem sftp internal-sftp\n",
            fs::perms(0600));
  Check("fs", {"sshd", "-f", root_ + "/fs/sshd_config", "-E", root_ + "/fs/sshd.log"});
  auto deadline = Clock::now() + kReadyTimeout;
  while (!fs::exists(root_ + "/fs/sshd.pid")) {
    if (Clock::now() >= deadline) {
      throw std::runtime_error("sshd did not start: " + ReadFileBytes(root_ + "/fs/sshd.log"));
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::vector<std::string> Lab::MountCommand(const std::string& workstation, Share share) const {
  const Host& server = HostNamed("fs");
  std::string mount_point = MountPoint(workstation, share);
  std::string log = root_ + "/" + workstation + "/" + ShareName(share) + ".log";
  std::vector<std::string> argv;
  switch (share) {
    case Share::kSafe:
      argv = {"glusterfs", "--volfile-server=" + server.ip, "--volfile-id=" + VolumeName(share),
              "--direct-io-mode=enable", "--attribute-timeout=0", "--entry-timeout=0",
              "--negative-timeout=0", "--log-file=" + log, mount_point};
      break;
    case Share::kCached:
      argv = {"glusterfs", "--volfile-server=" + server.ip, "--volfile-id=" + VolumeName(share),
              "--log-file=" + log, mount_point};
      break;
    case Share::kSshfs: {
      std::string keys = root_ + "/keys";
      int64_t alive = std::max<int64_t>(1, options_.lost_client_timeout.count() / 3);
      // -F /dev/null: nothing of root's own ssh configuration, agent or known hosts takes part.
      argv = {"sshfs", "-F", "/dev/null", "-o",
              "IdentityFile=" + keys + "/client,IdentitiesOnly=yes,IdentityAgent=none,"
              "UserKnownHostsFile=" + keys + "/known_hosts,GlobalKnownHostsFile=/dev/null,"
              "StrictHostKeyChecking=yes,BatchMode=yes,ServerAliveInterval=" +
                  std::to_string(alive) + ",ServerAliveCountMax=3,reconnect,allow_other",
              "root@" + server.ip + ":" + root_ + "/fs/export", mount_point};
      break;
    }
  }
  return Enter(HostNamed(workstation), argv);
}

void Lab::WaitForShares(const std::vector<std::pair<std::string, Share>>& mounts,
                        seconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (const auto& [ws, share] : mounts) {
    std::string mount_point = MountPoint(ws, share);
    for (;;) {
      // statfs always reaches the client (the kernel caches none of it), so it answers only
      // when the client has its server.
      std::string problem;
      if (MountedFuse().count(mount_point) == 0) {
        problem = "not mounted";
      } else {
        CommandResult r = Run(ws, {"stat", "-f", "-c", "%T", mount_point}, seconds(5));
        if (r.Ok()) break;
        problem = r.Describe();
      }
      if (Clock::now() >= deadline) {
        throw std::runtime_error(std::string("share ") + ShareName(share) + " on " + ws +
                                 " did not come up (" + problem + "); client log " + root_ + "/" +
                                 ws + "/" + ShareName(share) + ".log");
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
}

void Lab::Partition(const std::string& host) {
  HostNamed(host);
  CheckCommand({"ip", "-n", NetworkNamespaces().back(), "link", "set", host, "down"});
}

void Lab::Heal(const std::string& host) {
  HostNamed(host);
  CheckCommand({"ip", "-n", NetworkNamespaces().back(), "link", "set", host, "up"});
  std::vector<std::pair<std::string, Share>> affected;
  for (const auto& ws : Workstations()) {
    if (host != "fs" && host != ws) continue;
    for (Share s : Shares()) affected.emplace_back(ws, s);
  }
  WaitForShares(affected, kReadyTimeout);
}

void Lab::KillShareClient(const std::string& workstation, Share share) {
  std::string mount_point = MountPoint(workstation, share);
  std::string wanted = "net:[" + std::to_string(NamespaceInode("/run/netns/" + HostNamed(workstation).netns)) + "]";
  pid_t client = -1;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "ns" / "net", ec).string() != wanted || ec) continue;
    std::string cmdline = ReadFileBytes(entry.path().string() + "/cmdline");
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    std::string last = cmdline.substr(cmdline.rfind('\0') + 1);
    if (last == mount_point) client = static_cast<pid_t>(std::stol(pid));
  }
  if (client < 0) {
    throw std::runtime_error(std::string("no FUSE client for the ") + ShareName(share) +
                             " share runs on " + workstation);
  }
  kill(client, SIGKILL);
  auto deadline = Clock::now() + seconds(10);
  for (;;) {
    std::string stat = ReadFileBytes("/proc/" + std::to_string(client) + "/stat");
    auto close_paren = stat.rfind(')');
    if (stat.empty() || (close_paren != std::string::npos && stat.size() > close_paren + 2 &&
                         stat[close_paren + 2] == 'Z')) {
      return;
    }
    if (Clock::now() >= deadline) throw std::runtime_error("the FUSE client did not die");
    std::this_thread::sleep_for(milliseconds(2));
  }
}

void Lab::Remount(const std::string& workstation, Share share) {
  std::string mount_point = MountPoint(workstation, share);
  if (MountedFuse().count(mount_point) != 0) CheckCommand({"umount", "-l", mount_point});
  CommandResult r = RunCommand(MountCommand(workstation, share));
  if (!r.Ok()) throw std::runtime_error(r.Describe());
  WaitForShares({{workstation, share}}, kReadyTimeout);
}

void Lab::RestartFileServer(Share share) {
  if (share == Share::kSshfs) throw std::invalid_argument("sshfs has no brick to restart");
  const std::string volume = VolumeName(share);
  // The brick's process id, from the server's own status of the volume.
  auto brick_pid = [&]() -> long {
    CommandResult r = Run("fs", {"gluster", "--mode=script", "volume", "status", volume, "--xml"});
    const auto at = r.out.find("<pid>");
    return r.Ok() && at != std::string::npos ? std::atol(r.out.c_str() + at + 5) : -1;
  };
  const long old_pid = brick_pid();
  if (old_pid <= 0) throw std::runtime_error("no brick runs for the volume " + volume);
  kill(static_cast<pid_t>(old_pid), SIGKILL);
  // glusterd takes a brick whose process still exists (a zombie not yet reaped) for running.
  auto deadline = Clock::now() + kReadyTimeout;
  while (fs::exists("/proc/" + std::to_string(old_pid))) {
    if (Clock::now() >= deadline) throw std::runtime_error("the brick process did not go");
    std::this_thread::sleep_for(milliseconds(5));
  }
  for (;;) {
    Run("fs", {"gluster", "--mode=script", "volume", "start", volume, "force"});
    const long pid = brick_pid();
    if (pid > 0 && pid != old_pid) break;
    if (Clock::now() >= deadline) throw std::runtime_error("the brick of " + volume + " did not start again");
    std::this_thread::sleep_for(milliseconds(200));
  }
  std::vector<std::pair<std::string, Share>> mounts;
  for (const auto& ws : Workstations()) mounts.emplace_back(ws, share);
  WaitForShares(mounts, kReadyTimeout);
}

Lab* SharedLab(const LabOptions& options, std::string* why_not) {
  static StartedOnce<Lab> lab;
  static LabOptions first;
  if (lab.Tried() && !(options == first)) {
    throw std::invalid_argument("SharedLab: every call must pass the same options");
  }
  if (!lab.Tried()) first = options;
  return lab.Get([&](std::string* reason) { return Lab::Start(options, reason); }, why_not);
}

}  // namespace parvex::testing
