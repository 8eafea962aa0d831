/*
 * Joins the engine's table of kinds with the tests' support for each by including kinds.def twice,
 * first to declare one accessor function per row and then to call them; the joined table is built
 * on first use and shared from then on.
 */
#include "testing/storage.h"

#include <stdexcept>

#define PARVEX_ENGINE_KIND(folder, Name)               \
  namespace parvex::engine::folder {                   \
  const ::parvex::testing::KindForTests& Name##ForTests(); \
  }
#include "platform/engine/kinds.def"
#undef PARVEX_ENGINE_KIND

namespace parvex::testing {

const std::vector<KindUnderTest>& KindsUnderTest() {
  static const std::vector<KindUnderTest> kinds = [] {
    const std::vector<const KindForTests*> tests = {
#define PARVEX_ENGINE_KIND(folder, Name) &::parvex::engine::folder::Name##ForTests(),
#include "platform/engine/kinds.def"
#undef PARVEX_ENGINE_KIND
    };
    // Both lists are the rows of kinds.def, in its order.
    const std::vector<const ::parvex::engine::backend::Kind*>& engine = ::parvex::engine::backend::Kinds();
    // The loop below pairs by index, so unequal lengths would read past the shorter list or drop a
    // row.
    if (engine.size() != tests.size()) throw std::logic_error("the kinds and their tests' support differ");
    std::vector<KindUnderTest> out;
    for (std::size_t i = 0; i < engine.size(); ++i) out.push_back({engine[i], tests[i]});
    return out;
  }();
  return kinds;
}

// Matches by address, so a copy of a kind is not found.
const KindForTests& TestsOf(const ::parvex::engine::backend::Kind& kind) {
  for (const KindUnderTest& k : KindsUnderTest()) {
    if (k.kind == &kind) return *k.tests;
  }
  throw std::logic_error("no tests' support for the kind " + std::string(kind.Name()));
}

}  // namespace parvex::testing
