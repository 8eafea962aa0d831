/*
 * Holds the help texts and accepted options of parvex-db's commands in one table, built on first
 * use and constant from then on. The entry for create is partly computed: its usage line and its
 * option list are both drawn from the options that the storage kinds report, so both follow a
 * change in a kind. The tool's help walks the whole table, while a command's help is laid out from
 * a single entry that the caller has looked up. An entry's options have the form ParseCommandLine
 * asks its callback for, and leave out --help because the parser adds that itself.
 */
#include "tools/parvex-db/help.h"

#include <algorithm>

#include "platform/engine/backend/kind.h"

namespace parvex::tools {

namespace {

namespace backend = engine::backend;

// " [--NAME V1|V2]" for each option that a kind of storage understands when a database is made.
std::string KindOptionsSynopsis() {
  // Each piece starts with a blank and a bracket, which is where HelpOf may break the usage line.
  // An option journal with the values delete and wal gives " [--journal delete|wal]".
  std::string out;
  for (const backend::Kind* kind : backend::Kinds()) {
    for (const backend::KindOption& o : kind->Options()) {
      std::string values;
      for (const std::string& v : o.values) values += (values.empty() ? "" : "|") + v;
      out += " [--" + o.name + " " + values + "]";
    }
  }
  return out;
}

// The order matters within one parse: ParseCommandLine answers option i with the code 256 + i, so
// records is 256, page-size 257 and the first option of a kind 258.
std::vector<OptionDef> CreateOptions() {
  std::vector<OptionDef> options = {{"records", true}, {"page-size", true}};
  for (const backend::Kind* kind : backend::Kinds()) {
    for (const backend::KindOption& o : kind->Options()) {
      // Kinds may share an option, and the parser must see its name once. Twice in getopt_long's
      // table, under two codes, a shortened form such as --jour would be ambiguous. The check also
      // covers records and page-size.
      if (std::none_of(options.begin(), options.end(), [&](const OptionDef& s) { return s.name == o.name; })) {
        // An option of a kind is always entered as taking a value. Whether the value is one of
        // those the kind lists is not checked here or by the parser.
        options.push_back({o.name, true});
      }
    }
  }
  return options;
}

// The description starts after 21 columns, in line with those of create's options. The texts of
// locks and share-test and the tool's own help spell this line out themselves, so a change here
// does not reach them. It is a plain pointer, hence the std::string around it where it is joined
// to a literal.
constexpr const char* kHelpOption = "  -h, --help         this text\n";

// Each entry gives name, synopsis, summary, details and options, in the order of CommandHelp's
// fields. Details are printed as they stand, so their lines must be kept within 80 columns by
// hand. A new option of a storage kind reaches create's synopsis and option list by itself, but
// its paragraph in the details has to be written here.
std::vector<CommandHelp> MakeCommands() {
  // A synopsis must begin with the entry's name, since HelpOf works out its indent from the name's
  // length.
  return {
      {"create", "create PATH [--records N] [--page-size BYTES]" + KindOptionsSynopsis(),
       "make a new database with the table MasterTable and sample records",
       R"(Creates a new database with the table MasterTable and N sample records
("Record 1", "Record 2", ...). Its first field, Description, is text of up to
255 characters; it accepts Null and accepts zero-length text. Never overwrites
an existing file or database.

Options:
  --records N        sample records to make (default 100, at most 10000000)
  --page-size BYTES  page capacity, fixed for the database's life (default
                     2048). Records fill pages in insertion order; each counts
                     64 bytes plus its text's UTF-8 bytes, and a page holds at
                     least one record. A page locks as one unit: --page-size 1
                     gives every record its own page (record-level locking).
  --journal delete   rollback journal (the default), the one for a shared
                     folder: safe on a share whose byte-range locks go to its
                     server and whose clients do not cache data (tested:
                     GlusterFS with its client caches off; documented, not
                     tested here: NFSv4 and SMB with byte-range locking). Try a
                     share with share-test. Shares that keep locks on each
                     workstation (sshfs, NFS with nolock or local_lock=all or
                     posix, SMB with nobrl) are refused.
  --journal wal      write-ahead log: faster, but ONLY when every process using
                     the database runs on this one host; refused on any network
                     or FUSE file system. Not on a server drive, which keeps its
                     own log.
)" + std::string(kHelpOption),
       CreateOptions()},
      {"list", "list PATH [TABLE]",
       "print the records of a table, with their pages and change counters",
       R"(Prints each record of TABLE (default MasterTable), in the table's order: its
position, page, change counter and first field's value. Text is shown in double
quotes with backslash escapes (\", \\, \r, \n, \t, \u00XX for other control
characters), as the terminal protocol writes it; Null is shown as Null, without
quotes.

Options:
)" + std::string(kHelpOption),
       {}},
      {"locks", "locks PATH [--json | --watch | --window]",
       "show who has the database open and which tables and pages each holds",
       R"(Shows who has the database open (user, host, program, process id) and which
tables and pages each of them holds. It only looks: it takes no lock or hold,
so nobody's open, hold or page lock is refused meanwhile.

Options (at most one):
  --json    the same as one JSON document (UTF-8):
              database, where   PATH as given, and where it was found
              taken             when, "YYYY-MM-DDTHH:MM:SSZ" (UTC)
              sessions[]        each open database of a running copy:
                id              the session's number (a folder's slot, the
                                server's process id)
                mark            its letter in the views (A, B, ...)
                user, host, program, pid
                opened          when it opened the database (UTC), or null
                                when its engine did not record it
                exclusive, read_only
                tables[]        name, read, write (open for), deny_read,
                                deny_write (keeping others from it)
              unlisted_sessions sessions not listed by name, counted:
                without_slot    a folder's lock file had no free slot for
                                them (it names 256)
                read_only       users who may only read a folder's
                                database, who cannot record a name
              page_locks[]      table, page, records (their positions,
                                1-based), session (the holder's id)
              tables[]          name, records, pages[]: page, first_record,
                                last_record
  --watch   a full-screen view, live (several times a second): a map of the
            table's pages, a letter and a colour per holder, the holders, the
            table holds and the sessions. It fits the terminal; keys: q or
            Ctrl-C quit, up/down and PgUp/PgDn scroll the map. No colour when
            NO_COLOR is set or TERM is dumb.
  --window  the same live map in a window: runs parvex-monitor PATH.
  -h, --help  this text
)",
       {{"json", false}, {"watch", false}, {"window", false}}},
      {"check", "check PATH", "verify a database's integrity",
       R"(Holds the database exclusively and verifies it: SQLite's integrity check (in a
folder), the catalogue, the page order and every value against its field's
rules. Removes what a killed create left beside PATH. Exit status 0 when clean,
1 when it finds a problem (each is listed).

Options:
)" + std::string(kHelpOption),
       {}},
      {"copy", "copy FROM TO", "copy a database to a new one: folder to server drive, back, or alike",
       R"(Copies the database FROM to a new database TO, from a folder to a server drive,
back, or between two of either: the same page size, every record in its order
with its page and change counter (who made each record's last change is not
copied). Refused while anyone has FROM open (it is held exclusively during the
copy), and when TO exists; TO is made complete or not at all.

Options:
)" + std::string(kHelpOption),
       {}},
      {"share-test", "share-test FOLDER [--wait SECONDS]",
       "try whether a shared folder keeps a database safe between workstations",
       R"(Tries a shared folder from two workstations: run it on both at the same time.
Checks that a byte-range lock held on one workstation keeps the other out, and
that what one writes and syncs under a lock the other then reads under its own
lock. Prints a verdict (safe, locks not shared, data cached, same workstation)
and what to change, and says of a folder on a local file system that only this
workstation can reach it; removes its files, also when interrupted.

Options:
  --wait SECONDS     how long each waits for the other (1 to 3600, default 60)
  -h, --help         this text

Exit status: 0 safe, 3 locks not shared, 4 data cached, 5 both runs on one
workstation (the same host name and boot id: nothing was tried between
workstations), 1 the test could not run (no partner within the wait, say), 2 a
wrong command line.
)",
       {{"wait", true}}},
      {"drives", "drives", "print the drive map in force, and where each mapping comes from",
       R"(Prints the drive mappings in force, each with where it comes from (the
environment, or the line of a drives.conf file), and the files it looked for. A
server's connection URI is shown without its password and parameters.

