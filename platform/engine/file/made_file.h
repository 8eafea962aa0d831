// Files the file backend makes under a temporary name before putting them in place (a new
// database, a new lock file). While its maker works on it, a made file is write-locked at
// kLockBase by the maker; a maker that was killed leaves the file behind with the lock gone, so a
// later create or check can tell a leftover from a file still being made (RemoveLeftovers).
#pragma once

#include <string>
#include <vector>

#include "platform/engine/file/os.h"

namespace parvex::engine::file {

struct MadeFile {
  os::Fd fd;
  std::string path;
};

// A new, empty file named prefix + random hex, locked as its maker's. what names the file in
// the error text when none can be made.
MadeFile MakeFile(const std::string& prefix, mode_t mode, const std::string& what);

// Removes what killed makers left beside path: files named NAME.creating-* or NAME.plk.new-*
// that no live maker locks, and their SQLite journals. Returns the files removed.
std::vector<std::string> RemoveLeftovers(const std::string& path);

}  // namespace parvex::engine::file
