/*
 * Relays bytes between PostgreSQL clients and a server from one background thread, built around a
 * poll loop, and can drop a connection at a chosen message. Each accepted client gets its own
 * server connection, and the pair travels through four string buffers: reads fill the from_
 * buffers, the message filters move whole messages into the to_ buffers, and flush sends those.
 * The links belong to that thread alone; the test's thread reaches it through the armed cut, under
 * a mutex, and through atomics. The constructor listens before starting the thread, and the
 * destructor wakes and joins it before closing the descriptors it polls.
 */
#include "testing/pg_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <stdexcept>
#include <vector>

namespace parvex::testing {

namespace {

// The startup packet's codes that ask for an encrypted stream instead (each answered by the
// server with one untyped byte) and the one that cancels a query.
constexpr uint32_t kSslRequest = 80877103;
constexpr uint32_t kGssRequest = 80877104;

// Copies the bytes out because p may point anywhere in a buffer, with no alignment; 00 00 00 08
// gives 8.
uint32_t BigEndian32(const char* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool StartsWithUpdate(std::string_view sql) {
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n' || sql.front() == '\t')) sql.remove_prefix(1);
  if (sql.size() < 6) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    // Clearing bit 0x20 folds ASCII lower case to upper: 'u' (0x75) becomes 'U' (0x55). Only these
    // six letters count, so a statement that opens with WITH or an SQL comment is not taken for an
    // UPDATE.
    if ((sql[i] & ~0x20) != "UPDATE"[i]) return false;
  }
  return true;
}

// The NUL-ended string at body[at], moving at past it ("" when there is none).
std::string CString(const std::string& body, std::size_t& at) {
  const std::size_t end = body.find('\0', at);
  if (end == std::string::npos) {
    at = body.size();
    return {};
  }
  std::string s = body.substr(at, end - at);
  at = end + 1;
  return s;
}

}  // namespace

struct PgProxy::Link {
  int client = -1, server = -1;
  std::string from_client, to_server, from_server, to_client;
  bool started = false;             // the client's startup message has passed
  int untyped_replies = 0;          // the server's one-byte answers to SSL or GSS requests due
  std::map<std::string, bool> update_statements;  // prepared statement -> an UPDATE
  bool cut_at_next_client_message = false;       // kAfterAck: its acknowledgement passed
  bool closed = false;
};

PgProxy::PgProxy(std::string host, int port) : host_(std::move(host)), server_port_(port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    // Taken before close, which may change errno.
    const std::string why = std::strerror(errno);
    if (listen_fd_ >= 0) close(listen_fd_);
    throw std::runtime_error("pg proxy: cannot listen: " + why);
  }
  // Binding to port 0 let the kernel choose a free port, which getsockname has put in addr.
  port_ = ntohs(addr.sin_port);
  NonBlocking(listen_fd_);
  thread_ = std::thread([this] { Run(); });
}

