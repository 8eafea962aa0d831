#include "platform/forms/terminal/line_editor.h"

#include <histedit.h>

#include <cstdio>

#include "platform/text/utf8.h"

namespace parvex::forms::detail {

namespace {

constexpr char kPromptLiteral = '\1';

// The prompt as the editor takes it. The editor keeps a cell per column and would drop a
// character that takes none (a combining mark): each such character goes out as a literal of
// no width instead, after the character it belongs to.
std::string EditorPrompt(const std::string& prompt) {
  std::string out;
  for (std::size_t i = 0; i < prompt.size();) {
    const text::DecodedCharacter c = text::Decode(prompt, i);
    const bool zero_width = c.valid && text::CharacterColumns(c.code) == 0;
    if (zero_width) out += kPromptLiteral;
    out.append(prompt, i, c.length);
    if (zero_width) out += kPromptLiteral;
    i += c.length;
  }
  return out;
}

}  // namespace

struct LineEditor::Impl {
  EditLine* editor = nullptr;
  History* history = nullptr;
  std::string prompt;

  static char* Prompt(EditLine* editor) {
    void* data = nullptr;
    el_get(editor, EL_CLIENTDATA, &data);
    return static_cast<Impl*>(data)->prompt.data();
  }
};

LineEditor::LineEditor(const std::string& program_name) : impl_(std::make_unique<Impl>()) {
  impl_->editor = el_init(program_name.c_str(), stdin, stdout, stderr);
  impl_->history = history_init();
  if (impl_->history != nullptr) {
    HistEvent event;
    history(impl_->history, &event, H_SETSIZE, 500);
    history(impl_->history, &event, H_SETUNIQUE, 1);
  }
  if (impl_->editor != nullptr) {
    el_set(impl_->editor, EL_CLIENTDATA, impl_.get());
    // Text between two kPromptLiteral characters is written as it is and takes no column.
    el_set(impl_->editor, EL_PROMPT_ESC, &Impl::Prompt, kPromptLiteral);
    el_set(impl_->editor, EL_EDITOR, "emacs");
    // The terminal is put back as it was on Ctrl-C and the width follows a resized window.
    el_set(impl_->editor, EL_SIGNAL, 1);
    if (impl_->history != nullptr) el_set(impl_->editor, EL_HIST, history, impl_->history);
    el_source(impl_->editor, nullptr);
  }
}

LineEditor::~LineEditor() {
  if (impl_->editor != nullptr) el_end(impl_->editor);
  if (impl_->history != nullptr) history_end(impl_->history);
}

std::optional<std::string> LineEditor::Read(const std::string& prompt, bool remember) {
  std::fflush(stdout);
  std::string line;
  if (impl_->editor != nullptr) {
    impl_->prompt = EditorPrompt(prompt);
    int count = 0;
    const char* got = el_gets(impl_->editor, &count);
    if (got == nullptr || count <= 0) {
      // The end of the input (Ctrl-D) leaves the cursor after the prompt: end that line here,
      // or whatever comes next (a box's border, the shell's prompt) would start on it.
      std::fputs("\n", stdout);
      std::fflush(stdout);
      return std::nullopt;
    }
    line.assign(got, static_cast<std::size_t>(count));
  } else {
    // No editor to be had (no terminal description, say): a plain line still serves.
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
    if (c == EOF) {
      std::fputs("\n", stdout);
      std::fflush(stdout);
      if (line.empty()) return std::nullopt;
    }
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (remember && impl_->history != nullptr &&
      line.find_first_not_of(" \t") != std::string::npos) {
    HistEvent event;
    history(impl_->history, &event, H_ENTER, line.c_str());
  }
  return line;
}

}  // namespace parvex::forms::detail
