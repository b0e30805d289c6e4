// Range searches of the bucketed file-system accelerators (times, sizes and
// the day-keyed prefixes), with the recheck of their boundary buckets against
// the view's records.
//
// A key stands for a bucket of `granularity` values. The buckets strictly
// inside the range are taken whole; a boundary bucket is taken whole as well
// when the range covers it from its first to its last value, so only the
// versions of a bucket cut by a bound are rechecked.
#include "CTreeDatabase/Accelerator/FsSearchAccelerators.h"

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/ErrorCodes.h"
#include "platform/msg/IdxMetadata.pb.h"
#include "platform/msg/XRMessageBase.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// A look-up that found its record (true), found none (false, success), or
// failed (the error).
CKoError Found(const CTreeCursorBase& cursor, const char* table, VERSIONTYPE key, bool& found) {
    found = cursor.IsOK();
    if (found || cursor.GetErrorCode() == static_cast<uint32_t>(kNoRecord)) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, static_cast<int>(cursor.GetErrorCode()),
                                   "Failed to read %s for [%llu], rc [%d]", table,
                                   static_cast<unsigned long long>(key), cursor.GetCTreeErrorCode());
}

bool Within(uint64_t value, uint64_t from, uint64_t to) { return from <= value && value <= to; }

// Splits [from, to] into keys of `granularity` values and runs `range`
// (low, lowPartial, high, highPartial, exact, probable), then `recheck`
// (id, selected) on every probable id that `within` (when given) holds.
template <typename Range, typename Recheck>
CKoError BucketedSearch(uint64_t granularity, uint64_t from, uint64_t to, ResultSet& result,
                        const ResultSet* within, Range&& range, Recheck&& recheck) {
    const uint64_t low = from / granularity;
    const uint64_t high = to / granularity;
    // A bound inside its bucket cuts it. A reversed range within one bucket
    // has its low bound inside it, so the recheck refuses that bucket.
    const bool lowPartial = from % granularity != 0;
    const bool highPartial = to % granularity != granularity - 1;
    ResultSet probable;
    CKoError err = range(low, lowPartial, high, highPartial, result, probable);
    if (err.IsError()) return err.Push(FX_LOC);
    // A recheck is a record look-up, by far the dearest step of the search:
    // the versions the caller will drop anyway are not worth one.
    if (within != nullptr) (void)probable.Intersect(*within);  // cannot fail on the ordered form
    for (auto it = probable.begin(); it != probable.end(); ++it) {
        bool selected = false;
        err = recheck(*it, selected);
        if (err.IsError()) return err.Push(FX_LOC);
        if (selected) result.Add(*it);
    }
    return CKoError::Success();
}

// The version record of a probable id: `found` false when there is none.
CKoError LookUpVersion(FSView* view, VERSIONTYPE versionId, VersionTableCursor& cursor, bool& found) {
    cursor = view->GetVersionTable().SearchByVersionId(versionId, TTableEqual);
    return Found(cursor, "VersionTable", versionId, found);
}

// The time a day-keyed prefix files for a version, from its metadata record;
// `found` false when the record or (creation and access times) the owner
// times are missing.
CKoError MetadataTime(FSView* view, uint16_t prefix, VERSIONTYPE versionId, uint64_t& time, bool& found) {
    MetaDataTableCursor record = view->GetMetaDataTable().SearchByVersionId(versionId, TTableEqual);
    CKoError err = Found(record, "MetaDataTable", versionId, found);
    if (err.IsError() || !found) return err;
    uint64_t length = 0;
    const char* bytes = record.GetValue(length);
    IdxMetadata::IdxMetaData metadata;
    err = UnserializeBinary(metadata, bytes, length);
    if (err.IsError()) return err.Push(FX_LOC);
    if (prefix == KEY_PREFIX::CHANGE_TIME) {
        time = static_cast<uint64_t>(metadata.attributes().change_time());
        return CKoError::Success();
    }
    found = metadata.has_owner();
    const IdxMetadata::OwnerAndTimes& owner = metadata.owner().owner_and_times();
    time = static_cast<uint64_t>(prefix == KEY_PREFIX::ACCESS_TIME ? owner.access_time() : owner.creation_time());
    return CKoError::Success();
}

}  // namespace

