/*
 * Creates files under random temporary names and clears away those whose makers died. Both sides
 * use the same one-byte write lock: MakeFile holds it through the descriptor it returns, and
 * RemoveLeftovers deletes a file only after getting that lock itself. The caller must therefore
 * keep MadeFile::fd open for as long as the file is being worked on.
 */
#include "platform/engine/file/made_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/engine/backend/backend.h"
#include "platform/engine/backend/errors.h"
#include "platform/engine/file/db_locks.h"

namespace parvex::engine::file {
namespace {

// Does not wait: a lock held through another open of the file makes this fail at once.
bool LockAsMaker(int fd) {
  struct flock fl = os::ByteRange(F_WRLCK, kLockBase, 1);
  return os::LockCall(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

MadeFile MakeFile(const std::string& prefix, mode_t mode, const std::string& what) {
  MadeFile made;
  // Only a name already taken is tried again, with new random digits, ten names at most; any other
  // error throws at once.
  for (int attempt = 0; !made.fd.valid(); ++attempt) {
    made.path = prefix + backend::RandomHex(6);
    made.fd = os::Fd(os::Open(made.path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!made.fd.valid() && (errno != EEXIST || attempt > 8)) {
      throw backend::ErrnoError("open", "a new file beside " + what, errno, "cannot make " + what);
    }
  }
  if (!LockAsMaker(made.fd.get())) {
    const int err = errno;
    os::Unlink(made.path);
    throw backend::ErrnoError("fcntl(F_OFD_SETLK)", made.path, err, "cannot make " + what);
  }
  return made;
}

std::vector<std::string> RemoveLeftovers(const std::string& path) {
  std::vector<std::string> removed;
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefixes[] = {base + ".creating-", base + ".plk.new-"};
  std::vector<std::string> candidates;
  if (DIR* dir = os::OpenDir(folder)) {
    while (const dirent* e = os::ReadDir(dir)) {
      const std::string name = e->d_name;
      for (const auto& prefix : prefixes) {
        // A further dash after the prefix marks a side file such as "a.creating-12ab-journal",
        // which goes with its main file below.
        if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size() &&
            name.find('-', prefix.size()) == std::string::npos) {
          candidates.push_back(name);
        }
      }
    }
    os::CloseDir(dir);
  }
  for (const std::string& name : candidates) {
    const std::string leftover = folder + "/" + name;
    // O_NONBLOCK keeps a FIFO at this name from stalling the open, and write access is needed for
    // the write lock.
    os::Fd fd(os::Open(leftover, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid() || os::Fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!LockAsMaker(fd.get())) continue;  // its maker is still at work
    // Side files go first: if this process dies midway, the main file is still there for a later
    // call to find.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) os::Unlink(leftover + suffix);
    if (os::Unlink(leftover) == 0) removed.push_back(leftover);
  }
  return removed;
}

}  // namespace parvex::engine::file
