#include "locks_views.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

#include "platform/text/printable.h"
#include "platform/text/utf8.h"
#include "shared/error.h"

namespace parvex::tools {
namespace admin = engine::admin;
using admin::LockReport;

namespace {

constexpr int kExitFailure = 1;
// The view looks again this often, and at once after a key or a change of the terminal's size.
constexpr int kRefreshMs = 200;
constexpr int kLabelColumns = 7;  // "%6lld " before each row of the map

// One line of the screen: visible text cut at the width, colour escapes that take no column.
class Line {
 public:
  Line(int width, bool colour) : width_(width), colour_(colour) {}

  // Text from outside (names of users, hosts, programs, tables) is shown, never obeyed
  // (platform/text/printable.h), so nothing a user can put in a name reaches the terminal as an
  // escape sequence. Each character takes the columns the terminal gives it (a wide one two, a
  // combining mark none); one that would not fit ends the line.
  Line& Add(std::string_view text) {
    const std::string shown = text::Printable(text);
    for (std::size_t pos = 0; pos < shown.size();) {
      const text::DecodedCharacter c = text::Decode(shown, pos);
      const int columns = text::CharacterColumns(c.code);
      if (columns_ + columns > width_) break;
      out_.append(shown, pos, c.length);
      columns_ += columns;
      pos += c.length;
    }
    return *this;
  }
  // A holder's letter in the holder's colour (bold, so that it shows without colour too).
  Line& Mark(int holder, char mark) {
    if (columns_ >= width_) return *this;
    if (colour_ && holder >= 0) {
      out_ += "\x1b[1;3" + std::to_string(admin::HolderColourOf(holder).ansi) + "m";
      out_.push_back(mark);
      out_ += "\x1b[0m";
    } else {
      out_.push_back(mark);
    }
    ++columns_;
    return *this;
  }
  std::string Take() { return std::move(out_); }

