// Descriptors of a database file that must outlive their owner.
//
// ---------------------------------------------------------------------------------------------
// Closing any descriptor of a file drops every classic POSIX lock the process holds on that
// file, whichever descriptor took them. SQLite keeps POSIX locks on the database file (in WAL
// mode a shared lock for as long as a connection is open; in rollback mode during each
// transaction), and the engine opens the same file itself for its own locks (db_locks.h). If the
// engine closed its descriptor while any SQLite connection of this process still has that file
// open, SQLite would go on believing it holds locks the kernel has silently dropped, and another
// process could write under its feet. So a descriptor of ours is closed only when this process
// has no SQLite connection to that file left; until then it is parked here, with its own
// (open-file-description) locks already released.
// ---------------------------------------------------------------------------------------------
//
// Files are known by device and inode, so two names (or links) of one file are one file. Safe to
// call from any thread.
#pragma once

#include <sys/types.h>

#include "platform/engine/file/os.h"

namespace parvex::engine::file::file_users {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator<(const FileId& a, const FileId& b) {
    return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
  }
};

// A SQLite connection of this process to the file has opened / has closed.
void ConnectionOpened(FileId file);
void ConnectionClosed(FileId file);

// Gives up a descriptor of the file: closed at once when no connection to the file is open,
// otherwise when the last one closes. The caller has released its own locks on it.
void Release(os::Fd fd, FileId file);

}  // namespace parvex::engine::file::file_users
