// The benchmark's server items: a server drive's costs next to raw libpq on a plain connection to
// the same server (pg_baselines.h), both over TCP on the loopback, as a workstation's copy talks
// to its server. The server is a throwaway one (testing/pg_server.h), with durable commits.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "platform/engine/bench/items.h"
#include "platform/engine/bench/measure.h"
#include "platform/engine/bench/pg_baselines.h"
#include "platform/engine/server/identity.h"
#include "platform/engine/server/server_session.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"
#include "testing/child_process.h"
#include "testing/pg_server.h"

namespace parvex::bench {
namespace {

namespace admin = ::parvex::engine::admin;
namespace backend = ::parvex::engine::backend;
using ::parvex::engine::Database;
using ::parvex::engine::DBEngine;
using ::parvex::engine::Recordset;
using ::parvex::testing::ChildProcess;
namespace server = ::parvex::engine::server;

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

std::vector<Result> ServerPageRefusal(const Config& c) {
  std::cout << "\n11. server page lock refused: the server backend's LockPage on a page another user "
               "holds vs a raw pg_try_advisory_lock refused"
            << std::endl;
  ServerSite& site = Site();
  if (!site.server) return Skipped("11 server page lock refused", site.why_not);
  // The holder: another Database (its own server session) with page 2 locked.
  auto open = [&] {
    auto s = std::make_unique<server::ServerSession>(backend::Locate(site.small), backend::OpenRequest{});
    return s;
  };
  auto holder = open();
  auto session = open();
  const backend::TableDef table = session->LoadTables().front();
  backend::HoldSet hold{};
  hold[backend::kHoldRead] = hold[backend::kHoldWrite] = true;
  holder->HoldTable(table, hold);
  session->HoldTable(table, hold);
  holder->LockPage(table, 2, 29);
  // The baseline on the refused session's own connection, for the very page's key: refused by
  // the same holder, in the same server process.
  RawServer raw(session->Live().raw());
  const int32_t key = server::TableClass(site.small_id, table.id), object = server::PageObject(2);
  const int iterations = c.quick ? 50 : 500;
  const int rounds = c.quick ? 3 : 21;
  // A program that tries again looks at the number only: the holder is not looked up.
  int64_t engine_cpu = 0, raw_cpu = 0, calls = 0;
  Pair p = Interleave(
      rounds, iterations,
      [&] {
        const int64_t cpu = ThreadCpuNs();
        try {
          session->LockPage(table, 2, 29);
          throw std::runtime_error("the page lock was not refused");
        } catch (const parvex::Error& e) {
          if (e.Number() != engine::kErrPageLocked) throw;
        }
        engine_cpu += ThreadCpuNs() - cpu;
        ++calls;
      },
      [&] {
        const int64_t cpu = ThreadCpuNs();
        if (raw.TryLock(key, object)) throw std::runtime_error("the raw lock was not refused");
        raw_cpu += ThreadCpuNs() - cpu;
      });
  Result r = Compare("11 server page lock refused", p, 1e3, "us", 1, 1.2);
  r.note += "; CPU a call: engine " + FormatNs(static_cast<double>(engine_cpu) / static_cast<double>(calls)) +
            ", baseline " + FormatNs(static_cast<double>(raw_cpu) / static_cast<double>(calls));
  // What naming the holder costs, paid only by a refusal that is shown.
  std::vector<double> named;
  for (int i = 0; i < (c.quick ? 20 : 200); ++i) {
    try {
      session->LockPage(table, 2, 29);
    } catch (const parvex::Error& e) {
      const auto start = Clock::now();
      if (e.Description().find("pid") == std::string::npos) throw std::runtime_error("the holder was not named");
      named.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
  }
  r.note += "; " + std::to_string(iterations) + " pairs a round, TCP loopback; naming the holder when a refusal "
            "is shown costs " + FormatNs(Summarise(named).median) + " more";
  Report(r);
  return {r};
}

std::vector<Result> ServerOnePage(const Config& c) {
  const double seconds = c.quick ? 0.3 : 2.0;
  std::cout << "\n12. server: N copies committing to one record's page for " << Fixed(seconds, 1)
            << " s (pessimistic Edit / Value / Update, retried while the page is locked) vs N raw libpq "
               "processes doing the same steps (try lock, SELECT, conditional UPDATE, unlock)"
            << std::endl;
  ServerSite& site = Site();
  if (!site.server) return Skipped("12 server one page", site.why_not);
  const std::string records = "parvex_" + std::to_string(site.small_id) + ".t1";
  const std::string key = std::to_string(server::TableClass(site.small_id, 1));
  const std::string object = std::to_string(server::PageObject(admin::ListRecords(site.small, "MasterTable")[0].page));
  const std::vector<int> counts = c.quick ? std::vector<int>{4} : std::vector<int>{32, 64};
  const int rounds = c.quick ? 1 : 7;
  std::vector<Result> results;
  for (int n : counts) {
    // One round: n children get ready (connected, on record 1), start at once, and commit until
    // the same deadline; the round's figure is nanoseconds per commit, all children together.
    std::vector<double> cpu[2];  // the copies' CPU a commit, engine and baseline
    auto round = [&](bool engine_side) {
      std::vector<std::unique_ptr<ChildProcess>> kids;
      for (int i = 0; i < n; ++i) {
        std::vector<std::string> argv = {c.self_exe, "--child-page-waiter"};
        if (engine_side) {
          argv.insert(argv.end(), {"engine", site.small});
        } else {
          argv.insert(argv.end(), {"raw", site.server->Uri(), records, key, object});
        }
        kids.push_back(std::make_unique<ChildProcess>(ChildProcess::Options{argv, {}, {}, ""}));
      }
      for (auto& k : kids) {
        if (!k->ReadUntil("ready", std::chrono::seconds(60))) {
          throw std::runtime_error("a copy did not get ready: " + k->Stderr());
        }
      }
      const int64_t deadline = MonotonicNs() + static_cast<int64_t>(seconds * 1e9);
      for (auto& k : kids) k->WriteLine("go " + std::to_string(deadline));
      int64_t commits = 0, cpu_ns = 0;
      for (auto& k : kids) {
        auto line = k->ReadUntil("done ", std::chrono::seconds(120));
        if (!line) throw std::runtime_error("a copy did not finish: " + k->Stderr());
        std::istringstream in(line->substr(5));
        int64_t own = 0, own_cpu = 0;
        in >> own >> own_cpu;
        cpu_ns += own_cpu;
        commits += own;
        k->Wait(std::chrono::seconds(20));
      }
      if (commits == 0) throw std::runtime_error("no copy committed");
      cpu[engine_side ? 0 : 1].push_back(static_cast<double>(cpu_ns) / static_cast<double>(commits));
      return seconds * 1e9 / static_cast<double>(commits);
    };
    Pair p = Alternate(rounds, [&] { return round(true); }, [&] { return round(false); });
    Result r;
    r.item = "12 server one page N=" + std::to_string(n);
    r.engine_text = Fixed(1e9 / p.a.median, 0) + " commits/s";
    r.baseline_text = Fixed(1e9 / p.b.median, 0) + " commits/s";
    const RatioSpread spread = p.Spread();
    r.ratio = spread.median;
    r.ratio_low = spread.low;
    r.ratio_high = spread.high;
    // At least 0.9 times the raw loop's commits: a cost at most 1/0.9 times its cost.
    r.target = 1 / 0.9;
    r.target_text = "<= 1.11x (>= 0.9x the commits)";
    Judge(r);
    r.note = "ratio = baseline rate / engine rate; engine " + Fixed(1e9 / p.a.max, 0) + "-" + Fixed(1e9 / p.a.min, 0) +
             ", baseline " + Fixed(1e9 / p.b.max, 0) + "-" + Fixed(1e9 / p.b.min, 0) + " commits/s over " +
             std::to_string(p.a_samples.size()) + " rounds; the copies' CPU a commit, all together (what waiting "
             "costs a loaded machine): engine " + FormatNs(Summarise(cpu[0]).median) + ", baseline " +
             FormatNs(Summarise(cpu[1]).median);
    Report(r);
    results.push_back(r);
  }
  return results;
}

int ChildPageWaiter(const std::vector<std::string>& args) {
  const bool engine_side = !args.empty() && args[0] == "engine";
  if (!(engine_side ? args.size() == 2 : args.size() == 5 && args[0] == "raw")) {
    std::cerr << "usage: parvex-bench --child-page-waiter engine PATH | raw URI TABLE KEY OBJECT\n";
    return 2;
  }
  int64_t cpu_at_go = 0;
  auto wait_for_go = [&cpu_at_go] {
    std::cout << "ready" << std::endl;
    std::string line;
    if (!std::getline(std::cin, line) || line.rfind("go ", 0) != 0) return int64_t{-1};
    cpu_at_go = ThreadCpuNs();
    return static_cast<int64_t>(std::stoll(line.substr(3)));
  };
  int64_t commits = 0;
  bool flip = false;
  if (engine_side) {
    Database d = DBEngine().OpenDatabase(args[1]);
    Recordset rs = d.OpenRecordset("MasterTable", engine::dbOpenTable, engine::dbSeeChanges);
    rs.MoveFirst();
    const int64_t deadline = wait_for_go();
    if (deadline < 0) return 1;
    while (MonotonicNs() < deadline) {
      try {
        rs.Edit();
      } catch (const parvex::Error& e) {
        if (e.Number() != engine::kErrPageLocked) throw;
        continue;  // as a program that waits for the page: the number, not who holds it
      }
      flip = !flip;
      rs.Fields()[0].Value(parvex::Value(flip ? "XRecord 1" : "Record 1"));
      rs.Update();
      ++commits;
    }
  } else {
    RawServer raw(args[1]);
    const int32_t key = std::stoi(args[3]), object = std::stoi(args[4]);
    const int64_t deadline = wait_for_go();
    if (deadline < 0) return 1;
    while (MonotonicNs() < deadline) {
      if (raw.LockedCommit(args[2], 1, key, object, flip ? "Record 1" : "XRecord 1")) {
        flip = !flip;
        ++commits;
      }
    }
  }
  std::cout << "done " << commits << " " << ThreadCpuNs() - cpu_at_go << std::endl;
  return 0;
}

}  // namespace parvex::bench
