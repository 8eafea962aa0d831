/*
 * Prints each distinct text once per process; one mutex covers both the check and the write, so
 * simultaneous callers neither repeat a notice nor mix their lines.
 */
#include "platform/engine/backend/notice.h"

#include <errno.h>

#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "platform/text/printable.h"

namespace parvex::engine::backend {

void TellOnce(std::string_view text) {
  static std::mutex mutex;
  static auto* told = new std::set<std::string, std::less<>>();  // never destroyed: said at exit too
  std::lock_guard<std::mutex> lock(mutex);
  if (!told->emplace(text).second) return;
  std::cerr << text::Printable(program_invocation_short_name) << ": " << text::Printable(text)
            << std::endl;
}

}  // namespace parvex::engine::backend
