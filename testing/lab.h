// A lab of several hosts on this one machine, for tests in which copies of our programs run on
// separate workstations and share a folder on a real network file system.
//
// Lab::Start builds, with names unique to the run (network namespaces, a private /24 that no
// interface here uses, folders, volume names, a glusterd with its own working directory, sockets
// and logs; never the system's /var/lib/glusterd or a system daemon):
//   - `fs`, the file server: own network, UTS (host name) and mount namespace; runs glusterd and
//     exports the "safe" GlusterFS volume with every client cache off, optionally a "cached"
//     volume with GlusterFS's default caching, and optionally an sshfs export (sshd with a key and
//     configuration made for this run). Processes run on `fs` see its mount namespace (a /run
//     of its own; glusterd's working folder and logs inside the lab's folder);
//   - `db`, optional: own network and UTS namespace and an address, nothing running (a database
//     server fixture starts its server there with Run/OnHost);
//   - `ws1`..`wsN` (N >= 2): own network and UTS namespace; each mounts every share with its own
//     FUSE client running on it: Share::kSafe with direct I/O and no attribute, entry or negative
//     caching; Share::kCached with default options; Share::kSshfs, an unsafe share whose locks stay
//     on the client (two workstations both get the same lock).
// The hosts meet on a bridge in a namespace of its own: the machine's own namespace has no route
// into the lab and the lab has no route out. Mount points are per workstation
// (Folder()/ws1/safe, Folder()/ws2/safe, ...) in the machine's one mount namespace: any process
// can open them, but only a process on wsN should use wsN's, which wsN's client serves.
//
// Use: Start returns nullptr with the reason when the lab cannot run here (not root, no network
// namespaces, no /dev/fuse, programs missing); a test then does GTEST_SKIP() << why_not. Any other
// failure while building tears down what was built and throws std::runtime_error naming the
// failed command and its error output. OnHost wraps a ChildProcess's options so the process runs on
// a host (nsenter into its namespaces, same process id); Run runs a short command there.
// SharedLab gives every case of a test binary one lab, built at the first call.
//
// Ownership: the Lab owns everything it started. Its teardown (kill every process on the lab's
// hosts, including daemons and programs a test started there, unmount lazily, remove namespaces,
// bridge, UTS files and folders, with them glusterd's state and volumes) is registered with its Cleanup before anything is built, so it runs when the
// Lab is destroyed and also when the test process is killed. Fixtures built on the lab (a
// database server on `db`) register their own undo with Guard(): it runs before the lab's.
// Not thread-safe: one thread drives a Lab. Separate labs, in one process or in parallel test
// processes, share nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/cleanup.h"
#include "testing/run_command.h"

namespace parvex::testing {

enum class Share {
  kSafe,    // GlusterFS, caching off: coherent data, locks through the server
  kCached,  // GlusterFS with default caching: locks through the server, data may be stale
  kSshfs,   // sshfs: locks stay on each client, so they exclude nobody
};

const char* ShareName(Share share);  // "safe", "cached", "sshfs"

struct LabOptions {
  int workstations = 2;   // 2..32
  bool db_host = false;   // add the database server host `db`
  bool cached_share = false;
  bool sshfs_share = false;
  // How long the file server keeps the locks of a workstation it can no longer reach (and how
  // long a client waits for an unreachable server): GlusterFS's ping timeout and the bricks' TCP
  // keepalive and user timeout. GlusterFS's own default is 42 s; partition tests want seconds.
  std::chrono::seconds lost_client_timeout{42};

  bool operator==(const LabOptions&) const = default;
};

class Lab {
 public:
  static std::unique_ptr<Lab> Start(const LabOptions& options, std::string* why_not);
  // Tears everything down (see the opening paragraph); returns when it is gone.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const LabOptions& Options() const { return options_; }
  const std::string& RunId() const { return run_id_; }
  // The lab's temporary folder: mount points, bricks, keys, logs.
  const std::string& Folder() const { return root_; }
  std::vector<std::string> Hosts() const;         // "fs", ["db"], "ws1", ...
  std::vector<std::string> Workstations() const;  // "ws1", "ws2", ...
  std::vector<Share> Shares() const;              // kSafe first, then those asked for
  std::string Ip(const std::string& host) const;
  std::string Subnet() const { return subnet_ + ".0/24"; }
  std::string MountPoint(const std::string& workstation, Share share) const;
  // The folder on the file server that holds what a share shows (its brick or sshfs export), as
  // processes of this machine see it: for checking what a test left on the server itself.
  std::string ServerFolder(Share share) const;
  // Every network namespace of the lab (the hosts' and the bridge's), for leftover checks.
  std::vector<std::string> NetworkNamespaces() const;

  // The same process, run on host.
  ChildProcess::Options OnHost(const std::string& host, ChildProcess::Options options) const;
  // What OnHost puts before a program's argv (which then names the program by its absolute
  // path), for code that builds command lines itself; on `fs` the working folder is its root.
  std::vector<std::string> Launcher(const std::string& host) const;
  // A short command run on host to its end (see RunCommand).
  CommandResult Run(const std::string& host, const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Pulls the host's cable (its port on the bridge goes down; the host keeps its address) and
  // plugs it back. Heal returns once every share of the affected workstations answers again.
  void Partition(const std::string& host);
  void Heal(const std::string& host);
  // SIGKILLs the workstation's FUSE client for the share (a crashed workstation): the mount
  // stays, and every access to it fails. Remount brings a fresh client up at the same place.
  void KillShareClient(const std::string& workstation, Share share);
  void Remount(const std::string& workstation, Share share);
  // Kills the file server's process that serves a GlusterFS share (its brick) and starts it
  // again: the server forgets every lock it held, and the workstations' clients reconnect without
  // telling their programs. Returns once every workstation's mount of the share answers again.
  void RestartFileServer(Share share);

  // For fixtures on the lab: undo registered here runs before the lab's teardown.
  Cleanup& Guard() { return cleanup_; }
  // How long Start took to build this lab.
  std::chrono::milliseconds StartDuration() const { return start_duration_; }

 private:
  struct Host {
    std::string name, ip;
    std::string netns;       // network namespace name (ip netns)
    std::string uts;         // persisted UTS namespace (its host name)
    std::string mount_ns;    // persisted mount namespace; the file server only
  };
  explicit Lab(const LabOptions& options);
  void Build();
  const Host& HostNamed(const std::string& name) const;
  std::vector<std::string> Enter(const Host& host, const std::vector<std::string>& argv,
                                 const std::string& working_dir = "") const;
  std::string Check(const std::string& host, const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::vector<std::string> MountCommand(const std::string& workstation, Share share) const;
  void WaitForShares(const std::vector<std::pair<std::string, Share>>& mounts,
                     std::chrono::seconds timeout) const;
  std::string VolumeName(Share share) const;
  void StartFileServer();
  void StartSshd();

  LabOptions options_;
  std::string run_id_, root_, subnet_;
  std::vector<Host> hosts_;
  std::string nsenter_;
  int subnet_reservation_ = -1;
  std::chrono::milliseconds start_duration_{0};
  Cleanup cleanup_;
};

// The lab shared by every case of this test binary: built at the first call, torn down when the
// process exits (or, if it is killed, by the lab's watchdog). nullptr with *why_not when the lab
// cannot run here. Every call must pass the same options (std::invalid_argument otherwise); a
// failed build throws at the first call and again at each later one.
Lab* SharedLab(const LabOptions& options, std::string* why_not);

}  // namespace parvex::testing
