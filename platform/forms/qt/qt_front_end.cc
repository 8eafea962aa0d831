#include "platform/forms/qt/qt_front_end.h"

#include <algorithm>
#include <memory>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include "platform/forms/qt/qt_icons.h"
#include "platform/forms/qt/qt_window.h"
#include "platform/forms/runtime/form_state.h"
#include "shared/forms/forms.h"

namespace parvex::forms::detail {

namespace {

// The message box styles the run time knows: the low bits choose the buttons (0: OK alone, the
// only set any caller uses), the next ones the icon.
constexpr int32_t kIconMask = 0x70;
constexpr int32_t kIconCritical = 16;
constexpr int32_t kIconQuestion = 32;
constexpr int32_t kIconExclamation = 48;
constexpr int32_t kIconInformation = 64;

QMessageBox::Icon IconForStyle(int32_t style) {
  switch (style & kIconMask) {
    case kIconCritical:
      return QMessageBox::Critical;
    case kIconQuestion:
      return QMessageBox::Question;
    case kIconExclamation:
      return QMessageBox::Warning;
    case kIconInformation:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

// The program's window, when it is on screen, owns the dialogs: they open centred over it and
// stay above it.
QWidget* DialogParent() {
  QWidget* active = QApplication::activeWindow();
  if (dynamic_cast<QtWindow*>(active) != nullptr && active->isVisible()) return active;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (dynamic_cast<QtWindow*>(w) != nullptr && w->isVisible()) return w;
  }
  return nullptr;
}

// Dialog buttons carry their text alone: some styles add pictures that crowd a small box.
void PlainButtons(QWidget& dialog) {
  for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) button->setIcon(QIcon());
}

// Without a window manager nothing gives a new dialog the keyboard; with one, asking is harmless.
// The request has to wait until exec() has shown the dialog.
void ActivateWhenShown(QDialog& dialog) {
  QTimer::singleShot(0, &dialog, [&dialog] {
    dialog.activateWindow();
    dialog.raise();
  });
}

// When a dialog closes, the window it came from takes the keyboard back, so that its access keys
// work at once. A window manager would do it; without one (or on the offscreen platform) nothing
// does.
void GiveBackFocus(const QPointer<QWidget>& window) {
  if (window != nullptr && window->isVisible()) window->activateWindow();
}

class QtFrontEnd final : public FrontEnd {
 public:
  QtFrontEnd(int argc, char** argv) : argc_(argc) {
    // Qt keeps a reference to argc for the application's life: it refers to our own copy.
    if (QApplication::instance() == nullptr) {
      application_ = std::make_unique<QApplication>(argc_, argv);
    }
    const QString program = QString::fromStdString(ProgramName());
    if (!program.isEmpty()) {
      QApplication::setApplicationName(program);
      QGuiApplication::setDesktopFileName(program);
    }
    // Not setApplicationDisplayName: Qt would append it to every window title.
    const QIcon icon = ProgramIcon(ProgramName());
    if (!icon.isNull()) QApplication::setWindowIcon(icon);
    // The dialogs that Form_Load shows close before the window exists: the program must not end
    // with them. It ends when its window unloads.
    QApplication::setQuitOnLastWindowClosed(false);
  }

  std::string InputBox(const std::string& prompt, const std::string& title) override {
    const QPointer<QWidget> parent = DialogParent();
    QInputDialog dialog(parent);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setLabelText(DialogText(prompt));
    // User text is shown as typed: never interpreted as markup.
    for (QLabel* label : dialog.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    ShowWindowTitle(dialog, title);
    // Room for a sentence of an answer, not just the width of the prompt. (Asking for the size
    // also makes the dialog build its buttons.)
    const QSize hint = dialog.sizeHint();
    dialog.resize(std::max(hint.width(), dialog.fontMetrics().averageCharWidth() * 48),
                  hint.height());
    PlainButtons(dialog);
    ActivateWhenShown(dialog);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    GiveBackFocus(parent);
    return accepted ? dialog.textValue().toStdString() : std::string();
  }

  void MsgBox(const std::string& prompt, int32_t style, const std::string& title) override {
    const QPointer<QWidget> parent = DialogParent();
    QMessageBox box(parent);
    box.setIcon(IconForStyle(style));
    box.setTextFormat(Qt::PlainText);
    box.setText(DialogText(prompt));
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    ShowWindowTitle(box, title);
    PlainButtons(box);
    ActivateWhenShown(box);
    box.exec();
    GiveBackFocus(parent);
  }

  int Run(FormState& form) override {
    if (form.IsUnloaded() || form.Failed()) return form.ExitStatus();
    QEventLoop loop;
    QtWindow window(form);
    window.OnFinished([&loop] { loop.quit(); });
    window.ShowAtDesignPosition();
    // The handlers run inside this loop; one that unloads the window ends it once it returns.
    if (!form.IsUnloaded() && !form.Failed()) loop.exec();
    return form.ExitStatus();
  }

 private:
  int argc_;
  std::unique_ptr<QApplication> application_;
};

}  // namespace

std::unique_ptr<FrontEnd> MakeQtFrontEnd(int& argc, char** argv) {
  return std::make_unique<QtFrontEnd>(argc, argv);
}

}  // namespace parvex::forms::detail
