// Key-by-key compaction: every key left with ids gets one new block in a new
// directory, with its own new record and term-index entry.
#include <cerrno>
#include <cstring>
#include <string>

#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "CTreeDatabase/Accelerator/CompactionFiles.h"
#include "CTreeDatabase/Accelerator/DocIdBlock.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/BitMappedValue.h"
#include "Utils/ByteOrder.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/MemoryPool.h"
#include "platform/idxsrvutil/SeqBufferedFileWriter.h"

namespace I2 {

namespace {

// Size of the buffer each of the two sequential writers (block file and record file) collects
// before it writes.
constexpr uint32_t WRITE_BUFFER_BYTES = 4u << 20;

// Failures of the key walk and the chain reads are reported as 1005 with the
// callee's whole text.
CKoError Wrapped(const CKoError& inner) {
    // The inner text goes in as an argument to "%s", so any percent sign in it is printed as it
    // stands.
    return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kCopyLookupFailure, "%s", inner.AsString().c_str());
}

// Writes one header image, the payload pieces, then padding up to the next MIN_BLOCK_SIZE
// boundary. Padding is never 0: a payload of 2*M+5 bytes (M = MIN_BLOCK_SIZE) gets M-5 bytes, and
// a payload of exactly 3*M gets a whole M.
CKoError WriteBlock(SeqBufferedFileWriter& out, const DocIdBlock& ids, uint32_t keptIds, uint32_t& padding) {
    const uint64_t payload = ids.GetPayloadSize();
    padding = MIN_BLOCK_SIZE - static_cast<uint32_t>(payload % MIN_BLOCK_SIZE);
    DocIdHeader header;
    // An oversized payload fails with EFBIG before anything is written to the stream.
    if (!header.SetPayloadBytes(payload))
        return FXErrorUtil::ErrorErrNo(FX_LOC, EFBIG, "Compacted ids of [%llu] bytes are too large for one block",
                                       static_cast<unsigned long long>(payload));
    // The compacted block holds the key's whole list, so it has no predecessor in its chain.
    header.m_prevBlock = 0;
    header.m_idCount = keptIds;
    char image[MIN_BLOCK_SIZE];
    header.Normalize(image);
    CKoError err = out.Write(image, sizeof(image));
    // Pieces are written in order and the loop stops at the first error or the first piece with
    // nothing used.
    for (const MemBlock& piece : ids.GetBlocks()) {
        const uint32_t used = piece.Used();
        if (err.IsError() || used == 0)
            break;
        err = out.Write(piece.data, used);
    }
    if (!err.IsError())
        err = out.Write(MIN_BLOCK_BUFF, padding);
    return err.Push(FX_LOC);
}

}  // namespace

