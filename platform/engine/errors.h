// Building the engine's errors. Every failure leaves the engine as a parvex::Error whose number
// comes from shared/engine/engine_errors.h and whose description is the number's generic text
// followed by what and which (path, table, record, page, holder). errno and SQLite result codes
// become engine errors here and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/engine/engine_errors.h"
#include "shared/error.h"

struct sqlite3;

namespace parvex::engine::detail {

// A name (path, table, field) as error texts quote it: 'name'.
std::string Quoted(std::string_view name);

// "<generic text>: <detail>" (or the generic text alone when detail is empty).
parvex::Error MakeError(int32_t number, std::string_view detail);

// The one errno helper: call names the system call, subject the file or object. explanation,
// when given, says what the failure means for the user in place of the subject alone.
parvex::Error ErrnoError(std::string_view call, std::string_view subject, int err,
                         std::string_view explanation = {});

// A SQLite result code (with the connection's message when db is given).
parvex::Error SqliteError(int rc, sqlite3* db, std::string_view what);

}  // namespace parvex::engine::detail
