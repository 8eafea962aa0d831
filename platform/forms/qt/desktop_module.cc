// The desktop module's entry point: what RunProgram calls after opening the module
// (runtime/front_end.h, kDesktopModuleEntry). The display Qt would use is tried first
// (display_probe.h): without one, Qt would abort the process.
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/forms/qt/display_probe.h"
#include "platform/forms/qt/qt_front_end.h"
#include "platform/forms/runtime/front_end.h"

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
  parvex::display::DisplayTrial trial;
  if (const std::optional<std::string> problem = parvex::display::DisplayProblem(trial)) {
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
