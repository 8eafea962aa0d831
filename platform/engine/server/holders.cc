/*
 * Finds which other sessions hold advisory locks in a range of class keys and turns them into
 * text. The query gives one Holder per lock, so a session may recur. The text step then names each
 * server process once.
 */
#include "platform/engine/server/holders.h"

#include <set>

namespace parvex::engine::server {

std::vector<Holder> LocksOfOthers(Connection& c, int32_t first_class, int32_t last_class) {
  // pg_locks covers the whole server and lists waiting requests too, hence the filters on database
  // and l.granted. The left join keeps a lock whose session has no activity row; its name and
  // start time stay at their defaults.
  Result r = c.Exec(
      "SELECT l.pid, l.classid::bigint, l.objid::bigint, l.mode = 'ExclusiveLock', a.application_name,"
      " pg_catalog.floor(pg_catalog.date_part('epoch', a.backend_start))::bigint"
      " FROM pg_catalog.pg_locks AS l LEFT JOIN pg_catalog.pg_stat_activity AS a ON a.pid = l.pid"
      " WHERE l.locktype = 'advisory' AND l.objsubid = 2 AND l.granted"
      " AND l.database = (SELECT oid FROM pg_catalog.pg_database"
      "                   WHERE datname = pg_catalog.current_database())"
      " AND l.classid::bigint BETWEEN $1 AND $2 AND l.pid <> pg_catalog.pg_backend_pid()"
      " ORDER BY l.pid, l.classid, l.objid",
      Params().Int(first_class).Int(last_class), "asking the server who holds locks");
  std::vector<Holder> out;
  for (int i = 0; i < r.Rows(); ++i) {
    Holder h;
    h.pid = r.Int(i, 0);
    // objid is an oid (unsigned); ours are all below 2^31.
    h.classid = static_cast<int32_t>(r.Int(i, 1));
    h.objid = static_cast<int32_t>(r.Int(i, 2));
    h.exclusive = r.Bool(i, 3);
    if (!r.IsNull(i, 4)) h.name = ReadApplicationName(r.Text(i, 4));
    if (!r.IsNull(i, 5)) h.opened = r.Int(i, 5);
    out.push_back(std::move(h));
  }
  return out;
}

std::string DescribeHolders(const std::vector<Holder>& holders, int max_listed) {
  std::set<int64_t> seen;
  std::vector<backend::Who> named;
  for (const Holder& h : holders) {
    // The name is tested first, so nameless holders never enter seen; a session with three locks
    // is named at its first row.
    if (h.name && seen.insert(h.pid).second) named.push_back(h.name->who);
  }
  return backend::DescribeHolders(named, max_listed);
}

}  // namespace parvex::engine::server
