#include "tools/parvex-db/command_line.h"

#include <algorithm>

namespace parvex::tools {

bool CommandLine::Has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      line.operands.insert(line.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                           args.end());
      break;
    }
    if (a == "-h") {
      line.options.push_back({"--help", std::nullopt});
      continue;
    }
    if (a.size() <= 2 || a.compare(0, 2, "--") != 0) {
      line.operands.push_back(a);
      continue;
    }
    Option o;
    const auto equals = a.find('=');
    o.name = a.substr(0, equals);
    if (equals != std::string::npos) o.value = a.substr(equals + 1);
    const bool takes_value =
        std::find(std::begin(kValueOptions), std::end(kValueOptions), o.name) != std::end(kValueOptions);
    if (takes_value && !o.value) {
      if (i + 1 == args.size()) throw UsageError(o.name + " needs a value");
      o.value = args[++i];
    }
    line.options.push_back(std::move(o));
  }
  return line;
}

}  // namespace parvex::tools
