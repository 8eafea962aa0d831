// The kind of storage of the file backend (backend/kind.h): a drive mapped to an absolute folder,
// and every POSIX path, is a folder of SQLite files. Its one option of a new database is the
// journal: "delete", the rollback journal with full sync (the default, and the one for a shared
// folder), or "wal", the write-ahead log, for databases that only one host's processes use.
#pragma once

#include <string>

#include "platform/engine/backend/backend.h"

namespace parvex::engine::file {

inline constexpr char kJournalOption[] = "journal";

// The row of the table of kinds (platform/engine/kinds.def).
const backend::Kind& FolderKind();

// Whether plan asks for the write-ahead log.
bool WalJournal(const backend::CreatePlan& plan);

// A database's journal mode (SQLite's name: "delete", "wal", ...) as Description::storage says
// it.
std::string JournalText(const std::string& mode);

}  // namespace parvex::engine::file
