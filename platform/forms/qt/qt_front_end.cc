#include "platform/forms/qt/qt_front_end.h"

#include <memory>
#include <string>

#include <QApplication>
#include <QEventLoop>
#include <QIcon>

#include "platform/forms/qt/qt_dialogs.h"
#include "platform/forms/qt/qt_icons.h"
#include "platform/forms/qt/qt_window.h"
#include "platform/forms/runtime/form_state.h"
#include "shared/forms/forms.h"

namespace parvex::forms::detail {

namespace {

class QtFrontEnd final : public FrontEnd {
 public:
  QtFrontEnd(int argc, char** argv) : argc_(argc) {
    // Qt keeps a reference to argc for the application's life: it refers to our own copy.
    if (QApplication::instance() == nullptr) {
      application_ = std::make_unique<QApplication>(argc_, argv);
    }
    const QString program = QString::fromStdString(ProgramName());
    if (!program.isEmpty()) {
      QApplication::setApplicationName(program);
      QGuiApplication::setDesktopFileName(program);
    }
    // Not setApplicationDisplayName: Qt would append it to every window title.
    const QIcon icon = ProgramIcon(ProgramName());
    if (!icon.isNull()) QApplication::setWindowIcon(icon);
    // The dialogs that Form_Load shows close before the window exists: the program must not end
    // with them. It ends when its window unloads.
    QApplication::setQuitOnLastWindowClosed(false);
  }

  std::string InputBox(const std::string& prompt, const std::string& title) override {
    return ShowInputBox(prompt, title);
  }

  void MsgBox(const std::string& prompt, int32_t style, const std::string& title) override {
    ShowMessageBox(prompt, style, title);
  }

  int Run(FormState& form) override {
    if (form.IsUnloaded() || form.Failed()) return form.ExitStatus();
    QEventLoop loop;
    QtWindow window(form);
    window.OnFinished([&loop] { loop.quit(); });
    window.ShowAtDesignPosition();
    // The handlers run inside this loop; one that unloads the window ends it once it returns.
    if (!form.IsUnloaded() && !form.Failed()) loop.exec();
    return form.ExitStatus();
  }

 private:
  int argc_;
  std::unique_ptr<QApplication> application_;
};

}  // namespace

std::unique_ptr<FrontEnd> MakeQtFrontEnd(int& argc, char** argv) {
  return std::make_unique<QtFrontEnd>(argc, argv);
}

}  // namespace parvex::forms::detail
