// A throwaway PostgreSQL server for tests, on this machine or on a lab host (testing/lab.h).
//
// Start makes a cluster of its own in a fresh temporary folder (never the system's cluster,
// which installing the package may have started, and never its port): a copy of a template that
// initdb makes once per build (in the build tree, under a file lock, since tests run in parallel
// processes), owned by the unprivileged user the server must run as (the `postgres` system user,
// else `nobody`, when the test runs as root). The server listens on a free loopback port (on a
// lab host: on that host's address, port 5432) and on a Unix socket in its folder, and is
// started with pg_ctl from `pg_config --bindir` (or /usr/lib/postgresql/15/bin).
//
// Inside: the superuser `postgres` (trust, for Sql), the role `parvex` owning the UTF8 database
// `parvex` (trust: what tests connect as), and the role `parvex_secret` (password kSecretPassword,
// scram-sha-256 over TCP) for refused logins.
//
// Failover: a server started with replication (Start(why_not, true)) keeps the log a standby
// needs; StartStandby copies it with pg_basebackup -R and starts the copy streaming from it, on a
// port of its own; Kill stops a server as a crash would, and Promote makes a standby the primary.
//
// Ownership: the PgServer owns its server and folder. Their undo (an immediate pg_ctl stop, then
// removing the folder) is registered with a Cleanup (testing/cleanup.h; the lab's Guard() for a
// lab server) BEFORE anything is made, so it also runs when the test is killed. Not thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "testing/cleanup.h"
#include "testing/lab.h"
#include "testing/run_command.h"

namespace parvex::testing {

inline constexpr const char* kSecretRole = "parvex_secret";
inline constexpr const char* kSecretPassword = "pvx-S3cr3t-9f4e2b";

class PgServer {
 public:
  // nullptr with *why_not when no server can run here (no PostgreSQL binaries, no user to run it
  // as); a server that fails to start throws std::runtime_error with its log.
  static std::unique_ptr<PgServer> Start(std::string* why_not, bool replication = false);
  // The same on the lab's host (a LabOptions::db_host lab: "db"), reachable from its workstations.
  static std::unique_ptr<PgServer> StartOnLab(Lab& lab, const std::string& host, std::string* why_not);
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // A streaming standby of this server (started with replication): a copy of it made with
  // pg_basebackup -R, listening on a free loopback port. Throws std::runtime_error with the log.
  std::unique_ptr<PgServer> StartStandby() const;
  // Commits wait until a standby has the commit too (synchronous_standby_names = '*').
  void RequireSynchronousStandby() const;
  // Stops the server at once, as a crash or a pulled plug would (pg_ctl -m immediate).
  void Kill() const;
  // Makes a standby the primary, and waits until it takes writes (pg_ctl promote -w).
  void Promote() const;

  // postgresql://parvex@HOST:PORT/DATABASE, over TCP (keepalives and all).
  std::string Uri(const std::string& database = "parvex") const;
  // The same over the Unix socket in the server's folder: how this machine reaches a lab server.
  std::string SocketUri(const std::string& database = "parvex") const;
  // Runs sql as the superuser in database and returns psql's unaligned, tuples-only output;
  // throws std::runtime_error when psql fails. TrySql returns the result instead.
  std::string Sql(const std::string& sql, const std::string& database = "parvex") const;
  CommandResult TrySql(const std::string& sql, const std::string& database = "parvex") const;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& Folder() const { return folder_; }
  std::chrono::milliseconds StartDuration() const { return start_duration_; }

 private:
  PgServer() = default;
  static std::unique_ptr<PgServer> Make(Lab* lab, const std::string& host, std::string* why_not,
                                        bool replication);
  // Makes the folder (its undo registered first) and starts a server in it: a copy of the
  // template, or (standby_of) a base backup of that server.
  void Launch(Lab* lab, const std::string& lab_host, const PgServer* standby_of = nullptr);
  CommandResult Ctl(const std::vector<std::string>& args) const;

  std::unique_ptr<Cleanup> own_cleanup_;  // null for a lab server (the lab's guard has the undo)
  std::string folder_, host_, bindir_, run_as_;
  int port_ = 0;
  bool replication_ = false;
  std::chrono::milliseconds start_duration_{0};
};

// The server shared by every case of this test binary: started at the first call, stopped when
// the process exits (or, if it is killed, by its cleanup guard). nullptr with *why_not when it
// cannot run here; a failed start throws at the first call and again at each later one.
PgServer* SharedPgServer(std::string* why_not);

}  // namespace parvex::testing
