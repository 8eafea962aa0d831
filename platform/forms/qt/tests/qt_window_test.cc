// The desktop front end on real widgets (offscreen platform): layout from twips, access keys,
// option groups, focus, dialogs, titles, unloading and the icons.
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/forms/qt/qt_front_end.h"
#include "platform/forms/qt/qt_icons.h"
#include "platform/forms/qt/qt_window.h"
#include "platform/forms/runtime/form_state.h"
#include "platform/forms/qt/tests/caption_fit.h"
#include "platform/forms/runtime/front_end.h"
#include "shared/forms/forms.h"
#include "shared/forms/forms_errors.h"

using namespace parvex::forms;
using namespace parvex::forms::detail;

using OptionalTitle = std::optional<std::string>;
// QTest::addColumn and QFETCH pass values through Qt's metatype system, so the optional title has
// to be declared to it before the dialog tables use it as a column type. The macro must stand at
// global scope, hence its place ahead of the unnamed namespace.
Q_DECLARE_METATYPE(OptionalTitle)

namespace {

// Doubles as the expected title of dialogs opened without one, so it has to agree with the name
// set in initTestCase and put back at the end of icons().
constexpr const char* kProgram = "qt_window_test";

// A window like the programs' own: a frame holding an option group, two command buttons and a
// data control whose database does not exist. The frame and the first option are created after
// the controls they contain or follow, as the record editor's window does.
WindowDescription TestLayout() {
  using K = ControlKind;
  // At 96 dots per inch 15 twips make one pixel, so the option buttons, 1155 twips wide, get 77
  // pixels. Option2 is listed ahead of Option1 but has the higher tab index (3 against 2), so the
  // focus tests can tell tab-index order from list order.
  return WindowDescription{
      .name = "Form1",
      .caption = "Test window",
      .left = 1440, .top = 1200, .width = 4500, .height = 2400,
      .controls = {
          {.name = "Frame1", .kind = K::kFrame, .caption = "&Page Locking",
           .left = 1500, .top = 120, .width = 1455, .height = 915, .tab_index = 1},
          {.name = "Option2", .kind = K::kOptionButton, .container = "Frame1",
           .caption = "Opti&mistic", .left = 180, .top = 540, .width = 1155, .height = 255,
           .tab_index = 3},
          {.name = "Option1", .kind = K::kOptionButton, .container = "Frame1",
           .caption = "Pe&ssimistic", .left = 180, .top = 240, .width = 1155, .height = 315,
           .tab_index = 2, .value = true},
          {.name = "cmdEdit", .kind = K::kCommandButton, .caption = "&Edit",
           .left = 120, .top = 300, .width = 1215, .height = 495, .tab_index = 0},
          {.name = "cmdOther", .kind = K::kCommandButton, .caption = "&Other",
           .left = 120, .top = 900, .width = 1215, .height = 495, .tab_index = 4},
          {.name = "Data1", .kind = K::kData, .caption = "Data1",
           .left = 300, .top = 1500, .width = 2535, .height = 615, .tab_index = 5,
           .data = {.database_name = "/nonexistent-parvex-dir/none.mdb",
                    .record_source = "MasterTable", .options = 3}},
      }};
}

// Counts the events the window raises, so a test can tell one click from none or two. The counters
// and the replaceable actions are public because the tests read and set them directly; each test
// gets a new form, so the counts start from the values given below.
class TestForm : public Form {
 public:
  TestForm() : Form(TestLayout()) {
    // The count goes up before the action runs, so it holds even when the action fails or changes
    // the form. An unset std::function throws when called, hence the check.
    OnClick("cmdEdit", [this] {
      ++edit_clicks;
      if (edit_action) edit_action();
    });
    OnClick("cmdOther", [this] {
      ++other_clicks;
      if (other_action) other_action();
    });
    OnClick("Option1", [this] { ++option1_clicks; });
    // The values are read inside the handler because the order is what matters: read after the
    // event, they would look the same whether the selection moved before or after the click was
    // raised.
    OnClick("Option2", [this] {
      ++option2_clicks;
      option2_seen = OptionButtonNamed("Option2").Value();
      option1_seen = OptionButtonNamed("Option1").Value();
    });
    // Both parameters are references, and the answer goes back through response. The database of
    // Data1 does not exist, yet init() needs Load() to succeed, so the failure is recorded and
    // answered with kDataErrContinue.
    OnDataError("Data1", [this](int16_t& data_err, int16_t& response) {
      ++data_errors;
      last_data_err = data_err;
      response = kDataErrContinue;
    });
  }

