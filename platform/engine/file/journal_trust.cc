#include "platform/engine/file/journal_trust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/engine/backend/errors.h"
#include "platform/engine/backend/who.h"
#include "platform/engine/file/os.h"

namespace parvex::engine::file {

using namespace backend;

namespace {

struct Kind {
  const char* suffix;
  const char* name;        // as refusals name the file
  const char* what_sqlite_does;  // with a file put there
};

constexpr Kind kKinds[] = {
    {"-journal", "journal",
     "SQLite would copy it into the database as the undoing of an unfinished commit"},
    {"-wal", "write-ahead log",
     "SQLite would read its pages as the database's own and copy them into it"},
    {"-shm", "write-ahead log's index",
     "SQLite would take it as the index of the database's write-ahead log"},
};

const Kind* KindOfPath(std::string_view path) {
  for (const Kind& k : kKinds) {
    const std::string_view s(k.suffix);
    if (path.size() > s.size() && path.substr(path.size() - s.size()) == s) return &k;
  }
  return nullptr;
}

std::string Octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Whether the system's user and group databases make user a member of group.
bool InGroup(uid_t user, gid_t group) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(user, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  if (found->pw_gid == group) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  for (int attempt = 0; attempt < 4; ++attempt) {
    int n = count;
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) >= 0) {
      for (int i = 0; i < n; ++i) {
        if (groups[static_cast<std::size_t>(i)] == group) return true;
      }
      return false;
    }
    count = std::max(n, count * 2);
    groups.resize(static_cast<std::size_t>(count));
  }
  return false;
}

// Whether every user the system knows in the group (listed members, and users whose own group
// it is) may write the database: then a file that group may write could only have been written
// by someone who may write the database. The usual case is a user's own group, made for them
// alone, which a file they make gets.
bool OnlyWritersIn(gid_t group, const struct stat& db) {
  std::vector<std::string> members;
  {
    std::vector<char> buf(65536);
    struct group gr{};
    struct group* found = nullptr;
    if (getgrgid_r(group, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      for (char** m = found->gr_mem; m != nullptr && *m != nullptr; ++m) members.emplace_back(*m);
    }
  }
  std::vector<uid_t> users;
  for (const std::string& name : members) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return false;  // a member the system cannot name: anyone
    }
    users.push_back(found->pw_uid);
  }
  {
    // The user database's walk has one cursor per process.
    static std::mutex walk;
    std::lock_guard<std::mutex> lock(walk);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    setpwent();
    while (getpwent_r(&pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      if (found->pw_gid == group) users.push_back(found->pw_uid);
    }
    endpwent();
  }
  for (uid_t u : users) {
    if (!MayWriteDatabase(u, db)) return false;
  }
  return true;
}

std::string Describe(const Kind& kind, const std::string& path, const struct stat& st,
                     const std::string& why, const struct stat& db, const std::string& db_desc) {
  const bool regular = S_ISREG(st.st_mode) && st.st_nlink <= 1;
  std::string text = "the " + std::string(kind.name) + " " + Quoted(path) + " beside " + db_desc +
                     " " + why + " (" + OwnerAndMode(st) + "; the database: " + OwnerAndMode(db) +
                     "). " + (regular ? std::string(kind.what_sqlite_does) + ", so it is not used"
                                      : std::string("It is not used")) +
                     " and nothing was written. An administrator should remove it (rm " +
                     Quoted(path) + ") and open the database again";
  if (regular) {
    text += "; if a user who may write the database left it (a commit that did not finish, "
            "before the database's permissions changed), give it to that user instead (chown, "
            "chmod go-w)";
  }
  return text;
}

// --- The guard in SQLite's opens ---------------------------------------------------------------

// SQLite's system calls, from its unix VFS's table, so that the guard's calls are SQLite's own
// (a test's fault in that table reaches them too).
using OpenCall = int (*)(const char*, int, int);
using StatCall = int (*)(const char*, struct stat*);
using FstatCall = int (*)(int, struct stat*);
using CloseCall = int (*)(int);
using FcntlCall = int (*)(int, int, ...);
using FchownCall = int (*)(int, uid_t, gid_t);

std::mutex g_mutex;
// This process's connections, by the path SQLite has for the database. Never destroyed: the
// guard may run while the process exits.
std::map<std::string, std::multiset<file_users::FileId>>& Connections() {
  static auto* connections = new std::map<std::string, std::multiset<file_users::FileId>>();
  return *connections;
}
std::atomic<OpenCall> g_next_open{nullptr};  // SQLite's own open, which the guard calls

struct Refusal {
  std::string db_path;
  parvex::Error error;
};
thread_local std::optional<Refusal> t_refusal;

sqlite3_vfs* UnixVfs() { return sqlite3_vfs_find("unix"); }

template <typename T>
T SqliteCall(const char* name) {
  sqlite3_vfs* vfs = UnixVfs();
  return reinterpret_cast<T>(vfs->xGetSystemCall(vfs, name));
}

