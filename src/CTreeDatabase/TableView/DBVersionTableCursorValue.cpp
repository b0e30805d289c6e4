/*
 * Copies one DBVersionTable row between a cursor and this detached value, and merges later rows'
 * counts into it. Every method first passes CheckCursor, which refuses a cursor that is not OK,
 * has no table, or stands on a table version other than 2. Writing back and merging also refuse a
 * value that holds no row yet. CopyFromCursor alone sets initialized, so the needed order is
 * CopyFromCursor, then any number of UpdateValues, then CopyToCursor.
 */
#include "CTreeDatabase/TableView/DBVersionTableCursorValue.h"

#include <cstring>

#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// The table version whose rows the value mirrors field for field.
constexpr uint32_t kMirroredTableVersion = 2;
// Flags bit of a row whose total count is not taken over by UpdateValues.
constexpr uint32_t kKeepTotalCountBit = 3;

}  // namespace

CKoError DBVersionTableCursorValue::CheckCursor(DBVersionTableCursor& cursor, bool needInitialized) const {
    // The message names the CopyCursor check only for callers that need an initialized value, even
    // when the cursor is the cause.
    if (!cursor.IsOK() || cursor.GetTable() == nullptr || (needInitialized && !initialized)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "%s",
                                       needInitialized
                                           ? "DB Version table cursor not valid or the CopyCursor not initialized"
                                           : "DB Version table cursor not valid");
    }
    const uint32_t version = cursor.GetTable()->GetCurrentTableVersion();
    // Fields are copied one by one as laid out in version 2, so a row of any other layout is
    // refused rather than copied field for field.
    if (version != kMirroredTableVersion) {
        return FXErrorUtil::ErrorErrNo(
            FX_LOC, kGeneralFailure,
            "Cursor's table version [%u] not supported for CopyCursorValue. Supported version is [%u]", version,
            kMirroredTableVersion);
    }
    return CKoError::Success();
}

CKoError DBVersionTableCursorValue::CopyFromCursor(DBVersionTableCursor& cursor) {
    // Reading a row needs no earlier value, so initialization is not required here.
    CKoError err = CheckCursor(cursor, false);
    if (err.IsError()) return err.Push(FX_LOC);
    IdxFlags = cursor.GetIdxFlags();
    BirthImage = cursor.GetBirthImage();
    DeathImage = cursor.GetDeathImage();
    NodeId = cursor.GetNodeId();
    ParentNodeId = cursor.GetParentNodeId();
    NameId = cursor.GetNameId();
    VersionId = cursor.GetVersionId();
    OrderBy = cursor.GetOrderBy();
    TotalCount = cursor.GetTotalCount();
    ModifiedCount = cursor.GetModifiedCount();
    DeletedCount = cursor.GetDeletedCount();
    AddedCount = cursor.GetAddedCount();
    Flags = cursor.GetFlags();
    AfileId = cursor.GetAfileId();
    Offset = cursor.GetOffset();
    uint64_t length = 0;
    // The GUID is taken as a fixed 16 bytes; length only receives the cursor's report and is not
    // used.
    std::memcpy(VersionGuid, cursor.GetVersionGuid(length), sizeof VersionGuid);
    // Set only after every field is copied; a refused cursor leaves the value and its flag
    // untouched.
    initialized = true;
    return CKoError::Success();
}

CKoError DBVersionTableCursorValue::CopyToCursor(DBVersionTableCursor& cursor) {
    CKoError err = CheckCursor(cursor, true);
    if (err.IsError()) return err.Push(FX_LOC);
    cursor.SetIdxFlags(IdxFlags);
    cursor.SetBirthImage(BirthImage);
    cursor.SetDeathImage(DeathImage);
    cursor.SetNodeId(NodeId);
    cursor.SetParentNodeId(ParentNodeId);
    cursor.SetNameId(NameId);
    cursor.SetVersionId(VersionId);
    cursor.SetOrderBy(OrderBy);
    cursor.SetTotalCount(TotalCount);
    cursor.SetModifiedCount(ModifiedCount);
    cursor.SetDeletedCount(DeletedCount);
    cursor.SetAddedCount(AddedCount);
    cursor.SetFlags(Flags);
    cursor.SetAfileId(AfileId);
    cursor.SetOffset(Offset);
    cursor.SetVersionGuid(VersionGuid);
    return CKoError::Success();
}

CKoError DBVersionTableCursorValue::UpdateValues(DBVersionTableCursor& cursor) {
    CKoError err = CheckCursor(cursor, true);
    if (err.IsError()) return err.Push(FX_LOC);
    // Counts accumulate, for example ModifiedCount 5 plus a row's 3 gives 8.
    ModifiedCount += cursor.GetModifiedCount();
    DeletedCount += cursor.GetDeletedCount();
    AddedCount += cursor.GetAddedCount();
    // The total count is replaced, not summed. A row whose flags include 0x8 leaves the value's
    // own total.
    if (!Utils::TestBit(cursor.GetFlags(), kKeepTotalCountBit)) TotalCount = cursor.GetTotalCount();
    return CKoError::Success();
}

}  // namespace I2
