// The server backend: the databases of a server drive live on a PostgreSQL server, many of them
// in the one server database that the drive's connection URI names, each in a schema of its own
// (catalogue.h). Storage, transactions and locks are the server's: every open Database is a
// server session of its own (server_session.h), its holds and page locks are the server's
// advisory locks, and holders are named from the server's own tables (holders.h). Implements
// backend/backend.h exactly; see there for the promises, and pg.h for how long a lost
// workstation keeps its locks.
#pragma once

#include "platform/engine/backend/backend.h"

namespace parvex::engine::server {

// The process's one server backend.
backend::Backend& ServerBackend();

}  // namespace parvex::engine::server
