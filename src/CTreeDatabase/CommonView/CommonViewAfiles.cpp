// CommonView: archive-file records, from the host's archive-file information
// or from an item that names an archive file first, and the lookups, state
// lists and selections over them. Bits: CommonViewFlags.h.
#include <ctime>
#include <map>

#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// True when at least one of `bits` is set in `value`, so a mask of several flags tests for any one
// of them.
bool Has(uint32_t value, uint32_t bits) { return (value & bits) != 0; }

// Error for a look-up that ended with "no record" for this number and realm set. GetAfileId
// returns it, and HandleArchiveFile returns it when its second pass still finds nothing.
CKoError AfileNotFound(const FXCodeLocation& where, uint64_t afileNumber, uint32_t realmSetNumber) {
    return FXErrorUtil::ErrorErrNo(where, kInvalidArgument, "Failed to find archive file number[%llu], realmset number [%u]",
                                   static_cast<unsigned long long>(afileNumber), realmSetNumber);
}

// A look-up by number that stopped for another reason than "no record": the
// record may exist, so nothing may be added in its place.
CKoError AfileUnreadable(const FXCodeLocation& where, const ArchiveFileTableCursor& c, uint64_t afileNumber,
                         uint32_t realmSetNumber) {
    return FXErrorUtil::ErrorErrNo(where, static_cast<int>(c.GetErrorCode()),
                                   "Failed to read archive file number[%llu], realmset number [%u], table error [%u] "
                                   "ctree error [%d]",
                                   static_cast<unsigned long long>(afileNumber), realmSetNumber, c.GetErrorCode(),
                                   c.GetCTreeErrorCode());
}

// Host flags that a replacing update (command 3) keeps from the stored record.
constexpr uint32_t kKeptOnReplace = AfileFlag::NO_VALID_OFFSET | AfileFlag::SYSTEM_STATE_FULL |
                                    AfileFlag::SYSTEM_STATE_NON_FULL | AfileFlag::SYSTEM_STATE_VALID;

}  // namespace

// Exact look-up on the (number, realm set) key. afileId is zeroed first, so a caller sees 0 after
// any failure. A missing record and an unreadable table give different errors, so callers can tell
// "absent" from "unknown".
CKoError CommonView::GetAfileId(uint64_t afileNumber, uint32_t realmSetNumber, uint32_t& afileId) {
    afileId = 0;
    ArchiveFileTableCursor c = m_afileTable.SearchByAfileRealmSet(afileNumber, realmSetNumber, TTableEqual);
    if (c.IsOK()) {
        afileId = c.GetAfileId();
        return CKoError::Success();
    }
    // Any cursor error other than no-record is reported as unreadable, because the record may
    // still exist.
    if (c.GetErrorCode() != TTableNoRecord) return AfileUnreadable(FX_LOC, c, afileNumber, realmSetNumber);
    return AfileNotFound(FX_LOC, afileNumber, realmSetNumber);
}

// Returns the existing id when the key is found. Otherwise it takes the cache's archive-file
// update lock, draws a new id from the cache and adds a placeholder record. Lock refusal arrives
// as std::runtime_error and is turned into LockRefused.
CKoError CommonView::GetOrCreateAfileId(uint64_t afileNumber, uint32_t realmSetNumber, uint32_t imageId,
                                        uint32_t& afileId) try {
    afileId = 0;
    {
        // The first look-up runs without the lock, so the common case of an existing record never
        // waits on it.
        ArchiveFileTableCursor c = m_afileTable.SearchByAfileRealmSet(afileNumber, realmSetNumber, TTableEqual);
        if (c.IsOK()) {
            afileId = c.GetAfileId();
            return CKoError::Success();
        }
        // A read failure that is not no-record stops here, so no placeholder is added in place of
        // a record that may exist.
        if (c.GetErrorCode() != TTableNoRecord) return AfileUnreadable(FX_LOC, c, afileNumber, realmSetNumber);
    }
    // The cache provides both the update lock and the id allocator, so nothing can be created
    // while the view is closed.
    if (m_cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Job view at [%s] is not open", m_path.c_str());
    }
    OxCriticalSectionLock lock(m_cache->GetAfileUpdateLock());
    CKoError err = m_cache->GetNewAfileId(afileId);
    if (err.IsError()) return err.Push(FX_LOC);
    // The placeholder carries the UNCONFIRMED index flag and zero offset, creation time, archive
    // group and host flags. HandleArchiveFile clears UNCONFIRMED the first time it writes the
    // record.
    m_afileTable.GetWriter()->SetValues(AfileIdxFlag::UNCONFIRMED, afileId, afileNumber, 0, 0, 0, realmSetNumber,
                                        imageId, 0);
    const int rc = m_afileTable.AddRecord();
    if (rc == 0) return CKoError::Success();
    if (rc == TTableDuplicateKey) {
        // Another connection added it after our unlocked look-up.
        return GetAfileId(afileNumber, realmSetNumber, afileId).Push(FX_LOC);
    }
    return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "failed to add record in archive file table with rc [%d]",
                                   rc);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// Applies the host's archive-file information under the update lock. An existing record is updated
