/*
 * Counts system calls by putting wrappers in front of them: each adds one to a field of the global
 * g_counts and passes the call on to the function it replaced. The constructor saves and replaces
 * the entries of SQLite's table and the engine's, and makes a copy of the unix VFS the default so
 * that xSync is counted too. Take reads and clears the counts between measurements, and the
 * destructor puts both tables back to their defaults.
 */
#include "platform/engine/bench/round_trips.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "platform/engine/file/os.h"

namespace parvex::bench {
namespace {

namespace os = ::parvex::engine::file::os;

// Global because the wrappers are plain functions with the signatures of the calls they replace,
// which leave no room for a pointer to an object.
RoundTrips::Counts g_counts;

// --- SQLite's system calls (its unix VFS's table) ----------------------------------------------

sqlite3_vfs* Unix() {
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  // The functions that read and replace system calls came with version 3 of the VFS structure; an
  // older one has no such members to use.
  if (vfs == nullptr || vfs->iVersion < 3) throw std::runtime_error("no unix VFS to count calls on");
  return vfs;
}

// The calls as SQLite had them, to call on.
struct Saved {
  // These start null and are filled by the constructor. One stays null where SQLite has no such
  // call, and its wrapper is then not installed.
  int (*open)(const char*, int, int);
  int (*close)(int);
  int (*access)(const char*, int);
  int (*stat)(const char*, struct stat*);
  int (*fstat)(int, struct stat*);
  int (*lstat)(const char*, struct stat*);
  int (*ftruncate)(int, off_t);
  int (*fcntl)(int, int, ...);
  ssize_t (*read)(int, void*, size_t);
  ssize_t (*pread)(int, void*, size_t, off_t);
  ssize_t (*pread64)(int, void*, size_t, off_t);
  ssize_t (*write)(int, const void*, size_t);
  ssize_t (*pwrite)(int, const void*, size_t, off_t);
  ssize_t (*pwrite64)(int, const void*, size_t, off_t);
  int (*fchmod)(int, mode_t);
  int (*fchown)(int, uid_t, gid_t);
  int (*unlink)(const char*);
  int (*open_directory)(const char*, int*);
} g_saved;

// Here and in the wrappers below the count comes before the call, so failed calls count as well
// and errno is left as the real call set it.
int Open(const char* p, int f, int m) { return ++g_counts.opens, g_saved.open(p, f, m); }
int Close(int fd) { return ++g_counts.opens, g_saved.close(fd); }
int Access(const char* p, int m) { return ++g_counts.looks, g_saved.access(p, m); }
int Stat(const char* p, struct stat* st) { return ++g_counts.looks, g_saved.stat(p, st); }
int Fstat(int fd, struct stat* st) { return ++g_counts.looks, g_saved.fstat(fd, st); }
int Lstat(const char* p, struct stat* st) { return ++g_counts.looks, g_saved.lstat(p, st); }
int Ftruncate(int fd, off_t n) { return ++g_counts.other, g_saved.ftruncate(fd, n); }
int Fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);  // SQLite passes a struct flock* or an int
  va_end(ap);
  // Only lock commands count, F_GETLK among them although it takes no lock; other commands pass
  // through uncounted.
  if (cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK ||
      cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK) {
    ++g_counts.locks;
  }
  return g_saved.fcntl(fd, cmd, arg);
}
ssize_t Read(int fd, void* b, size_t n) { return ++g_counts.reads, g_saved.read(fd, b, n); }
ssize_t Pread(int fd, void* b, size_t n, off_t at) { return ++g_counts.reads, g_saved.pread(fd, b, n, at); }
ssize_t Pread64(int fd, void* b, size_t n, off_t at) {
  return ++g_counts.reads, g_saved.pread64(fd, b, n, at);
}
ssize_t Write(int fd, const void* b, size_t n) { return ++g_counts.writes, g_saved.write(fd, b, n); }
ssize_t Pwrite(int fd, const void* b, size_t n, off_t at) {
  return ++g_counts.writes, g_saved.pwrite(fd, b, n, at);
}
ssize_t Pwrite64(int fd, const void* b, size_t n, off_t at) {
  return ++g_counts.writes, g_saved.pwrite64(fd, b, n, at);
}
int Fchmod(int fd, mode_t m) { return ++g_counts.other, g_saved.fchmod(fd, m); }
int Fchown(int fd, uid_t u, gid_t g) { return ++g_counts.other, g_saved.fchown(fd, u, g); }
int Unlink(const char* p) { return ++g_counts.other, g_saved.unlink(p); }
// A folder is opened only to sync it, with a call SQLite makes outside its table.
int OpenDirectory(const char* p, int* fd) { return ++g_counts.syncs, g_saved.open_directory(p, fd); }

