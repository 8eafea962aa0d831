// A tiny helper the lab's self-test runs on the lab's hosts, answering one line per command.
//
//   lab_probe file PATH        opens (creating) PATH, then reads commands from standard input:
//     lock OFF LEN | rlock OFF LEN   F_OFD_SETLK write / read lock: "ok", or "refused START LEN"
//                                    (the conflicting range F_OFD_GETLK reports)
//     unlock OFF LEN                 "ok"
//     write OFF TEXT                 pwrite then fsync: "ok"
//     read OFF LEN                   "data TEXT"
//   lab_probe connect IP PORT MS  a TCP connect with a deadline: "connected" or "failed TEXT"
//
// A failed system call answers "error TEXT" and the probe goes on; bad usage exits with 2.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

namespace {

void Answer(const std::string& line) { std::cout << line << std::endl; }

std::string ErrorText() { return std::string("error ") + std::strerror(errno); }

std::string Lock(int fd, short type, off_t start, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return "ok";
  if (errno != EAGAIN && errno != EACCES) return ErrorText();
  struct flock probe {};
  probe.l_type = type;
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = len;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return ErrorText();
  return "refused " + std::to_string(probe.l_start) + " " + std::to_string(probe.l_len);
}

int FileSession(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    Answer(ErrorText());
    return 1;
  }
  Answer("open");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    long long off = -1, len = -1;
    in >> command >> off;
    if (command == "write") {
      std::string text;
      in >> text;
      if (off < 0 || text.empty()) {
        Answer("error usage: write OFF TEXT");
      } else if (pwrite(fd, text.data(), text.size(), off) != static_cast<ssize_t>(text.size()) ||
                 fsync(fd) != 0) {
        Answer(ErrorText());
      } else {
        Answer("ok");
      }
      continue;
    }
    in >> len;
    if (off < 0 || len <= 0) {
      Answer("error usage: " + line);
    } else if (command == "lock" || command == "rlock" || command == "unlock") {
      short type = command == "lock" ? F_WRLCK : command == "rlock" ? F_RDLCK : F_UNLCK;
      Answer(Lock(fd, type, off, len));
    } else if (command == "read") {
      std::string data(static_cast<size_t>(len), '\0');
      ssize_t n = pread(fd, data.data(), data.size(), off);
      if (n < 0) {
        Answer(ErrorText());
      } else {
        data.resize(static_cast<size_t>(n));
        Answer("data " + data);
      }
    } else {
      Answer("error unknown command: " + line);
    }
  }
  return 0;
}

int Connect(const char* ip, int port, int timeout_ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
    Answer("failed bad address");
    return 2;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Answer("failed " + std::string(std::strerror(errno)));
    return 1;
  }
  int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    r = poll(&p, 1, timeout_ms);
    if (r == 0) {
      Answer("failed timed out");
      return 1;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
    errno = err;
    r = err == 0 ? 0 : -1;
  }
  Answer(r == 0 ? "connected" : "failed " + std::string(std::strerror(errno)));
  close(fd);
  return r == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "file" && argc == 3) return FileSession(argv[2]);
  if (mode == "connect" && argc == 5) return Connect(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::cerr << "usage: lab_probe file PATH | lab_probe connect IP PORT TIMEOUT_MS\n";
  return 2;
}