// according to the command; an absent one is inserted with the message's values and a fresh id
// from the cache.
CKoError CommonView::HandleArchiveFile(uint32_t imageId, Indexing::IdxAfileInfo* info,
                                       Indexing::IdxCmdType command) try {
    if (info == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Parameter passed is NULL");
    }
    if (m_cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Job view at [%s] is not open", m_path.c_str());
    }
    const uint64_t number = info->afile_number();
    const uint32_t realmSetNumber = info->realm_set_number();
    // A message without a valid offset counts as offset 0. Unless the command is
    // NO_OFFSET_EXPECTED, an inserted record then gets NO_VALID_OFFSET.
    const uint64_t validOffset = info->has_valid_offset() ? info->valid_offset() : 0;
    uint32_t newFlags = info->flags();

    OxCriticalSectionLock lock(m_cache->GetAfileUpdateLock());
    // Two passes at most: an insert that finds the key taken means the record
    // exists after all (the look-up missed it), so it is updated instead of
    // dropping the message's values.
    for (int pass = 0; pass < 2; ++pass) {
        ArchiveFileTableCursor c = m_afileTable.SearchByAfileRealmSet(number, realmSetNumber, TTableEqual);
        // The number is compared again, so only a record whose stored number matches exactly is
        // updated.
        if (c.IsOK() && c.GetAfileNumber() == number) {
            bool changed = false;
            uint32_t flags = c.GetFlags();
            // A replace overwrites creation time and archive group and takes the message's flags,
            // keeping only kKeptOnReplace bits from the stored record. Example: stored
            // SYSTEM_STATE_FULL|INVALID and message flags 0 leave only SYSTEM_STATE_FULL.
            if (command == Indexing::IDX_CMD_AFILE_REPLACE) {
                c.SetCreationTime(info->creation_time());
                flags = newFlags | (flags & kKeptOnReplace);
                c.SetAGroup(info->archive_group());
                changed = true;
            }
            // The valid offset only grows. A message offset at or below the stored one is ignored.
            if (c.GetValidOffset() < validOffset) {
                c.SetValidOffset(validOffset);
                changed = true;
            }
            // NO_VALID_OFFSET is dropped once a nonzero offset arrives or the host says none is
            // expected.
            if (Has(flags, AfileFlag::NO_VALID_OFFSET) &&
                (command == Indexing::IDX_CMD_AFILE_NO_OFFSET_EXPECTED || validOffset != 0)) {
                flags &= ~AfileFlag::NO_VALID_OFFSET;
                changed = true;
            }
            // Merging only ORs the message's flags in and never clears one.
            if (command == Indexing::IDX_CMD_AFILE_MERGE_FLAGS) {
                flags |= info->flags();
                changed = true;
            }
            // With nothing changed the record is not written, so an UNCONFIRMED placeholder stays
            // unconfirmed.
            if (!changed) return CKoError::Success();
            c.SetFlags(flags);
            // Any write confirms the record, including a placeholder from GetOrCreateAfileId.
            c.SetIdxFlags(static_cast<uint16_t>(c.GetIdxFlags() & ~AfileIdxFlag::UNCONFIRMED));
            if (c.UpdateRecord() != 0) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                               "failed to update record in archive file table with rc [%d]",
                                               c.GetCTreeErrorCode());
            }
            return CKoError::Success();
        }
        if (!c.IsOK() && c.GetErrorCode() != TTableNoRecord) {
            return AfileUnreadable(FX_LOC, c, number, realmSetNumber);
        }
        // On the second pass a still-missing key leaves the loop for the not-found error below.
        if (pass == 1) break;

        // NO_VALID_OFFSET is added only to the inserted record's flags; newFlags is reset after a
        // duplicate key.
        if (validOffset == 0 && command != Indexing::IDX_CMD_AFILE_NO_OFFSET_EXPECTED) {
            newFlags |= AfileFlag::NO_VALID_OFFSET;
        }
        uint32_t afileId = 0;
        CKoError err = m_cache->GetNewAfileId(afileId);
        if (err.IsError()) return err.Push(FX_LOC);
        m_afileTable.GetWriter()->SetValues(0, afileId, number, validOffset, info->creation_time(),
                                            info->archive_group(), realmSetNumber, imageId, newFlags);
        const int rc = m_afileTable.AddRecord();
        if (rc == 0) return CKoError::Success();
        if (rc != TTableDuplicateKey) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                           "failed to add record in archive file table with rc [%d]", rc);
        }
        // The reset means that if the retry finds the record, a replace applies the message's
        // flags without the insert-only bit.
        newFlags = info->flags();
    }
    // The key was taken yet cannot be found: the table is not consistent.
    return AfileNotFound(FX_LOC, number, realmSetNumber);
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

