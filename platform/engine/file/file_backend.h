// The file backend: a database is one SQLite file in a folder (store.h), its locks are byte-range
// locks on that file (db_locks.h), and who holds what is written in the lock file beside it
// (session_registry.h). What a folder location names is resolved by paths.h; every system call
// goes through os.h. Implements backend/backend.h exactly; see there for the promises.
#pragma once

#include "platform/engine/backend/backend.h"

namespace parvex::engine::file {

// The process's one file backend.
backend::Backend& FileBackend();

}  // namespace parvex::engine::file
