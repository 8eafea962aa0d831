#include "platform/engine/core/backends.h"

#include "platform/engine/backend/errors.h"
#include "platform/engine/file/file_backend.h"

namespace parvex::engine::detail {

backend::Backend& BackendFor(const backend::Location& where) {
  if (where.kind == backend::Location::Kind::kServer) {
    throw backend::MakeError(kErrInvalidArgument,
                             where.Desc() + " is on a server drive, which this engine cannot open");
  }
  return file::FileBackend();
}

}  // namespace parvex::engine::detail
