// Block compaction: every key's chain becomes one sorted block per read range.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "CTreeDatabase/Accelerator/BlockCompaction.h"
#include "CTreeDatabase/Accelerator/ChainMap.h"
#include "CTreeDatabase/Accelerator/CompactionFiles.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "CTreeDatabase/Accelerator/AcceleratorSearchUtil.h"
#include "platform/base/ErrorCodes.h"
#include "platform/base/EvDebug.h"
#include "platform/idxsrvutil/SeqBufferedFileReader.h"
#include "platform/idxsrvutil/SeqBufferedFileWriter.h"

namespace I2 {

namespace {

// The whole data region is loaded at once; beyond this it would not fit
// comfortably in memory, and the caller falls back to another way.
constexpr int64_t MAX_BLOCK_COMPACT_FILE = 0x3E800000;
constexpr uint32_t ID_WRITE_BUFFER = 0x20000000;
constexpr uint32_t RECORD_WRITE_BUFFER = 0x6400000;

// Gives the pad that follows a payload so the block ends on a MIN_BLOCK_SIZE boundary. The result
// is always between 1 and MIN_BLOCK_SIZE and never 0: a payload of 2*MIN_BLOCK_SIZE+3 bytes gets
// MIN_BLOCK_SIZE-3, and a payload that is an exact multiple still gets a full MIN_BLOCK_SIZE.
uint32_t Padding(uint64_t payload) {
    return MIN_BLOCK_SIZE - static_cast<uint32_t>(payload % MIN_BLOCK_SIZE);
}

// Walks one key's chain from its next old block down while the blocks are in
// the window, collecting the ids that survive.
CKoError CollectChain(const FileBlockReader& window, DocIdOffsetInfo_t& info, const ResultSet& removed,
                      std::vector<uint64_t>& ids, uint64_t& processed) {
    // A cursor of 0 marks a chain whose oldest block has been consumed. Each pass moves the cursor
    // strictly downward, because of the check below.
    while (info.m_nextOldBlock != 0) {
        const int64_t at = info.m_nextOldBlock;
        // A null image means the header lies outside the loaded range. Ranges are processed from
        // the highest down, so the walk resumes there when a lower range is loaded.
        const char* image = window.ReadAt(at, MIN_BLOCK_SIZE);
        if (image == nullptr)
            return CKoError::Success();  // a lower range holds it
        // Counts headers found in the window. The caller sums these and fails the compaction if
        // the total is zero.
        ++processed;
        DocIdHeader header;
        if (!header.Decode(image, MIN_BLOCK_SIZE))
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                           "Header corrupted in DocId file at offset [%lld] during FetchDocIds",
                                           static_cast<long long>(at));
        // The sum is taken in 64 bits so a payload length near UINT32_MAX cannot wrap. A body that
        // does not fit the 32-bit ReadAt length is turned into a null payload and reported below
        // as damage.
        const uint64_t body = static_cast<uint64_t>(header.m_payloadBytes) + Padding(header.m_payloadBytes);
        const char* payload = body <= UINT32_MAX ? window.ReadAt(at + MIN_BLOCK_SIZE, static_cast<uint32_t>(body))
                                                 : nullptr;
        // A back link must point strictly lower than its own block. This rules out cycles and self
        // links, so the walk always ends.
        if (static_cast<int64_t>(header.m_prevBlock) >= at)
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                           "Loop detected at offset [%lld] during FetchDocIDs", static_cast<long long>(at));
        // The cursor is advanced before the payload is checked. On an error the whole compaction
        // aborts, so the advanced cursor is never used.
        info.m_nextOldBlock = static_cast<int64_t>(header.m_prevBlock);
        // Blocks never straddle a range, so a payload outside the window runs
        // past the file: its ids are lost, and a compaction that went on would
        // report a damaged accelerator as compacted.
        if (payload == nullptr)
            return DamagedBlock(at, "Payload runs past the end of the file");
        // Appends this block's surviving ids to ids, across every block of the chain found in this
        // window. An error stops the walk and aborts the compaction.
        CKoError err = CollectPayload(payload, header.m_payloadBytes, at, removed, ids);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
    return CKoError::Success();
}

}  // namespace

