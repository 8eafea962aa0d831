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
#include "platform/engine/os.h"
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

std::string DoubleQuoted(std::string_view text) {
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

// Splits on both separators, skipping empty components and "."; ".." stays, to be applied while
// walking (it climbs from what the path so far really is).
void AppendComponents(std::string_view text, std::vector<Component>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view part = text.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    out.push_back(Component{std::string(part), false});
  }
}

std::string CurrentDirectory() {
  const auto cwd = os::CurrentDirectory();
  if (!cwd) throw ErrnoError("getcwd", "the current directory", errno);
  return *cwd;
}

std::string Parent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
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
    throw MakeError(kErrDriveNotMapped, DoubleQuoted(given) + " is on drive " + drive + ", which is not mapped; set " +
                                            variable + " to the folder that stands for drive " + drive);
  }
  std::string root(value);
  if (root.front() != '/') {
    throw MakeError(kErrDriveNotMapped, DoubleQuoted(given) + " is on drive " + drive + ", but " + variable + " is " +
                                            DoubleQuoted(root) + ", which is not an absolute path");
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

// The entries of folder equal to wanted without regard to case, the exact spelling among them
// when it is there. A folder that cannot be listed (no read permission, say) gives nothing:
// the given spelling then stands, and opening it reports the real failure.
std::vector<std::string> CaseMatches(const std::string& folder, const std::string& wanted) {
  std::vector<std::string> found;
  DIR* dir = os::OpenDir(folder);
  if (dir == nullptr) return found;
  const std::string folded = FoldName(wanted);
  while (const dirent* entry = os::ReadDir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (name == wanted || FoldName(name) == folded) found.emplace_back(name);
  }
  os::CloseDir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

[[noreturn]] void ThrowAmbiguous(std::string_view given, const std::string& folder,
                                 const std::string& wanted, const std::vector<std::string>& names) {
  std::string list;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) list += k + 1 == names.size() ? " and " : ", ";
    list += DoubleQuoted(names[k]);
  }
  throw MakeError(kErrPathAmbiguous, DoubleQuoted(given) + ": in the folder " + DoubleQuoted(folder) + ", " + list +
                                         (names.size() == 2 ? " both" : " all") + " match " +
                                         DoubleQuoted(wanted) + " without regard to case");
}

}  // namespace

std::string ResolvePath(std::string_view given) {
  if (given.empty()) throw MakeError(kErrInvalidArgument, "the database path is empty");
  if (given.find('\0') != std::string_view::npos) {
    throw MakeError(kErrInvalidArgument, "the database path holds a NUL character");
  }
  const Start start = ParseStart(given);

  // The walk so far: each component's resolved path, and whether it (or one before it) is
  // missing; ".." never climbs above the first.
  struct Step {
    std::string path;
    bool missing;
  };
  std::vector<Step> below;
  auto here = [&] { return below.empty() ? start.root : below.back().path; };
  auto missing = [&] { return !below.empty() && below.back().missing; };
  struct stat st {};
  for (const Component& c : start.components) {
    if (c.name == "..") {
      if (below.empty()) continue;  // the root's parent is the root, as for "/"
      // As the kernel climbs: from what the path so far really is. A symbolic link's ".." is
      // the parent of the link's target, not the folder holding the link.
      if (!missing() && os::Lstat(here(), &st) == 0 && S_ISLNK(st.st_mode)) {
        const auto real = os::RealPath(here());
        if (!real) throw ErrnoError("realpath", DoubleQuoted(here()), errno);
        below.clear();
        const std::string parent = Parent(*real);
        for (std::size_t at = parent.find('/', 1);; at = parent.find('/', at + 1)) {
          below.push_back(Step{parent.substr(0, at), false});
          if (at == std::string::npos) break;
        }
        if (parent == "/") below.clear();
        continue;
      }
      below.pop_back();
      continue;
    }
    const std::string folder = here();
    if (c.taken_as_is || missing()) {
      below.push_back(Step{Join(folder, c.name), missing()});
      continue;
    }
    // Every component is compared with its folder's entries: when another entry equals it
    // without regard to case, even beside the exact spelling, the name is ambiguous, so that two
    // programs spelling one name differently can never open two different files.
    const std::vector<std::string> matches = CaseMatches(folder, c.name);
    if (matches.size() > 1) ThrowAmbiguous(given, folder, c.name, matches);
    if (matches.size() == 1) {
      below.push_back(Step{Join(folder, matches.front()), false});
      continue;
    }
    // No listing (or no match): the given spelling, if the system finds it; else nothing below
    // it can be found either.
    const std::string path = Join(folder, c.name);
    below.push_back(Step{path, os::Lstat(path, &st) != 0});
  }
  const std::string resolved = here();
  return resolved;
}

}  // namespace parvex::engine::detail
