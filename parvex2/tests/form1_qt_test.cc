// The record editor's real window under the desktop front end (offscreen platform): layout and
// captions, focus, the access key running the edit step, and the option group driving LockEdits.
#include <QApplication>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QtTest>

#include <memory>
#include <string>

#include "parvex2/form1.h"
#include "platform/engine/admin/admin.h"
#include "platform/forms/qt/qt_window.h"
#include "platform/forms/qt/tests/caption_fit.h"
#include "platform/forms/qt/tests/dialog_script.h"
#include "platform/forms/qt/tests/program_fixture.h"

using parvex::forms::testing::DialogScript;
namespace detail = parvex::forms::detail;
namespace admin = parvex::engine::admin;

// Drives one shared form and window through the checks. Qt Test runs the slots in the order they
// are declared, so each begins with the state the earlier ones left: the job name "Q" typed in
// initTestCase is the title expected later, and the option and edit slots both put back what they
// changed.
class Form1QtTest : public QObject {
  Q_OBJECT

 private slots:
  // A failed check here makes Qt Test skip the other slots, so they can use window_ and form_
  // without testing them for null.
  void initTestCase() {
    fixture_.Start("parvex2");
    db_ = fixture_.DatabasePath();

    form_ = std::make_unique<parvex2::Form1>();
    // The answer is queued before Load because Load itself raises the job-name box.
    DialogScript script({DialogScript::Type("Q")});
    QVERIFY(detail::StateOf(*form_).Load());
    QCOMPARE(script.Seen().size(), size_t{1});
    QCOMPARE(script.Seen()[0].kind, QString("input"));
    QCOMPARE(script.Seen()[0].title, QString("parvex2"));
    QCOMPARE(script.Seen()[0].text, QString("Enter Job Name:"));

    window_ = fixture_.Show(detail::StateOf(*form_));
    QVERIFY(window_ != nullptr);
    // One font for the program: the job-name box, shown before the window, already had the
    // window's.
    QCOMPARE(script.Seen()[0].font, window_->font());
  }

  // The window goes before the form whose state it was shown from; fixture_ outlives both.
  void cleanupTestCase() {
    window_.reset();
    form_.reset();
  }