// Releases the buffer taken with malloc in Initialize; free on a null buffer does nothing.
FileBlockReader::~FileBlockReader() {
    std::free(m_buffer);
}

CKoError FileBlockReader::Initialize(CKoFile* file, uint32_t capacity) {
    m_file = file;
    m_start = 0;
    m_loaded = 0;
    // Drops any buffer from an earlier Initialize, so the reader can be initialized again without
    // leaking.
    std::free(m_buffer);
    // At least one byte is requested, so a capacity of 0 does not get a null result from malloc
    // that would be mistaken for failure.
    m_buffer = static_cast<char*>(std::malloc(std::max<uint32_t>(capacity, 1)));
    // On allocation failure the capacity is 0, so a later LoadFromOffset reads nothing and ReadAt
    // rejects every request.
    m_capacity = m_buffer != nullptr ? capacity : 0;
    if (m_buffer == nullptr)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Can't allocate memory for read buffer for block reader while compaction");
    return CKoError::Success();
}

CKoError FileBlockReader::LoadFromOffset(int64_t offset, uint32_t size) {
    // The window is emptied first, so a failed seek leaves ReadAt returning null rather than bytes
    // from the previous range.
    m_loaded = 0;
    CKoError err = m_file->Seek(offset, 0, nullptr);
    if (err.IsError())
        return err.Push(FX_LOC);
    m_start = offset;
    uint64_t got = 0;
    // Reads at most the buffer capacity. Near the end of the file fewer bytes may arrive, and
    // m_loaded keeps the real count.
    err = m_file->Read(m_buffer, std::min(size, m_capacity), &got);
    m_loaded = static_cast<uint32_t>(got);
    // A read error is returned, but m_loaded still reflects the bytes that did arrive.
    return err;
}

const char* FileBlockReader::ReadAt(int64_t offset, uint32_t length) const {
    // Only a span lying wholly inside the loaded bytes is served. With m_start 1000 and m_loaded
    // 500, ReadAt(1400, 200) ends at 1600, past 1500, and gets null.
    if (offset < m_start || offset + static_cast<int64_t>(length) > m_start + static_cast<int64_t>(m_loaded))
        return nullptr;
    return m_buffer + (offset - m_start);
}

CKoError PopulateDocIdOffsetVector(CKoFile& docOffsets, CKoFile& docIds, DocIdOffsetInfoVec& infos,
                                   OffsetInfoVec& offsets, BlockInfoStack& ranges, uint64_t blockSize) {
    CKoFile::offset recordsSize = 0;
    CKoError err = docOffsets.Size(&recordsSize);
    if (err.IsError())
        return err.Push(FX_LOC);
    CKoFile::offset idsSize = 0;
    err = docIds.Size(&idsSize);
    if (err.IsError())
        return err.Push(FX_LOC);
    // The first 4 bytes are the version word and the last 4 the footer. A file this small has no
    // block, so offsets stays empty and the caller stops with nothing written.
    if (idsSize - 4 <= 4)
        return CKoError::Success();
    // The offsets file holds one MIN_BLOCK_SIZE record per key, so this reserves one entry per
    // record. infos stays in record order, which WriteDocOffsetFile relies on.
    infos.reserve(static_cast<size_t>(recordsSize / MIN_BLOCK_SIZE));
    offsets.reserve(static_cast<size_t>(recordsSize / MIN_BLOCK_SIZE) + 1);

    // Offset 4 is the first byte after the version word, so the first range starts there.
    offsets.push_back(4);
    err = ForEachOffsetRecord(docOffsets, RECORD_READ_BUFFER, [&](DocIdOffsetRec& record) {
        // Each key's cursor starts at its newest old block. The chain is then walked from there
        // toward older blocks.
        infos.emplace_back(0, 0, static_cast<int64_t>(record.m_newestBlock), 0);
        if (record.m_newestBlock != 4)
            offsets.push_back(record.m_newestBlock);
        return CKoError::Success();
    });
    if (err.IsError())
        return err.Push(FX_LOC);
    // The end of the data region, just before the footer, closes the last range.
    offsets.push_back(static_cast<uint64_t>(idsSize - 4));
    std::sort(offsets.begin(), offsets.end());
    // Boundaries outside the data region (damaged records) cannot start a
    // range; their keys are caught when their chains are walked.
    offsets.erase(std::remove_if(offsets.begin(), offsets.end(),
                                 [&](uint64_t o) { return o < 4 || o > static_cast<uint64_t>(idsSize - 4); }),
                  offsets.end());
    // Duplicates arise when several keys share a newest block or when a record names 4 or the end.
    // Adjacent equal offsets would make empty ranges.
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    (void)SplitOffsetsIntoOptimalBlockRanges(offsets, ranges, blockSize);  // never empty here
    return CKoError::Success();
}

