// Path resolution: drive letters, both separators, and names matched without regard to case.
#include "platform/engine/paths.h"
#include "platform/engine/text.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/errors.h"
#include "shared/engine/engine_errors.h"

namespace parvex::engine::detail {
namespace {

// One component of the path after "." and ".." are applied. Components of the current directory
// exist as spelled and are never matched again.
struct Component {
  std::string name;
  bool taken_as_is = false;
};

// Where resolution starts: an absolute folder (a drive's mapping or "/") and the components
// below it. ".." never removes the root itself.
struct Start {
  std::string root;
  std::vector<Component> components;
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

std::string Join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Splits on both separators, skipping empty components and ".", and applying "..".
void AppendComponents(std::string_view text, std::vector<Component>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view part = text.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(Component{std::string(part), false});
  }
}

std::string CurrentDirectory() {
  // glibc allocates a buffer of the right size when given none.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) throw ErrnoError("getcwd", "the current directory", errno);
  return std::string(cwd.get());
}

// A drive's root folder: PARVEX_DRIVE_<letter>, or "/" for C: when that is unset.
std::string DriveRoot(std::string_view given, char letter) {
  const char upper = ToUpperAscii(letter);
  std::string variable = "PARVEX_DRIVE_";
  variable += upper;
  std::string drive(1, upper);
  drive += ':';
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || *value == '\0') {
    if (upper == 'C') return "/";
    throw MakeError(kErrDriveNotMapped, Quoted(given) + " is on drive " + drive + ", which is not mapped; set " +
                                            variable + " to the folder that stands for drive " + drive);
  }
  std::string root(value);
  if (root.front() != '/') {
    throw MakeError(kErrDriveNotMapped, Quoted(given) + " is on drive " + drive + ", but " + variable + " is " +
                                            Quoted(root) + ", which is not an absolute path");
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

Start ParseStart(std::string_view given) {
  Start start;
  if (given.size() >= 2 && IsAsciiLetter(given[0]) && given[1] == ':') {
    start.root = DriveRoot(given, given[0]);
    AppendComponents(given.substr(2), start.components);
    return start;
  }
  start.root = "/";
  if (!IsSeparator(given.front())) {
    // The current directory's components exist as they are (a backslash in them is part of a
    // name); ".." may climb into them.
    const std::string cwd = CurrentDirectory();
    for (std::size_t i = 0; i < cwd.size();) {
      const std::size_t end = std::min(cwd.find('/', i), cwd.size());
      if (end > i) start.components.push_back(Component{cwd.substr(i, end - i), true});
      i = end + 1;
    }
  }
  AppendComponents(given, start.components);
  return start;
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Finds the one entry of folder equal to wanted without regard to case. A folder that cannot be
// listed (no read permission, say) finds nothing: the given spelling then stands, and opening it
// reports the real failure.
bool FindWithoutCase(std::string_view given, const std::string& folder, const std::string& wanted,
                      std::string& found) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (dir == nullptr) return false;
  const std::string folded = FoldName(wanted);
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (name == wanted) {
      // Created since the exact lookup: the exact spelling still wins.
      found = wanted;
      return true;
    }
    if (FoldName(name) == folded) candidates.emplace_back(name);
  }
  if (candidates.empty()) return false;
  if (candidates.size() == 1) {
    found = std::move(candidates.front());
    return true;
  }
  std::sort(candidates.begin(), candidates.end());
  std::string list;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (k > 0) list += k + 1 == candidates.size() ? " and " : ", ";
    list += Quoted(candidates[k]);
  }
  throw MakeError(kErrPathAmbiguous, Quoted(given) + ": in the folder " + Quoted(folder) + ", " + list +
                                         (candidates.size() == 2 ? " both" : " all") + " match " +
                                         Quoted(wanted) + " without regard to case");
}

}  // namespace

std::string ResolvePath(std::string_view given) {
  if (given.empty()) throw MakeError(kErrInvalidArgument, "the database path is empty");
  if (given.find('\0') != std::string_view::npos) {
    throw MakeError(kErrInvalidArgument, "the database path holds a NUL character");
  }
  const Start start = ParseStart(given);

  std::string exact = start.root;
  for (const Component& c : start.components) exact = Join(exact, c.name);
  struct stat st {};
  // Fast path: when the whole exact spelling exists, every folder on the way exists as spelled.
  if (::lstat(exact.c_str(), &st) == 0) return exact;

  std::string resolved = start.root;
  bool missing = false;
  for (const Component& c : start.components) {
    if (c.taken_as_is || missing) {
      resolved = Join(resolved, c.name);
      continue;
    }
    std::string candidate = Join(resolved, c.name);
    if (::lstat(candidate.c_str(), &st) == 0) {
      resolved = std::move(candidate);
      continue;
    }
    // Only ENOENT means "no entry of this spelling", worth a listing. Anything else (a file where
    // a folder should be, a folder that may not be searched) means nothing below can be found.
    const int lstat_error = errno;
    std::string found;
    if (lstat_error == ENOENT && FindWithoutCase(given, resolved, c.name, found)) {
      resolved = Join(resolved, found);
      continue;
    }
    resolved = std::move(candidate);
    missing = true;
  }
  return resolved;
}

}  // namespace parvex::engine::detail
