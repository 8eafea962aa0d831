// Text rules of the engine: field values are UTF-8, counted in code points; table names match
// without regard to case (ASCII and Latin-1 letters fold to lower case).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace parvex::engine::detail {

// The number of code points when text is valid UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF); nullopt otherwise.
std::optional<std::size_t> CountCodePoints(std::string_view text);

// The name folded for comparison without regard to case.
std::string FoldName(std::string_view name);

}  // namespace parvex::engine::detail
