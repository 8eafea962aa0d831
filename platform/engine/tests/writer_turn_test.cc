// The writers' turn between real processes on a real file: a copy that wants to write waits for
// its turn in the kernel's queue, within the one busy timeout, and the wait is bounded however
// the thread's signals stand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "platform/engine/admin/admin.h"
#include "platform/engine/file/db_locks.h"
#include "platform/engine/file/os.h"
#include "platform/engine/file/writer_turn.h"
#include "platform/engine/tests/test_util.h"
#include "shared/engine/engine.h"
#include "shared/engine/engine_errors.h"

namespace parvex::engine {
namespace {

namespace os = file::os;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::ErrorOf;
using testing::Peer;
using testing::TempDir;

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Counts the engine's own lock calls while it lives (SQLite's go through its own VFS).
class LockCallCounter {
 public:
  LockCallCounter() {
    count_ = 0;
    os::Table().fcntl_lock = [](int fd, int cmd, struct flock* lock) {
      ++count_;
      return os::Defaults().fcntl_lock(fd, cmd, lock);
    };
  }
  ~LockCallCounter() { os::Table().fcntl_lock = os::Defaults().fcntl_lock; }
  LockCallCounter(const LockCallCounter&) = delete;
  LockCallCounter& operator=(const LockCallCounter&) = delete;
  int count() const { return count_; }

 private:
  static inline std::atomic<int> count_{0};
};

class WriterTurnTest : public ::testing::Test {
 protected:
  void SetUp() override { admin::CreateDatabase(path_); }
  // A pending edit of record 4, ready to commit.
  Recordset Edited(Database& db) {
    Recordset rs = db.OpenRecordset("MasterTable", dbOpenTable, dbSeeChanges);
    rs.MoveFirst();
    for (int i = 1; i < 4; ++i) rs.MoveNext();
    rs.Edit();
    rs.Fields()[0].Value(std::string("mine"));
    return rs;
  }
  std::string Record4() { return admin::ListRecords(path_, "MasterTable")[3].value.value_or(""); }

  TempDir dir_;
  std::string path_ = dir_.File("lindmar.mdb");
};

// The copy before it in the queue keeps the turn for 400 ms: the commit waits that long, asleep
// (a few lock calls, where polling every millisecond would make hundreds), and goes through as
// soon as the turn is given back, long before the busy timeout.
TEST_F(WriterTurnTest, CommitWaitsAsleepForTheTurnAndGoesWhenItIsGiven) {
  Database db = DBEngine().OpenDatabase(path_);
  Recordset rs = Edited(db);
  Peer before;
  before.Ok("turnhold " + path_ + " 400");
  const auto start = Clock::now();
  {
    LockCallCounter calls;
    rs.Update();
    EXPECT_LE(calls.count(), 12) << "the wait is the kernel's, not a poll";
  }
  EXPECT_GE(Since(start), milliseconds(300)) << "the commit waited for its turn";
  EXPECT_LT(Since(start), milliseconds(3000)) << "and went as soon as the turn came";
  EXPECT_EQ(Record4(), "mine");
}

// The turn and SQLite's wait share the one busy timeout: a copy kept waiting past it gets the
// busy error it always got (and not after twice the timeout), and its edit stays pending. A
// turn kept too long never refuses a commit that SQLite would take at once.
struct KeptCase {
  const char* name;
  bool write_lock_kept_too;  // the copy with the turn also holds SQLite's write lock
  int32_t error;             // what the commit ends with
  friend void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }
};

class WriterTurnKeptTest : public WriterTurnTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(WriterTurnKeptTest, ABusyTimeoutOfFiveSecondsInAll) {
  const KeptCase& c = GetParam();
  Database db = DBEngine().OpenDatabase(path_);
  Recordset rs = Edited(db);
  Peer holder;
  holder.Ok("turnhold " + path_);
  if (c.write_lock_kept_too) holder.Ok("sqlhold " + path_);
  const auto start = Clock::now();
  EXPECT_EQ(ErrorOf([&] { rs.Update(); }), c.error);
  EXPECT_GE(Since(start), milliseconds(4500)) << "waited out the busy timeout";
  EXPECT_LT(Since(start), milliseconds(8000)) << "one timeout for the turn and SQLite together";
  if (c.error != 0) {
    EXPECT_EQ(rs.EditMode(), dbEditInProgress) << "a busy commit loses nothing";
    holder.Ok("sqlrelease");
    holder.Ok("turnrelease");
    rs.Update();
  }
  EXPECT_EQ(Record4(), "mine");
}