// Appends one entry per archive-file record with a status: 0 for INVALID or when the record's
// image is in playback, 2 for AGED, 1 otherwise. INVALID is tested first, so a record that is both
// invalid and aged reports 0. These are the codes AgeAfiles reads back.
CKoError CommonView::GetAfileNumList(Indexing::AfileTobackupSetGUID* request) {
    if (request == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Parameter passed is NULL");
    }
    ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward);
    for (; a.IsOK(); a++) {
        const uint32_t flags = a.GetFlags();
        int32_t status = 1;
        if (Has(flags, AfileFlag::INVALID)) {
            status = 0;
        } else if (Has(flags, AfileFlag::AGED)) {
            status = 2;
        } else if (IsPlaybackInProgress(a.GetImageId())) {
            status = 0;
        }
        Indexing::AgedAfile* entry = request->add_afiles();
        entry->set_realm_set_number(static_cast<int32_t>(a.GetRealmSetNumber()));
        // Only the low 32 bits are sent, as a signed value. Example: 3000000000 becomes
        // -1294967296, which AgeAfiles reads back as unsigned.
        entry->set_afile_number(static_cast<int32_t>(static_cast<uint32_t>(a.GetAfileNumber())));
        entry->set_status(status);
    }
    // A complete scan ends with no-record. Any other code means it stopped early, and the entries
    // already appended remain in the request.
    if (a.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to scan Archive file table, ctree error [%d]",
                                       a.GetCTreeErrorCode());
    }
    return CKoError::Success();
}

// Returns 0 both for a missing id and for a read error.
uint64_t CommonView::GetAfileNumberForAfileId(uint32_t afileId) {
    ArchiveFileTableCursor c = m_afileTable.SearchByAfileId(afileId, TTableEqual);
    return c.IsOK() ? c.GetAfileNumber() : 0;
}

// Sizes the filter by the id of the record LastAfile returns. It then sets the id of each record
// of the image that is neither INVALID nor PRUNE_MARK. An empty table gives kNotFound.
CKoError CommonView::GetAfileFilterForImage(uint32_t imageId, AfileFilter& filter) {
    ArchiveFileTableCursor last = LastAfile();
    if (!last.IsOK()) {
        if (last.GetErrorCode() == TTableNoRecord) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kNotFound,
                                           "INFO: Unable to get max afile id. Possiby afile table is empty.");
        }
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "ERROR: unable to lookup in afile. ctree error [%d]",
                                       last.GetCTreeErrorCode());
    }
    filter.validAfiles.reset(last.GetAfileId());
    for (ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward); a.IsOK(); a++) {
        if (a.GetImageId() == imageId && !Has(a.GetFlags(), AfileFlag::INVALID) &&
            !Has(a.GetIdxFlags(), AfileIdxFlag::PRUNE_MARK)) {
            filter.validAfiles.setId(a.GetAfileId());
        }
    }
    return CKoError::Success();
}