 private:
  int width_;
  bool colour_;
  int columns_ = 0;
  std::string out_;
};

std::string Clock(int64_t ms) {
  const std::string utc = admin::Utc(ms / 1000);  // YYYY-MM-DDTHH:MM:SSZ
  return utc.size() >= 19 ? utc.substr(11, 8) + " UTC" : utc;
}

std::string HoldWords(const LockReport::Hold& h) {
  std::string w;
  for (const auto& [on, word] : {std::pair{h.read, "read"}, std::pair{h.write, "write"},
                                 std::pair{h.deny_read, "deny-read"}, std::pair{h.deny_write, "deny-write"}}) {
    if (on) w += std::string(w.empty() ? "" : " ") + word;
  }
  return w.empty() ? "open" : w;
}

std::string Who(const LockReport::Session& s) {
  return "user " + s.who.user + " on host " + s.who.host + ", program " + s.who.program + ", pid " +
         std::to_string(s.who.pid);
}

}  // namespace

std::vector<std::string> RenderWatch(const LockReport* report, const std::string& error,
                                     WatchScreen& screen) {
  const int width = std::max(screen.width, 20);
  const int height = std::max(screen.height, 6);
  auto line = [&] { return Line(width, screen.colour); };
  std::vector<std::string> top, map, lower;
  {
    Line title = line();
    title.Add("parvex-db locks: ").Add(report ? report->where : "");
    top.push_back(title.Take());
  }
  if (report == nullptr) {
    top.push_back(line().Add("Cannot read the locks: " + error).Take());
  } else {
    // Cells per row: whole tens when there is room, so a page's number is easy to count to.
    int cells = std::max(1, (width - kLabelColumns) / 2);
    if (cells >= 10) cells -= cells % 10;
    for (const LockReport::Table& t : report->tables) {
      Line head = line();
      head.Add(t.name + ": " + std::to_string(t.records) + " records, " + std::to_string(t.pages.size()) +
               " pages; a cell a page: '.' free, a letter its holder");
      (report->tables.size() == 1 ? top : map).push_back(head.Take());
      for (std::size_t i = 0; i < t.pages.size(); i += static_cast<std::size_t>(cells)) {
        Line row = line();
        char label[32];
        std::snprintf(label, sizeof label, "%6lld ", static_cast<long long>(t.pages[i].page));
        row.Add(label);
        for (std::size_t k = i; k < t.pages.size() && k < i + static_cast<std::size_t>(cells); ++k) {
          const int h = t.pages[k].holder;
          row.Mark(h, h >= 0 ? report->sessions[static_cast<std::size_t>(h)].mark : '.').Add(" ");
        }
        map.push_back(row.Take());
      }
    }
    const auto& sessions = report->sessions;
    lower.push_back(line().Add("Holders of pages:").Take());
    bool any = false;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      std::string pages;
      int count = 0;
      for (const LockReport::PageLock& p : report->page_locks) {
        if (p.holder != static_cast<int>(i)) continue;
        if (++count <= 8) pages += (pages.empty() ? "" : ", ") + std::to_string(p.page);
      }
      if (count == 0) continue;
      if (count > 8) pages += " and " + std::to_string(count - 8) + " more";
      any = true;
      Line l = line();
      l.Add("  ").Mark(static_cast<int>(i), sessions[i].mark).Add(" " + Who(sessions[i]) + ": page" +
                                                                  (count == 1 ? " " : "s ") + pages);
      lower.push_back(l.Take());
    }
    if (!any) lower.push_back(line().Add("  none").Take());
    lower.push_back(line().Add("Table holds:").Take());
    any = false;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      for (const LockReport::Hold& h : sessions[i].holds) {
        any = true;
        Line l = line();
        l.Add("  ").Mark(static_cast<int>(i), sessions[i].mark).Add(" " + h.table + ": " + HoldWords(h));
        lower.push_back(l.Take());
      }
    }
    if (!any) lower.push_back(line().Add("  none").Take());
    const int64_t unlisted = report->unlisted.total();
    lower.push_back(line()
                        .Add("Sessions: " + std::to_string(static_cast<int64_t>(sessions.size()) + unlisted) +
                             (unlisted > 0 ? " (" + std::to_string(sessions.size()) + " named)" : ""))
                        .Take());
    if (sessions.empty() && unlisted == 0) {
      lower.push_back(line().Add("  Nobody has the database open.").Take());
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      const LockReport::Session& s = sessions[i];
      Line l = line();
      // The legend above names holders in full; here one line a session fits 80 columns.
      l.Add("  ").Mark(static_cast<int>(i), s.mark);
      l.Add(" " + s.who.user + "@" + s.who.host + " " + s.who.program + " pid " + std::to_string(s.who.pid));
      if (s.opened != 0) l.Add(" since " + Clock(s.opened * 1000));
      l.Add(", " + std::string(s.exclusive ? "exclusive" : "shared") + ", " +
            (s.read_only ? "read-only" : "read-write"));
      lower.push_back(l.Take());
    }
    for (const std::string& more : admin::UnlistedLines(report->unlisted)) {
      lower.push_back(line().Add("  " + more).Take());
    }
  }
  // The map gets what the lists leave, and at least a few rows; the lists are cut after that.
  const int room = height - static_cast<int>(top.size()) - 1;  // 1: the footer
  const int map_rows = std::min(static_cast<int>(map.size()),
                                std::max(std::min(3, static_cast<int>(map.size())),
                                         room - static_cast<int>(lower.size())));
  const int max_scroll = std::max(0, static_cast<int>(map.size()) - map_rows);
  screen.scroll = std::clamp(screen.scroll, 0, max_scroll);
  std::vector<std::string> out = top;
  for (int i = 0; i < map_rows; ++i) out.push_back(map[static_cast<std::size_t>(screen.scroll + i)]);
  const int lower_room = room - map_rows;
  if (static_cast<int>(lower.size()) > lower_room) {
    const int keep = std::max(0, lower_room - 1);
    lower.resize(static_cast<std::size_t>(keep));
    lower.push_back(line().Add("  ... (a taller terminal shows more)").Take());
  }
  for (const auto& l : lower) {
    if (static_cast<int>(out.size()) < height - 1) out.push_back(l);
  }
  std::string footer = "q quits";
  if (max_scroll > 0) {
    footer += "; up/down, PgUp/PgDn scroll the map (rows " + std::to_string(screen.scroll + 1) + "-" +
              std::to_string(screen.scroll + map_rows) + " of " + std::to_string(map.size()) + ")";
  }
  if (report != nullptr && screen.clock) footer += "; " + Clock(report->taken_ms);
  out.push_back(line().Add(footer).Take());
  return out;
}

int PrintLocksJson(const std::string& path) {
  std::cout << admin::LockReportJson(admin::ReportLocks(path));
  return std::cout.good() ? 0 : kExitFailure;
}

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_resized = 0;

void OnStop(int) { g_stop = 1; }
void OnResize(int) { g_resized = 1; }

