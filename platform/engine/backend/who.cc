#include "platform/engine/backend/who.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace parvex::engine::backend {

Who Who::ThisProcess() {
  Who w;
  const uid_t uid = geteuid();
  char buf[4096];
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    w.user = found->pw_name;
  } else {
    w.user = "uid " + std::to_string(uid);
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) w.host = host;
  if (w.host.empty()) w.host = "unknown";
  std::ifstream comm("/proc/self/comm");
  std::getline(comm, w.program);
  if (w.program.empty()) w.program = "unknown";
  w.pid = getpid();
  return w;
}

std::string Who::Describe() const { return DescribeWriter() + ", pid " + std::to_string(pid); }

std::string Who::DescribeWriter() const {
  return "user " + user + " on host " + host + ", program " + program;
}

std::string DescribeHolders(const std::vector<Who>& holders, int max_listed) {
  if (holders.empty()) return "another user (not identified)";
  std::string who;
  const int listed = std::min(max_listed, static_cast<int>(holders.size()));
  for (int i = 0; i < listed; ++i) {
    if (i > 0) who += "; ";
    who += holders[static_cast<std::size_t>(i)].Describe();
  }
  if (static_cast<int>(holders.size()) > listed) {
    who += " and " + std::to_string(holders.size() - static_cast<std::size_t>(listed)) + " more";
  }
  return who;
}

}  // namespace parvex::engine::backend