  int edit_clicks = 0;
  int other_clicks = 0;
  int option1_clicks = 0;
  int option2_clicks = 0;
  // This and option1_seen start as the opposite of what optionGroup() expects after a click on
  // Option2, so a handler that did not run cannot pass for one that saw the right selection.
  bool option2_seen = false;
  bool option1_seen = true;
  int data_errors = 0;
  int16_t last_data_err = 0;
  std::function<void()> edit_action;
  std::function<void()> other_action;
};

// Acts once on the first widget that find() returns, polling every few milliseconds until a
// deadline. A modal dialog's exec() and a front end's Run() block the test, so anything that
// acts on them has to be armed before and run from the event loop; it only records what it
// saw, and the test checks afterwards. Scoped to one test step.
class WhenShown {
 public:
  // Create it before the call that blocks and keep it alive until that call returns. The timer
  // ticks only while an event loop runs, which is what a dialog's exec() provides.
  WhenShown(std::function<QWidget*()> find, std::function<void(QWidget*)> act)
      : find_(std::move(find)), act_(std::move(act)) {
    deadline_.start();
    // The lambda holds this, and the connection has no context object of its own. The timer is a
    // member, so the connection ends with the driver and no tick can reach a destroyed one.
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(5);
  }
  bool Acted() const { return acted_; }

 private:
  void Poll() {
    if (acted_) return;
    if (QWidget* w = find_()) {
      // The flag is set and the timer stopped before act_ runs, because act_ may start an event
      // loop of its own: in run() it clicks a button whose handler ends in a message box. A tick
      // in that inner loop must not act a second time.
      acted_ = true;
      timer_.stop();
      act_(w);
    } else if (deadline_.hasExpired(15000)) {
      // Past the deadline it only stops looking. Acted() stays false, which is how the test learns
      // that nothing was found.
      timer_.stop();
    }
  }

  std::function<QWidget*()> find_;
  std::function<void(QWidget*)> act_;
  QTimer timer_;
  QElapsedTimer deadline_;
  bool acted_ = false;
};

QWidget* ActiveModal() { return QApplication::activeModalWidget(); }

// QtWindow does not declare Q_OBJECT, so qobject_cast cannot pick it out and dynamic_cast is used.
// Hidden windows are passed over, so the same function also shows, after Run, that no program
// window is left on screen.
QWidget* ShownProgramWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (dynamic_cast<QtWindow*>(w) != nullptr && w->isVisible()) return w;
  }
  return nullptr;
}

// What a message box showed.
struct SeenBox {
  bool seen = false;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  int button_count = 0;
  QString text;
  QString title;
  Qt::TextFormat format = Qt::AutoText;
};

// The returned function keeps a reference to seen, so the SeenBox must outlive the driver; the
// tests declare it first, outside the driver's block. A modal widget that is no message box is
// closed to release the blocked call, and seen.seen stays false.
std::function<void(QWidget*)> ReadAndOk(SeenBox& seen) {
  return [&seen](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box == nullptr) {
      w->close();
      return;
    }
    seen.seen = true;
    seen.icon = box->icon();
    seen.buttons = box->standardButtons();
    // Counted apart from standardButtons(), which reports only the standard ones: a custom button
    // would show up in this number and nowhere else.
    seen.button_count = static_cast<int>(box->buttons().size());
    seen.text = box->text();
    seen.title = box->windowTitle();
    seen.format = box->textFormat();
    // Pressing the button takes the same way out as a user's click. Without an OK button the box
    // is closed instead, so that exec() returns and the test can fail on its comparisons rather
    // than hang.
    if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
      ok->click();
    } else {
      box->close();
    }
  };
}

void DropHarmlessWarnings(QtMsgType type, const QMessageLogContext& context, const QString& msg);
// Filled in by initTestCase with the handler that was installed before. It is still null while
// that call is being made, which is why the filter checks it before passing a message on.
QtMessageHandler previous_handler = nullptr;

void DropHarmlessWarnings(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
  // The offscreen platform cannot pass size hints on, and a root session has no runtime dir.
  if (msg.contains(QLatin1String("propagateSizeHints")) ||
      msg.contains(QLatin1String("does not support raise()")) ||
      msg.contains(QLatin1String("XDG_RUNTIME_DIR"))) {
    return;
  }
  if (previous_handler != nullptr) previous_handler(type, context, msg);
}

// Worked out here rather than with TwipsToPixels, so the layout test does not measure the window's
// conversion against itself. At 96 dots per inch 1155 twips give 77 and 495 give 33; 8 twips are
// 0.53 of a pixel and round to 1.
int Expected(int32_t twips, double dpi) {
  return static_cast<int>(std::lround(static_cast<double>(twips) * dpi / 1440.0));
}

}  // namespace

// QtTest runs the private slots in the order declared, calling init() and cleanup() around each
// test and around each row of its _data table. A row therefore starts with a new form and window,
// and nothing one row clicks or renames carries over to the next.
class QtWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void layoutFollowsTwipsAtScreenDpi_data();
  void layoutFollowsTwipsAtScreenDpi();
  void windowHasFixedSizeAndKinds();
  void captionsFit();
  void oneFontForTheWindowAndItsDialogs();
  void accessKeys_data();
  void accessKeys();
  void accessKeyFollowsCaptionChange();
  void accessKeysWorkAfterDialog();
  void optionGroup_data();
  void optionGroup();
  void focusStartsAtTabIndexZero();
  void tabFollowsTabIndex();
  void title_data();
  void title();
  void messageBox_data();
  void messageBox();
  void inputBox_data();
  void inputBox();
  void dataControl();
  void noNativeChildWindows_data();
  void noNativeChildWindows();
  void run_data();
  void run();
  void icons_data();
  void icons();

 private:
  // Needs a live window_. run() resets it and so must not call this or Control() afterwards.
  QtWindow& Window() { return *window_; }
  QWidget* Control(const char* name) { return window_->ControlWidget(name); }

  // Declared before window_ so that, even without cleanup(), the window is destroyed first: it
  // refers to the form's state and must not outlive it.
  std::unique_ptr<TestForm> form_;
  std::unique_ptr<QtWindow> window_;
};

