// Moving the write cache into the accelerator's files.
#include <cerrno>
#include <cstring>

#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "Utils/ByteOrder.h"

namespace I2 {

namespace {

// A key whose cached list restarted its delta base often, relative to its
// ids, is sorted and deduplicated before it is written.
bool NeedsOptimizing(const DocIdBlock& ids) {
    const uint64_t resets = static_cast<uint64_t>(ids.GetResetCount()) * ids.GetBlocks().size();
    return resets > 10 && ids.GetIdCount() != 0 && resets * 100 / ids.GetIdCount() > 5;
}

CKoError AppendPayload(AccelIo::AppendBuffer& out, const DocIdBlock& ids) {
    for (const MemBlock& block : ids.GetBlocks()) {
        if (block.used == 0)
            continue;
        CKoError err = out.Append(block.data, block.used);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    return CKoError::Success();
}

CKoError WriteFooter(CKoFile& file, int64_t at) {
    char footer[4];
    host_value_to_netorder_bytes(ACCELERATOR_FOOTER, footer);
    CKoError err = AccelIo::WriteAt(file, at, footer, sizeof(footer));
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

// Everything one flush writes through, and where its appends stand.
struct FlushTarget {
    CTreeIndex& termIndex;
    CKoFile& docOffsets;
    CKoFile& docIds;
    AccelIo::AppendBuffer offsetsOut;
    AccelIo::AppendBuffer idsOut;
    uint32_t version;
};

// Reads and checks the record of an existing key.
CKoError ReadRecord(FlushTarget& t, int64_t at, DocIdOffsetRec& record) {
    CKoError err = t.offsetsOut.DrainIfOverlaps(at, MIN_BLOCK_SIZE);
    if (err.IsError())
        return err.Push(FX_LOC);
    char image[MIN_BLOCK_SIZE];
    uint64_t got = 0;
    if (at >= 4 && at + MIN_BLOCK_SIZE <= t.offsetsOut.End()) {
        err = AccelIo::ReadAt(t.docOffsets, at, image, sizeof(image), got);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    if (got == sizeof(image))
        record.DeNormalize(image);
    if (got != sizeof(image) || record.m_magic != DOCID_RECORD_MAGIC)
        return FXErrorUtil::ErrorErrNo(FX_LOC, 22,
                                       "Header corrupted in DocId offset file at offset [%lld], Accelerator Version [%d]",
                                       static_cast<long long>(at), static_cast<int>(t.version));
    return CKoError::Success();
}

CKoError WriteRecord(FlushTarget& t, int64_t at, const DocIdOffsetRec& record) {
    char image[MIN_BLOCK_SIZE];
    record.Normalize(image);
    CKoError err = t.offsetsOut.DrainIfOverlaps(at, MIN_BLOCK_SIZE);
    if (!err.IsError())
        err = AccelIo::WriteAt(t.docOffsets, at, image, sizeof(image));
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

// Writes a batch shorter than the padding of the key's newest block into
// that padding. The header and the record must agree with each other and
// with the file before anything is written over.
CKoError AppendInPlace(FlushTarget& t, const Element& element, uint64_t batchBytes, int64_t recordAt,
                       DocIdOffsetRec& record) {
    const int64_t blockAt = static_cast<int64_t>(record.m_newestBlock);
    CKoError err = t.idsOut.DrainIfOverlaps(blockAt, MIN_BLOCK_SIZE);
    if (err.IsError())
        return err.Push(FX_LOC);
    DocIdHeader header;
    char image[MIN_BLOCK_SIZE];
    uint64_t got = 0;
    if (blockAt >= 4 && blockAt + MIN_BLOCK_SIZE <= t.idsOut.End()) {
        err = AccelIo::ReadAt(t.docIds, blockAt, image, sizeof(image), got);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    if (got == sizeof(image))
        header.DeNormalize(image);
    if (got != sizeof(image) || header.m_magic != DOCID_RECORD_MAGIC)
        return FXErrorUtil::ErrorErrNo(FX_LOC, 22, "Header corrupted in DocId file at offset [%lld], Accelerator Version [%d]",
                                       static_cast<long long>(blockAt), static_cast<int>(t.version));
    const uint64_t span = uint64_t{MIN_BLOCK_SIZE} + header.m_payloadBytes + record.m_freeBytes;
    if (record.m_freeBytes > MIN_BLOCK_SIZE || span % MIN_BLOCK_SIZE != 0 ||
        static_cast<uint64_t>(blockAt) + span > static_cast<uint64_t>(t.idsOut.End()))
        return FXErrorUtil::ErrorErrNo(FX_LOC, 22,
                                       "Block at offset [%lld] (payload [%u], free bytes [%u]) does not fit its record "
                                       "at offset [%lld] or the DocId file, Accelerator Version [%d]",
                                       static_cast<long long>(blockAt), header.m_payloadBytes, record.m_freeBytes,
                                       static_cast<long long>(recordAt), static_cast<int>(t.version));

    // The batch is shorter than the padding, so at most 23 bytes.
    char batch[MIN_BLOCK_SIZE];
    uint32_t n = 0;
    for (const MemBlock& block : element.m_docIds.GetBlocks()) {
        if (block.used == 0)
            continue;
        std::memcpy(batch + n, block.data, block.used);
        n += block.used;
    }
    const int64_t paddingAt = blockAt + MIN_BLOCK_SIZE + header.m_payloadBytes;
    err = t.idsOut.DrainIfOverlaps(blockAt, span);
    if (!err.IsError())
        err = AccelIo::WriteAt(t.docIds, paddingAt, batch, n);
    if (err.IsError())
        return err.Push(FX_LOC);

    header.m_payloadBytes += static_cast<uint32_t>(batchBytes);
    header.m_idCount += element.m_docIds.GetIdCount();
    header.Normalize(image);
    err = AccelIo::WriteAt(t.docIds, blockAt, image, sizeof(image));
    if (err.IsError())
        return err.Push(FX_LOC);

    record.m_totalIds += element.m_docIds.GetIdCount();
    record.m_freeBytes -= static_cast<uint32_t>(batchBytes);
    err = WriteRecord(t, recordAt, record);
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

// Appends a new block for the key, chained to its newest one, and writes its
// record: in place for an existing key, appended and indexed for a new one.
CKoError AppendBlock(FlushTarget& t, const Element& element, uint64_t batchBytes, bool existing, int64_t recordAt,
                     DocIdOffsetRec& record) {
    const DocIdBlock& ids = element.m_docIds;
    DocIdHeader header;
    header.m_payloadBytes = static_cast<uint32_t>(batchBytes);
    header.m_prevBlock = record.m_newestBlock;
    header.m_idCount = ids.GetIdCount();
    char image[MIN_BLOCK_SIZE];
    header.Normalize(image);

    const int64_t blockAt = t.idsOut.End();
    const uint32_t padding = MIN_BLOCK_SIZE - static_cast<uint32_t>(batchBytes % MIN_BLOCK_SIZE);
    CKoError err = t.idsOut.Append(image, sizeof(image));
    if (!err.IsError())
        err = AppendPayload(t.idsOut, ids);
    if (!err.IsError())
        err = t.idsOut.Append(MIN_BLOCK_BUFF, padding);
    if (err.IsError())
        return err.Push(FX_LOC);

    record.m_freeBytes = padding;
    record.m_newestBlock = static_cast<uint64_t>(blockAt);
    record.m_totalIds += ids.GetIdCount();
    if (existing) {
        err = WriteRecord(t, recordAt, record);
        if (err.IsError())
            return err.Push(FX_LOC);
        return CKoError::Success();
    }
    const int64_t newRecordAt = t.offsetsOut.End();
    record.Normalize(image);
    err = t.offsetsOut.Append(image, sizeof(image));
    if (err.IsError())
        return err.Push(FX_LOC);
    err = t.termIndex.InsertKey(element.m_key, RecordOffset(newRecordAt));
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

CKoError WriteKey(FlushTarget& t, Element& element, MemoryPool& pool) {
    DocIdBlock& ids = element.m_docIds;
    uint64_t batchBytes = ids.GetPayloadSize();
    if (NeedsOptimizing(ids))
        batchBytes = ids.OptimizeBlocks(pool);
    if (batchBytes > UINT32_MAX - MIN_BLOCK_SIZE)
        return FXErrorUtil::ErrorErrNo(FX_LOC, EFBIG, "Batch of [%llu] bytes is too large for one block",
                                       static_cast<unsigned long long>(batchBytes));

    record_offset_t found;
    CKoError err = t.termIndex.Lookup(element.m_key, nullptr, found, static_cast<TTableComparator>(0));
    if (err.IsError())
        return err.Push(FX_LOC);
    DocIdOffsetRec record;
    const bool existing = found.isValid();
    const int64_t recordAt = existing ? CKoFileOffset(found) : 0;
    if (existing) {
        err = ReadRecord(t, recordAt, record);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    if (batchBytes < record.m_freeBytes)
        err = AppendInPlace(t, element, batchBytes, recordAt, record);
    else
        err = AppendBlock(t, element, batchBytes, existing, recordAt, record);
    if (err.IsError())
        return err.Push(FX_LOC);
    return CKoError::Success();
}

}  // namespace

CKoError SearchAccelerator::WriteCachedKeys(CTreeIndex& termIndex, CKoFile& docOffsets, CKoFile& docIds) {
    const uint32_t version = GetFileVersion();
    const bool hasFooter = version == ACCELERATOR_VERSION_HEADER;
    FlushTarget t{termIndex,
                  docOffsets,
                  docIds,
                  AccelIo::AppendBuffer(docOffsets, GetDocOffsetEndOffset(), hasFooter),
                  AccelIo::AppendBuffer(docIds, GetDocIdEndOffset(), hasFooter),
                  version};
    CKoError err;
    TermMap::Bucket* buckets = m_termMap.GetMap();
    for (uint64_t b = 0; b <= m_termMap.GetKeySpace() && !err.IsError(); ++b) {
        for (Element* element : buckets[b]) {
            err = WriteKey(t, *element, m_termMap.GetMemPool());
            if (err.IsError())
                break;
        }
    }
    // After a failure, what was appended still goes out, as it would have
    // without the buffer; the footers are not written back.
    CKoError drainIds = t.idsOut.Drain();
    CKoError drainOffsets = t.offsetsOut.Drain();
    m_docIdEnd.store(t.idsOut.End(), std::memory_order_relaxed);
    m_docOffsetEnd.store(t.offsetsOut.End(), std::memory_order_relaxed);
    if (!err.IsError())
        err = drainIds.IsError() ? drainIds : drainOffsets;
    if (err.IsError())
        return err.Push(FX_LOC);

    if (hasFooter) {
        err = WriteFooter(docIds, t.idsOut.End());
        if (!err.IsError())
            err = WriteFooter(docOffsets, t.offsetsOut.End());
        if (err.IsError())
            return err.Push(FX_LOC);
    } else if (m_log.getDebugLevel() >= 1) {
        m_log.Debug(m_log.getDebugLevel() > 1 ? __PRETTY_FUNCTION__ : "",
                    "***** Not writing footer for [%s/%s] as Version is [%d] *****", m_directory.c_str(),
                    m_name.c_str(), static_cast<int>(version));
    }
    return CKoError::Success();
}

CKoError SearchAccelerator::dumpTermsToDisk(bool force) {
    OxCriticalSectionLock cacheLock(m_termMap.GetLock());
    const uint64_t memory = m_termMap.MemoryConsumedNoLock();
    if (memory == 0 || m_termMap.GetMap() == nullptr)
        return CKoError::Success();
    if (memory < m_cacheLimit && !force)
        return CKoError::Success();

    Utils::WriteLockGuard writeLock(&m_lock);
    {
        CTreeIndex termIndex;
        CKoFile docOffsets;
        CKoFile docIds;
        CKoError err = Open(termIndex, docOffsets, docIds, static_cast<TTableAccessEnum>(1));
        if (!err.IsError())
            err = WriteCachedKeys(termIndex, docOffsets, docIds);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    m_termMap.FlushNoLock(force);
    return CKoError::Success();
}

}  // namespace I2
