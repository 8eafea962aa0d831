// The interface every front end implements, and the choice between them.
//
// Exactly one front end exists per program; RunProgram makes it before the window (the Qt front
// end must construct its application object before any widget or dialog). Dialogs may be shown
// before Run (Form_Load asks questions before the window is shown).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace parvex::forms::detail {

class FormState;

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Modal. Returns the text typed; std::nullopt-like Cancel is the empty text.
  virtual std::string InputBox(const std::string& prompt, const std::string& title) = 0;
  // Modal. style 0: OK alone; 16: critical-stop icon and OK.
  virtual void MsgBox(const std::string& prompt, int32_t style, const std::string& title) = 0;
  // Shows the window and delivers events until it is unloaded or the program failed.
  // Returns the process exit status.
  virtual int Run(FormState& form) = 0;
};

enum class FrontEndKind { kQt, kTerminal };

// PARVEX_UI=terminal or =qt decides; otherwise Qt when DISPLAY or WAYLAND_DISPLAY is set.
FrontEndKind ChooseFrontEnd();

// The program's front end; tests may install their own (e.g. a scripted one).
FrontEnd& CurrentFrontEnd();
void InstallFrontEnd(std::unique_ptr<FrontEnd> front_end);

// Set by RunProgram (and by tests) before any dialog is shown.
void SetProgramName(std::string name);

}  // namespace parvex::forms::detail