// SQLite's name for a call, the wrapper to install, and the address of the g_saved member that
// receives the old pointer.
struct Override {
  const char* name;
  sqlite3_syscall_ptr ours;
  void* saved;
};

// SQLite keeps all its calls as one generic function pointer type, hence the casts; a wrapper's
// signature must match the one SQLite calls that name with. Counting another call takes a wrapper,
// a member of Saved and a row here.
std::vector<Override> Overrides() {
  auto p = [](auto f) { return reinterpret_cast<sqlite3_syscall_ptr>(f); };
  return {{"open", p(Open), &g_saved.open},         {"close", p(Close), &g_saved.close},
          {"access", p(Access), &g_saved.access},   {"stat", p(Stat), &g_saved.stat},
          {"fstat", p(Fstat), &g_saved.fstat},      {"lstat", p(Lstat), &g_saved.lstat},
          {"ftruncate", p(Ftruncate), &g_saved.ftruncate},
          {"fcntl", p(Fcntl), &g_saved.fcntl},      {"read", p(Read), &g_saved.read},
          {"pread", p(Pread), &g_saved.pread},      {"pread64", p(Pread64), &g_saved.pread64},
          {"write", p(Write), &g_saved.write},      {"pwrite", p(Pwrite), &g_saved.pwrite},
          {"pwrite64", p(Pwrite64), &g_saved.pwrite64},
          {"fchmod", p(Fchmod), &g_saved.fchmod},   {"fchown", p(Fchown), &g_saved.fchown},
          {"unlink", p(Unlink), &g_saved.unlink},
          {"openDirectory", p(OpenDirectory), &g_saved.open_directory}};
}

// --- SQLite's syncs: the unix VFS with each open file's xSync counted -------------------------

sqlite3_vfs g_counting_vfs;
// The method table of the first file opened, null until then. It is kept when a RoundTrips ends.
const sqlite3_io_methods* g_unix_methods = nullptr;
sqlite3_io_methods g_counting_methods;

// Counts one for the file itself; where SQLite also syncs the folder, OpenDirectory adds its own.
int CountedSync(sqlite3_file* f, int flags) {
  ++g_counts.syncs;
  return g_unix_methods->xSync(f, flags);
}

// The file is the unix VFS's own; only its table of methods is ours, the same but for xSync.
int CountingOpen(sqlite3_vfs* /*ours*/, const char* name, sqlite3_file* f, int flags, int* out) {
  sqlite3_vfs* unix = Unix();
  // The real VFS is passed on, not the copy, so the open runs just as it would without counting.
  const int rc = unix->xOpen(unix, name, f, flags, out);
  if (rc != SQLITE_OK || f->pMethods == nullptr) return rc;
  if (g_unix_methods == nullptr) {
    g_unix_methods = f->pMethods;
    // SQLite's table is const and shared between files, so xSync is replaced in a copy.
    g_counting_methods = *f->pMethods;
    g_counting_methods.xSync = CountedSync;
  }
  // The unix VFS picks a table by the way a file is locked. A file with a table other than the
  // first one keeps it, since the copy would give it the wrong methods.
  if (f->pMethods == g_unix_methods) f->pMethods = &g_counting_methods;
  return rc;
}

// --- The engine's own calls ------------------------------------------------------------------

