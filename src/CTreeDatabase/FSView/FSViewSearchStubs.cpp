// FSView: stub resolution. A stub version's stub record names, by version
// GUID, the data version that holds its data; the stored copies of that data
// are the data version's own location, its location records, and the
// location records flagged as stub data that the stubs referring to it carry.
#include <cstring>
#include <stdexcept>

#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;
using Utils::TestBit;

namespace {

constexpr size_t kGuidBytes = 16;

CKoError NoGuid(const FXCodeLocation& where) {
    return FXErrorUtil::ErrorErrNo(where, kInvalidArgument, "Data version GUID is NULL");
}

}  // namespace

// Calls `visit` on each stub record referring to the data version, in
// ascending stub version id, until it fails; a walk cut short by a read
// error fails too.
template <class Visit>
CKoError FSView::ForEachStubOfDataVersion(const char* dataVersionGuid, Visit&& visit) {
    StubTableCursor stub = m_stubTable.SearchByVersionGuidId(dataVersionGuid, kGuidBytes, 0, TTableGreaterOrEqual);
    for (; stub.IsOK(); stub++) {
        uint64_t length = 0;
        if (memcmp(stub.GetDataVersionGuid(length), dataVersionGuid, kGuidBytes) != 0) return CKoError::Success();
        CKoError err = visit(stub);
        if (err.IsError()) return err;
    }
    return ScanEnd(stub, "StubTable");
}

CKoError FSView::MarkAllStubsAsNotResolvedForGUID(const char* dataVersionGuid, const std::string& guidText,
                                                  const std::string& path) try {
    if (dataVersionGuid == nullptr) return NoGuid(FX_LOC);
    return ForEachStubOfDataVersion(dataVersionGuid, [&](StubTableCursor& stub) {
               // A stub not resolved already needs no write.
               if (stub.GetStubType() == StubType::NOT_RESOLVED) return CKoError::Success();
               stub.SetStubType(StubType::NOT_RESOLVED);
               const int rc = stub.UpdateRecord();
               if (rc == TTableOk) return CKoError::Success();
               return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                              "Failed to update Stub record for Version GUID [%s] path [%s] "
                                              "error code = %d",
                                              guidText.c_str(), path.c_str(), rc);
           })
        .Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::getExistingDataRecordsForStub(VERSIONTYPE stubVersionId,
                                               std::vector<TAfileOffsetHolder>& copies) try {
    LocationTableCursor location = m_locationTable.SearchByVersionAfileOffset(stubVersionId, 0, 0, TTableGreaterOrEqual);
    for (; location.IsOK() && location.GetVersionId() == stubVersionId; location++) {
        if (TestBit(location.GetFlags(), LocationFlag::STUB_DATA)) {
            copies.emplace_back(location.GetAfileId(), location.GetOffset());
        }
    }
    if (location.IsOK()) return CKoError::Success();
    return ScanEnd(location, "LocationTable").Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError FSView::findRecordForResolve(const char* dataVersionGuid, VersionTableCursor& cursor,
                                      std::vector<TAfileOffsetHolder>& copies) try {
    if (dataVersionGuid == nullptr) return NoGuid(FX_LOC);
    CKoError err = ForEachStubOfDataVersion(dataVersionGuid, [&](StubTableCursor& stub) {
        return getExistingDataRecordsForStub(stub.GetVersionId(), copies);
    });
    if (err.IsError()) return err.Push(FX_LOC);

    cursor = m_versionTable.SearchByVersionGuid(dataVersionGuid, kGuidBytes, TTableEqual);
    if (!cursor.IsOK()) return CKoError::Success();
    uint64_t length = 0;
    if (memcmp(cursor.GetVersionGuid(length), dataVersionGuid, kGuidBytes) != 0) {
        cursor.SetErrorCode(TTableNoRecord);
        return CKoError::Success();
    }
    const VERSIONTYPE versionId = cursor.GetVersionId();
    copies.emplace_back(cursor.GetAfileId(), cursor.GetOffset());
    if (!TestBit(cursor.GetIdxFlags(), VersionIdxFlag::HAS_LOCATIONS)) return CKoError::Success();
    // Every location record of the data version holds its data, whatever
    // its flags.
    LocationTableCursor location = m_locationTable.SearchByVersionAfileOffset(versionId, 0, 0, TTableGreaterOrEqual);
    for (; location.IsOK() && location.GetVersionId() == versionId; location++) {
        copies.emplace_back(location.GetAfileId(), location.GetOffset());
    }
    if (location.IsOK()) return CKoError::Success();
    return ScanEnd(location, "LocationTable").Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