// Cuts the sorted boundaries into contiguous ranges from the first to the last. Each range ends on
// a boundary and, where the boundaries allow, is no longer than blockSize. An empty vector is an
// error. A single boundary yields no range. Ranges are pushed in ascending order, so popping from
// the back visits the highest first.
CKoError SplitOffsetsIntoOptimalBlockRanges(OffsetInfoVec& offsets, BlockInfoStack& ranges, uint64_t blockSize) {
    if (offsets.empty())
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Invalid block range for applying split");
    const auto last = static_cast<int64_t>(offsets.back());
    auto start = static_cast<int64_t>(offsets.front());
    int64_t target = start + static_cast<int64_t>(blockSize);
    while (start < last) {
        // Finds the first boundary at or past start + blockSize.
        auto above = std::lower_bound(offsets.begin(), offsets.end(), static_cast<uint64_t>(target));
        int64_t end = last;
        // If no boundary lies past the target, or the first one is the last boundary, the range
        // runs to the end. Such a range can exceed blockSize; the caller re-splits it.
        if (above != offsets.end() && static_cast<int64_t>(*above) != last) {
            // Ends at the last boundary before the target. If that boundary is the start itself,
            // the lone oversized block is taken whole. Example: boundaries {4,100,300,500},
            // blockSize 250: target 254 finds 300, so the range is [4,100); then target 350 finds
            // 500, the last boundary, so the range is [100,500).
            end = static_cast<int64_t>(*std::prev(above));
            if (end <= start)
                end = static_cast<int64_t>(*above);
        }
        ranges.emplace_back(start, static_cast<uint64_t>(end - start));
        if (AccelSearch::AccelLog().getDebugLevel() >= 3)
            AccelSearch::AccelLog().Debug(__PRETTY_FUNCTION__, "Defined Block at [%lld] of size  [%llu]", static_cast<long long>(start),
                        static_cast<unsigned long long>(end - start));
        // Keeps target equal to the new start plus blockSize.
        target += end - start;
        start = end;
    }
    return CKoError::Success();
}

// Writes ids as one sorted block linked back to the key's previous new block. The key's free bytes
// become the block's padding, and its id count grows by the distinct ids written.
CKoError WriteIdChainBlock(DocIdOffsetInfo_t& info, std::vector<uint64_t>& ids, SeqBufferedFileWriter& writer) {
    uint32_t padding = 0;
    uint64_t distinct = 0;
    uint64_t length = 0;
    CKoError err = PutSortedIdBlock(writer, ids, static_cast<uint64_t>(info.m_newestNewBlock), padding, distinct, length);
    if (err.IsError())
        return err.Push(FX_LOC);
    info.m_freeBytes = padding;
    info.m_idsWritten += static_cast<uint32_t>(distinct);
    ids.clear();
    return CKoError::Success();
}

