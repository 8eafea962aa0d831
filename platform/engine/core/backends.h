// The backends the engine knows, chosen by the kind of a database's location: a folder goes to
// the file backend, a server drive to the server backend. The core and the admin functions reach
// storage only through this.
#pragma once

#include "platform/engine/backend/backend.h"

namespace parvex::engine::detail {

backend::Backend& BackendFor(const backend::Location& where);

}  // namespace parvex::engine::detail
