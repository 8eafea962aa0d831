// Path resolution below a folder, names matched without regard to case.
#include "platform/engine/file/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/engine/backend/errors.h"
#include "platform/engine/backend/names.h"
#include "platform/engine/file/folder_kind.h"
#include "platform/engine/file/os.h"

namespace parvex::engine::file {

using namespace backend;

namespace {

std::string Join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string Parent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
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
    list += Quoted(names[k]);
  }
  throw MakeError(kErrPathAmbiguous, Quoted(given) + ": in the folder " + Quoted(folder) + ", " + list +
                                         (names.size() == 2 ? " both" : " all") + " match " +
                                         Quoted(wanted) + " without regard to case");
}

}  // namespace

std::string ResolvePath(std::string_view given) {
  const Location where = Locate(given);
  if (where.kind != &FolderKind()) {
    throw MakeError(kErrInvalidArgument,
                    where.Desc() + " is on a " + std::string(where.kind->Name()) + " drive, not in a folder");
  }
  return ResolvePath(where);
}

std::string ResolvePath(const Location& where) {
  std::string_view given = where.given;
  struct {
    std::string root;
    std::vector<Location::Component> components;
  } start{where.root, {}};
  if (start.root.empty()) {
    // Relative to the current directory, whose components exist as they are (a backslash in
    // them is part of a name); ".." may climb into them.
    const auto cwd = os::CurrentDirectory();
    if (!cwd) throw ErrnoError("getcwd", "the current directory", errno);
    start.root = "/";
    for (std::size_t i = 0; i < cwd->size();) {
      const std::size_t end = std::min(cwd->find('/', i), cwd->size());
      if (end > i) start.components.push_back(Location::Component{cwd->substr(i, end - i), true});
      i = end + 1;
    }
  }
  start.components.insert(start.components.end(), where.components.begin(), where.components.end());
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
  for (const Location::Component& c : start.components) {
    if (c.name == "..") {
      if (below.empty()) continue;  // the root's parent is the root, as for "/"
      // As the kernel climbs: from what the path so far really is. A symbolic link's ".." is
      // the parent of the link's target, not the folder holding the link.
      if (!missing() && os::Lstat(here(), &st) == 0 && S_ISLNK(st.st_mode)) {
        const auto real = os::RealPath(here());
        if (!real) throw ErrnoError("realpath", Quoted(here()), errno);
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

}  // namespace parvex::engine::file
