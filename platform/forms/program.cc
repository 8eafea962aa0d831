// RunProgram: the start of every program. Chooses the front end before anything else exists
// (the desktop front end must make its application object before any widget, and must not be
// made at all without a display), builds the window, loads it and runs it.
#include <iostream>
#include <memory>
#include <string>

#include "platform/forms/runtime/errors.h"
#include "platform/forms/runtime/form_state.h"
#include "platform/forms/runtime/front_end.h"
#include "platform/forms/qt/qt_front_end.h"
#include "platform/forms/terminal/terminal_front_end.h"
#include "shared/forms/forms.h"

namespace parvex::forms {

namespace {

std::unique_ptr<detail::FrontEnd> MakeFrontEnd(const std::string& program_name, int& argc,
                                               char** argv) {
  detail::FrontEndKind kind;
  try {
    kind = detail::ChooseFrontEnd();
  } catch (const parvex::Error& e) {
    std::cerr << program_name << ": " << e.Description() << std::endl;
    return nullptr;
  }
  if (kind == detail::FrontEndKind::kTerminal) {
    return detail::MakeTerminalFrontEnd(std::cin, std::cout);
  }
  return detail::MakeQtFrontEnd(argc, argv);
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
