// The lock monitor's window watching a real second process on a real database: the held page's
// cell in the holder's colour, its tooltip naming its records and holder, the legend naming the
// holder, and the map following the holder live (a commit frees the page; a killed copy's page
// is free at once). Started with no database it still opens: on the record editor's database
// where the drive map puts it, or with the way to choose one (a file dialog, the recent list).
// Times are shown with their zone and never cut by a wrapped line. The real executable, without
// a display, ends with one line instead of Qt's abort.
#include <QFile>
#include <QFileDialog>
#include <QHelpEvent>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolTip>
#include <QtTest>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include "monitor_window.h"
#include "platform/engine/admin/admin.h"
#include "testing/run_command.h"

namespace parvex::monitor {

class MonitorTest : public QObject {
  Q_OBJECT

 private:
  // A second user of the database: engine_peer, answering "ok" to each command.
  bool Send(QProcess& peer, const QByteArray& command) {
    peer.write(command + "\n");
    QByteArray line;
    QElapsedTimer clock;
    clock.start();
    while (!line.endsWith('\n') && clock.elapsed() < 10000) {
      if (!peer.canReadLine() && !peer.waitForReadyRead(200)) continue;
      line += peer.readLine();
    }
    if (!line.startsWith("ok")) qWarning() << command << "->" << line;
    return line.startsWith("ok");
  }

