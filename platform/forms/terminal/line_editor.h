// Lines typed by a person at a terminal, with line editing and a history of what was typed
// (libedit, with the user's ~/.editrc). Reads the process's standard input and echoes on its
// standard output; both must be a terminal. One per process, one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace parvex::forms::detail {

class LineEditor {
 public:
  explicit LineEditor(const std::string& program_name);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Shows the prompt and returns the line typed, without its line end; nothing at the end of the
  // input (Ctrl-D on an empty line, or the terminal gone), after ending the prompt's line. remember: the line joins the history
  // (blank lines never do), so that the arrow keys bring it back.
  std::optional<std::string> Read(const std::string& prompt, bool remember);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace parvex::forms::detail