// Builds the filter from the listed numbers only. A number absent from the table is logged and
// skipped. A number of another image, or one that is invalid or prune-marked, fails the whole
// call, and ids set before it stay in the filter.
CKoError CommonView::GetAfileFilterFromValidAfiles(uint32_t imageId, uint32_t realmSetNumber,
                                                   std::vector<uint64_t>& afileNumbers, AfileFilter& filter) {
    ArchiveFileTableCursor last = LastAfile();
    if (!last.IsOK()) {
        if (last.GetErrorCode() == TTableNoRecord) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kNotFound,
                                           "Unable to get max archive file id. Possiby ArchiveFile table is empty.");
        }
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to lookup in archive file table. CTree error [%d]",
                                       last.GetCTreeErrorCode());
    }
    filter.validAfiles.reset(last.GetAfileId());
    for (const uint64_t number : afileNumbers) {
        const unsigned long long n = number;
        ArchiveFileTableCursor c = m_afileTable.SearchByAfileRealmSet(number, realmSetNumber, TTableEqual);
        if (!c.IsOK()) {
            if (c.GetErrorCode() == TTableNoRecord) {
                LogAt(0, __PRETTY_FUNCTION__,
                      "Archive file [%llu] Realmset Num [%u] not found in index database, ignoring it", n,
                      realmSetNumber);
                continue;
            }
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Failed to lookup in archive file table. Table error [%u], CTree error [%d]",
                                           c.GetErrorCode(), c.GetCTreeErrorCode());
        }
        if (c.GetImageId() != imageId) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Archive file [%llu] Realmset Num [%u] does not belong to image [%u]", n,
                                           realmSetNumber, imageId);
        }
        if (Has(c.GetFlags(), AfileFlag::INVALID) || Has(c.GetIdxFlags(), AfileIdxFlag::PRUNE_MARK)) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Archive file [%llu] is not valid in index.", n);
        }
        filter.validAfiles.setId(c.GetAfileId());
    }
    return CKoError::Success();
}

// All three outputs stay 0 when either the archive file or its image cannot be read.
void CommonView::GetImageInfoForAFileId(uint32_t afileId, int& imageId, int& type, int& startTime) {
    imageId = type = startTime = 0;
    ArchiveFileTableCursor a = m_afileTable.SearchByAfileId(afileId, TTableEqual);
    if (!a.IsOK()) return;
    ImageTableCursor image = m_imageTable.SearchByImageId(a.GetImageId(), TTableEqual);
    if (!image.IsOK()) return;
    imageId = static_cast<int>(image.GetImageId());
    type = static_cast<int>(image.GetType());
    startTime = static_cast<int>(image.GetStartTime());
}

// Groups usable images by application GUID, keyed by start time. Per application it walks from
// newest to oldest, taking images up to and including the first full one. It then adds the ids of
// those images' non-invalid archive files to afileIds without clearing it first.
CKoError CommonView::GetLatestCycleAfileId(uint32_t imageId, std::set<uint32_t>& afileIds, const bool& skipType1) {
    struct Entry {
        uint32_t imageId;
        bool full;
    };
    // The given image is the job being played back: it counts as the newest.
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    std::map<BinGuidStr_t, std::multimap<uint32_t, Entry>> byApp;
    for (ImageTableCursor c = m_imageTable.Scan(TCursorForward); c.IsOK(); c++) {
        if (Has(c.GetFlags(), ImageFlag::INVALID_AGED_OR_PRUNED)) continue;
        const uint32_t type = c.GetType();
        if (skipType1 && Has(type, ImageType::TYPE_1)) continue;
        uint64_t length = 0;
        const uint32_t id = c.GetImageId();
        // A multimap keeps images with equal start times. Example: full at 100 and incrementals at
        // 200 and 300 select all three; if 200 were full, only 300 and 200.
        byApp[BinGuidStr_t(c.GetAppGuid(length))].emplace(id == imageId ? now : c.GetStartTime(),
                                                           Entry{id, Has(type, ImageType::FULL_MASK)});
    }
    std::set<uint32_t> cycle;
    for (const auto& [guid, entries] : byApp) {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            cycle.insert(it->second.imageId);
            // An application with no full image contributes every one of its images.
            if (it->second.full) break;
        }
    }
    for (ArchiveFileTableCursor a = m_afileTable.Scan(TCursorForward); a.IsOK(); a++) {
        if (cycle.count(a.GetImageId()) != 0 && !Has(a.GetFlags(), AfileFlag::INVALID)) {
            afileIds.insert(a.GetAfileId());
        }
    }
    return CKoError::Success();
}

}  // namespace I2
