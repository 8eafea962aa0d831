#include "platform/engine/file/session_registry.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "platform/engine/backend/errors.h"
#include "platform/engine/file/db_locks.h"
#include "platform/engine/file/journal_trust.h"
#include "platform/engine/file/made_file.h"

namespace parvex::engine::file {

using namespace backend;

namespace {

constexpr const char* kSessionMagic = "parvex-session 2";
constexpr const char* kHeaderMagic = "parvex lock file";
// Format 3: table holds lie above every session slot's lock and no session takes the slot over
// them. A copy of format 2 locks them elsewhere, so the two must never have one database open.
constexpr const char* kHeaderFormat = "format 3";
constexpr const char* kPreviousFormat = "format 2";
// The records of the engine before this format: no header, records from byte 4096 on.
constexpr const char* kOldSessionMagic = "parvex-session 1\n";

std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
  return s;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// A database made before identities is known to its lock file by this word instead.
constexpr const char* kNoIdentity = "unidentified";

std::string IdentityOf(const std::string& db_id) { return db_id.empty() ? kNoIdentity : db_id; }

std::string Header(const std::string& db_id) {
  std::string h = std::string(kHeaderMagic) + "\n" + kHeaderFormat + "\ndatabase " +
                  IdentityOf(db_id) + "\nend\n";
  h.resize(static_cast<std::size_t>(kRegistryHeaderSize), '\0');
  return h;
}

// What a file at the registry's path turned out to be.
struct Found {
  // kOldFormat: the headerless file of the first engine, which kept its locks in it.
  // kPreviousFormat: a file of the format before this one, whose copies lock the database file
  // in another layout.
  enum Kind { kOurs, kOldFormat, kPreviousFormat, kForeign } kind = kForeign;
  bool second_name = false;  // kForeign for having two names: perhaps a registry being made
  std::string db_id;  // kOurs, kPreviousFormat: the database it belongs to
  std::string why;    // kForeign: what is wrong with it
};

// Reads what the open file is, without changing a byte of it.
Found Classify(int fd, const std::string& path) {
  Found f;
  struct stat st{};
  if (os::Fstat(fd, &st) != 0) throw ErrnoError("fstat", "the lock file " + Quoted(path), errno);
  if (!S_ISREG(st.st_mode)) {
    f.why = std::string("is ") + KindOfFile(st.st_mode);
    return f;
  }
  if (st.st_nlink != 1) {
    f.second_name = st.st_nlink == 2;
    f.why = "has " + std::to_string(st.st_nlink) +
            " names (hard links), so writing it could change another file";
    return f;
  }
  std::string head(static_cast<std::size_t>(kRecordBase), '\0');
  const ssize_t n = os::PreadFull(fd, head.data(), head.size(), 0);
  if (n < 0) throw ErrnoError("pread", "the lock file " + Quoted(path), errno);
  head.resize(static_cast<std::size_t>(n));
  if (head.rfind(std::string(kHeaderMagic) + "\n", 0) == 0) {
    std::istringstream in(head.substr(0, static_cast<std::size_t>(kRegistryHeaderSize)));
    std::string magic, format, key, id, end;
    std::getline(in, magic);
    std::getline(in, format);
    in >> key >> id >> end;
    if (format != kHeaderFormat && format != kPreviousFormat) {
      f.why = "is a lock file of an unknown format (" + OneLine(format) + ")";
      return f;
    }
    if (key != "database" || end != "end" || id.empty()) {
      f.why = "has a damaged header";
      return f;
    }
    if (st.st_size < kRegistrySize) {
      f.why = "is cut short (" + std::to_string(st.st_size) + " bytes)";
      return f;
    }
    f.kind = format == kHeaderFormat ? Found::kOurs : Found::kPreviousFormat;
    f.db_id = id;
    return f;
  }
  // The lock file of the engine before this format: nothing in its first 4096 bytes, sessions'
  // records (or nothing) after them, never longer than its 256 records.
  const bool blank_head = std::all_of(head.begin(), head.end(), [](char c) { return c == '\0'; });
  if (blank_head && st.st_size <= kRegistrySize) {
    bool records_ok = true;
    std::string rec(std::char_traits<char>::length(kOldSessionMagic), '\0');
    for (int32_t slot = 0; records_ok && slot < kMaxSlots; ++slot) {
      const off_t at = kRecordBase + slot * kRecordSize;
      if (at >= st.st_size) break;
      const ssize_t got = os::PreadFull(fd, rec.data(), rec.size(), at);
      if (got < 0) throw ErrnoError("pread", "the lock file " + Quoted(path), errno);
      const std::string part = rec.substr(0, static_cast<std::size_t>(got));
      records_ok = part.find_first_not_of('\0') == std::string::npos ||
                   std::string(kOldSessionMagic).rfind(part, 0) == 0;
    }
    if (records_ok) {
      f.kind = Found::kOldFormat;
      return f;
    }
  }
  f.why = "is not a parvex lock file";
  return f;
}

// Whether any process holds a lock of any kind on the open file (a running copy of the engine
// before this format keeps its locks in the old lock file).
bool AnyLockOn(int fd, const std::string& path) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file and beyond
  if (os::LockCall(fd, F_OFD_GETLK, &fl) != 0) {
    throw ErrnoError("fcntl(F_OFD_GETLK)", "the lock file " + Quoted(path), errno);
  }
  return fl.l_type != F_UNLCK;
}

// What a file that open(O_NONBLOCK) refuses with ENXIO is: a socket, or a FIFO or device
// that nothing serves.
std::string NotOpenable(const std::string& path) {
  struct stat st{};
  if (os::Lstat(path, &st) == 0) return std::string("is ") + KindOfFile(st.st_mode);
  return "cannot be opened as a file (no such device or address)";
}

parvex::Error Refused(const std::string& path, const std::string& why, const std::string& what_to_do) {
  return MakeError(kErrLockFile, "the lock file " + Quoted(path) + " " + why + "; " + what_to_do);
}

// Whether another copy has the database open: a lock of another description on its open byte.
bool OthersHaveItOpen(int db_fd, const std::string& path) {
  struct flock fl = os::ByteRange(F_WRLCK, kOpenByte, 1);
  if (os::LockCall(db_fd, F_OFD_GETLK, &fl) != 0) {
    throw ErrnoError("fcntl(F_OFD_GETLK)", "the database of the lock file " + Quoted(path), errno);
  }
  return fl.l_type != F_UNLCK;
}

parvex::Error InUseByOlderVersion(const std::string& path) {
  return MakeError(kErrLockFile,
                   "the database is in use by a copy of an older version of parvex (its lock "
                   "file " + Quoted(path) + " is of that version's format, and the two versions "
                   "would not see each other's locks); close every copy of the older version of "
                   "parvex first, then open the database again");
}

constexpr const char* kRemoveIt =
    "the engine writes only to a lock file of its own and has left this one untouched. Remove it "
    "(or move it away) and open the database again";

// Gives a new registry the database's owner (root may), group and read/write bits, so whoever
// may write the database may write the registry. A user who is not in the database's group
// cannot hand the file to that group (EPERM): then the bits still match and only the group
// differs, which costs that group's users their names at worst.
void TakeDatabasePermissions(int fd, const std::string& path, const struct stat& db_st) {
  const uid_t owner = geteuid() == 0 ? db_st.st_uid : static_cast<uid_t>(-1);
  if (os::Fchown(fd, owner, db_st.st_gid) != 0 && errno != EPERM) {
    throw ErrnoError("fchown", "the lock file " + Quoted(path), errno);
  }
  if (os::Fchmod(fd, db_st.st_mode & 0666) != 0) {
    throw ErrnoError("fchmod", "the lock file " + Quoted(path), errno);
  }
}

// Builds a registry under a temporary name beside path and puts it in place: linked (never
// replacing a file that appeared meanwhile) or, to replace an old-format file, renamed over it.
// Returns false when another user's registry appeared first (link: EEXIST).
bool MakeRegistry(const std::string& path, const std::string& db_id, const struct stat& db_st,
                  bool replace) {
  MadeFile made = MakeFile(path + ".new-", 0600, "the lock file " + Quoted(path));
  const std::string& temp = made.path;
  const os::Fd& fd = made.fd;
  struct Remove {
    const std::string& temp;
    ~Remove() { os::Unlink(temp); }
  } remove{temp};
  std::string content = Header(db_id);
  content.resize(static_cast<std::size_t>(kRegistrySize), '\0');
  if (os::PwriteAll(fd.get(), content.data(), content.size(), 0) != 0) {
    throw ErrnoError("pwrite", "the new lock file " + Quoted(temp), errno,
                     "cannot make the lock file " + Quoted(path));
  }
  TakeDatabasePermissions(fd.get(), temp, db_st);
  if (replace) {
    if (os::Rename(temp, path) != 0) throw ErrnoError("rename", "the lock file " + Quoted(path), errno);
    return true;
  }
  // Never replace a registry that another user made meanwhile. Where the file system cannot
  // rename without replacing, a link does the same, but for a moment the file has two names
  // (which Open waits out).
  if (os::RenameNoReplace(temp, path) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    throw ErrnoError("renameat2", "the lock file " + Quoted(path), errno,
                     "cannot make the lock file " + Quoted(path));
  }
  if (os::Link(temp, path) == 0) return true;
  if (errno == EEXIST) return false;
  throw ErrnoError("link", "the lock file " + Quoted(path), errno,
                   "cannot make the lock file " + Quoted(path));
}

}  // namespace

