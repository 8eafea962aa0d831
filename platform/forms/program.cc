// RunProgram: the start of every program. Chooses the front end before anything else exists
// (the desktop front end must make its application object before any widget, and must not be
// made at all without a display), builds the window, loads it and runs it.
//
// The desktop front end is a module (qt/desktop_module.cc) opened here only when the desktop
// runs: a program in terminal mode maps no Qt library at all, and a machine without a display
// needs none installed. The module carries no run time of its own: its references to the run
// time (the window state, the program's name) bind at load time to the program's own copy,
// which the programs export for it (desktop_module.exports), so there is one installed front
// end, one current error and one program name per process. The other way, a shared library of
// the run time below the module, would move the engine and the run time out of every program
// into one more library to find, load and relocate at every start, terminal or not.
#include <dlfcn.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/runtime/errors.h"
#include "platform/forms/runtime/form_state.h"
#include "platform/forms/runtime/front_end.h"
#include "platform/forms/terminal/terminal_front_end.h"
#include "platform/text/printable.h"
#include "shared/forms/forms.h"

namespace parvex::forms {

namespace {

// The folders the desktop module is looked for in, relative to the program's own folder (or
// absolute): where `cmake --install` puts it beside the installed programs, then where the build
// tree keeps it. Relative, so an installed tree moved elsewhere as a whole still finds it.
constexpr const char* kDesktopModuleDirs[] = {PARVEX_DESKTOP_MODULE_INSTALLED_DIR,
                                              PARVEX_DESKTOP_MODULE_BUILD_DIR};

// The desktop front end from its module, or nullptr with why_not saying why there is none.
std::unique_ptr<detail::FrontEnd> LoadDesktopFrontEnd(int& argc, char** argv,
                                                      std::string& why_not) {
  std::string program_dir;
  try {
    program_dir = AppPath();
  } catch (const parvex::Error& e) {
    why_not = "the desktop front end cannot be found: " + e.Description();
    return nullptr;
  }
  std::vector<std::string> tried;
  for (const std::string dir : kDesktopModuleDirs) {
    const std::string path =
        (dir.starts_with('/') ? dir : program_dir + "/" + dir) + "/" + PARVEX_DESKTOP_MODULE_FILE;
    if (access(path.c_str(), F_OK) != 0) {
      if (tried.empty() || tried.back() != path) tried.push_back(path);
      continue;
    }
    // Never closed: the front end's code and Qt's own exit-time work live in it. RTLD_NOW: a
    // module that needs what this program lacks is refused here, with the loader's reason, not
    // when the missing piece is first called. DEEPBIND: Qt's libraries bind among themselves
    // first, as they did when the programs linked them, instead of first searching everything
    // the program links (libpq and its TLS, Kerberos and LDAP libraries), which costs the
    // desktop's start about a tenth more instructions; what the module needs from the run
    // time is only in the program, so it still binds there. AddressSanitizer refuses
    // DEEPBIND: its builds take the slower binding.
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kBinding = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    constexpr int kBinding = 0;
#else
    constexpr int kBinding = RTLD_DEEPBIND;
#endif
#else
    constexpr int kBinding = RTLD_DEEPBIND;
#endif
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | kBinding);
    if (module == nullptr) {
      why_not = "the desktop front end cannot be loaded (" + std::string(dlerror()) + ")";
      return nullptr;
    }
    const auto entry =
        reinterpret_cast<detail::DesktopModuleEntry>(dlsym(module, detail::kDesktopModuleEntry));
    if (entry == nullptr) {
      why_not = "the desktop front end " + path + " is not a parvex desktop module (no " +
                detail::kDesktopModuleEntry + ")";
      return nullptr;
    }
    std::unique_ptr<detail::FrontEnd> front_end(
        entry(detail::kDesktopModuleInterface, &argc, argv, &why_not));
    if (!front_end && why_not.empty()) why_not = "the desktop front end did not start";
    return front_end;
  }
  why_not = "the desktop front end is not installed (no " + tried.front() +
            (tried.size() > 1 ? " nor " + tried.back() : std::string()) + ")";
  return nullptr;
}

std::unique_ptr<detail::FrontEnd> MakeFrontEnd(const std::string& program_name, int& argc,
                                               char** argv) {
  detail::FrontEndKind kind;
  try {
    kind = detail::ChooseFrontEnd();
  } catch (const parvex::Error& e) {
    std::cerr << program_name << ": " << text::Printable(e.Description()) << std::endl;
    return nullptr;
  }
  if (kind == detail::FrontEndKind::kTerminal) {
    return detail::MakeTerminalFrontEnd(std::cin, std::cout);
  }
  std::string why_not;
  std::unique_ptr<detail::FrontEnd> desktop = LoadDesktopFrontEnd(argc, argv, why_not);
  if (desktop) return desktop;
  // The desktop was chosen because a display seemed to be there. A person at a terminal still
  // gets the program, in the terminal; a script gets one line and a failed status. Asked for by
  // name (PARVEX_UI=qt), the desktop is what the user wants: no fallback.
  if (!detail::FrontEndNamedByUser() && isatty(STDIN_FILENO) == 1) {
    std::cerr << program_name << ": " << text::Printable(why_not) << "; using the terminal front end"
              << std::endl;
    return detail::MakeTerminalFrontEnd(std::cin, std::cout);
  }
  std::cerr << program_name << ": " << text::Printable(why_not) << std::endl;
  return nullptr;
}

}  // namespace

int RunProgram(std::string program_name, int argc, char** argv,
               const std::function<std::unique_ptr<Form>()>& make_window) {
  detail::SetProgramName(program_name);
  std::unique_ptr<detail::FrontEnd> front_end = MakeFrontEnd(program_name, argc, argv);
  if (!front_end) return 1;
  detail::InstallFrontEnd(std::move(front_end));

  int status = 1;
  {
    std::unique_ptr<Form> window;
    try {
      window = make_window();
    } catch (...) {
      // No window, so no window's default handling: the same report, made here.
      detail::ReportUntrapped(detail::CurrentFailure());
    }
    if (window) {
      detail::FormState& state = detail::StateOf(*window);
      status = state.Load() ? detail::CurrentFrontEnd().Run(state) : state.ExitStatus();
      if (state.Failed()) status = 1;
    }
    // The window goes here, with every engine object it holds, before the front end and
    // before the process ends.
  }
  detail::InstallFrontEnd(nullptr);
  return status;
}

}  // namespace parvex::forms
