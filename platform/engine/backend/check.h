// The rules a database's catalogue and records keep, whatever stores them: checked the same way by
// every backend's Check (parvex-db check) and by a copy before it writes anything.
//
// Table names are unique without regard to case and every table has fields; records come in
// ascending order, pages fill in that order (each record on the page of the one before or the
// next page, from page 1), change counters are never negative, every value keeps its field's
// rules, and the catalogue's last page is the page the records end on. Problems are sentences
// naming the table and the record's position; the list stops after kMostProblems. Plain
// functions and a value type: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/engine/backend/backend.h"

namespace parvex::engine::backend {

inline constexpr std::size_t kMostProblems = 100;

// Names that clash and tables without fields, appended to problems.
void CheckCatalogue(const std::vector<TableDef>& tables, std::vector<std::string>& problems);

// One table's records, fed in the order they are stored.
class RecordChecker {
 public:
  RecordChecker(const TableDef& table, std::vector<std::string>& problems);
  // false once the list is full ("(more problems not listed)" added): stop reading.
  bool Add(const Row& row);
  // After the last record: the catalogue's last page and its fill against the records.
  void Finish(int64_t last_page, int64_t last_fill);

 private:
  const TableDef& table_;
  std::vector<std::string>& problems_;
  int64_t position_ = 0, prev_page_ = 0, prev_seq_ = 0;
  bool full_ = false;
};

}  // namespace parvex::engine::backend
