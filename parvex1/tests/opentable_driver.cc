// Runs the table opener's public OpenTable routine on command, for tests: a real process whose
// own directory is wherever the test put a copy of this executable.
//
// Commands (one a line on standard input): "opentable" calls OpenTable and then prints
// "returned unloaded=<0|1> engines=<n>"; "quit" ends. Dialogs use the terminal front end's
// protocol on standard output.
#include <iostream>
#include <memory>
#include <string>

#include "parvex1/form1.h"
#include "platform/forms/runtime/front_end.h"
#include "platform/forms/terminal/terminal_front_end.h"
#include "shared/engine/engine.h"

int main() {
  namespace detail = parvex::forms::detail;
  detail::SetProgramName("parvex1");
  detail::InstallFrontEnd(detail::MakeTerminalFrontEnd(std::cin, std::cout));
  auto form = std::make_unique<parvex1::Form1>();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line != "opentable") continue;
    form->OpenTable();
    std::cout << "returned unloaded=" << (form->IsUnloaded() ? 1 : 0)
              << " engines=" << parvex::engine::Engine::CreatedCount() << std::endl;
  }
  return 0;
}