constexpr KeptCase kKeptCases[] = {
    {"TurnKept", false, 0},
    {"TurnAndWriteLockKept", true, kErrBusy},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriterTurnKeptTest, ::testing::ValuesIn(kKeptCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy of an older engine, or a plain SQLite program, takes no turn: it commits while others
// queue, and its commit and theirs are both kept.
TEST_F(WriterTurnTest, CopyThatTakesNoTurnCommitsBesideTheQueue) {
  Database db = DBEngine().OpenDatabase(path_);
  Recordset rs = Edited(db);
  Peer holder, older;
  holder.Ok("turnhold " + path_ + " 600");
  older.Ok("sqlhold " + path_);  // commits without a turn, at once
  older.Ok("sqlrelease");
  rs.Update();
  EXPECT_EQ(Record4(), "mine");
}

// --- The bounded wait itself (os.h: LockWait) -------------------------------------------------

void NoRestart(int /*signal*/) {}

struct WaitCase {
  const char* name;
  // What the program around the engine does to the waiting thread's signals.
  enum Around { kNothing, kOtherSignalsOften, kWaitSignalBlocked, kWaitSignalTaken } around;
  int expected_errno;
  friend void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
};

class LockWaitTest : public ::testing::TestWithParam<WaitCase> {
 protected:
  void TearDown() override {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, os::LockWaitSignal());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    if (taken_) sigaction(os::LockWaitSignal(), &saved_, nullptr);
  }
  struct sigaction saved_{};
  bool taken_ = false;
};

// Another process holds the lock throughout: the wait ends at its deadline, never before it and
// never long after, whatever interrupts it; where the program has the engine's signal for
// itself, the engine does not wait at all (and says so).
TEST_P(LockWaitTest, EndsAtItsDeadline) {
  const WaitCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("lindmar.mdb");
  admin::CreateDatabase(path);
  Peer holder;
  holder.Ok("turnhold " + path);
  switch (c.around) {
    case WaitCase::kNothing:
      break;
    case WaitCase::kOtherSignalsOften: {
      // A program's own timer signal every 2 ms, with a handler that does not restart calls.
      struct sigaction sa{};
      sa.sa_handler = NoRestart;
      sigaction(SIGALRM, &sa, nullptr);
      itimerval every{{0, 2000}, {0, 2000}};
      setitimer(ITIMER_REAL, &every, nullptr);
      break;
    }
    case WaitCase::kWaitSignalBlocked: {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, os::LockWaitSignal());
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      break;
    }
    case WaitCase::kWaitSignalTaken: {
      struct sigaction sa{};
      sa.sa_handler = NoRestart;
      sa.sa_flags = SA_RESTART;
      sigaction(os::LockWaitSignal(), &sa, &saved_);
      taken_ = true;
      break;
    }
  }
  os::Fd fd(os::Open(path, O_RDWR | O_CLOEXEC));
  struct flock fl = file::WriterTurnRequest(F_WRLCK);
  const auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(os::LockWait(fd.get(), &fl, start + milliseconds(300)), -1);
  EXPECT_EQ(errno, c.expected_errno);
  if (c.expected_errno == ETIMEDOUT) {
    EXPECT_GE(Since(start), milliseconds(300));
    EXPECT_LT(Since(start), milliseconds(800));
  } else {
    EXPECT_LT(Since(start), milliseconds(100)) << "no wait that could not be bounded";
  }
}

constexpr WaitCase kWaitCases[] = {
    {"Alone", WaitCase::kNothing, ETIMEDOUT},
    {"OtherSignalsInterruptItOften", WaitCase::kOtherSignalsOften, ETIMEDOUT},
    {"EngineSignalBlockedInTheThread", WaitCase::kWaitSignalBlocked, ETIMEDOUT},
    {"EngineSignalTakenByTheProgram", WaitCase::kWaitSignalTaken, ENOTSUP},
};

INSTANTIATE_TEST_SUITE_P(Cases, LockWaitTest, ::testing::ValuesIn(kWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each thread's wait is bounded by its own timer: two threads waiting at once each end at their
// own deadline, and the one still waiting is not woken by the other's.
TEST(LockWaitThreadsTest, EachThreadEndsAtItsOwnDeadline) {
  TempDir dir;
  const std::string path = dir.File("lindmar.mdb");
  admin::CreateDatabase(path);
  Peer holder;
  holder.Ok("turnhold " + path);
  auto wait = [&](int ms, milliseconds* took, int* err) {
    os::Fd fd(os::Open(path, O_RDWR | O_CLOEXEC));
    struct flock fl = file::WriterTurnRequest(F_WRLCK);
    const auto start = Clock::now();
    os::LockWait(fd.get(), &fl, start + milliseconds(ms));
    *err = errno;
    *took = Since(start);
  };
  milliseconds short_took{}, long_took{};
  int short_err = 0, long_err = 0;
  std::thread long_wait(wait, 900, &long_took, &long_err);
  std::thread short_wait(wait, 200, &short_took, &short_err);
  short_wait.join();
  long_wait.join();
  EXPECT_EQ(short_err, ETIMEDOUT);
  EXPECT_EQ(long_err, ETIMEDOUT);
  EXPECT_GE(short_took, milliseconds(200));
  EXPECT_LT(short_took, milliseconds(600));
  EXPECT_GE(long_took, milliseconds(900));
  EXPECT_LT(long_took, milliseconds(1500));
}

// A thread that cannot have a timer (the kernel refuses one) commits without the queue.
TEST_F(WriterTurnTest, WithoutATimerTheCommitGoesAheadUnqueued) {
  Peer holder;
  holder.Ok("turnhold " + path_);
  // A thread's timer is made at its first wait; a fresh thread has none yet.
  milliseconds took{};
  std::thread([&] {
    os::Table().timer_create = [](clockid_t, struct sigevent*, timer_t*) {
      errno = EAGAIN;
      return -1;
    };
    Database db = DBEngine().OpenDatabase(path_);
    Recordset rs = Edited(db);
    const auto start = Clock::now();
    rs.Update();
    took = Since(start);
    os::Table().timer_create = os::Defaults().timer_create;
  }).join();
  EXPECT_LT(took, milliseconds(1000)) << "not queued: the turn could not be waited for";
  EXPECT_EQ(Record4(), "mine");
}

}  // namespace
}  // namespace parvex::engine