void WriteAll(const std::string& s) {
  for (std::size_t done = 0; done < s.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The terminal as the view found it, given back however the view ends (q, a signal, an error).
class RawTerminal {
 public:
  // dumb: a terminal that knows no escapes keeps its one screen and its cursor.
  explicit RawTerminal(bool dumb) : dumb_(dumb) {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    // Keys arrive one at a time and unechoed; Ctrl-C arrives as a key, so the view ends itself
    // and puts the terminal back.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return;
    active_ = true;
    if (!dumb_) WriteAll("\x1b[?1049h\x1b[?25l");  // the alternate screen, cursor hidden
  }
  ~RawTerminal() {
    if (!active_) return;
    WriteAll(dumb_ ? "\r\n" : "\x1b[0m\x1b[?25h\x1b[?1049l");
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  bool active() const { return active_; }

 private:
  bool dumb_;
  termios saved_{};
  bool active_ = false;
};

bool WantsColour() {
  // https://no-color.org: any non-empty NO_COLOR turns colour off; so does a dumb terminal.
  const char* no_colour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace

int WatchLocks(const std::string& path) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::cerr << "parvex-db: locks --watch needs a terminal (for a program, use locks --json)\n";
    return kExitFailure;
  }
  struct sigaction sa{};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &sa, nullptr);
  sa.sa_handler = OnResize;
  sigaction(SIGWINCH, &sa, nullptr);  // no SA_RESTART: the wait ends at once and the view fits
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
  RawTerminal terminal(dumb);
  if (!terminal.active()) {
    std::cerr << "parvex-db: cannot set up the terminal for locks --watch\n";
    return kExitFailure;
  }
  WatchScreen screen;
  screen.colour = WantsColour();
  screen.clock = !dumb;
  admin::LockWatcher watcher(path);
  std::string shown;
  bool again = true;
  while (!g_stop) {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      screen.width = ws.ws_col;
      screen.height = ws.ws_row;
    }
    if (g_resized) {
      g_resized = 0;
      shown.clear();
    }
    if (again) {
      std::string error;
      std::optional<LockReport> report;
      try {
        report = watcher.Look();
      } catch (const parvex::Error& e) {
        error = e.Description() + " (error " + std::to_string(e.Number()) + ")";
      }
      const std::vector<std::string> lines = RenderWatch(report ? &*report : nullptr, error, screen);
      // Home, each line then the rest of that line cleared, then the rest of the screen; a dumb
      // terminal knows no such moves and gets the frame cleared by form feed.
      std::string frame = dumb ? "\f" : "\x1b[H";
      for (std::size_t i = 0; i < lines.size(); ++i) {
        frame += lines[i];
        if (!dumb) frame += "\x1b[K";
        if (i + 1 < lines.size()) frame += "\r\n";
      }
      if (!dumb) frame += "\x1b[J";
      if (frame != shown) {  // only what changed is drawn again
        WriteAll(frame);
        shown = std::move(frame);
      }
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&p, 1, kRefreshMs);
    again = true;
    if (ready <= 0) continue;
    char keys[64];
    const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
    if (n <= 0) {
      if (n == 0) break;  // the terminal went away
      continue;
    }
    const std::string_view k(keys, static_cast<std::size_t>(n));
    const int page = std::max(1, screen.height / 2);
    for (std::size_t i = 0; i < k.size(); ++i) {
      const char c = k[i];
      if (c == 'q' || c == 'Q' || c == 3 || c == 4) g_stop = 1;
      if (c == 'j') ++screen.scroll;
      if (c == 'k') --screen.scroll;
      if (c == ' ') screen.scroll += page;
      if (c == '\x1b' && i + 2 < k.size() && k[i + 1] == '[') {
        const char code = k[i + 2];
        if (code == 'A') --screen.scroll;
        if (code == 'B') ++screen.scroll;
        if ((code == '5' || code == '6') && i + 3 < k.size() && k[i + 3] == '~') {
          screen.scroll += code == '5' ? -page : page;
          ++i;
        }
        i += 2;
      }
    }
  }
  return 0;
}

int ShowLocksWindow(const std::string& path) {
  // Beside this program when installed; in its own folder of the build tree when run from there.
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::vector<std::string> candidates;
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/'));
    candidates.push_back(dir + "/parvex-monitor");
    candidates.push_back(dir + "/../parvex-monitor/parvex-monitor");
  }
  for (const std::string& exe : candidates) {
    if (access(exe.c_str(), X_OK) == 0) {
      execl(exe.c_str(), "parvex-monitor", path.c_str(), static_cast<char*>(nullptr));
    }
  }
  execlp("parvex-monitor", "parvex-monitor", path.c_str(), static_cast<char*>(nullptr));
  std::cerr << "parvex-db: cannot run parvex-monitor, the desktop monitor: " << std::strerror(errno)
            << "\n";
  return kExitFailure;
}

}  // namespace parvex::tools
