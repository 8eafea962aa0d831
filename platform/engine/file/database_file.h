// Opening a database file the engine's way, for the engine API and the admin functions alike:
// the name resolved (drive letters, case, symbolic links), the file checked without being
// changed, the engine's own descriptor of it opened for the locks, the SQLite connection proven
// to be on the very same file, and this user's session taken (registry record, session slot,
// open hold).
//
// A DatabaseFile owns the connection and the locks; destroying it closes both (the locks' last
// descriptor only once the process has no connection to the file left: file_users.h). Not
// thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/engine/backend/backend.h"
#include "platform/engine/file/db_locks.h"
#include "platform/engine/file/store.h"

namespace parvex::engine::file {

struct DatabaseFile {
  std::string given;      // the name as given
  std::string resolved;   // after drive letters and case
  std::string canonical;  // after symbolic links: the file SQLite opens, the registry beside it
  std::string desc;       // "'given' (resolved to '...')", for error texts
  std::unique_ptr<DbLocks> locks;
  std::unique_ptr<Store> store;
};

// Throws the engine's error for a missing, unreadable, foreign, damaged or busy file, a file with
// a second name, or a lock file, journal or log beside it that cannot be trusted; the file is left
// untouched. A lock file whose permissions only cost names is no error: locks->registry_problem()
// says what is wrong with it, for the caller to tell.
DatabaseFile OpenDatabaseFile(const backend::Location& where, const backend::OpenRequest& request);

// The locks of a database file, to look at who holds what without taking part: no session, no
// hold, and the lock file only read (and checked to be this database's).
struct InspectedFile {
  std::string resolved, canonical;
  std::unique_ptr<DbLocks> locks;
  std::unique_ptr<Store> store;  // read-only
};
InspectedFile InspectDatabaseFile(const backend::Location& where);

}  // namespace parvex::engine::file
