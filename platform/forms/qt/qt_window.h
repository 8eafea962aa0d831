// One program window drawn with Qt Widgets from a FormState.
//
// A QtWindow is the top-level widget of one FormState and its only FormObserver while it exists:
// it builds a widget per control from the window description (twips converted with the screen's
// logical DPI), keeps the widgets in step with the state through the observer, and turns every
// user action (clicks, option selection, access keys, data moves, closing) into the state's event
// entry points, so each handler runs once and inside the run time's default handling. The
// QtWindow does not own the FormState; the FormState must outlive it. The widgets belong to the
// QtWindow. GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <QFont>
#include <QWidget>

#include "platform/forms/runtime/form_state.h"

class QButtonGroup;
class QFrame;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QToolButton;

namespace parvex::forms::detail {

// A length in twips (1/1440 inch) in logical pixels at dpi dots per inch, rounded to nearest.
int TwipsToPixels(int32_t twips, double dpi);

// The one font of a program's window and of its dialogs: the desktop's own when the window's
// design layout holds it, or else the largest size, down to a readable floor (7 points), at
// which every caption the layout gives is shown whole in its design rectangle. The layouts were
// drawn for a narrower system font than today's desktops use: at the desktop's 9 points the
// narrow option buttons (77 pixels) cannot hold an indicator and "Pessimistic".
QFont WindowFont(const WindowDescription& layout);

class QtWindow final : public QWidget, public FormObserver {
 public:
  explicit QtWindow(FormState& state);
  ~QtWindow() override;
  QtWindow(const QtWindow&) = delete;
  QtWindow& operator=(const QtWindow&) = delete;

  // Shows the window with its client area at the design position (kept on the screen), makes it
  // the active window and puts the focus on the control with the lowest tab index.
  void ShowAtDesignPosition();

  QWidget* Widget() { return this; }
  // The widget drawn for a control (the QGroupBox, QRadioButton, QPushButton, or the data
  // control's bar); nullptr for a name that is no control of this window.
  QWidget* ControlWidget(std::string_view name) const;
  // A data control's move buttons, first, previous, next, last; empty for other names.
  std::vector<QToolButton*> DataButtons(std::string_view name) const;

  // Called once when the window has been unloaded (by a handler, by closing, or by a failure
  // that went to the default handling). The front end ends its event loop here.
  void OnFinished(std::function<void()> finished) { finished_ = std::move(finished); }

  // FormObserver
  void TitleChanged() override;
  void ControlChanged(std::size_t index) override;
  void Unloaded() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The widgets drawn for one control, kept with their own types: exactly one of frame, option,
  // button and data_bar is set, by the control's kind.
  struct Drawn {
    QWidget* widget = nullptr;  // the one of the four below that is set
    QGroupBox* frame = nullptr;
    QRadioButton* option = nullptr;
    QPushButton* button = nullptr;
    QFrame* data_bar = nullptr;
    QLabel* data_caption = nullptr;
    std::vector<QToolButton*> data_buttons;  // first, previous, next, last
  };

  Drawn MakeControl(std::size_t index, QWidget* parent);
  Drawn MakeDataBar(std::size_t index, QWidget* parent);
  void Clicked(std::size_t index);
  int TabIndexOf(const QWidget* widget) const;
  void SetTabOrder();
  void SyncOption(std::size_t index);
  void AfterEvent();
  void Finish();
  void FocusAfterFrame(std::size_t frame_index);
  int Px(int32_t twips) const { return TwipsToPixels(twips, dpi_x_); }
  int Py(int32_t twips) const { return TwipsToPixels(twips, dpi_y_); }

  FormState& state_;
  double dpi_x_ = 96;
  double dpi_y_ = 96;
  QRect design_;  // client area at the design position, in pixels
  std::vector<Drawn> drawn_;                        // per control index
  std::map<std::string, QButtonGroup*> groups_;     // option buttons per container
  std::vector<QWidget*> tab_chain_;                 // focusable widgets in tab-index order
  std::function<void()> finished_;
};

}  // namespace parvex::forms::detail