Options:
)" + std::string(kHelpOption),
       {}},
  };
}

}  // namespace

const std::vector<CommandHelp>& Commands() {
  // Built at the first call, not during static initialisation, so the storage kinds are not asked
  // before then. The vector never changes afterwards, so pointers to its entries, such as those
  // FindCommand returns, stay valid until the program's statics are destroyed.
  static const std::vector<CommandHelp> commands = MakeCommands();
  return commands;
}

// Only the exact name matches: unlike a long option, a command cannot be shortened, so "share"
// does not find share-test. An unknown or empty word gives nullptr.
const CommandHelp* FindCommand(std::string_view name) {
  for (const CommandHelp& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string ToolHelp() {
  std::string text = R"(Usage: parvex-db COMMAND [OPTION]... ARGUMENT...
       parvex-db --help | --version

Administration of parvex databases, in folders and on server drives.

Commands:
)";
  // The synopsis goes on one line whatever its length; only HelpOf breaks it.
  for (const CommandHelp& c : Commands()) text += "  " + c.synopsis + "\n      " + c.summary + "\n";
  // The literal opens with a line feed, which leaves a blank line after the last summary. Being
  // raw, it can show the backslashes of a drive path unescaped.
  text += R"(
'parvex-db COMMAND --help' shows a command's help and options. A command's
options may come before or after its arguments, take a value as --name VALUE or
--name=VALUE, and may be cut to a prefix that names only one (--rec for
--records); -- ends the options (a PATH that begins with - follows it).

Options:
  -h, --help     this text
  -V, --version  the tool's name and version

PATH is a POSIX path or a drive path such as C:\DATA\LINDMAR.MDB: drive X is the
folder in $PARVEX_DRIVE_X, else the line X = FOLDER of parvex/drives.conf in
$XDG_CONFIG_HOME (~/.config) or $XDG_CONFIG_DIRS (/etc/xdg); C: is / when
unmapped. Each name in the path matches exactly, else the one entry equal to it
without regard to case. A drive mapped to a connection URI
(PARVEX_DRIVE_X=postgresql://host:port/dbname?...) is a server drive: the path
below it names a database on that server, without regard to case. Give a
password in ~/.pgpass or $PGPASSFILE, never in the URI.

Exit status: 0 success, 1 failure (the reason is on standard error), 2 a wrong
command line; share-test also 3, 4 and 5. 'man parvex-db' tells more.
)";
  return text;
}

// For create with --journal delete|wal the line grows to 28, 42 and 62 columns; the next piece of
// 23 would make 85, so it moves to a new line.
std::string HelpOf(const CommandHelp& command) {
  // The usage line broken before an option that would pass 80 columns, under the command.
  const std::string lead = "Usage: parvex-db ";
  // The width of the lead, the name and one blank: 17 + 6 + 1 = 24 for create, which puts a
  // continued line under PATH.
  const std::string indent(lead.size() + command.name.size() + 1, ' ');
  // usage gathers the whole text, while line repeats only its current last line, to measure it.
  std::string usage = lead, line = lead;
  for (std::size_t at = 0; at < command.synopsis.size();) {
    // From the second round on, at stands on a " [" itself. Searching from at + 1 passes over it;
    // from at, the piece would be empty and the loop would not end. A group such as [--json |
    // --watch | --window] has no " [" inside and stays whole.
    std::size_t next = command.synopsis.find(" [", at + 1);
    if (next == std::string::npos) next = command.synopsis.size();
    std::string piece = command.synopsis.substr(at, next - at);
    // Exactly 80 columns still fit. The second condition keeps a piece too long for any line from
    // leaving an empty line before it. It also holds the first piece on the lead's line, which is
    // shorter than the indent; that piece starts with the command's name and has no blank to drop.
    if (line.size() + piece.size() > 80 && line.size() > indent.size()) {
      usage += "\n" + indent;
      line = indent;
      piece.erase(0, 1);  // its blank
    }
    usage += piece;
    line += piece;
    at = next;
  }
  // The details start without a blank line of their own, so the two line feeds end the usage line
  // and set them apart.
  return usage + "\n\n" + command.details;
}

}  // namespace parvex::tools
