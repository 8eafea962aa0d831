// The table opener's real window under the desktop front end (offscreen platform): its layout,
// its empty title and the data control's caption, with the table open and held.
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QtTest>

#include <memory>
#include <string>

#include "parvex1/form1.h"
#include "platform/engine/admin/admin.h"
#include "platform/forms/qt/qt_window.h"
#include "platform/forms/qt/tests/caption_fit.h"
#include "platform/forms/qt/tests/program_fixture.h"

namespace detail = parvex::forms::detail;
namespace admin = parvex::engine::admin;

class Form1QtTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    fixture_.Start("parvex1");
    db_ = fixture_.DatabasePath();

    form_ = std::make_unique<parvex1::Form1>();
    QVERIFY(detail::StateOf(*form_).Load());  // the data control opens without any dialog
    window_ = fixture_.Show(detail::StateOf(*form_));
    QVERIFY(window_ != nullptr);
  }

  void cleanupTestCase() {
    window_.reset();
    form_.reset();
  }

  void layoutAndCaption() {
    const double dx = window_->screen()->logicalDotsPerInchX();
    const double dy = window_->screen()->logicalDotsPerInchY();
    QCOMPARE(window_->size(),
             QSize(detail::TwipsToPixels(3000, dx), detail::TwipsToPixels(1560, dy)));
    QWidget* data = window_->ControlWidget("Data1");
    QVERIFY(data != nullptr);
    QCOMPARE(data->geometry(),
             QRect(detail::TwipsToPixels(300, dx), detail::TwipsToPixels(480, dy),
                   detail::TwipsToPixels(2535, dx), detail::TwipsToPixels(615, dy)));
    QStringList labels;
    for (auto* label : data->findChildren<QLabel*>()) labels << label->text();
    QCOMPARE(labels, QStringList{"Data1"});
    QCOMPARE(window_->windowTitle().trimmed(), QString());
    QCOMPARE(window_->DataButtons("Data1").size(), size_t{4});
  }

  void captionsFit() {
    // Drawn for a smaller system font: the window shrinks its font until every caption is whole.
    QVERIFY(window_->font().pointSizeF() >= parvex::forms::testing::kSmallestReadablePoints);
    const std::string cut =
        parvex::forms::testing::CaptionThatDoesNotFit(*window_, parvex1::Form1::Layout());
    QVERIFY2(cut.empty(), cut.c_str());
  }

  void tableIsHeldWhileTheWindowIsOpen() {
    auto sessions = admin::ListLocks(db_);
    QCOMPARE(sessions.size(), size_t{1});
    QCOMPARE(sessions[0].tables.size(), size_t{1});
    QVERIFY(sessions[0].tables[0].holds[::parvex::engine::backend::kHoldDenyRead]);
    QVERIFY(sessions[0].tables[0].holds[::parvex::engine::backend::kHoldDenyWrite]);
  }

 private:
  parvex::forms::testing::ProgramFixture fixture_;
  std::string db_;
  std::unique_ptr<parvex1::Form1> form_;
  std::unique_ptr<detail::QtWindow> window_;
};

QTEST_MAIN(Form1QtTest)
#include "form1_qt_test.moc"
