// One program window drawn with Qt Widgets from a FormState, and the helpers the desktop front end
// shares with its dialogs.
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

#include <QWidget>

#include "platform/forms/runtime/form_state.h"

class QButtonGroup;
class QLabel;
class QToolButton;

namespace parvex::forms::detail {

// A length in twips (1/1440 inch) in logical pixels at dpi dots per inch, rounded to nearest.
int TwipsToPixels(int32_t twips, double dpi);

// Shows title on a top-level widget exactly as given. Qt would otherwise read "[*]" as its
// modified-marker and, on X11 and Wayland, put the application's name in place of an empty
// title; an empty title is shown as a single blank instead so the title bar stays empty.
void ShowWindowTitle(QWidget& window, const std::string& title);

// A run-time text for a dialog: character 13 (alone or before a line feed) is a line break.
QString DialogText(const std::string& text);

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
  struct DataBar {
    QLabel* caption = nullptr;
    std::vector<QToolButton*> buttons;
  };

  QWidget* MakeControl(std::size_t index, QWidget* parent);
  QWidget* MakeDataBar(std::size_t index, QWidget* parent);
  void SetTabOrder();
  void FitFont();
  bool CaptionsFit() const;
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
  std::vector<QWidget*> widgets_;                   // per control index
  std::map<std::size_t, DataBar> data_bars_;        // per data control index
  std::map<std::string, QButtonGroup*> groups_;     // option buttons per container
  std::vector<QWidget*> tab_chain_;                 // focusable widgets in tab-index order
  std::function<void()> finished_;
};

}  // namespace parvex::forms::detail
