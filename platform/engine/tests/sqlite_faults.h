// Injected failures of SQLite's own system calls, as os_faults.h injects them into the engine's.
//
// SQLite's unix VFS makes its system calls through a table of its own (xSetSystemCall): open,
// read, write, fcntl (its locks), ftruncate, unlink, stat and the rest. A test binary that links
// this file has its hooks put into that table before main, passing every call through until a
// fault is armed; put there first (over only the engine's guard of SQLite's opens,
// journal_trust.h), they lie below the engine's own recording wrappers (sqlite_calls.h), which
// therefore see an injected failure as they would see a real one. Syncs
// are not in SQLite's table (it calls fdatasync(2) itself): the binary's own fdatasync stands in
// front of the C library's, so an injected sync failure too reaches SQLite as errno.
//
// A SqliteFault makes calls of one kind on one file (its path exactly; for a descriptor, the path
// it was opened by) fail with a chosen errno while it lives, after `skip` matching calls have
// gone through, at most `times` of them (-1: all). What a failing call does first:
//   kFail      nothing: the call is refused (a share that did not answer);
//   kDoThenFail  the call is made, then reported failed (the server did it, the answer was lost:
//              an open's descriptor is closed again, as GlusterFS's racing create leaves the file
//              made and says EEXIST);
//   kDoThenDie   the call is made, then the process SIGKILLs itself (a crash mid-commit).
// One fault of each call at a time; from the test's own thread.
#pragma once

#include <string>

namespace parvex::engine::testing {

enum class SqlCall { kOpen, kRead, kWrite, kSync, kLock, kTruncate, kUnlink, kStat };
enum class SqlAction { kFail, kDoThenFail, kDoThenDie };

const char* SqlCallName(SqlCall call);  // "open", "write", "fsync", "fcntl", ...

class SqliteFault {
 public:
  SqliteFault(SqlCall call, int err, std::string path, int skip = 0, int times = -1,
              SqlAction action = SqlAction::kFail);
  ~SqliteFault();
  SqliteFault(const SqliteFault&) = delete;
  SqliteFault& operator=(const SqliteFault&) = delete;
  int hits() const;

 private:
  SqlCall call_;
};

}  // namespace parvex::engine::testing
