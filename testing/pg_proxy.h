// A TCP proxy between PostgreSQL clients (the programs under test) and a server, that reads the
// protocol's messages as they pass and cuts a connection at a chosen point: where a real network
// or a server going down would, but at an exact place in a commit.
//
// Messages: after the client's startup message (no type byte: a 4-byte length, then the
// protocol's code), every message in either direction is a type byte, then a 4-byte big-endian
// length that counts itself, then the body. Clients must connect with sslmode=disable and
// gssencmode=disable (Uri() says so), so that nothing of the stream is encrypted. The proxy
// knows an UPDATE when the client sends it: a simple query ('Q') whose text begins with UPDATE,
// or a Bind ('B') of a statement that a Parse ('P') on the same connection prepared with such a
// text. The server acknowledges it with a CommandComplete ('C') whose tag begins "UPDATE"; with
// the extended protocol the server sends it only after the statement's implicit transaction has
// committed (at the Sync), together with ReadyForQuery.
//
// A cut closes both sides of one connection at once: the client sees the server close it, the
// server sees the client go (and ends its session, freeing its locks). Each Arm cuts the first
// connection to reach its point, once; connections made after pass untouched.
//
// The proxy is a thread of the test process, listening on a free loopback port; it stops, and
// closes every connection, when the object goes (nothing outlives the test process). Its methods
// may be called from the test's thread while it runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace parvex::testing {

class PgProxy {
 public:
  enum class Cut {
    kNone,
    kBeforeUpdate,   // the UPDATE never reaches the server
    kAfterAck,       // its acknowledgement reaches the client; the client's next message does not
    kAckSwallowed,   // the server commits, and its acknowledgement never reaches the client
  };

  // Forwards to the server at host:port (TCP).
  PgProxy(std::string host, int port);
  ~PgProxy();
  PgProxy(const PgProxy&) = delete;
  PgProxy& operator=(const PgProxy&) = delete;

  int Port() const { return port_; }
  // postgresql://parvex@127.0.0.1:PORT/DATABASE?sslmode=disable&gssencmode=disable
  std::string Uri(const std::string& database = "parvex") const;

  // The next connection to reach the point is cut there.
  void Arm(Cut cut);
  // Whether the armed cut has been made.
  bool Fired() const { return fired_.load(); }
  // While set, every new connection is closed as soon as it is accepted: a server that cannot be
  // reached (libpq reports that the server closed the connection before the login).
  void RefuseNew(bool refuse) { refuse_.store(refuse); }
  // How many connections have been accepted so far (each a new session of a client).
  int Accepted() const { return accepted_.load(); }

 private:
  struct Link;
  void Run();

  std::string host_;
  int server_port_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a pipe: the destructor's word to stop
  std::mutex mutex_;
  Cut armed_ = Cut::kNone;
  std::atomic<bool> fired_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace parvex::testing
