// The drive map: which folder or server each drive letter stands for, and where that was said.
// Per letter, the first of these wins:
//   1. the environment: PARVEX_DRIVE_X (X the upper-case letter), when set and not empty;
//   2. the files parvex/drives.conf in the XDG configuration folders: $XDG_CONFIG_HOME
//      (~/.config when unset or not absolute), then each folder of $XDG_CONFIG_DIRS (/etc/xdg
//      when unset), then /etc/parvex/drives.conf, where earlier versions looked; the first file
//      that maps a letter wins over later ones.
// A file holds one mapping a line, "X = TARGET" (the earlier "X: TARGET" reads the same): a
// letter A to Z in either case, and a TARGET that a kind of storage claims (kind.h: an absolute
// folder, a server's connection URI, ...). Blank lines are ignored, and so is
// everything from a '#' that begins the line or follows a blank. A missing file is skipped.
// Anything else - a line of another form, a relative folder, a letter mapped twice in one file,
// a file that exists but cannot be read - is refused with kErrDriveNotMapped naming the file and
// the line: a user who wrote a drive map must learn that it is not in force, not find that it
// maps nothing. (The environment's values are checked where they are used, by Locate.)
// Reads the environment and the files on each call: nothing is cached.
// (Locate, in location.h, reads the map for the drive of each drive path.)
#pragma once

#include <string>
#include <vector>

#include "shared/error.h"

namespace parvex::engine::backend {

struct Location;

struct DriveMapping {
  char drive = 0;      // upper case
  std::string target;  // a folder or a connection URI, as written
  std::string source;  // "PARVEX_DRIVE_C", or "/home/u/.config/parvex/drives.conf line 2"
};

struct DriveMap {
  std::vector<DriveMapping> mappings;  // one a letter at most, in letter order
  std::vector<std::string> files;      // the drives.conf files looked for, in order
  const DriveMapping* Find(char drive) const;
};

// The whole map; or, given a drive, enough of it to map that drive (the files after the first
// that maps it are not read, so a fault there does not stop this drive).
DriveMap ReadDriveMap(char drive = 0);

// A mapping's target for a text, as the kind that claims it shows it: without what may be secret
// (a server URI without its password and its parameters); a target no kind claims as it is.
std::string ShownTarget(const std::string& target);

// How to map drive (an upper-case letter), for the texts that tell a user to: the variable, the
// line of a drives.conf and where it goes, and `parvex-db drives`.
std::string HowToMapDrive(char drive);

// What to tell a user whose database on a drive path was not found: which mapping was used and
// from where, and how to set one (" Drive C: is ..."); "" for a POSIX path.
std::string DriveMapHint(const Location& where);

// e, with DriveMapHint(where) after its description when e says that the database on a drive
// path was not found (kErrFileNotFound); else e itself.
parvex::Error WithDriveMapHint(const parvex::Error& e, const Location& where);

}  // namespace parvex::engine::backend
