/*
 * Keeps a window on one database's locks by taking a fresh lock report on a timer and redrawing
 * everything from it. The constructor builds two views, one for a report and one that offers a
 * choice of database, of which one is shown at a time. The command line, the file dialog and the
 * recent menu lead to Watch, which replaces the watcher, starts the timer and calls Refresh.
 * Refresh turns one report into the map, the lists and the status line, and the first report that
 * succeeds puts the path on the saved recent list.
 */
#include "monitor_window.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMenuBar>
#include <QScrollArea>
#include <QSettings>
#include <QVBoxLayout>

#include "shared/error.h"

namespace parvex::monitor {
namespace admin = engine::admin;
using admin::LockReport;

namespace {

// Milliseconds between looks: 250 gives about four reports a second.
constexpr int kRefreshMs = 250;
constexpr QChar kNoBreak(0x00A0);
const char* const kRecentKey = "recent";

// Made printable first, then escaped: the labels below the map render rich text, so a name holding
// < or & must not be read as markup.
QString Html(const std::string& text) { return Shown(text).toHtmlEscaped(); }

// The holder's letter on a swatch of its colour, for the lists below the map.
QString Swatch(const LockReport::Session& s, int index) {
  return QStringLiteral("<span style=\"background-color:%1;color:white;font-weight:bold\">&nbsp;%2&nbsp;</span>")
      .arg(HolderQColor(index).name(), QString(QChar(s.mark)).toHtmlEscaped());
}

// The flags are independent, so a hold can give several words: read and write set give "read
// write". A hold with no flag set still gets a word, "open".
QString Words(const LockReport::Hold& h) {
  QStringList w;
  if (h.read) w << "read";
  if (h.write) w << "write";
  if (h.deny_read) w << "deny-read";
  if (h.deny_write) w << "deny-write";
  return w.isEmpty() ? QStringLiteral("open") : w.join(' ');
}

// The user's own settings (~/.config/parvex/parvex-monitor.conf).
QSettings Settings() { return QSettings(QStringLiteral("parvex"), QStringLiteral("parvex-monitor")); }

}  // namespace

QString ShownTime(int64_t ms_since_1970, bool with_date) {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms_since_1970).toLocalTime();
  QString shown = local.toString(with_date ? QStringLiteral("yyyy-MM-dd HH:mm:ss t")
                                           : QStringLiteral("HH:mm:ss t"));
  // Replaces the blanks before the zone and between date and time alike, which leaves no place for
  // a line break.
  shown.replace(QChar(' '), kNoBreak);
  return shown;
}

