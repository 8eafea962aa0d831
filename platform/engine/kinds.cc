// The table of kinds (backend/kind.h: Kinds()), made from the rows of kinds.def.
#include <vector>

#include "platform/engine/backend/kind.h"

#define PARVEX_ENGINE_KIND(folder, Name) \
  namespace parvex::engine::folder {     \
  const backend::Kind& Name##Kind();     \
  }
#include "platform/engine/kinds.def"
#undef PARVEX_ENGINE_KIND

namespace parvex::engine::backend {

const std::vector<const Kind*>& Kinds() {
  static const std::vector<const Kind*> kinds = {
#define PARVEX_ENGINE_KIND(folder, Name) &::parvex::engine::folder::Name##Kind(),
#include "platform/engine/kinds.def"
#undef PARVEX_ENGINE_KIND
  };
  return kinds;
}

}  // namespace parvex::engine::backend
