// parvex-monitor [PATH]: who holds which pages and tables of a database, live, in a window.
#include <getopt.h>

#include <QApplication>
#include <QIcon>
#include <QPixmap>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "monitor_window.h"
#include "parvex-monitor-16-16.xpm"
#include "parvex-monitor-32-16.xpm"
#include "platform/forms/qt/display_probe.h"

namespace {

constexpr const char* kHelp =
    "Usage: parvex-monitor [PATH]\n"
    "\n"
    "Shows the pages of a database's table in a window, live: a cell a page, each\n"
    "held page in its holder's colour and letter (hover a cell for its records and\n"
    "holder), with the holders, the table holds and the sessions. It only looks: it\n"
    "takes no lock or hold.\n"
    "\n"
    "PATH is a database as parvex-db takes it. Without PATH the monitor watches the\n"
    "record editor's database, C:\\KESTRAM\\SOURCE\\DATA\\LINDMAR.MDB, when the drive\n"
    "map finds one there; File > Open and File > Open Recent choose another.\n"
    "In a terminal, parvex-db locks PATH --watch shows the same.\n"
    "\n"
    "  -h, --help   this text\n"
    "\n"
    "Exit status: 0 when the window is closed, 1 when no display can be opened,\n"
    "2 for a wrong command line.\n";

int Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "parvex-monitor: " << why << "\n";
  std::cerr << "Try 'parvex-monitor --help'.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  // getopt_long reports an unknown or ambiguous option itself, in the usual words, under the
  // program's name however it was started; it reorders a copy, Qt gets the command line as given.
  std::vector<char*> args(argv, argv + argc);
  std::string name = "parvex-monitor";
  args[0] = name.data();
  for (int c; (c = getopt_long(argc, args.data(), "h", kOptions, nullptr)) != -1;) {
    if (c != 'h') return Usage("");
    std::cout << kHelp;
    return 0;
  }
  if (argc - optind > 1) return Usage("give at most one PATH, the database to watch");
  std::optional<std::string> path;
  if (optind < argc) path = args[static_cast<std::size_t>(optind)];

  // Without a display Qt would abort: say why in one line, as the programs do.
  parvex::display::DisplayTrial trial;
  if (const std::optional<std::string> problem = parvex::display::DisplayProblem(trial)) {
    std::cerr << "parvex-monitor: " << *problem
              << "; in a terminal, parvex-db locks PATH --watch shows the same" << std::endl;
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("parvex"));
  QApplication::setApplicationName(QStringLiteral("parvex-monitor"));
  QIcon icon;
  icon.addPixmap(QPixmap(parvex_monitor_32_16_xpm));
  icon.addPixmap(QPixmap(parvex_monitor_16_16_xpm));
  app.setWindowIcon(icon);
  parvex::monitor::MonitorWindow window(path);
  window.show();
  return app.exec();
}
