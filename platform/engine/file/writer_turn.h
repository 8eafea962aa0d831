// The writers' turn: one byte of the database file (kWriterTurnByte, db_locks.h) that a copy
// write-locks for the length of one write transaction, waiting for it in the kernel's queue of
// waiters (on a share, the lock server's). Copies that want to write at the same time so take
// turns in the order they came, each woken when the one before it is done, instead of all of
// them polling SQLite's write lock, where whoever happens to try at the right moment wins and,
// as copies grow in number, the others starve.
//
// Only fairness depends on the turn, never exclusion: SQLite's own locks still serialise the
// writers. A copy of an older engine or a plain SQLite program takes no turn and is as safe as
// before; it just does not queue, and may commit ahead of those who do. Where the turn cannot
// be waited for (the file system refused the lock call, or this thread cannot bound a wait:
// os.h, LockWait) the write goes ahead without it, as an older copy's would.
//
// One WriterTurn belongs to one Store (one connection) and is used from its one thread. It
// borrows the engine's own descriptor of the file (DbLocks'), which outlives the Store.
#pragma once

#include <fcntl.h>

#include <chrono>

namespace parvex::engine::file {

// The OFD lock request of type (F_WRLCK, F_UNLCK) on the turn byte.
struct flock WriterTurnRequest(short type);

class WriterTurn {
 public:
  // fd: the engine's descriptor of the database file, open for writing; -1: never queues (a
  // connection that never writes, or one on a file that has no other users yet).
  explicit WriterTurn(int fd = -1) : fd_(fd) {}
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;
  ~WriterTurn() { Give(); }

  enum class Outcome {
    kTaken,     // this copy's turn until Give
    kTimedOut,  // others kept it until the deadline
    kWithout,   // cannot queue here: go ahead without the turn
  };
  // Waits for the turn until deadline at the latest.
  Outcome Take(std::chrono::steady_clock::time_point deadline);
  // Gives the turn to the next waiter, if this copy has it. Never fails: a lock that cannot be
  // given back ends with the descriptor, and until then others wait out their busy timeout.
  void Give();
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace parvex::engine::file
