/*
 * Walks the candidate platforms in order until one can start, collecting the reason for each that
 * cannot. The one-argument DisplayProblem gathers the plugin folders and hands them to the other,
 * which looks for the platform's plugin file first and tries the display only when it is there.
 * Throughout, an empty optional means success and a text is the reason for failure. An X
 * connection that succeeds moves into the caller's DisplayTrial, which has to outlive Qt's own
 * connecting; the Wayland socket is closed as soon as it has answered.
 */
#include "platform/forms/qt/display_probe.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <QLibraryInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace parvex::display {

namespace {

// An unset variable and an empty one give the same result, so callers need only test empty().
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Empty parts are dropped: "a::b" split at ':' gives "a" and "b", and an empty text or a lone
// separator gives an empty list.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    if (!text.substr(0, at).empty()) parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Whether a platform plugin whose file name begins with prefix is in one of the folders (each
// folder's "platforms" subfolder).
bool HasPlugin(const std::vector<std::string>& plugin_dirs, std::string_view prefix) {
  for (const std::string& dir : plugin_dirs) {
    DIR* platforms = opendir((dir + "/platforms").c_str());
    // A folder that cannot be opened counts as holding no plugins; the next one is still searched.
    if (platforms == nullptr) continue;
    bool found = false;
    while (const dirent* entry = readdir(platforms)) {
      const std::string_view name = entry->d_name;
      // Sets a flag instead of returning, so that closedir below is reached on a match too.
      if (name.starts_with(prefix) && name.ends_with(".so")) found = true;
    }
    closedir(platforms);
    if (found) return true;
  }
  return false;
}

// Nothing when the X server named by DISPLAY accepts a connection (kept in trial); otherwise
// why not.
std::optional<std::string> XDisplayProblem(DisplayTrial& trial) {
  const std::string display = Env("DISPLAY");
  if (display.empty()) return "no X display is set (DISPLAY is empty)";
  // xcb_connect does not return null on failure: the error is read from the connection object,
  // which has to be released with xcb_disconnect even then.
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
  // The path needs room for its terminating zero, hence >=: with a sun_path of 108 bytes, 107
  // characters pass and the copy of size() + 1 bytes fills it exactly.
  if (path.size() >= sizeof(address.sun_path)) {
    return "cannot open the Wayland display \"" + path + "\" (the path is too long)";
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "cannot open the Wayland display (socket: " + std::string(std::strerror(errno)) + ")";
  const int status = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Saved before close(), which may overwrite errno.
  const int error = errno;
  close(fd);
  if (status == 0) return std::nullopt;
  return "cannot open the Wayland display \"" + path + "\" (" + std::strerror(error) + ")";
}

}  // namespace

DisplayTrial::~DisplayTrial() {
  if (connection_ != nullptr) xcb_disconnect(static_cast<xcb_connection_t*>(connection_));
}

void DisplayTrial::Keep(void* connection) {
  if (connection_ != nullptr) xcb_disconnect(static_cast<xcb_connection_t*>(connection_));
  connection_ = connection;
}

std::optional<std::string> DisplayProblem(DisplayTrial& trial,
                                          const std::vector<std::string>& plugin_dirs) {
  std::vector<std::string> platforms = Split(Env("QT_QPA_PLATFORM"), ';');
  if (platforms.empty()) {
    // Wayland goes ahead of X11 without replacing it, so a compositor that does not answer still
    // leaves X11 to be tried.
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
      problem = HasPlugin(plugin_dirs, "libqxcb")
                    ? XDisplayProblem(trial)
                    : "Qt has no X11 platform plugin (libqxcb.so) to open a display with";
    } else if (name.starts_with("wayland")) {
      problem = HasPlugin(plugin_dirs, "libqwayland")
                    ? WaylandDisplayProblem()
                    : "Qt has no Wayland platform plugin (qt6-wayland) to open the Wayland display with";
    } else {
      // Any other platform ends the search as a success and discards earlier reasons:
      // "xcb;offscreen" without an X server reports no problem.
      return std::nullopt;
    }
    if (!problem) return std::nullopt;
    // Entries that differ only in their options can fail alike: "xcb;xcb:foo=bar" gives its reason
    // once.
    if (problems.find(*problem) == std::string::npos) {
      problems += (problems.empty() ? "" : "; ") + *problem;
    }
  }
  return problems;
}

std::optional<std::string> DisplayProblem(DisplayTrial& trial) {
  std::vector<std::string> dirs = Split(Env("QT_PLUGIN_PATH"), ':');
  dirs.push_back(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString());
  return DisplayProblem(trial, dirs);
}

}  // namespace parvex::display
