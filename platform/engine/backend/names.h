// Text rules of the engine: field values are UTF-8, counted in code points; names (of tables, and
// of files on the path to a database) match without regard to case, by one simple case folding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parvex::engine::backend {

// The code point that starts at text[*pos], advancing *pos past it; nullopt (and *pos unchanged)
// when no valid UTF-8 sequence starts there (shortest forms only, no surrogates, at most
// U+10FFFF).
std::optional<uint32_t> DecodeCodePoint(std::string_view text, std::size_t* pos);

// The number of code points when text is valid UTF-8; nullopt otherwise.
std::optional<std::size_t> CountCodePoints(std::string_view text);

// The simple lower-case fold of one code point: ASCII, Latin-1, Latin Extended-A, basic Greek and
// Cyrillic. Letters without a simple fold (dotted capital I, sharp s) stay as they are.
uint32_t FoldCodePoint(uint32_t c);

// The name folded for comparison, as UTF-8. A byte that does not start a valid sequence (file
// names need not be UTF-8) is kept as it is, so it only ever equals the same byte.
std::string FoldName(std::string_view name);

}  // namespace parvex::engine::backend