CKoError BaseTimeSearchAccelerator::Search(FSView* view, uint64_t from, uint64_t to, ResultSet& result,
                                           const ResultSet* within) {
    if (m_granularity == 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Time accelerator [%s] has no granularity",
                                       getName().c_str());
    }
    return BucketedSearch(
        m_granularity, from, to, result, within,
        [&](uint64_t low, bool lowPartial, uint64_t high, bool highPartial, ResultSet& exact, ResultSet& probable) {
            return RangeSearch(low, lowPartial, high, highPartial, exact, probable);
        },
        [&](VERSIONTYPE id, bool& selected) { return RecheckVersion(view, from, to, id, selected); });
}

bool BaseTimeSearchAccelerator::Selected(FSView* view, uint64_t from, uint64_t to, VERSIONTYPE versionId) {
    bool selected = false;
    return !RecheckVersion(view, from, to, versionId, selected).IsError() && selected;
}

bool ModTimeSearchAccelerator::CheckVersion(FSView* view, uint64_t from, uint64_t to, VERSIONTYPE versionId) {
    return Selected(view, from, to, versionId);
}

CKoError ModTimeSearchAccelerator::RecheckVersion(FSView* view, uint64_t from, uint64_t to, VERSIONTYPE versionId,
                                                  bool& selected) {
    VersionTableCursor version;
    CKoError err = LookUpVersion(view, versionId, version, selected);
    if (!err.IsError() && selected) selected = Within(version.GetModTime(), from, to);
    return err;
}

bool DelTimeSearchAccelerator::CheckVersion(FSView* view, uint64_t from, uint64_t to, VERSIONTYPE versionId) {
    return Selected(view, from, to, versionId);
}

CKoError DelTimeSearchAccelerator::RecheckVersion(FSView* view, uint64_t from, uint64_t to, VERSIONTYPE versionId,
                                                  bool& selected) {
    VersionTableCursor version;
    CKoError err = LookUpVersion(view, versionId, version, selected);
    if (err.IsError() || !selected) return err;
    CommonView* common = view->GetCommonView();
    if (common == nullptr) {
        selected = false;
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No job view to read deleting jobs from");
    }
    const uint32_t deathImage = version.GetDeathImage();
    ImageTableCursor image = common->GetImageTable()->SearchByImageId(deathImage, TTableEqual);
    err = Found(image, "ImageTable", deathImage, selected);
    if (!err.IsError() && selected) selected = Within(image.GetStartTime(), from, to);
    return err;
}

bool AddTimeSearchAccelerator::CheckVersion(FSView*, uint64_t, uint64_t, VERSIONTYPE) { return false; }

CKoError AddTimeSearchAccelerator::RecheckVersion(FSView*, uint64_t, uint64_t, VERSIONTYPE, bool& selected) {
    selected = false;
    return CKoError::Success();
}

CKoError SizeSearchAccelerator::Search(FSView* view, uint64_t from, uint64_t to, ResultSet& result,
                                       const ResultSet* within) {
    return BucketedSearch(
        uint64_t{1} << SIZE_BUCKET_SHIFT, from, to, result, within,
        [&](uint64_t low, bool lowPartial, uint64_t high, bool highPartial, ResultSet& exact, ResultSet& probable) {
            return RangeSearch(low, lowPartial, high, highPartial, exact, probable);
        },
        [&](VERSIONTYPE id, bool& selected) {
            VersionTableCursor version;
            CKoError err = LookUpVersion(view, id, version, selected);
            if (!err.IsError() && selected) selected = Within(version.GetAppSize(), from, to);
            return err;
        });
}

CKoError PrefixNumKeySearchAccelerator::Search(FSView* view, uint16_t prefix, uint64_t from, uint64_t to,
                                               ResultSet& result, const ResultSet* within) {
    // Other prefixes store their values whole: buckets of one value, which a
    // range never cuts.
    const uint64_t granularity = KEY_PREFIX::IsDayPrefix(prefix) ? KEY_PREFIX::SECONDS_PER_DAY : 1;
    return BucketedSearch(
        granularity, from, to, result, within,
        [&](uint64_t low, bool lowPartial, uint64_t high, bool highPartial, ResultSet& exact, ResultSet& probable) {
            return RangeSearchWithKeyPrefix(prefix, low, lowPartial, high, highPartial, exact, probable);
        },
        [&](VERSIONTYPE id, bool& selected) {
            uint64_t time = 0;
            CKoError err = MetadataTime(view, prefix, id, time, selected);
            if (!err.IsError() && selected) selected = Within(time, from, to);
            return err;
        });
}

}  // namespace I2
