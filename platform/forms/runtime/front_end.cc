// The front-end registry, the dialogs that go through it, and what the run time knows about the
// program itself (its name and directory).
#include "platform/forms/runtime/front_end.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/forms/runtime/errors.h"
#include "shared/forms/forms.h"
#include "shared/forms/forms_errors.h"

namespace parvex::forms {

namespace {

// The static lives inside the function, so it is built on the first call and does not depend on
// initialization order between source files. It is handed out by reference so that installing and
// looking up work on the same pointer, which is null until something is installed.
std::unique_ptr<detail::FrontEnd>& InstalledFrontEnd() {
  static std::unique_ptr<detail::FrontEnd> front_end;
  return front_end;
}

// An empty string means no name has been set yet; ProgramName tests for that and stores its
// fallback here.
std::string& StoredProgramName() {
  static std::string name;
  return name;
}

std::string ExecutablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    // readlink adds no terminating NUL and gives no error when it truncates, so the returned
    // length is the only guide. A 300-byte path fills the 256-byte buffer, which doubles to 512,
    // and the second try fits.
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      throw detail::MakeError(kErrUnexpected,
                              std::string("cannot find the program's own file (readlink "
                                          "/proc/self/exe: ") +
                                  std::strerror(errno) + ")");
    }
    // A result that fills the buffer may have been cut short: try again with more room.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

namespace detail {

// PARVEX_UI is matched exactly, so "Qt" is an error rather than a guess, while an empty value
// counts as unset and leaves the choice to the display variables.
FrontEndKind ChooseFrontEnd() {
  const char* ui = std::getenv("PARVEX_UI");
  if (ui != nullptr && *ui != '\0') {
    const std::string choice = ui;
    if (choice == "terminal") return FrontEndKind::kTerminal;
    if (choice == "qt") return FrontEndKind::kQt;
    throw MakeError(kErrInvalidArgument,
                    "PARVEX_UI must be \"qt\" or \"terminal\", not \"" + choice + "\"");
  }
  return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY") ? FrontEndKind::kQt
                                                        : FrontEndKind::kTerminal;
}

bool FrontEndNamedByUser() { return EnvSet("PARVEX_UI"); }

// The reference holds only until the next InstallFrontEnd, which destroys the front end it
// replaces.
FrontEnd& CurrentFrontEnd() {
  auto& front_end = InstalledFrontEnd();
  if (!front_end) {
    throw MakeError(kErrObjectNotSet, "no front end is installed to show the dialog");
  }
  return *front_end;
}

// Takes ownership; passing null leaves none installed, and dialogs then throw.
void InstallFrontEnd(std::unique_ptr<FrontEnd> front_end) {
  InstalledFrontEnd() = std::move(front_end);
}

void SetProgramName(std::string name) { StoredProgramName() = std::move(name); }

}  // namespace detail

const std::string& ProgramName() {
  std::string& name = StoredProgramName();
  if (name.empty()) {
    // Not set by RunProgram (a test, say): the executable's own file name serves.
    try {
      const std::string path = ExecutablePath();
      // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path becomes the
      // name.
      name = path.substr(path.rfind('/') + 1);
    } catch (const parvex::Error&) {
      // The name is still needed for dialog titles, so a failed lookup must not throw from here.
      // The substitute is stored and later calls do not retry.
      name = "parvex";
    }
  }
  return name;
}

std::string AppPath() {
  const std::string path = ExecutablePath();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    throw detail::MakeError(kErrUnexpected,
                            "the program's own file \"" + path + "\" names no directory");
  }
  // "/opt/app/orders" gives "/opt/app"; for "/orders" the slash is at 0 and the cut would be
  // empty, so the root is returned explicitly.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string InputBox(const Value& prompt, std::optional<std::string> title) {
  if (!prompt) {
    throw detail::MakeError(kErrInvalidUseOfNull, "the input box needs a prompt");
  }
  // Only an absent title falls back to the program's name; a title that is present but empty is
  // passed on as it is.
  return detail::CurrentFrontEnd().InputBox(*prompt, title ? *title : ProgramName());
}

void MsgBox(const Value& prompt, int32_t style, std::optional<std::string> title) {
  if (!prompt) {
    throw detail::MakeError(kErrInvalidUseOfNull, "the message box needs a prompt");
  }
  detail::CurrentFrontEnd().MsgBox(*prompt, style, title ? *title : ProgramName());
}

}  // namespace parvex::forms
