/*
 * Turns a location into a case-folded key for its database, and packs a session's identity into an
 * application name that can be read back. Writing escapes each name and shortens the longest until
 * the whole fits the limit. Reading splits on the slashes, then undoes the escapes, and rejects
 * text that breaks the format. Both directions depend on '/', '%' and '~' never appearing bare
 * inside an escaped name.
 */
#include "platform/engine/server/identity.h"

#include <array>
#include <vector>

#include "platform/engine/backend/errors.h"
#include "platform/engine/backend/names.h"

namespace parvex::engine::server {

using backend::MakeError;

std::string ServerPath(const backend::Location& where) {
  // Used as a stack: the components X, "..", Y leave only Y, folded.
  std::vector<std::string> names;
  for (const auto& c : where.components) {
    if (c.name == "..") {
      if (!names.empty()) names.pop_back();  // as at a folder's root, ".." stays there
      continue;
    }
    names.push_back(backend::FoldName(c.name));
  }
  if (names.empty()) {
    throw MakeError(kErrInvalidArgument, where.Desc() + " names no database on its server drive");
  }
  std::string path;
  for (const auto& n : names) {
    if (!path.empty()) path += '/';
    path += n;
  }
  return path;
}

namespace {

constexpr const char* kPrefix = "pvx/";

bool Plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string Escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0..15 for bytes above 127; "é" in UTF-8 becomes %C3%A9.
  for (unsigned char c : s) {
    if (Plain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> Unescaped(std::string_view s) {
  std::string out;
  bool cut = false;
  // The cut mark goes before decoding, since Plain refuses a bare '~'; one belonging to the name
  // arrives as %7E.
  if (!s.empty() && s.back() == '~') {
    cut = true;
    s.remove_suffix(1);
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      if (!Plain(static_cast<unsigned char>(s[i]))) return std::nullopt;
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (cut) out += "...";
  return out;
}

// Drops the last character (a whole UTF-8 sequence) of s.
void DropLastCharacter(std::string& s) {
  if (s.empty()) return;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte: for C3 A9, n goes from 1
  // to 0 and both bytes go.
  std::size_t n = s.size() - 1;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

}  // namespace

std::string ApplicationName(const backend::Who& who, bool read_only) {
  const std::string head = kPrefix + std::to_string(who.pid) + (read_only ? "/r/" : "/w/");
  std::array<std::string, 3> names = {who.user, who.host, who.program};
  std::array<bool, 3> cut = {false, false, false};
  auto encoded = [&](std::size_t i) { return Escaped(names[i]) + (cut[i] ? "~" : ""); };
  // Sizes are measured after escaping, but the raw name is cut, so no %XX is ever split. On a tie
  // the earlier name is cut. Each round removes at least one byte, so the loop ends.
  for (;;) {
    std::size_t total = head.size() + 2, longest = 0, longest_size = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::size_t n = encoded(i).size();
      total += n;
      if (n > longest_size) {
        longest = i;
        longest_size = n;
      }
    }
    if (total <= kApplicationNameMax || names[longest].empty()) break;
    DropLastCharacter(names[longest]);
    cut[longest] = true;
  }
  return head + encoded(0) + "/" + encoded(1) + "/" + encoded(2);
}

std::optional<SessionName> ReadApplicationName(std::string_view name) {
  if (name.substr(0, 4) != kPrefix) return std::nullopt;
  name.remove_prefix(4);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                       : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A slash within a name was written %2F, so a well-formed name gives exactly five parts.
  if (parts.size() != 5 || parts[0].empty() || (parts[1] != "w" && parts[1] != "r")) return std::nullopt;
  SessionName s;
  for (char c : parts[0]) {
    // The bound is tested before multiplying, so pid stays below about 1.1e13 and cannot overflow,
    // however many digits follow.
    if (c < '0' || c > '9' || s.who.pid > (int64_t{1} << 40)) return std::nullopt;
    s.who.pid = s.who.pid * 10 + (c - '0');
  }
  s.read_only = parts[1] == "r";
  auto user = Unescaped(parts[2]), host = Unescaped(parts[3]), program = Unescaped(parts[4]);
  if (!user || !host || !program) return std::nullopt;
  s.who.user = *user;
  s.who.host = *host;
  s.who.program = *program;
  return s;
}

}  // namespace parvex::engine::server