CKoError BlockCompactDocIdFile(CKoFile& oldDocIds, CKoFile& newDocIds, const ResultSet& removed,
                               DocIdOffsetInfoVec& infos, BlockInfoStack& ranges, uint64_t blockSize) {
    CKoError err = oldDocIds.Seek(0, 0, nullptr);
    if (err.IsError())
        return err.Push(FX_LOC);
    CKoFile::offset oldSize = 0;
    err = oldDocIds.Size(&oldSize);
    if (err.IsError())
        return err.Push(FX_LOC);
    // LoadFromOffset and ReadAt take 32-bit lengths, so the window is capped at UINT32_MAX.
    const auto capacity = static_cast<uint32_t>(std::min<uint64_t>(blockSize, UINT32_MAX));
    FileBlockReader window;
    err = window.Initialize(&oldDocIds, capacity);
    if (err.IsError())
        return err.Push(FX_LOC);
    // One new block holds at most ten bytes per id of the old data it came
    // from, so this bound always fits it.
    SeqBufferedFileWriter writer;
    err = writer.Initialize(&newDocIds, StreamBufferSize(oldSize * 10, ID_WRITE_BUFFER));
    if (err.IsError())
        return err.Push(FX_LOC);
    if (AccelSearch::AccelLog().getDebugLevel() >= 3)
        AccelSearch::AccelLog().Debug(__PRETTY_FUNCTION__, "BlockCompactDocIdFile::START");

    uint64_t total = 0;
    bool havePrevious = false;
    int64_t previousStart = 0;
    std::vector<uint64_t> ids;
    // Ranges are taken highest first. Chains link downward, so each key's walk continues from
    // where the higher range left it.
    while (!ranges.empty()) {
        BlockInfo_t range = ranges.back();
        ranges.pop_back();
        // An oversized range is re-split. The boundaries are its start, the start of the range
        // processed just before, and every key cursor between them. Those cursors are block
        // starts, so no block is cut. The very first range has no such upper bound and is
        // rejected.
        if (range.m_size > blockSize) {
            if (!havePrevious)
                return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Block size  [%llu] too big at offset [%lld]",
                                               static_cast<unsigned long long>(range.m_size),
                                               static_cast<long long>(range.m_start));
            // The bounds vector holds the range's own start and the upper bound taken from
            // previousStart; the key cursors are added to it in the loop below.
            OffsetInfoVec bounds{static_cast<uint64_t>(range.m_start), static_cast<uint64_t>(previousStart)};
            for (const DocIdOffsetInfo_t& info : infos)
                if (info.m_nextOldBlock > range.m_start && info.m_nextOldBlock < previousStart)
                    bounds.push_back(static_cast<uint64_t>(info.m_nextOldBlock));
            std::sort(bounds.begin(), bounds.end());
            bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
            err = SplitOffsetsIntoOptimalBlockRanges(bounds, ranges, blockSize);
            if (err.IsError())
                return err.Push(FX_LOC);
            // The pieces were pushed in ascending order, so the back is the highest piece, the one
            // just below the range processed before.
            range = ranges.back();
            if (range.m_size > blockSize)
                return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Block size  [%llu] too big at offset [%lld]",
                                               static_cast<unsigned long long>(range.m_size),
                                               static_cast<long long>(range.m_start));
            ranges.pop_back();
        }
        if (AccelSearch::AccelLog().getDebugLevel() >= 5)
            AccelSearch::AccelLog().Debug(__PRETTY_FUNCTION__, "Loading block at [%lld] of size [%u]", static_cast<long long>(range.m_start),
                        static_cast<uint32_t>(range.m_size));
        err = window.LoadFromOffset(range.m_start, static_cast<uint32_t>(range.m_size));
        if (err.IsError())
            return err.Push(FX_LOC);
        if (AccelSearch::AccelLog().getDebugLevel() >= 5)
            AccelSearch::AccelLog().Debug(__PRETTY_FUNCTION__, "Processing block at [%lld] of size [%u]",
                        static_cast<long long>(range.m_start), static_cast<uint32_t>(range.m_size));
        uint64_t processed = 0;
        for (DocIdOffsetInfo_t& info : infos) {
            // Keys whose chains are done, or whose next block lies below this range, are left for
            // a lower range.
            if (info.m_nextOldBlock == 0 || info.m_nextOldBlock < range.m_start)
                continue;
            err = CollectChain(window, info, removed, ids, processed);
            if (err.IsError())
                return err.Push(FX_LOC);
            std::sort(ids.begin(), ids.end());
            // The position is taken before writing, so it is the offset of the new block.
            const auto at = static_cast<int64_t>(writer.GetFileWriterPosition());
            err = WriteIdChainBlock(info, ids, writer);
            if (err.IsError())
                return err.Push(FX_LOC);
            // The key's newest new block is set only after the write, so the block just written
            // linked to the previous one.
            info.m_newestNewBlock = at;
        }
        if (AccelSearch::AccelLog().getDebugLevel() >= 5)
            AccelSearch::AccelLog().Debug(__PRETTY_FUNCTION__, "Block done. Offsets processed [%llu]",
                        static_cast<unsigned long long>(processed));
        total += processed;
        // This start becomes the upper bound if the next range popped must be re-split.
        previousStart = range.m_start;
        havePrevious = true;
    }
    // The flush result is held so that the checks below take precedence; it is returned only if
    // they pass.
    CKoError flushed = writer.Flush();
    // A total of zero means no header was found in any range.
    if (total == 0)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "No valid offsets were found, failing compaction");
    // Every range has been read, so a chain not yet done points outside the
    // data region: those ids would be lost.
    for (size_t i = 0; i < infos.size(); ++i)
        if (infos[i].m_nextOldBlock != 0)
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Chain of record [%zu] points to [%lld] outside the DocId file", i,
                                           static_cast<long long>(infos[i].m_nextOldBlock));
    if (AccelSearch::AccelLog().getDebugLevel() >= 3)
        AccelSearch::AccelLog().Debug(__PRETTY_FUNCTION__, "BlockCompactDocIdFile::END");
    return flushed.Push(FX_LOC);
}