PgProxy::~PgProxy() {
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string PgProxy::Uri(const std::string& database) const {
  return "postgresql://parvex@127.0.0.1:" + std::to_string(port_) + "/" + database +
         "?sslmode=disable&gssencmode=disable";
}

// Replaces a cut not yet taken; kNone disarms. Clearing fired_ under the lock keeps the thread
// from taking the new cut first and having its mark wiped.
void PgProxy::Arm(Cut cut) {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = cut;
  fired_.store(false);
}

void PgProxy::Run() {
  std::list<Link> links;
  // Whether the armed cut is `cut`; if so it is taken (each Arm cuts once).
  auto take = [this](Cut cut) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (armed_ != cut) return false;
    armed_ = Cut::kNone;
    return true;
  };
  // Leaves the link in the list, so references to it stay valid until the round ends. The closed
  // flag prevents a second close, which could hit a descriptor number already reused.
  auto shut = [](Link& l) {
    if (l.closed) return;
    l.closed = true;
    close(l.client);
    close(l.server);
  };
  auto cut = [&](Link& l) {
    // Set before the sockets close, so a client that has seen its connection drop already finds
    // Fired() true.
    fired_.store(true);
    shut(l);
  };
  auto flush = [&](Link& l, int fd, std::string& out) {
    while (!out.empty() && !l.closed) {
      // MSG_NOSIGNAL makes a vanished peer an error here instead of a SIGPIPE that would kill the
      // test process.
      const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // What is left stays in out, and the next round polls for POLLOUT.
        return;
      } else {
        shut(l);
      }
    }
  };
  // Passes the client's whole messages on, up to a cut.
  auto from_client = [&](Link& l) {
    std::string& in = l.from_client;
    for (;;) {
      if (!l.started) {
        if (in.size() < 8) return;
        const uint32_t len = BigEndian32(in.data());
        if (in.size() < len) return;
        const uint32_t code = BigEndian32(in.data() + 4);
        // An encryption request leaves started false, because the real startup message still
        // follows on the same connection.
        if (code == kSslRequest || code == kGssRequest) {
          ++l.untyped_replies;
        } else {
          l.started = true;
        }
        l.to_server.append(in, 0, len);
        in.erase(0, len);
        continue;
      }
      if (in.size() < 5) return;
      const uint32_t len = BigEndian32(in.data() + 1);
      if (in.size() < 1 + static_cast<std::size_t>(len)) return;
      // Tested only once a whole message has arrived, and before it is passed on, so the server
      // gets none of it.
      if (l.cut_at_next_client_message) return cut(l);
      const char type = in[0];
      const std::string body = in.substr(5, len - 4);
      bool update = false;
      std::size_t at = 0;
      if (type == 'P') {
        const std::string name = CString(body, at);
        // A later Parse under the same name overwrites the entry, so a Bind is judged by the
        // latest text.
        l.update_statements[name] = StartsWithUpdate(CString(body, at));
      } else if (type == 'B') {
        CString(body, at);  // the portal
        update = l.update_statements[CString(body, at)];
      } else if (type == 'Q') {
        update = StartsWithUpdate(CString(body, at));
      }
      // The cut also discards messages still waiting in to_server, such as a Parse that came in
      // the same read as this Bind.
      if (update && take(Cut::kBeforeUpdate)) return cut(l);
      l.to_server.append(in, 0, 1 + len);
      in.erase(0, 1 + len);
    }
  };
  auto from_server = [&](Link& l) {
    std::string& in = l.from_server;
    for (;;) {
      // These replies have no length field, so they must be taken off before the stream is read as
      // typed messages.
      if (l.untyped_replies > 0) {
        if (in.empty()) return;
        --l.untyped_replies;
        l.to_client += in[0];
        in.erase(0, 1);
        continue;
      }
      if (in.size() < 5) return;
      const uint32_t len = BigEndian32(in.data() + 1);
      if (in.size() < 1 + static_cast<std::size_t>(len)) return;
      // The tag starts after the type byte and the length. For "UPDATE 1" the body is 9 bytes with
      // its NUL, the length says 13 and the whole message takes 14.
      if (in[0] == 'C' && in.compare(5, 6, "UPDATE") == 0) {
        if (take(Cut::kAckSwallowed)) return cut(l);
        // The armed cut is used up here, but Fired() turns true only when the client sends its
        // next message.
        if (take(Cut::kAfterAck)) l.cut_at_next_client_message = true;
      }
      l.to_client.append(in, 0, 1 + len);
      in.erase(0, 1 + len);
    }
  };
  // Reads what fd has; true at its end of stream (or an error).
  auto pump = [&](int fd, std::string& in) {
    char buf[65536];
    for (;;) {
      // Relies on the sockets being non-blocking: the loop ends when recv has nothing more to
      // give.
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }
  };

  for (;;) {
    // Slots 0 and 1 are the wake pipe and the listener; link k has its client at 2 + 2k and its
    // server at 3 + 2k. POLLOUT is asked for only with bytes waiting, as an idle socket is nearly
    // always writable and poll would return at once.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (Link& l : links) {
      fds.push_back({l.client, static_cast<short>(POLLIN | (l.to_client.empty() ? 0 : POLLOUT)), 0});
      fds.push_back({l.server, static_cast<short>(POLLIN | (l.to_server.empty() ? 0 : POLLOUT)), 0});
    }
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    // Connections accepted below are polled from the next round on.
    const std::size_t polled = links.size();
    if (fds[1].revents & POLLIN) {
      for (int c; (c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ++accepted_;
        if (refuse_.load()) {
          close(c);
          continue;
        }
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server_port_));
        // host_ has to be a numeric IPv4 address, since inet_pton resolves no names.
        inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          if (s >= 0) close(s);
          close(c);
          continue;
        }
        const int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Done after connect, so that connect waits and reports its result directly.
        NonBlocking(c);
        NonBlocking(s);
        links.push_back(Link{});
        links.back().client = c;
        links.back().server = s;
      }
    }
    auto l_it = links.begin();
    for (std::size_t i = 2; i < 2 + 2 * polled; i += 2, ++l_it) {
      Link& l = *l_it;
      const short client_events = fds[i].revents, server_events = fds[i + 1].revents;
      if (l.closed) continue;
      bool ended = false;
      if (client_events & (POLLIN | POLLHUP | POLLERR)) ended = pump(l.client, l.from_client);
      // pump stands before || so that the server's last bytes are read even when the client has
      // already ended.
      if (server_events & (POLLIN | POLLHUP | POLLERR)) ended = pump(l.server, l.from_server) || ended;
      from_client(l);
      if (!l.closed) from_server(l);
      flush(l, l.server, l.to_server);
      flush(l, l.client, l.to_client);
      // The end of one side ends the other, once what came before it has been passed on.
      if (ended) shut(l);
    }
    // Removal waits until the walk is over, because l_it steps through the list in parallel with
    // fds.
    links.remove_if([](const Link& l) { return l.closed; });
  }
  for (Link& l : links) shut(l);
}

}  // namespace parvex::testing