// Runs once before the first test. The message filter goes in first so that it also covers
// warnings raised while the front end is being made.
void QtWindowTest::initTestCase() {
  previous_handler = qInstallMessageHandler(DropHarmlessWarnings);
  SetProgramName(kProgram);
  int argc = 1;
  static char name[] = "qt_window_test";
  static char* argv[] = {name, nullptr};
  InstallFrontEnd(MakeQtFrontEnd(argc, argv));
}

void QtWindowTest::init() {
  form_ = std::make_unique<TestForm>();
  // Loading comes before the window is built, and it is here that the missing database raises the
  // one data error dataControl() expects.
  QVERIFY(detail::StateOf(*form_).Load());
  window_ = std::make_unique<QtWindow>(detail::StateOf(*form_));
  window_->ShowAtDesignPosition();
  // Showing a window does not make it active at once. Until it is, QApplication::focusWidget() has
  // nothing to report in it, and the focus tests would fail by chance.
  QVERIFY(QTest::qWaitForWindowActive(window_.get()));
}

void QtWindowTest::cleanup() {
  // The window goes before the form, since it holds a reference to the form's state.
  window_.reset();
  form_.reset();
}

// ---- layout ----

void QtWindowTest::layoutFollowsTwipsAtScreenDpi_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QRect>("twips");  // left, top, width, height inside the container
  // Form1 is no control; the test takes this name to mean the window itself.
  QTest::newRow("window client area at its design position") << "Form1"
                                                             << QRect(1440, 1200, 4500, 2400);
  QTest::newRow("frame") << "Frame1" << QRect(1500, 120, 1455, 915);
  QTest::newRow("option inside the frame") << "Option1" << QRect(180, 240, 1155, 315);
  QTest::newRow("second option inside the frame") << "Option2" << QRect(180, 540, 1155, 255);
  QTest::newRow("command button") << "cmdEdit" << QRect(120, 300, 1215, 495);
  QTest::newRow("data control") << "Data1" << QRect(300, 1500, 2535, 615);
}

void QtWindowTest::layoutFollowsTwipsAtScreenDpi() {
  QFETCH(QString, name);
  QFETCH(QRect, twips);
  // The expectation follows the resolution of the screen in use, separately for each axis, so the
  // test does not depend on 96 dots per inch. At 96, cmdEdit is expected at (8, 20) with a size of
  // 81 by 33 pixels.
  const QScreen* screen = Window().screen();
  const double dx = screen->logicalDotsPerInchX();
  const double dy = screen->logicalDotsPerInchY();
  const QRect expected(Expected(twips.x(), dx), Expected(twips.y(), dy),
                       Expected(twips.width(), dx), Expected(twips.height(), dy));
  QWidget* w = name == QLatin1String("Form1") ? Window().Widget()
                                              : Control(name.toStdString().c_str());
  QVERIFY(w != nullptr);
  // For a child, geometry() is relative to its parent, so an option is measured inside its frame.
  // For a top-level widget it leaves out the window's title bar and border, so the client area is
  // what gets compared.
  QCOMPARE(w->geometry(), expected);
}

void QtWindowTest::windowHasFixedSizeAndKinds() {
  // Equal minimum and maximum sizes are what makes a Qt window fixed in size.
  QCOMPARE(Window().minimumSize(), Window().maximumSize());
  QVERIFY(!(Window().windowFlags() & Qt::WindowMaximizeButtonHint));
  QVERIFY(qobject_cast<QGroupBox*>(Control("Frame1")) != nullptr);
  auto* option1 = qobject_cast<QRadioButton*>(Control("Option1"));
  QVERIFY(option1 != nullptr);
  // The option must be a child of the frame's widget, not of the window, or its container-relative
  // position would be applied from the wrong corner.
  QCOMPARE(option1->parentWidget(), Control("Frame1"));
  QVERIFY(qobject_cast<QPushButton*>(Control("cmdEdit")) != nullptr);
  QCOMPARE(Window().DataButtons("Data1").size(), std::size_t{4});
  QCOMPARE(Window().DataButtons("Data1")[0]->parentWidget(), Control("Data1"));
  // The caption shows between the move buttons, as text and never as markup.
  auto* caption = Control("Data1")->findChild<QLabel*>();
  QVERIFY(caption != nullptr);
  QCOMPARE(caption->text(), QStringLiteral("Data1"));
  QCOMPARE(caption->textFormat(), Qt::PlainText);
}