// --- SessionRecord ---------------------------------------------------------------------------

std::string SessionRecord::Serialize() const {
  std::ostringstream out;
  out << kSessionMagic << "\n"
      << "tag " << tag << "\n"
      << "user " << OneLine(who.user) << "\n"
      << "host " << OneLine(who.host) << "\n"
      << "program " << OneLine(who.program) << "\n"
      << "pid " << who.pid << "\n"
      // Readers of earlier versions skip keys they do not know.
      << "opened " << opened << "\n"
      << "mode " << (exclusive ? "exclusive" : "shared") << "\n"
      << "access " << (read_only ? "r" : "rw") << "\n";
  std::string head = out.str();
  std::string body;
  const std::size_t budget = static_cast<std::size_t>(kRecordSize) - 8;  // room for "end\n"
  for (const Table& t : tables) {
    std::string flags;
    for (bool k : t.kinds) flags.push_back(k ? '1' : '0');
    const std::string line = "table " + std::to_string(t.id) + " " + flags + " " + OneLine(t.name) + "\n";
    if (head.size() + body.size() + line.size() <= budget) body += line;
  }
  return head + body + "end\n";
}

std::optional<SessionRecord> SessionRecord::Parse(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kSessionMagic) return std::nullopt;
  SessionRecord r;
  bool complete = false;
  while (std::getline(in, line)) {
    if (line == "end") {
      complete = true;
      break;
    }
    const auto sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    try {
      if (key == "tag") {
        r.tag = static_cast<uint32_t>(std::stoul(rest));
      } else if (key == "user") {
        r.who.user = rest;
      } else if (key == "host") {
        r.who.host = rest;
      } else if (key == "program") {
        r.who.program = rest;
      } else if (key == "pid") {
        r.who.pid = std::stoll(rest);
      } else if (key == "opened") {
        r.opened = std::stoll(rest);
      } else if (key == "mode") {
        r.exclusive = rest == "exclusive";
      } else if (key == "access") {
        r.read_only = rest == "r";
      } else if (key == "table") {
        std::istringstream f(rest);
        Table t;
        std::string flags;
        f >> t.id >> flags;
        std::getline(f >> std::ws, t.name);
        for (std::size_t k = 0; k < 4 && k < flags.size(); ++k) t.kinds[k] = flags[k] == '1';
        r.tables.push_back(std::move(t));
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!complete) return std::nullopt;
  return r;
}

// --- SessionRegistry -------------------------------------------------------------------------

std::string SessionRegistry::PathFor(const std::string& database_path) {
  return database_path + ".plk";
}

// What is wrong with a lock file that is there but cannot be used, and how to mend it.
std::string Unusable(const std::string& path, const struct stat& st, const struct stat& db_st,
                     const std::string& what, const std::string& so) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(db_st.st_mode & 0666));
  return "the lock file " + Quoted(path) + " " + what + " (" + OwnerAndMode(st) +
         "; the database: " + OwnerAndMode(db_st) + "), so " + so +
         "; locks work as ever. To mend it, an administrator should give it the database's "
         "owner, group and mode (chown " + std::to_string(db_st.st_uid) + ":" +
         std::to_string(db_st.st_gid) + " " + Quoted(path) + "; chmod " + mode + " " +
         Quoted(path) + "), or remove it while nobody has the database open";
}

