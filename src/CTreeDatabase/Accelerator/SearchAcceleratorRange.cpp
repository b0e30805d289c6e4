// Searches over ranges of numeric keys, and the paged walk over them.
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"

namespace I2 {

namespace {

const char* const RECORD_MESSAGE = "Header corrupted in DocOffset file at offset [%lld], Accelerator Version [%d]";

constexpr uint32_t NUMERIC_KEY_BYTES = 8;
constexpr uint32_t PREFIXED_KEY_BYTES = 10;

// The boundary rule: the low key is a boundary key when its end is partial;
// otherwise so is the high key; every other key of the range is exact.
bool IsBoundaryKey(uint64_t v, uint64_t low, bool lowPartial, uint64_t high, bool highPartial) {
    return (lowPartial && v == low) || (highPartial && v == high);
}

// Classifies the keys from the first at or above `probe` (the low end)
// until `inRange` rejects one; no chain is read yet.
template <typename InRange>
CKoError ClassifyRange(AccelSearch::ReadSession& files, const char* probe, InRange&& inRange,
                       std::vector<int64_t>& exactChains, std::vector<int64_t>& boundaryChains) {
    char image[PREFIXED_KEY_BYTES + 1] = {};
    record_offset_t offset;
    CKoError err = files.termIndex.Lookup(probe, image, offset, TTableGreaterOrEqual);
    while (!err.IsError() && offset.isValid()) {
        bool boundary = false;
        if (!inRange(image, boundary))
            break;
        DocIdOffsetRec record;
        err = AccelSearch::ReadKeyRecord(files.docOffsets, CKoFileOffset(offset), files.accel.GetFileVersion(),
                                         RECORD_MESSAGE, record);
        if (err.IsError())
            break;
        (boundary ? boundaryChains : exactChains).push_back(static_cast<int64_t>(record.m_newestBlock));
        err = files.termIndex.NxtKey(image, offset);
    }
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

}  // namespace

CKoError SearchAccelerator::RangeSearch(const uint64_t& low, bool lowPartial, const uint64_t& high, bool highPartial,
                                        ResultSet& exact, ResultSet& boundary) {
    CKoError err = AccelSearch::RequireKeyLength(*this, NUMERIC_KEY_BYTES, "RangeSearch");
    if (err.IsError())
        return err.Push(FX_LOC);
    err = RangeSearchInCache(low, lowPartial, high, highPartial, exact, boundary);
    if (err.IsError())
        AccelSearch::LogCacheError(m_log, __PRETTY_FUNCTION__, err);

    AccelSearch::ReadSession files(*this);
    err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    char image[NUMERIC_KEY_BYTES + 1] = {};
    host_value_to_netorder_bytes(low, image);
    std::vector<int64_t> exactChains;
    std::vector<int64_t> boundaryChains;
    err = ClassifyRange(
        files, image,
        [&](const char* key, bool& isBoundary) {
            uint64_t v = 0;
            netorder_bytes_to_host_value(key, v);
            isBoundary = IsBoundaryKey(v, low, lowPartial, high, highPartial);
            return v <= high;
        },
        exactChains, boundaryChains);
    if (!err.IsError())
        err = AccelSearch::FetchChains(files.docIds, exactChains, exact);
    if (!err.IsError())
        err = AccelSearch::FetchChains(files.docIds, boundaryChains, boundary);
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

CKoError SearchAccelerator::RangeSearchWithKeyPrefix(uint16_t prefix, const uint64_t& low, bool lowPartial,
                                                     const uint64_t& high, bool highPartial, ResultSet& exact,
                                                     ResultSet& boundary) {
    // Reads the files only: ids still in the write cache are not found until a flush.
    CKoError err = AccelSearch::RequireKeyLength(*this, PREFIXED_KEY_BYTES, "RangeSearchWithKeyPrefix");
    if (err.IsError())
        return err.Push(FX_LOC);
    AccelSearch::ReadSession files(*this);
    err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    char image[PREFIXED_KEY_BYTES + 1] = {};
    host_value_to_netorder_bytes(prefix, image);
    host_value_to_netorder_bytes(low, image + 2);
    std::vector<int64_t> exactChains;
    std::vector<int64_t> boundaryChains;
    err = ClassifyRange(
        files, image,
        [&](const char* key, bool& isBoundary) {
            uint16_t keyPrefix = 0;
            uint64_t v = 0;
            netorder_bytes_to_host_value(key, keyPrefix);
            netorder_bytes_to_host_value(key + 2, v);
            isBoundary = IsBoundaryKey(v, low, lowPartial, high, highPartial);
            return keyPrefix == prefix && v <= high;
        },
        exactChains, boundaryChains);
    if (!err.IsError())
        err = AccelSearch::FetchChains(files.docIds, exactChains, exact);
    if (!err.IsError())
        err = AccelSearch::FetchChains(files.docIds, boundaryChains, boundary);
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

CKoError SearchAccelerator::RangeIntersect(uint64_t limit, uint64_t& startKey, bool ascending, ResultSet& output,
                                           ResultSet& filter, bool& done) {
    // Reads the files only: ids still in the write cache are not found until a flush.
    CKoError err = AccelSearch::RequireKeyLength(*this, NUMERIC_KEY_BYTES, "RangeIntersect");
    if (err.IsError())
        return err.Push(FX_LOC);
    AccelSearch::ReadSession files(*this);
    err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);

    char image[NUMERIC_KEY_BYTES + 1] = {};
    record_offset_t offset;
    if (startKey != 0) {
        char probe[NUMERIC_KEY_BYTES];
        host_value_to_netorder_bytes(startKey, probe);
        err = files.termIndex.Lookup(probe, image, offset, ascending ? TTableGreaterOrEqual : TTableLessOrEqual);
    } else {
        err = ascending ? files.termIndex.FrsKey(image, offset) : files.termIndex.LstKey(image, offset);
    }
    if (err.IsError())
        return err.Push(FX_LOC);
    if (!offset.isValid()) {
        done = true;
        return CKoError::Success();
    }

    const uint32_t version = GetFileVersion();
    ResultSet walked;
    for (;;) {
        std::vector<int64_t> chains;
        uint64_t batch = 0;
        for (;;) {
            uint64_t key = 0;
            netorder_bytes_to_host_value(image, key);
            DocIdOffsetRec record;
            err = AccelSearch::ReadKeyRecord(files.docOffsets, CKoFileOffset(offset), version, RECORD_MESSAGE, record);
            if (err.IsError())
                return err.Push(FX_LOC);
            batch += record.m_totalIds;
            chains.push_back(static_cast<int64_t>(record.m_newestBlock));
            if (m_log.getDebugLevel() >= 5)
                m_log.Debug(m_log.getDebugLevel() > 1 ? __PRETTY_FUNCTION__ : "",
                            "[%llu] Versions fetched for bucket [%llu]",
                            static_cast<unsigned long long>(record.m_totalIds), static_cast<unsigned long long>(key));
            err = ascending ? files.termIndex.NxtKey(image, offset) : files.termIndex.PrvKey(image, offset);
            if (err.IsError())
                return err.Push(FX_LOC);
            if (!offset.isValid()) {
                done = true;
                break;
            }
            uint64_t next = 0;
            netorder_bytes_to_host_value(image, next);
            // A start key of 0 means "from the last key" to a descending
            // walk, so a page cannot begin at key 0: that key, the last of
            // the walk, joins this page, which then ends the walk.
            if (batch > limit && (ascending || next != 0)) {
                startKey = next;
                break;
            }
        }
        err = AccelSearch::FetchChains(files.docIds, chains, walked);
        if (err.IsError())
            return err.Push(FX_LOC);
        err = output.Intersect(walked, filter);
        if (err.IsError())
            return err.Push(FX_LOC);
        if (output.Size() >= limit || done)
            return CKoError::Success();
    }
}

}  // namespace I2
