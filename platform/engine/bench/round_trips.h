// The system calls that each cost a round trip to the file server on a share, counted as they are
// made: every lock call, read, write, sync, open, close, look at a name or a descriptor (stat,
// access, fstat: the lab's safe mount caches no attributes), truncation, removal and change of
// owner or mode. SQLite's are counted through its unix VFS's own table of system calls, and its
// syncs (which that table leaves out) through a VFS of the benchmark's that is the unix one but
// for counting them; the engine's through its table of calls (file/os.h). So the engine and its
// raw baseline, run side by side in one process, are counted alike.
//
// One RoundTrips at a time. It must be made before the connections it is to count are opened,
// and outlive them (its VFS is theirs). Not thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace parvex::bench {

class RoundTrips {
 public:
  RoundTrips();
  ~RoundTrips();
  RoundTrips(const RoundTrips&) = delete;
  RoundTrips& operator=(const RoundTrips&) = delete;

  struct Counts {
    int64_t locks = 0, reads = 0, writes = 0, syncs = 0, opens = 0, looks = 0, other = 0;
    int64_t engine = 0;  // of all of them, the engine's own calls
    int64_t Total() const { return locks + reads + writes + syncs + opens + looks + other; }
  };
  // What was counted since the last Take (or since this object was made); counting starts again.
  Counts Take();
  // "49.0 (locks 17.0, reads 6.0, ...; the engine's own 3.0)", each count divided by per.
  static std::string Describe(const Counts& c, double per);
};

}  // namespace parvex::bench
