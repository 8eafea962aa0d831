#include "platform/engine/server/server_backend.h"

#include <algorithm>
#include <map>

#include "platform/engine/backend/check.h"
#include "platform/engine/backend/errors.h"
#include "platform/engine/server/catalogue.h"
#include "platform/engine/server/holders.h"
#include "platform/engine/server/identity.h"
#include "platform/engine/server/server_session.h"

namespace parvex::engine::server {

using namespace backend;

namespace {

constexpr int kCheckBatch = 4096;

// A connection of the admin functions' own, which takes no lock.
std::unique_ptr<Connection> Look(const Location& where, const ServerAddress& address) {
  return std::make_unique<Connection>(where.root, address,
                                      Connection::Settings{ApplicationName(Who::ThisProcess(), true), true});
}

class ServerBackendImpl : public Backend {
 public:
  std::unique_ptr<Session> Open(const Location& where, const OpenRequest& request) override {
    return std::make_unique<ServerSession>(where, request);
  }
  void Create(const Location& where, const CreatePlan& plan) override;
  std::vector<SessionInfo> ListSessions(const Location& where, UnlistedSessions* unlisted) override;
  std::vector<TablePages> ListPages(const Location& where, std::string* where_found) override;
  CheckReport Check(const Location& where) override;
};

void ServerBackendImpl::Create(const Location& where, const CreatePlan& plan) {
  auto storable = [&](const parvex::Value& v) {
    if (v && v->find('\0') != std::string::npos) {
      throw MakeError(kErrInvalidText, "a value for " + where.Desc() +
                                           " holds the character U+0000, which a server drive cannot store");
    }
  };
  for (const parvex::Value& v : plan.values) storable(v);
  for (const Row& r : plan.rows) {
    for (const parvex::Value& v : r.values) storable(v);
  }
  const ServerAddress address = ReadAddress(where.root, where.Desc());
  const std::string path = ServerPath(where);
  Connection c(where.root, address, Connection::Settings{ApplicationName(Who::ThisProcess(), false), false});
  CreateDatabase(c, path, where.given, where.Desc(), plan);
}

// A look at an existing database: a connection that takes no lock, and the database's entry.
struct Looking {
  std::unique_ptr<Connection> c;
  Entry e;
  std::string where;  // as a session's Describe() says it
};

Looking LookAt(const Location& where) {
  const ServerAddress address = ReadAddress(where.root, where.Desc());
  const std::string path = ServerPath(where);
  Looking l{Look(where, address), {}};
  const std::optional<Entry> e = FindDatabase(*l.c, path);
  if (!e) {
    throw MakeError(kErrFileNotFound, where.Desc() + " does not exist: " + l.c->address().Desc() +
                                          " holds no parvex database " + Quoted(path));
  }
  l.e = *e;
  l.where = Quoted(path) + " in " + l.c->address().Desc();
  return l;
}

std::vector<TablePages> ServerBackendImpl::ListPages(const Location& where, std::string* where_found) {
  Looking l = LookAt(where);
  if (where_found != nullptr) *where_found = l.where;
  std::vector<TablePages> out;
  for (const TableDef& t : LoadTables(*l.c, l.e)) {
    TablePages tp{t.id, t.name, {}};
    // One statement, outside any transaction of ours: it waits on nobody's lock and holds none.
    Result r = l.c->ExecOnce("SELECT page, count(*) FROM " + RecordsOf(l.e.id, t.id) +
                                 " GROUP BY page ORDER BY page",
                             Params(), "counting the pages of table " + Quoted(t.name));
    for (int i = 0; i < r.Rows(); ++i) tp.pages.push_back({r.Int(i, 0), r.Int(i, 1)});
    out.push_back(std::move(tp));
  }
  return out;
}

std::vector<SessionInfo> ServerBackendImpl::ListSessions(const Location& where,
                                                        UnlistedSessions* unlisted) {
  // The server's own tables name every session.
  if (unlisted != nullptr) *unlisted = {};
  Looking l = LookAt(where);
  Connection* c = l.c.get();
  const Entry* e = &l.e;
  std::map<int64_t, std::string> names;
  for (const TableDef& t : LoadTables(*c, *e)) names[t.id] = t.name;
  const int32_t base = DatabaseClass(e->id);
  std::map<int64_t, SessionInfo> sessions;  // by the server's process id
  for (const Holder& h : LocksOfOthers(*c, base, base + static_cast<int32_t>(kMaxTableId))) {
    SessionInfo& s = sessions[h.pid];
    s.slot = static_cast<int32_t>(h.pid);
    s.opened = h.opened;
    if (h.name) {
      s.who = h.name->who;
      s.read_only = h.name->read_only;
    } else {
      s.who.user = s.who.host = s.who.program = "unknown";
    }
    const int64_t table = h.classid - base;
    if (table == 0) {
      if (h.objid == kOpenObject) s.exclusive = h.exclusive;
      continue;
    }
    if (h.objid >= kPageObjectBase) {
      s.pages.push_back({table, names[table], h.objid - kPageObjectBase});
      continue;
    }
    if (h.objid >= kHoldKinds) continue;  // the holds' mutex, held for an instant
    auto t = std::find_if(s.tables.begin(), s.tables.end(),
                          [&](const SessionInfo::Table& x) { return x.id == table; });
    if (t == s.tables.end()) t = s.tables.insert(s.tables.end(), {table, names[table], {}});
    t->holds[static_cast<std::size_t>(h.objid)] = true;
  }
  std::vector<SessionInfo> out;
  for (auto& [pid, s] : sessions) out.push_back(std::move(s));
  return out;
}

CheckReport ServerBackendImpl::Check(const Location& where) {
  CheckReport report;
  OpenRequest request;
  request.exclusive = true;
  ServerSession s(where, request);
  try {
    const std::vector<TableDef> tables = s.LoadTables();
    CheckCatalogue(tables, report.problems);
    for (const TableDef& t : tables) {
      try {
        CheckLockableTableId(t.id, t.name);
      } catch (const parvex::Error& e) {
        report.problems.push_back(e.Description());
        continue;
      }
      if (t.fields.empty()) continue;
      try {
        const PageState state = ReadPageState(s.Live(), s.entry(), t, false);
        RecordChecker records(t, report.problems);
        bool more = true;
        for (int64_t after = 0; more;) {
          const std::vector<Row> rows = s.ReadForward(t, after, kCheckBatch);
          if (rows.empty()) break;
          for (const Row& r : rows) {
            if (!(more = records.Add(r))) break;
          }
          after = rows.back().seq;
        }
        if (!more) break;
        records.Finish(state.last_page, state.last_fill);
      } catch (const parvex::Error& e) {
        if (e.Number() != kErrCorrupt) throw;
        report.problems.push_back("table " + Quoted(t.name) + " has no matching record storage (" +
                                  e.Description() + ")");
      }
    }
  } catch (const parvex::Error& e) {
    if (e.Number() != kErrCorrupt) throw;
    report.problems.push_back(e.Description());
  }
  report.ok = report.problems.empty();
  return report;
}

}  // namespace

Backend& ServerBackend() {
  static ServerBackendImpl* backend = new ServerBackendImpl();
  return *backend;
}

}  // namespace parvex::engine::server
