// The desktop lock monitor's window: a database's page map, live, from the lock report
// (platform/engine/admin/lock_report.h) that `parvex-db locks --json` prints and the terminal's
// `--watch` view draws, so the three cannot disagree. A cell a page, folded to the window's
// width; a held page in its holder's colour with the holder's letter; hovering a cell names its
// records and holder. Below the map: the holders (the legend), the table holds and the sessions.
//
// The window only looks at the database (the report takes no hold and no lock), several times a
// second. A report that cannot be taken (the database gone, the server down) is shown in the
// status line, and the window keeps trying. GUI thread only.
#pragma once

#include <QColor>
#include <QLabel>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <string>

#include "platform/engine/admin/lock_report.h"

namespace parvex::monitor {

// The map of one table's pages.
class PageMap : public QWidget {
 public:
  explicit PageMap(QWidget* parent = nullptr);

  void SetReport(const engine::admin::LockReport& report, int table_index);

  int Cells() const;
  // The cell of page index i (0-based, in the table's order) in this widget's coordinates.
  QRect CellRect(int i) const;
  // The cell under a point, or -1.
  int CellAt(const QPoint& p) const;
  // What a cell shows: its fill colour, and its tooltip (records and holder).
  QColor CellColour(int i) const;
  QString CellToolTip(int i) const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  int Columns(int width) const;

  engine::admin::LockReport report_;
  int table_ = -1;
};

class MonitorWindow : public QWidget {
 public:
  // path: the database as parvex-db takes it. Takes the first report before returning.
  explicit MonitorWindow(std::string path, QWidget* parent = nullptr);

  // Takes a report now and shows it (the timer does so several times a second).
  void Refresh();

  PageMap* map() const { return map_; }
  QLabel* legend() const { return legend_; }
  QLabel* holds() const { return holds_; }
  QLabel* sessions() const { return sessions_; }
  QLabel* status() const { return status_; }

 private:
  std::string path_;
  engine::admin::LockWatcher watcher_;
  PageMap* map_;
  QLabel* table_;
  QLabel* legend_;
  QLabel* holds_;
  QLabel* sessions_;
  QLabel* status_;
  QTimer timer_;
};

// A holder's colour (the terminal view uses the same, by the same index).
QColor HolderQColor(int holder);

}  // namespace parvex::monitor
