// Range searches of the bucketed file-system accelerators (times, sizes and
// the day-keyed prefixes), with the recheck of their boundary buckets against
// the view's records (RangeRecheckSource).
//
// A key stands for a bucket of `granularity` values. The buckets strictly
// inside the range are taken whole; a boundary bucket is taken whole as well
// when the range covers it from its first to its last value, so only the
// versions of a bucket cut by a bound are rechecked.
#include "CTreeDatabase/Accelerator/FsSearchAccelerators.h"

#include "CTreeDatabase/Accelerator/RangeRecheckSource.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

using namespace ErrorCode;

namespace {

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

// A recheck through one read of the view's records: `read` (value, found).
template <typename Read>
CKoError RecheckValue(uint64_t from, uint64_t to, bool& selected, Read&& read) {
    uint64_t value = 0;
    CKoError err = read(value, selected);
    if (!err.IsError() && selected) selected = Within(value, from, to);
    return err;
}

}  // namespace

CKoError BaseTimeSearchAccelerator::Search(RangeRecheckSource* records, uint64_t from, uint64_t to, ResultSet& result,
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
        [&](VERSIONTYPE id, bool& selected) { return RecheckVersion(records, from, to, id, selected); });
}

bool BaseTimeSearchAccelerator::Selected(RangeRecheckSource* records, uint64_t from, uint64_t to, VERSIONTYPE versionId) {
    bool selected = false;
    return !RecheckVersion(records, from, to, versionId, selected).IsError() && selected;
}

bool ModTimeSearchAccelerator::CheckVersion(RangeRecheckSource* records, uint64_t from, uint64_t to, VERSIONTYPE versionId) {
    return Selected(records, from, to, versionId);
}

CKoError ModTimeSearchAccelerator::RecheckVersion(RangeRecheckSource* records, uint64_t from, uint64_t to,
                                                  VERSIONTYPE versionId, bool& selected) {
    return RecheckValue(from, to, selected, [&](uint64_t& time, bool& found) {
        return records->RecheckModTime(versionId, time, found);
    });
}

bool DelTimeSearchAccelerator::CheckVersion(RangeRecheckSource* records, uint64_t from, uint64_t to, VERSIONTYPE versionId) {
    return Selected(records, from, to, versionId);
}

CKoError DelTimeSearchAccelerator::RecheckVersion(RangeRecheckSource* records, uint64_t from, uint64_t to,
                                                  VERSIONTYPE versionId, bool& selected) {
    return RecheckValue(from, to, selected, [&](uint64_t& time, bool& found) {
        return records->RecheckDeletionTime(versionId, time, found);
    });
}

bool AddTimeSearchAccelerator::CheckVersion(RangeRecheckSource*, uint64_t, uint64_t, VERSIONTYPE) { return false; }

CKoError AddTimeSearchAccelerator::RecheckVersion(RangeRecheckSource*, uint64_t, uint64_t, VERSIONTYPE, bool& selected) {
    selected = false;
    return CKoError::Success();
}

CKoError SizeSearchAccelerator::Search(RangeRecheckSource* records, uint64_t from, uint64_t to, ResultSet& result,
                                       const ResultSet* within) {
    return BucketedSearch(
        uint64_t{1} << SIZE_BUCKET_SHIFT, from, to, result, within,
        [&](uint64_t low, bool lowPartial, uint64_t high, bool highPartial, ResultSet& exact, ResultSet& probable) {
            return RangeSearch(low, lowPartial, high, highPartial, exact, probable);
        },
        [&](VERSIONTYPE id, bool& selected) {
            return RecheckValue(from, to, selected, [&](uint64_t& size, bool& found) {
                return records->RecheckAppSize(id, size, found);
            });
        });
}

CKoError PrefixNumKeySearchAccelerator::Search(RangeRecheckSource* records, uint16_t prefix, uint64_t from, uint64_t to,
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
            return RecheckValue(from, to, selected, [&](uint64_t& time, bool& found) {
                return records->RecheckMetadataTime(prefix, id, time, found);
            });
        });
}

}  // namespace I2