// The database as this process has it open at db_path: its stat, from the name, when the name
// still names one of this process's connections' files (or when the process has none there).
// false: the name no longer names the file this process opened.
bool DatabaseAt(const std::string& db_path, struct stat* db, bool* known) {
  std::multiset<file_users::FileId> ours;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = Connections().find(db_path);
    if (it != Connections().end()) ours = it->second;
  }
  *known = SqliteCall<StatCall>("stat")(db_path.c_str(), db) == 0;
  if (ours.empty()) return true;
  return *known && ours.count({db->st_dev, db->st_ino}) > 0;
}

void Refuse(const std::string& db_path, parvex::Error error) {
  t_refusal = Refusal{db_path, std::move(error)};
}

// SQLite's open(2), for every file it opens. Only the files beside a database are checked; the
// database itself, temporary files and folders go straight through.
int GuardedOpen(const char* path, int flags, int mode) {
  const OpenCall next = g_next_open.load();
  const Kind* kind = KindOfPath(path);
  if (kind == nullptr || (flags & O_DIRECTORY) != 0) return next(path, flags, mode);
  const std::string file(path);
  const std::string db_path = file.substr(0, file.size() - std::string_view(kind->suffix).size());
  struct stat db{};
  bool known = false;
  if (!DatabaseAt(db_path, &db, &known)) {
    Refuse(db_path, MakeError(kErrDatabaseMoved,
                              Quoted(db_path) + " was moved or replaced while this program had it "
                              "open: the name now names another file, or none. Nothing was written "
                              "to either; close the database and open it again"));
    errno = EPERM;
    return -1;
  }
  if (!known) return next(path, flags, mode);  // no database there: nothing to protect
  // O_NONBLOCK: a FIFO at the name opens at once (and is refused) instead of waiting for a
  // writer for ever, as SQLite's own open would. O_NOFOLLOW: SQLite's open never follows a link
  // there either; its ELOOP becomes the refusal below.
  const int base = flags | O_NONBLOCK | O_NOFOLLOW;
  int fd = -1;
  bool made = false;
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) {
    // Told apart: a file made now is ours; one that was there is checked. Where a file system's
    // create races another client's look at the name (EEXIST, then no file), try again.
    for (int attempt = 0;; ++attempt) {
      fd = next(path, base | O_EXCL, mode);
      if (fd >= 0) {
        made = true;
        break;
      }
      if (errno != EEXIST) break;
      fd = next(path, base & ~O_CREAT, mode);
      if (fd >= 0 || errno != ENOENT || attempt >= 10) break;
    }
  } else {
    fd = next(path, base, mode);
  }
  const FstatCall fstat_call = SqliteCall<FstatCall>("fstat");
  const CloseCall close_call = SqliteCall<CloseCall>("close");
  const std::string db_desc = Quoted(db_path);
  if (fd < 0) {
    const int err = errno;
    struct stat st{};
    if ((err == ELOOP || err == ENXIO) && SqliteCall<StatCall>("lstat")(path, &st) == 0 &&
        !S_ISREG(st.st_mode)) {
      Refuse(db_path, MakeError(kErrLockFile, Describe(*kind, file, st,
                                                       std::string("is ") + KindOfFile(st.st_mode),
                                                       db, db_desc)));
    } else if ((err == EACCES || err == EPERM) && SqliteCall<StatCall>("lstat")(path, &st) == 0 &&
               S_ISREG(st.st_mode)) {
      // Another user's file that this user may not use: said in words, for the error SQLite
      // gives next says only that it could not open or write it.
      const bool writing = (flags & O_ACCMODE) != O_RDONLY;
      // SQLite tries again read-only when it may not write, and for writing when it could not
      // read (a hot journal): the first refusal says what this user was kept from.
      if (t_refusal && t_refusal->db_path == db_path) {
        errno = err;
        return -1;
      }
      Refuse(db_path,
             MakeError(kErrLockFile,
                       "the " + std::string(kind->name) + " " + Quoted(file) + " beside " +
                           db_desc + " cannot be " + (writing ? "written" : "read") + " by " +
                           UserName(geteuid()) + " (" + OwnerAndMode(st) + "; the database: " +
                           OwnerAndMode(db) + "). Commits need it, and one that a commit left "
                           "unfinished must be undone before the database is read; nothing was "
                           "written. An administrator should give it the database's group "
                           "(chgrp " + std::to_string(db.st_gid) + " " + Quoted(file) +
                           "), or have a user who may read it (or root) open the database once; "
                           "putting the folder in the database's group and making it setgid "
                           "(chmod g+s) gives new files that group"));
    }
    errno = err;
    return -1;
  }
  struct stat st{};
  if (fstat_call(fd, &st) != 0) {
    const int err = errno;
    close_call(fd);
    errno = err;
    return -1;
  }
  if (made) {
    // As the database's own: its group where this user may give it (root's SQLite gives the
    // owner and group itself; its mode SQLite copies from the database).
    if (geteuid() != 0 && st.st_gid != db.st_gid) {
      (void)SqliteCall<FchownCall>("fchown")(fd, static_cast<uid_t>(-1), db.st_gid);
    }
  } else if (const auto why = WhyUntrusted(st, db)) {
    Refuse(db_path, MakeError(kErrLockFile, Describe(*kind, file, st, *why, db, db_desc)));
    close_call(fd);
    errno = EPERM;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    const FcntlCall fcntl_call = SqliteCall<FcntlCall>("fcntl");
    const int fl = fcntl_call(fd, F_GETFL);
    if (fl >= 0) (void)fcntl_call(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

}  // namespace

const char* KindOfFile(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISREG(mode)) return "a regular file";
  return "not a regular file";
}

