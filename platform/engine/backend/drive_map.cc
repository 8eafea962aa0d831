/*
 * Builds the drive map from the PARVEX_DRIVE_ variables and then the drives.conf files, and words
 * the advice added to errors about drives. Sources are read from strongest to weakest, and the
 * first to map a letter wins. A malformed line in a file that is read throws, so ReadDriveMap then
 * returns no map at all. The hint functions work from a Location that already records its drive
 * and what mapped it.
 */
#include "platform/engine/backend/drive_map.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/engine/backend/errors.h"
#include "platform/engine/backend/kind.h"
#include "platform/engine/backend/location.h"

namespace parvex::engine::backend {
namespace {

constexpr const char* kFileName = "parvex/drives.conf";
// Where earlier versions read the system's drive map; still read, after the XDG folders.
constexpr const char* kOldSystemFile = "/etc/parvex/drives.conf";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The line without its comment: from a '#' that begins it or follows a blank.
std::string WithoutComment(const std::string& line) {
  // A '#' inside a word belongs to the target: "D = /data/a#1 # old" keeps /data/a#1 and loses
  // only the last part.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || IsBlank(line[i - 1]))) return line.substr(0, i);
  }
  return line;
}

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The drives.conf files, in the order they count (the XDG base directory rules: a relative
// folder in either variable is ignored).
std::vector<std::string> DriveMapFiles() {
  std::vector<std::string> files;
  const std::string config_home = Env("XDG_CONFIG_HOME");
  const std::string home = Env("HOME");
  // A relative XDG_CONFIG_HOME counts as unset, so the folder under HOME is used instead.
  if (!config_home.empty() && config_home.front() == '/') {
    files.push_back(config_home + "/" + kFileName);
  } else if (!home.empty() && home.front() == '/') {
    files.push_back((home == "/" ? "" : home) + "/.config/" + kFileName);
  }
  std::string dirs = Env("XDG_CONFIG_DIRS");
  if (dirs.empty()) dirs = "/etc/xdg";
  // Each pass takes one part between colons. For "/a:/b" at goes 0, 3, 6, and 6 is past the size
  // of 5, which ends the loop. An empty part, as after a trailing colon, is skipped below.
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    // This must come before the continue below, or a skipped folder would be looked at forever.
    at = end + 1;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty() || dir.front() != '/') continue;
    files.push_back((dir == "/" ? "" : dir) + "/" + kFileName);
  }
  files.push_back(kOldSystemFile);
  return files;
}

[[noreturn]] void Refuse(const std::string& file, int line, const std::string& why) {
  throw MakeError(kErrDriveNotMapped, "the drive map " + Quoted(file) + ", line " +
                                          std::to_string(line) + ", " + why +
                                          "; its mappings are not used until it is mended");
}

// One file's mappings into map (letters already mapped keep theirs).
void ReadFile(const std::string& file, std::map<char, DriveMapping>& map) {
  std::ifstream in(file);
  if (!in) {
    // A file that does not exist is normal and maps nothing. Other failures throw, since passing
    // over the file would let a weaker one's mapping quietly take its place.
    if (errno == ENOENT || errno == ENOTDIR) return;
    throw ErrnoError("open", Quoted(file), errno, "the drive map " + Quoted(file) + " cannot be read");
  }
  // Kept apart from map, which also holds letters from stronger sources: repeating one of those is
  // allowed, repeating a letter within one file is not.
  std::map<char, int> here;  // the letters this file maps, and on which line
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    const std::string line = Trimmed(WithoutComment(text));
    if (line.empty()) continue;
    const char letter = line[0];
    std::size_t at = 1;
    while (at < line.size() && IsBlank(line[at])) ++at;
    const bool letter_ok = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    if (!letter_ok || at >= line.size() || (line[at] != '=' && line[at] != ':')) {
      Refuse(file, number, "reads " + Quoted(Trimmed(text)) +
                               ", which is not LETTER = TARGET (a drive letter A to Z, '=', and " +
                               MappingForms("or") + ")");
    }
    const std::string target = Trimmed(line.substr(at + 1));
    // Drives are kept as capitals, so "d : /srv/data" maps D.
    const char drive = static_cast<char>(letter >= 'a' ? letter - 'a' + 'A' : letter);
    if (target.empty()) Refuse(file, number, "maps drive " + std::string(1, drive) + ": to nothing");
    // A line is checked even when its letter is already mapped elsewhere and its target will not
    // be used.
    if (KindClaiming(target) == nullptr) {
      Refuse(file, number, "maps drive " + std::string(1, drive) + ": to " + Quoted(target) +
                               ", which is neither " + MappingForms("nor"));
    }
    if (const auto twice = here.find(drive); twice != here.end()) {
      Refuse(file, number, "maps drive " + std::string(1, drive) + ": again (line " +
                               std::to_string(twice->second) + " maps it already)");
    }
    here[drive] = number;
    // emplace leaves an existing entry alone, which is what gives the earlier source precedence.
    map.emplace(drive, DriveMapping{drive, target, file + " line " + std::to_string(number)});
  }
}

}  // namespace

