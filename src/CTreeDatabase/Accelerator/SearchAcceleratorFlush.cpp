// Moving the write cache into the accelerator's files.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "Utils/ByteOrder.h"
#include "platform/base/ErrorCodes.h"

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
        const uint32_t used = block.Used();
        if (used == 0)
            continue;
        CKoError err = out.Append(block.data, used);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    return CKoError::Success();
}

CKoError WriteFooter(CKoFile& file, int64_t at) {
    char footer[4];
    host_value_to_netorder_bytes(ACCELERATOR_FOOTER, footer);
    CKoError err = AccelIo::WriteAt(file, at, footer, sizeof(footer));
    return err.Push(FX_LOC);
}

// Everything one flush writes through, and where its appends stand.
// Records of existing keys are rewritten at the end of the flush, in file
// order and in as few writes as possible; until then the latest image of each
// is kept here.
struct FlushTarget {
    CTreeIndex& termIndex;
    CKoFile& docOffsets;
    CKoFile& docIds;
    AccelIo::AppendBuffer offsetsOut;
    AccelIo::AppendBuffer idsOut;
    uint32_t version;
    std::vector<std::pair<int64_t, DocIdOffsetRec>> recordWrites;
    std::unordered_map<int64_t, size_t> recordWriteAt;  // offset -> index in recordWrites
    // The new keys' images, back to back, and their records' offsets: the
    // term index takes them all in one transaction once their records are in
    // the file.
    std::vector<char> newKeys;
    std::vector<record_offset_t> newKeyRecords;
    // The same by image, for a second cached key with the same image (tokens
    // cut to the key length): it continues the chain the first one began.
    std::unordered_map<std::string, int64_t> newKeyAt;
};

// Reads and checks the record of an existing key.
CKoError ReadRecord(FlushTarget& t, int64_t at, DocIdOffsetRec& record) {
    auto pending = t.recordWriteAt.find(at);
    if (pending != t.recordWriteAt.end()) {
        record = t.recordWrites[pending->second].second;
        return CKoError::Success();
    }
    CKoError err = t.offsetsOut.DrainIfOverlaps(at, MIN_BLOCK_SIZE);
    if (!err.IsError())
        err = AccelSearch::ReadKeyRecord(
            t.docOffsets, at, t.offsetsOut.End(), t.version, ErrorCode::kInvalidArgument,
            "Header corrupted in DocId offset file at offset [%lld], Accelerator Version [%d]", record);
    return err.Push(FX_LOC);
}

void WriteRecord(FlushTarget& t, int64_t at, const DocIdOffsetRec& record) {
    auto [it, added] = t.recordWriteAt.emplace(at, t.recordWrites.size());
    if (added)
        t.recordWrites.emplace_back(at, record);
    else
        t.recordWrites[it->second].second = record;
}

