/*
 * Answers questions about storage kinds by walking the table from Kinds() in order and asking each
 * kind through its virtual methods, so no kind is named here. The first kind that says yes wins,
 * which makes table order matter where two kinds share an option name. The option functions
 * compare what a caller asks for with what the location's own kind declares.
 */
#include "platform/engine/backend/kind.h"

#include <algorithm>

#include "platform/engine/backend/errors.h"
#include "platform/engine/backend/location.h"

namespace parvex::engine::backend {
namespace {

// The result points into the vector that Options() returns by reference, so it is valid only while
// that vector lives and stays unchanged.
const KindOption* OptionOf(const Kind& kind, std::string_view name) {
  for (const KindOption& o : kind.Options()) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// With the word "or", three entries read "a, b or c", two read "a or b", and one stands alone.
std::string Joined(const std::vector<std::string>& words, std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " " + std::string(word) + " " : ", ";
    out += words[i];
  }
  return out;
}

}  // namespace

const std::vector<KindOption>& Kind::Options() const {
  // Static because a reference to it is returned; every kind without options shares this one empty
  // list.
  static const std::vector<KindOption> none;
  return none;
}

const Kind* KindClaiming(std::string_view target) {
  // Claims is promised a target that is never empty, so the empty one is answered here.
  if (target.empty()) return nullptr;
  for (const Kind* k : Kinds()) {
    if (k->Claims(target)) return k;
  }
  return nullptr;
}

const Kind& PathKind() {
  for (const Kind* k : Kinds()) {
    if (k->TakesPaths()) return *k;
  }
  // kinds.def lists one kind that takes paths; a table without one is a build that cannot open
  // a single database.
  throw MakeError(kErrInvalidArgument, "no kind of storage takes paths");
}

std::string MappingForms(std::string_view word) {
  std::vector<std::string> forms;
  for (const Kind* k : Kinds()) forms.emplace_back(k->MappingForm());
  return Joined(forms, word);
}

const KindOption* FindOption(std::string_view name) {
  for (const Kind* k : Kinds()) {
    if (const KindOption* o = OptionOf(*k, name)) return o;
  }
  return nullptr;
}

void CheckOptions(const Location& where, const KindOptions& options) {
  for (const auto& [name, value] : options) {
    const KindOption* known = FindOption(name);
    if (known == nullptr) {
      throw MakeError(kErrInvalidArgument, "no kind of storage has the option " + Quoted(name));
    }
    const KindOption* own = OptionOf(*where.kind, name);
    // The location's own kind decides the accepted values when it has the option; otherwise the
    // first kind that knows the name does.
    const KindOption& rule = own != nullptr ? *own : *known;
    if (std::find(rule.values.begin(), rule.values.end(), value) == rule.values.end()) {
      throw MakeError(kErrInvalidArgument, "the option " + name + " takes " + Joined(rule.values, "or") +
                                               ", not " + Quoted(value));
    }
    // front() is safe here: the search above found value in this same list, so the list is not
    // empty.
    if (own == nullptr && value != known->values.front()) {
      throw MakeError(kErrInvalidArgument, where.Desc() + " is on a " + std::string(where.kind->Name()) +
                                               " drive, whose storage has no option " + name + " (" +
                                               name + " " + value + " is for other kinds of storage)");
    }
  }
}

KindOptions OptionsFor(const Kind& kind, const KindOptions& options) {
  KindOptions out;
  for (const auto& [name, value] : options) {
    if (OptionOf(kind, name) != nullptr) out.emplace(name, value);
  }
  return out;
}

}  // namespace parvex::engine::backend
