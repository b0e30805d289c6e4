#pragma once
// A detached copy of one DBVersionTable row, for a holder that reads a row,
// merges the counts of further rows into it and writes it back over a row.
#include <cstdint>

#include "platform/base/CKoError.h"
#include "tables/DBVersionTable.h"

namespace I2 {

// A plain value: its holder reads and writes the fields directly.
class DBVersionTableCursorValue {
public:
    // Copies every field of the cursor's row; the value is then initialized.
    CKoError CopyFromCursor(DBVersionTableCursor& cursor);
    // Sets every field of the cursor's row from the value; the holder writes
    // the row with the cursor's UpdateRecord.
    CKoError CopyToCursor(DBVersionTableCursor& cursor);
    // Adds the row's modified, deleted and added counts to the value's, and
    // takes its total count unless the row's flags have bit 3 set.
    CKoError UpdateValues(DBVersionTableCursor& cursor);
    // The value is no longer initialized; its fields stay as they are.
    void Reset() { initialized = false; }

    bool initialized = false;
    uint16_t IdxFlags = 0;
    uint32_t BirthImage = 0;
    uint32_t DeathImage = 0;
    uint32_t NodeId = 0;
    uint32_t ParentNodeId = 0;
    uint32_t NameId = 0;
    uint32_t Flags = 0;
    uint32_t AfileId = 0;
    uint64_t VersionId = 0;
    uint64_t OrderBy = 0;
    uint64_t TotalCount = 0;
    uint64_t ModifiedCount = 0;
    uint64_t DeletedCount = 0;
    uint64_t AddedCount = 0;
    uint64_t Offset = 0;
    char VersionGuid[16] = {};

private:
    // The cursor stands on a row of the one table layout this value mirrors
    // (and, when needed, the value holds a row).
    CKoError CheckCursor(DBVersionTableCursor& cursor, bool needInitialized) const;
};

}  // namespace I2
