// How the tests reach the server kind (testing/storage.h), and what the server's own cases need
// of a place beyond that: its server, and the schema that holds a database, for changing it
// behind the engine's back.
#pragma once

#include <string>

#include "testing/pg_server.h"
#include "testing/storage.h"

namespace parvex::engine::server {

// The server of a place of the server kind; throws std::logic_error for another kind's place.
::parvex::testing::PgServer& ServerOf(const ::parvex::testing::TestPlace& place);

// The schema that holds the database at path on a place of the server kind ("parvex_<id>").
std::string SchemaOf(const ::parvex::testing::TestPlace& place, const std::string& path);

}  // namespace parvex::engine::server
