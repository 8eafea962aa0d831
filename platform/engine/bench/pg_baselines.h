// The baselines a server drive is measured against: plain libpq on a plain connection to the
// same server, doing the same work with nothing of ours around it (the one file of the
// benchmark that talks to libpq directly). Each object owns its connection and is not
// copyable. Not thread-safe. Failures throw std::runtime_error with the server's message.
#pragma once

#include <cstdint>
#include <string>

struct pg_conn;

namespace parvex::bench {

class RawServer {
 public:
  explicit RawServer(const std::string& uri);
  // On a connection someone else owns (the engine's own, so that both sides talk to the very
  // same server process); its statements are prepared under names of the benchmark's.
  explicit RawServer(pg_conn* borrowed);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // A statement without parameters, run to its end; the first value of its first row ("" none).
  std::string Exec(const std::string& sql);
  // pg_try_advisory_lock(key, object) and pg_advisory_unlock, prepared; throws if refused.
  void LockUnlock(int32_t key, int32_t object);
  // pg_try_advisory_lock(key, object), prepared: whether it was taken.
  bool TryLock(int32_t key, int32_t object);
  // One commit of a record under its page lock, the steps a pessimistic edit takes:
  // pg_try_advisory_lock; SELECT the row; UPDATE it (counter, writer, value) where its counter is
  // still the one read; pg_advisory_unlock; each a round trip, prepared. false, after the one
  // round trip, when the lock is refused.
  bool LockedCommit(const std::string& table, int64_t seq, int32_t key, int32_t object,
                    const std::string& value);
  // BEGIN; SELECT the row; UPDATE its value and counter; COMMIT: each a round trip, the
  // statements prepared.
  void EditCycle(const std::string& table, int64_t seq, const std::string& value);
  // BEGIN; DECLARE a cursor over every row of table in order; FETCH batch rows at a time,
  // reading every column; CLOSE; COMMIT. Returns the rows seen.
  int64_t CursorWalk(const std::string& table, int batch);

 private:
  void Prepare(const std::string& name, const std::string& sql);
  void PrepareLocks();
  pg_conn* conn_ = nullptr;
  bool owned_ = true;
  std::string prepared_for_;  // the table EditCycle's (or LockedCommit's) statements were prepared on
  std::string read_, write_;  // their names
  std::string locked_for_;    // the table LockedCommit's statements were prepared on
  int tables_ = 0;
  uint64_t checksum_ = 0;
};

}  // namespace parvex::bench
