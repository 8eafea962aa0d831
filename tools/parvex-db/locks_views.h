// parvex-db locks' other views of the lock report (platform/engine/admin/lock_report.h): the
// report as JSON, the live full-screen view of a terminal, and the desktop monitor's window.
// Each only looks at the database (the report takes no hold and no lock).
#pragma once

#include <string>
#include <vector>

#include "platform/engine/admin/lock_report.h"

namespace parvex::tools {

// Prints the report as one JSON document; returns the exit status.
int PrintLocksJson(const std::string& path);

// The full-screen view until q or Ctrl-C; needs a terminal on standard input and output.
int WatchLocks(const std::string& path);

// Runs parvex-monitor PATH in place of this program (beside this program, else on PATH).
int ShowLocksWindow(const std::string& path);

// What the live view shows, as lines of at most `width` columns (colour escapes aside), at most
// `height` of them; scroll: the first map line shown, clamped (written back) to what there is.
struct WatchScreen {
  int width = 80, height = 24;
  bool colour = true;
  bool clock = true;  // the time of the report in the footer (a dumb terminal, whose every
                      // frame scrolls on, is drawn again only when the locks change)
  int scroll = 0;
};
std::vector<std::string> RenderWatch(const engine::admin::LockReport* report,
                                     const std::string& error, WatchScreen& screen);

}  // namespace parvex::tools
