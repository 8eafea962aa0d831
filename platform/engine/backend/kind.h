// A kind of storage, as each backend declares it in its own folder: its name, which drive
// mappings it claims, how a mapping is shown without secrets, what a drive of it stands for in
// a text, the options only it understands when a database is made, and its Backend.
//
// One table lists the kinds: platform/engine/kinds.def, one row a kind. Kinds() is that table,
// and nothing else in the engine, its admin functions and tools, or the tests' sites names a
// kind: the drive map asks the table which kind claims a mapping (KindClaiming), a Location
// carries the kind it found (location.h), and the core reaches storage through the kind's
// Storage(). Adding a kind of storage is one folder (its backend and its Kind), one row in
// kinds.def and one CMake target (backend.h says what the backend must promise).
//
// Kinds are immutable objects with static lifetime, safe to use from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace parvex::engine::backend {

class Backend;
struct Location;

// An option of a new database that only some kinds understand (a folder's journal), by name and
// value: CreatePlan::options, Description::options.
using KindOptions = std::map<std::string, std::string>;

struct KindOption {
  std::string name;                 // "journal"
  std::vector<std::string> values;  // the values it takes; the first is what is made without it
};

class Kind {
 public:
  virtual ~Kind() = default;

  // A short lower-case name ("folder"): in texts, and in the names of the tests' rows.
  virtual std::string_view Name() const = 0;
  // The form of the drive mappings it claims, for advice and refusals ("an absolute folder").
  virtual std::string_view MappingForm() const = 0;
  // Whether a drive mapping's target (as written, never empty) names storage of this kind. No
  // two kinds claim one target.
  virtual bool Claims(std::string_view target) const = 0;
  // The target as a text or a listing may show it: without anything that may be secret.
  virtual std::string Shown(std::string_view target) const = 0;
  // What a Location on a drive mapped to target starts from (Location::root).
  virtual std::string Root(std::string_view target) const = 0;
  // What the drive of where stands for, in a text ("the folder '/srv/c'"); never a secret.
  virtual std::string StandsFor(const Location& where) const = 0;
  // Whether POSIX paths and the unmapped drive C: name storage of this kind. One kind does.
  virtual bool TakesPaths() const { return false; }
  // The options it understands when a database is made.
  virtual const std::vector<KindOption>& Options() const;
  // The process's one backend of this kind.
  virtual Backend& Storage() const = 0;
};

// The table of kinds, in the order of kinds.def.
const std::vector<const Kind*>& Kinds();

// The kind that claims a drive mapping's target; nullptr when none does.
const Kind* KindClaiming(std::string_view target);

// The kind that POSIX paths and the unmapped C: name.
const Kind& PathKind();

// The forms of mapping that some kind claims, joined by word ("or", "nor"): "an absolute folder
// or a server URI".
std::string MappingForms(std::string_view word);

// The option of that name of the first kind that understands it; nullptr when none does.
const KindOption* FindOption(std::string_view name);

// Refuses (kErrInvalidArgument) options that where's kind does not understand or values it does
// not take. An option no kind understands is refused; one that only other kinds understand is
// taken when it asks for what is made without it anyway (its first value), refused otherwise.
void CheckOptions(const Location& where, const KindOptions& options);

// The options of options that kind understands (what a copy keeps of its source's).
KindOptions OptionsFor(const Kind& kind, const KindOptions& options);

}  // namespace parvex::engine::backend
