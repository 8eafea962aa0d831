// The trial of a shared folder behind `parvex-db share-test PATH`: whether it keeps a database
// safe between two workstations, found by trying it from both, run at the same time on two
// workstations that mount PATH.
//
// What one host's mount table cannot show (share_safety.h) only shows between two hosts: whether
// a byte-range lock taken on one workstation refuses the same range to the other, and whether
// what one workstation wrote, synced and unlocked is what the other then reads under its own lock
// (a client that caches data gives the reader what it read before). The two runs find each other
// through files in PATH, every name carrying the run's own id (host, pid, random), so other runs
// and files left by a killed run are never mistaken for the partner. Each also tells the other
// its boot id: two runs with the same host name and boot id ran on one workstation, which is a
// verdict of its own (a host name alone can be given twice; several namespaces of one machine,
// as the test lab's workstations, share a boot id but not a host name). Then, each in turn, one
// holds a lock while the other tries it, and one writes while the other reads, on the first run's
// test file; each publishes what it saw, and both print the same verdict.
//
// Every wait has a deadline; every file a run made is removed when it ends, also when it fails
// (RemoveFilesNow undoes what a run made from a signal handler). One run at a time per process;
// TestShare is not thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/engine/file/share_safety.h"

namespace parvex::engine::file {

struct ShareTestOptions {
  std::chrono::seconds wait_for_partner{60};  // for the other run to appear and answer
  std::chrono::seconds step_timeout{30};      // for each later answer of the partner
  int data_rounds = 8;                        // writes each way: 2 * data_rounds reads in all
  std::function<void(const std::string&)> progress;  // a line for the user as the test goes on
};

// kSameWorkstation: both runs were on one workstation (the same host name and boot id), so the
// test proved nothing about the share between workstations, whatever its locks and reads did.
enum class ShareVerdict { kSafe, kLocksNotShared, kDataCached, kSameWorkstation };
// "safe", "locks not shared", "data cached", "same workstation"
const char* VerdictName(ShareVerdict v);

struct ShareTestReport {
  ShareVerdict verdict = ShareVerdict::kSafe;
  std::string here, partner;  // the two runs, as "host (pid N)"
  // Whether each side's try of the lock the other held was refused, as it must be.
  bool refused_here = false, refused_there = false;
  // Reads that did not return what the other side had just written, of rounds_each each.
  int stale_here = 0, stale_there = 0, rounds_each = 0;
  std::optional<Mount> mount;  // the folder's mount, as this host's table shows it
  // The folder is on a local file system (not a network or FUSE one): however the test went,
  // only this workstation reaches it.
  bool local = false;
  std::string here_host;       // this run's host name, as its id gives it
  std::string advice;          // what to change, for a verdict other than safe
};

// Runs the test in folder (a drive path or a POSIX path, resolved as the engine resolves names).
// Throws parvex::Error when it cannot run: no partner within the wait, the partner stopped
// answering, a folder that cannot be written, a failed system call.
ShareTestReport TestShare(const std::string& folder, const ShareTestOptions& options = {});

// Removes the files of the run in progress, if any. Async-signal-safe: for a signal handler of
// the program that runs the test, so that an interrupted run leaves nothing behind.
void RemoveShareTestFilesNow();

}  // namespace parvex::engine::file
