// The live window: controls, handlers, option groups, access keys, the data control, and the
// default handling that every event entry point runs its handler in.
#include "platform/forms/runtime/form_state.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "platform/forms/runtime/errors.h"
#include "platform/forms/runtime/front_end.h"
#include "platform/text/utf8.h"
#include "shared/forms/forms_errors.h"

namespace parvex::forms {

namespace {

// The engine knows no snapshot type; a value it does not know makes it refuse the open with its
// own error, which then arrives as the control's error event like any other failure.
constexpr int32_t kEngineSnapshotType = 4;

int32_t EngineRecordsetType(int recordset_type) {
  switch (recordset_type) {
    case kDataTable:
      return engine::dbOpenTable;
    case kDataDynaset:
      return engine::dbOpenDynaset;
    case kDataSnapshot:
      return kEngineSnapshotType;
    default:
      throw detail::MakeError(kErrInvalidArgument,
                              "recordset type " + std::to_string(recordset_type) +
                                  " is not 0 (table), 1 (dynaset) or 2 (snapshot)");
  }
}

const char* KindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::kFrame:
      return "frame";
    case ControlKind::kOptionButton:
      return "option button";
    case ControlKind::kCommandButton:
      return "command button";
    case ControlKind::kData:
      return "data control";
  }
  return "control";
}

// Access keys match without regard to case for the ASCII letters; other characters match
// exactly.
char32_t FoldKey(char32_t key) { return key >= 'A' && key <= 'Z' ? key + ('a' - 'A') : key; }

}  // namespace

// ---- Controls ----

Control::Control(detail::FormState& form, std::size_t index) : form_(form), index_(index) {}
const std::string& Control::Name() const { return Description().name; }
ControlKind Control::Kind() const { return Description().kind; }
const ControlDescription& Control::Description() const {
  return form_.ControlAt(index_).description;
}
std::string Control::Caption() const { return form_.ControlAt(index_).caption; }
void Control::Caption(std::string caption) { form_.SetControlCaption(index_, std::move(caption)); }

bool OptionButton::Value() const { return form_.ControlAt(index_).value; }

engine::Database DataControl::Database() const { return form_.ControlAt(index_).database; }
engine::Recordset DataControl::Recordset() const { return form_.ControlAt(index_).recordset; }

// ---- Form ----

Form::Form(WindowDescription description)
    : state_(std::make_unique<detail::FormState>(*this, std::move(description))) {}

// The derived window's own engine objects are gone by now; the data controls' objects close
// with the state here.
Form::~Form() = default;

std::string Form::Caption() const { return state_->Title(); }
void Form::Caption(std::string title) { state_->SetTitle(std::move(title)); }
const WindowDescription& Form::Description() const { return state_->Description(); }

namespace {

template <typename T>
T& Named(detail::FormState& state, std::string_view name, ControlKind kind) {
  const auto index = state.Find(name);
  if (!index || state.ControlAt(*index).description.kind != kind) {
    throw detail::MakeError(kErrObjectNotSet, state.Description().name + " has no " +
                                                  KindName(kind) + " named \"" +
                                                  std::string(name) + "\"");
  }
  return static_cast<T&>(*state.MutableControlAt(*index).object);
}

}  // namespace

Frame& Form::FrameNamed(std::string_view name) {
  return Named<Frame>(*state_, name, ControlKind::kFrame);
}
CommandButton& Form::CommandButtonNamed(std::string_view name) {
  return Named<CommandButton>(*state_, name, ControlKind::kCommandButton);
}
OptionButton& Form::OptionButtonNamed(std::string_view name) {
  return Named<OptionButton>(*state_, name, ControlKind::kOptionButton);
}
DataControl& Form::DataControlNamed(std::string_view name) {
  return Named<DataControl>(*state_, name, ControlKind::kData);
}

void Form::Unload() { state_->Unload(); }
bool Form::IsUnloaded() const { return state_->IsUnloaded(); }

void Form::OnClick(std::string_view control, std::function<void()> handler) {
  const auto index = state_->Find(control);
  if (!index || !detail::IsClickable(state_->ControlAt(*index).description.kind)) {
    throw detail::MakeError(kErrObjectNotSet, state_->Description().name +
                                                  " has no command or option button named \"" +
                                                  std::string(control) + "\"");
  }
  state_->MutableControlAt(*index).click = std::move(handler);
}

void Form::OnDataError(std::string_view control,
                       std::function<void(int16_t& data_err, int16_t& response)> handler) {
  DataControlNamed(control);  // fails for a name that is not a data control
  state_->MutableControlAt(*state_->Find(control)).data_error = std::move(handler);
}

