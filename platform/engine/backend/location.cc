#include "platform/engine/backend/location.h"

#include <cstdlib>
#include <fstream>

#include "platform/engine/backend/errors.h"

namespace parvex::engine::backend {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Splits on both separators, dropping empty components and "."; ".." stays.
void AppendComponents(std::string_view text, std::vector<Location::Component>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view part = text.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    out.push_back(Location::Component{std::string(part), false});
  }
}

// The drive's line in a drive map file ("X: VALUE", '#' starts a comment), or "".
std::string FromDriveMap(const std::string& file, char drive) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    line = Trimmed(line.substr(0, line.find('#')));
    if (line.size() < 2 || ToUpperAscii(line[0]) != drive || line[1] != ':') continue;
    return Trimmed(line.substr(2));
  }
  return {};
}

std::string DriveMapping(char drive, std::string* source) {
  const std::string variable = std::string("PARVEX_DRIVE_") + drive;
  *source = variable;
  const char* value = std::getenv(variable.c_str());
  if (value != nullptr && *value != '\0') return value;
  std::vector<std::string> files;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (config != nullptr && *config == '/') {
    files.push_back(std::string(config) + "/parvex/drives.conf");
  } else if (home != nullptr && *home == '/') {
    files.push_back(std::string(home) + "/.config/parvex/drives.conf");
  }
  files.push_back("/etc/parvex/drives.conf");
  for (const auto& f : files) {
    std::string v = FromDriveMap(f, drive);
    if (!v.empty()) {
      *source = f;
      return v;
    }
  }
  return {};
}

}  // namespace

bool IsServerUri(std::string_view value) {
  return value.rfind("postgresql://", 0) == 0 || value.rfind("postgres://", 0) == 0;
}

std::string Location::Desc() const { return Quoted(given); }

Location Locate(std::string_view given) {
  if (given.empty()) throw MakeError(kErrInvalidArgument, "the database path is empty");
  if (given.find('\0') != std::string_view::npos) {
    throw MakeError(kErrInvalidArgument, "the database path holds a NUL character");
  }
  Location l;
  l.given = std::string(given);
  if (given.size() >= 2 && IsAsciiLetter(given[0]) && given[1] == ':') {
    l.drive = ToUpperAscii(given[0]);
    const std::string drive = std::string(1, l.drive) + ":";
    const std::string variable = std::string("PARVEX_DRIVE_") + l.drive;
    std::string source;
    std::string value = DriveMapping(l.drive, &source);
    AppendComponents(given.substr(2), l.components);
    if (value.empty()) {
      if (l.drive == 'C') {
        l.root = "/";
        return l;
      }
      throw MakeError(kErrDriveNotMapped, Quoted(given) + " is on drive " + drive +
                                              ", which is not mapped; set " + variable +
                                              " to the folder (or server) that stands for drive " + drive);
    }
    if (IsServerUri(value)) {
      l.kind = Location::Kind::kServer;
      l.root = value;
      return l;
    }
    if (value.front() != '/') {
      throw MakeError(kErrDriveNotMapped, Quoted(given) + " is on drive " + drive + ", but " + source +
                                              " maps it to " + Quoted(value) +
                                              ", which is neither an absolute folder nor a server");
    }
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    l.root = value;
    return l;
  }
  l.root = IsSeparator(given.front()) ? "/" : "";
  AppendComponents(given, l.components);
  return l;
}

}  // namespace parvex::engine::backend
