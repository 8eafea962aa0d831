// The record editor on a server drive whose connection fails in the middle of a commit, and whose
// server fails over to a standby: real parvex2 processes on this host, driven through the
// terminal front end, their drive C: mapped to a real PostgreSQL server through the test's own
// proxy (testing/pg_proxy.h), which cuts the connection at a chosen point of the commit; or to a
// primary and its streaming standby (testing/pg_server.h) through a libpq list of both.
//
// What every row checks: the record was toggled exactly once or not at all, as the user was told
// (no report: committed; 6027: not made, the change still pending; 6031: not known, pending);
// the button says the same as the engine ("&Edit" once committed, "&Update" while pending); and
// the copy edits and commits again at once. Never a 6020, never a second write.
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/admin/admin.h"
#include "shared/engine/engine_errors.h"
#include "testing/pg_proxy.h"
#include "testing/pg_server.h"
#include "testing/terminal_program.h"

namespace parvex2::testing {
namespace {

namespace admin = ::parvex::engine::admin;
using ::parvex::testing::FieldValue;
using ::parvex::testing::Only;
using ::parvex::testing::PgProxy;
using ::parvex::testing::PgServer;
using ::parvex::testing::TerminalProgram;
using Lines = std::vector<std::string>;
using Cut = PgProxy::Cut;

// This process's name for the database every copy opens (drive S: reaches the server directly).
constexpr const char* kAdminPath = "S:\\KESTRAM\\SOURCE\\DATA\\LINDMAR.MDB";

class Editor : public TerminalProgram {
 public:
  explicit Editor(const std::string& drive_c) : TerminalProgram(PARVEX2_EXE, drive_c) {}
  bool Open(const std::string& job) {
    return !Seen(TerminalProgram::Start(std::optional<std::optional<std::string>>(job))).empty();
  }
  Lines EditRecord(int record) { return Seen(Do("click cmdEdit", std::to_string(record))); }
  Lines Commit() { return Seen(Do("click cmdEdit")); }
  void Optimistic() { Seen(Do("click Option2")); }
  // What cmdEdit says now (the front end prints the window when it changes).
  const std::string& Button() const { return button_; }

