// Whether the file system that holds a database can keep it safe for copies on several
// workstations, as far as this host can tell from its own mount table.
//
// Two things are known to break the engine on a share, and both show in /proc/self/mountinfo:
//   - locks that stay on this workstation: sshfs (always), NFS mounted `nolock` or
//     `local_lock=all|posix`, CIFS/SMB mounted `nobrl`. Every workstation then gets every page
//     lock and table hold; such a mount is refused whatever the journal;
//   - the write-ahead log: SQLite keeps its index in shared memory beside the file, which only the
//     processes of one host share, so a database in WAL mode is refused on any network or FUSE
//     file system (and none is created there).
// What one host cannot see, such as a client that caches data under correct locks, is for
// `parvex-db share-test` (share_trial.h), run on two workstations at once.
//
// The mount of a file is the entry whose mount point is the longest one that is the file's real
// path or a folder above it (the last such entry where mounts are stacked). The table is read
// once per open, through the engine's table of system calls (os.h); a table that cannot be read
// refuses nothing. Plain functions, safe from any thread; nothing is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace parvex::engine::file {

struct Mount {
  std::string point;   // the mount point, with the table's escapes (\040 ...) undone
  std::string type;    // "ext4", "fuse.glusterfs", "nfs4", ...
  std::string source;  // "server:/export", "/dev/sda1", ...
  std::vector<std::string> options;  // the mount's and its file system's options, as listed
};

// The mount holding path (absolute, without symbolic links) by the mountinfo text given;
// nullopt when no line of it covers the path.
std::optional<Mount> MountHolding(std::string_view mountinfo, std::string_view path);

// The mount holding path by this process's mount table; nullopt when it cannot be read.
std::optional<Mount> MountOf(const std::string& path);

// Network file systems and FUSE (whose server may be anywhere): where the write-ahead log's
// shared memory is not shared with the other users of the file.
bool IsNetworkOrFuse(const Mount& m);

// Whether err, from a call on a file of mount m, means that the share stopped answering: its
// server, the network to it or this workstation's client of it is gone (ENOTCONN, ETIMEDOUT,
// EHOSTDOWN, ESTALE, ...; on a network or FUSE file system EIO too, which is what a FUSE client
// returns when its server does not answer).
bool StoppedAnswering(const Mount& m, int err);

// "the share '/mnt/x' (fuse.glusterfs from SERVER:/VOLUME)" for the mount holding real_path;
// "the share" when the mount table cannot tell.
std::string ShareOf(const std::string& real_path);

// For a call on real_path that failed with err: "the share 'POINT' (fuse.glusterfs from
// SERVER:/VOLUME) stopped answering" when StoppedAnswering says so for its mount, else "".
std::string ShareTrouble(const std::string& real_path, int err);

// ErrnoError (errors.h) for a call on a file at path, unless the share that holds it stopped
// answering: then what it says is that, naming the mount, after the subject ("SUBJECT cannot be
// reached: the share ... stopped answering (CALL: TEXT (NAME))").
parvex::Error FileErrnoError(std::string_view call, const std::string& path, std::string_view subject,
                             int err, std::string_view explanation = {});

// The option (or "sshfs" for the kind of share) that keeps the mount's locks on this host, or
// "" when nothing in the table says so.
std::string ClientSideLocks(const Mount& m);

// What to change about a mount whose locks stay on this host, for the option ClientSideLocks
// named: one sentence.
std::string ClientLockAdvice(const std::string& option);

// The refusal (kErrUnsafeShare) for a database at desc, on mount m, in WAL mode or not;
// nullopt when the table shows nothing unsafe. creating: the database would be made there.
std::optional<parvex::Error> ShareRefusal(const Mount& m, bool wal, std::string_view desc,
                                          bool creating);

// ShareRefusal thrown, for the mount holding real_path (nothing when it is not known). Returns
// that mount (nullopt when the table cannot be read).
std::optional<Mount> RefuseUnsafeShare(const std::string& real_path, bool wal,
                                       std::string_view desc, bool creating = false);

}  // namespace parvex::engine::file
