/*
 * Applies the rules shared by every kind of storage: table lookup, value checks, page placement
 * and the wording of refused holds. For placement, RecordSize counts a record, PageFiller turns
 * the counts into page numbers, and NewRecords and ForEachRecord number new records and ask the
 * filler for each page. The filler remembers the current page and its fill, so records must reach
 * it in the order they are stored.
 */
#include "platform/engine/backend/backend.h"

#include <random>

#include "platform/engine/backend/errors.h"
#include "platform/engine/backend/names.h"

namespace parvex::engine::backend {

const TableDef* FindTable(const std::vector<TableDef>& tables, std::string_view name) {
  // The result points into tables, so it is valid only while that vector stays unchanged.
  const std::string folded = FoldName(name);
  for (const TableDef& t : tables) {
    if (FoldName(t.name) == folded) return &t;
  }
  return nullptr;
}

void CheckValue(const FieldDef& field, const parvex::Value& value, const std::string& where) {
  if (!value) {
    if (field.required) throw MakeError(kErrNullNotAllowed, where + " is required");
    return;
  }
  // The count is in code points, as field.size is: a two-byte letter uses up one. Text that is not
  // UTF-8 has no count and is refused before the length rules.
  const auto count = CountCodePoints(*value);
  if (!count) throw MakeError(kErrInvalidText, "the value for " + where + " is not valid UTF-8");
  if (*count == 0 && !field.allow_zero_length) {
    throw MakeError(kErrZeroLength, where + " does not accept zero-length text");
  }
  if (*count > static_cast<std::size_t>(field.size)) {
    throw MakeError(kErrValueTooLong, where + " holds at most " + std::to_string(field.size) +
                                          " characters; the value has " + std::to_string(*count));
  }
}

void CheckLockableTableId(int64_t id, const std::string& table, int64_t max_id) {
  if (id < 1 || id > max_id) {
    throw MakeError(kErrCorrupt, "table " + Quoted(table) + " has the id " + std::to_string(id) +
                                     " in the catalogue, outside 1 to " + std::to_string(max_id));
  }
}

std::string RandomHex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device source;  // getrandom(2)
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(source()) & 0xffu;
    out += kDigits[b >> 4];
    out += kDigits[b & 0xfu];
  }
  return out;
}

int64_t RecordSize(const std::vector<parvex::Value>& values) {
  int64_t size = kRecordOverhead;
  for (const auto& v : values) {
    if (v) size += static_cast<int64_t>(v->size());
  }
  return size;
}

int64_t PageFiller::Next(const std::vector<parvex::Value>& values) {
  const int64_t size = RecordSize(values);
  // Page 0 means no page yet, so the first record opens page 1. Testing fill_ > 0 keeps a record
  // larger than a page from skipping an empty one. With 2048-byte pages, two records of 1000 value
  // bytes count 1064 each; together they make 2128, so the second goes to page 2.
  if (page_ == 0 || (fill_ > 0 && fill_ + size > page_size_)) {
    ++page_;
    fill_ = 0;
  }
  fill_ += size;
  return page_;
}

std::vector<Row> NewRecords(std::size_t fields, const std::vector<parvex::Value>& values,
                            int64_t last_seq, PageFiller& pages) {
  std::vector<Row> rows;
  rows.reserve(values.size());
  for (const parvex::Value& v : values) {
    Row r;
    r.seq = ++last_seq;
    r.values.assign(fields, parvex::Null);
    if (!r.values.empty()) r.values[0] = v;
    // The page depends on the record's size, so the values must be set first.
    r.page = pages.Next(r.values);
    rows.push_back(std::move(r));
  }
  return rows;
}

RecordsEnd ForEachRecord(const CreatePlan& plan, const std::function<void(const Row&)>& emit) {
  RecordsEnd end;
  if (!plan.rows.empty()) {
    for (const Row& r : plan.rows) {
      emit(r);
      // The fill restarts with each new page: records counting 100, 200 and 300 on pages 1, 1 and
      // 2 end with last_page 2 and last_fill 300.
      end.last_fill = r.page == end.last_page ? end.last_fill + RecordSize(r.values) : RecordSize(r.values);
      end.last_page = r.page;
      end.last_seq = r.seq;
    }
    return end;
  }
  PageFiller pages(plan.page_size, 0, 0);
  // Each pass overwrites this Row, so emit must copy what it keeps. Only field 0 changes; the
  // others stay Null.
  Row r;
  r.values.assign(plan.table.fields.size(), parvex::Null);
  for (const parvex::Value& v : plan.values) {
    if (!r.values.empty()) r.values[0] = v;
    r.seq = ++end.last_seq;
    r.page = pages.Next(r.values);
    emit(r);
  }
  end.last_page = pages.page();
  end.last_fill = pages.fill();
  return end;
}

const char* HoldKindName(int kind) {
  switch (kind) {
    case kHoldRead:
      return "read";
    case kHoldWrite:
      return "write";
    case kHoldDenyRead:
      return "deny read";
    default:
      return "deny write";
  }
}

parvex::Error HoldRefusal(const HoldRule& rule, const std::string& table, const std::string& who) {
  if (rule.number == kErrTableDenied) {
    return MakeError(kErrTableDenied, "table " + Quoted(table) + " cannot be opened for " +
                                          HoldKindName(rule.ours) + ": " + who + " holds it with " +
                                          HoldKindName(rule.theirs));
  }
  return MakeError(kErrTableInUse, "table " + Quoted(table) + " cannot be held with " +
                                       HoldKindName(rule.ours) + " while " + who +
                                       " has it open for " + HoldKindName(rule.theirs));
}

}  // namespace parvex::engine::backend