// A layout with room for the desktop's font keeps it; the dialogs always take the window's.
void QtWindowTest::oneFontForTheWindowAndItsDialogs() {
  WindowDescription roomy = TestLayout();
  // Only the widths grow, so an option button goes from 77 to 231 pixels at 96 dots per inch. If
  // the desktop's font then stays, width was what forced the smaller one.
  for (ControlDescription& c : roomy.controls) c.width *= 3;
  QCOMPARE(WindowFont(roomy), QApplication::font());
  QVERIFY(WindowFont(TestLayout()).pointSizeF() < QApplication::font().pointSizeF());
  QCOMPARE(Window().font(), WindowFont(TestLayout()));
  for (const bool input : {false, true}) {
    QFont seen;
    {
      // A driver acts once, so each pass of the loop makes its own. The font is copied inside the
      // callback, because the dialog is not there to ask once the call returns.
      WhenShown driver(ActiveModal, [&seen](QWidget* w) {
        seen = w->font();
        w->close();
      });
      if (input) {
        InputBox(std::string("Enter Job Name:"), std::nullopt);
      } else {
        MsgBox(std::string("text"), 0, std::nullopt);
      }
      QVERIFY(driver.Acted());
    }
    QCOMPARE(seen, Window().font());
  }
}

void QtWindowTest::captionsFit() {
  // The test window's option buttons are as narrow as the programs' own; the window must pick a
  // font at which every caption is whole, and no smaller than readable. (Each program's tests
  // check its own window the same way.)
  QVERIFY(Window().font().pointSizeF() >= testing::kSmallestReadablePoints);
  const std::string cut = testing::CaptionThatDoesNotFit(Window(), TestLayout());
  // The name of the offending control is passed on as the failure message; an empty name means
  // that every caption fits.
  QVERIFY2(cut.empty(), cut.c_str());
}

// ---- access keys ----

void QtWindowTest::accessKeys_data() {
  // The columns after the key are the state expected after that one key press on a new window,
  // where cmdEdit has the focus and Option1 is selected.
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("edit");
  QTest::addColumn<int>("other");
  QTest::addColumn<int>("option2");
  QTest::addColumn<bool>("option2_selected");
  QTest::addColumn<QString>("focus");
  QTest::newRow("Alt+E clicks Edit once") << int(Qt::Key_E) << 1 << 0 << 0 << false << "cmdEdit";
  QTest::newRow("Alt+O clicks Other once") << int(Qt::Key_O) << 0 << 1 << 0 << false
                                           << "cmdOther";
  QTest::newRow("Alt+M selects the option and raises its click")
      << int(Qt::Key_M) << 0 << 0 << 1 << true << "Option2";
  QTest::newRow("Alt+S on the selected option raises nothing")
      << int(Qt::Key_S) << 0 << 0 << 0 << false << "Option1";
  // A frame takes no focus itself, so its key hands the focus to the group's selected button.
  // Neither option's click is raised and the selection stays.
  QTest::newRow("Alt+P on the frame moves the focus into its group")
      << int(Qt::Key_P) << 0 << 0 << 0 << false << "Option1";
  QTest::newRow("Alt+Z marks nothing") << int(Qt::Key_Z) << 0 << 0 << 0 << false << "cmdEdit";
}

void QtWindowTest::accessKeys() {
  QFETCH(int, key);
  QFETCH(int, edit);
  QFETCH(int, other);
  QFETCH(int, option2);
  QFETCH(bool, option2_selected);
  QFETCH(QString, focus);
  // Sent to the window rather than to the focused control: an access key has to work wherever the
  // focus is.
  QTest::keyClick(Window().Widget(), static_cast<Qt::Key>(key), Qt::AltModifier);
  QCOMPARE(form_->edit_clicks, edit);
  QCOMPARE(form_->other_clicks, other);
  QCOMPARE(form_->option2_clicks, option2);
  QCOMPARE(form_->option1_clicks, 0);
  // The form's value and, on the next line, the drawn button are checked separately, because
  // either could change without the other.
  QCOMPARE(form_->OptionButtonNamed("Option2").Value(), option2_selected);
  QCOMPARE(qobject_cast<QRadioButton*>(Control("Option2"))->isChecked(), option2_selected);
  QVERIFY(QApplication::focusWidget() != nullptr);
  QCOMPARE(QApplication::focusWidget()->objectName(), focus);
  // Qt's own mnemonic would press the button and click it again 100 ms later.
  QVERIFY(!qobject_cast<QAbstractButton*>(Control("cmdEdit"))->isDown());
  QVERIFY(!qobject_cast<QAbstractButton*>(Control("cmdOther"))->isDown());
}

void QtWindowTest::accessKeyFollowsCaptionChange() {
  // The handler renames its own button while its click is still being handled. The first Alt+E
  // counts 1, the second finds no control and leaves 1, and Alt+U then brings the count to 2.
  form_->edit_action = [this] { form_->CommandButtonNamed("cmdEdit").Caption("&Update"); };
  QTest::keyClick(Window().Widget(), Qt::Key_E, Qt::AltModifier);
  auto* edit = qobject_cast<QPushButton*>(Control("cmdEdit"));
  QCOMPARE(edit->text(), QStringLiteral("&Update"));
  form_->edit_action = nullptr;
  QTest::keyClick(Window().Widget(), Qt::Key_E, Qt::AltModifier);  // no longer its key
  QCOMPARE(form_->edit_clicks, 1);
  QTest::keyClick(Window().Widget(), Qt::Key_U, Qt::AltModifier);
  QCOMPARE(form_->edit_clicks, 2);
}

