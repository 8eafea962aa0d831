// parvex-db's command line, read by getopt_long with GNU's conventions:
//   parvex-db [--help | --version]          (-h, -V)
//   parvex-db COMMAND [OPTION | OPERAND]...
//  - a command's options come after it, before, between or after its operands, in any order;
//  - "--name=value" and "--name value" are the same for an option that takes a value;
//  - a long option may be cut to any prefix that names only it ("--rec" for "--records");
//  - "--" ends the options: everything after it is an operand, "--help" or "-x" too;
//  - every command takes --help (-h): that command's help.
// An unknown option, an ambiguous prefix, a missing or unwanted value is reported on standard
// error by getopt_long itself, in its usual words ("unrecognized option '--xml'", "option '--w'
// is ambiguous; possibilities: '--watch' '--window'"); ParseCommandLine then throws UsageError
// with nothing more to say. Which values an option takes is the command's to check.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace parvex::tools {

struct OptionDef {
  std::string name;  // without its "--"
  bool takes_value = false;
};

// The options of a command, besides --help; nullptr for a word that is no command.
using CommandOptions = std::function<const std::vector<OptionDef>*(std::string_view command)>;

struct Option {
  std::string name;                  // the whole name, with its "--", however it was cut
  std::optional<std::string> value;  // none for an option that takes none
};

struct CommandLine {
  std::vector<std::string> operands;  // the command first, then its PATH and the rest
  std::vector<Option> options;        // in the order given; "--help" and "--version" too
  bool Has(std::string_view name) const;
};

// A command line that cannot be read. An empty what(): getopt_long has said why already.
// command: the command it was for, if one was given (for the "Try" line).
struct UsageError : std::runtime_error {
  UsageError(const std::string& why, std::string command_given)
      : std::runtime_error(why), command(std::move(command_given)) {}
  std::string command;
};

// args: the arguments after the program's name. Messages name the program as program_name.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const CommandOptions& options_of,
                             const std::string& program_name);

}  // namespace parvex::tools