  // The environment of a run without any display, with a settings folder of its own.
  static QProcessEnvironment WithoutDisplay(const QString& config) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) {
      env.remove(name);
    }
    if (!config.isEmpty()) env.insert("XDG_CONFIG_HOME", config);
    return env;
  }

  // The user's settings start empty for each test (the folder is this process's own).
  void UseConfig() {
    QSettings(QStringLiteral("parvex"), QStringLiteral("parvex-monitor")).clear();
  }

  // The record editor's database below a drive root (the drive map's C:).
  static std::string EditorDatabaseIn(const QString& drive) {
    const std::filesystem::path folder = drive.toStdString() + "/KESTRAM/SOURCE/DATA";
    std::filesystem::create_directories(folder);
    const std::string db = (folder / "LINDMAR.MDB").string();
    engine::admin::CreateDatabase(db);
    return db;
  }

  // Answers the next file dialog with path, from the event loop (the click that opens it returns
  // only once it has closed).
  void AnswerFileDialog(const QString& path, bool& answered) {
    auto* poll = new QTimer(this);
    auto* clock = new QElapsedTimer;
    clock->start();
    connect(poll, &QTimer::timeout, this, [poll, clock, path, &answered] {
      if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
        dialog->selectFile(path);
        static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, which checks the file
        answered = true;
      }
      if (answered || clock->elapsed() > 10000) {
        poll->stop();
        poll->deleteLater();
        delete clock;
      }
    });
    poll->start(5);
  }

  QTemporaryDir dir_;
  QTemporaryDir config_;

 private slots:
  void initTestCase() {
    // Before any settings are read: the user's own are never touched.
    QVERIFY(config_.isValid());
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
  }

  void HeldPageShowsHolderColourAndToolTip() {
    QVERIFY(dir_.isValid());
    const std::string db = dir_.filePath("lindmar.mdb").toStdString();
    engine::admin::CreateDatabase(db);  // 100 records, 28 to a page: page 2 holds 29-56
    QProcess peer;
    peer.start(PARVEX_ENGINE_PEER, {});
    QVERIFY(peer.waitForStarted());
    for (const char* c : {"open ", "rs MasterTable 512", "goto 30", "edit"}) {
      QVERIFY(Send(peer, c == std::string("open ") ? QByteArray(c) + db.c_str() : QByteArray(c)));
    }
    const QString pid = QString::number(peer.processId());

    MonitorWindow window(db);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    PageMap* map = window.map();
    QCOMPARE(map->Cells(), 4);
    const QColor holder = HolderQColor(0);
    QCOMPARE(map->CellColour(1), holder);
    QVERIFY(map->CellColour(0) != holder);
    // The colour as drawn: inside the cell's border, clear of its letter.
    const QRect cell = map->CellRect(1);
    const QImage drawn = map->grab().toImage();
    const qreal scale = drawn.devicePixelRatio();
    QCOMPARE(drawn.pixelColor((cell.topLeft() + QPoint(3, 3)) * scale).rgb(), holder.rgb());
    QVERIFY(drawn.pixelColor((map->CellRect(0).topLeft() + QPoint(3, 3)) * scale).rgb() != holder.rgb());
    // PARVEX_MONITOR_SHOT=FILE.png keeps a picture of the window, to look at by eye.
    if (qEnvironmentVariableIsSet("PARVEX_MONITOR_SHOT")) window.grab().save(qEnvironmentVariable("PARVEX_MONITOR_SHOT"));

    const QString expected = "Page 2 of MasterTable: records 29-56\nLocked by A: user " +
                             QString::fromStdString(engine::backend::Who::ThisProcess().user) +
                             " on host " + QString::fromStdString(engine::backend::Who::ThisProcess().host) +
                             ", program engine_peer, pid " + pid;
    QCOMPARE(map->CellToolTip(1), expected);
    QVERIFY(map->CellToolTip(0).endsWith("records 1-28\nFree"));
    // Hovering the cell shows that tooltip.
    QHelpEvent hover(QEvent::ToolTip, cell.center(), map->mapToGlobal(cell.center()));
    QApplication::sendEvent(map, &hover);
    QTRY_COMPARE(QToolTip::text(), expected);
    QVERIFY(window.legend()->text().contains("program engine_peer, pid " + pid));
    QVERIFY(window.holds()->text().contains("MasterTable: read write"));

    // Live: the commit frees the page without anyone asking the window.
    QVERIFY(Send(peer, "put changed"));
    QVERIFY(Send(peer, "update"));
    QTRY_VERIFY_WITH_TIMEOUT(map->CellColour(1) != holder, 3000);
    QVERIFY(map->CellToolTip(1).endsWith("\nFree"));

    // A killed copy: its page is free and its session gone at once.
    QVERIFY(Send(peer, "goto 60"));
    QVERIFY(Send(peer, "edit"));
    QTRY_COMPARE_WITH_TIMEOUT(map->CellColour(2), holder, 3000);
    peer.kill();
    peer.waitForFinished();
    QTRY_VERIFY_WITH_TIMEOUT(map->CellColour(2) != holder, 3000);
    QTRY_VERIFY_WITH_TIMEOUT(window.sessions()->text().contains("Nobody has the database open"), 3000);
  }

  // A holder whose program name would drive a terminal, and more sessions than the lock file
  // names: the labels and tooltips show the name without a control character, and count every
  // session.
  void HostileNameAndSessionsWithoutASlot() {
    QTemporaryDir here;
    const std::string db = here.filePath("lindmar.mdb").toStdString();
    engine::admin::CreateDatabase(db);
    const QString link = here.filePath(QString::fromUtf8("\x1b]0;t\x07\x1b[2J"));
    QVERIFY(QFile::link(PARVEX_ENGINE_PEER, link));
    QProcess holder, many;
    const auto stop = qScopeGuard([&] {
      for (QProcess* p : {&holder, &many}) {
        p->kill();
        p->waitForFinished();
      }
    });
    holder.start(link, {});
    many.start(PARVEX_ENGINE_PEER, {});
    QVERIFY(holder.waitForStarted() && many.waitForStarted());
    for (const char* c : {"open ", "rs MasterTable 512", "edit"}) {
      QVERIFY(Send(holder, c == std::string("open ") ? QByteArray(c) + db.c_str() : QByteArray(c)));
    }
    QVERIFY(Send(many, QByteArray("openmany ") + db.c_str() + " 260"));
    MonitorWindow window(db);
    auto printable = [](const QString& text) {
      for (const QChar c : text) {
        if (c.category() == QChar::Other_Control && c != '\n') return false;
      }
      return true;
    };
    const QString tip = window.map()->CellToolTip(0);
    QVERIFY2(tip.contains("program ?]0;t??[2J"), qPrintable(tip));
    QVERIFY2(printable(tip), qPrintable(tip));
    for (QLabel* l : {window.legend(), window.holds(), window.sessions(), window.status()}) {
      QVERIFY2(printable(l->text()), qPrintable(l->text()));
    }
    QVERIFY2(window.legend()->text().contains("program ?]0;t??[2J"), qPrintable(window.legend()->text()));
    const QString sessions = window.sessions()->text();
    // Every one counted; those beyond the lock file's slots (256 of them) as more.
    QVERIFY2(sessions.contains(QRegularExpression("Sessions: 261 \\(25[56] named\\)")),
             qPrintable(sessions.left(200)));
    QVERIFY2(sessions.contains(QRegularExpression("[56] more sessions, not identified")),
             qPrintable(sessions.right(300)));
  }

  // parvex-db locks --window runs this program (here without a display, which it says).
  void ParvexDbWindowRunsTheMonitor() {
    QProcess tool;
    tool.setProcessEnvironment(WithoutDisplay({}));
    tool.start(PARVEX_DB_TOOL, {"locks", dir_.filePath("lindmar.mdb"), "--window"});
    QVERIFY(tool.waitForFinished());
    QCOMPARE(tool.exitCode(), 1);
    QVERIFY(tool.readAllStandardError().contains("parvex-monitor: no X display is set"));
  }

  // No display that Qt could start on: one line and status 1, never Qt's abort, with a PATH or
  // without one (as the menu entry starts it).
  void NoDisplayEndsWithOneLine_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("wayland");
    QTest::addColumn<QString>("says");
    const QString absent = QString::fromStdString(parvex::testing::AbsentXDisplay());
    QTest::newRow("unreachable X, a PATH") << QStringList{dir_.filePath("lindmar.mdb")} << absent << ""
                                           << "cannot open the display \"" + absent + "\"";
    QTest::newRow("unreachable X, no PATH") << QStringList{} << absent << "" << "cannot open the display";
    QTest::newRow("only a Wayland display") << QStringList{} << "" << "wayland-parvex-none" << "Wayland";
    QTest::newRow("no display at all") << QStringList{} << "" << "" << "no X display is set";
  }
  void NoDisplayEndsWithOneLine() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, display);
    QFETCH(QString, wayland);
    QFETCH(QString, says);
    QTemporaryDir runtime;
    QProcessEnvironment env = WithoutDisplay({});
    if (!display.isEmpty()) env.insert("DISPLAY", display);
    if (!wayland.isEmpty()) {
      env.insert("WAYLAND_DISPLAY", wayland);
      env.insert("XDG_RUNTIME_DIR", runtime.path());
    }
    QProcess monitor;
    monitor.setProcessEnvironment(env);
    monitor.start(PARVEX_MONITOR_EXE, arguments);
    QVERIFY(monitor.waitForFinished());
    QCOMPARE(monitor.exitStatus(), QProcess::NormalExit);
    QCOMPARE(monitor.exitCode(), 1);
    const QString err = QString::fromUtf8(monitor.readAllStandardError());
    QVERIFY2(err.startsWith("parvex-monitor: ") && err.count('\n') == 1 && err.endsWith('\n'),
             qPrintable(err));
    QVERIFY2(err.contains(says), qPrintable(err));
  }

  // As the menu entry starts it (Exec=parvex-monitor %f, no file): a window, and nothing said.
  void MenuEntryWithoutAFileShowsAWindow() {
    QTemporaryDir drive, config;
    QProcessEnvironment env = WithoutDisplay(config.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("PARVEX_DRIVE_C", drive.path());
    QProcess monitor;
    monitor.setProcessEnvironment(env);
    monitor.start(PARVEX_MONITOR_EXE, {});
    QVERIFY(monitor.waitForStarted());
    QVERIFY2(!monitor.waitForFinished(1500), monitor.readAllStandardError().constData());
    monitor.kill();
    monitor.waitForFinished();
    const QByteArray err = monitor.readAllStandardError();
    QVERIFY2(!err.contains("give one PATH") && !err.contains("parvex-monitor:"), err.constData());
  }

  // Without a PATH: the record editor's database where the drive map puts it.
  void WithoutPathWatchesTheEditorsDatabase() {
    UseConfig();
    QTemporaryDir drive;
    const std::string db = EditorDatabaseIn(drive.path());
    qputenv("PARVEX_DRIVE_C", drive.path().toUtf8());
    MonitorWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.Watched(), std::optional<std::string>(kRecordEditorDatabase));
    QCOMPARE(window.map()->Cells(), 4);
    QVERIFY(window.status()->text().contains(QString::fromStdString(db)));
    QVERIFY(!window.choose_button()->isVisible());
    QCOMPARE(MonitorWindow::RecentDatabases(), QStringList{kRecordEditorDatabase});
    qunsetenv("PARVEX_DRIVE_C");
  }

  // Nothing there: the window opens anyway, says why (the drive map's own words), and the file
  // dialog chooses a database; what was watched is on the recent list, the latest first.
  void WithoutADatabaseTheWindowOffersAChoice() {
    UseConfig();
    QTemporaryDir drive, other;
    qputenv("PARVEX_DRIVE_C", drive.path().toUtf8());
    const std::string chosen = other.filePath("CHOSEN.MDB").toStdString();
    engine::admin::CreateDatabase(chosen, {.records = 10});
    MonitorWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.Watched(), std::nullopt);
    QVERIFY(window.choose_button()->isVisible());
    QVERIFY(window.status()->text().contains("Not watching"));
    QWidget* why = window.choose_button()->parentWidget();
    QString shown;
    for (const QLabel* l : why->findChildren<QLabel*>()) shown += l->text();
    QVERIFY2(shown.contains("error 6001") && shown.contains("PARVEX_DRIVE_C"), qPrintable(shown));

    bool answered = false;
    AnswerFileDialog(QString::fromStdString(chosen), answered);
    QTest::mouseClick(window.choose_button(), Qt::LeftButton);
    QVERIFY(answered);
    QCOMPARE(window.Watched(), std::optional<std::string>(chosen));
    QVERIFY(!window.choose_button()->isVisible());
    QCOMPARE(window.map()->Cells(), 1);
    QCOMPARE(MonitorWindow::RecentDatabases().value(0), QString::fromStdString(chosen));

    // A database that cannot be read is watched (its error in the status line) but not kept.
    window.Watch(other.filePath("NONE.MDB").toStdString());
    QVERIFY(window.status()->text().contains("Cannot read the locks"));
    QVERIFY(!MonitorWindow::RecentDatabases().contains(other.filePath("NONE.MDB")));
    qunsetenv("PARVEX_DRIVE_C");
  }

  // The recent list: the latest first, each once, at most kRecentCount, read by the next window,
  // and each entry watches its database.
  void RecentListKeepsTheLastFewWatched() {
    UseConfig();
    QTemporaryDir dir;
    std::vector<std::string> dbs;
    for (int i = 0; i < kRecentCount + 2; ++i) {
      dbs.push_back(dir.filePath(QString("db%1.mdb").arg(i)).toStdString());
      engine::admin::CreateDatabase(dbs.back(), {.records = 1 + i});
    }
    {
      MonitorWindow window(dbs[0]);
      for (const std::string& db : dbs) window.Watch(db);
      window.Watch(dbs[2]);
    }
    QStringList expected = {QString::fromStdString(dbs[2])};
    for (int i = static_cast<int>(dbs.size()) - 1; expected.size() < kRecentCount; --i) {
      if (i != 2) expected << QString::fromStdString(dbs[static_cast<std::size_t>(i)]);
    }
    QCOMPARE(MonitorWindow::RecentDatabases(), expected);
    MonitorWindow next(dbs[0]);
    QStringList listed;
    for (QAction* a : next.recent_menu()->actions()) listed << a->text();
    expected.removeAll(QString::fromStdString(dbs[0]));
    expected.prepend(QString::fromStdString(dbs[0]));
    while (expected.size() > kRecentCount) expected.removeLast();
    QCOMPARE(listed, expected);
    next.recent_menu()->actions().at(1)->trigger();
    QCOMPARE(next.Watched(), std::optional<std::string>(dbs[2]));
  }

  // A session's opening time and the report's time carry their zone, and a wrapped line never
  // cuts a time, at any width.
  void TimesHaveTheirZoneAndStayOnOneLine() {
    UseConfig();
    const std::string db = dir_.filePath("times.mdb").toStdString();
    engine::admin::CreateDatabase(db);
    QProcess peer;
    peer.start(PARVEX_ENGINE_PEER, {});
    QVERIFY(peer.waitForStarted());
    QVERIFY(Send(peer, QByteArray("open ") + db.c_str()));
    QVERIFY(Send(peer, "rs MasterTable 512"));
    MonitorWindow window(db);
    QTRY_VERIFY(window.sessions()->text().contains("since"));
    const std::time_t now = std::time(nullptr);
    char zone[16];
    std::strftime(zone, sizeof zone, "%Z", std::localtime(&now));
    QVERIFY(QString(zone).size() >= 3);  // TZ is set for this test (CMakeLists.txt)
    const QString sessions = window.sessions()->text();
    // Each time with its zone: "... HH:MM:SS ZONE".
    const QRegularExpression zoned(QString("\\d\\d:\\d\\d:\\d\\d[ \\x{00A0}]") + zone + "($|[^A-Z])");
    QVERIFY2(sessions.contains(zoned), qPrintable(sessions));
    QVERIFY2(window.status()->text().contains(zoned), qPrintable(window.status()->text()));
    // The opening time as laid out by the label's own rich-text engine, at every width.
    QTextDocument doc;
    doc.setDefaultFont(window.sessions()->font());
    doc.setHtml(sessions);
    const QString plain = doc.toPlainText();
    const int since = plain.indexOf("since") + 6;
    const int end = plain.indexOf(zone, since) + static_cast<int>(std::strlen(zone));
    QVERIFY(since > 6 && end > since);
    // From the narrowest width that holds the time at all (a run wider than the line is cut).
    const int narrowest = QFontMetrics(doc.defaultFont()).horizontalAdvance(plain.mid(since - 6, end - since + 6)) + 24;
    for (int width = narrowest; width <= 700; width += 7) {
      doc.setTextWidth(width);
      static_cast<void>(doc.size());  // lays the document out
      const QTextBlock block = doc.findBlock(since);
      QTextLayout* layout = block.layout();
      const QTextLine first = layout->lineForTextPosition(since - block.position());
      const QTextLine last = layout->lineForTextPosition(end - 1 - block.position());
      QString lines;
      for (int i = 0; i < layout->lineCount(); ++i) {
        lines += "[" + block.text().mid(layout->lineAt(i).textStart(), layout->lineAt(i).textLength()) + "]";
      }
      QVERIFY2(first.isValid() && first.lineNumber() == last.lineNumber(),
               qPrintable(QString("cut at width %1: %2").arg(width).arg(lines)));
    }
    peer.kill();
    peer.waitForFinished();
  }
};

}  // namespace parvex::monitor

QTEST_MAIN(parvex::monitor::MonitorTest)
#include "monitor_qt_test.moc"
