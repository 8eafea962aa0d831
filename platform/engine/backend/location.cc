/*
 * Turns a database name into a Location in one pass: check the text, look for a drive prefix,
 * choose the kind and root, then split the rest into components. A drive letter goes through the
 * drive map, and the claiming kind supplies the root; other names go to the kind that takes paths.
 * The file system is not consulted about the named database itself.
 */
#include "platform/engine/backend/location.h"

#include "platform/engine/backend/drive_map.h"
#include "platform/engine/backend/errors.h"

namespace parvex::engine::backend {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Splits on both separators, dropping empty components and "."; ".." stays.
void AppendComponents(std::string_view text, std::vector<Location::Component>& out) {
  // Each round skips a run of separators, then takes the text up to the next one. "\A\.\B//C"
  // gives A, B and C; a trailing separator leaves an empty part, which is dropped.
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

}  // namespace

std::string Location::Desc() const { return Quoted(given); }

Location Locate(std::string_view given) {
  if (given.empty()) throw MakeError(kErrInvalidArgument, "the database path is empty");
  // C system calls end a path at the first NUL, so a name holding one could open a different file
  // from the one shown in messages.
  if (given.find('\0') != std::string_view::npos) {
    throw MakeError(kErrInvalidArgument, "the database path holds a NUL character");
  }
  Location l;
  l.given = std::string(given);
  // The prefix test comes first, so a relative POSIX name such as "a:b" is read as drive A.
  if (given.size() >= 2 && IsAsciiLetter(given[0]) && given[1] == ':') {
    l.drive = ToUpperAscii(given[0]);
    const std::string drive = std::string(1, l.drive) + ":";
    // The mapping found below points into this map, so the map must stay alive until the function
    // returns.
    const DriveMap map = ReadDriveMap(l.drive);
    const DriveMapping* mapping = map.Find(l.drive);
    // Filled before the mapping is examined, because the unmapped C: returns early and needs its
    // components too.
    AppendComponents(given.substr(2), l.components);
    if (mapping == nullptr) {
      if (l.drive == 'C') {
        l.kind = &PathKind();
        l.root = "/";
        return l;
      }
      throw MakeError(kErrDriveNotMapped, Quoted(given) + " is on drive " + drive +
                                              ", which is not mapped; " + HowToMapDrive(l.drive));
    }
    const std::string& source = mapping->source;
    const std::string& value = mapping->target;
    l.mapped_by = source;
    l.kind = KindClaiming(value);
    if (l.kind == nullptr) {
      throw MakeError(kErrDriveNotMapped, Quoted(given) + " is on drive " + drive + ", but " + source +
                                              " maps it to " + Quoted(ShownTarget(value)) +
                                              ", which is neither " + MappingForms("nor"));
    }
    l.root = l.kind->Root(value);
    return l;
  }
  l.kind = &PathKind();
  // An empty root is what marks a relative path, since the components are the same for "/a/b" and
  // "a/b".
  l.root = IsSeparator(given.front()) ? "/" : "";
  AppendComponents(given, l.components);
  return l;
}

}  // namespace parvex::engine::backend
