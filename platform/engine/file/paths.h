// Path resolution below a folder: from a location (backend/location.h: a drive's folder, "/",
// or the current directory) and its components to the POSIX path to open, so that
// "C:\KESTRAM\SOURCE\DATA\LINDMAR.MDB" and "C:\KESTRAM\source\DATA\lindmar.mdb" open one file.
//   - ".." removes the previous component and never climbs above the location's root (or "/"),
//     except that the ".." of a symbolic link climbs from the link's target, as the kernel does
//     (so the resolved path names what the system would open). Components of the current
//     directory exist as they are and are never matched again; ".." may climb into them.
//   - Case: each component below the root (or the current directory) becomes the one entry of its
//     folder equal to it without regard to case (backend/names.h), its exact spelling included.
//     Two or more such entries (also the exact spelling beside another) throw kErrPathAmbiguous
//     naming the folder and the candidates, so that two spellings of one name can never open two
//     files. A component with no match, and everything after it, keeps the given spelling, so the
//     caller's "file not found" can name the resolved path; a folder that cannot be listed (no
//     permission, say) also keeps the given spelling.
//   - Symbolic links are otherwise followed by the system as it opens and lists folders.
//   - Resolution lists each folder on the way once (and lstat()s what it cannot list).
// Nothing is cached between calls, so a folder renamed meanwhile is seen at once. Threads: safe to
// call from several threads as long as nothing changes the environment or the current directory
// meanwhile. Processes: only looks at the file system, never changes it.
#pragma once

#include <string>
#include <string_view>

#include "platform/engine/backend/location.h"

namespace parvex::engine::file {

// The absolute POSIX path to open for a folder location. Throws parvex::Error.
std::string ResolvePath(const backend::Location& where);
// The same for a name as given (backend::Locate first); a server drive's name throws
// kErrInvalidArgument, since no file is meant.
std::string ResolvePath(std::string_view given);

}  // namespace parvex::engine::file