constexpr const char* kNotNamed =
    "holders are not named to this user, nor this user to them: each shows as \"another user "
    "(not identified)\"";

std::unique_ptr<SessionRegistry> SessionRegistry::Open(const std::string& database_path,
                                                       const std::string& db_id,
                                                       const struct stat& db_st, int db_fd,
                                                       bool writable, std::string* problem) {
  try {
    return OpenOrMake(database_path, db_id, db_st, db_fd, writable, problem);
  } catch (const parvex::Error& e) {
    if (e.Number() == kErrLockFile) throw;
    // A call on the lock file that failed (a full disk, an I/O error): that costs names, never
    // locks, which live on the database file itself.
    if (problem != nullptr) {
      *problem = "the lock file " + Quoted(PathFor(database_path)) + " cannot be used (" +
                 DetailOf(e) + "), so " + kNotNamed + "; locks work as ever";
    }
    return nullptr;
  }
}

std::unique_ptr<SessionRegistry> SessionRegistry::OpenOrMake(const std::string& database_path,
                                                             const std::string& db_id,
                                                             const struct stat& db_st, int db_fd,
                                                             bool writable, std::string* problem) {
  const std::string path = PathFor(database_path);
  const std::string me = UserName(geteuid());
  auto note = [&](const std::string& text) {
    if (problem != nullptr) *problem = text;
  };
  // O_NOFOLLOW: a planted link is refused, never followed. O_NONBLOCK: a FIFO opens at once
  // (and is then refused) instead of waiting for a writer for ever. O_NOCTTY: a terminal device
  // never becomes ours.
  const int base = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    bool may_write = writable;
    os::Fd fd(os::Open(path, (may_write ? O_RDWR : O_RDONLY) | base));
    if (!fd.valid() && may_write && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      // Someone made it so that we may not write it: we can still read others' names.
      may_write = false;
      fd = os::Fd(os::Open(path, O_RDONLY | base));
    }
    if (!fd.valid()) {
      const int err = errno;
      if (err == ENOENT) {
        if (!writable) return nullptr;
        try {
          if (MakeRegistry(path, db_id, db_st, /*replace=*/false) || attempt < 3) continue;
        } catch (const parvex::Error& e) {
          // A user who may write the file but not its folder (a read-only open): no names.
          if (e.Number() == kErrAccessDenied) return nullptr;
          throw;
        }
      }
      if (err == ELOOP) throw Refused(path, "is a symbolic link", kRemoveIt);
      if (err == EISDIR) throw Refused(path, "is a folder", kRemoveIt);
      if (err == ENXIO) throw Refused(path, NotOpenable(path), kRemoveIt);
      if (err == EACCES || err == EPERM) {
        // Its permissions keep this user out: that costs names, never locks, which live on the
        // database file itself.
        struct stat st{};
        if (os::Lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
          note(Unusable(path, st, db_st,
                        (writable ? "cannot be read or written by " : "cannot be read by ") + me,
                        kNotNamed));
        }
        return nullptr;
      }
      throw ErrnoError("open", "the lock file " + Quoted(path), err);
    }
    const Found found = Classify(fd.get(), path);
    switch (found.kind) {
      case Found::kForeign:
        if (found.second_name && attempt < 20) {
          const timespec pause{0, 5'000'000};
          nanosleep(&pause, nullptr);
          continue;
        }
        throw Refused(path, found.why, kRemoveIt);
      case Found::kOldFormat:
      case Found::kPreviousFormat: {
        // A file of an older version: a running copy of that version must not share the
        // database with this one. The first engine kept its locks in the lock file itself; the
        // format before this one keeps them on the database file, as ours do, but lays out the
        // table holds differently, so neither copy could see the other's holds. A copy of this
        // version replaces the file at once when it can write it, so a copy that has the
        // database open beside such a file is one of the older version.
        const bool previous = found.kind == Found::kPreviousFormat;
        if (previous && db_fd < 0) return nullptr;  // looked for again while open: no names
        if (previous ? OthersHaveItOpen(db_fd, path) : AnyLockOn(fd.get(), path)) {
          throw InUseByOlderVersion(path);
        }
        if (previous && found.db_id != IdentityOf(db_id)) break;  // refused as one of ours is
        if (!writable) return nullptr;  // nobody uses it: no names to read
        if (!may_write) {
          // Not ours to replace: nobody uses it, and it names nobody.
          struct stat st{};
          if (os::Fstat(fd.get(), &st) == 0) {
            note(Unusable(path, st, db_st, "cannot be written by " + me, kNotNamed));
          }
          return nullptr;
        }
        if (attempt >= 3) throw Refused(path, "keeps changing while it is being replaced", "try again");
        MakeRegistry(path, db_id, db_st, /*replace=*/true);
        continue;
      }
      case Found::kOurs:
        break;
    }
    if (found.db_id != IdentityOf(db_id)) {
      throw Refused(path, "belongs to another database (" + found.db_id + ", not " + IdentityOf(db_id) + ")",
                    "it was left by an earlier database of this name; remove it and open the "
                    "database again");
    }
    struct stat st{};
    if (os::Fstat(fd.get(), &st) != 0) throw ErrnoError("fstat", "the lock file " + Quoted(path), errno);
    if (writable) {
      // Repair what a careless creator or chmod left (the database's group and bits), when we
      // own the file; then open it again for writing if that is what we were kept from.
      if ((st.st_uid == geteuid() || geteuid() == 0) &&
          ((st.st_mode & 0666) != (db_st.st_mode & 0666) || st.st_gid != db_st.st_gid ||
           (geteuid() == 0 && st.st_uid != db_st.st_uid))) {
        TakeDatabasePermissions(fd.get(), path, db_st);
        if (!may_write && attempt < 3) continue;
        if (os::Fstat(fd.get(), &st) != 0) {
          throw ErrnoError("fstat", "the lock file " + Quoted(path), errno);
        }
      }
      if (!may_write) {
        note(Unusable(path, st, db_st, "cannot be written by " + me,
                      "this user's name is not recorded: others see this user as \"another "
                      "user (not identified)\""));
      } else if (st.st_gid != db_st.st_gid && (db_st.st_mode & S_IWGRP) != 0 &&
                 (db_st.st_mode & S_IWOTH) == 0) {
        // Made (or kept) by a user who may not give it the database's group.
        note(Unusable(path, st, db_st,
                      "does not have the database's group, and " + me + " may not give it that",
                      "the group's other members cannot record their names in it (put the "
                      "folder in the database's group and make it setgid, chmod g+s, so that "
                      "new files get that group)"));
      }
    }
    return std::unique_ptr<SessionRegistry>(new SessionRegistry(std::move(fd), path, may_write));
  }
}

