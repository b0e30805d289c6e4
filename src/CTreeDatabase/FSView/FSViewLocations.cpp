// FSView: which copy of a version is usable, and whether a version is deleted.
#include <cstring>
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitMappedValue.h"
#include "Utils/BitOps.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/Md5Text.h"

namespace I2 {

using namespace ErrorCode;
using Utils::TestBit;

namespace {

constexpr size_t kGuidBytes = 16;
// These two maxima, searched with TTableLess, place the cursor on the version's highest (archive
// file, offset) location record. The loops then stop as soon as the version id changes.
constexpr uint32_t kLargestAfileId = 0xFFFFFFFFu;
constexpr uint64_t kLargestOffset = UINT64_MAX;

// Version Flags bits read here beside those FSItemFlag names.
constexpr uint32_t kVersionAcceptsNoValidOffset = Indexing::FSITEM_COPY_PREFERENCE;  // bit 12
// A version flagged with this bit whose death image is a snapshot archive file's own image is not
// served by that archive file.
constexpr uint32_t kVersionSnapshotDeath = Indexing::FSITEM_DEATH_IS_FINAL;          // bit 30
// Bits a stub's data does not carry over to the version that describes it.
constexpr uint32_t kStubOnlyBits[] = {Indexing::FSITEM_STUB, 16, Indexing::FSITEM_MIRN_GUID};

// A null bitmap admits every id; otherwise only ids set in it are admitted.
bool Admits(const Utils::BitMappedValue* bitmap, uint64_t id) { return bitmap == nullptr || bitmap->isIdSet(id); }

// The archive-file tests every place shares: found, not marked for pruning,
// the offset within the valid part, and (unless the caller accepts it)
// not invalid.
bool AfileServes(ArchiveFileTableCursor& afile, uint64_t offset, bool includeInvalid) {
    // The offset may equal the valid offset: with a valid offset of 500, offset 500 serves and 501
    // does not.
    if (!afile.IsOK()) return false;
    if (!includeInvalid && (afile.GetFlags() & AfileFlag::INVALID) != 0) return false;
    if ((afile.GetIdxFlags() & AfileIdxFlag::PRUNE_MARK) != 0) return false;
    return offset <= afile.GetValidOffset();
}

// An archive file flagged NO_VALID_OFFSET still serves a version only when the version carries the
// copy-preference bit.
bool NoValidOffsetAccepted(ArchiveFileTableCursor& afile, uint32_t versionFlags) {
    return (afile.GetFlags() & AfileFlag::NO_VALID_OFFSET) == 0 || TestBit(versionFlags, kVersionAcceptsNoValidOffset);
}

}  // namespace

// First tests the version's own archive file and offset, then falls back to its location records.
// With applyLocationToVersion, the fallback rewrites the cursor to the chosen record; otherwise
// the choice goes to a scratch record and the cursor is untouched. Without a common view, or on a
// runtime_error, the answer is false.
bool FSView::HasValidLocation(VersionTableCursor& version, const LocationFilters& filters) try {
    if (m_commonView == nullptr) return false;
    const uint32_t afileId = version.GetAfileId();
    const uint64_t offset = version.GetOffset();
    // An archive file the bitmap leaves out is not looked up; the location records may still hold
    // an admitted copy.
    if (Admits(filters.afileBitmap, afileId)) {
        ArchiveFileTableCursor afile = m_commonView->GetArchiveFileTable()->SearchByAfileId(afileId, TTableEqual);
        if (afile.IsOK()) {
            const uint32_t flags = version.GetFlags();
            const uint16_t idxFlags = version.GetIdxFlags();
            const bool snapshotDeath = (afile.GetFlags() & AfileFlag::SNAP) != 0 &&
                                       TestBit(flags, kVersionSnapshotDeath) &&
                                       afile.GetImageId() == version.GetDeathImage();
            // Large-file versions need includeFakeAndFailed, and extent-metadata versions need
            // includeIdxFlag9. Otherwise the version's own copy does not count, though a location
            // record may.
            const bool usable = AfileServes(afile, offset, filters.includeInvalidAfiles) &&
                                (!TestBit(idxFlags, VersionIdxFlag::LARGE_FILE) || filters.includeFakeAndFailed) &&
                                (!TestBit(idxFlags, VersionIdxFlag::EXTENT_METADATA) || filters.includeIdxFlag9) &&
                                !snapshotDeath && NoValidOffsetAccepted(afile, flags);
            if (usable) return true;
        }
    }
    // When the version's own copy passes, true is returned before this point, so the cursor is
    // never rewritten in that case.
    if (filters.applyLocationToVersion) return HasValidLocationRecord(version, filters);
    LocationRecordInfo info;
    return HasValidLocationRecord(info, version, filters);
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return false;
}

// Any archive file qualifies and the cursor is never rewritten. Large-file versions are let
// through unless IsPlaceholderVersion marks them as placeholders.
bool FSView::HasUsableCopy(VersionTableCursor& version) {
    LocationFilters filters(nullptr);
    filters.applyLocationToVersion = false;
    const uint16_t idxFlags = version.GetIdxFlags();
    filters.includeFakeAndFailed =
        TestBit(idxFlags, VersionIdxFlag::LARGE_FILE) && !IsPlaceholderVersion(idxFlags, version.GetModTime());
    return HasValidLocation(version, filters);
}

// Picks the best location record passing the filters, preferring the highest archive file id and,
// within it, the highest offset. It fills info and reports whether an archive file was chosen.
bool FSView::HasValidLocationRecord(LocationRecordInfo& info, VersionTableCursor version,
                                    const LocationFilters& filters) {
    if (!TestBit(version.GetIdxFlags(), VersionIdxFlag::HAS_LOCATIONS) || m_commonView == nullptr) {
        // Without the HAS_LOCATIONS bit or a common view, nothing is scanned, and the answer
        // depends only on what info already held.
        return info.afileId != 0;
    }
    const uint64_t versionId = version.GetVersionId();
    const uint32_t versionFlags = version.GetFlags();
    ArchiveFileTable& afiles = *m_commonView->GetArchiveFileTable();
    for (LocationTableCursor loc =
             m_locationTable.SearchByVersionAfileOffset(versionId, kLargestAfileId, kLargestOffset, TTableLess);
         loc.IsOK() && loc.GetVersionId() == versionId; loc++) {
        const uint32_t afileId = loc.GetAfileId();
        // Records come in descending (archive file, offset): nothing below
        // the best archive file so far can replace it.
        if (info.afileId != 0 && afileId < info.afileId) break;
        const uint16_t flags = loc.GetFlags();
        // Records with the location mark are skipped whatever the filters say.
        if (TestBit(flags, LocationFlag::LOCATION_MARK)) continue;
        if (TestBit(flags, LocationFlag::LARGE_FILE) && !filters.includeFakeAndFailed) continue;
        // Used by stub restore, so only records holding a stub's data can be chosen.
        if (filters.stubDataOnly && !TestBit(flags, LocationFlag::STUB_DATA)) continue;
        if (!Admits(filters.afileBitmap, afileId)) continue;
        if (TestBit(flags, LocationFlag::FAILED_OBJECT) && !filters.includeFakeAndFailed) continue;
        if (TestBit(flags, LocationFlag::EXTENT_METADATA) && !filters.includeIdxFlag9) continue;
        const uint64_t offset = loc.GetOffset();
        ArchiveFileTableCursor afile = afiles.SearchByAfileId(afileId, TTableEqual);
        if (!AfileServes(afile, offset, filters.includeInvalidAfiles) || !NoValidOffsetAccepted(afile, versionFlags)) {
            continue;
        }
        // With records (7,900), (7,400), (5,100) all passing, (7,900) is chosen first, (7,400)
        // does not replace it, and archive file 5 ends the scan. If (7,900) failed the tests,
        // (7,400) would be chosen.
        if (afileId > info.afileId || (afileId == info.afileId && offset > info.offset)) {
            info.afileId = afileId;
            info.afileNumber = afile.GetAfileNumber();
            info.offset = offset;
            info.aGroup = afile.GetAGroup();
            info.locationFlags = flags;
            info.isStubData = TestBit(flags, LocationFlag::STUB_DATA);
        }
    }
    // Archive file id 0 doubles as "none chosen", so a record in archive file 0 can never be
    // reported.
    return info.afileId != 0;
}

// Chooses a location record as above and writes it into the cursor: archive file, offset, flags
// and, for stub data, the data version's GUID. Returns false, leaving the cursor unchanged, when
// no record passes or a runtime_error occurs.
bool FSView::HasValidLocationRecord(VersionTableCursor& version, const LocationFilters& filters) try {
    LocationRecordInfo info;
    if (!HasValidLocationRecord(info, version, filters)) return false;
    version.SetAfileId(info.afileId);
    version.SetOffset(info.offset);
    uint32_t flags = version.GetFlags();
    // A stub's record describes the data version, so the GUID comes from the stub table row. If
    // that row is missing, the failure is logged and an all-zero GUID is set, while the record is
    // still reported as valid.
    if (info.isStubData) {
        StubTableCursor stub = m_stubTable.SearchByVersionId(version.GetVersionId(), TTableEqual);
        if (stub.IsOK()) {
            uint64_t length = 0;
            char guid[kGuidBytes];
            // Exactly 16 bytes are copied; the length the stub row reports is not checked.
            memcpy(guid, stub.GetDataVersionGuid(length), kGuidBytes);
            version.SetVersionGuid(guid);
        } else {
            uint64_t length = 0;
            char text[2 * kGuidBytes + 1];
            Utils::md5_bytes_to_str(version.GetVersionGuid(length), text);
            LogAt(-1, __PRETTY_FUNCTION__, "Unable to find Data Version GUID for stub version GUID:[%s]", text);
            const char zero[kGuidBytes] = {};
            version.SetVersionGuid(zero);
        }
        for (uint32_t bit : kStubOnlyBits) Utils::ClearBit(flags, bit);
    }
    // Bits mapped from location flags are replaced from the chosen record; all other version flag
    // bits are kept.
    SetVersionFlagsFromLocation(info.locationFlags, flags);
    // The extent-metadata index bit is only ever set here, never cleared, so a version that
    // already had it keeps it.
    if (TestBit(info.locationFlags, LocationFlag::EXTENT_METADATA)) {
        uint16_t idxFlags = version.GetIdxFlags();
        Utils::SetBit(idxFlags, VersionIdxFlag::EXTENT_METADATA);
        version.SetIdxFlags(idxFlags);
    }
    // Flags are written last, after the stub-only bits are cleared and the location bits are
    // mapped.
    version.SetFlags(flags);
    return true;
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return false;
}

// Stricter than the version test: invalid archive files never count, and NO_VALID_OFFSET rules an
// archive file out with no version bit to override it.
bool FSView::HasValidLocation(FSExtentTableCursor& extent, const Utils::BitMappedValue* afiles) try {
    if (m_commonView == nullptr) return false;
    const uint32_t afileId = extent.GetAfileId();
    if (!Admits(afiles, afileId)) return false;
    ArchiveFileTableCursor afile = m_commonView->GetArchiveFileTable()->SearchByAfileId(afileId, TTableEqual);
    return AfileServes(afile, extent.GetOffset(), false) && (afile.GetFlags() & AfileFlag::NO_VALID_OFFSET) == 0;
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return false;
}

// True unless some usable copy of the version sits in an archive file the bitmap leaves out. Aged
// archive files are ignored. A null bitmap, a missing common view or a runtime_error also give
// true.
bool FSView::AreAllValidLocationsInFilter(VersionTableCursor& version, const Utils::BitMappedValue* afiles) try {
    if (afiles == nullptr || m_commonView == nullptr) return true;
    ArchiveFileTable& table = *m_commonView->GetArchiveFileTable();
    // A usable copy (aged ones included) whose archive file the bitmap
    // leaves out.
    auto outside = [&](uint32_t afileId, uint64_t offset) {
        ArchiveFileTableCursor afile = table.SearchByAfileId(afileId, TTableEqual);
        return AfileServes(afile, offset, false) && (afile.GetFlags() & AfileFlag::AGED) == 0 &&
               !afiles->isIdSet(afileId);
    };
    // The version's own copy is checked first. For a deleted version, or one without the
    // HAS_LOCATIONS bit, that is the only copy examined.
    if (outside(version.GetAfileId(), version.GetOffset())) return false;
    if (IsDeletedVersion(version, nullptr)) return true;
    if (!TestBit(version.GetIdxFlags(), VersionIdxFlag::HAS_LOCATIONS)) return true;
    const uint64_t versionId = version.GetVersionId();
    for (LocationTableCursor loc =
             m_locationTable.SearchByVersionAfileOffset(versionId, kLargestAfileId, kLargestOffset, TTableLess);
         loc.IsOK() && loc.GetVersionId() == versionId; loc++) {
        if (outside(loc.GetAfileId(), loc.GetOffset())) return false;
    }
    return true;
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return true;
}

bool FSView::IsVersionInSubclient(VersionTableCursor& version, const char* appGuid) {
    // Compares the first 16 bytes of the version's birth image app GUID. A missing image or a null
    // appGuid gives false.
    if (m_commonView == nullptr || appGuid == nullptr) return false;
    ImageTableCursor image = m_commonView->GetImageTable()->SearchByImageId(version.GetBirthImage(), TTableEqual);
    if (!image.IsOK()) return false;
    uint64_t length = 0;
    return memcmp(image.GetAppGuid(length), appGuid, kGuidBytes) == 0;
}

// Deleted means the version's death image, if admitted by images, is a committed image. A failed
// image lookup reads as not deleted.
bool FSView::IsDeletedVersion(VersionTableCursor& version, const Utils::BitMappedValue* images) {
    bool deleted = false;
    (void)DeletionCommitted(version, images, deleted);  // a test without an error path: unreadable is "not deleted"
    return deleted;
}

CKoError FSView::DeletionCommitted(VersionTableCursor& version, const Utils::BitMappedValue* images, bool& deleted) {
    deleted = false;
    const uint32_t death = version.GetDeathImage();
    // Death image 0 marks a live version. A death image outside the bitmap, or a missing common
    // view, also reads as not deleted and is not an error.
    if (death == 0 || !Admits(images, death) || m_commonView == nullptr) return CKoError::Success();
    ImageTableCursor image = m_commonView->GetImageTable()->SearchByImageId(death, TTableEqual);
    // A missing image record gives "not deleted" without error; only other lookup failures are
    // errors, with deleted left false.
    if (!image.IsOK() && image.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure,
                                       "ERROR: unable to lookup image [%u], error code [%d] ctree error [%d]", death,
                                       static_cast<int>(image.GetErrorCode()), image.GetCTreeErrorCode());
    }
    // A deletion counts once the job that recorded it has committed.
    deleted = image.IsOK() && (image.GetFlags() & ImageFlag::COMMITTED) != 0;
    return CKoError::Success();
}