  // Qt Test calls this before layout and runs layout once for each row. Rectangles are left, top,
  // width and height in twips, relative to the control's parent: Option1's 180, 240 counts from
  // Frame1's corner.
  void layout_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("twips");
    QTest::newRow("Frame1") << "Frame1" << "Page Locking" << QRect(1500, 120, 1455, 915);
    QTest::newRow("Option2") << "Option2" << "Optimistic" << QRect(180, 540, 1155, 255);
    QTest::newRow("Option1") << "Option1" << "Pessimistic" << QRect(180, 240, 1155, 315);
    QTest::newRow("cmdEdit") << "cmdEdit" << "&Edit" << QRect(120, 300, 1215, 495);
  }

  void layout() {
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QRect, twips);
    QWidget* w = window_->ControlWidget(name.toStdString());
    QVERIFY(w != nullptr);
    QCOMPARE(w->geometry(), Pixels(twips));
    // A group box is no QAbstractButton and keeps its caption in title(), hence the two branches.
    // Both return the '&' of an access key unchanged.
    if (auto* frame = qobject_cast<QGroupBox*>(w)) {
      QCOMPARE(frame->title(), caption);
    } else {
      QCOMPARE(qobject_cast<QAbstractButton*>(w)->text(), caption);
    }
    // The option buttons sit on the frame, the others on the client area.
    QWidget* expected_parent =
        name.startsWith("Option") ? window_->ControlWidget("Frame1") : window_->Widget();
    QCOMPARE(w->parentWidget(), expected_parent);
  }

  void captionsFit() {
    // Drawn for a smaller system font: the window shrinks its font until every caption is whole.
    QVERIFY(window_->font().pointSizeF() >= parvex::forms::testing::kSmallestReadablePoints);
    // An empty result means that every caption fits; otherwise the text becomes the failure
    // message.
    const std::string cut =
        parvex::forms::testing::CaptionThatDoesNotFit(*window_, parvex2::Form1::Layout());
    QVERIFY2(cut.empty(), cut.c_str());
  }

  void windowClientAreaAndTitle() {
    // Size alone is compared, so the left and top values 2580 and 2616 have no effect.
    QCOMPARE(window_->size(), Pixels(QRect(2580, 2616, 3036, 1056)).size());
    QCOMPARE(window_->windowTitle(), QString("Q"));
  }

  void focusStartsOnTheEditButton() {
    QCOMPARE(QApplication::focusWidget(), window_->ControlWidget("cmdEdit"));
  }

  // Expects Option1 to be chosen at the start and leaves it chosen, with LockEdits true again.
  void optionGroupDrivesLockEdits() {
    auto* pessimistic = qobject_cast<QRadioButton*>(window_->ControlWidget("Option1"));
    auto* optimistic = qobject_cast<QRadioButton*>(window_->ControlWidget("Option2"));
    QVERIFY(pessimistic->isChecked());
    QVERIFY(form_->MasterRecordset().LockEdits());

    QTest::mouseClick(optimistic, Qt::LeftButton);
    QVERIFY(optimistic->isChecked());
    QVERIFY(!form_->MasterRecordset().LockEdits());

    // The keyboard moves the selection within the group and raises the click too.
    optimistic->setFocus();
    QTest::keyClick(optimistic, Qt::Key_Up);
    QVERIFY(pessimistic->isChecked());
    QVERIFY(form_->MasterRecordset().LockEdits());
  }

  void accessKeysRunTheEditCycle() {
    // Both answers must be queued first: the Alt+E click raises the record-number box and then the
    // message before it returns.
    DialogScript script({DialogScript::Type("1"), DialogScript::Dismiss()});
    QTest::keyClick(window_.get(), Qt::Key_E, Qt::AltModifier);
    QVERIFY(script.Done());
    QCOMPARE(script.Seen().size(), size_t{2});
    QCOMPARE(script.Seen()[0].title, QString("Q"));
    QCOMPARE(script.Seen()[0].text, QString("Enter Record # to Edit [1 - 100]:"));
    QCOMPARE(script.Seen()[1].kind, QString("message"));
    QCOMPARE(script.Seen()[1].text, QString("Modified field to: [XRecord 1]"));
    QCOMPARE(script.Seen()[1].icon, QMessageBox::NoIcon);
    for (const auto& seen : script.Seen()) QCOMPARE(seen.font, window_->font());
    // One button serves both steps. Its caption moves the access key from E to U, so the commit
    // below needs Alt+U.
    auto* edit = qobject_cast<QPushButton*>(window_->ControlWidget("cmdEdit"));
    QCOMPARE(edit->text(), QString("&Update"));
    QCOMPARE(window_->windowTitle(), QString("Q [Rec: 1]"));

    // The window is active again once the dialogs have gone; access keys work in it only then.
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    QTest::keyClick(window_.get(), Qt::Key_U, Qt::AltModifier);
    QCOMPARE(edit->text(), QString("&Edit"));
    QCOMPARE(window_->windowTitle(), QString("Q"));
    // Read back through the database path instead of the form, so it proves the commit was stored.
    // Records are numbered from 1 but the list from 0, so record 1 is at(0).
    QCOMPARE(admin::ListRecords(db_, "MasterTable").at(0).value, parvex::Value("XRecord 1"));
  }

 private:
  // Needs window_, whose screen gives the resolution. A twip is 1/1440 inch: at 96 dots per inch
  // Frame1's left of 1500 becomes 100 pixels and its top of 120 becomes 8.
  QRect Pixels(const QRect& twips) const {
    const double dx = window_->screen()->logicalDotsPerInchX();
    const double dy = window_->screen()->logicalDotsPerInchY();
    return QRect(detail::TwipsToPixels(twips.x(), dx), detail::TwipsToPixels(twips.y(), dy),
                 detail::TwipsToPixels(twips.width(), dx),
                 detail::TwipsToPixels(twips.height(), dy));
  }

  parvex::forms::testing::ProgramFixture fixture_;
  std::string db_;
  std::unique_ptr<parvex2::Form1> form_;
  // Declared after form_, so that it is also destroyed first if cleanupTestCase has not reset it.
  std::unique_ptr<detail::QtWindow> window_;
};

// Supplies main() with the QApplication that widgets need. The moc include after it is required
// because a Q_OBJECT class is defined in a source file.
QTEST_MAIN(Form1QtTest)
#include "form1_qt_test.moc"