// Rebuilds the accelerator in newDirectory under the read lock. For each key in the old index it
// reads the chain, drops ids in removed (and numeric keys missing from keyBitmap), and writes one
// unchained block, one record and one index entry for what is left.
CKoError SearchAccelerator::Compact(const ResultSet& removed, const std::string& newDirectory,
                                    const Utils::BitMappedValue* keyBitmap) try {
    if (m_log.getDebugLevel() >= 3)
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "Compacting [%s] accelerator",
                    m_name.c_str());
    // Without a bitmap the work goes to BlockCompact, before this method takes any lock.
    if (keyBitmap == nullptr)
        return BlockCompact(removed, newDirectory);

    Utils::ReadLockGuard readLock(GetLock());
    const AccelSearch::ReadFilesChange change(*this);
    CompactionFiles files;
    CKoError err = files.Open(*this, newDirectory, true);
    if (err.IsError())
        return err.Push(FX_LOC);
    // The old index was closed by Open; the walk needs it.
    err = files.oldTermIndex.Open(TermIndexPath(), TTableAccessRead);
    if (err.IsError())
        return err.Push(FX_LOC);

    // The writers buffer their output, so the offsets of the next block and the next record are
    // tracked here, starting from where the new files stand.
    CKoFile::offset blockAt = 0;
    CKoFile::offset recordAt = 0;
    err = files.newDocIds.Tell(&blockAt);
    if (!err.IsError())
        err = files.newDocOffsets.Tell(&recordAt);
    if (err.IsError())
        return err.Push(FX_LOC);
    SeqBufferedFileWriter idsOut;
    SeqBufferedFileWriter recordsOut;
    err = idsOut.Initialize(&files.newDocIds, WRITE_BUFFER_BYTES);
    if (!err.IsError())
        err = recordsOut.Initialize(&files.newDocOffsets, WRITE_BUFFER_BYTES);
    if (err.IsError())
        return err.Push(FX_LOC);

    // Shared by the kept-id encoders of every key and emptied between keys by the walk callback.
    MemoryPool pool;
    auto copyKey = [&](const char* image, int64_t recordOffset) {
        // The key image is read as a network-order 64-bit value. A numeric key not set in the
        // bitmap gets no block, record or index entry, while text keys are never filtered.
        if (m_type == ACCEL_NUMERIC_IDS) {
            uint64_t value = 0;
            netorder_bytes_to_host_value(image, value);
            if (!keyBitmap->isIdSet(value))
                return CKoError::Success();
        }
        DocIdOffsetRec record;
        CKoError err = AccelSearch::ReadKeyRecord(
            files.oldDocOffsets, recordOffset, GetDocOffsetEndOffset(), GetFileVersion(), ErrorCode::kCopyLookupFailure,
            "Header corrupted in DocOffset file at offset [%lld], Accelerator version [%d]", record);
        if (err.IsError())
            return err.Push(FX_LOC);
        ResultSet ids;
        err = FetchDocIds(files.oldDocIds, static_cast<int64_t>(record.m_newestBlock), ids);
        if (err.IsError())
            return Wrapped(err);
        DocIdBlock kept(pool);
        uint32_t keptIds = 0;
        for (ResultSetIterator it = ids.begin(); it != ids.end(); ++it) {
            if (removed.IsPresent(*it))
                continue;
            kept.AddtoDocBlock(*it, pool);
            ++keptIds;
        }
        // A key whose ids were all removed is left out of the new files altogether.
        if (keptIds == 0)
            return CKoError::Success();
        uint32_t padding = 0;
        err = WriteBlock(idsOut, kept, keptIds, padding);
        if (err.IsError())
            return err.Push(FX_LOC);
        DocIdOffsetRec fresh;
        // The padding becomes the record's free bytes, so a later flush can append into it in
        // place.
        fresh.m_freeBytes = padding;
        fresh.m_newestBlock = static_cast<uint64_t>(blockAt);
        fresh.m_totalIds = keptIds;
        char out[MIN_BLOCK_SIZE];
        fresh.Normalize(out);
        err = recordsOut.Write(out, sizeof(out));
        if (!err.IsError())
            err = files.newTermIndex.InsertKey(image, RecordOffset(recordAt));
        if (err.IsError())
            return err.Push(FX_LOC);
        // Header, payload and padding together are a multiple of MIN_BLOCK_SIZE: a payload of
        // 2*M+5 with padding M-5 moves blockAt by 4*M.
        blockAt += static_cast<int64_t>(MIN_BLOCK_SIZE + kept.GetPayloadSize() + padding);
        recordAt += MIN_BLOCK_SIZE;
        return CKoError::Success();
    };

    std::string key(m_keyLength + 1, '\0');
    bool visited = false;
    bool copyFailed = false;
    err = AccelSearch::WalkKeys(files.oldTermIndex, key.data(), nullptr, true, [&](const char* image, int64_t at, bool&) {
        visited = true;
        CKoError step = copyKey(image, at);
        // Set on every key, so after a failed walk it tells whether the last callback, rather than
        // the walk itself, failed.
        copyFailed = step.IsError();
        // The encoders of finished keys are gone; their memory is not needed.
        if (pool.MemoryConsumed() > m_cacheLimit)
            pool.FreeAll();
        return step;
    });
    // The walk's own failures come back as 1005, the copy's with their codes.
    if (err.IsError())
        return copyFailed ? err.Push(FX_LOC) : Wrapped(err);
    // With no keys, neither the flushes nor the footers happen.
    if (!visited)
        return CKoError::Success();  // nothing to copy: the new files stay as created

    // The buffers must reach the files before each footer is written at the file's current
    // position.
    err = idsOut.Flush();
    if (!err.IsError())
        err = recordsOut.Flush();
    if (!err.IsError())
        err = WriteFooterHere(files.newDocIds);
    if (!err.IsError())
        err = WriteFooterHere(files.newDocOffsets);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

}  // namespace I2
