/*
 * Checks a catalogue and each table's records, collecting problems as sentences instead of
 * stopping at the first. A RecordChecker takes one table's records through Add in stored order,
 * remembering the previous sequence number and the highest page, and Finish then compares that
 * page with the catalogue's.
 */
#include "platform/engine/backend/check.h"

#include <algorithm>
#include <map>

#include "platform/engine/backend/errors.h"
#include "platform/engine/backend/names.h"

namespace parvex::engine::backend {

void CheckCatalogue(const std::vector<TableDef>& tables, std::vector<std::string>& problems) {
  std::map<std::string, std::string> seen;
  for (const TableDef& t : tables) {
    const std::string tn = "table " + Quoted(t.name);
    const std::string folded = FoldName(t.name);
    if (seen.count(folded) != 0) problems.push_back(tn + " has the same name as " + Quoted(seen[folded]));
    seen[folded] = t.name;
    if (t.fields.empty()) problems.push_back(tn + " has no fields");
  }
}

// Both arguments are kept by reference and must outlive the checker.
RecordChecker::RecordChecker(const TableDef& table, std::vector<std::string>& problems)
    : table_(table), problems_(problems) {}

bool RecordChecker::Add(const Row& r) {
  if (full_) return false;
  ++position_;
  const std::string rec = "record " + std::to_string(position_) + " of table " + Quoted(table_.name);
  if (position_ > 1 && r.seq <= prev_seq_) problems_.push_back(rec + " is out of order");
  prev_seq_ = r.seq;
  if (r.page < 1) problems_.push_back(rec + " has no valid page (" + std::to_string(r.page) + ")");
  // prev_page_ starts at 0, so the first record belongs on page 1; after page 3, only 3 or 4
  // passes.
  if (r.page < prev_page_ || r.page > prev_page_ + 1) {
    problems_.push_back(rec + " is on page " + std::to_string(r.page) + " after page " +
                        std::to_string(prev_page_) + " (pages fill in order)");
  }
  // Keeping the highest page stops one stray record from casting doubt on the next: for pages 1,
  // 2, 3, 1, 3 only the fourth record is reported.
  prev_page_ = std::max(prev_page_, r.page);
  if (r.counter < 0) problems_.push_back(rec + " has a negative change counter");
  for (std::size_t i = 0; i < table_.fields.size(); ++i) {
    try {
      // A value missing from a short record is checked as Null, so a required field is still
      // reported.
      CheckValue(table_.fields[i], i < r.values.size() ? r.values[i] : parvex::Null,
                 "field " + Quoted(table_.fields[i].name) + " of " + rec);
    } catch (const parvex::Error& e) {
      problems_.push_back(e.Description());
    }
  }
  if (problems_.size() > kMostProblems) {
    problems_.push_back("(more problems not listed)");
    full_ = true;
  }
  return !full_;
}

void RecordChecker::Finish(int64_t last_page, int64_t last_fill) {
  // A full list means reading stopped early, so prev_page_ need not be where the records end.
  if (full_) return;
  const std::string tn = "table " + Quoted(table_.name);
  if (prev_page_ != last_page) {
    problems_.push_back(tn + ": the catalogue says the last page is " + std::to_string(last_page) +
                        " but the records end on page " + std::to_string(prev_page_));
  }
  if (last_fill < 0) problems_.push_back(tn + ": the last page's fill is negative");
}

}  // namespace parvex::engine::backend
