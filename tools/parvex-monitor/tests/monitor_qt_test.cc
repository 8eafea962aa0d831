// The lock monitor's window watching a real second process on a real database: the held page's
// cell in the holder's colour, its tooltip naming its records and holder, the legend naming the
// holder, and the map following the holder live (a commit frees the page; a killed copy's page
// is free at once).
#include <QHelpEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>

#include "monitor_window.h"
#include "platform/engine/admin/admin.h"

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

  QTemporaryDir dir_;

 private slots:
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

  // parvex-db locks --window runs this program (here without a display, which it says).
  void ParvexDbWindowRunsTheMonitor() {
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    tool.setProcessEnvironment(env);
    tool.start(PARVEX_DB_TOOL, {"locks", dir_.filePath("lindmar.mdb"), "--window"});
    QVERIFY(tool.waitForFinished());
    QCOMPARE(tool.exitCode(), 1);
    QVERIFY(tool.readAllStandardError().contains("parvex-monitor: no display"));
  }

  void RefusesWithoutPath() {
    QProcess monitor;
    monitor.start(PARVEX_MONITOR_EXE, {});
    QVERIFY(monitor.waitForFinished());
    QCOMPARE(monitor.exitCode(), 2);
    QVERIFY(monitor.readAllStandardError().contains("give one PATH"));
  }
};

}  // namespace parvex::monitor

QTEST_MAIN(parvex::monitor::MonitorTest)
#include "monitor_qt_test.moc"
