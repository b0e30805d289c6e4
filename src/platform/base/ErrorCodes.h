#pragma once
// The one list of result codes the library returns as a CKoError's error
// number. Values are part of the interface with the host and never change;
// a new code gets a line here with its meaning.
//
// POSIX numbers keep their POSIX meaning; the record store's own codes
// (2, 2002, 2021, 2030-2041) are the values of TTableError and are passed on
// unchanged where a table operation fails.
#include <cstdint>

namespace I2::ErrorCode {

// POSIX numbers the library uses with its own meaning.
inline constexpr int kNotFound = 2;            // ENOENT: no such record, file or entry; also an empty
                                               // job or archive-file table when its largest id is sought
inline constexpr int kOutOfMemory = 12;        // ENOMEM: a buffer could not be grown
inline constexpr int kCatalogUpdateFailed = 14;  // a job record could not be marked cataloged
inline constexpr int kInvalidArgument = 22;    // EINVAL: bad argument, inconsistent or damaged data
inline constexpr int kNoData = 61;             // ENODATA: nothing to answer (empty selection, no tree)

// The system's own codes.
inline constexpr int kGeneralFailure = 1001;   // an operation failed; the message says why
inline constexpr int kQuitRequested = 1003;    // the job's quit flag was set
inline constexpr int kViewExists = 1004;       // Create on a path that already holds a view
inline constexpr int kCopyLookupFailure = 1005;  // table scan, look-up or creation failed during a copy
inline constexpr int kRequiresUpgrade = 1008;  // the view or one of its tables needs an upgrade
inline constexpr int kRenumberRevertFailed = 1012;  // undoing a version renumbering failed
inline constexpr int kJobNotValid = 1014;      // job not valid after extent validation, or its
                                               // record could not be marked as failing it
inline constexpr int kLargestIdUnreadable = -1;  // the largest job or archive-file id cannot be read
                                                 // (an empty table included)

// Record-store codes (the values of TTableError).
inline constexpr int kDuplicateKey = 2;        // a unique index already holds the key
inline constexpr int kNoRecord = 2002;         // not found, end of records, empty table
inline constexpr int kTableNeedsUpgrade = 2021;  // the file's table version is below the class's
inline constexpr int kIndexCorrupted = 2022;   // a table index is damaged
inline constexpr int kFileMissing = 2030;      // a file of the table does not exist
inline constexpr int kFileDamaged = 2031;      // a file is unreadable or does not match its schema
inline constexpr int kVersionTooNew = 2032;    // the file's table version is above the class's;
                                               // also a view's stored version above the code's
inline constexpr int kReadOnly = 2033;         // a write through a handle opened for reading
inline constexpr int kInUse = 2034;            // held by another process, or open here
inline constexpr int kNotOpen = 2035;          // the table object has no open file
inline constexpr int kIoError = 2036;          // the engine or the file system failed (disk full...)
inline constexpr int kDamagedRecord = 2037;    // a stored record does not match its own lengths
inline constexpr int kExists = 2038;           // Create on a path whose files exist
inline constexpr int kUpgradeQuit = 2039;      // an upgrade stopped on its quit flag
inline constexpr int kBadArgument = 2040;      // bad index, key, record or schema; cursor not on a record
inline constexpr int kIndexSuspended = 2041;   // an index look-up while index maintenance is suspended

}  // namespace I2::ErrorCode
