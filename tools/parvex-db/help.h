// parvex-db's commands as its help describes them: each command's synopsis, one-line summary,
// options and its own help (`parvex-db COMMAND --help`), and the tool's help (`parvex-db
// --help`), which lists the commands. One table, so that what the parser takes and what the help
// says cannot disagree; every text fits 80 columns. The manual page, parvex-db(1), says the same
// at more length (resources/man/parvex-db.1; the build's own tests check that it names every
// command and option of this table).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/parvex-db/command_line.h"

namespace parvex::tools {

struct CommandHelp {
  std::string name;
  std::string synopsis;  // what follows "parvex-db "
  std::string summary;   // one line, lower case, no full stop
  std::string details;   // the command's help after its usage line
  std::vector<OptionDef> options;  // besides --help
};

// The commands, in the order the help lists them.
const std::vector<CommandHelp>& Commands();
const CommandHelp* FindCommand(std::string_view name);

// `parvex-db --help` and `parvex-db COMMAND --help`.
std::string ToolHelp();
std::string HelpOf(const CommandHelp& command);

}  // namespace parvex::tools