CKoError WriteDocOffsetFile(const DocIdOffsetInfoVec& infos, CKoFile& newDocOffsets) {
    SeqBufferedFileWriter writer;
    CKoError err = writer.Initialize(
        &newDocOffsets, StreamBufferSize(static_cast<int64_t>(infos.size() * MIN_BLOCK_SIZE), RECORD_WRITE_BUFFER));
    if (err.IsError())
        return err.Push(FX_LOC);
    // One record per key, in the same order as the old offsets file, because infos was filled in
    // that order.
    for (const DocIdOffsetInfo_t& info : infos) {
        char* out = writer.GetWriteBuffer(MIN_BLOCK_SIZE);
        if (out == nullptr)
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Can't allocate write buffer");
        DocIdOffsetRec record;
        record.m_freeBytes = info.m_freeBytes;
        record.m_newestBlock = static_cast<uint64_t>(info.m_newestNewBlock);
        record.m_totalIds = info.m_idsWritten;
        record.Normalize(out);
    }
    err = writer.Flush();
    return err.Push(FX_LOC);
}

CKoError SearchAccelerator::BlockCompact(const ResultSet& removed, const std::string& newDirectory) try {
    // The read lock is held for the whole compaction.
    Utils::ReadLockGuard readLock(GetLock());
    const AccelSearch::ReadFilesChange change(*this);
    CompactionFiles files;
    CKoError err = files.Open(*this, newDirectory, false);
    if (err.IsError())
        return err.Push(FX_LOC);
    CKoFile::offset oldSize = 0;
    err = files.oldDocIds.Size(&oldSize);
    if (err.IsError())
        return err.Push(FX_LOC);
    if (oldSize > MAX_BLOCK_COMPACT_FILE)
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Disabling block compaction as file is more than 1 GB");
    // blockSize is the whole file size. The first split therefore gives a single range from offset
    // 4 to the footer, and the whole data region is read with one load.
    const auto blockSize = static_cast<uint64_t>(oldSize);
    if (m_log.getDebugLevel() >= 3)
        m_log.Debug(__PRETTY_FUNCTION__, "BlockCompact:: Using block size [%llu]",
                    static_cast<unsigned long long>(blockSize));

    DocIdOffsetInfoVec infos;
    OffsetInfoVec offsets;
    BlockInfoStack ranges;
    err = PopulateDocIdOffsetVector(files.oldDocOffsets, files.oldDocIds, infos, offsets, ranges, blockSize);
    if (err.IsError())
        return err.Push(FX_LOC);
    // This happens only when the old id file has no data region.
    if (offsets.empty())
        return CKoError::Success();  // no block: the new files stay as created
    err = BlockCompactDocIdFile(files.oldDocIds, files.newDocIds, removed, infos, ranges, blockSize);
    if (err.IsError())
        return err.Push(FX_LOC);
    // Each later step runs only if the one before it succeeded: offsets file, both footers, then
    // the term index.
    err = WriteDocOffsetFile(infos, files.newDocOffsets);
    if (!err.IsError())
        err = WriteFooterHere(files.newDocIds);
    if (!err.IsError())
        err = WriteFooterHere(files.newDocOffsets);
    if (!err.IsError())
        err = files.PlaceTermIndex(*this);
    return err.Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return AccelSearch::LockRefused(FX_LOC, e);
}

}  // namespace I2
