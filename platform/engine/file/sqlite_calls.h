// What SQLite's own system calls did, for the engine's error texts.
//
// SQLite reports a failed write as "disk I/O error" and keeps only the last errno. Its unix VFS
// makes its system calls through a table of its own (xSetSystemCall), as the engine does (os.h),
// so the engine puts a recording wrapper in front of the entries that touch files, once per
// process, before its first connection opens. A wrapper passes every call through unchanged;
// a call that fails is remembered (which call, which file, errno) for the thread that made it.
// A failed statement then says what really happened, in order: "opening the journal '...' failed:
// File exists (EEXIST); writing it then failed: Bad file descriptor (EBADF)", where SQLite's
// fallback to a read-only journal turned the first failure into the second.
//
// Whatever entries were in the table when Install ran are the ones the wrappers call, so a test
// that puts faults into SQLite's table (after Install) sees its faults recorded as any other.
// The records are per thread, and a Store uses its connection from one thread; the map of
// descriptors to names is shared under a mutex.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace parvex::engine::file::sqlite_calls {

// The entries of SQLite's table that are wrapped, by their signatures there (os_unix.c), for
// whoever puts a call of their own into the table (the engine here, tests' faults).
namespace calls {
using OpenFn = int (*)(const char*, int, int);
using CloseFn = int (*)(int);
using StatFn = int (*)(const char*, struct stat*);
using FstatFn = int (*)(int, struct stat*);
using AccessFn = int (*)(const char*, int);
using FtruncateFn = int (*)(int, off_t);
using FcntlFn = int (*)(int, int, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using UnlinkFn = int (*)(const char*);
}  // namespace calls

// Puts the wrappers in place; does nothing from the second call on. Call before the process's
// first SQLite connection opens (Store does).
void Install();

struct Failure {
  std::string call;  // "open", "write", "ftruncate", "fcntl", "unlink", "stat", ...
  std::string path;  // the file, "" when not known
  int err = 0;
};

// Forgets this thread's failures: the start of a step whose failures are to be told. Inline and
// mostly a test of one flag: a walk begins a step for every record.
extern constinit thread_local bool t_failed;  // a failure recorded since the last Forget
void Forget();
inline void Begin() {
  if (t_failed) Forget();
}
// This thread's failures since Begin, in order, without the ones SQLite expects and handles
// (a journal that is not there, a lock another connection holds); at most a few.
std::vector<Failure> Since();

// "opening the journal '/d/x.mdb-journal' failed: File exists (EEXIST); writing it then failed:
// Bad file descriptor (EBADF)", the files named against the database's own path; "" when there
// are none.
std::string Describe(const std::vector<Failure>& failures, const std::string& database);

}  // namespace parvex::engine::file::sqlite_calls
