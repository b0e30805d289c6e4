// Reports over an accelerator's files: statistics, numeric key frequencies
// and the text dump.
#include <string>

#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/Accelerator/Statistics.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"
#include "platform/base/ErrorCodes.h"
#include "platform/file/DurableFile.h"

namespace I2 {

namespace {

// Calls visit(key, record) for every key of the term index in key order, the
// key zero-terminated past the key length. Reports read the files only: ids
// still in the write cache are not seen until a flush has written them.
template <typename Visit>
CKoError WalkRecords(AccelSearch::ReadSession& files, Visit&& visit) {
    std::string key(files.accel.GetKeyLength() + 1, '\0');
    CKoError err = files.WalkKeys(key.data(), nullptr, true, [&](const char* text, int64_t at, bool&) {
        DocIdOffsetRec record;
        CKoError step = files.ReadRecord(at, AccelSearch::RECORD_MESSAGE, record);
        if (!step.IsError())
            step = visit(text, record);
        return step.Push(FX_LOC);
    });
    return err.Push(FX_LOC);
}

uint64_t KeyValue(const char* key, size_t at = 0) {
    uint64_t value = 0;
    netorder_bytes_to_host_value(key + at, value);
    return value;
}

std::string KeyText(ACCELERATOR_TYPE type, const char* key) {
    switch (type) {
    case ACCEL_NUMERIC_IDS:
    case ACCEL_BUCKETED_NUMBERS:
        return std::to_string(KeyValue(key));
    case ACCEL_PREFIXED_NUMBERS: {
        uint16_t prefix = 0;
        netorder_bytes_to_host_value(key, prefix);
        return std::to_string(prefix) + "::" + std::to_string(KeyValue(key, 2));
    }
    default:
        return key;
    }
}

// The dump is written in pieces of about this size.
constexpr size_t DUMP_WRITE_BYTES = 1 << 20;

}  // namespace

CKoError SearchAccelerator::GetStatistics(Statistics& stats) try {
    AccelSearch::ReadSession files(*this);
    CKoError err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    bool announced = false;
    err = WalkRecords(files, [&](const char* key, const DocIdOffsetRec& record) {
        if (!announced) {
            stats.SetNumberOfKeys(files.NumKeys());
            announced = true;
        }
        ResultSet ids;
        CKoError fetch = files.FetchChain(static_cast<int64_t>(record.m_newestBlock), ids);
        if (fetch.IsError())
            return fetch.Push(FX_LOC);
        // A key the record cannot take is left out of the figures; the walk
        // still reports the rest.
        (void)stats.FeedFrequency(key, record.m_totalIds, ids.Max());
        return CKoError::Success();
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    if (!announced)
        stats.SetNumberOfKeys(files.NumKeys());
    stats.Consolidate();
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

CKoError SearchAccelerator::GetNumericKeysAndFrequencies(std::vector<std::pair<uint64_t, uint64_t>>& keysAndCounts) try {
    if (m_type != ACCEL_NUMERIC_IDS)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Called key Frequency on non-numeric accelerator type");
    AccelSearch::ReadSession files(*this);
    CKoError err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    err = WalkRecords(files, [&](const char* key, const DocIdOffsetRec& record) {
        keysAndCounts.emplace_back(KeyValue(key), record.m_totalIds);
        return CKoError::Success();
    });
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

CKoError SearchAccelerator::DumpToFile(const char* path, bool keysOnly) try {
    AccelSearch::ReadSession files(*this);
    CKoError err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    // The dump replaces the file at `path` whole (a private file; a link
    // there is replaced, never written through), or, failing anywhere,
    // leaves it as it was.
    bool first = true;
    err = Utils::ReplaceFileDurably(path, [&](CKoFile& out) {
        std::string text;
        auto write = [&]() {
            CKoError written = out.Write(text.data(), text.size(), nullptr);
            text.clear();
            return written;
        };
        CKoError walk = WalkRecords(files, [&](const char* key, const DocIdOffsetRec& record) {
            text += first ? "" : "\n";
            first = false;
            text += KeyText(m_type, key);
            text += " ::: " + std::to_string(record.m_totalIds);
            if (!keysOnly) {
                ResultSet ids;
                CKoError fetch = files.FetchChain(static_cast<int64_t>(record.m_newestBlock), ids);
                if (fetch.IsError())
                    return fetch.Push(FX_LOC);
                text += " ::: ";
                for (ResultSetIterator it = ids.begin(); it != ids.end(); ++it)
                    text += std::to_string(*it) + ",";
            }
            return text.size() >= DUMP_WRITE_BYTES ? write() : CKoError::Success();
        });
        if (!walk.IsError())
            walk = write();
        return walk;
    });
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

}  // namespace I2
