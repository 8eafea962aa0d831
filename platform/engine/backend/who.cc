/*
 * Collects the identity of the current process and turns identities into text for lock refusals
 * and stored records. ThisProcess puts a fallback in place of a name it cannot find, so the
 * descriptions have no gaps. TaggedWriter and WriterName are a pair: the second recognises exactly
 * the shape the first writes, so the two must change together.
 */
#include "platform/engine/backend/who.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace parvex::engine::backend {

std::optional<std::string> LoginName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  // pw_name points into buf, so it is copied before the buffer goes away.
  return std::string(found->pw_name);
}

Who Who::ThisProcess() {
  Who w;
  const uid_t uid = geteuid();
  w.user = LoginName(uid).value_or("uid " + std::to_string(uid));
  // Zero-filled and passed one byte short, so the name ends in a NUL even if it is cut off.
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

namespace {
constexpr std::string_view kTagStart = " (commit ";
}  // namespace

std::string TaggedWriter(std::string_view writer, std::string_view database_id, uint64_t attempt) {
  std::string out(writer);
  out += kTagStart;
  out += database_id;
  out += '-';
  out += std::to_string(attempt);
  out += ')';
  return out;
}

std::string WriterName(std::string_view stored) {
  // Only a tag of exactly our form is taken off, so a name that merely contains the words stays.
  const auto start = stored.rfind(kTagStart);
  if (start == std::string_view::npos || stored.empty() || stored.back() != ')') {
    return std::string(stored);
  }
  // Takes what lies between the tag's start and the closing parenthesis. In "ann (commit 3f-12)"
  // the start is 3 and the length 18 - 1 - 3 - 9 = 5, giving "3f-12".
  const std::string_view tag = stored.substr(start + kTagStart.size(),
                                             stored.size() - 1 - start - kTagStart.size());
  const auto dash = tag.find('-');
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Both sides of the first dash must be non-empty, lower-case hex before it and digits after it.
  // A database id with a dash or a capital letter would therefore leave the tag in place.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == tag.size() ||
      !std::all_of(tag.begin(), tag.begin() + static_cast<std::ptrdiff_t>(dash), hex) ||
      !std::all_of(tag.begin() + static_cast<std::ptrdiff_t>(dash) + 1, tag.end(), digit)) {
    return std::string(stored);
  }
  return std::string(stored.substr(0, start));
}

std::string DescribeHolders(const std::vector<Who>& holders, int max_listed) {
  if (holders.empty()) return "another user (not identified)";
  std::string who;
  const int listed = std::min(max_listed, static_cast<int>(holders.size()));
  for (int i = 0; i < listed; ++i) {
    if (i > 0) who += "; ";
    who += holders[static_cast<std::size_t>(i)].Describe();
  }
  // Five holders with max_listed 3 give three descriptions, then " and 2 more".
  if (static_cast<int>(holders.size()) > listed) {
    who += " and " + std::to_string(holders.size() - static_cast<std::size_t>(listed)) + " more";
  }
  return who;
}

}  // namespace parvex::engine::backend
