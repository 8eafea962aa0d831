// Who holds the server's advisory locks of a database: pg_locks joined with pg_stat_activity,
// the server's own record of every live session's locks, named by each session's
// application_name (identity.h). Nothing is kept of our own, so nothing can go stale: a
// session that ended holds nothing and is not listed. Not thread-safe (one Connection).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/server/identity.h"
#include "platform/engine/server/pg.h"

namespace parvex::engine::server {

struct Holder {
  int64_t pid = 0;  // the server's process for the session
  int32_t classid = 0, objid = 0;
  bool exclusive = false;
  int64_t opened = 0;  // when the server's session began, seconds since 1970; 0 if unknown
  std::optional<SessionName> name;  // nullopt: not a session of ours (or one that names nobody)
};

// The granted advisory locks, in the two-int form, that sessions other than this connection's
// hold with classid in [first_class, last_class] in this server database.
std::vector<Holder> LocksOfOthers(Connection& c, int32_t first_class, int32_t last_class);

// The holders as a refusal names them (backend/who.h), each session once; those that name
// nobody are left out.
std::string DescribeHolders(const std::vector<Holder>& holders, int max_listed);

}  // namespace parvex::engine::server
