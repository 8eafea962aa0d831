#include "tools/parvex-db/command_line.h"

#include <getopt.h>

#include <algorithm>

namespace parvex::tools {

namespace {

// getopt_long reads a C argument vector and reorders it: it gets one of its own, whose first
// word (the name its messages give) is the program's.
class ArgVector {
 public:
  ArgVector(const std::string& program_name, std::vector<std::string>::const_iterator begin,
            std::vector<std::string>::const_iterator end)
      : words_{program_name} {
    words_.insert(words_.end(), begin, end);
    for (std::string& w : words_) pointers_.push_back(w.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }
  std::string at(int i) const { return pointers_[static_cast<std::size_t>(i)]; }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

constexpr int kFirstLong = 256;  // getopt_long's answer for the command's option i: kFirstLong + i

}  // namespace

bool CommandLine::Has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
}

CommandLine ParseCommandLine(const std::vector<std::string>& args, const CommandOptions& options_of,
                             const std::string& program_name) {
  CommandLine line;
  opterr = 1;  // getopt_long says what is wrong, in its usual words

  // The options before the command: "+" stops at the first operand, the command.
  ArgVector before(program_name, args.begin(), args.end());
  static const option kGlobal[] = {{"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
  optind = 0;  // glibc: start afresh
  for (int c; (c = getopt_long(before.argc(), before.argv(), "+hV", kGlobal, nullptr)) != -1;) {
    if (c == 'h') {
      line.options.push_back({"--help", std::nullopt});
    } else if (c == 'V') {
      line.options.push_back({"--version", std::nullopt});
    } else {
      throw UsageError("", "");
    }
  }
  if (optind >= before.argc() || !line.options.empty()) return line;
  const std::string command = before.at(optind);
  const std::vector<OptionDef>* defs = options_of(command);
  if (defs == nullptr) throw UsageError("unknown command '" + command + "'", "");
  line.operands.push_back(command);

  // The command's own: "-" keeps operands in their order among the options.
  // No reordering before the command ("+"): word i of before is args[i - 1].
  const auto rest = args.begin() + optind;
  ArgVector words(program_name, rest, args.end());
  std::vector<option> table;
  for (std::size_t i = 0; i < defs->size(); ++i) {
    table.push_back({(*defs)[i].name.c_str(), (*defs)[i].takes_value ? required_argument : no_argument,
                     nullptr, kFirstLong + static_cast<int>(i)});
  }
  table.push_back({"help", no_argument, nullptr, 'h'});
  table.push_back({nullptr, 0, nullptr, 0});
  optind = 0;
  for (int c; (c = getopt_long(words.argc(), words.argv(), "-h", table.data(), nullptr)) != -1;) {
    if (c == 1) {
      line.operands.emplace_back(optarg);
    } else if (c == 'h') {
      line.options.push_back({"--help", std::nullopt});
    } else if (c >= kFirstLong && c < kFirstLong + static_cast<int>(defs->size())) {
      const OptionDef& def = (*defs)[static_cast<std::size_t>(c - kFirstLong)];
      Option o{"--" + def.name, std::nullopt};
      if (def.takes_value) o.value = optarg;
      line.options.push_back(std::move(o));
    } else {
      throw UsageError("", command);
    }
  }
  // After "--": operands all.
  for (int i = optind; i < words.argc(); ++i) line.operands.push_back(words.at(i));
  return line;
}

}  // namespace parvex::tools
