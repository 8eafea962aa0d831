// parvex-db's command line, split as GNU tools split theirs: the command, its operands and its
// options may come in any order.
//  - "--name=value" and "--name value" are the same for an option that takes a value (the
//    ones in kValueOptions); any other "--name" is a flag ("--help", "--version", ...), and
//    "--name=value" still passes its value on, for the command to refuse;
//  - "--" ends the options: everything after it is an operand, "--help" or "-x" too;
//  - "-h" is "--help"; any other word, "-x" and "-" included, is an operand.
// Which options a command knows is the command's to check: the parser only splits.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace parvex::tools {

// The options that take a value.
inline constexpr std::string_view kValueOptions[] = {"--records", "--page-size", "--journal",
                                                     "--wait"};

struct Option {
  std::string name;                  // with its "--"
  std::optional<std::string> value;  // none for a flag given without "="
};

struct CommandLine {
  std::vector<std::string> operands;  // the command first, then its PATH and the rest
  std::vector<Option> options;        // in the order given
  bool Has(std::string_view name) const;
};

// A command line that cannot be split (an option that takes a value given none).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace parvex::tools
