// The map of one table's pages in the lock monitor's window: a cell a page, folded to the
// widget's width; a held page in its holder's colour with the holder's letter; hovering a cell
// names its records and holder. Plain data from one lock report (platform/engine/admin/
// lock_report.h), set anew at each look. GUI thread only.
#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <QWidget>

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

// A holder's colour (the terminal view uses the same, by the same index).
QColor HolderQColor(int holder);

// A holder in full: "user U on host H, program P, pid N".
QString WhoText(const engine::admin::LockReport::Session& s);
// Text from outside (names from the lock file or the server, paths, error texts) as the window's
// labels and tooltips show it: printable (platform/text/printable.h), never obeyed.
QString Shown(const std::string& text);

}  // namespace parvex::monitor
