// The benchmark's server items: a server drive's costs next to raw libpq on a plain connection to
// the same server (pg_baselines.h), both over TCP on the loopback, as a workstation's copy talks
// to its server. The server is a throwaway one (testing/pg_server.h), with durable commits.
#include <cstdlib>
#include <iostream>
#include <memory>

#include "platform/engine/admin/admin.h"
#include "platform/engine/bench/items.h"
#include "platform/engine/bench/measure.h"
#include "platform/engine/bench/pg_baselines.h"
#include "platform/engine/server/server_session.h"
#include "shared/engine/engine.h"
#include "testing/pg_server.h"

namespace parvex::bench {
namespace {

namespace admin = ::parvex::engine::admin;
namespace backend = ::parvex::engine::backend;
using ::parvex::engine::Database;
using ::parvex::engine::DBEngine;
using ::parvex::engine::Recordset;

// The server and what the items share on it: the engine's databases (on drive B:) and plain
// copies of their records for the baselines.
struct ServerSite {
  std::unique_ptr<::parvex::testing::PgServer> server;
  std::string why_not;
  std::string big = "B:\\bench\\big.mdb";
  std::string small = "B:\\bench\\small.mdb";
  int64_t big_id = 0, small_id = 0;
};

ServerSite& Site() {
  static ServerSite site;
  static bool tried = false;
  if (tried) return site;
  tried = true;
  site.server = ::parvex::testing::PgServer::Start(&site.why_not);
  if (!site.server) return site;
  std::cout << "  (a throwaway server on " << site.server->Host() << ":" << site.server->Port() << ", started in "
            << site.server->StartDuration().count() << " ms)" << std::endl;
  setenv("PARVEX_DRIVE_B", site.server->Uri().c_str(), 1);
  admin::CreateOptions big;
  big.records = kBigTable;
  admin::CreateDatabase(site.big, big);
  admin::CreateOptions small;
  small.records = kSmallTable;
  admin::CreateDatabase(site.small, small);
  RawServer raw(site.server->Uri());
  site.big_id = std::stoll(raw.Exec("SELECT id FROM parvex.databases WHERE path = 'bench/big.mdb'"));
  site.small_id = std::stoll(raw.Exec("SELECT id FROM parvex.databases WHERE path = 'bench/small.mdb'"));
  // The baselines' tables: the same records, the same primary key.
  for (const char* name : {"walk", "edit"}) {
    raw.Exec(std::string("CREATE TABLE public.bench_") + name + " AS SELECT seq, page, counter, f0 FROM parvex_" +
             std::to_string(site.big_id) + ".t1");
    raw.Exec(std::string("ALTER TABLE public.bench_") + name + " ADD PRIMARY KEY (seq)");
  }
  raw.Exec("ANALYZE public.bench_walk, public.bench_edit");
  return site;
}

std::vector<Result> Skipped(const std::string& item, const std::string& why) {
  Result r;
  r.item = item;
  r.engine_text = r.baseline_text = "-";
  r.target_text = "-";
  r.note = "skipped: no test server here (" + why + ")";
  std::cout << "  " << r.note << std::endl;
  return {r};
}

}  // namespace

std::vector<Result> ServerPageLock(const Config& c) {
  std::cout << "\n8. server page lock + unlock: the server backend's LockPage/UnlockPage vs raw "
               "pg_try_advisory_lock + pg_advisory_unlock"
            << std::endl;
  ServerSite& site = Site();
  if (!site.server) return Skipped("8 server page lock+unlock", site.why_not);
  // As an open Database has it: the open hold and the table's read and write holds. The
  // baseline runs on the session's own connection: each connection has a server process of its
  // own, and where the machine runs that one weighs more than anything either side does.
  auto session = std::make_unique<::parvex::engine::server::ServerSession>(backend::Locate(site.small),
                                                                          backend::OpenRequest{});
  const backend::TableDef table = session->LoadTables().front();
  backend::HoldSet hold{};
  hold[backend::kHoldRead] = hold[backend::kHoldWrite] = true;
  session->HoldTable(table, hold);
  RawServer raw(session->Live().raw());
  // Round trips on the loopback swing widely with how busy the machine is: the two sides take
  // turns pair by pair, so that both meet the same swings.
  const int iterations = c.quick ? 50 : 500;
  const int rounds = c.quick ? 3 : 21;
  Pair p = Interleave(
      rounds, iterations,
      [&] {
        session->LockPage(table, 2, 29);
        session->UnlockPage(table, 2);
      },
      // A key of its own, apart from the engine's (which start at database id 1 * 256).
      [&] { raw.LockUnlock(-7, 2); });
  Result r = Compare("8 server page lock+unlock", p, 1e3, "us", 1, 1.2);
  r.note += "; " + std::to_string(iterations) + " pairs a round, TCP loopback";
  Report(r);
  return {r};
}

std::vector<Result> ServerEditCycle(const Config& c) {
  std::cout << "\n9. server pessimistic Edit / Value / Update vs raw BEGIN; SELECT; UPDATE; COMMIT ("
            << kBigTable << " records, synchronous commit)" << std::endl;
  ServerSite& site = Site();
  if (!site.server) return Skipped("9 server edit cycle", site.why_not);
  // Each round on fresh connections, so that neither side keeps a server process that the
  // machine happens to run well or badly (each connection has its own).
  const int cycles = c.quick ? 5 : 50;
  const int rounds = c.quick ? 3 : 21;
  bool flip = false;
  std::vector<double> engine_cpu, raw_cpu;
  Pair p = Alternate(
      rounds,
      [&] {
        Database d = DBEngine().OpenDatabase(site.big);
        Recordset rs = d.OpenRecordset("MasterTable", engine::dbOpenTable, engine::dbSeeChanges);
        rs.MoveFirst();
        return EngineEditRound(rs, cycles, flip, engine_cpu);
      },
      [&] {
        RawServer raw(site.server->Uri());
        const auto start = Clock::now();
        const int64_t cpu = ThreadCpuNs();
        for (int i = 0; i < cycles; ++i) {
          flip = !flip;
          raw.EditCycle("public.bench_edit", 1, flip ? "XRecord 1" : "Record 1");
        }
        raw_cpu.push_back(static_cast<double>(ThreadCpuNs() - cpu) / cycles);
        return NsPer(start, cycles);
      });
  Result r = Compare("9 server edit cycle", p, 1e3, "us", 0, 1.2);
  r.note += "; " + std::to_string(cycles) + " commits a round; CPU per cycle: engine " +
            FormatNs(Summarise(engine_cpu).median) + ", baseline " + FormatNs(Summarise(raw_cpu).median);
  Report(r);
  return {r};
}

std::vector<Result> ServerWalk(const Config& c) {
  std::cout << "\n10. server MoveFirst + MoveNext to Eof over " << kBigTable
            << " records vs a raw cursor FETCH walk (1024 rows a fetch)" << std::endl;
  ServerSite& site = Site();
  if (!site.server) return Skipped("10 server MoveNext walk", site.why_not);
  // Fresh connections each round, as for the edit cycle.
  const int rounds = c.quick ? 3 : 21;
  Pair p = Alternate(
      rounds,
      [&] {
        Database d = DBEngine().OpenDatabase(site.big);
        Recordset rs = d.OpenRecordset("MasterTable", engine::dbOpenTable, engine::dbSeeChanges);
        return EngineWalkRound(rs, kBigTable);
      },
      [&] {
        RawServer raw(site.server->Uri());
        const auto start = Clock::now();
        const int64_t n = raw.CursorWalk("public.bench_walk", 1024);
        const double ns = NsPer(start, 1);
        if (n != kBigTable) throw std::runtime_error("the raw walk saw " + std::to_string(n) + " rows");
        return ns;
      });
  return {WalkResult("10 server MoveNext walk", p, 2.0)};
}

}  // namespace parvex::bench
