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
// True when PARVEX_UI named the front end: the user asked for it, so a desktop that cannot run
// is an error rather than a reason to fall back to the terminal.
bool FrontEndNamedByUser();

// The desktop front end is a module of its own, opened only when the desktop runs, so that a
// program in terminal mode neither loads nor needs Qt. The module exports one C entry point of
// this name and type. It returns the front end (the caller owns it), or nullptr with *why_not
// saying in one sentence why the desktop cannot run here (the display cannot be reached, say);
// it never throws. `interface` is kDesktopModuleInterface as the program was built: a module
// built for another interface refuses instead of running with a layout it does not know.
inline constexpr char kDesktopModuleEntry[] = "parvex_desktop_front_end";
inline constexpr int kDesktopModuleInterface = 1;
using DesktopModuleEntry = FrontEnd* (*)(int interface, int* argc, char** argv,
                                         std::string* why_not);

// The program's front end; tests may install their own (e.g. a scripted one).
FrontEnd& CurrentFrontEnd();
void InstallFrontEnd(std::unique_ptr<FrontEnd> front_end);

// Set by RunProgram (and by tests) before any dialog is shown.
void SetProgramName(std::string name);

}  // namespace parvex::forms::detail