void QtWindowTest::accessKeysWorkAfterDialog() {
  // A handler's dialog takes the keyboard; once it closes, the window must have it back, or
  // the next access key is lost.
  form_->edit_action = [] { MsgBox(std::string("done"), 0); };
  SeenBox seen;
  {
    // Armed before the key press, because the handler's message box blocks inside keyClick until
    // the driver presses OK.
    WhenShown driver(ActiveModal, ReadAndOk(seen));
    QTest::keyClick(Window().Widget(), Qt::Key_E, Qt::AltModifier);
    QVERIFY(driver.Acted());
  }
  QVERIFY(seen.seen);
  QVERIFY(QTest::qWaitForWindowActive(Window().Widget()));
  QTest::keyClick(Window().Widget(), Qt::Key_O, Qt::AltModifier);
  QCOMPARE(form_->other_clicks, 1);
  QCOMPARE(form_->edit_clicks, 1);
}

// ---- option group ----

void QtWindowTest::optionGroup_data() {
  QTest::addColumn<QString>("action");
  QTest::addColumn<int>("option1");
  QTest::addColumn<int>("option2");
  QTest::addColumn<bool>("option2_selected");
  QTest::newRow("initial selection raises no click") << "none" << 0 << 0 << false;
  QTest::newRow("mouse click selects and raises the click") << "click Option2" << 0 << 1 << true;
  QTest::newRow("arrow key in the group selects and raises the click")
      << "down from Option1" << 0 << 1 << true;
  QTest::newRow("space on the selected option raises nothing")
      << "space on Option1" << 0 << 0 << false;
  QTest::newRow("mouse click on the selected option raises nothing")
      << "click Option1" << 0 << 0 << false;
}

// The action "none" matches no branch, so that row checks the window just as it was loaded. The
// two options share a group, so Option1 is expected to be the opposite of Option2 throughout, in
// the form and on the widgets.
void QtWindowTest::optionGroup() {
  QFETCH(QString, action);
  QFETCH(int, option1);
  QFETCH(int, option2);
  QFETCH(bool, option2_selected);
  auto* radio1 = qobject_cast<QRadioButton*>(Control("Option1"));
  auto* radio2 = qobject_cast<QRadioButton*>(Control("Option2"));
  if (action == QLatin1String("click Option2")) {
    QTest::mouseClick(radio2, Qt::LeftButton);
  } else if (action == QLatin1String("click Option1")) {
    QTest::mouseClick(radio1, Qt::LeftButton);
  } else if (action == QLatin1String("down from Option1")) {
    radio1->setFocus();
    QTest::keyClick(radio1, Qt::Key_Down);
  } else if (action == QLatin1String("space on Option1")) {
    radio1->setFocus();
    QTest::keyClick(radio1, Qt::Key_Space);
  }
  QCOMPARE(form_->option1_clicks, option1);
  QCOMPARE(form_->option2_clicks, option2);
  QCOMPARE(form_->OptionButtonNamed("Option2").Value(), option2_selected);
  QCOMPARE(form_->OptionButtonNamed("Option1").Value(), !option2_selected);
  QCOMPARE(radio2->isChecked(), option2_selected);
  QCOMPARE(radio1->isChecked(), !option2_selected);
  // The recorded values mean something only if the handler ran; in the other rows they still hold
  // their starting values.
  if (option2 > 0) {
    // The click arrives after the selection changed.
    QVERIFY(form_->option2_seen);
    QVERIFY(!form_->option1_seen);
  }
}

// ---- focus ----

void QtWindowTest::focusStartsAtTabIndexZero() {
  QVERIFY(QApplication::focusWidget() != nullptr);
  QCOMPARE(QApplication::focusWidget(), Control("cmdEdit"));
  // Frame1 has tab index 1, but only the controls inside it can take the focus.
  QCOMPARE(Control("Frame1")->focusPolicy(), Qt::NoFocus);
}

void QtWindowTest::tabFollowsTabIndex() {
  // Tab visits the controls by tab index: Edit (0), the option group at its selected button
  // (2; the frame, 1, takes no focus), Other (4), the data control's buttons (5), back to Edit.
  const QStringList expected = {"cmdEdit",     "Option1",        "cmdOther",
                                "Data1.first", "Data1.previous", "Data1.next",
                                "Data1.last",  "cmdEdit"};
  QStringList seen;
  // The list starts with the control focused at the outset, so seven Tab presses give the eight
  // expected names, the last being the return to cmdEdit.
  seen << QApplication::focusWidget()->objectName();
  for (int i = 1; i < expected.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    seen << QApplication::focusWidget()->objectName();
  }
  QCOMPARE(seen, expected);
}

// ---- title ----

