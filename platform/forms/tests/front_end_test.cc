// The choice of front end from the environment.
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/forms/runtime/front_end.h"
#include "shared/error.h"
#include "shared/forms/forms_errors.h"

namespace parvex::forms::detail {
namespace {

// Runs ChooseFrontEnd once per table row, under the environment that row describes. The test body
// puts all three variables into the row's state before the call, so rows don't depend on their
// order or on the caller's environment. A row expects either a front end kind or a refusal by
// parvex::Error.
struct ChoiceCase {
  const char* name;
  const char* ui;       // PARVEX_UI; nullptr: unset
  const char* display;  // DISPLAY
  const char* wayland;  // WAYLAND_DISPLAY
  std::optional<FrontEndKind> expected;  // nullopt: refused
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

// A null value removes the variable while "" sets it to empty text, so the table can tell an unset
// DISPLAY from an empty one.
void SetOrUnset(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

class FrontEndChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(FrontEndChoice, FollowsTheEnvironment) {
  const ChoiceCase& c = GetParam();
  SetOrUnset("PARVEX_UI", c.ui);
  SetOrUnset("DISPLAY", c.display);
  SetOrUnset("WAYLAND_DISPLAY", c.wayland);
  if (c.expected) {
    EXPECT_EQ(ChooseFrontEnd(), *c.expected);
  } else {
    try {
      ChooseFrontEnd();
      FAIL() << "an unknown PARVEX_UI was accepted";
    } catch (const parvex::Error& e) {
      EXPECT_EQ(e.Number(), kErrInvalidArgument);
      // The message must quote the rejected text, for example "curses". A row that expects a
      // refusal therefore needs a non-null ui.
      EXPECT_NE(e.Description().find(c.ui), std::string::npos) << e.Description();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrontEndChoice,
    ::testing::Values(
        ChoiceCase{"NoDisplayIsTerminal", nullptr, nullptr, nullptr, FrontEndKind::kTerminal},
        ChoiceCase{"EmptyDisplayIsTerminal", nullptr, "", "", FrontEndKind::kTerminal},
        ChoiceCase{"X11DisplayIsQt", nullptr, ":0", nullptr, FrontEndKind::kQt},
        ChoiceCase{"WaylandDisplayIsQt", nullptr, nullptr, "wayland-0", FrontEndKind::kQt},
        ChoiceCase{"TerminalAskedWithDisplay", "terminal", ":0", nullptr,
                   FrontEndKind::kTerminal},
        ChoiceCase{"QtAskedWithoutDisplay", "qt", nullptr, nullptr, FrontEndKind::kQt},
        ChoiceCase{"UnknownChoiceRefused", "curses", ":0", nullptr, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parvex::forms::detail
