#include "platform/forms/qt/qt_dialogs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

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

// A dialog shows in the font of the program's window, even before the window is shown (the
// questions of Form_Load), so that the program speaks in one font.
void ProgramFont(QWidget& dialog) {
  if (const FormState* window = ProgramWindowState()) {
    dialog.setFont(WindowFont(window->Description()));
  }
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

constexpr const char* kEmptyTitleWatched = "parvexEmptyTitleWatched";

// Writes an empty title on the window's X window, where Qt would write the application's name.
// Nothing to do on other platforms (offscreen, Wayland) or before the native window exists.
void ClearNativeTitle(QWindow* window) {
  if (window == nullptr || window->handle() == nullptr || !window->title().isEmpty()) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  const auto atom = [connection](const char* name) -> xcb_atom_t {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t got = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return got;
  };
  const auto id = static_cast<xcb_window_t>(window->winId());
  const xcb_atom_t net_wm_name = atom("_NET_WM_NAME");
  const xcb_atom_t utf8 = atom("UTF8_STRING");
  if (net_wm_name != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, net_wm_name, utf8, 8, 0, "");
  }
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      0, "");
  xcb_flush(connection);
}

// Clears the X title when its widget is shown, the first moment its native window exists.
class EmptyTitleOnShow : public QObject {
 public:
  explicit EmptyTitleOnShow(QWidget* widget) : QObject(widget), widget_(widget) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget_ && event->type() == QEvent::Show && widget_->windowTitle().isEmpty()) {
      ClearNativeTitle(widget_->windowHandle());
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QWidget* widget_;
};

}  // namespace

std::string ShowInputBox(const std::string& prompt, const std::string& title) {
  const QPointer<QWidget> parent = DialogParent();
  QInputDialog dialog(parent);
  ProgramFont(dialog);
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
  ProgramFont(box);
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
  const QString text = QString::fromStdString(title);
  // "[*]" twice in a row is how Qt spells one literal "[*]".
  window.setWindowTitle(QString(text).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
  if (!text.isEmpty()) return;
  // The platform window writes an empty title as the application's name; on X the title is put
  // right once the native window exists: now, or when it is first shown. (Asking for the native
  // window here, with winId(), would make the widget native before it is shown, and a dialog's
  // sibling controls on the program's window with it.)
  if (window.property(kEmptyTitleWatched).toBool()) {
    ClearNativeTitle(window.windowHandle());
    return;
  }
  window.setProperty(kEmptyTitleWatched, true);
  window.installEventFilter(new EmptyTitleOnShow(&window));
  ClearNativeTitle(window.windowHandle());
}

}  // namespace parvex::forms::detail
