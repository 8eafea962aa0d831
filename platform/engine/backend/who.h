// Who a user of a database is, as every backend records it so that a refused lock can name its
// holder, and as a record keeps its last writer. Plain data.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parvex::engine::backend {

// The login name of user uid, as the system's user database has it; nullopt where it has none.
std::optional<std::string> LoginName(uid_t uid);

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

// A commit's writer as stored with the record: the writer (Who::DescribeWriter) and a tag that
// no other commit carries, " (commit <database's id>-<n>)", n counting one open Database's
// attempts. When a commit's acknowledgement is lost, the record read back says whether this very
// attempt was made: its counter one past the edit's and exactly this text as its writer.
std::string TaggedWriter(std::string_view writer, std::string_view database_id, uint64_t attempt);
// The writer as a person reads it: the stored text without its tag (older engines stored none).
std::string WriterName(std::string_view stored);

// Holders of a lock as a refusal names them: "user U on host H, program P, pid N; ...", at most
// max_listed of them, then " and K more"; "another user (not identified)" when there is none.
std::string DescribeHolders(const std::vector<Who>& holders, int max_listed);

}  // namespace parvex::engine::backend
