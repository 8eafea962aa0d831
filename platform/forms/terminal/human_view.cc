/*
 * Builds the lines of the window and dialog views as strings, without writing them anywhere. Text
 * from outside is first split at its line breaks where it may have several lines, then made
 * printable, then wrapped, and only then padded and framed by Boxed. That order matters: widths
 * are measured on the text as it will appear, after control characters have grown into escapes.
 * Hints below a box go through WrappedLine instead. Widths are counted in terminal columns, while
 * cuts are made at byte offsets that fall between characters.
 */
#include "platform/forms/terminal/human_view.h"

#include <algorithm>
#include <cstdio>

#include "platform/forms/terminal/commands.h"
#include "platform/text/utf8.h"

namespace parvex::forms::detail {

namespace {

// Boxed raises smaller widths to this, which also keeps its width - 4 from wrapping around below
// zero.
constexpr std::size_t kNarrowest = 24;

// The columns the text takes on the terminal (wide characters two, combining marks none).
std::size_t Columns(std::string_view printable) { return text::TextColumns(printable); }

std::string Printable(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    const text::DecodedCharacter c = text::Decode(line, i);
    i += c.length;
    if (!c.valid) {
      text::AppendUtf8(out, text::kReplacementCharacter);
    } else if (c.code == '\t') {
      // A tab's width depends on the column it starts in, which would upset the padding; one blank
      // has a fixed width.
      out += ' ';
    } else if (c.code < 0x20 || (c.code >= 0x7F && c.code < 0xA0)) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c.code));
      out += buffer;
    } else {
      text::AppendUtf8(out, c.code);
    }
  }
  return out;
}

// Breaks a printable line at blanks so that no piece is wider than width columns; a word wider
// than that is cut (between characters: never inside a wide one, never before a combining mark).
std::vector<std::string> Wrap(const std::string& line, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string> pieces;
  std::string rest = line;
  while (Columns(rest) > width) {
    // A wide character does not fit in a width of 1 and would give an offset of 0; taking at least
    // the first character's length makes every pass shorten rest, so the loop ends.
    const std::size_t cut = std::max<std::size_t>(text::ByteOffsetOfColumn(rest, width),
                                                  text::Decode(rest).length);
    // The search includes the byte at cut itself, so a word that exactly fills the width stays
    // whole: "hello world" at width 5 finds the blank at 5, gives "hello", and skip drops the
    // blank before "world".
    std::size_t at = rest.rfind(' ', cut);
    std::size_t skip = 1;
    // A blank at offset 0 would give an empty piece, so it counts as no blank at all: the line is
    // cut at the width and no character is dropped.
    if (at == std::string::npos || at == 0) {
      at = cut;
      skip = 0;
    }
    pieces.push_back(rest.substr(0, at));
    rest.erase(0, at + skip);
  }
  // The remainder is added even when it is empty, so there is at least one piece and callers may
  // use front().
  pieces.push_back(rest);
  return pieces;
}

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Pads by columns rather than bytes; text already as wide as width comes back unchanged, never
// cut.
std::string PadTo(const std::string& s, std::size_t width) {
  const std::size_t have = Columns(s);
  return have >= width ? s : s + Repeat(' ', width - have);
}

// body in a box of at most width columns whose top border carries the heading:
//   +- heading ------+
//   | body           |
//   +----------------+
// edge is the border's character ('=' for the window, '-' for a dialog).
std::vector<std::string> Boxed(const std::string& heading, const std::vector<std::string>& body,
                               char edge, std::size_t width) {
  width = std::max(width, kNarrowest);
  const std::size_t room = width - 4;  // "| " and " |"
  std::vector<std::string> lines;
  for (const std::string& b : body) {
    for (std::string& piece : Wrap(b, room)) lines.push_back(std::move(piece));
  }
  std::string head = heading.empty() ? std::string() : " " + heading + " ";
  // A heading too wide for the box keeps only its first wrapped piece; the rest is not shown.
  if (Columns(head) > room) head = Wrap(head, room).front();
  // The extra column is the edge character before the heading, and it keeps the subtraction in the
  // top border from going below zero.
  std::size_t inner = Columns(head) + 1;
  for (const std::string& l : lines) inner = std::max(inner, Columns(l) + 2);
  // With heading "A" and body "hi", head takes 3 columns and inner rises from 4 to 12: the top
  // border gets 8 more edge characters after the heading, the body is padded to 10, and each line
  // is 14 columns wide.
  inner = std::max<std::size_t>(inner, 12);
  std::vector<std::string> out;
  out.push_back("+" + std::string(1, edge) + head + Repeat(edge, inner - 1 - Columns(head)) + "+");
  for (const std::string& l : lines) out.push_back("| " + PadTo(l, inner - 2) + " |");
  out.push_back("+" + Repeat(edge, inner) + "+");
  return out;
}

const char* IconWord(int32_t style) {
  // The mask drops the other style bits, so 17 selects the same word as 16; a masked value without
  // a case gives no icon word.
  switch (style & 0x70) {
    case 16:
      return "(X) ";
    case 32:
      return "(?) ";
    case 48:
      return "(!) ";
    case 64:
      return "(i) ";
    default:
      return "";
  }
}

std::string ShownCaption(const std::string& caption) {
  return Printable(ParseCaption(caption).shown);
}

