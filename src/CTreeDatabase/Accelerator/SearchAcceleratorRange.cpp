// Searches over ranges of numeric keys, and the paged walk over them.
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"

namespace I2 {

namespace {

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
    CKoError err = files.WalkKeys(image, probe, true, [&](const char* key, int64_t at, bool& more) {
        bool boundary = false;
        more = inRange(key, boundary);
        if (!more)
            return CKoError::Success();
        return files.CollectChain(at, boundary ? boundaryChains : exactChains);
    });
    return err.Push(FX_LOC);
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
        err = files.FetchChains(exactChains, exact);
    if (!err.IsError())
        err = files.FetchChains(boundaryChains, boundary);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::RangeSearchWithKeyPrefix(uint16_t prefix, const uint64_t& low, bool lowPartial,
                                                     const uint64_t& high, bool highPartial, ResultSet& exact,
                                                     ResultSet& boundary) {
    CKoError err = AccelSearch::RequireKeyLength(*this, PREFIXED_KEY_BYTES, "RangeSearchWithKeyPrefix");
    if (err.IsError())
        return err.Push(FX_LOC);
    // The write cache's keys of the prefix first, under the same boundary rule.
    err = m_termMap.RangeSearchWithKeyPrefix(prefix, low, lowPartial, high, highPartial, exact, boundary);
    if (err.IsError())
        AccelSearch::LogCacheError(m_log, __PRETTY_FUNCTION__, err);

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
        err = files.FetchChains(exactChains, exact);
    if (!err.IsError())
        err = files.FetchChains(boundaryChains, boundary);
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::RangeIntersect(uint64_t limit, uint64_t& startKey, bool ascending, ResultSet& output,
                                           ResultSet& filter, bool& done) {
    // A key walk: it reads the files only, so ids still in the write cache
    // are not found until a flush.
    CKoError err = AccelSearch::RequireKeyLength(*this, NUMERIC_KEY_BYTES, "RangeIntersect");
    if (err.IsError())
        return err.Push(FX_LOC);
    AccelSearch::ReadSession files(*this);
    err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);

    // Each page is one walk from the key where it begins; a page ends at
    // the first key met once its keys hold more than `limit` ids.
    ResultSet walked;
    for (;;) {
        char image[NUMERIC_KEY_BYTES + 1] = {};
        char probe[NUMERIC_KEY_BYTES];
        host_value_to_netorder_bytes(startKey, probe);
        std::vector<int64_t> chains;
        uint64_t batch = 0;
        bool pageEnded = false;
        err = files.WalkKeys(image, startKey != 0 ? probe : nullptr, ascending,
                             [&](const char* text, int64_t at, bool& more) {
            uint64_t key = 0;
            netorder_bytes_to_host_value(text, key);
            // A start key of 0 means "from the last key" to a descending
            // walk, so a page cannot begin at key 0: that key, the last of
            // the walk, joins this page, which then ends the walk.
            if (batch > limit && (ascending || key != 0)) {
                startKey = key;
                pageEnded = true;
                more = false;
                return CKoError::Success();
            }
            DocIdOffsetRec record;
            CKoError step = files.ReadRecord(at, AccelSearch::RECORD_MESSAGE, record);
            if (step.IsError())
                return step.Push(FX_LOC);
            batch += record.m_totalIds;
            chains.push_back(static_cast<int64_t>(record.m_newestBlock));
            if (m_log.getDebugLevel() >= 5)
                m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "[%llu] Versions fetched for bucket [%llu]",
                            static_cast<unsigned long long>(record.m_totalIds), static_cast<unsigned long long>(key));
            return CKoError::Success();
        });
        if (err.IsError())
            return err.Push(FX_LOC);
        if (!pageEnded)
            done = true;
        if (chains.empty())
            return CKoError::Success();  // nothing from the start key on
        err = files.FetchChains(chains, walked);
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
