// Shows both programs' windows (their real layouts, without loading them) and the run time's
// dialogs under a real X server, and saves pictures of them: PREFIX-parvex1.png,
// PREFIX-parvex2.png, PREFIX-message.png, PREFIX-input.png, PREFIX-info.png and the icons'
// images enlarged, PREFIX-icons.png. For looking at the front end by eye, not a test.
//   xvfb-run -a -s "-screen 0 1024x768x24" build/tools/qt-screenshot/qt_screenshot /tmp/shot
// With --screen FILE it only saves a picture of the whole screen (of a real program running).
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "parvex1/form1.h"
#include "parvex2/form1.h"
#include "platform/forms/qt/qt_front_end.h"
#include "platform/forms/qt/qt_icons.h"
#include "platform/forms/qt/qt_window.h"
#include "platform/forms/runtime/front_end.h"

using namespace parvex::forms;
using namespace parvex::forms::detail;

namespace {

void Settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (!t.hasExpired(ms)) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The whole screen, or the area around a window at three times its size.
bool Grab(const std::string& path, const QRect& area = QRect()) {
  QScreen* screen = QGuiApplication::primaryScreen();
  QPixmap shot = screen->grabWindow(0);
  if (area.isValid()) {
    shot = shot.copy(area.adjusted(-8, -8, 8, 8));
    shot = shot.scaled(shot.size() * 3, Qt::KeepAspectRatio, Qt::FastTransformation);
  }
  const bool saved = shot.save(QString::fromStdString(path));
  std::printf("%s %s (%dx%d)\n", saved ? "saved" : "could not save", path.c_str(), shot.width(),
              shot.height());
  return saved;
}

// Grabs the screen once a modal dialog is up, then closes it.
void GrabDialog(const std::string& path) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, path] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    timer->stop();
    Settle(300);
    Grab(path, modal->frameGeometry());
    modal->close();
    timer->deleteLater();
  });
  timer->start(20);
}

}  // namespace

int main(int argc, char** argv) {
  // qt_screenshot --screen FILE.png: only a picture of the screen as it is (another program's
  // windows), taken once the screen has been still for a moment.
  if (argc > 2 && std::string(argv[1]) == "--screen") {
    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    Settle(300);
    return Grab(argv[2]) ? 0 : 1;
  }
  const std::string prefix = argc > 1 ? argv[1] : "qt_screenshot";
  SetProgramName("parvex2");
  int qt_argc = 1;
  InstallFrontEnd(MakeQtFrontEnd(qt_argc, argv));

  // Plain forms with the programs' own descriptions: nothing is loaded or opened. The two
  // windows' design positions overlap, so each is shown on its own.
  Form editor_form(parvex2::Form1::Layout());
  editor_form.Caption("Job 7 [Rec: 3]");
  Form opener_form(parvex1::Form1::Layout());
  opener_form.Caption("");
  bool ok = true;
  {
    // The icons' images side by side, eight times their size, on a light and a dark ground.
    QImage sheet(8 * (32 + 32 + 16 + 24) * 2, 8 * 32 * 2 + 8, QImage::Format_ARGB32);
    sheet.fill(Qt::lightGray);
    QPainter painter(&sheet);
    painter.fillRect(0, sheet.height() / 2, sheet.width(), sheet.height() / 2, Qt::darkBlue);
    int x = 0;
    for (const char* program : {"parvex2", "parvex1"}) {
      for (const IconImage& image : ProgramIconImages(program)) {
        const QImage big = image.image.scaled(image.image.size() * 8);
        painter.drawImage(x, 0, big);
        painter.drawImage(x, sheet.height() / 2 + 4, big);
        x += big.width() + 24;
      }
    }
    painter.end();
    ok = sheet.save(QString::fromStdString(prefix + "-icons.png")) && ok;
  }
  {
    SetProgramName("parvex1");
    QtWindow opener(detail::StateOf(opener_form));
    opener.ShowAtDesignPosition();
    Settle(600);
    ok = Grab(prefix + "-parvex1.png", opener.frameGeometry()) && ok;
  }
  SetProgramName("parvex2");
  auto editor = std::make_unique<QtWindow>(detail::StateOf(editor_form));
  editor->ShowAtDesignPosition();
  Settle(600);
  ok = Grab(prefix + "-parvex2.png", editor->frameGeometry()) && ok;
  editor->findChild<QWidget*>(QStringLiteral("Option2"))->setFocus();
  Settle(200);
  ok = Grab(prefix + "-parvex2-focus.png", editor->frameGeometry()) && ok;

  GrabDialog(prefix + "-message.png");
  MsgBox(std::string("6009: The page is locked by another user: page 1 of table 'MasterTable' is held by user ann on host ws2, program parvex2, pid 4242"),
         16, std::string("Job 7[cmdEdit]"));
  GrabDialog(prefix + "-input.png");
  InputBox(std::string("Enter Record # to Edit [1 - 100]:"), std::string("Job 7"));
  GrabDialog(prefix + "-info.png");
  MsgBox(std::string("Modified field to: [XAlpha]"), 0, std::nullopt);
  editor.reset();
  // The application object must go before the process's own statics do.
  InstallFrontEnd(nullptr);
  ok = ok && QFile::exists(QString::fromStdString(prefix + "-info.png"));
  return ok ? 0 : 1;
}
