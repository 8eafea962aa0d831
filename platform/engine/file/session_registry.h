// The session registry: the file NAME.plk beside a database (the "lock file" users see), in which
// every open Database writes who it is (user, host, program, process id) and which table holds it
// has, so that a refused lock can name its holder.
//
// The registry decides nothing. The locks themselves live on the database file (db_locks.h);
// the registry only names their holders. So losing it, replacing it, or finding stale records in
// it costs names, never exclusion: a record is believed only when the tag it carries equals the
// tag its slot's lock on the database file carries (db_locks.h), which a dead session's record, a
// record in another copy of the file, or a forged one does not.
//
// The engine writes only to a registry it has verified as its own: opened without following a
// symbolic link and without blocking (a FIFO cannot hang it), a regular file with a single name,
// beginning with our header, which carries the identity of the database it belongs to (the same
// identity is kept in the database's catalogue). Anything else at that path (a link, a FIFO, a
// folder, a foreign file, another database's registry) is refused with an error naming it, and is
// left byte-for-byte as it was. A new registry is built under a temporary name and linked into
// place, so it never exists half-written; it takes the database's owner (when root makes it),
// group and read/write bits, so whoever may write the database may write it too.
//
// Not thread-safe. Safe across processes: each slot's record is written only by the slot's owner.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/backend/backend.h"
#include "platform/engine/file/os.h"

namespace parvex::engine::file {

// What a session publishes about itself.
struct SessionRecord {
  struct Table {
    int64_t id = 0;
    std::string name;
    backend::HoldSet kinds{};
  };
  backend::Who who;
  int64_t opened = 0;  // when the session opened, seconds since 1970; 0 when not recorded
  uint32_t tag = 0;  // equals the tag of the slot's lock (db_locks.h) while the record is live
  bool exclusive = false;
  bool read_only = false;
  std::vector<Table> tables;

  std::string Serialize() const;
  static std::optional<SessionRecord> Parse(const std::string& text);
};

// Registry layout: the header in [0, kRegistryHeaderSize), slot S's record at
// kRecordBase + S * kRecordSize. The file is written full-size when it is made, so that a
// record never needs new space on a full disk.
inline constexpr int32_t kMaxSlots = 256;
inline constexpr off_t kRegistryHeaderSize = 512;
inline constexpr off_t kRecordBase = 4096;
inline constexpr off_t kRecordSize = 2048;
inline constexpr off_t kRegistrySize = kRecordBase + kMaxSlots * kRecordSize;

class SessionRegistry {
 public:
  // The registry's path for a database's real path.
  static std::string PathFor(const std::string& database_path);

  // Opens (or, when writable and missing, creates) the registry of the database whose real path,
  // stat and catalogue identity are given (db_id "" for a database made before identities).
  // writable: this user may write the database and so publishes a record. Returns nullptr when
  // there is no registry this user can read (none, and this user may not make one; or one whose
  // permissions keep this user out): names are then unknown, which is all that is lost. A
  // registry this user may read but not write is opened read-only. For a lock file whose
  // permissions cost names, *problem (when given) says what is wrong and how to mend it.
  // A call on it that fails (a full disk, an I/O error) costs names the same way. Throws only
  // kErrLockFile, for a file that is not our registry for this database (a link, a FIFO, a
  // socket, a foreign file, another database's), naming it, and for a lock file of an older
  // version while a copy of that version has the database open. db_fd: this opener's own
  // descriptor of the database file, before it takes its open hold, to see who else has it open
  // (-1: looked for again by a copy that has it open, when an older version's file names nobody).
  static std::unique_ptr<SessionRegistry> Open(const std::string& database_path,
                                               const std::string& db_id,
                                               const struct stat& db_st, int db_fd, bool writable,
                                               std::string* problem = nullptr);

  // For a new database at database_path (which does not exist yet): removes a registry of ours
  // left there by an earlier database of that name; refuses (kErrLockFile) any other file there.
  static void RemoveStale(const std::string& database_path);

  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  const std::string& path() const { return path_; }
  bool writable() const { return writable_; }

  // Writes the slot's record; throws kErrIo when it cannot (a full disk, an I/O error).
  void Write(int32_t slot, const SessionRecord& record);
  // After a write failed: others' names are still read, this user's no longer written.
  void StopWriting() noexcept;
  // Blanks the slot's record, best effort: a record whose slot lock is gone is ignored anyway.
  void Clear(int32_t slot) noexcept;
  // The slot's record as written, if it parses (its tag is the caller's to check).
  std::optional<SessionRecord> Read(int32_t slot) const;

 private:
  static std::unique_ptr<SessionRegistry> OpenOrMake(const std::string& database_path,
                                                     const std::string& db_id,
                                                     const struct stat& db_st, int db_fd,
                                                     bool writable, std::string* problem);
  SessionRegistry(os::Fd fd, std::string path, bool writable)
      : fd_(std::move(fd)), path_(std::move(path)), writable_(writable) {}

  os::Fd fd_;
  std::string path_;
  bool writable_;
};

}  // namespace parvex::engine::file
