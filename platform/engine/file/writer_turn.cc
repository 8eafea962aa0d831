/*
 * Take waits for a write lock on one byte of the database file and notes success in held_, which
 * Give checks and clears as it unlocks.
 */
#include "platform/engine/file/writer_turn.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/engine/file/db_locks.h"
#include "platform/engine/file/os.h"

namespace parvex::engine::file {

struct flock WriterTurnRequest(short type) {
  return os::ByteRange(type, kWriterTurnByte, 1);
}

WriterTurn::Outcome WriterTurn::Take(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return Outcome::kWithout;
  // Turns are not counted: after two Takes, one Give releases the byte.
  if (held_) return Outcome::kTaken;
  struct flock fl = WriterTurnRequest(F_WRLCK);
  if (os::LockWait(fd_, &fl, deadline) == 0) {
    held_ = true;
    return Outcome::kTaken;
  }
  return errno == ETIMEDOUT ? Outcome::kTimedOut : Outcome::kWithout;
}

void WriterTurn::Give() {
  if (!held_) return;
  // Cleared before the unlock, whose result is ignored, so a later Give or the destructor does not
  // try again.
  held_ = false;
  struct flock fl = WriterTurnRequest(F_UNLCK);
  (void)os::LockCall(fd_, F_OFD_SETLK, &fl);
}

}  // namespace parvex::engine::file
