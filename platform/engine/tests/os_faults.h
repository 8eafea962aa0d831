// Injected failures of the engine's own system calls, through its table of calls (os.h).
//
// A Fault makes calls of one kind fail with a chosen errno while it lives: only the calls whose
// file (the path, or for a descriptor the path it was opened by) contains `where`, after `skip`
// matching calls have gone through, at most `times` of them (-1: all). The table is restored when
// the Fault goes. One Fault of each kind at a time; tests only, from the test's own thread.
#pragma once

#include <string>

namespace parvex::engine::testing {

// One planned fault of a kind of call, as the fault helpers keep it: which file (a part of its
// path, or exactly its path), how many matching calls go through first, how many fail.
struct FaultPlan {
  bool armed = false;
  int err = 0;
  std::string where;
  bool exact = false;  // where is the whole path, not a part of it
  int skip = 0;
  int times = -1;
  int hits = 0;
  // Whether a call on target is to fail now (its skips used up); counts it when it is.
  bool Strikes(const std::string& target);
};

// The path a descriptor was opened by ("" when unknown).
std::string PathOfFd(int fd);

enum class Call { kOpen, kPread, kPwrite, kFsync, kLock, kRenameNoReplace, kFchown, kFchmod };

class Fault {
 public:
  Fault(Call call, int err, std::string where, int skip = 0, int times = -1);
  ~Fault();
  Fault(const Fault&) = delete;
  Fault& operator=(const Fault&) = delete;
  // How many calls failed so far.
  int hits() const;

 private:
  Call call_;
};

}  // namespace parvex::engine::testing