 private:
  Lines Seen(Lines lines) {
    for (const std::string& w : Only(lines, "window ")) button_ = FieldValue(w, "cmdEdit").value_or("");
    return lines;
  }
  std::string button_;
};

// The engine error number of the one error report among lines (0: none), and its text.
int Reported(const Lines& lines, std::string* text = nullptr) {
  const Lines boxes = Only(lines, "message style=16 ");
  if (boxes.empty()) return 0;
  EXPECT_EQ(boxes.size(), 1u) << "one report a click: " << ::testing::PrintToString(lines);
  const std::string t = FieldValue(boxes[0], "text").value_or(boxes[0]);
  if (text != nullptr) *text = t;
  return std::atoi(t.c_str());
}

bool Began(const Lines& lines) {
  for (const std::string& box : Only(lines, "message style=0 ")) {
    if (FieldValue(box, "text").value_or("").rfind("Modified field to: [", 0) == 0) return true;
  }
  return false;
}

admin::RecordInfo Record(int position) { return admin::ListRecords(kAdminPath, "MasterTable").at(position - 1); }

// A server database of the case's own, for the record editor's database; this process reaches
// it over the server's socket, past the proxy.
std::string MakeDatabase(PgServer& server) {
  static int cases = 0;
  const std::string database = "faults_" + std::to_string(++cases);
  server.Sql("CREATE DATABASE " + database + " OWNER parvex", "postgres");
  setenv("PARVEX_DRIVE_S", server.SocketUri(database).c_str(), 1);
  return database;
}

// --- Cut points -----------------------------------------------------------------------------

enum class Told { kCommitted, kNotMade, kNotKnown };

struct CutCase {
  const char* name;
  Cut cut;
  bool server_gone;  // after the cut no new connection gets through, until the test lets it
  Told told;
  bool made;         // the server committed the click's change
};

const CutCase kCutCases[] = {
    {"BeforeTheUpdateReachesTheServer", Cut::kBeforeUpdate, false, Told::kNotMade, false},
    {"AtTheMessageAfterTheAcknowledgement", Cut::kAfterAck, false, Told::kCommitted, true},
    {"AcknowledgementSwallowed", Cut::kAckSwallowed, false, Told::kCommitted, true},
    {"AcknowledgementSwallowedAndTheServerGone", Cut::kAckSwallowed, true, Told::kNotKnown, true},
    {"BeforeTheUpdateAndTheServerGone", Cut::kBeforeUpdate, true, Told::kNotKnown, false},
};

class CutTest : public ::testing::TestWithParam<std::tuple<CutCase, bool>> {
 protected:
  void SetUp() override {
    std::string why_not;
    server_ = ::parvex::testing::SharedPgServer(&why_not);
    if (server_ == nullptr) GTEST_SKIP() << why_not;
  }
  PgServer* server_ = nullptr;
};

TEST_P(CutTest, TheRecordIsToggledOnceOrNotAtAllAsTheUserIsTold) {
  const auto& [c, pessimistic] = GetParam();
  const std::string database = MakeDatabase(*server_);
  admin::CreateDatabase(kAdminPath);
  PgProxy proxy(server_->Host(), server_->Port());
  Editor e(proxy.Uri(database));
  ASSERT_TRUE(e.Open("A")) << e.Process().Stderr();
  if (!pessimistic) e.Optimistic();
  ASSERT_TRUE(Began(e.EditRecord(1)));

  proxy.Arm(c.cut);
  if (c.server_gone) proxy.RefuseNew(true);
  const Lines commit = e.Commit();
  ASSERT_TRUE(proxy.Fired()) << "the connection was cut";
  std::string text;
  const int reported = Reported(commit, &text);
  switch (c.told) {
    case Told::kCommitted:
      EXPECT_EQ(reported, 0) << text;
      EXPECT_EQ(e.Button(), "&Edit");
      break;
    case Told::kNotMade:
      EXPECT_EQ(reported, parvex::engine::kErrConnectionLost) << text;
      EXPECT_NE(text.find("was not made: nothing was written, and it is still pending"), std::string::npos)
          << text;
      EXPECT_EQ(e.Button(), "&Update");
      break;
    case Told::kNotKnown:
      EXPECT_EQ(reported, parvex::engine::kErrOutcomeUnknown) << text;
      EXPECT_NE(text.find("still pending"), std::string::npos) << text;
      EXPECT_EQ(e.Button(), "&Update");
      break;
  }
  // Never an operating-system error, as the texts write an error ("6020: ..."); a bare "6020"
  // may be part of the proxy's port.
  EXPECT_EQ(text.find("6020:"), std::string::npos) << text;
  // What the server holds is what the user was told (for "not known": what happened).
  EXPECT_EQ(Record(1).value, c.made ? "XRecord 1" : "Record 1");
  EXPECT_EQ(Record(1).counter, c.made ? 1 : 0);

  // The copy goes on at once: a pending change is committed by the next click (its own commit,
  // if it was made, is recognised and not written again), and the next cycle toggles it back.
  proxy.RefuseNew(false);
  if (c.told != Told::kCommitted) {
    const Lines again = e.Commit();
    EXPECT_EQ(Reported(again, &text), 0) << text;
    EXPECT_EQ(e.Button(), "&Edit");
  }
  EXPECT_EQ(Record(1).value, "XRecord 1");
  EXPECT_EQ(Record(1).counter, 1) << "committed exactly once";
  ASSERT_TRUE(Began(e.EditRecord(1)));
  EXPECT_EQ(Reported(e.Commit(), &text), 0) << text;
  EXPECT_EQ(Record(1).value, "Record 1");
  EXPECT_EQ(Record(1).counter, 2);
  EXPECT_EQ(e.Close(), 0);
  EXPECT_TRUE(admin::ListLocks(kAdminPath).empty());
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutTest, ::testing::Combine(::testing::ValuesIn(kCutCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Pessimistic" : "_Optimistic");
                         });

// --- Failover -------------------------------------------------------------------------------

// What the copy has going when its primary dies.
enum class Pending { kNothing, kPageLock, kEdit };

struct FailoverCase {
  const char* name;
  Pending pending;
  Told told;  // at the commit after the failover
};

const FailoverCase kFailoverCases[] = {
    // Idle: its next Edit connects to the new primary without a word.
    {"NothingPending", Pending::kNothing, Told::kCommitted},
    // A pessimistic edit's page lock went with the old primary: told once, nothing written.
    {"APageLockHeld", Pending::kPageLock, Told::kNotMade},
    // An optimistic edit holds no lock until its commit, which goes to the new primary.
    {"AnEditPending", Pending::kEdit, Told::kCommitted},
};

class FailoverTest : public ::testing::TestWithParam<FailoverCase> {};

TEST_P(FailoverTest, ACopyGoesOnOnTheStandbyAndNothingAcknowledgedIsLost) {
  const FailoverCase& c = GetParam();
  std::string why_not;
  std::unique_ptr<PgServer> primary = PgServer::Start(&why_not, /*replication=*/true);
  if (!primary) GTEST_SKIP() << why_not;
  std::unique_ptr<PgServer> standby = primary->StartStandby();
  primary->RequireSynchronousStandby();
  // Both servers in one libpq list: the engine asks for the one that takes writes.
  const auto both = [&](const std::string& database) {
    return "postgresql://parvex@127.0.0.1:" + std::to_string(primary->Port()) + ",127.0.0.1:" +
           std::to_string(standby->Port()) + "/" + database;
  };
  static int cases = 0;
  const std::string database = "failover_" + std::to_string(++cases);
  primary->Sql("CREATE DATABASE " + database + " OWNER parvex", "postgres");
  setenv("PARVEX_DRIVE_S", both(database).c_str(), 1);
  admin::CreateDatabase(kAdminPath);

  Editor e(both(database));
  ASSERT_TRUE(e.Open("A")) << e.Process().Stderr();
  if (c.pending == Pending::kEdit) e.Optimistic();
  // A commit the primary acknowledged: with a synchronous standby it is on the standby too.
  ASSERT_TRUE(Began(e.EditRecord(2)));
  std::string text;
  ASSERT_EQ(Reported(e.Commit(), &text), 0) << text;
  if (c.pending != Pending::kNothing) {
    ASSERT_TRUE(Began(e.EditRecord(1)));
  }

  primary->Kill();
  standby->Promote();

  if (c.pending == Pending::kNothing) {
    const Lines edit = e.EditRecord(1);
    EXPECT_EQ(Reported(edit, &text), 0) << text;
    ASSERT_TRUE(Began(edit));
  }
  const Lines commit = e.Commit();
  const int reported = Reported(commit, &text);
  if (c.told == Told::kCommitted) {
    EXPECT_EQ(reported, 0) << text;
    EXPECT_EQ(e.Button(), "&Edit");
  } else {
    EXPECT_EQ(reported, parvex::engine::kErrConnectionLost) << text;
    EXPECT_NE(text.find("nothing was written"), std::string::npos) << text;
    EXPECT_EQ(e.Button(), "&Update");
    EXPECT_EQ(Record(1).counter, 0);
    const Lines again = e.Commit();
    EXPECT_EQ(Reported(again, &text), 0) << text;
    EXPECT_EQ(e.Button(), "&Edit");
  }
  EXPECT_EQ(Record(2).value, "XRecord 2") << "the commit acknowledged before the failover";
  EXPECT_EQ(Record(2).counter, 1);
  EXPECT_EQ(Record(1).value, "XRecord 1");
  EXPECT_EQ(Record(1).counter, 1) << "committed exactly once";
  EXPECT_EQ(e.Close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Failover, FailoverTest, ::testing::ValuesIn(kFailoverCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parvex2::testing