// True when the version is deleted within imagesA but not within imagesB. The first version of the
// same node met from orderBy onward whose birth image is in imagesB and committed must also be
// alive in imagesB: no death image, or one outside imagesB. Versions born outside imagesB or in
// uncommitted images are passed over.
bool FSView::IsMarkedDeletedVersion(VersionTableCursor& version, int orderBy, const Utils::BitMappedValue& imagesA,
                                    const Utils::BitMappedValue& imagesB) {
    if (!IsDeletedVersion(version, &imagesA)) return false;
    if (IsDeletedVersion(version, &imagesB)) return false;
    const uint32_t nodeId = version.GetNodeId();
    // The scan below searches this same version table, so its position is saved here and restored
    // before returning.
    if (m_versionTable.SaveContext(&version) != TTableOk) {
        LogAt(-1, __PRETTY_FUNCTION__, "Failed to save context");
        return false;
    }
    ImageTable& images = *m_commonView->GetImageTable();
    bool result = false;
    // Widened with its sign: -1 starts at the node's newest version.
    const auto start = static_cast<uint64_t>(static_cast<int64_t>(orderBy));
    for (VersionTableCursor other = m_versionTable.SearchByNodeOrderBy(nodeId, start, TTableLessOrEqual);
         other.IsOK() && other.GetNodeId() == nodeId; other++) {
        const uint32_t birth = other.GetBirthImage();
        if (!imagesB.isIdSet(birth)) continue;
        ImageTableCursor image = images.SearchByImageId(birth, TTableEqual);
        if (!image.IsOK() || (image.GetFlags() & ImageFlag::COMMITTED) == 0) continue;
        const uint32_t death = other.GetDeathImage();
        // Only the first qualifying version decides. If its death image is in imagesB, the result
        // is false even if a later version would pass.
        result = death == 0 || !imagesB.isIdSet(death);
        break;
    }
    // A failed restore is only logged; the result still stands.
    if (m_versionTable.RestoreContext(&version) != TTableOk) LogAt(-1, __PRETTY_FUNCTION__, "Failed to restore context");
    return result;
}

