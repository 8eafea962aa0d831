// The run time's side of a window: the live state of the window and its controls, the bound
// handlers, and the event entry points that front ends call.
//
// A FormState is owned by its Form. Programs change it through the Form and Control API and never
// see this header; front ends (and tests) reach it with StateOf(form), read it, watch it through
// one FormObserver, and feed user actions in through the event entry points. What a user action
// means (a click presses a button or selects an option; which control an access key belongs to)
// is decided here, once, for every front end. Every entry point runs the bound handler inside
// the default handling (DefaultHandling below), so no exception ever leaves an entry point.
//
// Revision() grows with every visible change (title, a caption, an option's selection, the
// window unloading); the terminal front end compares it around a handler to know whether to
// print the window again. One thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/forms/forms.h"

namespace parvex::forms::detail {

enum class DataMove { kFirst, kPrevious, kNext, kLast };

class FormObserver {
 public:
  virtual ~FormObserver() = default;
  virtual void TitleChanged() {}
  virtual void ControlChanged(std::size_t /*index*/) {}  // caption or option value
  virtual void Unloaded() {}
};

// Where a data control stands, as its moves have found it: the current record's number from the
// first (0 while it stands on none), and the number of records once a move has reached the end
// (0 while unknown). For showing the position; nothing else reads it.
struct DataPosition {
  int32_t record = 0;
  int32_t count = 0;
};

struct ControlState {
  ControlDescription description;
  std::string caption;
  bool value = false;  // option buttons
  std::unique_ptr<Control> object;
  std::function<void()> click;
  std::function<void(int16_t&, int16_t&)> data_error;
  engine::Database database;  // data controls
  engine::Recordset recordset;
  DataPosition position;
};

class FormState {
 public:
  FormState(Form& form, WindowDescription description);
  ~FormState();
  FormState(const FormState&) = delete;
  FormState& operator=(const FormState&) = delete;

  Form& Owner() { return form_; }
  const WindowDescription& Description() const { return description_; }
  const std::string& Title() const { return title_; }
  // Takes the title over. (By value, GCC 12 at -O3 took the moved-from parameter for unset.)
  void SetTitle(std::string&& title);

  std::size_t ControlCount() const { return controls_.size(); }
  const ControlState& ControlAt(std::size_t index) const { return controls_.at(index); }
  ControlState& MutableControlAt(std::size_t index) { return controls_.at(index); }
  std::optional<std::size_t> Find(std::string_view name) const;
  void SetControlCaption(std::size_t index, std::string caption);

  void SetObserver(FormObserver* observer) { observer_ = observer; }
  uint64_t Revision() const { return revision_; }

  // ---- Event entry points for front ends ----
  // Form_Load, then every data control opens its database and record source. Returns false when
  // the program must end (a failure went to the default handling, or the window was unloaded).
  bool Load();
  // The user clicks a control. A command button raises its click. An option button is selected:
  // the group's selection changes first, then its click is raised; clicking the button that is
  // already selected changes nothing and raises no click. Other kinds take no click.
  void Click(std::size_t index);
  // The access key (Alt+key): the first control whose caption marks it, which is then clicked
  // (a frame or a data control only takes the focus, which the front end moves). Returns false
  // if no caption marks the key.
  bool AccessKey(char32_t key);
  void Data(std::size_t index, DataMove move);
  // The user closes the window (no question asked).
  void Close();

  void Unload();
  bool IsUnloaded() const { return unloaded_; }

  // Set once a failure went to the default handling; the program then ends with exit status 1.
  bool Failed() const { return failed_; }
  int ExitStatus() const { return failed_ ? 1 : 0; }

  // Runs fn; an exception that leaves it is reported (critical box titled with the program's
  // name, "number: description") and marks the program failed.
  void DefaultHandling(const std::function<void()>& fn);

 private:
  void Changed();
  void SelectOption(std::size_t index);
  void RaiseDataError(std::size_t index, const parvex::Error& error);
  void OpenDataControl(std::size_t index);

  Form& form_;
  WindowDescription description_;
  std::string title_;
  std::vector<ControlState> controls_;
  FormObserver* observer_ = nullptr;
  uint64_t revision_ = 0;
  bool unloaded_ = false;
  bool failed_ = false;
};

// The program's window: the FormState made last of those alive (a program has one), so that a
// front end can style the dialogs of Form_Load after the window before the window is shown;
// nullptr when there is none.
const FormState* ProgramWindowState();

// The kinds of control a user can click: command buttons and option buttons.
bool IsClickable(ControlKind kind);

// A caption read for its access-key marks: '&' marks the character after it, "&&" is a literal
// ampersand, and a '&' at the very end is shown as it is.
struct CaptionMarks {
  std::string shown;                   // every marking '&' removed, "&&" shown as one '&'
  std::optional<char32_t> access_key;  // the character after the first single '&'
};
CaptionMarks ParseCaption(std::string_view caption);

// The run time's side of a program's window.
class FormAccess {
 public:
  static FormState& StateOf(Form& form) { return *form.state_; }
};
inline FormState& StateOf(Form& form) { return FormAccess::StateOf(form); }

}  // namespace parvex::forms::detail
