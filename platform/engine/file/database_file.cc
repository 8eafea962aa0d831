#include "platform/engine/file/database_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/engine/backend/errors.h"
#include "platform/engine/file/journal_trust.h"
#include "platform/engine/file/os.h"
#include "platform/engine/file/paths.h"
#include "platform/engine/file/share_safety.h"

namespace parvex::engine::file {

using namespace backend;

namespace {

struct Located {
  std::string resolved, canonical, desc;
};

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// ---------------------------------------------------------------------------------------------
// A database with a second name (a hard link). SQLite finds a commit's journal by the name it
// opened the database under, so through another name a commit that a killed copy left half done
// reads as if it were complete, new commits are made on it, and a later open under the first
// name undoes the old journal over them. So a database file with more than one name is refused
// under each of them. A database being put in place by a create on a file system that cannot
// rename without replacing has two names for a moment (file_backend.cc): that is waited out.
// ---------------------------------------------------------------------------------------------
void RefuseSecondNames(const std::string& path, struct stat* st, const std::string& desc,
                       int fd = -1) {
  for (int attempt = 0; st->st_nlink == 2 && attempt < 20; ++attempt) {
    const timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
    if ((fd >= 0 ? os::Fstat(fd, st) : os::Stat(path, st)) != 0) break;
  }
  if (st->st_nlink <= 1) return;
  throw MakeError(kErrDatabaseLinked,
                  desc + " has " + std::to_string(st->st_nlink) +
                      " names (hard links). SQLite finds the journal of an unfinished commit by the "
                      "name the database was opened under, so through another name that commit "
                      "would read as complete and be undone later over newer changes; the "
                      "database is not opened under any of its names. Remove the other names "
                      "(find them with: find / -xdev -samefile " + Quoted(path) +
                      "), or copy the database instead of linking it");
}

// The checks that need no descriptor, made for their clear messages: missing, a folder, not a
// regular file, no permission as the user's effective ids. The descriptor opened afterwards is
// checked again (fstat), since the name may change in between.
Located Find(const Location& where, bool read_only) {
  Located l;
  const std::string& given = where.given;
  l.resolved = ResolvePath(where);
  l.desc = Quoted(given) + (l.resolved != given ? " (resolved to " + Quoted(l.resolved) + ")" : "");
  struct stat st{};
  if (os::Stat(l.resolved, &st) != 0) {
    const int err = errno;
    // Only a name that is not there "does not exist": a share that stopped answering, or a
    // folder on the way that may not be searched, says what it is.
    if (err == ENOENT) throw ErrnoError("stat", l.desc, err, l.desc + " does not exist");
    throw FileErrnoError("stat", l.resolved, l.desc, err, l.desc + " cannot be looked at");
  }
  if (S_ISDIR(st.st_mode)) throw MakeError(kErrIsDirectory, l.desc + " is a folder");
  if (!S_ISREG(st.st_mode)) throw MakeError(kErrNotADatabase, l.desc + " is not a regular file");
  RefuseSecondNames(l.resolved, &st, l.desc);
  const int mode = R_OK | (read_only ? 0 : W_OK);
  if (os::Faccessat(l.resolved, mode) != 0) {
    const int err = errno;
    if (err != EACCES && err != EPERM && err != EROFS) {
      throw FileErrnoError("faccessat", l.resolved, l.desc, err);
    }
    throw ErrnoError("faccessat", l.desc, err,
                     std::string("you may not ") + (read_only ? "read " : "read and write ") + l.desc);
  }
  const auto real = os::RealPath(l.resolved);
  if (!real) throw FileErrnoError("realpath", l.resolved, l.desc, errno);
  l.canonical = *real;
  if (!read_only) {
    // Commits journal into the folder that really holds the file (behind any symbolic link): a
    // folder we may not write means no commit.
    const std::string folder = FolderOf(l.canonical);
    if (os::Faccessat(folder, W_OK | X_OK) != 0) {
      const int err = errno;
      if (err != EACCES && err != EPERM && err != EROFS) {
        throw FileErrnoError("faccessat", folder, Quoted(folder), err);
      }
      throw ErrnoError("faccessat", Quoted(folder), err,
                       "you may not write the folder " + Quoted(folder) + ", where changes to " +
                           l.desc + " are journalled");
    }
  }
  return l;
}

// Our own descriptor of the file, for our locks. O_NOFOLLOW: the real path has no link in its
// last component, so one appearing there means the name changed; O_NONBLOCK: a FIFO put there
// meanwhile cannot hang the open. Opened for writing whenever the user may write the file, even
// for a read-only Database, because only such a descriptor can take write locks (a session slot,
// so that the user can be named); *writable says which it got.
os::Fd OpenOwnDescriptor(const Located& l, bool read_only, struct stat* st, bool* writable,
                         bool only_to_look = false) {
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  os::Fd fd;
  if (!only_to_look) fd = os::Fd(os::Open(l.canonical, O_RDWR | flags));
  *writable = fd.valid();
  if (!fd.valid() && (only_to_look || (read_only && (errno == EACCES || errno == EPERM || errno == EROFS)))) {
    fd = os::Fd(os::Open(l.canonical, O_RDONLY | flags));
  }
  if (!fd.valid()) {
    if (errno == ELOOP) throw MakeError(kErrBusy, l.desc + " was replaced while it was being opened");
    throw FileErrnoError("open", l.canonical, l.desc, errno);
  }
  if (os::Fstat(fd.get(), st) != 0) throw FileErrnoError("fstat", l.canonical, l.desc, errno);
  if (!S_ISREG(st->st_mode)) throw MakeError(kErrNotADatabase, l.desc + " is not a regular file");
  RefuseSecondNames(l.canonical, st, l.desc, fd.get());
  return fd;
}

// A SQLite file in WAL mode says so in its header (file format versions 2 at bytes 18 and 19),
// which tells before SQLite opens it whether it needs shared memory with its other users.
bool HeaderSaysWal(int fd) {
  unsigned char header[20] = {};
  if (os::PreadFull(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return false;  // too short for a header: SQLite's own checks refuse it next
  }
  static constexpr char kMagic[] = "SQLite format 3";
  return std::equal(kMagic, kMagic + sizeof kMagic, header) && (header[18] == 2 || header[19] == 2);
}

// Before SQLite touches the file: on a share, refused when its mount keeps locks on this host,
// or when it is in WAL mode on a network or FUSE file system (share_safety.h); anywhere, refused
// when a journal or log beside it could not have been written by someone who may write the
// database (journal_trust.h). True when the file is on a network or FUSE file system.
bool RefuseBeforeSqlite(const Located& l, int fd, const struct stat& st) {
  const bool wal = HeaderSaysWal(fd);
  const std::optional<Mount> mount = RefuseUnsafeShare(l.canonical, wal, l.desc);
  RefuseUntrustedFilesBeside(l.canonical, st, wal, l.desc);
  return mount && IsNetworkOrFuse(*mount);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Refusing a bad file without touching it.
//
// Everything that can be told from the name is told first (missing, folder, not a regular file,
// no permission), then the engine opens its own descriptor of the file for its locks (see
// db_locks.cc; file_users.h says why that descriptor is never simply closed), and the rest is
// told through SQLite: a connection opened without SQLITE_OPEN_CREATE whose first reads prove
// the file is a SQLite file, whole (its page count fits its size, both read under SQLite's shared
// lock) and carrying our catalogue. Nothing is written before that proof, not even the journal
// mode, which is stored in the file. Only then is the lock file opened, verified (or made), and
// this user's session published. Before SQLite opens the file at all, its mount is checked: a
// share that keeps locks on this workstation, or WAL mode on a share, is refused (share_safety.h).
// ---------------------------------------------------------------------------------------------
DatabaseFile OpenDatabaseFile(const Location& where, const OpenRequest& request) {
  const bool read_only = request.read_only;
  const Located l = Find(where, read_only);
  DatabaseFile f;
  f.given = where.given;
  f.resolved = l.resolved;
  f.canonical = l.canonical;
  f.desc = l.desc;
  struct stat st{};
  bool may_write = false;
  os::Fd fd = OpenOwnDescriptor(l, read_only, &st, &may_write);
  if (st.st_size == 0) throw MakeError(kErrNotADatabase, l.desc + " is empty (0 bytes)");
  if (st.st_size < 512) {
    throw MakeError(kErrNotADatabase, l.desc + " is too short to be a database (" +
                                          std::to_string(st.st_size) + " bytes)");
  }
  const bool on_share = RefuseBeforeSqlite(l, fd.get(), st);
  f.store = Store::Open(l.canonical, l.desc, read_only, fd.get(), on_share);
  std::string problem;
  auto registry = SessionRegistry::Open(l.canonical, f.store->identity(), st, fd.get(),
                                        may_write, &problem);
  const bool found_registry = registry != nullptr;
  f.locks = std::make_unique<DbLocks>(std::move(fd), file_users::FileId{st.st_dev, st.st_ino},
                                      may_write, l.desc, std::move(registry));
  f.locks->SetRegistryProblem(std::move(problem));
  if (on_share) f.locks->WatchForLoss(l.canonical);
  if (!found_registry) {
    f.locks->LookForRegistryWith([canonical = l.canonical, id = f.store->identity(), st] {
      return SessionRegistry::Open(canonical, id, st, /*db_fd=*/-1, /*writable=*/false);
    });
  }
  SessionRecord me;
  me.who = Who::ThisProcess();
  me.read_only = read_only;
  me.opened = static_cast<int64_t>(std::time(nullptr));
  f.locks->ClaimSession(std::move(me));
  f.locks->LockOpen(request.exclusive);
  return f;
}

InspectedFile InspectDatabaseFile(const Location& where) {
  const Located l = Find(where, /*read_only=*/true);
  InspectedFile f;
  f.resolved = l.resolved;
  f.canonical = l.canonical;
  struct stat st{};
  bool may_write = false;
  os::Fd fd = OpenOwnDescriptor(l, /*read_only=*/true, &st, &may_write, /*only_to_look=*/true);
  // The catalogue's identity, to check the lock file against. A user who may write the file
  // reads it as any user would (rolling back a commit that a killed copy left half-done); one
  // who may not gets it read-only.
  const bool writer = os::Faccessat(l.canonical, R_OK | W_OK) == 0;
  const bool on_share = RefuseBeforeSqlite(l, fd.get(), st);
  f.store = Store::Open(l.canonical, l.desc, /*read_only=*/!writer, fd.get(), on_share);
  std::string problem;
  auto registry =
      SessionRegistry::Open(l.canonical, f.store->identity(), st, fd.get(), /*writable=*/false,
                            &problem);
  f.locks = std::make_unique<DbLocks>(std::move(fd), file_users::FileId{st.st_dev, st.st_ino},
                                      may_write, l.desc, std::move(registry));
  f.locks->SetRegistryProblem(std::move(problem));
  return f;
}

}  // namespace parvex::engine::file