void SessionRegistry::StopWriting() noexcept { writable_ = false; }

void SessionRegistry::RemoveStale(const std::string& database_path) {
  const std::string path = PathFor(database_path);
  os::Fd fd(os::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return;
    if (errno == ELOOP) throw Refused(path, "is a symbolic link", kRemoveIt);
    if (errno == ENXIO) throw Refused(path, NotOpenable(path), kRemoveIt);
    throw ErrnoError("open", "the lock file " + Quoted(path), errno);
  }
  const Found found = Classify(fd.get(), path);
  if (found.kind == Found::kForeign) throw Refused(path, found.why, kRemoveIt);
  if (found.kind == Found::kOldFormat && AnyLockOn(fd.get(), path)) throw InUseByOlderVersion(path);
  // Copies that still have an earlier, deleted database of this name open keep their own
  // descriptor of this file; only the name goes.
  if (os::Unlink(path) != 0 && errno != ENOENT) {
    throw ErrnoError("unlink", "the old lock file " + Quoted(path), errno);
  }
}

void SessionRegistry::Write(int32_t slot, const SessionRecord& record) {
  if (!writable_ || slot < 0 || slot >= kMaxSlots) return;
  std::string text = record.Serialize();
  text.resize(static_cast<std::size_t>(kRecordSize), '\0');
  if (os::PwriteAll(fd_.get(), text.data(), text.size(), kRecordBase + slot * kRecordSize) != 0) {
    throw ErrnoError("pwrite", "the lock file " + Quoted(path_), errno,
                     "cannot record who holds what in the lock file " + Quoted(path_));
  }
}

void SessionRegistry::Clear(int32_t slot) noexcept {
  if (!writable_ || slot < 0 || slot >= kMaxSlots) return;
  const std::string blank(static_cast<std::size_t>(kRecordSize), '\0');
  (void)os::PwriteAll(fd_.get(), blank.data(), blank.size(), kRecordBase + slot * kRecordSize);
}

std::optional<SessionRecord> SessionRegistry::Read(int32_t slot) const {
  if (slot < 0 || slot >= kMaxSlots) return std::nullopt;
  std::string buf(static_cast<std::size_t>(kRecordSize), '\0');
  const ssize_t n = os::PreadFull(fd_.get(), buf.data(), buf.size(), kRecordBase + slot * kRecordSize);
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  buf.resize(std::min(buf.size(), buf.find('\0')));
  return SessionRecord::Parse(buf);
}

}  // namespace parvex::engine::file