// Writes the pending records, adjacent ones together. Runs after the appends
// are drained, since a record appended in this flush may be among them.
CKoError WritePendingRecords(FlushTarget& t) {
    std::sort(t.recordWrites.begin(), t.recordWrites.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<char> run;
    int64_t runAt = 0;
    CKoError result;
    auto writeRun = [&]() {
        if (!run.empty() && !result.IsError()) {
            CKoError err = AccelIo::WriteAt(t.docOffsets, runAt, run.data(), run.size());
            if (err.IsError())
                result = err.Push(FX_LOC);
        }
        run.clear();
    };
    for (const auto& [at, record] : t.recordWrites) {
        if (run.empty() || at != runAt + static_cast<int64_t>(run.size())) {
            writeRun();
            runAt = at;
        }
        char image[MIN_BLOCK_SIZE];
        record.Normalize(image);
        run.insert(run.end(), image, image + sizeof(image));
    }
    writeRun();
    t.recordWrites.clear();
    t.recordWriteAt.clear();
    return result;
}

// Blocks up to this span are read and rewritten whole by an in-place append,
// one read and one write instead of a read and two writes.
constexpr uint64_t SMALL_BLOCK_SPAN = 4096;

// Writes a batch shorter than the padding of the key's newest block into
// that padding. The header and the record must agree with each other and
// with the file before anything is written over.
CKoError AppendInPlace(FlushTarget& t, const Element& element, uint64_t batchBytes, int64_t recordAt,
                       DocIdOffsetRec& record) {
    const int64_t blockAt = static_cast<int64_t>(record.m_newestBlock);
    const bool inFile = blockAt >= 4 && blockAt + static_cast<int64_t>(MIN_BLOCK_SIZE) <= t.idsOut.End();
    CKoError err = t.idsOut.DrainIfOverlaps(blockAt, SMALL_BLOCK_SPAN);
    if (err.IsError())
        return err.Push(FX_LOC);
    // Header first; the rest of a small block comes with it.
    std::vector<char> block(MIN_BLOCK_SIZE);
    uint64_t got = 0;
    if (inFile) {
        const uint64_t want = std::min<uint64_t>(SMALL_BLOCK_SPAN, static_cast<uint64_t>(t.idsOut.End() - blockAt));
        block.resize(want);
        err = AccelIo::ReadAt(t.docIds, blockAt, block.data(), want, got);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    DocIdHeader header;
    if (!header.Decode(block.data(), got))
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Header corrupted in DocId file at offset [%lld], Accelerator Version [%d]",
                                       static_cast<long long>(blockAt), static_cast<int>(t.version));
    const uint64_t span = uint64_t{MIN_BLOCK_SIZE} + header.m_payloadBytes + record.m_freeBytes;
    if (record.m_freeBytes > MIN_BLOCK_SIZE || span % MIN_BLOCK_SIZE != 0 ||
        static_cast<uint64_t>(blockAt) + span > static_cast<uint64_t>(t.idsOut.End()))
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                       "Block at offset [%lld] (payload [%u], free bytes [%u]) does not fit its record "
                                       "at offset [%lld] or the DocId file, Accelerator Version [%d]",
                                       static_cast<long long>(blockAt), header.m_payloadBytes, record.m_freeBytes,
                                       static_cast<long long>(recordAt), static_cast<int>(t.version));

    // The batch is shorter than the padding, so at most 23 bytes.
    char batch[MIN_BLOCK_SIZE];
    uint32_t n = 0;
    for (const MemBlock& memBlock : element.m_docIds.GetBlocks()) {
        const uint32_t used = memBlock.Used();
        if (used == 0)
            continue;
        std::memcpy(batch + n, memBlock.data, used);
        n += used;
    }
    const uint64_t paddingAt = uint64_t{MIN_BLOCK_SIZE} + header.m_payloadBytes;
    header.m_payloadBytes += static_cast<uint32_t>(batchBytes);
    header.m_idCount += element.m_docIds.GetIdCount();
    if (span <= got) {
        header.Normalize(block.data());
        std::memcpy(block.data() + paddingAt, batch, n);
        err = AccelIo::WriteAt(t.docIds, blockAt, block.data(), paddingAt + n);
    } else {
        err = AccelIo::WriteAt(t.docIds, blockAt + static_cast<int64_t>(paddingAt), batch, n);
        if (!err.IsError()) {
            header.Normalize(block.data());
            err = AccelIo::WriteAt(t.docIds, blockAt, block.data(), MIN_BLOCK_SIZE);
        }
    }
    if (err.IsError())
        return err.Push(FX_LOC);

    record.m_totalIds += element.m_docIds.GetIdCount();
    record.m_freeBytes -= static_cast<uint32_t>(batchBytes);
    WriteRecord(t, recordAt, record);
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
        WriteRecord(t, recordAt, record);
        return CKoError::Success();
    }
    const int64_t newRecordAt = t.offsetsOut.End();
    record.Normalize(image);
    err = t.offsetsOut.Append(image, sizeof(image));
    if (err.IsError())
        return err.Push(FX_LOC);
    const uint32_t keyLength = t.termIndex.GetKeyLength();
    t.newKeys.insert(t.newKeys.end(), element.m_key, element.m_key + keyLength);
    t.newKeyRecords.push_back(RecordOffset(newRecordAt));
    t.newKeyAt.emplace(std::string(element.m_key, keyLength), newRecordAt);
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
    CKoError err;
    auto added = t.newKeyAt.find(std::string(element.m_key, t.termIndex.GetKeyLength()));
    if (added != t.newKeyAt.end())
        found = RecordOffset(added->second);
    else
        err = t.termIndex.Lookup(element.m_key, nullptr, found, TTableEqual);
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
    return err.Push(FX_LOC);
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
                  version,
                  {},
                  {},
                  {},
                  {},
                  {}};
    CKoError err;
    MemoryPool& pool = m_termMap.GetMemPool();
    m_termMap.ForEachElementNoLock([&](uint64_t, Element& element) {
        err = WriteKey(t, element, pool);
        return !err.IsError();
    });
    // After a failure, what was appended still goes out, as it would have
    // without the buffer; the footers are not written back.
    CKoError drainIds = t.idsOut.Drain();
    CKoError drainOffsets = t.offsetsOut.Drain();
    CKoError records = WritePendingRecords(t);
    m_docIdEnd.store(t.idsOut.End(), std::memory_order_relaxed);
    m_docOffsetEnd.store(t.offsetsOut.End(), std::memory_order_relaxed);
    for (CKoError* step : {&drainIds, &drainOffsets, &records}) {
        if (!err.IsError() && step->IsError())
            err = *step;
    }
    // One commit for every new key. Until the footers are back, a flush cut
    // short here leaves files that Open rejects, whatever the index holds.
    if (!err.IsError())
        err = termIndex.InsertKeys(t.newKeys, t.newKeyRecords);
    if (err.IsError())
        return err.Push(FX_LOC);

    if (hasFooter) {
        err = WriteFooter(docIds, t.idsOut.End());
        if (!err.IsError())
            err = WriteFooter(docOffsets, t.offsetsOut.End());
        if (err.IsError())
            return err.Push(FX_LOC);
    } else if (m_log.getDebugLevel() >= 1) {
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__),
                    "***** Not writing footer for [%s/%s] as Version is [%d] *****", m_directory.c_str(),
                    m_name.c_str(), static_cast<int>(version));
    }
    return CKoError::Success();
}

