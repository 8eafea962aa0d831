// The record editor on a server drive across workstations, in what only a server drive does: a
// workstation cut off while it holds a page, and copies on two workstations under load. Real
// parvex2 processes on the lab's workstations ws1 and ws2 (testing/lab.h), their drive C: mapped
// to a real PostgreSQL server on the lab's database host, driven through the terminal front end.
// What every site shares (page conflicts named with the workstation, the table opener's hold, a
// killed copy, ...) are rows of the programs' tables on the site "labserver" (testing/site.h).
//
// The site: the server runs on host `db` (PgServer::StartOnLab), listening on the lab address;
// each copy runs on its workstation (Lab::OnHost) with PARVEX_DRIVE_C=postgresql://parvex@<db's
// address>:5432/<the case's database>, so that its built-in path names the database
// 'kestram/source/data/lindmar.mdb' there. This test process reaches the same server database
// over the server's Unix socket, as drive S:. Each case has a server database of its own.
//
// One CTest test for the whole binary: its cases share one lab and one server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "shared/engine/engine_errors.h"
#include "testing/lab.h"
#include "testing/pg_server.h"
#include "testing/terminal_program.h"

namespace parvex2::testing {
namespace {

namespace admin = ::parvex::engine::admin;
using ::parvex::testing::FieldValue;
using ::parvex::testing::Lab;
using ::parvex::testing::Only;
using ::parvex::testing::PgServer;
using ::parvex::testing::TerminalProgram;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;
using std::chrono::seconds;

// How long a workstation that drops off the network keeps its page locks on the server (the
// engine's keepalive and TCP user timeout settings: docs/design.md, "Server drives under
// faults"), with room for a slow machine; and how long its commit takes to fail (that timeout,
// then one connection timeout trying to ask the server whether the commit arrived).
constexpr auto kLostWorkstationBound = seconds(10);
constexpr auto kLostCommitBound = seconds(12);
constexpr auto kSlack = seconds(3);

// This process's name for the database every copy opens.
constexpr const char* kAdminPath = "S:\\KESTRAM\\SOURCE\\DATA\\LINDMAR.MDB";

struct Site {
  Lab* lab = nullptr;
  PgServer* server = nullptr;
};

void ReportUnavailable(const std::string& why_not) {
  static bool reported = false;
  if (!reported) std::cout << "parvex lab unavailable here: " << why_not << std::endl;
  reported = true;
}

// The lab (two workstations and the database host) and its server, built at the first call.
Site* SharedSite(std::string* why_not) {
  static Site site;
  static std::unique_ptr<PgServer> server;
  static std::string reason;
  static bool tried = false;
  if (!tried) {
    tried = true;
    site.lab = ::parvex::testing::SharedLab({.workstations = 2, .db_host = true}, &reason);
    if (site.lab != nullptr) {
      server = PgServer::StartOnLab(*site.lab, "db", &reason);
      site.server = server.get();
    }
  }
  if (site.server == nullptr) {
    *why_not = reason;
    return nullptr;
  }
  return &site;
}

// A record editor copy on a workstation.
class Editor : public TerminalProgram {
 public:
  Editor(const Lab& lab, const std::string& workstation, const std::string& uri)
      : TerminalProgram(PARVEX2_EXE, uri, "", lab.OnHost(workstation, {}).argv) {}
  // Starts and answers the job-name box; true when the window came up.
  bool Open(const std::string& job) {
    return !Only(TerminalProgram::Start(std::optional<std::optional<std::string>>(job)), "window ").empty();
  }
  Lines EditRecord(int record) { return Do("click cmdEdit", std::to_string(record)); }
  Lines Commit() { return Do("click cmdEdit"); }
  Lines Optimistic() { return Do("click Option2"); }
};

// The engine error number of the one error report among lines, or 0 for none.
int ReportedError(const Lines& lines) {
  for (const std::string& box : Only(lines, "message style=16 ")) {
    const std::optional<std::string> text = FieldValue(box, "text");
    if (text) return std::atoi(text->c_str());
  }
  return 0;
}

std::string ReportText(const Lines& lines) {
  for (const std::string& box : Only(lines, "message style=16 ")) return FieldValue(box, "text").value_or(box);
  return "";
}

bool Began(const Lines& lines) {
  for (const std::string& box : Only(lines, "message style=0 ")) {
    if (FieldValue(box, "text").value_or("").rfind("Modified field to: [", 0) == 0) return true;
  }
  return false;
}

class ServerSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    site_ = SharedSite(&why_not);
    if (site_ == nullptr) {
      ReportUnavailable(why_not);
      GTEST_SKIP() << why_not;
    }
    static int cases = 0;
    database_ = "e2e_" + std::to_string(++cases);
    site_->server->Sql("CREATE DATABASE " + database_ + " OWNER parvex", "postgres");
    setenv("PARVEX_DRIVE_S", site_->server->SocketUri(database_).c_str(), 1);
    admin::CreateDatabase(kAdminPath);
  }
  std::string Uri() const { return site_->server->Uri(database_); }
  std::unique_ptr<Editor> OpenOn(const std::string& workstation, const std::string& job) {
    auto e = std::make_unique<Editor>(*site_->lab, workstation, Uri());
    EXPECT_TRUE(e->Open(job)) << job << " on " << workstation << ": " << e->Process().Stderr();
    return e;
  }
  admin::RecordInfo Record(int position) { return admin::ListRecords(kAdminPath, "MasterTable").at(position - 1); }