void QtWindowTest::title_data() {
  QTest::addColumn<QString>("title");
  QTest::newRow("plain") << "Job 7";
  QTest::newRow("blanks kept") << "  Job 7  ";
  QTest::newRow("Qt's modified marker shown as typed") << "a[*]b";
  QTest::newRow("markup shown as typed") << "<b>x</b>";
  QTest::newRow("empty") << "";
}

void QtWindowTest::title() {
  QFETCH(QString, title);
  form_->Caption(title.toStdString());
  // The title is read from the QWindow, which holds what goes to the platform. QWidget treats
  // "[*]" in a title as a placeholder, so windowTitle() alone would not show what the user sees.
  QWindow* handle = Window().windowHandle();
  QVERIFY(handle != nullptr);
  if (title.isEmpty()) {
    // Blank on screen: neither the program's nor the application's name stands in for it.
    QCOMPARE(Window().windowTitle(), QString());
    // Trimmed because a title of blanks also counts as empty on screen.
    QCOMPARE(handle->title().trimmed(), QString());
  } else {
    QCOMPARE(handle->title(), title);
  }
  form_->Caption("after");
  QCOMPARE(handle->title(), QStringLiteral("after"));
}

// ---- dialogs ----

void QtWindowTest::messageBox_data() {
  QTest::addColumn<QString>("prompt");
  QTest::addColumn<int>("style");
  QTest::addColumn<OptionalTitle>("title");
  QTest::addColumn<int>("icon");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("shown_title");
  // No title given, as opposed to an empty one: these rows expect the program's name instead.
  const OptionalTitle none;
  QTest::newRow("style 0: OK alone, no icon")
      << "Modified field to: [X1]" << 0 << none << int(QMessageBox::NoIcon)
      << "Modified field to: [X1]" << kProgram;
  QTest::newRow("style 16: critical icon and OK")
      << "6009: locked" << 16 << OptionalTitle("job[cmdEdit]")
      << int(QMessageBox::Critical) << "6009: locked" << "job[cmdEdit]";
  QTest::newRow("character 13 is a line break")
      << "Overflow\rExiting Program" << 16 << OptionalTitle("Data1_Error")
      << int(QMessageBox::Critical) << "Overflow\nExiting Program" << "Data1_Error";
  QTest::newRow("markup is shown as text") << "<b>bold</b> & co" << 0 << none
                                           << int(QMessageBox::NoIcon) << "<b>bold</b> & co"
                                           << kProgram;
}

void QtWindowTest::messageBox() {
  QFETCH(QString, prompt);
  QFETCH(int, style);
  QFETCH(OptionalTitle, title);
  QFETCH(int, icon);
  QFETCH(QString, text);
  QFETCH(QString, shown_title);
  SeenBox seen;
  {
    WhenShown driver(ActiveModal, ReadAndOk(seen));
    MsgBox(prompt.toStdString(), style, title);
    // Checked inside the block, while the driver still exists; the text and icon it recorded are
    // compared after it is gone.
    QVERIFY(driver.Acted());
  }
  QVERIFY(seen.seen);
  QCOMPARE(int(seen.icon), icon);
  QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  QCOMPARE(seen.button_count, 1);
  QCOMPARE(seen.text, text);
  QCOMPARE(seen.format, Qt::PlainText);
  QCOMPARE(seen.title, shown_title);
}

void QtWindowTest::inputBox_data() {
  QTest::addColumn<QString>("prompt");
  QTest::addColumn<OptionalTitle>("title");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<QString>("result");
  QTest::addColumn<QString>("shown_prompt");
  QTest::addColumn<QString>("shown_title");
  const OptionalTitle none;
  QTest::newRow("OK gives the typed text, titled with the program's name")
      << "Enter Job Name:" << none << "Job 7" << true << "Job 7" << "Enter Job Name:"
      << kProgram;
  QTest::newRow("blanks are kept") << "Enter Job Name:" << none << "  a b  " << true << "  a b  "
                                   << "Enter Job Name:" << kProgram;
  // Something is typed before Cancel is pressed, so the empty result shows that the typed text was
  // dropped and not merely that nothing was entered.
  QTest::newRow("Cancel gives the empty text")
      << "Enter Record # to Edit [1 - 10]:" << OptionalTitle("Job 7") << "4"
      << false << "" << "Enter Record # to Edit [1 - 10]:" << "Job 7";
  QTest::newRow("character 13 is a line break, markup is text")
      << "<i>one</i>\rtwo" << OptionalTitle("t") << "x" << true << "x"
      << "<i>one</i>\ntwo" << "t";
}

