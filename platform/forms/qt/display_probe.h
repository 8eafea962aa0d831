// Whether Qt can start on a display, asked before Qt is: Qt ends the process with abort() when
// no platform plugin can start (no display reachable, no plugin for it), and a process cannot
// recover from that. The desktop front end's module and the lock monitor both ask first, and
// say why not in one line instead.
//
// The platforms are tried the way Qt picks them: QT_QPA_PLATFORM when set (a ';'-separated
// list, tried in order), otherwise Wayland when WAYLAND_DISPLAY is set or the session is a
// Wayland one, then X11. X11 is tried with a real connection (its address, its authorisation,
// the server's answer); Wayland by connecting to its socket; each only when Qt has its plugin.
// Platforms without a display (offscreen, minimal, vnc, eglfs, ...) are not tried. Only Qt Core
// is used (where Qt keeps its plugins), never Qt Gui. One thread; the environment is read at
// each call.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace parvex::display {

// The connection the X display was tried with. It stays open until Qt has made its own: an X
// server with no other client (a bare Xvfb) resets when its last client leaves, and refuses
// connections while it does, so closing the trial first would make Qt's own attempt fail.
class DisplayTrial {
 public:
  DisplayTrial() = default;
  DisplayTrial(const DisplayTrial&) = delete;
  DisplayTrial& operator=(const DisplayTrial&) = delete;
  ~DisplayTrial();

  // Takes the connection (an xcb_connection_t*), closing the one kept before.
  void Keep(void* connection);

 private:
  void* connection_ = nullptr;
};

// Nothing when one of the platforms Qt will try can start; otherwise why none can, as one
// line. plugin_dirs: the folders Qt looks for plugins in (their "platforms" subfolder holds the
// platform plugins).
std::optional<std::string> DisplayProblem(DisplayTrial& trial,
                                          const std::vector<std::string>& plugin_dirs);
// The same with Qt's own plugin folders (QT_PLUGIN_PATH's, then the installed one).
std::optional<std::string> DisplayProblem(DisplayTrial& trial);

}  // namespace parvex::display
