// Text rules of the engine: field values are UTF-8, counted in code points; names (of tables, and
// of files on the path to a database) match without regard to case, by one simple case folding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/utf8.h"

namespace parvex::engine::backend {

// Field values are counted in code points by the one UTF-8 codec (platform/text/utf8.h).
using text::CountCodePoints;

// The simple lower-case fold of one code point: ASCII, Latin-1, Latin Extended-A, basic Greek and
// Cyrillic. Letters without a simple fold (dotted capital I, sharp s) stay as they are.
uint32_t FoldCodePoint(uint32_t c);

// The name folded for comparison, as UTF-8. A byte that does not start a valid sequence (file
// names need not be UTF-8) is kept as it is, so it only ever equals the same byte.
std::string FoldName(std::string_view name);

}  // namespace parvex::engine::backend