std::string UserName(uid_t uid) {
  const std::string id = "uid " + std::to_string(uid);
  const std::optional<std::string> name = backend::LoginName(uid);
  return name ? *name + " (" + id + ")" : id;
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  const std::string id = "gid " + std::to_string(gid);
  if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return id;
  return std::string(found->gr_name) + " (" + id + ")";
}

std::string OwnerAndMode(const struct stat& st) {
  return "owner " + UserName(st.st_uid) + ", group " + GroupName(st.st_gid) + ", mode " +
         Octal(st.st_mode);
}

bool MayWriteDatabase(uid_t user, const struct stat& db) {
  // The owner may give themselves write permission at any time; root needs none.
  if (user == 0 || user == db.st_uid || (db.st_mode & S_IWOTH) != 0) return true;
  return (db.st_mode & S_IWGRP) != 0 && InGroup(user, db.st_gid);
}

std::optional<std::string> WhyUntrusted(const struct stat& st, const struct stat& db) {
  if (!S_ISREG(st.st_mode)) return std::string("is ") + KindOfFile(st.st_mode);
  // No name at all is a journal its writer removed as this open found it (a commit ending):
  // SQLite looks again under its lock, and finds none. Two names may be anyone's file.
  if (st.st_nlink > 1) {
    return "has " + std::to_string(st.st_nlink) +
           " names (hard links), so it may be another file, made by anyone";
  }
  if (!MayWriteDatabase(st.st_uid, db)) {
    return "belongs to " + UserName(st.st_uid) + ", who may not write the database";
  }
  // Nobody else may have written it either.
  if ((db.st_mode & S_IWOTH) == 0) {
    if ((st.st_mode & S_IWOTH) != 0) return "may be written by every user, though the database may not";
    if ((st.st_mode & S_IWGRP) != 0 && !(st.st_gid == db.st_gid && (db.st_mode & S_IWGRP) != 0) &&
        !OnlyWritersIn(st.st_gid, db)) {
      return "may be written by the members of group " + GroupName(st.st_gid) +
             ", who may not write the database";
    }
  }
  return std::nullopt;
}

void RefuseUntrustedFilesBeside(const std::string& path, const struct stat& db, bool wal,
                                const std::string& desc) {
  bool log_there = false;
  for (const Kind& kind : kKinds) {
    const std::string file = path + kind.suffix;
    struct stat st{};
    if (os::Lstat(file, &st) != 0) {
      if (errno == ENOENT) continue;
      throw ErrnoError("lstat", "the " + std::string(kind.name) + " " + Quoted(file), errno);
    }
    if (&kind == &kKinds[1]) log_there = true;
    // The index is read only with a log: beside a database in rollback mode with no log, it is
    // nobody's business.
    if (&kind == &kKinds[2] && !wal && !log_there) continue;
    if (const auto why = WhyUntrusted(st, db)) {
      throw MakeError(kErrLockFile, Describe(kind, file, st, *why, db, desc));
    }
  }
}

// The guard always calls SQLite's own open, found once by resetting the entry to SQLite's default
// and back. A test that puts a faulty open in the table (which may call the guard it found
// there) is left in charge until it puts back what it found, or SQLite's own: then the guard
// goes back in. So the two never call each other in a circle.
void GuardSqliteOpens() {
  std::lock_guard<std::mutex> lock(g_mutex);
  sqlite3_vfs* vfs = UnixVfs();
  if (vfs == nullptr) return;
  const auto current = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
  if (current == &GuardedOpen) return;
  if (g_next_open.load() == nullptr) {
    vfs->xSetSystemCall(vfs, "open", nullptr);
    g_next_open.store(reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open")));
    vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(current));
  }
  if (current != g_next_open.load()) return;  // someone else's open is in place
  vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&GuardedOpen));
}

void ConnectionAt(const std::string& path, file_users::FileId file) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Connections()[path].insert(file);
}

void NoConnectionAt(const std::string& path, file_users::FileId file) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = Connections().find(path);
  if (it == Connections().end()) return;
  const auto one = it->second.find(file);
  if (one != it->second.end()) it->second.erase(one);
  if (it->second.empty()) Connections().erase(it);
}

std::optional<parvex::Error> TakeRefusal(std::string_view db_path) {
  if (!t_refusal || t_refusal->db_path != db_path) return std::nullopt;
  parvex::Error e = std::move(t_refusal->error);
  t_refusal.reset();
  return e;
}

}  // namespace parvex::engine::file
