// The desktop module's entry point: what RunProgram calls after opening the module
// (runtime/front_end.h, kDesktopModuleEntry).
//
// Qt ends the process with abort() when no platform plugin can start (no display reachable), and
// a process cannot recover from that. So the display Qt would use is tried first, the way Qt
// picks it: QT_QPA_PLATFORM when set (a ';'-separated list, tried in order), otherwise Wayland
// when WAYLAND_DISPLAY is set or the session is a Wayland one, then X11. X11 is tried with a
// real connection (its address, its authorisation, the server's answer); Wayland by connecting
// to its socket. Platforms without a display (offscreen, minimal, vnc, eglfs, ...) are not tried.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/forms/qt/qt_front_end.h"
#include "platform/forms/runtime/front_end.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    if (!text.substr(0, at).empty()) parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The connection the X display was tried with. It stays open until Qt has made its own: an X
// server with no other client (a bare Xvfb) resets when its last client leaves, and refuses
// connections while it does, so closing the trial first would make Qt's own attempt fail.
class XTrial {
 public:
  XTrial() = default;
  XTrial(const XTrial&) = delete;
  XTrial& operator=(const XTrial&) = delete;
  ~XTrial() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  void Keep(xcb_connection_t* connection) {
    if (connection_ != nullptr) xcb_disconnect(connection_);
    connection_ = connection;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
};

// Nothing when the X server named by DISPLAY accepts a connection (kept in trial); otherwise
// why not.
std::optional<std::string> XDisplayProblem(XTrial& trial) {
  const std::string display = Env("DISPLAY");
  if (display.empty()) return "no X display is set (DISPLAY is empty)";
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const int error = xcb_connection_has_error(connection);
  if (error == 0) {
    trial.Keep(connection);
    return std::nullopt;
  }
  xcb_disconnect(connection);
  std::string why;
  switch (error) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      why = "the name is not a display name";
      break;
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      why = "the server has no such screen";
      break;
    case XCB_CONN_ERROR:
      why = "no X server answers there, or it refused the connection";
      break;
    default:
      why = "the X server closed the connection (error " + std::to_string(error) + ")";
      break;
  }
  return "cannot open the display \"" + display + "\" (" + why + ")";
}

// Nothing when the Wayland compositor's socket accepts a connection; otherwise why not.
std::optional<std::string> WaylandDisplayProblem() {
  std::string name = Env("WAYLAND_DISPLAY");
  if (name.empty()) name = "wayland-0";
  std::string path = name;
  if (!name.starts_with('/')) {
    const std::string runtime_dir = Env("XDG_RUNTIME_DIR");
    if (runtime_dir.empty()) {
      return "cannot open the Wayland display \"" + name + "\" (XDG_RUNTIME_DIR is not set)";
    }
    path = runtime_dir + "/" + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    return "cannot open the Wayland display \"" + path + "\" (the path is too long)";
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "cannot open the Wayland display (socket: " + std::string(std::strerror(errno)) + ")";
  const int status = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int error = errno;
  close(fd);
  if (status == 0) return std::nullopt;
  return "cannot open the Wayland display \"" + path + "\" (" + std::strerror(error) + ")";
}

// Nothing when one of the platforms Qt will try can start; otherwise why none can.
std::optional<std::string> DisplayProblem(XTrial& x_trial) {
  std::vector<std::string> platforms = Split(Env("QT_QPA_PLATFORM"), ';');
  if (platforms.empty()) {
    if (!Env("WAYLAND_DISPLAY").empty() || Env("XDG_SESSION_TYPE") == "wayland") {
      platforms.emplace_back("wayland");
    }
    platforms.emplace_back("xcb");
  }
  std::string problems;
  for (const std::string& platform : platforms) {
    // A platform may carry options after a colon ("xcb:foo=bar").
    const std::string name = platform.substr(0, platform.find(':'));
    std::optional<std::string> problem;
    if (name == "xcb") {
      problem = XDisplayProblem(x_trial);
    } else if (name.starts_with("wayland")) {
      problem = WaylandDisplayProblem();
    } else {
      return std::nullopt;
    }
    if (!problem) return std::nullopt;
    if (problems.find(*problem) == std::string::npos) {
      problems += (problems.empty() ? "" : "; ") + *problem;
    }
  }
  return problems;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) parvex::forms::detail::FrontEnd*
parvex_desktop_front_end(int interface, int* argc, char** argv, std::string* why_not) {
  namespace detail = parvex::forms::detail;
  static_assert(std::is_same_v<decltype(&parvex_desktop_front_end), detail::DesktopModuleEntry>);
  if (interface != detail::kDesktopModuleInterface) {
    *why_not = "the desktop front end was built for another version of the program (interface " +
               std::to_string(detail::kDesktopModuleInterface) + ", the program's " +
               std::to_string(interface) + ")";
    return nullptr;
  }
  XTrial x_trial;
  if (const std::optional<std::string> problem = DisplayProblem(x_trial)) {
    *why_not = *problem;
    return nullptr;
  }
  try {
    return detail::MakeQtFrontEnd(*argc, argv).release();
  } catch (const std::exception& e) {
    *why_not = std::string("the desktop front end did not start (") + e.what() + ")";
    return nullptr;
  }
}