// The drive must be a capital letter, as the map stores it. The result points into mappings and is
// valid only while they stay unchanged.
const DriveMapping* DriveMap::Find(char drive) const {
  for (const DriveMapping& m : mappings) {
    if (m.drive == drive) return &m;
  }
  return nullptr;
}

DriveMap ReadDriveMap(char drive) {
  DriveMap out;
  std::map<char, DriveMapping> map;
  for (char d = 'A'; d <= 'Z'; ++d) {
    const std::string variable = std::string("PARVEX_DRIVE_") + d;
    std::string value = Env(variable.c_str());
    if (!value.empty()) map.emplace(d, DriveMapping{d, std::move(value), variable});
  }
  out.files = DriveMapFiles();
  for (const std::string& f : out.files) {
    // When one drive is asked for, reading stops once it is mapped, so a bad line in a weaker file
    // cannot fail the lookup. With drive 0 every file is read. out.files lists them all in either
    // case.
    if (drive != 0 && map.count(drive) != 0) break;
    ReadFile(f, map);
  }
  // The map is sorted by letter, so the mappings come out from A to Z.
  for (auto& [d, m] : map) out.mappings.push_back(std::move(m));
  return out;
}

std::string ShownTarget(const std::string& target) {
  const Kind* kind = KindClaiming(target);
  return kind != nullptr ? kind->Shown(target) : target;
}

std::string HowToMapDrive(char drive) {
  const std::string letter(1, drive);
  return "set PARVEX_DRIVE_" + letter + " to what drive " + letter + ": stands for (" + MappingForms("or") +
         "), or write the line \"" + letter + " = FOLDER\" in ~/.config/parvex/drives.conf (for every "
         "user: /etc/xdg/parvex/drives.conf); `parvex-db drives` shows the drive map";
}

std::string DriveMapHint(const Location& where) {
  if (where.drive == 0) return {};
  const std::string drive = std::string(1, where.drive) + ":";
  // With no mapping recorded, the drive stands for the root folder, and the hint says so before
  // telling how to map it.
  if (where.mapped_by.empty()) {
    return ". Drive " + drive + " is not mapped, so it stands for the folder /. To map it, " +
           HowToMapDrive(where.drive);
  }
  return ". Drive " + drive + " stands for " + where.kind->StandsFor(where) + ", mapped by " +
         where.mapped_by + ". To map it elsewhere, " + HowToMapDrive(where.drive);
}

parvex::Error WithDriveMapHint(const parvex::Error& e, const Location& where) {
  // Only a file that was not found through a drive letter gets the hint, as a wrong mapping could
  // explain it. The error number stays the same, so callers that test it are unaffected.
  if (e.Number() != kErrFileNotFound || where.drive == 0) return e;
  return parvex::Error(e.Number(), e.Description() + DriveMapHint(where));
}

}  // namespace parvex::engine::backend