  Site* site_ = nullptr;
  std::string database_;
};

// Plugs a workstation back in however the case ends.
class Cable {
 public:
  Cable(Lab& lab, std::string host) : lab_(lab), host_(std::move(host)) { lab_.Partition(host_); }
  ~Cable() { Heal(); }
  void Heal() {
    if (!healed_) lab_.Heal(host_);
    healed_ = true;
  }

 private:
  Lab& lab_;
  std::string host_;
  bool healed_ = false;
};

TEST_F(ServerSiteTest, APartitionedWorkstationsPageIsFreeWithinTheBoundAndItsCommitLosesNothing) {
  auto a = OpenOn("ws1", "A");
  auto b = OpenOn("ws2", "B");
  ASSERT_TRUE(Began(a->EditRecord(1)));  // A will write "XRecord 1"
  Cable cable(*site_->lab, "ws1");
  const auto cut = Clock::now();
  // The cut-off copy's user commits at once: the commit fails clearly, within the bound (the
  // connection's timeout, then one try to reach the server again and ask whether it arrived),
  // and writes nothing; whether it reached the server cannot be told from the cut-off side.
  Lines lost;
  std::chrono::milliseconds lost_after{0};
  std::thread commit([&] {
    lost = a->Commit();
    lost_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut);
  });
  // The other workstation gets the page once the server has let the silent session go.
  bool got = false;
  while (!got && Clock::now() - cut < kLostWorkstationBound + kSlack) {
    const Lines tried = b->EditRecord(1);
    got = Began(tried);
    if (!got) {
      EXPECT_EQ(ReportedError(tried), parvex::engine::kErrPageLocked) << ::testing::PrintToString(tried);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  const auto freed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut);
  commit.join();
  std::cout << "cut off: its commit failed after " << lost_after.count() << " ms; its page was free after "
            << freed.count() << " ms" << std::endl;
  EXPECT_EQ(ReportedError(lost), parvex::engine::kErrOutcomeUnknown) << ::testing::PrintToString(lost);
  EXPECT_NE(ReportText(lost).find("database '" + database_ + "' on server"), std::string::npos) << ReportText(lost);
  EXPECT_LE(lost_after, kLostCommitBound + kSlack);
  ASSERT_TRUE(got) << "still locked after " << freed.count() << " ms";
  EXPECT_LE(freed, kLostWorkstationBound + kSlack);
  EXPECT_EQ(Record(1).counter, 0) << "the cut-off commit wrote nothing";
  b->Commit();
  EXPECT_EQ(Record(1).value, "XRecord 1");
  EXPECT_EQ(Record(1).counter, 1);

  // Plugged back in, its commit reconnects and meets the other user's change instead of
  // replacing it; committing once more replaces it knowingly. (Until the workstation has found
  // the server's address on the network again, each try says the server cannot be reached.)
  cable.Heal();
  Lines changed = a->Commit();
  for (const auto healed = Clock::now();
       ReportedError(changed) == parvex::engine::kErrServerUnavailable && Clock::now() - healed < seconds(20);
       changed = a->Commit()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(ReportedError(changed), parvex::engine::kErrChangedByOther) << ::testing::PrintToString(changed);
  EXPECT_NE(ReportText(changed).find("on host ws2, program parvex2"), std::string::npos) << ReportText(changed);
  EXPECT_EQ(Record(1).counter, 1);
  EXPECT_TRUE(Only(a->Commit(), "message style=16 ").empty());
  EXPECT_EQ(Record(1).counter, 2);
  EXPECT_EQ(a->Close(), 0);
  EXPECT_EQ(b->Close(), 0);
}

// Four copies, two on each workstation, pessimistic and optimistic, edit the records of two
// pages for a while. An optimistic copy whose commit meets another user's change closes without
// committing it (a user who gives up), so every commit that went through toggled the newest
// value: each record's marker must match the number of its commits, and its change counter must
// equal that number. One lost update breaks both.
TEST_F(ServerSiteTest, FourCopiesOnTwoWorkstationsLoseNoUpdate) {
  const std::vector<int> records = {1, 2, 3, 29, 30, 31};  // pages 1 and 2
  const auto budget = seconds(12);
  std::mutex mutex;
  std::map<int, int> commits;
  std::atomic<int> refused{0}, changed{0}, failures{0};
  std::vector<std::string> problems;
  auto worker = [&](int id) {
    const std::string ws = id % 2 == 0 ? "ws1" : "ws2";
    const bool optimistic = id >= 2;
    std::mt19937 random(static_cast<unsigned>(id * 7919 + 17));
    std::unique_ptr<Editor> e;
    auto open = [&] {
      e = std::make_unique<Editor>(*site_->lab, ws, Uri());
      if (!e->Open("W" + std::to_string(id))) throw std::runtime_error("copy did not start: " + e->Process().Stderr());
      if (optimistic) e->Optimistic();
    };
    try {
      open();
      const auto end = Clock::now() + budget;
      while (Clock::now() < end) {
        const int record = records[random() % records.size()];
        const Lines edit = e->EditRecord(record);
        if (!Began(edit)) {
          if (ReportedError(edit) != parvex::engine::kErrPageLocked) throw std::runtime_error(ReportText(edit));
          ++refused;
          continue;
        }
        // An optimistic commit waits for the page like a user clicking again; three copies that
        // keep taking it may win many times over (a refusal costs one round trip), so the
        // patience is a time, not a number of tries.
        for (const auto given_up = Clock::now() + seconds(5);;) {
          const Lines commit = e->Commit();
          const int error = ReportedError(commit);
          if (error == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            ++commits[record];
            break;
          }
          if (error == parvex::engine::kErrChangedByOther) {
            ++changed;
            e->Close();
            open();
            break;
          }
          if (error != parvex::engine::kErrPageLocked || Clock::now() > given_up) {
            throw std::runtime_error(ReportText(commit));
          }
          ++refused;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      e->Close();
    } catch (const std::exception& ex) {
      ++failures;
      std::lock_guard<std::mutex> lock(mutex);
      problems.push_back("copy " + std::to_string(id) + " on " + ws + ": " + ex.what());
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < 4; ++id) threads.emplace_back(worker, id);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(problems);

  int total = 0, lost = 0;
  for (int r : records) {
    const admin::RecordInfo rec = Record(r);
    const bool marked = rec.value && rec.value->rfind("X", 0) == 0;
    total += commits[r];
    if (marked != (commits[r] % 2 == 1) || rec.counter != commits[r]) {
      ++lost;
      ADD_FAILURE() << "record " << r << ": " << commits[r] << " commits, counter " << rec.counter << ", value "
                    << rec.value.value_or("Null");
    }
  }
  std::cout << "4 copies on 2 workstations: " << total << " commits, " << refused << " refusals, " << changed
            << " optimistic commits that met a change, " << lost << " lost updates" << std::endl;
  EXPECT_GT(total, 20);
  EXPECT_TRUE(admin::CheckDatabase(kAdminPath).ok);
  EXPECT_TRUE(admin::ListLocks(kAdminPath).empty());
}

}  // namespace
}  // namespace parvex2::testing
