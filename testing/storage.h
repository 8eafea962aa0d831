// How the tests reach each kind of storage the engine knows (platform/engine/backend/kind.h), so
// that a table of cases runs every row on every kind without naming one: the engine's tests
// through a Place (platform/engine/tests/test_util.h), the programs' tests through a Site
// (site.h).
//
// Each kind declares its own KindForTests beside its backend, in its folder's testing/
// (platform/engine/<folder>/testing/), a library this one links; the rows of the engine's one
// table of kinds (platform/engine/kinds.def) list them, and KindsUnderTest() is that table with
// each kind's KindForTests beside it.
//
// A TestPlace or SiteStorage owns what it made for its case (a folder, a server database) and
// removes it when it goes. Not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/backend/kind.h"
#include "testing/lab.h"

namespace parvex::testing {

// Databases of one case of the engine's tests, which this process and its helper processes
// reach by name.
class TestPlace {
 public:
  virtual ~TestPlace() = default;
  // A database name on the place, as the engine takes it.
  virtual std::string Path(const std::string& name) const = 0;
  // What the database at path holds, to compare before and after: a file byte for byte, a
  // server database's records as the server has them.
  virtual std::string Fingerprint(const std::string& path) const = 0;
};

// Where the shared database of one case of a table of cases on sites lives (site.h), by drive
// mapping: what a copy on workstation k uses, and what this process uses.
class SiteStorage {
 public:
  virtual ~SiteStorage() = default;
  virtual std::string Mapping(int workstation) const = 0;
  virtual std::string AdminMapping() const = 0;
  // The lab share that holds it (nullopt when on none).
  virtual std::optional<Share> LabShare() const { return std::nullopt; }
};

class KindForTests {
 public:
  virtual ~KindForTests() = default;
  // A place for one engine test's databases, of names of the case's own (from case_name, unique
  // in the process); scratch is a fresh folder of the case's, which the place may use. nullptr
  // with *why_not where the kind cannot be had here (no server starts).
  virtual std::unique_ptr<TestPlace> Place(const std::string& scratch, const std::string& case_name,
                                           std::string* why_not) const = 0;
  // Storage for one case's shared database, for copies on this host (lab == nullptr) or on the
  // lab's workstations; nullptr with *why_not where it cannot be had.
  virtual std::unique_ptr<SiteStorage> Storage(Lab* lab, std::string* why_not) const = 0;
};

struct KindUnderTest {
  const ::parvex::engine::backend::Kind* kind;
  const KindForTests* tests;
};

// The engine's table of kinds, in its order, each with how the tests reach it.
const std::vector<KindUnderTest>& KindsUnderTest();

// The tests' support of the kind (a row of KindsUnderTest()).
const KindForTests& TestsOf(const ::parvex::engine::backend::Kind& kind);

}  // namespace parvex::testing
