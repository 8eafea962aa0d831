// The desktop lock monitor's window: a database's page map, live, from the lock report
// (platform/engine/admin/lock_report.h) that `parvex-db locks --json` prints and the terminal's
// `--watch` view draws, so the three cannot disagree. Above, the map (page_map.h); below it, the
// holders (the legend), the table holds and the sessions, and a status line.
//
// The window only looks at the database (the report takes no hold and no lock), several times a
// second. A report that cannot be taken (the database gone, the server down) is shown in the
// status line, and the window keeps trying. It always opens, watching a database or not: started
// without one it watches the record editor's database where the drive map puts it, when there is
// one there, and File > Open (a file dialog) or File > Open Recent (the last few databases
// watched, kept in the user's settings) choose another. GUI thread only.
#pragma once

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>

#include "page_map.h"
#include "platform/engine/admin/lock_report.h"

namespace parvex::monitor {

// The record editor's built-in database, which the monitor watches when given none.
inline constexpr const char* kRecordEditorDatabase = "C:\\KESTRAM\\SOURCE\\DATA\\LINDMAR.MDB";
// How many databases File > Open Recent keeps.
inline constexpr int kRecentCount = 6;

class MonitorWindow : public QMainWindow {
 public:
  // path: the database as parvex-db takes it, watched whether or not it can be read yet. None:
  // the record editor's database, when a report can be taken there; else nothing until the
  // user chooses. Takes the first report before returning.
  explicit MonitorWindow(std::optional<std::string> path = std::nullopt,
                         QWidget* parent = nullptr);

  // Watches path from now on (the file dialog and the recent list come here). A database whose
  // report can be taken joins the recent list.
  void Watch(const std::string& path);

  // Takes a report now and shows it (the timer does so several times a second).
  void Refresh();

  // The database watched, if any.
  const std::optional<std::string>& Watched() const { return path_; }
  // The recent list as the user's settings keep it, the latest first.
  static QStringList RecentDatabases();

  PageMap* map() const { return map_; }
  QLabel* legend() const { return legend_; }
  QLabel* holds() const { return holds_; }
  QLabel* sessions() const { return sessions_; }
  QLabel* status() const { return status_; }
  QAction* open_action() const { return open_; }
  QMenu* recent_menu() const { return recent_; }
  // The button that opens the file dialog, shown while nothing is watched.
  QPushButton* choose_button() const { return choose_; }

 private:
  void ChooseFile();
  void Remember(const std::string& path);
  void FillRecentMenu();
  void ShowNothingWatched(const QString& why);

  std::optional<std::string> path_;
  std::unique_ptr<engine::admin::LockWatcher> watcher_;
  bool remembered_ = false;  // path_ is on the recent list
  PageMap* map_;
  QWidget* report_view_;
  QLabel* table_;
  QLabel* legend_;
  QLabel* holds_;
  QLabel* sessions_;
  QWidget* nothing_view_;
  QLabel* nothing_;
  QPushButton* choose_;
  QLabel* status_;
  QAction* open_;
  QMenu* recent_;
  QTimer timer_;
};

// A time as the window shows it: the local date and time with its zone ("2024-03-01 14:05:09
// CET"), with non-breaking blanks, so that a wrapped line never cuts it.
QString ShownTime(int64_t ms_since_1970, bool with_date = true);

}  // namespace parvex::monitor