namespace detail {

// ---- Captions ----

bool IsClickable(ControlKind kind) {
  return kind == ControlKind::kCommandButton || kind == ControlKind::kOptionButton;
}

CaptionMarks ParseCaption(std::string_view caption) {
  CaptionMarks marks;
  for (std::size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == '&' && i + 1 < caption.size()) {
      ++i;  // the sign itself is never shown
      if (caption[i] != '&' && !marks.access_key) {
        marks.access_key = text::Decode(caption, i).code;
      }
    }
    marks.shown += caption[i];
  }
  return marks;
}

// ---- FormState ----

namespace {

std::vector<const FormState*>& LiveWindows() {
  static std::vector<const FormState*> windows;
  return windows;
}

}  // namespace

const FormState* ProgramWindowState() {
  const auto& windows = LiveWindows();
  return windows.empty() ? nullptr : windows.back();
}

FormState::FormState(Form& form, WindowDescription description)
    : form_(form), description_(std::move(description)), title_(description_.caption) {
  controls_.reserve(description_.controls.size());
  for (std::size_t i = 0; i < description_.controls.size(); ++i) {
    const ControlDescription& d = description_.controls[i];
    if (Find(d.name)) {
      throw MakeError(kErrInvalidArgument,
                      description_.name + " describes two controls named \"" + d.name + "\"");
    }
    if (!d.container.empty()) {
      const auto container = Find(d.container);
      if (!container || controls_[*container].description.kind != ControlKind::kFrame) {
        throw MakeError(kErrObjectNotSet, d.name + " sits on \"" + d.container +
                                              "\", which is not a frame of " +
                                              description_.name + " created before it");
      }
    }
    ControlState c;
    c.description = d;
    c.caption = d.caption;
    c.value = d.kind == ControlKind::kOptionButton && d.value;
    switch (d.kind) {
      case ControlKind::kFrame:
        c.object.reset(new Frame(*this, i));
        break;
      case ControlKind::kOptionButton:
        c.object.reset(new OptionButton(*this, i));
        break;
      case ControlKind::kCommandButton:
        c.object.reset(new CommandButton(*this, i));
        break;
      case ControlKind::kData:
        c.object.reset(new DataControl(*this, i));
        break;
    }
    controls_.push_back(std::move(c));
  }
  // A group has at most one selected button: a description that selects several keeps the last.
  for (std::size_t i = controls_.size(); i-- > 0;) {
    if (!controls_[i].value) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (controls_[j].description.kind == ControlKind::kOptionButton &&
          controls_[j].description.container == controls_[i].description.container) {
        controls_[j].value = false;
      }
    }
  }
  LiveWindows().push_back(this);
}

FormState::~FormState() {
  auto& windows = LiveWindows();
  windows.erase(std::remove(windows.begin(), windows.end(), this), windows.end());
  // Recordset first, then its database, as on Unload.
  for (ControlState& c : controls_) {
    c.recordset = engine::Recordset();
    c.database = engine::Database();
  }
}

void FormState::SetTitle(std::string&& title) {
  if (title == title_) return;
  title_ = std::move(title);
  Changed();
  if (observer_) observer_->TitleChanged();
}

std::optional<std::size_t> FormState::Find(std::string_view name) const {
  for (std::size_t i = 0; i < controls_.size(); ++i) {
    if (controls_[i].description.name == name) return i;
  }
  return std::nullopt;
}

void FormState::SetControlCaption(std::size_t index, std::string caption) {
  ControlState& c = controls_.at(index);
  if (c.caption == caption) return;
  c.caption = std::move(caption);
  Changed();
  if (observer_) observer_->ControlChanged(index);
}

void FormState::Changed() { ++revision_; }

bool FormState::Load() {
  DefaultHandling([this] { form_.Form_Load(); });
  for (std::size_t i = 0; i < controls_.size(); ++i) {
    if (unloaded_ || failed_) break;
    if (controls_[i].description.kind == ControlKind::kData) OpenDataControl(i);
  }
  return !unloaded_ && !failed_;
}

void FormState::Click(std::size_t index) {
  if (unloaded_ || index >= controls_.size()) return;
  ControlState& c = controls_[index];
  if (c.description.kind == ControlKind::kOptionButton) {
    SelectOption(index);
    return;
  }
  if (c.description.kind != ControlKind::kCommandButton || !c.click) return;
  // A copy: the handler may rebind handlers while it runs.
  const std::function<void()> handler = c.click;
  DefaultHandling(handler);
}

void FormState::SelectOption(std::size_t index) {
  if (unloaded_ || index >= controls_.size()) return;
  ControlState& chosen = controls_[index];
  if (chosen.description.kind != ControlKind::kOptionButton || chosen.value) return;
  for (std::size_t i = 0; i < controls_.size(); ++i) {
    ControlState& c = controls_[i];
    if (c.description.kind != ControlKind::kOptionButton ||
        c.description.container != chosen.description.container) {
      continue;
    }
    const bool value = i == index;
    if (c.value == value) continue;
    c.value = value;
    Changed();
    if (observer_) observer_->ControlChanged(i);
  }
  if (chosen.click) {
    const std::function<void()> handler = chosen.click;
    DefaultHandling(handler);
  }
}

