#include "monitor_window.h"

#include <QDateTime>
#include <QEvent>
#include <QFrame>
#include <QHelpEvent>
#include <QPainter>
#include <QScrollArea>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

#include "shared/error.h"

namespace parvex::monitor {
namespace admin = engine::admin;
using admin::LockReport;

namespace {

constexpr int kCell = 22;     // a cell's side, in pixels
constexpr int kGap = 2;       // between cells
constexpr int kRefreshMs = 250;
const QColor kFree(0xf4, 0xf4, 0xf4);

QString Html(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

QString WhoText(const LockReport::Session& s) {
  return QString::fromStdString("user " + s.who.user + " on host " + s.who.host + ", program " +
                                s.who.program + ", pid " + std::to_string(s.who.pid));
}

// The holder's letter on a swatch of its colour, for the lists below the map.
QString Swatch(const LockReport::Session& s, int index) {
  return QStringLiteral("<span style=\"background-color:%1;color:white;font-weight:bold\">&nbsp;%2&nbsp;</span>")
      .arg(HolderQColor(index).name(), QString(QChar(s.mark)).toHtmlEscaped());
}

QString Words(const LockReport::Hold& h) {
  QStringList w;
  if (h.read) w << "read";
  if (h.write) w << "write";
  if (h.deny_read) w << "deny-read";
  if (h.deny_write) w << "deny-write";
  return w.isEmpty() ? QStringLiteral("open") : w.join(' ');
}

}  // namespace

QColor HolderQColor(int holder) {
  const admin::HolderColour c = admin::HolderColourOf(holder);
  return QColor(c.r, c.g, c.b);
}

PageMap::PageMap(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void PageMap::SetReport(const LockReport& report, int table_index) {
  report_ = report;
  table_ = table_index >= 0 && table_index < static_cast<int>(report_.tables.size()) ? table_index : -1;
  updateGeometry();
  update();
}

int PageMap::Cells() const {
  return table_ < 0 ? 0 : static_cast<int>(report_.tables[static_cast<std::size_t>(table_)].pages.size());
}

int PageMap::Columns(int width) const { return std::max(1, (width - kGap) / (kCell + kGap)); }

QRect PageMap::CellRect(int i) const {
  const int columns = Columns(width());
  return QRect(kGap + (i % columns) * (kCell + kGap), kGap + (i / columns) * (kCell + kGap), kCell, kCell);
}

int PageMap::CellAt(const QPoint& p) const {
  for (int i = 0; i < Cells(); ++i) {
    if (CellRect(i).contains(p)) return i;
  }
  return -1;
}

QColor PageMap::CellColour(int i) const {
  if (i < 0 || i >= Cells()) return {};
  const int holder = report_.tables[static_cast<std::size_t>(table_)].pages[static_cast<std::size_t>(i)].holder;
  return holder >= 0 ? HolderQColor(holder) : kFree;
}

QString PageMap::CellToolTip(int i) const {
  if (i < 0 || i >= Cells()) return {};
  const LockReport::Table& t = report_.tables[static_cast<std::size_t>(table_)];
  const LockReport::Page& p = t.pages[static_cast<std::size_t>(i)];
  QString text = QStringLiteral("Page %1 of %2: ").arg(p.page).arg(QString::fromStdString(t.name));
  text += p.first_record == p.last_record ? QStringLiteral("record %1").arg(p.first_record)
                                          : QStringLiteral("records %1-%2").arg(p.first_record).arg(p.last_record);
  if (p.holder < 0) return text + QStringLiteral("\nFree");
  const LockReport::Session& s = report_.sessions[static_cast<std::size_t>(p.holder)];
  return text + QStringLiteral("\nLocked by %1: ").arg(QChar(s.mark)) + WhoText(s);
}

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
    painter.drawRect(r.adjusted(0, 0, -1, -1));
    if (holder >= 0) {
      painter.setPen(Qt::white);
      painter.drawText(r, Qt::AlignCenter, QString(QChar(report_.sessions[static_cast<std::size_t>(holder)].mark)));
    }
  }
}

MonitorWindow::MonitorWindow(std::string path, QWidget* parent)
    : QWidget(parent), path_(std::move(path)), watcher_(path_), map_(new PageMap), table_(new QLabel),
      legend_(new QLabel), holds_(new QLabel), sessions_(new QLabel), status_(new QLabel) {
  auto* layout = new QVBoxLayout(this);
  auto* scroll = new QScrollArea;
  scroll->setWidget(map_);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMinimumHeight(120);
  layout->addWidget(table_);
  layout->addWidget(scroll, 1);
  for (QLabel* l : {legend_, holds_, sessions_}) {
    l->setTextFormat(Qt::RichText);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(l);
  }
  status_->setTextFormat(Qt::PlainText);
  layout->addWidget(status_);
  setWindowTitle(QStringLiteral("parvex-monitor: %1").arg(QString::fromStdString(path_)));
  resize(560, 460);
  connect(&timer_, &QTimer::timeout, this, &MonitorWindow::Refresh);
  timer_.start(kRefreshMs);
  Refresh();
}

void MonitorWindow::Refresh() {
  LockReport report;
  try {
    report = watcher_.Look();
  } catch (const parvex::Error& e) {
    status_->setText(QStringLiteral("Cannot read the locks: %1 (error %2)")
                         .arg(QString::fromStdString(e.Description()))
                         .arg(e.Number()));
    return;
  }
  map_->SetReport(report, report.tables.empty() ? -1 : 0);
  if (!report.tables.empty()) {
    const LockReport::Table& t = report.tables.front();
    table_->setText(QStringLiteral("Table %1: %2 records on %3 pages (a cell a page; hover for its records)")
                        .arg(QString::fromStdString(t.name))
                        .arg(t.records)
                        .arg(t.pages.size()));
  }
  QString legend = QStringLiteral("<b>Holders of pages</b>");
  QString holds = QStringLiteral("<b>Table holds</b>");
  QString sessions = QStringLiteral("<b>Sessions: %1</b>").arg(report.sessions.size());
  bool any_page = false, any_hold = false;
  for (std::size_t i = 0; i < report.sessions.size(); ++i) {
    const LockReport::Session& s = report.sessions[i];
    const int index = static_cast<int>(i);
    int pages = 0;
    for (const LockReport::PageLock& p : report.page_locks) pages += p.holder == index ? 1 : 0;
    if (pages > 0) {
      any_page = true;
      legend += QStringLiteral("<br>%1 %2: %3 %4").arg(Swatch(s, index), WhoText(s).toHtmlEscaped())
                    .arg(pages).arg(pages == 1 ? "page" : "pages");
    }
    for (const LockReport::Hold& h : s.holds) {
      any_hold = true;
      holds += QStringLiteral("<br>%1 %2: %3").arg(Swatch(s, index), Html(h.table), Words(h));
    }
    sessions += QStringLiteral("<br>%1 %2, %3, %4").arg(Swatch(s, index), WhoText(s).toHtmlEscaped(),
                                                        s.exclusive ? "exclusive" : "shared",
                                                        s.read_only ? "read-only" : "read-write");
    if (s.opened != 0) {
      sessions += QStringLiteral(", since %1").arg(
          QDateTime::fromSecsSinceEpoch(s.opened).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    }
  }
  if (!any_page) legend += QStringLiteral("<br>none");
  if (!any_hold) holds += QStringLiteral("<br>none");
  if (report.sessions.empty()) sessions += QStringLiteral("<br>Nobody has the database open.");
  legend_->setText(legend);
  holds_->setText(holds);
  sessions_->setText(sessions);
  status_->setText(QStringLiteral("%1, as of %2")
                       .arg(QString::fromStdString(report.where),
                            QDateTime::fromMSecsSinceEpoch(report.taken_ms).toLocalTime().toString(QStringLiteral("HH:mm:ss"))));
}

}  // namespace parvex::monitor
