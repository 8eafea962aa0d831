// Values that show a torn or misplaced write by themselves, for the crash test: field 0 holds
// [X]R<record>.<generation>.<checksum>, where the checksum (FNV-1a, 8 hex digits) covers
// "R<record>.<generation>" and the leading "X" is present exactly when the generation is odd,
// as if the editor had toggled the marker once per commit. Header-only; plain functions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace parvex::stress {

inline uint32_t Fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

inline std::string TaggedValue(int32_t record, int64_t generation) {
  const std::string body = "R" + std::to_string(record) + "." + std::to_string(generation);
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", Fnv1a(body));
  return (generation % 2 == 1 ? "X" : "") + body + "." + sum;
}

// The generation, when text is a whole, well-formed tagged value of this record.
inline std::optional<int64_t> ParseTagged(std::string_view text, int32_t record) {
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == 'X') rest.remove_prefix(1);
  const std::string prefix = "R" + std::to_string(record) + ".";
  if (rest.substr(0, prefix.size()) != prefix) return std::nullopt;
  rest.remove_prefix(prefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 18) return std::nullopt;
  int64_t generation = 0;
  for (char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    generation = generation * 10 + (c - '0');
  }
  if (TaggedValue(record, generation) != text) return std::nullopt;
  return generation;
}

}  // namespace parvex::stress
