// Reports over an accelerator's files: statistics, numeric key frequencies
// and the text dump.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/Accelerator/Statistics.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {

namespace {

// Calls visit(key, record) for every key of the term index in key order, the
// key zero-terminated past the key length. Reports read the files only: ids
// still in the write cache are not seen until a flush has written them.
template <typename Visit>
CKoError WalkRecords(AccelSearch::ReadSession& files, Visit&& visit) {
    std::string key(files.accel.GetKeyLength() + 1, '\0');
    CKoError err = AccelSearch::WalkKeys(files.termIndex, key.data(), nullptr, true, [&](const char* text, int64_t at,
                                                                                         bool&) {
        DocIdOffsetRec record;
        CKoError step = files.ReadRecord(at, AccelSearch::RECORD_MESSAGE, record);
        if (!step.IsError())
            step = visit(text, record);
        if (step.IsError())
            return step.Push(FX_LOC);
        return CKoError::Success();
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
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

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

CKoError SearchAccelerator::GetStatistics(Statistics& stats) {
    AccelSearch::ReadSession files(*this);
    CKoError err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    bool announced = false;
    err = WalkRecords(files, [&](const char* key, const DocIdOffsetRec& record) {
        if (!announced) {
            stats.SetNumberOfKeys(GetNumKeys());
            announced = true;
        }
        ResultSet ids;
        CKoError fetch = FetchDocIds(files.docIds, static_cast<int64_t>(record.m_newestBlock), ids);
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
        stats.SetNumberOfKeys(GetNumKeys());
    stats.Consolidate();
    return CKoError::Success();
}

CKoError SearchAccelerator::GetNumericKeysAndFrequencies(std::vector<std::pair<uint64_t, uint64_t>>& keysAndCounts) {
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
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

CKoError SearchAccelerator::DumpToFile(const char* path, bool keysOnly) {
    // The files are checked before the output is touched, so a broken
    // accelerator leaves an existing dump alone.
    AccelSearch::ReadSession files(*this);
    CKoError err = files.Open();
    if (err.IsError())
        return err.Push(FX_LOC);
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(path, "w"));
    if (!out) {
        const int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot open dump file [%s]: %s", path, std::strerror(e));
    }
    bool first = true;
    err = WalkRecords(files, [&](const char* key, const DocIdOffsetRec& record) {
        std::string line = first ? "" : "\n";
        first = false;
        line += KeyText(m_type, key);
        line += " ::: " + std::to_string(record.m_totalIds);
        if (!keysOnly) {
            ResultSet ids;
            CKoError fetch = FetchDocIds(files.docIds, static_cast<int64_t>(record.m_newestBlock), ids);
            if (fetch.IsError())
                return fetch.Push(FX_LOC);
            line += " ::: ";
            for (ResultSetIterator it = ids.begin(); it != ids.end(); ++it)
                line += std::to_string(*it) + ",";
        }
        std::fputs(line.c_str(), out.get());
        return CKoError::Success();
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    std::FILE* f = out.release();
    const bool failed = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || failed) {
        const int e = errno != 0 ? errno : EIO;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot write dump file [%s]: %s", path, std::strerror(e));
    }
    return CKoError::Success();
}

}  // namespace I2
