// Path resolution: from a database name as a desktop program spells it to the POSIX path to open.
//
// ResolvePath promises one absolute POSIX path for a given name, so that
// "C:\KESTRAM\SOURCE\DATA\LINDMAR.MDB" and "C:\KESTRAM\source\DATA\lindmar.mdb" open one file.
//   - Drive letters: "X:\..." or "X:/..." (letter in either case) starts at the folder named by the
//     environment variable PARVEX_DRIVE_X (upper-case letter). An unset or empty PARVEX_DRIVE_C
//     means "/"; any other unset letter throws kErrDriveNotMapped naming the letter and the
//     variable. A mapping must be an absolute path. "X:name" (drive-relative) counts from the
//     drive's root. Any name of one ASCII letter and a colon first is a drive path.
//   - Separators: '\' and '/' both separate, in drive paths and POSIX paths alike (a database name
//     never holds a backslash). Empty components are skipped.
//   - "." is skipped; ".." removes the previous component and never climbs above the drive's root
//     (or "/"), except that the ".." of a symbolic link climbs from the link's target, as the
//     kernel does (so the resolved path names what the system would open).
//   - Relative POSIX names count from the current directory, which is taken as it is (a current
//     directory that no longer exists throws the engine's error for getcwd's errno).
//   - Case: each component below the root (or the current directory) becomes the one entry of its
//     folder equal to it without regard to case (ASCII, Latin-1, Latin Extended-A, basic Greek and
//     Cyrillic letters; other bytes compare exactly), its exact spelling included. Two or more
//     such entries (also the exact spelling beside another) throw kErrPathAmbiguous naming the
//     folder and the candidates, so that two spellings of one name can never open two files. A
//     component with no match, and everything after it, keeps the given spelling, so the caller's
//     "file not found" can name the resolved path; a folder that cannot be listed (no permission,
//     say) also keeps the given spelling.
//   - Symbolic links are followed by the system as it opens and lists folders; they are never
//     read or rewritten here.
//   - Resolution lists each folder on the way once (and lstat()s what it cannot list).
// Other bad input (an empty name, a NUL character) throws kErrInvalidArgument. Nothing is cached
// between calls, so a folder renamed meanwhile is seen at once. Threads: safe to call from several
// threads as long as nothing changes the environment or the current directory meanwhile.
// Processes: only looks at the file system, never changes it.
#pragma once

#include <string>
#include <string_view>

namespace parvex::engine::detail {

// The absolute POSIX path to open for the database name given (see above). Throws parvex::Error.
std::string ResolvePath(std::string_view given);

}  // namespace parvex::engine::detail
