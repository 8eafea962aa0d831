// The run time's side of a window: the live state of the window and its controls, the bound
// handlers, and the event entry points that front ends call.
//
// A FormState is owned by its Form. Programs change it through the Form and Control API;
// front ends read it, watch it through one FormObserver, and feed user actions in through the
// event entry points. Every entry point runs the bound handler inside the default handling
// (DefaultHandling below), so no exception ever leaves an entry point.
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

struct ControlState {
  ControlDescription description;
  std::string caption;
  bool value = false;  // option buttons
  std::unique_ptr<Control> object;
  std::function<void()> click;
  std::function<void(int16_t&, int16_t&)> data_error;
  engine::Database database;  // data controls
  engine::Recordset recordset;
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
  void SetTitle(std::string title);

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
  // A command button's click.
  void Click(std::size_t index);
  // The user selects an option button: the group's selection changes first, then the click is
  // raised; selecting the already selected button changes nothing and raises no click.
  void SelectOption(std::size_t index);
  // The access key (Alt+key): the control whose caption marks it. Returns false if none does.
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

// The access key a caption marks: the character after the first single '&' ("&&" is a literal
// ampersand and marks nothing). Nothing when the caption marks none.
std::optional<char32_t> AccessKeyOf(std::string_view caption);

// The caption as shown: every marking '&' removed, "&&" shown as one '&'.
std::string ShownCaption(std::string_view caption);

}  // namespace parvex::forms::detail