std::string KeyNote(const std::string& caption) {
  const auto key = ParseCaption(caption).access_key;
  if (!key) return {};
  std::string letter;
  text::AppendUtf8(letter, *key);
  return "  key " + Printable(letter);
}

std::string DataLine(const ControlState& c) {
  std::string line = "[|<] [<]  " + ShownCaption(c.caption) + "  [>] [>|]";
  if (c.recordset.IsNothing()) return line + "  (closed)";
  // The recordset is tested first, so a closed control is not reported as an empty one. Below, a
  // count that is not positive leaves out the total: "record 3" instead of "record 3 of 100".
  if (c.position.record == 0) return line + "  (no records)";
  line += "  record " + std::to_string(c.position.record);
  if (c.position.count > 0) line += " of " + std::to_string(c.position.count);
  return line;
}

}  // namespace

std::vector<std::string> WrappedLine(const std::string& line, std::size_t width) {
  // A line of blanks only makes the search return npos; the cap keeps substr within the line.
  const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
  // The indent is kept only if more than 8 columns remain beside it. With an indent of 2, width 11
  // leaves 9 for text, while width 10 drops the indent and uses all 10.
  const std::size_t room = width > indent + 8 ? width - indent : std::max<std::size_t>(width, 1);
  const std::string lead = width > indent + 8 ? line.substr(0, indent) : std::string();
  std::vector<std::string> out;
  for (std::string& piece : Wrap(line.substr(indent), room)) out.push_back(lead + piece);
  return out;
}

std::vector<std::string> ShownLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    // Splitting comes before Printable, which would turn the line breaks into visible escapes.
    lines.push_back(Printable(text.substr(start, i - start)));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // The text after the last break is a line too, even when empty: "a\n" gives "a" and "", and
  // empty text gives one empty line, so front() on the result is valid.
  lines.push_back(Printable(text.substr(start)));
  return lines;
}

std::vector<std::string> WindowView(const FormState& form, std::size_t width) {
  // Top-level controls in tab order, each frame followed by its own controls in tab order.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < form.ControlCount(); ++i) order.push_back(i);
  auto by_tab = [&form](std::size_t a, std::size_t b) {
    return form.ControlAt(a).description.tab_index < form.ControlAt(b).description.tab_index;
  };
  // Stable, so controls with equal tab indexes keep their index order from one drawing to the
  // next.
  std::stable_sort(order.begin(), order.end(), by_tab);
  std::size_t name_width = 0;
  for (const std::size_t i : order) {
    name_width = std::max(name_width, Columns(Printable(form.ControlAt(i).description.name)));
  }

  std::vector<std::string> body;
  auto add = [&](std::size_t i, std::size_t depth) {
    const ControlState& c = form.ControlAt(i);
    std::string line = Repeat(' ', 2 * depth) +
                       PadTo(Printable(c.description.name), name_width + 2);
    switch (c.description.kind) {
      case ControlKind::kFrame:
        line += ShownCaption(c.caption);
        break;
      case ControlKind::kOptionButton:
        line += (c.value ? "(*) " : "( ) ") + ShownCaption(c.caption);
        break;
      case ControlKind::kCommandButton:
        line += "[ " + ShownCaption(c.caption) + " ]";
        break;
      case ControlKind::kData:
        line += DataLine(c);
        break;
    }
    body.push_back(line + KeyNote(c.caption));
  };
  for (const std::size_t i : order) {
    const ControlState& c = form.ControlAt(i);
    // A control inside a known container is left for that frame's inner loop; one whose container
    // Find does not know is drawn at the top level.
    if (!c.description.container.empty() && form.Find(c.description.container)) continue;
    add(i, 0);
    if (c.description.kind != ControlKind::kFrame) continue;
    for (const std::size_t j : order) {
      if (form.ControlAt(j).description.container == c.description.name) add(j, 1);
    }
  }
  const std::string title = Printable(form.Title());
  std::vector<std::string> out =
      Boxed(title.empty() ? std::string("(no title)") : title, body, '=', width);
  for (std::string& l : WrappedLine("  commands: " + CommandSummary(form), width)) {
    out.push_back(std::move(l));
  }
  return out;
}

std::string DataPositionView(const FormState& form, std::size_t index) {
  const ControlState& c = form.ControlAt(index);
  std::string line = Printable(c.description.name) + ": ";
  if (c.recordset.IsNothing()) return line + "closed";
  if (c.position.record == 0) return line + "no records";
  line += "record " + std::to_string(c.position.record);
  if (c.position.count > 0) line += " of " + std::to_string(c.position.count);
  return line;
}

std::vector<std::string> MessageView(std::string_view prompt, int32_t style,
                                     std::string_view title, std::size_t width) {
  std::vector<std::string> out =
      Boxed(IconWord(style) + Printable(title), ShownLines(prompt), '-', width);
  for (std::string& l : WrappedLine("  [ OK ]   Enter: OK", width)) out.push_back(std::move(l));
  return out;
}

std::vector<std::string> InputView(std::string_view prompt, std::string_view title,
                                   std::size_t width) {
  std::vector<std::string> out = Boxed(Printable(title), ShownLines(prompt), '-', width);
  for (std::string& l :
       WrappedLine("  [ OK ] [ Cancel ]   type the answer, Enter: OK, Ctrl-D: Cancel", width)) {
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace parvex::forms::detail