void QtWindowTest::inputBox() {
  QFETCH(QString, prompt);
  QFETCH(OptionalTitle, title);
  QFETCH(QString, typed);
  QFETCH(bool, ok);
  QFETCH(QString, result);
  QFETCH(QString, shown_prompt);
  QFETCH(QString, shown_title);
  QString seen_prompt, seen_title;
  Qt::TextFormat seen_format = Qt::AutoText;
  bool seen_cancel = false;
  std::string answer;
  {
    WhenShown driver(ActiveModal, [&](QWidget* w) {
      auto* dialog = qobject_cast<QInputDialog*>(w);
      if (dialog == nullptr) {
        w->close();
        return;
      }
      seen_prompt = dialog->labelText();
      seen_title = dialog->windowTitle();
      if (auto* label = dialog->findChild<QLabel*>()) seen_format = label->textFormat();
      auto* buttons = dialog->findChild<QDialogButtonBox*>();
      seen_cancel = buttons != nullptr && buttons->button(QDialogButtonBox::Cancel) != nullptr;
      // Typed as single key presses, so the text goes through the line edit as a user's would,
      // leading and trailing blanks included.
      if (auto* edit = dialog->findChild<QLineEdit*>()) QTest::keyClicks(edit, typed);
      QAbstractButton* press =
          buttons == nullptr
              ? nullptr
              : buttons->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
      // If the expected button is missing, the dialog is still rejected, since InputBox would
      // otherwise go on blocking the test.
      if (press != nullptr) {
        press->click();
      } else {
        dialog->reject();
      }
    });
    answer = InputBox(prompt.toStdString(), title);
    QVERIFY(driver.Acted());
  }
  QCOMPARE(QString::fromStdString(answer), result);
  QCOMPARE(seen_prompt, shown_prompt);
  QCOMPARE(seen_format, Qt::PlainText);
  QCOMPARE(seen_title, shown_title);
  QVERIFY(seen_cancel);
}

// ---- data control ----

void QtWindowTest::dataControl() {
  // Its database does not exist: the failure reached the error event once, at Load, and the
  // move buttons then do nothing and raise nothing.
  QCOMPARE(form_->data_errors, 1);
  // The number itself is not fixed here; it only has to have reached the handler, since the member
  // starts at 0.
  QVERIFY(form_->last_data_err != 0);
  for (QToolButton* b : Window().DataButtons("Data1")) QTest::mouseClick(b, Qt::LeftButton);
  QCOMPARE(form_->data_errors, 1);
  QVERIFY(Window().isVisible());
}

// ---- running and unloading ----

void QtWindowTest::run_data() {
  QTest::addColumn<QString>("action");
  QTest::addColumn<int>("status");
  QTest::addColumn<bool>("report");
  QTest::newRow("closing the window ends with 0") << "close" << 0 << false;
  QTest::newRow("a handler's Unload ends with 0 after it returns") << "unload" << 0 << false;
  QTest::newRow("an untrapped failure is reported and ends with 1") << "fail" << 1 << true;
}

void QtWindowTest::run() {
  QFETCH(QString, action);
  QFETCH(int, status);
  QFETCH(bool, report);
  window_.reset();  // Run shows the form's window itself
  bool after_unload = false;
  // The action captures this function's locals by reference, so it may run only while the function
  // does; cleanup() destroys the form without raising another click.
  form_->other_action = [&] {
    if (action == QLatin1String("unload")) {
      form_->Unload();
      after_unload = true;  // the handler runs on to its end
    } else {
      form_->CommandButtonNamed("NoSuchButton");  // fails: no such control
    }
  };
  SeenBox seen;
  // Two drivers run side by side. In the "fail" row the window driver's click opens the report
  // from within its own callback, and this one, on its separate timer, presses OK so that the
  // click can return. In the other rows it finds nothing and seen.seen stays false.
  WhenShown report_driver(
      [] {
        QWidget* modal = ActiveModal();
        return qobject_cast<QMessageBox*>(modal) != nullptr ? modal : nullptr;
      },
      ReadAndOk(seen));
  WhenShown window_driver(ShownProgramWindow, [&](QWidget* w) {
    if (action == QLatin1String("close")) {
      w->close();
    } else if (auto* other = w->findChild<QPushButton*>(QStringLiteral("cmdOther"))) {
      other->click();
    }
  });
  // Blocks until the window is unloaded, so both drivers have to be armed by now. The form was
  // already loaded by init().
  const int exit_status = CurrentFrontEnd().Run(detail::StateOf(*form_));
  QVERIFY(window_driver.Acted());
  QCOMPARE(exit_status, status);
  QVERIFY(detail::StateOf(*form_).IsUnloaded());
  QCOMPARE(ShownProgramWindow(), nullptr);
  QCOMPARE(seen.seen, report);
  if (report) {
    QCOMPARE(int(seen.icon), int(QMessageBox::Critical));
    QCOMPARE(seen.title, QString(kProgram));
    // The report begins with the error's number, then a colon and a blank, then the message, whose
    // wording is not checked.
    QVERIFY(seen.text.startsWith(QString::number(kErrObjectNotSet) + ": "));
  }
  if (action == QLatin1String("unload")) QVERIFY(after_unload);
}

// ---- icons ----

void QtWindowTest::icons_data() {
  QTest::addColumn<QString>("program");
  QTest::newRow("record editor") << "parvex2";
  QTest::newRow("table opener") << "parvex1";
}

