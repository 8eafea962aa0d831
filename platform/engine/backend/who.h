// Who a user of a database is, as every backend records it so that a refused lock can name its
// holder, and as a record keeps its last writer. Plain data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace parvex::engine::backend {

struct Who {
  std::string user, host, program;
  int64_t pid = 0;

  // This process: the effective user's name, the host name, the program's name, the pid.
  static Who ThisProcess();
  // "user U on host H, program P, pid N".
  std::string Describe() const;
  // "user U on host H, program P": who made a record's last change.
  std::string DescribeWriter() const;
};

// Holders of a lock as a refusal names them: "user U on host H, program P, pid N; ...", at most
// max_listed of them, then " and K more"; "another user (not identified)" when there is none.
std::string DescribeHolders(const std::vector<Who>& holders, int max_listed);

}  // namespace parvex::engine::backend
