// The forms run time, as the programs see it.
//
// A program describes its one window statically (WindowDescription) and derives its window class
// from Form. RunProgram builds the window from the description, raises Load (Form_Load), shows
// the window and delivers events to the bound handlers one at a time on the one thread. Unloading
// the only window ends the program with exit status 0.
//
// Failures are parvex::Error exceptions. A handler bound with OnClick/OnDataError runs inside the
// run time's default handling: an exception that leaves it is reported in a critical message box
// titled with the program's name ("number: description"), and the program ends with a non-zero
// exit status; a failure during Load ends it before the window is shown. A routine with its own
// trap uses Trapped(): the failure becomes the current error (Err()) while the error block runs,
// and the current error is cleared when the trapped routine ends.
//
// Which front end draws the window (Qt desktop, or the line-based terminal front end) is the run
// time's choice; programs see only this header. Not thread-safe: one thread, as in every program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/engine/engine.h"
#include "shared/error.h"

namespace parvex::forms {

// ---- Window descriptions (lengths in twips, 1/1440 inch) ----

enum class ControlKind { kFrame, kOptionButton, kCommandButton, kData };

// A data control's settings. recordset_type is on the control's own scale.
inline constexpr int kDataTable = 0;
inline constexpr int kDataDynaset = 1;
inline constexpr int kDataSnapshot = 2;

struct DataSettings {
  std::string database_name;
  std::string record_source;
  int recordset_type = kDataDynaset;
  int32_t options = 0;
  bool exclusive = false;
  bool read_only = false;
  int default_type = 2;         // the engine itself
  int default_cursor_type = 0;  // the default cursor
};

struct ControlDescription {
  std::string name;
  ControlKind kind = ControlKind::kCommandButton;
  std::string container;  // name of the frame it sits on; empty: the window's client area
  std::string caption;    // '&' marks the access key
  int32_t left = 0, top = 0, width = 0, height = 0;  // inside the container
  int tab_index = -1;                                 // -1: takes no focus
  bool value = false;                                 // option buttons: selected at creation
  DataSettings data;                                  // data controls only
};

struct WindowDescription {
  std::string name;     // "Form1"
  std::string caption;  // title at creation
  int32_t left = 0, top = 0, width = 0, height = 0;  // client area on the screen
  std::vector<ControlDescription> controls;         // in creation order
};

// ---- Controls. Owned by their Form; references stay valid for the window's life. ----

namespace detail {
class FormState;   // the run time's side of a window; programs never see its definition
class FormAccess;  // how the front ends reach it
}  // namespace detail

class Control {
 public:
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  const std::string& Name() const;
  ControlKind Kind() const;
  const ControlDescription& Description() const;
  std::string Caption() const;
  void Caption(std::string caption);  // shown at once

 protected:
  Control(detail::FormState& form, std::size_t index);
  detail::FormState& form_;
  std::size_t index_;
  friend class detail::FormState;
};

class Frame : public Control {
  using Control::Control;
  friend class detail::FormState;
};

class CommandButton : public Control {
  using Control::Control;
  friend class detail::FormState;
};

class OptionButton : public Control {
 public:
  bool Value() const;  // true (-1) when selected

 private:
  using Control::Control;
  friend class detail::FormState;
};

// Response values of the data control's error event.
inline constexpr int16_t kDataErrContinue = 0;  // the control goes on silently
inline constexpr int16_t kDataErrDisplay = 1;   // the control shows its own message (default)

class DataControl : public Control {
 public:
  // The objects the control opened at Load; Nothing when opening failed.
  engine::Database Database() const;
  engine::Recordset Recordset() const;

 private:
  using Control::Control;
  friend class detail::FormState;
};

// ---- The window ----

class Form {
 public:
  explicit Form(WindowDescription description);
  virtual ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // The Load event; runs before the window is first shown.
  virtual void Form_Load() {}

  std::string Caption() const;
  void Caption(std::string title);
  const WindowDescription& Description() const;

  // Fail with kErrObjectNotSet for a name that is not a control of that kind.
  Frame& FrameNamed(std::string_view name);
  CommandButton& CommandButtonNamed(std::string_view name);
  OptionButton& OptionButtonNamed(std::string_view name);
  DataControl& DataControlNamed(std::string_view name);

  // Unload the window: its data controls close their objects; the only window ending ends the
  // program (status 0) once the running handler returns.
  void Unload();
  bool IsUnloaded() const;

 protected:
  // Bind handlers; each runs inside the default handling.
  void OnClick(std::string_view control, std::function<void()> handler);
  void OnDataError(std::string_view control,
                   std::function<void(int16_t& data_err, int16_t& response)> handler);

 private:
  friend class detail::FormAccess;
  std::unique_ptr<detail::FormState> state_;
};

// ---- Dialogs ----

// Modal. Returns the text typed, or the empty text on Cancel. No title: the program's name.
std::string InputBox(const Value& prompt, std::optional<std::string> title = std::nullopt);
// Modal. style 0: OK alone; 16: critical-stop icon and OK. A Null prompt fails with
// kErrInvalidUseOfNull. No title: the program's name.
void MsgBox(const Value& prompt, int32_t style = 0, std::optional<std::string> title = std::nullopt);

// ---- The current error ----

class ErrObject {
 public:
  int32_t Number() const { return number_; }
  const std::string& Description() const { return description_; }
  void Set(const parvex::Error& error);
  void Clear();

 private:
  int32_t number_ = 0;
  std::string description_;
};
ErrObject& Err();

// The message text for an error number: the run time's own table, else the engine's text, else
// a generic text naming the number.
std::string ErrorText(int32_t number);

// Writes the whole current error to the program's standard error, which a desktop session keeps
// in its journal: "PROGRAM: WHERE: NUMBER: DESCRIPTION" on one line (line breaks become blanks,
// other control characters '?'). For a routine whose own report shows less than the whole error.
// Nothing when there is no current error.
void LogError(std::string_view where);

// Runs body; a failure of it (any exception) becomes the current error and on_error runs. The
// current error is cleared when this returns, in both paths. A failure of on_error itself goes on
// to the caller (the default handling), after the clearing.
void Trapped(const std::function<void()>& body, const std::function<void()>& on_error);

// ---- Program ----

// The executable's directory; no trailing separator except at the root.
std::string AppPath();
// The program's name (titles of boxes without a title of their own).
const std::string& ProgramName();

// Builds the window made by make_window, runs it and returns the process exit status.
int RunProgram(std::string program_name, int argc, char** argv,
               const std::function<std::unique_ptr<Form>()>& make_window);

// ---- Value rules ----

std::string Chr(int32_t code);           // one character (code point)
std::string Str(int32_t number);         // " 12", "-3": leading blank when non-negative
std::string Trim(std::string_view text); // without leading and trailing blanks
int16_t CInt(const Value& text);         // kErrTypeMismatch, kErrOverflow; half to even
int16_t CInt(int32_t number);            // kErrOverflow
Value Left(const Value& text, int32_t count);  // first characters; Null stays Null
Value Mid(const Value& text, int32_t start, std::optional<int32_t> count = std::nullopt);
Value NullJoin(const Value& a, const Value& b);  // Null when either is Null
std::string TextJoin(const Value& a, const Value& b);  // Null joins as the empty text
bool TextEquals(const Value& value, std::string_view text);  // exact; Null is never equal

}  // namespace parvex::forms