void QtWindowTest::icons() {
  QFETCH(QString, program);
  const std::vector<IconImage> images = ProgramIconImages(program.toStdString());
  QCOMPARE(images.size(), std::size_t{3});
  // Sizes and colour counts go by position, so the order of the images matters: 32 by 32 in 2
  // colours, 32 by 32 in 16, then 16 by 16 in 16.
  const QSize sizes[] = {{32, 32}, {32, 32}, {16, 16}};
  const int colours[] = {2, 16, 16};
  for (std::size_t i = 0; i < images.size(); ++i) {
    // A slip in a hand-drawn XPM gives a null image, not an error.
    QVERIFY2(!images[i].image.isNull(), qPrintable(QString("image %1").arg(i)));
    QCOMPARE(images[i].image.size(), sizes[i]);
    QCOMPARE(images[i].colours, colours[i]);
    // Gathers the distinct colours of the visible pixels. Fully transparent ones are left out, so
    // the see-through ground does not count towards an image's limit: the first image may show 2
    // colours plus the ground.
    QSet<QRgb> opaque;
    bool transparent = false;
    for (int y = 0; y < images[i].image.height(); ++y) {
      for (int x = 0; x < images[i].image.width(); ++x) {
        const QRgb p = images[i].image.pixel(x, y);
        if (qAlpha(p) == 0) {
          transparent = true;
        } else {
          opaque.insert(p);
        }
      }
    }
    QVERIFY(opaque.size() <= colours[i]);
    QVERIFY(opaque.size() >= 2);  // a picture, not a blank
    QVERIFY(transparent);         // drawn on a see-through ground
  }
  const QIcon icon = ProgramIcon(program.toStdString());
  QVERIFY(icon.availableSizes().contains(QSize(32, 32)));
  QVERIFY(icon.availableSizes().contains(QSize(16, 16)));
  QVERIFY(icon.availableSizes(QIcon::Disabled).contains(QSize(32, 32)));
  // The window shows its program's icon.
  SetProgramName(program.toStdString());
  {
    // This form is not loaded and the window not shown; building the window is enough to give it
    // an icon. The inner block destroys both, window first, before the program's name is put back.
    TestForm form;
    QtWindow window(detail::StateOf(form));
    QVERIFY(!window.windowIcon().isNull());
    QCOMPARE(window.windowIcon().availableSizes(), icon.availableSizes());
  }
  // The program's name is shared by the whole process, and the other tests expect kProgram as the
  // default dialog title.
  SetProgramName(kProgram);
}

// ---- native windows ----

// The names of the widgets under top (and top itself, when asked) that have a native window of
// their own: only a top-level window should. A child with one draws apart from its window
// (flicker, stacking and focus trouble on a real desktop).
QStringList NativeChildren(const QWidget& top) {
  QStringList names;
  // Covers descendants at every depth, so widgets nested inside a dialog's button box are checked
  // too.
  for (const QWidget* w : top.findChildren<QWidget*>()) {
    if (w->isWindow()) continue;
    // The attribute tells that a native window was asked for, internalWinId() that one exists.
    // winId() would not do here: it creates the native window it is asked about.
    if (w->testAttribute(Qt::WA_NativeWindow) || w->internalWinId() != 0) {
      // The class name is given as well, because the inner widgets of a dialog often have no
      // object name; a failed comparison then still tells which widget it was.
      names << QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') +
                   w->objectName();
    }
  }
  return names;
}

void QtWindowTest::noNativeChildWindows_data() {
  QTest::addColumn<bool>("input");
  QTest::addColumn<QString>("title");
  QTest::newRow("message box, empty title") << false << "";
  QTest::newRow("message box, a title") << false << "job[cmdEdit]";
  QTest::newRow("input box, empty title") << true << "";
  QTest::newRow("input box, a title") << true << "job";
}

void QtWindowTest::noNativeChildWindows() {
  QFETCH(bool, input);
  QFETCH(QString, title);
  form_->Caption("");  // the window's own title empty too, as the table opener's is
  QStringList in_dialog;
  bool seen = false;
  {
    WhenShown driver(ActiveModal, [&](QWidget* w) {
      seen = true;
      // Collected while the dialog is open, before close() lets the blocked call return and the
      // widgets go.
      in_dialog = NativeChildren(*w);
      w->close();
    });
    if (input) {
      // The title is passed as text even when empty, so those rows test an empty title and not a
      // missing one, which would be replaced by the program's name.
      InputBox(std::string("Enter Job Name:"), title.toStdString());
    } else {
      MsgBox(std::string("6009: locked"), 16, title.toStdString());
    }
    QVERIFY(driver.Acted());
  }
  // Without this, an empty list could just mean that no dialog was ever looked at.
  QVERIFY(seen);
  QCOMPARE(in_dialog, QStringList());
  QCOMPARE(NativeChildren(Window()), QStringList());
  // Nor a window made after such a dialog.
  TestForm form;
  QtWindow window(detail::StateOf(form));
  form.Caption("");
  window.ShowAtDesignPosition();
  QCOMPARE(NativeChildren(window), QStringList());
}

// Supplies main(), which creates the QApplication and runs the test class. The class is declared
// in this source file, so moc's output for it has to be included below.
QTEST_MAIN(QtWindowTest)
#include "qt_window_test.moc"
