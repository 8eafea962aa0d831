// What a person at a terminal sees of the window and the dialogs: plain text drawn in boxes,
// captions without their access-key marks (the key named beside the control), the selected
// option marked, texts broken into lines at their line breaks. Every line fits the width given
// (the terminal's), measured in the columns the terminal gives each character: a wide (CJK)
// character takes two, a combining mark none, so that boxes stay square. Every text from a program or a
// database is made printable first, so no text can send the terminal a control sequence.
// Pure functions over the run time's state: one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/forms/runtime/form_state.h"

namespace parvex::forms::detail {

// A text's lines: character 13, a line feed, or both in that order end a line. Each line is
// printable: a tab is a blank, other control characters (C0, DEL, C1) are written as \u00XX,
// bytes that are not UTF-8 as U+FFFD.
std::vector<std::string> ShownLines(std::string_view text);

// A line of the view outside the boxes (a hint, an error, a data control's position), printable
// already, broken at blanks to width columns; its continuation lines keep its indent.
std::vector<std::string> WrappedLine(const std::string& line, std::size_t width);

// The window in a box headed by its title: each control on a line of its own, in tab order with
// the options inside their frame, named as commands name them.
std::vector<std::string> WindowView(const FormState& form, std::size_t width);

// A data control's position, as shown after a move: "Data1: record 3 of 100".
std::string DataPositionView(const FormState& form, std::size_t index);

// A message box: its text in a box headed by its title (an icon word for the styles that have
// one), then its button and how to press it.
std::vector<std::string> MessageView(std::string_view prompt, int32_t style,
                                     std::string_view title, std::size_t width);

// An input box: its prompt in a box headed by its title, then how to answer or cancel.
std::vector<std::string> InputView(std::string_view prompt, std::string_view title,
                                   std::size_t width);

}  // namespace parvex::forms::detail
