// Reports over an accelerator's files: statistics, numeric key frequencies
// and the text dump.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/Accelerator/Statistics.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"

namespace I2 {

namespace {

CKoError ReadKeyRecord(CKoFile& docOffsets, const record_offset_t& at, uint32_t version, DocIdOffsetRec& record) {
    const int64_t offset = CKoFileOffset(at);
    char image[MIN_BLOCK_SIZE];
    uint64_t got = 0;
    CKoError err = AccelIo::ReadAt(docOffsets, offset, image, sizeof(image), got);
    if (err.IsError())
        return err.Push(FX_LOC);
    if (got == sizeof(image))
        record.DeNormalize(image);
    if (got != sizeof(image) || record.m_magic != DOCID_RECORD_MAGIC)
        return FXErrorUtil::ErrorErrNo(FX_LOC, 22, "Header corrupted in DocOffset file at offset [%lld], Accelerator Version [%d]",
                                       static_cast<long long>(offset), static_cast<int>(version));
    return CKoError::Success();
}

// Calls visit(key, record) for every key of the term index in key order; the
// key buffer is zero-terminated past the key length.
template <typename Visit>
CKoError WalkKeys(SearchAccelerator& accel, Visit&& visit) {
    CTreeIndex termIndex;
    CKoFile docOffsets;
    CKoFile docIds;
    CKoError err = accel.Open(termIndex, docOffsets, docIds, TTableAccessRead);
    if (err.IsError())
        return err.Push(FX_LOC);
    std::string key(accel.GetKeyLength() + 1, '\0');
    record_offset_t at;
    err = termIndex.FrsKey(key.data(), at);
    while (!err.IsError() && at.isValid()) {
        DocIdOffsetRec record;
        err = ReadKeyRecord(docOffsets, at, accel.GetFileVersion(), record);
        if (err.IsError())
            return err.Push(FX_LOC);
        err = visit(key.data(), record, docIds);
        if (err.IsError())
            return err.Push(FX_LOC);
        err = termIndex.NxtKey(key.data(), at);
    }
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
    Utils::ReadLockGuard readLock(&m_lock);
    bool announced = false;
    CKoError err = WalkKeys(*this, [&](const char* key, const DocIdOffsetRec& record, CKoFile& docIds) {
        if (!announced) {
            stats.SetNumberOfKeys(GetNumKeys());
            announced = true;
        }
        ResultSet ids;
        CKoError fetch = FetchDocIds(docIds, static_cast<int64_t>(record.m_newestBlock), ids);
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
        return FXErrorUtil::ErrorErrNo(FX_LOC, 1001, "Called key Frequency on non-numeric accelerator type");
    Utils::ReadLockGuard readLock(&m_lock);
    CKoError err = WalkKeys(*this, [&](const char* key, const DocIdOffsetRec& record, CKoFile&) {
        keysAndCounts.emplace_back(KeyValue(key), record.m_totalIds);
        return CKoError::Success();
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

CKoError SearchAccelerator::DumpToFile(const char* path, bool keysOnly) {
    Utils::ReadLockGuard readLock(&m_lock);
    // The files are checked before the output is touched, so a broken
    // accelerator leaves an existing dump alone.
    {
        CTreeIndex termIndex;
        CKoFile docOffsets;
        CKoFile docIds;
        CKoError err = Open(termIndex, docOffsets, docIds, TTableAccessRead);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(path, "w"));
    if (!out) {
        const int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Cannot open dump file [%s]: %s", path, std::strerror(e));
    }
    bool first = true;
    CKoError err = WalkKeys(*this, [&](const char* key, const DocIdOffsetRec& record, CKoFile& docIds) {
        std::string line = first ? "" : "\n";
        first = false;
        line += KeyText(m_type, key);
        line += " ::: " + std::to_string(record.m_totalIds);
        if (!keysOnly) {
            ResultSet ids;
            CKoError fetch = FetchDocIds(docIds, static_cast<int64_t>(record.m_newestBlock), ids);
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