// The widgets are made without a parent; the layouts, the scroll area and setCentralWidget adopt
// them, so the window owns them. They must all be in place before Watch or ShowNothingWatched runs
// at the end, because both write to them.
MonitorWindow::MonitorWindow(std::optional<std::string> path, QWidget* parent)
    : QMainWindow(parent), map_(new PageMap), report_view_(new QWidget), table_(new QLabel),
      legend_(new QLabel), holds_(new QLabel), sessions_(new QLabel), nothing_view_(new QWidget),
      nothing_(new QLabel), choose_(new QPushButton(QStringLiteral("&Open a database..."))),
      status_(new QLabel) {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  open_ = file->addAction(QStringLiteral("&Open..."), this, &MonitorWindow::ChooseFile);
  open_->setShortcut(QKeySequence::Open);
  recent_ = file->addMenu(QStringLiteral("Open &Recent"));
  file->addSeparator();
  QAction* quit = file->addAction(QStringLiteral("&Quit"), this, &QWidget::close);
  quit->setShortcut(QKeySequence::Quit);

  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);

  // What is watched: the map and the lists below it.
  auto* report_layout = new QVBoxLayout(report_view_);
  report_layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setWidget(map_);
  // Lets the scroll area stretch the map to its own width, so that resizing the window refolds the
  // cells.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMinimumHeight(120);
  report_layout->addWidget(table_);
  report_layout->addWidget(scroll, 1);
  for (QLabel* l : {legend_, holds_, sessions_}) {
    // Refresh builds these three labels as HTML, so whatever text from a report goes into them has
    // to be escaped. The plain-text labels below take error texts and paths unescaped.
    l->setTextFormat(Qt::RichText);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    report_layout->addWidget(l);
  }
  layout->addWidget(report_view_, 1);

  // Nothing watched: why, and the way to choose.
  auto* nothing_layout = new QVBoxLayout(nothing_view_);
  nothing_->setWordWrap(true);
  nothing_->setTextFormat(Qt::PlainText);
  // One part of the spare height above and two below, which puts the message a third of the way
  // down.
  nothing_layout->addStretch(1);
  nothing_layout->addWidget(nothing_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(choose_);
  buttons->addStretch(1);
  nothing_layout->addLayout(buttons);
  nothing_layout->addStretch(2);
  connect(choose_, &QPushButton::clicked, this, &MonitorWindow::ChooseFile);
  layout->addWidget(nothing_view_, 1);

  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  layout->addWidget(status_);
  setCentralWidget(central);
  resize(560, 480);
  // Connected before anything is watched, but the timer stands still until Watch starts it.
  connect(&timer_, &QTimer::timeout, this, &MonitorWindow::Refresh);
  // Needed here because Watch refills the menu only after a report succeeds; with an unreadable
  // database the saved entries would otherwise be absent.
  FillRecentMenu();

  if (path) {
    Watch(*path);
    return;
  }
  // Nothing named: the record editor's database, when there is one where the drive map puts it.
  try {
    // Only a probe: the report is dropped, and what counts is whether an Error is thrown. A path
    // given by the caller skips this test and is watched even while it cannot be read.
    admin::ReportLocks(kRecordEditorDatabase);
  } catch (const parvex::Error& e) {
    ShowNothingWatched(QStringLiteral("No database is watched. The record editor's database, %1, "
                                      "cannot be read: %2 (error %3)\n\nChoose a database to watch "
                                      "with File > Open, or one watched before with File > Open Recent.")
                           .arg(QString::fromUtf8(kRecordEditorDatabase), Shown(e.Description()))
                           .arg(e.Number()));
    return;
  }
  Watch(kRecordEditorDatabase);
}

// Undoes what Watch sets up. With path_ and watcher_ empty and the timer stopped, Watched()
// reports none and a direct call of Refresh returns at once.
void MonitorWindow::ShowNothingWatched(const QString& why) {
  path_.reset();
  watcher_.reset();
  timer_.stop();
  report_view_->hide();
  nothing_view_->show();
  nothing_->setText(why);
  status_->setText(QStringLiteral("Not watching any database."));
  setWindowTitle(QStringLiteral("parvex-monitor"));
}

void MonitorWindow::Watch(const std::string& path) {
  path_ = path;
  watcher_ = std::make_unique<admin::LockWatcher>(path);
  // Cleared for each new path, so that Refresh adds it to the recent list once a report has
  // succeeded.
  remembered_ = false;
  nothing_view_->hide();
  report_view_->show();
  table_->clear();
  setWindowTitle(QStringLiteral("parvex-monitor: %1").arg(Shown(path)));
  // Starting a running timer restarts its interval. The direct Refresh that follows fills the
  // window now instead of one interval later.
  timer_.start(kRefreshMs);
  Refresh();
}

// The dialog opens in the watched database's folder if that is an absolute path to an existing
// directory, otherwise in the home directory. On Unix, Qt does not count a drive-letter path as
// absolute, so such a path leads to the home directory.
void MonitorWindow::ChooseFile() {
  QString start = QDir::homePath();
  if (path_) {
    const QFileInfo watched(QString::fromStdString(*path_));
    if (watched.isAbsolute() && watched.dir().exists()) start = watched.absolutePath();
  }
  const QString chosen = QFileDialog::getOpenFileName(
      this, QStringLiteral("Watch a database"), start,
      QStringLiteral("Databases (*.mdb *.MDB);;All files (*)"));
  // An empty name means the dialog was cancelled; the present watch then goes on untouched.
  if (!chosen.isEmpty()) Watch(chosen.toStdString());
}

QStringList MonitorWindow::RecentDatabases() {
  return Settings().value(kRecentKey).toStringList();
}