// Keeps those archive-file accelerator keys, cut to 32 bits and in the accelerator's order, that
// appear as keys in snapAfiles. afiles is cleared first, so on any error it is left empty.
CKoError FSView::GetValidSnapAfiles(std::vector<uint32_t>& afiles, ValidSnapAfilesInDbMap_t& snapAfiles) try {
    afiles.clear();
    std::vector<uint64_t> keys;
    CKoError err = ImageAcceleratorKeys(keys);
    if (err.IsError()) return err.Push(FX_LOC);
    for (uint64_t key : keys) {
        const auto afileId = static_cast<uint32_t>(key);
        if (snapAfiles.count(afileId) != 0) afiles.push_back(afileId);
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// Needs the cache and refuses while the IMAGE accelerator is rebuilding; the keys are read from
// the archive-file accelerator.
CKoError FSView::ImageAcceleratorKeys(std::vector<uint64_t>& keys) {
    CKoError err = RequireCache(FX_LOC);
    if (err.IsError()) return err;
    err = m_cache->CheckNotRebuilding(FSAccelName::IMAGE);
    if (err.IsError()) return err.Push(FX_LOC);
    // The accelerator's files only: ids still in its write cache are not seen.
    return m_cache->GetArchiveFileAccelerator().GetKeys(keys);
}

void FSView::SetLocationFlagsFromVersion(const uint32_t& versionFlags, uint16_t& locationFlags) {
    // Only ORs bits in: location bits already set stay set even when the version flags no longer
    // map to them.
    locationFlags = static_cast<uint16_t>(locationFlags | MapVersionToLocationFlags(versionFlags));
}

void FSView::SetVersionFlagsFromLocation(const uint32_t& locationFlags, uint32_t& versionFlags) {
    // Every bit in LOCATION_MAPPED_VERSION_FLAGS is cleared, then set from the location flags. All
    // other version bits pass through unchanged.
    versionFlags = (versionFlags & ~LOCATION_MAPPED_VERSION_FLAGS) | MapLocationToVersionFlags(locationFlags);
}

void FSView::UpdateVersionFlags(const uint32_t& source, uint32_t& target) {
    // These four bits are made to match source exactly, whether set or clear. No other bit of
    // target is touched.
    for (uint32_t bit : {Indexing::FSITEM_TAKEOVER_LOCATION, Indexing::FSITEM_FAILED_OBJECT,
                         Indexing::FSITEM_DEATH_IS_FINAL, Indexing::FSITEM_TAKEOVER_COPIED}) {
        if (TestBit(source, bit)) {
            Utils::SetBit(target, bit);
        } else {
            Utils::ClearBit(target, bit);
        }
    }
}

}  // namespace I2
