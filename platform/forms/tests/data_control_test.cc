// The data control: opening at load, its error event and the control's own report, moves that
// stay on the first or last record, and release with the window. Each test makes its own
// database in a fresh temporary directory.
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/engine/admin/admin.h"
#include "platform/forms/runtime/form_state.h"
#include "platform/forms/tests/recording_front_end.h"
#include "shared/engine/engine_errors.h"
#include "shared/forms/forms.h"
#include "testing/child_process.h"

namespace parvex::forms {
namespace {

namespace admin = engine::admin;
using detail::DataMove;

// Points a window with a single data control at a database file and drives it through the form
// state, with no real front end. The Handler value picks how the window answers the control's
// error event. The window logs the events in its own list while the recording front end collects
// dialogs, and the tests compare the two. Load comes first, because the open and its error event
// happen there; moves then go through state.Data with control index 0.
enum class Handler { kNone, kLeaveResponse, kContinue, kReportAndUnload };

// A snapshot taken on entry to the handler, so response holds what the control passed in, not what
// the handler assigned afterwards.
struct ErrorEvent {
  int32_t err_number = 0;
  std::string err_description;
  int16_t data_err = 0;
  int16_t response = -1;
};

class DataWindow : public Form {
 public:
  DataWindow(const std::string& database, Handler handler, int recordset_type = kDataDynaset)
      : Form(Layout(database, recordset_type)) {
    // With kNone no handler is registered at all, so events stays empty even when the open fails.
    if (handler == Handler::kNone) return;
    OnDataError("Data1", [this, handler](int16_t& data_err, int16_t& response) {
      // Must come before response is changed: the test expects kDataErrDisplay here for kContinue
      // too.
      events.push_back({Err().Number(), Err().Description(), data_err, response});
      if (handler == Handler::kContinue) response = kDataErrContinue;
      if (handler == Handler::kReportAndUnload) {
        // The explicit title tells this dialog apart from the control's own report, which is
        // titled with the program name.
        MsgBox(ErrorText(Err().Number()), 16, std::string("Data1_Error"));
        // Unloading from inside the event makes Load return false and keeps the control from
        // adding its own message.
        Unload();
      }
    });
  }

  // Reads the first field of the current record, so the tests call it only after a successful load
  // of a table that has records.
  parvex::Value Current() { return DataControlNamed("Data1").Recordset().Fields()[0].Value(); }

  std::vector<ErrorEvent> events;

 private:
  static WindowDescription Layout(const std::string& database, int recordset_type) {
    WindowDescription w;
    w.name = "Form1";
    ControlDescription data;
    data.name = "Data1";
    data.kind = ControlKind::kData;
    data.caption = "Data1";
    data.data.database_name = database;
    data.data.record_source = "MasterTable";
    data.data.recordset_type = recordset_type;
    w.controls.push_back(std::move(data));
    return w;
  }
};

class DataControlTest : public ::testing::Test {
 protected:
  // Runs before the test body builds its window, so dialogs shown during Load are recorded too.
  void SetUp() override { recording_ = testing::InstallRecording(); }

  // The file name is fixed, so one test can make one database; the fixture's own directory keeps
  // tests apart.
  std::string MakeDatabase(int32_t records) {
    const std::string path = dir_.Path() + "/lindmar.mdb";
    admin::CreateOptions options;
    options.records = records;
    admin::CreateDatabase(path, options);
    return path;
  }