bool FormState::AccessKey(char32_t key) {
  if (unloaded_) return false;
  for (std::size_t i = 0; i < controls_.size(); ++i) {
    const auto marked = ParseCaption(controls_[i].caption).access_key;
    if (!marked || FoldKey(*marked) != FoldKey(key)) continue;
    // A frame or a data control only takes the focus, and the front end moves it.
    if (IsClickable(controls_[i].description.kind)) Click(i);
    return true;
  }
  return false;
}

void FormState::OpenDataControl(std::size_t index) {
  ControlState& c = controls_[index];
  const DataSettings& settings = c.description.data;
  std::optional<parvex::Error> failure;
  try {
    const int32_t type = EngineRecordsetType(settings.recordset_type);
    c.database =
        engine::DBEngine().OpenDatabase(settings.database_name, settings.exclusive, settings.read_only);
    c.recordset = c.database.OpenRecordset(settings.record_source, type, settings.options);
    if (!(c.recordset.Bof() && c.recordset.Eof())) {
      c.recordset.MoveFirst();
      c.position = DataPosition{1, 0};
    }
  } catch (...) {
    failure = CurrentFailure();
  }
  if (failure) {
    // A half-opened control keeps nothing: no hold on the table outlives the failure.
    c.recordset = engine::Recordset();
    c.database = engine::Database();
    RaiseDataError(index, *failure);
  }
}

void FormState::Data(std::size_t index, DataMove move) {
  if (unloaded_ || index >= controls_.size()) return;
  ControlState& c = controls_[index];
  if (c.description.kind != ControlKind::kData || c.recordset.IsNothing()) return;
  std::optional<parvex::Error> failure;
  try {
    engine::Recordset& rs = c.recordset;
    // An empty recordset has no record to stand on: every move stays where it is.
    if (rs.Bof() && rs.Eof()) return;
    DataPosition& at = c.position;
    switch (move) {
      case DataMove::kFirst:
        rs.MoveFirst();
        at.record = 1;
        break;
      case DataMove::kPrevious:
        rs.MovePrevious();
        if (rs.Bof()) {
          rs.MoveFirst();
          at.record = 1;
        } else if (at.record > 1) {
          --at.record;
        }
        break;
      case DataMove::kNext:
        rs.MoveNext();
        if (rs.Eof()) {
          rs.MoveLast();
          at.count = at.record;
        } else {
          ++at.record;
        }
        break;
      case DataMove::kLast:
        rs.MoveLast();
        at.record = at.count = rs.RecordCount();
        break;
    }
  } catch (...) {
    failure = CurrentFailure();
  }
  if (failure) RaiseDataError(index, *failure);
}

// The data control's error event. The current error is the failure while the handler runs, so
// that a handler which tests Err() sees it and can report it; it is cleared when the event ends,
// since the failure belongs to the control and not to whatever runs next. With the response
// left at kDataErrDisplay the control then reports the failure itself in a critical box titled
// with the program's name, unless the window has gone meanwhile (a handler that unloads has
// reported it already). No handler bound: as a handler that leaves the response unchanged.
void FormState::RaiseDataError(std::size_t index, const parvex::Error& error) {
  int16_t data_err = static_cast<int16_t>(error.Number());
  int16_t response = kDataErrDisplay;
  Err().Set(error);
  if (controls_[index].data_error) {
    const std::function<void(int16_t&, int16_t&)> handler = controls_[index].data_error;
    DefaultHandling([&] { handler(data_err, response); });
  }
  Err().Clear();
  if (response == kDataErrDisplay && !unloaded_ && !failed_) {
    DefaultHandling([&] { CurrentFrontEnd().MsgBox(error.Description(), 16, ProgramName()); });
  }
}

void FormState::Close() { Unload(); }

void FormState::Unload() {
  if (unloaded_) return;
  unloaded_ = true;
  // Recordset first, then its database: the table's holds end before the database closes.
  for (ControlState& c : controls_) {
    c.recordset = engine::Recordset();
    c.database = engine::Database();
  }
  Changed();
  if (observer_) observer_->Unloaded();
}

void FormState::DefaultHandling(const std::function<void()>& fn) {
  std::optional<parvex::Error> failure;
  try {
    fn();
    return;
  } catch (...) {
    failure = CurrentFailure();
  }
  failed_ = true;
  // Reported even where no box can be shown; the failed status ends the program either way.
  ReportUntrapped(*failure);
  Unload();
}

}  // namespace detail
}  // namespace parvex::forms
