// Where a database name points: the drive map. A desktop program names its database by a drive
// path ("C:\KESTRAM\SOURCE\DATA\LINDMAR.MDB") and the platform decides what the drive is:
//   - "X:\..." or "X:/..." (letter in either case; "X:name" counts from the drive's root) is on
//     drive X, mapped by the drive map (drive_map.h: the environment variable PARVEX_DRIVE_X, or
//     a line "X = VALUE" of a parvex/drives.conf). A VALUE that is an absolute folder makes the
//     drive a folder; a libpq connection URI (postgresql://... or postgres://...) makes it a
//     server drive. An unmapped C: is the folder "/"; any other unmapped letter throws
//     kErrDriveNotMapped naming the letter and how to map it, as does a mapping that is neither.
//   - Any other name is a POSIX path: absolute, or relative to the current directory (a folder).
//   - '\' and '/' both separate; empty components and "." are dropped; ".." is kept for the
//     backend to apply (a folder climbs from what the path so far really is).
// Which file or database the components then name is the backend's to resolve (file/paths.h;
// the server backend). Bad input (an empty name, a NUL character) throws kErrInvalidArgument.
// Reads the environment and the drive map files on each call: nothing is cached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parvex::engine::backend {

struct Location {
  enum class Kind { kFolder, kServer };
  struct Component {
    std::string name;
    bool taken_as_is = false;  // part of the current directory: exists as spelled
  };
  Kind kind = Kind::kFolder;
  std::string given;  // the name as given, for error texts
  // kFolder: the absolute folder the components start from ("/" or a drive's mapping, without a
  // trailing '/'), or "" for a path relative to the current directory. kServer: the drive's
  // connection URI (never shown in a text: it may carry more than a host name).
  std::string root;
  std::vector<Component> components;
  char drive = 0;  // the drive letter, upper case; 0 for a POSIX path
  std::string mapped_by;  // where the drive's mapping comes from (DriveMapping::source); "" unmapped

  // "'given'", for error texts.
  std::string Desc() const;
};

Location Locate(std::string_view given);

// Whether a drive mapping's value names a server (a libpq connection URI).
bool IsServerUri(std::string_view value);

}  // namespace parvex::engine::backend
