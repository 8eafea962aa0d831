/*
 * Draws one table's pages as a grid of square cells and answers what lies under the mouse.
 * SetReport stores a copy of a lock report and the index of the table to show; painting, colours
 * and tooltips all read that copy, so they agree with each other until the next call. CellRect is
 * the single source of the layout: painting uses it directly and CellAt searches it, so a hover
 * finds the cell that was drawn there.
 */
#include "page_map.h"

#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

#include "platform/text/printable.h"

namespace parvex::monitor {
namespace admin = engine::admin;
using admin::LockReport;

namespace {

constexpr int kCell = 22;     // a cell's side, in pixels
constexpr int kGap = 2;       // between cells
const QColor kFree(0xf4, 0xf4, 0xf4);

}  // namespace

// Cleans the bytes before they become a QString; callers that build rich text must still escape
// the result.
QString Shown(const std::string& text) { return QString::fromStdString(text::Printable(text)); }

QString WhoText(const LockReport::Session& s) {
  return Shown("user " + s.who.user + " on host " + s.who.host + ", program " + s.who.program +
               ", pid " + std::to_string(s.who.pid));
}

QColor HolderQColor(int holder) {
  const admin::HolderColour c = admin::HolderColourOf(holder);
  return QColor(c.r, c.g, c.b);
}

PageMap::PageMap(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Makes layouts ask heightForWidth, since the number of rows depends on how many cells fit
  // across.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void PageMap::SetReport(const LockReport& report, int table_index) {
  report_ = report;
  // An index outside the report's tables becomes -1, which the other methods treat as a map
  // without cells.
  table_ = table_index >= 0 && table_index < static_cast<int>(report_.tables.size()) ? table_index : -1;
  updateGeometry();
  update();
}

// Zero without a table. The loops and range checks built on this count are what keep table_ from
// being used as an index while it is -1.
int PageMap::Cells() const {
  return table_ < 0 ? 0 : static_cast<int>(report_.tables[static_cast<std::size_t>(table_)].pages.size());
}

// Each column takes 24 pixels after the first gap: a width of 482 gives (482 - 2) / 24 = 20. At
// least 1, because callers divide by the result.
int PageMap::Columns(int width) const { return std::max(1, (width - kGap) / (kCell + kGap)); }

// Cells run left to right, then down. With 20 columns, cell 21 is in column 1 of row 1, at x = 26,
// y = 26.
QRect PageMap::CellRect(int i) const {
  const int columns = Columns(width());
  return QRect(kGap + (i % columns) * (kCell + kGap), kGap + (i / columns) * (kCell + kGap), kCell, kCell);
}

// A point in a gap between cells belongs to none and gives -1.
int PageMap::CellAt(const QPoint& p) const {
  for (int i = 0; i < Cells(); ++i) {
    if (CellRect(i).contains(p)) return i;
  }
  return -1;
}

QColor PageMap::CellColour(int i) const {
  if (i < 0 || i >= Cells()) return {};
  const int holder = report_.tables[static_cast<std::size_t>(table_)].pages[static_cast<std::size_t>(i)].holder;
  // A negative holder marks a free page; others index the report's sessions.
  return holder >= 0 ? HolderQColor(holder) : kFree;
}

QString PageMap::CellToolTip(int i) const {
  if (i < 0 || i >= Cells()) return {};
  const LockReport::Table& t = report_.tables[static_cast<std::size_t>(table_)];
  const LockReport::Page& p = t.pages[static_cast<std::size_t>(i)];
  QString text = QStringLiteral("Page %1 of %2: ").arg(p.page).arg(Shown(t.name));
  text += p.first_record == p.last_record ? QStringLiteral("record %1").arg(p.first_record)
                                          : QStringLiteral("records %1-%2").arg(p.first_record).arg(p.last_record);
  if (p.holder < 0) return text + QStringLiteral("\nFree");
  const LockReport::Session& s = report_.sessions[static_cast<std::size_t>(p.holder)];
  // The holder's text is appended after arg has run, so a percent sign in a name is left alone.
  return text + QStringLiteral("\nLocked by %1: ").arg(QChar(s.mark)) + WhoText(s);
}

// Rounds up to whole rows: 45 cells in 20 columns make (45 + 19) / 20 = 3 rows, 74 pixels high. An
// empty map keeps the height of one row.
int PageMap::heightForWidth(int width) const {
  const int rows = (Cells() + Columns(width) - 1) / Columns(width);
  return kGap + std::max(rows, 1) * (kCell + kGap);
}

QSize PageMap::sizeHint() const {
  const int width = kGap + 20 * (kCell + kGap);
  return {width, heightForWidth(width)};
}

bool PageMap::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(e);
    const int i = CellAt(help->pos());
    if (i < 0) {
      QToolTip::hideText();
      e->ignore();
    } else {
      // Given the cell's rectangle, Qt hides the tip once the mouse leaves that cell.
      QToolTip::showText(help->globalPos(), CellToolTip(i), this, CellRect(i));
    }
    return true;
  }
  return QWidget::event(e);
}

void PageMap::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The cells fold to the new width: the height follows.
  setMinimumHeight(heightForWidth(width()));
}

void PageMap::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QFont font = painter.font();
  font.setBold(true);
  painter.setFont(font);
  for (int i = 0; i < Cells(); ++i) {
    const QRect r = CellRect(i);
    const int holder = report_.tables[static_cast<std::size_t>(table_)].pages[static_cast<std::size_t>(i)].holder;
    painter.fillRect(r, CellColour(i));
    painter.setPen(QColor(0x90, 0x90, 0x90));
    // A one-pixel outline covers one pixel more than its rectangle each way, so the rectangle is
    // shrunk to keep the border inside the cell and out of the gap.
    painter.drawRect(r.adjusted(0, 0, -1, -1));
    if (holder >= 0) {
      painter.setPen(Qt::white);
      painter.drawText(r, Qt::AlignCenter, QString(QChar(report_.sessions[static_cast<std::size_t>(holder)].mark)));
    }
  }
}

}  // namespace parvex::monitor
