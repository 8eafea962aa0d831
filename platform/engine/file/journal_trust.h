// The files SQLite keeps beside a database: its rollback journal (NAME-journal), its write-ahead
// log (NAME-wal) and the log's index (NAME-shm), trusted only when someone who may write the
// database could have written them.
//
// SQLite believes these files by their name and header alone. The first connection that may
// write a database copies a hot journal into it, whoever made the journal; a log's pages are
// read as the database's own (even beside a database in rollback mode) and copied into it at the
// next checkpoint. In a folder that others may write, a user who may not write the database
// could put such a file there and have the next user who opens the database change it.
//
// So a file beside a database is used only when it is a regular file with one name, owned by
// root, by the database's owner, by a member of the database's group when that group may write
// the database, or by anyone when everyone may write it; and when nobody else may write it (its
// group and other write bits allow no one the database does not). Anything else is refused with
// kErrLockFile, naming the file, its owner and mode, and what an administrator should do, and
// nothing is written anywhere.
//
// The rule is applied twice: before SQLite opens a database (RefuseUntrustedFilesBeside, for a
// clear error before anything happens), and to every such file SQLite itself opens, on the very
// descriptor it gets (GuardSqliteOpens), so that a file put there later, or between the look and
// the open, is refused as well. The guard also keeps SQLite from blocking for ever on a FIFO
// at one of these names, refuses the journal of a name that no longer names the database file
// this process has open (the database was moved or replaced: kErrDatabaseMoved), and gives a
// file it makes the database's group where it may, so that a journal kept between commits
// serves every user who may write the database.
//
// Safe from any thread; the refusal the guard made is kept per thread until taken.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/engine/file/file_users.h"
#include "shared/error.h"

namespace parvex::engine::file {

// Why the file beside a database (stat st: an lstat, or an fstat of the file opened) could not
// have been written by someone who may write the database (stat db); nullopt when it could.
std::optional<std::string> WhyUntrusted(const struct stat& st, const struct stat& db);

// Whether the user may write the database (stat db) by its mode: its owner (who may always
// give themselves the right), a member of its group where the group may write, anyone where
// everyone may, and root. Group membership is the system's (the user and group databases).
bool MayWriteDatabase(uid_t user, const struct stat& db);

// How refusals describe a file: "a FIFO", "a socket", ... for what is not a regular file;
// "owner alice (uid 1001), group staff (gid 50), mode 0644" for its owner and mode.
const char* KindOfFile(mode_t mode);
std::string OwnerAndMode(const struct stat& st);
// A user or group as "alice (uid 1001)", or "uid 1001" when the system has no name for it.
std::string UserName(uid_t uid);
std::string GroupName(gid_t gid);

// Looks at the journal, the write-ahead log and, where it applies (a database in WAL mode, or
// beside a log), the log's index of the database at path (stat db, desc as error texts name it),
// and throws kErrLockFile for one that cannot be trusted. Changes nothing.
void RefuseUntrustedFilesBeside(const std::string& path, const struct stat& db, bool wal,
                                const std::string& desc);

// Puts the check into SQLite's own opens of these files (its unix VFS's open system call).
// Called before every connection is opened. Something else put in that entry (a test's fault)
// stays there until SQLite's own open is back; then the guard goes back in.
void GuardSqliteOpens();

// This process's SQLite connections to the database file `file` at path. A journal of path is
// used only while path names one of the files this process has open there.
void ConnectionAt(const std::string& path, file_users::FileId file);
void NoConnectionAt(const std::string& path, file_users::FileId file);

// What the guard refused, in this thread, for a file beside the database at db_path (the path
// SQLite has for it), since it was last taken; SQLite itself says only "unable to open".
std::optional<parvex::Error> TakeRefusal(std::string_view db_path);

}  // namespace parvex::engine::file
