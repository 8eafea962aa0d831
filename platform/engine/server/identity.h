// How the server backend names things on the server: a database by the folded path below its
// drive, a session by its application_name (who it is, for naming lock holders), and every
// hold and lock by an advisory lock key. Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/engine/backend/location.h"
#include "platform/engine/backend/who.h"

namespace parvex::engine::server {

// The path below the drive, each name folded (backend/names.h) and ".." applied, joined with
// '/': "kestram/source/data/lindmar.mdb" for both C:\KESTRAM\SOURCE\DATA\LINDMAR.MDB and
// C:\KESTRAM\source\DATA\lindmar.mdb, so that names match without regard to case, and no two
// databases can differ by case alone. Throws kErrInvalidArgument for a path naming no database.
std::string ServerPath(const backend::Location& where);

// ---------------------------------------------------------------------------------------------
// Who holds a lock. The server knows a session's role and (on TCP) its address, but not the
// workstation's name, the program or its process id, so each session says them in its
// application_name, which pg_stat_activity shows to every user:
//     pvx/<pid>/<w|r>/<user>/<host>/<program>
// Every byte outside [A-Za-z0-9._-] is written %XX (the server keeps printable ASCII only).
// The server keeps 63 bytes: the pid and the mode always fit, and when the names do not, the
// longest is cut (at a whole character) and marked with a final '~' until they do.
// ---------------------------------------------------------------------------------------------
inline constexpr std::size_t kApplicationNameMax = 63;

std::string ApplicationName(const backend::Who& who, bool read_only);

struct SessionName {
  backend::Who who;  // a cut name ends in "..."
  bool read_only = false;
};
// nullopt for a name that is not one of ours.
std::optional<SessionName> ReadApplicationName(std::string_view name);

// ---------------------------------------------------------------------------------------------
// The advisory lock keys, in the two-int form (pg_locks shows them with objsubid 2, apart from
// the one-bigint form others use more often):
//     classid = database id * 256 + table id   (table 0: the database itself)
//     objid   = what is locked:
//       database (table 0):  0 the open hold: shared = shared use, exclusive = exclusive use
//       table T:             0..3 the holds (read, write, deny read, deny write), taken shared;
//                            4 the mutex under which holds are checked and taken (parvex.take_holds)
//                            16 + P page P's lock, exclusive
//     classid 0, objid 1: the mutex under which the catalogue is made.
// Database ids come from the catalogue and tables from each database's own: the keys of two
// databases never meet, and none of them is 0.
// ---------------------------------------------------------------------------------------------
inline constexpr int64_t kMaxDatabaseId = (int64_t{1} << 23) - 1;
inline constexpr int64_t kMaxTableId = 255;
inline constexpr int32_t kOpenObject = 0;
inline constexpr int32_t kHoldMutexObject = 4;
inline constexpr int32_t kPageObjectBase = 16;
inline constexpr int64_t kMaxPage = INT32_MAX - kPageObjectBase;
inline constexpr int32_t kCatalogueClass = 0;
inline constexpr int32_t kCatalogueMutexObject = 1;

inline int32_t DatabaseClass(int64_t database) { return static_cast<int32_t>(database << 8); }
inline int32_t TableClass(int64_t database, int64_t table) {
  return static_cast<int32_t>((database << 8) | table);
}
inline int32_t PageObject(int64_t page) { return static_cast<int32_t>(kPageObjectBase + page); }

}  // namespace parvex::engine::server
