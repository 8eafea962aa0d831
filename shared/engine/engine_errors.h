// The engine's error numbers. Texts live beside them in the engine's one table
// (platform/engine/errors.cc); MessageText(number) gives the generic text, while a thrown
// parvex::Error carries a description that also names the path, table, record, page or holder.
#pragma once

#include <cstdint>

namespace parvex::engine {

enum ErrorNumber : int32_t {
  kErrFileNotFound = 6001,      // no such file (names the path as given and as resolved)
  kErrNotADatabase = 6002,      // not one of our databases: empty, truncated, garbage, foreign
  kErrIsDirectory = 6003,       // the path names a directory
  kErrAccessDenied = 6004,      // the user may not read or write the file or its folder
  kErrDatabaseExclusive = 6005, // another user holds the database exclusively
  kErrTableNotFound = 6006,     // no such table
  kErrTableInUse = 6007,        // a table share hold conflicts (names the holder)
  kErrNoCurrentRecord = 6008,   // no current record
  kErrPageLocked = 6009,        // the page is locked by another user (names page and holder)
  kErrChangedByOther = 6010,    // another user committed this record since the edit began
  kErrNoEdit = 6011,            // Update or a field put without a pending edit
  kErrValueTooLong = 6012,      // text longer than the field's size
  kErrZeroLength = 6013,        // the field does not accept zero-length text
  kErrNullNotAllowed = 6014,    // the field does not accept Null
  kErrInvalidArgument = 6015,   // an option, type or action the engine does not know
  kErrItemNotFound = 6016,      // no field at that position
  kErrObjectClosed = 6017,      // the object is Nothing or closed
  kErrPathAmbiguous = 6018,     // two entries match a path component without regard to case
  kErrDriveNotMapped = 6019,    // a drive letter with no mapping
  kErrIo = 6020,                // an operating-system failure (names the call and errno text)
  kErrCorrupt = 6021,           // the database fails an integrity check
  kErrBusy = 6022,              // the file stayed busy past the engine's short wait
  kErrReadOnly = 6023,          // a write on a database or recordset opened read-only
  kErrInvalidText = 6024,       // text that is not valid UTF-8
  kErrTableDenied = 6025,       // reading or writing refused by another user's table hold
  kErrLockFile = 6026,          // a file beside the database (the lock file, a journal, the
                                // write-ahead log) is not one the engine can trust or use
  kErrConnectionLost = 6027,    // the connection to the database server was lost (during a call)
  kErrServerUnavailable = 6028, // the database server cannot be reached, or refuses this user
  kErrUnsafeShare = 6029,       // the folder's mount cannot keep the database safe (names the
                                // mount and the option: client-side locks, WAL on a share)
  kErrShareTest = 6030,         // parvex-db share-test could not finish (no partner, no answer)
  kErrOutcomeUnknown = 6031,    // a commit may or may not have been made, and the storage could
                                // not be asked (the next Update finds out before writing)
  kErrDatabaseLinked = 6032,    // the database file has more than one name (hard links)
  kErrDatabaseMoved = 6033,     // the database file was moved or replaced while it was open
};

}  // namespace parvex::engine
