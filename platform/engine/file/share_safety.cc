/*
 * Answers questions about a file on a shared folder by finding the mount that holds it and judging
 * that mount's type and options. Mount table text is split into lines and fields, and the best
 * matching line becomes a Mount whose strings are its own. The refusal path asks first whether
 * locks stay on this host and then whether write-ahead logging meets a network or FUSE mount. The
 * error path looks the mount up only after a call has failed, to tell a silent server from other
 * errors. An unknown mount leads to no refusal and to the plain error text.
 */
#include "platform/engine/file/share_safety.h"

#include <fcntl.h>

#include <cerrno>

#include <algorithm>
#include <array>

#include "platform/engine/backend/errors.h"
#include "platform/engine/file/os.h"

namespace parvex::engine::file {

using backend::MakeError;
using backend::Quoted;

namespace {

constexpr std::string_view kMountTable = "/proc/self/mountinfo";

// File systems whose files other hosts reach too, besides every FUSE file system ("fuse",
// "fuseblk", "fuse.*"), whose server can be anywhere.
constexpr std::array<std::string_view, 19> kNetworkTypes = {
    "nfs",  "nfs4",   "cifs", "smb3",   "smbfs",  "9p",  "ceph",    "glusterfs", "lustre", "gpfs",
    "afs",  "ocfs2",  "gfs2", "beegfs", "orangefs", "pvfs2", "virtiofs", "coda",   "ncpfs"};

// Empty pieces are dropped, so "a,,b" gives "a" and "b", and empty input gives an empty vector.
// The pieces are views into s, whose text must outlive them.
std::vector<std::string_view> Split(std::string_view s, char by) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    // With no separator left, find returns npos and min turns it into s.size(). The last piece
    // then ends there, and start becomes size + 1, which ends the loop.
    const std::size_t end = std::min(s.find(by, start), s.size());
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The table writes space, tab, newline and backslash in names as \ and three octal digits.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound guarantees three characters after the backslash. A backslash without three octal
    // digits behind it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view digits = s.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space. The loop's own ++i then steps over
        // the third digit.
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A match must end at a folder boundary: "/mnt/x" covers "/mnt/x/a.db" but not "/mnt/xy/a.db". The
// root is handled apart because in "/a.db" the character after "/" is not another slash.
bool Covers(std::string_view point, std::string_view path) {
  if (point == "/") return !path.empty() && path.front() == '/';
  return path == point ||
         (path.size() > point.size() && path.substr(0, point.size()) == point &&
          path[point.size()] == '/');
}

bool HasOption(const Mount& m, std::string_view option) {
  return std::find(m.options.begin(), m.options.end(), option) != m.options.end();
}

bool IsNfs(const Mount& m) { return m.type == "nfs" || m.type == "nfs4"; }
bool IsSmb(const Mount& m) { return m.type == "cifs" || m.type == "smb3" || m.type == "smbfs"; }

// "the sshfs mount '/mnt/x' (fuse.sshfs from host:/dir)".
std::string DescribeMount(const Mount& m) {
  return "the " + m.type + " mount " + Quoted(m.point) +
         (m.source.empty() ? "" : " (from " + m.source + ")");
}

}  // namespace

// The option must be spelled as ClientSideLocks returns it. The sentence has no final full stop,
// since ShareRefusal ends its message with it.
std::string ClientLockAdvice(const std::string& option) {
  if (option == "sshfs") {
    return "sshfs cannot pass locks on to the server: share the folder with GlusterFS, NFS or SMB "
           "with byte-range locking instead, or use a server drive";
  }
  if (option == "nolock") return "Mount it without nolock, so that locks go to the server";
  if (option.rfind("local_lock=", 0) == 0) {
    return "Mount it with local_lock=none, so that byte-range locks go to the server";
  }
  return "Mount it without " + option + ", so that byte-range locks go to the server";
}

std::optional<Mount> MountHolding(std::string_view mountinfo, std::string_view path) {
  std::optional<Mount> best;
  for (std::string_view line : Split(mountinfo, '\n')) {
    // Cutting at spaces before unescaping keeps a mount point such as /mnt/my\040share in one
    // field. The number of optional fields varies, so type and source are counted from the lone
    // dash, not from the start.
    const std::vector<std::string_view> f = Split(line, ' ');
    // id parent major:minor root point options [optional fields...] - type source super-options
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    std::string point = Unescape(f[4]);
    if (!Covers(point, path)) continue;
    // Only a strictly shorter point loses. Two points of equal length that both cover path are the
    // same string, so equality means stacked mounts.
    if (best && point.size() < best->point.size()) continue;
    // Unescape returns new strings, so the Mount stays valid after the table text is gone, as
    // MountOf needs when it returns.
    Mount m;
    m.point = std::move(point);
    m.type = Unescape(dash[1]);
    m.source = Unescape(dash[2]);
    for (std::string_view list : {f[5], dash[3]}) {
      for (std::string_view o : Split(list, ',')) m.options.push_back(Unescape(o));
    }
    best = std::move(m);  // a later entry at the same point is mounted over the earlier one
  }
  return best;
}

std::optional<Mount> MountOf(const std::string& path) {
  os::Fd fd(os::Open(std::string(kMountTable), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string table;
  char buffer[16384];
  for (;;) {
    // The bytes gathered so far are the next offset. A table of exactly 16384 bytes takes a second
    // read that returns 0 and ends the loop.
    const ssize_t n = os::PreadFull(fd.get(), buffer, sizeof buffer, static_cast<off_t>(table.size()));
    // A failure midway discards what was read, because a partial table could name a parent mount
    // instead of the real one.
    if (n < 0) return std::nullopt;
    table.append(buffer, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buffer) break;
  }
  return MountHolding(table, path);
}

bool IsNetworkOrFuse(const Mount& m) {
  // The dot in "fuse." matters: without it the prefix would also match "fusectl", which is a
  // kernel control file system.
  if (m.type == "fuse" || m.type == "fuseblk" || m.type.rfind("fuse.", 0) == 0) return true;
  return std::find(kNetworkTypes.begin(), kNetworkTypes.end(), m.type) != kNetworkTypes.end();
}

bool StoppedAnswering(const Mount& m, int err) {
  // The type is tested first because an error such as EIO on a local disk points to the disk, not
  // to a server.
  if (!IsNetworkOrFuse(m)) return false;
  switch (err) {
    case EIO:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ESTALE:
      return true;
    default:
      return false;
  }
}

namespace {

std::string ShareText(const Mount& m) {
  return "the share " + Quoted(m.point) + " (" + m.type + (m.source.empty() ? "" : " from " + m.source) +
         ")";
}

}  // namespace

std::string ShareOf(const std::string& real_path) {
  const std::optional<Mount> mount = MountOf(real_path);
  return mount ? ShareText(*mount) : "the share";
}

// The lookup makes system calls that may overwrite errno, so callers pass the saved value as err.
std::string ShareTrouble(const std::string& real_path, int err) {
  const std::optional<Mount> mount = MountOf(real_path);
  if (!mount || !StoppedAnswering(*mount, err)) return "";
  return ShareText(*mount) + " stopped answering";
}

parvex::Error FileErrnoError(std::string_view call, const std::string& path, std::string_view subject,
                             int err, std::string_view explanation) {
  // A non-empty result replaces the caller's explanation, while call, subject and err are kept in
  // both cases.
  const std::string trouble = ShareTrouble(path, err);
  if (trouble.empty()) return backend::ErrnoError(call, subject, err, explanation);
  return backend::ErrnoError(call, subject, err, std::string(subject) + " cannot be reached: " + trouble);
}

std::string ClientSideLocks(const Mount& m) {
  if (m.type == "fuse.sshfs") return "sshfs";
  if (IsNfs(m)) {
    // The first option found is the one reported. local_lock=flock is not listed, since it keeps
    // only flock locks local and leaves byte-range locks to the server.
    for (const char* option : {"nolock", "local_lock=all", "local_lock=posix"}) {
      if (HasOption(m, option)) return option;
    }
  }
  if (IsSmb(m) && HasOption(m, "nobrl")) return "nobrl";
  return "";
}

std::optional<parvex::Error> ShareRefusal(const Mount& m, bool wal, std::string_view desc,
                                          bool creating) {
  // Locks are checked before the journal, so a WAL database on sshfs is refused for its locks;
  // changing the journal alone would not help there.
  const std::string option = ClientSideLocks(m);
  if (!option.empty()) {
    const std::string what = option == "sshfs" ? "an sshfs share" : "mounted with " + option;
    return MakeError(
        kErrUnsafeShare,
        std::string(desc) + " is on " + DescribeMount(m) + ", " + what +
            ": its byte-range locks stay on this workstation, so copies on other workstations "
            "would never see this copy's page locks and table holds. " + ClientLockAdvice(option));
  }
  if (wal && IsNetworkOrFuse(m)) {
    // The text starts with a space and ends with one because both messages below put it between a
    // subject and their advice.
    const std::string where = " is on " + DescribeMount(m) +
                              ", a network or FUSE file system, and the write-ahead log (journal "
                              "wal) keeps its index in memory that only the processes of one host "
                              "share. ";
    if (creating) {
      return MakeError(kErrUnsafeShare,
                       "a database with the write-ahead log cannot be made at " + std::string(desc) +
                           ": it" + where +
                           "Use the rollback journal (--journal delete, the default) on a share");
    }
    return MakeError(kErrUnsafeShare,
                     std::string(desc) + " uses the write-ahead log and" + where +
                         "Open it on the host whose own disk holds it, or keep a database on a "
                         "share in the rollback journal (parvex-db create --journal delete)");
  }
  return std::nullopt;
}

std::optional<Mount> RefuseUnsafeShare(const std::string& real_path, bool wal,
                                       std::string_view desc, bool creating) {
  std::optional<Mount> mount = MountOf(real_path);
  // An unreadable table gives an empty result and not an exception, so callers must test the
  // returned mount before using it.
  if (!mount) return mount;
  if (std::optional<parvex::Error> refusal = ShareRefusal(*mount, wal, desc, creating)) {
    throw *refusal;
  }
  return mount;
}

}  // namespace parvex::engine::file
