/*
 * Picks the backend by location kind: a server location gets the server backend, every other kind
 * the file backend.
 */
#include "platform/engine/core/backends.h"

#include "platform/engine/file/file_backend.h"
#include "platform/engine/server/server_backend.h"

namespace parvex::engine::detail {

backend::Backend& BackendFor(const backend::Location& where) {
  if (where.kind == backend::Location::Kind::kServer) return server::ServerBackend();
  return file::FileBackend();
}

}  // namespace parvex::engine::detail
