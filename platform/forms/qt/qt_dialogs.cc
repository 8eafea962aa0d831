#include "platform/forms/qt/qt_dialogs.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include "platform/forms/qt/qt_window.h"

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

// A run-time text for a dialog: character 13 (alone or before a line feed) is a line break.
QString DialogText(const std::string& text) {
  QString shown = QString::fromStdString(text);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return shown;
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

}  // namespace

std::string ShowInputBox(const std::string& prompt, const std::string& title) {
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

void ShowMessageBox(const std::string& prompt, int32_t style, const std::string& title) {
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

void ShowWindowTitle(QWidget& window, const std::string& title) {
  QString text = QString::fromStdString(title);
  // "[*]" twice in a row is how Qt spells one literal "[*]".
  window.setWindowTitle(QString(text).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
  if (text.isEmpty()) {
    // The platform window formats an empty title as the application's name; a blank keeps the
    // title bar as empty as the program asked for. The widget's own title stays empty.
    window.winId();
    if (QWindow* handle = window.windowHandle()) handle->setTitle(QStringLiteral(" "));
  }
}

}  // namespace parvex::forms::detail
