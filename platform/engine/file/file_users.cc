#include "platform/engine/file/file_users.h"

#include <map>
#include <mutex>
#include <vector>

namespace parvex::engine::file::file_users {
namespace {

struct Users {
  int connections = 0;
  std::vector<os::Fd> parked;
};

std::mutex g_mutex;
// Never destroyed: descriptors parked at exit are closed by the kernel.
std::map<FileId, Users>& Files() {
  static auto* files = new std::map<FileId, Users>();
  return *files;
}

}  // namespace

void ConnectionOpened(FileId file) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++Files()[file].connections;
}

void ConnectionClosed(FileId file) {
  std::vector<os::Fd> closing;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Files().find(file);
    if (it == Files().end()) return;
    if (--it->second.connections > 0) return;
    closing = std::move(it->second.parked);
    Files().erase(it);
  }
  // closing goes out of scope here: the parked descriptors close after the last connection.
}

void Release(os::Fd fd, FileId file) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Files().find(file);
  if (it == Files().end() || it->second.connections == 0) return;  // fd closes now
  it->second.parked.push_back(std::move(fd));
}

}  // namespace parvex::engine::file::file_users
