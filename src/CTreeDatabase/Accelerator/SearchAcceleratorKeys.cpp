// Walks over every key of the term index, in index order.
//
// All three read the files only: keys and ids still in the write cache are
// not seen until a flush has written them.
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"
#include "platform/base/CStopWatch.h"

namespace I2 {

// For each key in index order, reads its record, fetches the whole chain from the newest block and
// hands the key image, the ids and context to callback. An error from any of these steps is
// returned to the walk with this location pushed.
CKoError SearchAccelerator::ForEachEntry(const EntryCallback& callback, void* context) {
    AccelSearch::ReadSession files(*this);
    CKoError err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    // The last byte is never written by the index, so text keys end there at the latest.
    std::vector<char> key(m_keyLength + 1, 0);
    ResultSet ids;
    err = files.WalkKeys(key.data(), nullptr, true, [&](const char* image, int64_t at, bool&) {
        // Cleared for each key, so the callback sees only that key's ids.
        ids.Clear();
        DocIdOffsetRec record;
        CKoError step = files.ReadRecord(at, AccelSearch::RECORD_MESSAGE, record);
        if (!step.IsError())
            step = files.FetchChain(static_cast<int64_t>(record.m_newestBlock), ids);
        if (!step.IsError())
            step = callback(image, ids, context);
        return step.Push(FX_LOC);
    });
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::FindMatchingKeys(ResultSet& filter, std::set<uint64_t>& keys) {
    // Keys are read below as 8-byte network-order integers, so any other key length is refused
    // before the files are opened.
    CKoError err = AccelSearch::RequireKeyLength(*this, 8, "FindMatchingKeys");
    if (err.IsError())
        return err.Push(FX_LOC);
    AccelSearch::ReadSession files(*this);
    err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    CStopWatch watch;
    watch.Start();
    char key[8 + 1] = {};
    err = files.WalkKeys(key, nullptr, true, [&](const char* image, int64_t at, bool&) {
        uint64_t value = 0;
        netorder_bytes_to_host_value(image, value);
        DocIdOffsetRec record;
        bool found = false;
        CKoError step = files.ReadRecord(at, AccelSearch::RECORD_MESSAGE, record);
        if (!step.IsError())
            step = files.FirstMatching(static_cast<int64_t>(record.m_newestBlock), filter, found);
        if (step.IsError())
            return step.Push(FX_LOC);
        if (found)
            keys.insert(value);
        return CKoError::Success();
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    // Level 0 or above: the time and the number of matched keys are logged.
    if (m_log.getDebugLevel() >= 0)
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "time taken %f secs, keys matched %llu",
                    watch.GetElapsedSeconds(), static_cast<unsigned long long>(keys.size()));
    return CKoError::Success();
}

// Appends the value of every key in index order, after whatever keys already holds, without
// reading any record or chain.
CKoError SearchAccelerator::GetKeys(std::vector<uint64_t>& keys) {
    CKoError err = AccelSearch::RequireKeyLength(*this, 8, "GetKeys");
    if (err.IsError())
        return err.Push(FX_LOC);
    AccelSearch::ReadSession files(*this);
    err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    char key[8 + 1] = {};
    err = files.WalkKeys(key, nullptr, true, [&](const char* image, int64_t, bool&) {
        uint64_t value = 0;
        netorder_bytes_to_host_value(image, value);
        keys.push_back(value);
        return CKoError::Success();
    });
    return err.Push(FX_LOC);
}

}  // namespace I2
