// Building the engine's errors: the one way for the core and every backend. Every failure leaves
// the engine as a parvex::Error whose number comes from shared/engine/engine_errors.h and whose
// description is the number's generic text (the engine's one table, errors.cc) followed by what
// and which (path, table, record, page, holder). errno becomes an engine error here and nowhere
// else; each backend maps its storage's own result codes in one helper of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shared/engine/engine_errors.h"
#include "shared/error.h"

namespace parvex::engine::backend {

// A name (path, table, field) as error texts quote it: 'name'.
std::string Quoted(std::string_view name);

// "<generic text>: <detail>" (or the generic text alone when detail is empty).
parvex::Error MakeError(int32_t number, std::string_view detail);
// The same, its description finished by `finish` when it is first read (shared/error.h).
parvex::Error MakeError(int32_t number, std::string_view detail, std::function<std::string()> finish);

// The one errno helper: call names the system call, subject the file or object. explanation,
// when given, says what the failure means for the user in place of the subject alone.
parvex::Error ErrnoError(std::string_view call, std::string_view subject, int err,
                         std::string_view explanation = {});

// An errno in words, with its name: "File exists (EEXIST)".
std::string ErrnoText(int err);

// The description of e without its number's generic text: what a caller wraps in a text of its
// own ("... cannot be read as a parvex database (<detail>)").
std::string DetailOf(const parvex::Error& e);

}  // namespace parvex::engine::backend
