// FSView: the record reads behind the boundary-bucket rechecks of the range
// searches of its time, size and day-keyed accelerators (RangeRecheckSource).
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "platform/base/ErrorCodes.h"
#include "platform/msg/IdxMetadata.pb.h"
#include "platform/msg/XRMessageBase.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// A look-up that found its record (true), found none (false, success), or
// failed (the error).
CKoError Found(const CTreeCursorBase& cursor, const char* table, uint64_t key, bool& found) {
    // found follows whether the cursor landed on a record. A miss reported as kNoRecord is a plain
    // absence and returns success with found false. Any other cursor error becomes an error naming
    // the table and key, with found also false.
    found = cursor.IsOK();
    if (found || cursor.GetErrorCode() == static_cast<uint32_t>(kNoRecord)) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, static_cast<int>(cursor.GetErrorCode()),
                                   "Failed to read %s for [%llu], rc [%d]", table,
                                   static_cast<unsigned long long>(key), cursor.GetCTreeErrorCode());
}

}  // namespace

// Exact look-up of the version record. time is written only when the record exists and the read
// succeeded, and it is passed through SearchableTime first. On a miss or an error time is left as
// the caller had it.
CKoError FSView::RecheckModTime(uint64_t versionId, uint64_t& time, bool& found) {
    VersionTableCursor version = m_versionTable.SearchByVersionId(versionId, TTableEqual);
    CKoError err = Found(version, "VersionTable", versionId, found);
    if (!err.IsError() && found) time = SearchableTime(static_cast<int64_t>(version.GetModTime()));
    return err;
}

// Same look-up as RecheckModTime, but it returns the stored application size unchanged. size is
// untouched on a miss or an error.
CKoError FSView::RecheckAppSize(uint64_t versionId, uint64_t& size, bool& found) {
    VersionTableCursor version = m_versionTable.SearchByVersionId(versionId, TTableEqual);
    CKoError err = Found(version, "VersionTable", versionId, found);
    if (!err.IsError() && found) size = version.GetAppSize();
    return err;
}

// Two look-ups in a row: the version record, then the image record of its death image in the
// linked common view's image table. The deletion time is that image's start time. A missing
// version or a missing image gives found false with success.
CKoError FSView::RecheckDeletionTime(uint64_t versionId, uint64_t& time, bool& found) {
    VersionTableCursor version = m_versionTable.SearchByVersionId(versionId, TTableEqual);
    CKoError err = Found(version, "VersionTable", versionId, found);
    if (err.IsError() || !found) return err;
    // Without a common view the image table cannot be read. This is reported as an error, not a
    // miss, and found is cleared even though the version exists.
    if (m_commonView == nullptr) {
        found = false;
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No job view to read deleting jobs from");
    }
    const uint32_t deathImage = version.GetDeathImage();
    ImageTableCursor image = m_commonView->GetImageTable()->SearchByImageId(deathImage, TTableEqual);
    err = Found(image, "ImageTable", deathImage, found);
    if (!err.IsError() && found) time = image.GetStartTime();
    return err;
}

// Decodes the version's metadata record, and prefix picks which time comes back. A record that
// does not unserialize is an error.
CKoError FSView::RecheckMetadataTime(uint16_t prefix, uint64_t versionId, uint64_t& time, bool& found) {
    MetaDataTableCursor record = m_metaDataTable.SearchByVersionId(versionId, TTableEqual);
    CKoError err = Found(record, "MetaDataTable", versionId, found);
    if (err.IsError() || !found) return err;
    uint64_t length = 0;
    const char* bytes = record.GetValue(length);
    IdxMetadata::IdxMetaData metadata;
    err = UnserializeBinary(metadata, bytes, length);
    if (err.IsError()) return err.Push(FX_LOC);
    // The change time comes from the attributes part. It is returned as stored, without
    // SearchableTime, and found stays true.
    if (prefix == KEY_PREFIX::CHANGE_TIME) {
        time = static_cast<uint64_t>(metadata.attributes().change_time());
        return CKoError::Success();
    }
    // The creation and access times live in the owner part, which not every
    // item carries.
    found = metadata.has_owner();
    const IdxMetadata::OwnerAndTimes& owner = metadata.owner().owner_and_times();
    // Any prefix other than ACCESS_TIME, such as CREATE_TIME, takes the creation time.
    time = SearchableTime(prefix == KEY_PREFIX::ACCESS_TIME ? owner.access_time() : owner.creation_time());
    return CKoError::Success();
}

}  // namespace I2
