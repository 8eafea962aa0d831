// Titles as the X server stores them (run under Xvfb, on the xcb platform): an empty title is
// empty on the X window, for the program's window and for a dialog, where Qt alone would write
// the application's name; a title that is set is written as it is.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/forms/qt/qt_front_end.h"
#include "platform/forms/qt/qt_window.h"
#include "platform/forms/runtime/form_state.h"
#include "platform/forms/runtime/front_end.h"
#include "shared/forms/forms.h"

using namespace parvex::forms;
using namespace parvex::forms::detail;

// On a real X server Qt's platform plugin talks to D-Bus, and libdbus keeps a buffer to the
// process's end that the leak checker of the sanitizer build reports. Not ours: the checker's
// documented hook leaves that one library out (a plain build never calls it).
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
// The same build's strndup check reads one byte past what libxkbcommon-x11 asks to copy of an
// X reply (not a fault of ours or theirs): that check is off for this program.
extern "C" const char* __asan_default_options() { return "intercept_strndup=0"; }

namespace {

xcb_connection_t* Connection() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t Atom(const char* name) {
  xcb_connection_t* c = Connection();
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// The property's bytes on the window, or "<none>" when the window has no such property.
QByteArray Property(QWindow* window, const char* name) {
  xcb_connection_t* c = Connection();
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      c,
      xcb_get_property(c, 0, static_cast<xcb_window_t>(window->winId()), Atom(name),
                       XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
      nullptr);
  QByteArray value("<none>");
  if (reply != nullptr && reply->type != XCB_ATOM_NONE) {
    value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                       xcb_get_property_value_length(reply));
  }
  std::free(reply);
  return value;
}

void Settle() {
  QElapsedTimer t;
  t.start();
  while (!t.hasExpired(100)) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

WindowDescription Layout() {
  return WindowDescription{
      .name = "Form1",
      .caption = "",
      .left = 1440, .top = 1200, .width = 3000, .height = 1560,
      .controls = {{.name = "cmdEdit", .kind = ControlKind::kCommandButton, .caption = "&Edit",
                    .left = 120, .top = 300, .width = 1215, .height = 495, .tab_index = 0}}};
}

}  // namespace

class X11TitleTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    SetProgramName("x11_title_test");
    int argc = 1;
    static char name[] = "x11_title_test";
    static char* argv[] = {name, nullptr};
    InstallFrontEnd(MakeQtFrontEnd(argc, argv));
    if (Connection() == nullptr) QSKIP("not on an X server");
  }

  void windowTitles() {
    Form form(Layout());
    QtWindow window(StateOf(form));
    window.ShowAtDesignPosition();
    Settle();
    QWindow* handle = window.windowHandle();
    QVERIFY(handle != nullptr);
    QCOMPARE(Property(handle, "_NET_WM_NAME"), QByteArray());
    QCOMPARE(Property(handle, "WM_NAME"), QByteArray());
    form.Caption("Job 7");
    Settle();
    QCOMPARE(Property(handle, "_NET_WM_NAME"), QByteArray("Job 7"));
    form.Caption("");
    Settle();
    QCOMPARE(Property(handle, "_NET_WM_NAME"), QByteArray());
    QCOMPARE(Property(handle, "WM_NAME"), QByteArray());
  }

  void dialogTitle() {
    QByteArray net_wm_name("<not seen>"), wm_name("<not seen>");
    QTimer timer;
    connect(&timer, &QTimer::timeout, [&] {
      QWidget* box = QApplication::activeModalWidget();
      if (box == nullptr) box = QApplication::activePopupWidget();
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (box == nullptr && w->isVisible() && w->inherits("QMessageBox")) box = w;
      }
      if (box == nullptr || box->windowHandle() == nullptr) return;
      timer.stop();
      Settle();
      net_wm_name = Property(box->windowHandle(), "_NET_WM_NAME");
      wm_name = Property(box->windowHandle(), "WM_NAME");
      box->close();
    });
    timer.start(10);
    MsgBox(std::string("text"), 0, std::string());
    QCOMPARE(net_wm_name, QByteArray());
    QCOMPARE(wm_name, QByteArray());
  }

  void cleanupTestCase() { InstallFrontEnd(nullptr); }
};

QTEST_MAIN(X11TitleTest)
#include "x11_title_test.moc"
