// What a neighbour who may write a shared folder, but not the database in it, could put beside
// the database to change it if the file were used: a hot journal, or a write-ahead log, that
// gives record 1 the value "EVIL". Made with plain SQLite from a copy of the database in a
// scratch folder the caller names; the caller puts the bytes where the attack would. The
// database is one of parvex's (table 1's records, field 0).
#pragma once

#include <string>

namespace parvex::testing {

// A journal keeps pages as they were before the change it undoes: this one is made from a copy
// whose record 1 reads "EVIL", by a transaction that wrote its pages and never ended.
std::string EvilJournal(const std::string& db, const std::string& scratch);

// A log whose pages give record 1 the value "EVIL".
std::string EvilLog(const std::string& db, const std::string& scratch);

}  // namespace parvex::testing
