// parvex-monitor PATH: who holds which pages and tables of a database, live, in a window.
#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "monitor_window.h"
#include "parvex-monitor-16-16.xpm"
#include "parvex-monitor-32-16.xpm"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << "Usage: parvex-monitor PATH\n\n"
                 "Shows the pages of the database's table, live: a cell a page, each held page in\n"
                 "its holder's colour and letter (hover a cell for its records and holder), with\n"
                 "the holders, the table holds and the sessions. It only looks: it takes no lock\n"
                 "or hold. PATH as parvex-db takes it; in a terminal, parvex-db locks PATH --watch\n"
                 "shows the same.\n";
    return 0;
  }
  if (argc != 2) {
    std::cerr << "parvex-monitor: give one PATH, the database to watch\nTry 'parvex-monitor --help'.\n";
    return 2;
  }
  // Without a display Qt would abort: say so and point at the terminal's view.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if ((platform == nullptr || *platform == '\0') && std::getenv("DISPLAY") == nullptr &&
      std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::cerr << "parvex-monitor: no display to show a window on (in a terminal, use parvex-db "
                 "locks PATH --watch)\n";
    return 1;
  }
  QApplication app(argc, argv);
  QIcon icon;
  icon.addPixmap(QPixmap(parvex_monitor_32_16_xpm));
  icon.addPixmap(QPixmap(parvex_monitor_16_16_xpm));
  app.setWindowIcon(icon);
  parvex::monitor::MonitorWindow window(argv[1]);
  window.show();
  return app.exec();
}
