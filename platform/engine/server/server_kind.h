// The kind of storage of the server backend (backend/kind.h): a drive mapped to a libpq
// connection URI (postgresql://... or postgres://...) is a server drive. It takes no option of
// a new database: the server keeps its own log. Also the one reading of a URI's user
// information, for showing a URI without its password and for blanking that password out of
// the server's messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/engine/backend/backend.h"

namespace parvex::engine::server {

// The row of the table of kinds (platform/engine/kinds.def).
const backend::Kind& ServerKind();

// Where "scheme://user:password@host..." spells its user information: the authority is what
// follows "://" up to the first '/' or '?', and its user information what comes before its last
// '@' (a password that holds '@' unencoded is still all password). Offsets are into the URI;
// password is nullopt when there is no ':' before that '@'. nullopt for a URI without "://" or
// without user information.
struct UserInfo {
  std::size_t begin = 0, end = 0;  // [begin, end): "user:password", without the '@'
  std::string user;
  std::optional<std::string> password;  // as spelled (still percent-encoded)
};
std::optional<UserInfo> ReadUserInfo(std::string_view uri);

}  // namespace parvex::engine::server