  parvex::testing::TempDir dir_;
  std::shared_ptr<testing::Recording> recording_;
};

struct MissingDatabaseCase {
  const char* name;
  Handler handler;
  bool control_reports;  // the control's own message follows the event
  // The expected result of Load, false only where the handler unloads the window.
  bool window_stays;
};

void PrintTo(const MissingDatabaseCase& c, std::ostream* os) { *os << c.name; }

class MissingDatabase : public DataControlTest,
                        public ::testing::WithParamInterface<MissingDatabaseCase> {};

TEST_P(MissingDatabase, RaisesTheErrorEventWithTheCurrentErrorSet) {
  const MissingDatabaseCase& c = GetParam();
  // The directory exists and only the file is absent, so the open fails with file not found.
  DataWindow window(dir_.Path() + "/missing.mdb", c.handler);
  detail::FormState& state = detail::StateOf(window);
  // A failed open does not count as a failed load: Failed stays false even when the handler has
  // unloaded the window.
  EXPECT_EQ(state.Load(), c.window_stays);
  EXPECT_FALSE(state.Failed());
  EXPECT_EQ(Err().Number(), 0);  // the failure belongs to the event alone

  if (c.handler != Handler::kNone) {
    // Fatal on a wrong count, because the next line indexes the list.
    ASSERT_EQ(window.events.size(), 1u);
    const ErrorEvent& e = window.events[0];
    EXPECT_EQ(e.err_number, engine::kErrFileNotFound) << e.err_description;
    EXPECT_NE(e.err_description.find("missing.mdb"), std::string::npos) << e.err_description;
    // The event carries the error number in 16 bits, so the number is narrowed the same way before
    // comparing.
    EXPECT_EQ(e.data_err, static_cast<int16_t>(e.err_number));
    EXPECT_EQ(e.response, kDataErrDisplay);
  }
  std::vector<testing::Dialog> control_messages;
  for (const testing::Dialog& d : recording_->dialogs) {
    // Keeps only dialogs under the program's name, which leaves out the one the handler shows as
    // Data1_Error.
    if (d.title == "forms_test") control_messages.push_back(d);
  }
  if (c.control_reports) {
    ASSERT_EQ(control_messages.size(), 1u);
    EXPECT_EQ(control_messages[0].kind, "message");
    EXPECT_EQ(control_messages[0].style, 16);
    EXPECT_NE(control_messages[0].prompt.find("missing.mdb"), std::string::npos)
        << control_messages[0].prompt;
  } else {
    EXPECT_TRUE(control_messages.empty());
  }
  if (c.handler == Handler::kReportAndUnload) {
    // One dialog in total, the handler's, so the control said nothing after the unload.
    ASSERT_EQ(recording_->dialogs.size(), 1u);
    EXPECT_EQ(recording_->dialogs[0].title, "Data1_Error");
  }

  // A control whose open failed holds nothing, and its moves do nothing.
  EXPECT_TRUE(window.DataControlNamed("Data1").Database().IsNothing());
  EXPECT_TRUE(window.DataControlNamed("Data1").Recordset().IsNothing());
  // Counted just before the move, so the check below holds whether the open left one dialog or
  // none.
  const std::size_t dialogs = recording_->dialogs.size();
  state.Data(0, DataMove::kNext);
  // No event without a handler and one with it; a second would mean the move had raised an error.
  EXPECT_LE(window.events.size(), 1u);
  EXPECT_EQ(recording_->dialogs.size(), dialogs);
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, MissingDatabase,
    ::testing::Values(
        MissingDatabaseCase{"ResponseUnchangedShowsTheControlsMessage", Handler::kLeaveResponse,
                            true, true},
        MissingDatabaseCase{"NoHandlerShowsTheControlsMessage", Handler::kNone, true, true},
        MissingDatabaseCase{"ContinueShowsNothing", Handler::kContinue, false, true},
        MissingDatabaseCase{"HandlerThatUnloadsGetsNoSecondMessage", Handler::kReportAndUnload,
                            false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataControlTest, MovesStayOnTheFirstAndLastRecord) {
  DataWindow window(MakeDatabase(3), Handler::kLeaveResponse);
  detail::FormState& state = detail::StateOf(window);
  ASSERT_TRUE(state.Load());
  // The streamed text is evaluated only when the assertion fails, so events[0] is not touched on
  // an empty list.
  ASSERT_TRUE(window.events.empty()) << window.events[0].err_description;
  EXPECT_EQ(window.Current(), "Record 1");  // opened on the first record
  struct Step {
    DataMove move;
    const char* expected;
  };
  // The refused kPrevious at the start must leave the position on the record: the following kNext
  // gives Record 2, where a position before the first record would give Record 1. The kNext moves
  // at the end show that repeating a refused move changes nothing.
  const Step steps[] = {
      {DataMove::kPrevious, "Record 1"}, {DataMove::kNext, "Record 2"},
      {DataMove::kNext, "Record 3"},     {DataMove::kNext, "Record 3"},
      {DataMove::kNext, "Record 3"},     {DataMove::kLast, "Record 3"},
      {DataMove::kPrevious, "Record 2"}, {DataMove::kFirst, "Record 1"},
      {DataMove::kPrevious, "Record 1"},
  };
  for (const Step& step : steps) {
    state.Data(0, step.move);
    EXPECT_EQ(window.Current(), step.expected) << static_cast<int>(step.move);
  }
  EXPECT_TRUE(window.events.empty());
  EXPECT_TRUE(recording_->dialogs.empty());
}

TEST_F(DataControlTest, EmptyTableOpensAndMovesRaiseNothing) {
  // With no records there is no current one to read, so this test checks for silence and never
  // calls Current.
  DataWindow window(MakeDatabase(0), Handler::kLeaveResponse, kDataTable);
  detail::FormState& state = detail::StateOf(window);
  ASSERT_TRUE(state.Load());
  for (DataMove move : {DataMove::kFirst, DataMove::kNext, DataMove::kPrevious, DataMove::kLast}) {
    state.Data(0, move);
  }
  EXPECT_TRUE(window.events.empty());
  EXPECT_TRUE(recording_->dialogs.empty());
}

TEST_F(DataControlTest, TheWindowsSessionEndsWithTheWindow) {
  const std::string path = MakeDatabase(2);
  // Counts the sessions in the lock list that carry this process's id; each comparison adds 0 or
  // 1.
  const auto ours = [&] {
    int n = 0;
    for (const admin::SessionInfo& s : admin::ListLocks(path)) n += s.who.pid == getpid();
    return n;
  };
  DataWindow window(path, Handler::kLeaveResponse);
  ASSERT_TRUE(detail::StateOf(window).Load());
  EXPECT_EQ(ours(), 1);
  // The window object outlives the unload, so the session must be released by Unload itself and
  // not by the destructor.
  window.Unload();
  EXPECT_EQ(ours(), 0);
  EXPECT_TRUE(window.DataControlNamed("Data1").Recordset().IsNothing());
}

}  // namespace
}  // namespace parvex::forms
