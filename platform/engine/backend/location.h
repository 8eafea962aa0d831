// Where a database name points: the drive map. A desktop program names its database by a drive
// path ("C:\KESTRAM\SOURCE\DATA\LINDMAR.MDB") and the platform decides what the drive is:
//   - "X:\..." or "X:/..." (letter in either case; "X:name" counts from the drive's root) is on
//     drive X, mapped by the drive map (drive_map.h: the environment variable PARVEX_DRIVE_X, or
//     a line "X = VALUE" of a parvex/drives.conf). The kind of storage that claims VALUE (kind.h:
//     an absolute folder, a server's connection URI, ...) is the drive's kind. An unmapped C: is
//     the root folder "/" of the kind that takes paths; any other unmapped letter throws
//     kErrDriveNotMapped naming the letter and how to map it, as does a mapping no kind claims.
//   - Any other name is a POSIX path of the kind that takes paths: absolute, or relative to the
//     current directory.
//   - '\' and '/' both separate; empty components and "." are dropped; ".." is kept for the
//     backend to apply (a folder climbs from what the path so far really is).
// Which file or database the components then name is the kind's backend's to resolve. Bad input
// (an empty name, a NUL character) throws kErrInvalidArgument.
// Reads the environment and the drive map files on each call: nothing is cached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/backend/kind.h"

namespace parvex::engine::backend {

struct Location {
  struct Component {
    std::string name;
    bool taken_as_is = false;  // part of the current directory: exists as spelled
  };
  const Kind* kind = nullptr;  // the kind of storage the name is on (Locate always sets it)
  std::string given;  // the name as given, for error texts
  // What the components start from, as the kind reads it (Kind::Root): for the kind that takes
  // paths an absolute folder ("/" or a drive's mapping, without a trailing '/'), or "" for a
  // path relative to the current directory; for a server drive its connection URI. Never shown
  // in a text as it is (Kind::StandsFor says what it is): it may carry a secret.
  std::string root;
  std::vector<Component> components;
  char drive = 0;  // the drive letter, upper case; 0 for a POSIX path
  std::string mapped_by;  // where the drive's mapping comes from (DriveMapping::source); "" unmapped

  // "'given'", for error texts.
  std::string Desc() const;
};

Location Locate(std::string_view given);

}  // namespace parvex::engine::backend
