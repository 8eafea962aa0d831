// The engine's one table of error texts.
#include "platform/engine/backend/errors.h"

#include <cerrno>
#include <cstring>

#include "shared/engine/engine.h"

namespace parvex::engine {
namespace {

// The text points at a string literal, so a row owns no memory and the table can be built at
// compile time.
struct ErrorText {
  int32_t number;
  const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {kErrFileNotFound, "Database file not found"},
    {kErrNotADatabase, "The file is not a parvex database"},
    {kErrIsDirectory, "The path names a folder, not a database file"},
    {kErrAccessDenied, "Access denied"},
    {kErrDatabaseExclusive, "The database is opened exclusively by another user"},
    {kErrTableNotFound, "No such table"},
    {kErrTableInUse, "The table is in use by another user"},
    {kErrNoCurrentRecord, "No current record"},
    {kErrPageLocked, "The page is locked by another user"},
    {kErrChangedByOther, "The record was changed by another user since the edit began"},
    {kErrNoEdit, "No edit in progress"},
    {kErrValueTooLong, "The text is too long for the field"},
    {kErrZeroLength, "The field does not accept zero-length text"},
    {kErrNullNotAllowed, "The field does not accept Null"},
    {kErrInvalidArgument, "Invalid argument"},
    {kErrItemNotFound, "Item not found in this collection"},
    {kErrObjectClosed, "The object is closed or was never set"},
    {kErrPathAmbiguous, "The path is ambiguous"},
    {kErrDriveNotMapped, "The drive letter is not mapped"},
    {kErrIo, "Operating-system error"},
    {kErrCorrupt, "The database is damaged"},
    {kErrBusy, "The database file stayed busy"},
    {kErrReadOnly, "The database or recordset is read-only"},
    {kErrInvalidText, "The text is not valid UTF-8"},
    {kErrTableDenied, "Another user's hold on the table refuses this access"},
    {kErrLockFile, "A file beside the database cannot be used"},
    {kErrConnectionLost, "The connection to the database server was lost"},
    {kErrServerUnavailable, "The database server cannot be reached"},
    {kErrUnsafeShare, "The shared folder cannot keep the database safe"},
    {kErrShareTest, "The share test could not finish"},
    {kErrOutcomeUnknown, "The outcome of the commit is not known"},
    {kErrDatabaseLinked, "The database file has more than one name"},
    {kErrDatabaseMoved, "The database file was moved or replaced while it was open"},
};

}  // namespace

// Scans the table from the top, so the first row with the number wins. A number without a row
// gives an empty text rather than a failure, and a description built on it then starts with ": ".
std::string MessageText(int32_t number) {
  for (const ErrorText& e : kErrorTexts) {
    if (e.number == number) return e.text;
  }
  return {};
}

namespace backend {

std::string Quoted(std::string_view name) {
  std::string out = "'";
  out += name;
  out += '\'';
  return out;
}

parvex::Error MakeError(int32_t number, std::string_view detail) {
  std::string description = MessageText(number);
  if (!detail.empty()) {
    description += ": ";
    description += detail;
  }
  return parvex::Error(number, std::move(description));
}

// The ": " is added even when detail is empty, unlike in the overload above. finish is moved into
// the error and is not run here.
parvex::Error MakeError(int32_t number, std::string_view detail, std::function<std::string()> finish) {
  std::string description = MessageText(number);
  description += ": ";
  description += detail;
  return parvex::Error(number, std::move(description), std::move(finish));
}

// Takes the error code as an argument, so a caller can save errno before other calls overwrite it.
// For example, call "open", subject "/srv/a" and EACCES give "Access denied: /srv/a (open:
// Permission denied (EACCES))".
parvex::Error ErrnoError(std::string_view call, std::string_view subject, int err,
                         std::string_view explanation) {
  int32_t number = kErrIo;
  // ENOTDIR counts as not found because a path that runs through a non-folder cannot lead to a
  // file. Codes not listed keep kErrIo, and the detail still names them.
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      number = kErrAccessDenied;
      break;
    case ENOENT:
    case ENOTDIR:
      number = kErrFileNotFound;
      break;
    case EISDIR:
      number = kErrIsDirectory;
      break;
    default:
      break;
  }
  std::string detail(explanation.empty() ? subject : explanation);
  detail += " (";
  detail += call;
  detail += ": ";
  detail += ErrnoText(err);
  detail += ")";
  return MakeError(number, detail);
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // The symbolic name comes from a glibc extension that returns null for a code it does not know;
  // such a code is written as "errno 9999" instead.
  const char* name = strerrorname_np(err);
  text += " (";
  text += name != nullptr ? name : "errno " + std::to_string(err);
  text += ")";
  return text;
}

std::string DetailOf(const parvex::Error& e) {
  const std::string prefix = MessageText(e.Number()) + ": ";
  const std::string& d = e.Description();
  // rfind with position 0 matches only at the very start. "Access denied: /srv/a" gives "/srv/a",
  // while a bare "Access denied" lacks the ": " and comes back whole.
  return d.rfind(prefix, 0) == 0 ? d.substr(prefix.size()) : d;
}

}  // namespace backend
}  // namespace parvex::engine
