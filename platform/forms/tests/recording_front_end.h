// A front end for same-process tests: records every dialog shown and answers input boxes from a
// queue of replies (the empty text, as Cancel, when the queue is empty). Run never blocks: it
// returns the window's exit status at once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/forms/runtime/form_state.h"
#include "platform/forms/runtime/front_end.h"

namespace parvex::forms::testing {

struct Dialog {
  std::string kind;  // "input" or "message"
  std::string prompt;
  int32_t style = 0;
  std::string title;
};

struct Recording {
  std::vector<Dialog> dialogs;
  std::deque<std::string> replies;
};

class RecordingFrontEnd : public detail::FrontEnd {
 public:
  explicit RecordingFrontEnd(std::shared_ptr<Recording> recording)
      : recording_(std::move(recording)) {}
  std::string InputBox(const std::string& prompt, const std::string& title) override {
    recording_->dialogs.push_back({"input", prompt, 0, title});
    if (recording_->replies.empty()) return {};
    std::string reply = recording_->replies.front();
    recording_->replies.pop_front();
    return reply;
  }
  void MsgBox(const std::string& prompt, int32_t style, const std::string& title) override {
    recording_->dialogs.push_back({"message", prompt, style, title});
  }
  int Run(detail::FormState& form) override { return form.ExitStatus(); }

 private:
  std::shared_ptr<Recording> recording_;
};

// Installs a fresh recording front end and names the program "forms_test".
inline std::shared_ptr<Recording> InstallRecording() {
  auto recording = std::make_shared<Recording>();
  detail::InstallFrontEnd(std::make_unique<RecordingFrontEnd>(recording));
  detail::SetProgramName("forms_test");
  return recording;
}

}  // namespace parvex::forms::testing
