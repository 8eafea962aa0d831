// forms_demo: a small window for driving the terminal front end from tests. A frame with two
// option buttons, and command buttons that ask, tell, change captions, fail and unload.
// FORMS_DEMO_FAIL_LOAD=1 makes Form_Load fail, so the window is never shown.
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "shared/forms/forms.h"

namespace {

using namespace parvex::forms;

// Lays out a fixed window, binds a click handler to each button and lets RunProgram create and run
// it. The control names in the layout are the keys the constructor uses to attach handlers, so a
// rename has to be made in both places. Most handlers answer with a dialog, which gives a test
// something to read for each click.
WindowDescription Layout() {
  using K = ControlKind;
  // Value defaults to false and only Option1 passes true, so it starts as the selected button of
  // Frame1.
  auto control = [](std::string name, K kind, std::string container, std::string caption,
                    bool value = false) {
    return ControlDescription{.name = std::move(name), .kind = kind,
                              .container = std::move(container), .caption = std::move(caption),
                              .width = 1200, .height = 400, .value = value};
  };
  return WindowDescription{
      .name = "Form1",
      .caption = "Demo",
      .width = 4000,
      .height = 2000,
      .controls = {control("Frame1", K::kFrame, "", "Page Locking"),
                   control("Option2", K::kOptionButton, "Frame1", "&Optimistic"),
                   control("Option1", K::kOptionButton, "Frame1", "&Pessimistic", true),
                   control("cmdAsk", K::kCommandButton, "", "&Ask"),
                   control("cmdCaption", K::kCommandButton, "", "&Caption"),
                   control("cmdFail", K::kCommandButton, "", "&Fail"),
                   control("cmdStd", K::kCommandButton, "", "&Std"),
                   control("cmdQuit", K::kCommandButton, "", "&Quit"),
                   control("cmdSalt", K::kCommandButton, "", "Salt && &Vinegar")}};
}

class DemoWindow : public Form {
 public:
  DemoWindow() : Form(Layout()) {
    OnClick("Option1", [this] { ReportOptions("Option1_Click"); });
    OnClick("Option2", [this] { ReportOptions("Option2_Click"); });
    OnClick("cmdAsk", [] {
      // The prompt mixes a carriage return, a tab, control characters 1 and 127 and a two-byte
      // UTF-8 letter, and the title holds quotes and a backslash, so a front end has to cope with
      // each.
      const std::string reply =
          InputBox("Line1" + Chr(13) + "Line2\tTabbed " + Chr(1) + " " + Chr(127) + " \xc3\xa9",
                   std::string("Ask \"me\" \\ now"));
      // The brackets make an empty reply or blanks at its ends visible.
      MsgBox("You typed: [" + reply + "]");
    });
    OnClick("cmdCaption", [this] {
      Caption("Title with \"quotes\"");
      // Only the caption changes; the control is still found as cmdCaption, and C stays its access
      // key.
      CommandButtonNamed("cmdCaption").Caption("&Captioned");
    });
    OnClick("cmdFail", [] { throw parvex::Error(1234, "Deliberate \"failure\""); });
    // Unlike the error above, this exception carries no number of its own.
    OnClick("cmdStd", [] { throw std::runtime_error("plain failure"); });
    OnClick("cmdQuit", [this] { Unload(); });
    OnClick("cmdSalt", [] { MsgBox("cmdSalt_Click", 16, std::string("Salt")); });
  }

  void Form_Load() override {
    const char* fail = std::getenv("FORMS_DEMO_FAIL_LOAD");
    // Any non-empty value counts, even 0. The conversion is there only to raise an error, since
    // the text is not a number.
    if (fail != nullptr && *fail != '\0') CInt(parvex::Value("abc"));
  }

 private:
  void ReportOptions(const std::string& handler) {
    // Reads both buttons when the handler runs, after the selection has changed: choosing Option2
    // reports Option1=off Option2=on.
    MsgBox(handler + ": Option1=" + (OptionButtonNamed("Option1").Value() ? "on" : "off") +
           " Option2=" + (OptionButtonNamed("Option2").Value() ? "on" : "off"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  return RunProgram("forms_demo", argc, argv, [] { return std::make_unique<DemoWindow>(); });
}