CKoError SearchAccelerator::dumpTermsToDisk(bool force) try {
    // Before any lock: a lock some thread of the parent held at the fork
    // stays held in the child's copy, whose exit must not wait for it.
    if (m_maker.Inherited())
        return CKoError::Success();
    MutexLock cacheLock(m_termMap.GetLock());
    const uint64_t memory = m_termMap.MemoryConsumedNoLock();
    if (memory == 0 || !m_termMap.HasMap())
        return CKoError::Success();
    if (memory < m_cacheLimit && !force)
        return CKoError::Success();

    // Waits for the cache searches under way and keeps new ones out until the
    // cache is written and emptied: lists may be rewritten in place and all
    // of it is freed at the end.
    CachePinExclusive pin(m_termMap.GetPin());
    Utils::WriteLockGuard writeLock(GetLock());
    // The searches' kept files are about to change under them.
    InvalidateReadFiles();
    {
        CTreeIndex termIndex;
        CKoFile docOffsets;
        CKoFile docIds;
        CKoError err = Open(termIndex, docOffsets, docIds, TTableAccessWrite);
        if (!err.IsError())
            err = WriteCachedKeys(termIndex, docOffsets, docIds);
        if (err.IsError()) {
            // The cache keeps every id; files that refuse them are rebuilt.
            NoteFilesFailed(err);
            return err.Push(FX_LOC);
        }
    }
    m_termMap.FlushNoLock(force);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

}  // namespace I2