// One instance for each entry (tag), so that entries of one type keep their own saved call.
template <int tag, int64_t RoundTrips::Counts::*kind, typename R, typename... A>
struct Engine {
  static inline R (*saved)(A...) = nullptr;
  static R Call(A... a) {
    // An engine call adds to two fields, so Total leaves engine out: one pread gives reads 1,
    // engine 1 and a total of 1.
    ++(g_counts.*kind);
    ++g_counts.engine;
    return saved(a...);
  }
};

template <int tag, int64_t RoundTrips::Counts::*kind, typename R, typename... A>
void Count(R (*&entry)(A...)) {
  // Saving comes before replacing. If two entries of the same type and kind shared a tag, the
  // second save would overwrite the first and both would end in the second call.
  Engine<tag, kind, R, A...>::saved = entry;
  entry = Engine<tag, kind, R, A...>::Call;
}

using C = RoundTrips::Counts;

}  // namespace

RoundTrips::RoundTrips() {
  // Registers the built-in VFSes, among which Unix() looks.
  sqlite3_initialize();
  sqlite3_vfs* unix = Unix();
  for (const Override& o : Overrides()) {
    // Read before it is set: afterwards this would return the wrapper, which would then call
    // itself without end.
    const sqlite3_syscall_ptr was = unix->xGetSystemCall(unix, o.name);
    if (was == nullptr) continue;  // a call this SQLite does not make
    *static_cast<sqlite3_syscall_ptr*>(o.saved) = was;
    unix->xSetSystemCall(unix, o.name, o.ours);
  }
  g_counting_vfs = *unix;
  g_counting_vfs.zName = "parvex-bench-counting";
  g_counting_vfs.pNext = nullptr;
  g_counting_vfs.xOpen = CountingOpen;
  // As the default it serves connections that name no VFS. One opened earlier keeps the plain unix
  // VFS, so its syncs go uncounted although its other calls are counted.
  if (sqlite3_vfs_register(&g_counting_vfs, /*makeDflt=*/1) != SQLITE_OK) {
    throw std::runtime_error("cannot count SQLite's syncs");
  }
  os::Calls& t = os::Table();
  Count<1, &C::opens>(t.open);
  Count<2, &C::opens>(t.close);
  Count<3, &C::looks>(t.fstat);
  Count<4, &C::looks>(t.stat);
  Count<5, &C::looks>(t.lstat);
  Count<6, &C::looks>(t.faccessat);
  Count<7, &C::locks>(t.fcntl_lock);
  Count<8, &C::reads>(t.pread);
  Count<9, &C::writes>(t.pwrite);
  Count<10, &C::syncs>(t.fsync);
  Count<11, &C::other>(t.ftruncate);
  Count<12, &C::other>(t.fchmod);
  Count<13, &C::other>(t.fchown);
  Count<14, &C::other>(t.link);
  Count<15, &C::other>(t.rename);
  Count<16, &C::other>(t.rename_noreplace);
  Count<17, &C::other>(t.unlink);
  // Cleared last, so that counting starts at zero whatever setting up or an earlier object left.
  g_counts = {};
}

RoundTrips::~RoundTrips() {
  os::Table() = os::Defaults();
  sqlite3_vfs_unregister(&g_counting_vfs);
  sqlite3_vfs* unix = Unix();
  // A null name resets the whole table to SQLite's built-in calls, not to what g_saved holds.
  unix->xSetSystemCall(unix, nullptr, nullptr);  // every call back to its default
}

RoundTrips::Counts RoundTrips::Take() {
  const Counts c = g_counts;
  g_counts = {};
  return c;
}

std::string RoundTrips::Describe(const Counts& c, double per) {
  char buf[256];
  // Dividing by a double makes each argument the double that %.1f needs: 5 locks over 2 cycles
  // print as 2.5. A per of zero prints inf or nan, and text beyond 255 characters is cut.
  std::snprintf(buf, sizeof buf,
                "%.1f (locks %.1f, reads %.1f, writes %.1f, syncs %.1f, opens and closes %.1f, "
                "looks %.1f, other %.1f; the engine's own %.1f)",
                c.Total() / per, c.locks / per, c.reads / per, c.writes / per, c.syncs / per,
                c.opens / per, c.looks / per, c.other / per, c.engine / per);
  return buf;
}

}  // namespace parvex::bench