// Moves the path to the front: a, b, c with c watched again becomes c, a, b. Entries are compared
// as exact strings, so two spellings of one file count as two.
void MonitorWindow::Remember(const std::string& path) {
  QStringList recent = RecentDatabases();
  const QString entry = QString::fromStdString(path);
  recent.removeAll(entry);
  recent.prepend(entry);
  while (recent.size() > kRecentCount) recent.removeLast();
  QSettings settings = Settings();
  settings.setValue(kRecentKey, recent);
  // Writes the list out now instead of leaving it to a later pass of the event loop.
  settings.sync();
  FillRecentMenu();
}

void MonitorWindow::FillRecentMenu() {
  recent_->clear();
  const QStringList recent = RecentDatabases();
  for (const QString& entry : recent) {
    const std::string path = entry.toStdString();
    // The path is captured by value, since the action outlives this loop and its list.
    recent_->addAction(entry, this, [this, path] { Watch(path); });
  }
  if (recent.isEmpty()) recent_->addAction(QStringLiteral("(none yet)"))->setEnabled(false);
}

void MonitorWindow::Refresh() {
  if (!watcher_) return;
  LockReport report;
  try {
    report = watcher_->Look();
  } catch (const parvex::Error& e) {
    status_->setText(QStringLiteral("Cannot read the locks: %1 (error %2)")
                         .arg(Shown(e.Description()))
                         .arg(e.Number()));
    // The map and the lists keep what they last showed. The timer is still running, so the next
    // tick tries again.
    return;
  }
  // Done once per Watch and only after a successful look, so the settings are not rewritten at
  // every tick and an unreadable path is not saved.
  if (!remembered_) {
    remembered_ = true;
    Remember(*path_);
  }
  // Only the report's first table is mapped; -1 gives an empty map when there is none.
  map_->SetReport(report, report.tables.empty() ? -1 : 0);
  if (!report.tables.empty()) {
    const LockReport::Table& t = report.tables.front();
    table_->setText(QStringLiteral("Table %1: %2 records on %3 pages (a cell a page; hover for its records)")
                        .arg(Shown(t.name))
                        .arg(t.records)
                        .arg(t.pages.size()));
  }
  QString legend = QStringLiteral("<b>Holders of pages</b>");
  QString holds = QStringLiteral("<b>Table holds</b>");
  // Every session counts, those the lock file cannot name too.
  const int64_t unlisted = report.unlisted.total();
  QString sessions = QStringLiteral("<b>Sessions: %1%2</b>")
                         .arg(static_cast<qint64>(report.sessions.size()) + unlisted)
                         .arg(unlisted > 0 ? QStringLiteral(" (%1 named)").arg(report.sessions.size())
                                           : QString());
  bool any_page = false, any_hold = false;
  for (std::size_t i = 0; i < report.sessions.size(); ++i) {
    const LockReport::Session& s = report.sessions[i];
    // A session's position in the report is its identity here: page locks name their holder by it,
    // and it selects the colour, so swatches match the map's cells.
    const int index = static_cast<int>(i);
    int pages = 0;
    // Counts over the whole report's page locks, not over the cells of the mapped table.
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
    // Zero means no opening time to show. The value is in seconds, while ShownTime takes
    // milliseconds.
    if (s.opened != 0) {
      sessions += QStringLiteral(", since") + kNoBreak + ShownTime(s.opened * 1000).toHtmlEscaped();
    }
  }
  if (!any_page) legend += QStringLiteral("<br>none");
  if (!any_hold) holds += QStringLiteral("<br>none");
  for (const std::string& more : admin::UnlistedLines(report.unlisted)) sessions += "<br>" + Html(more);
  if (report.sessions.empty() && unlisted == 0) {
    sessions += QStringLiteral("<br>Nobody has the database open.");
  }
  legend_->setText(legend);
  holds_->setText(holds);
  sessions_->setText(sessions);
  // Both strings go into one arg call, so a "%2" inside the path is not taken for a place marker.
  status_->setText(QStringLiteral("%1, as of %2")
                       .arg(Shown(report.where), ShownTime(report.taken_ms, false)));
}

}  // namespace parvex::monitor
