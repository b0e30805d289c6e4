// Chain compaction: one front-to-back pass over the old id file rebuilds every
// key's chain from the blocks' back links and writes the surviving ids as new
// sorted blocks; then the records are rewritten in place order.
#include <algorithm>
#include <memory>
#include <vector>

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

// Passed to StreamBufferSize as the limit for the pass's reader and writers, and used as the read
// buffer for the offset records.
constexpr uint32_t PASS_BUFFER = 104857600;
// A chain's ids are written out once more than this many wait.
constexpr size_t MAX_WAITING_IDS = 0x400;
// After every this many blocks, progress is logged and map.compact runs.
constexpr uint64_t PROGRESS_EVERY = 1000000;

// Turns the reader's last error into a returned error with this location added.
CKoError ReaderError(const SeqBufferedFileReader& reader) {
    return CKoError(reader.GetLastError()).Push(FX_LOC);
}

}  // namespace

// Keys each record's newest old block offset, which is the end of some chain when the chain is
// walked oldest first. The pass below checks every block against this map and stores each chain's
// final new state here.
CKoError LoadEndChains(ChainMap& map, CKoFile& docOffsets) {
    CKoError err = ForEachOffsetRecord(docOffsets, RECORD_READ_BUFFER, [&](DocIdOffsetRec& record) {
        // The totals are counted afresh from the ids that survive.
        map.m_endChains.emplace(record.m_newestBlock, DocIdOffset_t(0, record.m_freeBytes, 0));
        return CKoError::Success();
    });
    return err.Push(FX_LOC);
}

// Writes ids as one sorted block linked to the chain's previous new block. The state then points
// at the new block, and position moves past it. totalIds counts every id handed in, not only
// distinct ones.
CKoError DumpDocIdChain(DocIdOffset_t& state, std::vector<uint64_t>& ids, SeqBufferedFileWriter& writer,
                        int64_t& position) {
    std::sort(ids.begin(), ids.end());
    uint32_t padding = 0;
    uint64_t distinct = 0;
    uint64_t length = 0;
    CKoError err = PutSortedIdBlock(writer, ids, state.m_newestBlock, padding, distinct, length);
    if (err.IsError())
        return err.Push(FX_LOC);
    // position is kept by hand from the starting Tell plus each block's length, because the
    // buffered writer's bytes are not on disk yet.
    state.m_newestBlock = static_cast<uint64_t>(position);
    state.m_freeBytes = padding;
    state.m_totalIds += static_cast<uint32_t>(ids.size());
    position += static_cast<int64_t>(length);
    ids.clear();
    return CKoError::Success();
}

CKoError CompactDocIdFile(ChainMap& map, CKoFile& oldDocIds, CKoFile& newDocIds, const ResultSet& removed) {
    CKoFile::offset oldSize = 0;
    CKoFile::offset position = 0;
    CKoError err = oldDocIds.Size(&oldSize);
    if (!err.IsError())
        err = oldDocIds.Seek(0, 0, nullptr);
    if (!err.IsError())
        err = newDocIds.Tell(&position);
    if (err.IsError())
        return err.Push(FX_LOC);
    SeqBufferedFileReader reader;
    err = reader.Initialize(&oldDocIds, StreamBufferSize(oldSize, PASS_BUFFER));
    if (err.IsError())
        return err.Push(FX_LOC);
    // A new block holds at most ten bytes per id of the old block that closed
    // it plus the 1,024 that may wait, so this bound always fits one.
    SeqBufferedFileWriter writer;
    err = writer.Initialize(&newDocIds, StreamBufferSize(oldSize * 10 + (MAX_WAITING_IDS + 1) * 10, PASS_BUFFER));
    if (err.IsError())
        return err.Push(FX_LOC);
    const Utils::DbgLogger& log = AccelSearch::AccelLog();
    if (log.getDebugLevel() >= 1)
        log.Debug(LogFn(log, " CompactDocIdFile"), "START");

    // Blocks must end before this offset.
    const int64_t dataEnd = oldSize - 4;  // the footer
    uint32_t got = 0;
    bool stop = false;
    (void)reader.Read(4, &got, &stop);  // the version word
    int64_t at = 4;
    // blocks, chainsCreated and terminals feed only the progress log; blocks also sets when
    // map.compact runs.
    uint64_t blocks = 1;
    uint64_t chainsCreated = 0;
    uint64_t terminals = 1;
    std::vector<std::unique_ptr<DocIdChain_t>> chains;  // every chain made, freed on any return
    std::vector<uint64_t> single;  // ids of an end block that continues no chain
    auto progress = [&]() {
        if (log.getDebugLevel() >= 1)
            log.Debug(LogFn(log, __PRETTY_FUNCTION__), "CompactDocIdFile::Total offset read [%d] chains created[%d] terminals found[%d]",
                        static_cast<int>(blocks), static_cast<int>(chainsCreated), static_cast<int>(terminals));
    };
    // Blocks are visited in file order, so a block's previous block has always been seen already.
    while (!stop) {
        const char* image = reader.Read(MIN_BLOCK_SIZE, &got, &stop);
        // Fewer than MIN_BLOCK_SIZE bytes left means the 4-byte footer or the end was reached.
        if (got != MIN_BLOCK_SIZE)
            break;  // the footer
        DocIdHeader header;
        if (!header.Decode(image, got))
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                           "Header corrupted in DocId file at offset [%lld] during FetchDocIds",
                                           static_cast<long long>(at));
        // Blocks are only appended, so a link that does not point back can
        // only come from damage; the searches and block compaction stop on it.
        if (header.m_prevBlock != 0 && static_cast<int64_t>(header.m_prevBlock) >= at)
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure,
                                           "Loop detected at offset [%lld] during FetchDocIDs", static_cast<long long>(at));
        // The padding is between 1 and MIN_BLOCK_SIZE, never 0, matching the layout the writers
        // produce.
        const uint64_t padding = MIN_BLOCK_SIZE - header.m_payloadBytes % MIN_BLOCK_SIZE;
        const uint64_t body = header.m_payloadBytes + padding;
        // Checked before anything is sized from the header.
        if (at + static_cast<int64_t>(MIN_BLOCK_SIZE + body) > dataEnd)
            return DamagedBlock(at, "Payload runs past the end of the file");

        // Checks whether this block is some record's newest block, that is, where a key's chain
        // ends.
        auto end = map.m_endChains.find(static_cast<uint64_t>(at));
        const bool isEnd = end != map.m_endChains.end();
        // Finds the open chain whose latest block is the one this block links back to. Example: A
        // at 4 with link 0 starts a new chain stored under 4. Then B, a record's newest block,
        // links to 4, finds that chain, adds its ids, and is written out.
        OffsetChainInfo_t* open = header.m_prevBlock != 0 ? map.find(static_cast<int64_t>(header.m_prevBlock)) : nullptr;
        // An entry already handed on means two blocks name the same previous
        // block (a damaged file): this block then starts afresh.
        DocIdChain_t* chain = open != nullptr ? open->m_chain : nullptr;
        std::vector<uint64_t>* ids = nullptr;
        DocIdOffset_t* state = nullptr;
        // An end block closes its chain. Its ids join the chain's waiting ids, or the scratch
        // single list if nothing links before it. Its final state goes to the chain, or directly
        // to the end entry.
        if (isEnd) {
            ++terminals;
            ids = chain != nullptr ? &chain->m_ids : &single;
            state = chain != nullptr ? &chain->m_offset : &end->second;
        } else {
            // A chain still open is re-keyed under this block, so the next block that links here
            // finds it.
            if (chain != nullptr) {
                map.invalidate(open);  // before insert, which may move the list
            } else {
                chains.push_back(std::make_unique<DocIdChain_t>());
                chain = chains.back().get();
                ++chainsCreated;
            }
            OffsetChainInfo_t entry(at);
            entry.m_chain = chain;
            map.insert(entry);
            ids = &chain->m_ids;
            state = &chain->m_offset;
        }

        // Reads the payload plus padding, already known to lie inside the data region.
        const char* payload = reader.Read(static_cast<uint32_t>(body), &got, &stop);
        if (got != body) {
            if (reader.GetLastError().IsError())
                return ReaderError(reader);
            return DamagedBlock(at, "Short block");
        }
        // Capacity grows by the payload's byte count.
        ids->reserve(ids->size() + header.m_payloadBytes);
        err = CollectPayload(payload, header.m_payloadBytes, at, removed, *ids);
        if (err.IsError())
            return err.Push(FX_LOC);
        // Ids are written at a chain's end, or once more than MAX_WAITING_IDS wait. A long chain
        // thus becomes several linked sorted blocks, keeping memory bounded.
        if (isEnd || ids->size() > MAX_WAITING_IDS) {
            err = DumpDocIdChain(*state, *ids, writer, position);
            if (err.IsError())
                return err.Push(FX_LOC);
        }
        // The end entry receives the chain's final new state, which CompactDocOffsetFile later
        // copies into the record. When no chain existed, state already pointed at this entry.
        if (isEnd && chain != nullptr)
            end->second = chain->m_offset;

        at += static_cast<int64_t>(MIN_BLOCK_SIZE + body);
        if (++blocks % PROGRESS_EVERY == 0) {
            progress();
            map.compact();
        }
    }
    // The loop also ends on the stop flag, so a read error is checked here.
    if (reader.GetLastError().IsError())
        return ReaderError(reader);
    progress();
    err = writer.Flush();
    if (err.IsError())
        return err.Push(FX_LOC);
    // The chains die here; the list must not be left pointing at them.
    for (OffsetChainInfo_t& entry : map.m_chainList)
        entry.m_chain = nullptr;
    return CKoError::Success();
}

// Rewrites each old record in its original order, replacing its block offset, id total and free
// bytes with the state the pass stored under its old newest block. A record not found in the map
// is an error.
CKoError CompactDocOffsetFile(ChainMap& map, CKoFile& oldDocOffsets, CKoFile& newDocOffsets) {
    CKoFile::offset size = 0;
    CKoError err = oldDocOffsets.Size(&size);
    if (err.IsError())
        return err.Push(FX_LOC);
    SeqBufferedFileWriter writer;
    err = writer.Initialize(&newDocOffsets, StreamBufferSize(size, PASS_BUFFER));
    if (err.IsError())
        return err.Push(FX_LOC);
    err = ForEachOffsetRecord(oldDocOffsets, PASS_BUFFER, [&](DocIdOffsetRec& record) {
        auto state = map.m_endChains.find(record.m_newestBlock);
        if (state == map.m_endChains.end())
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "Can't find new offset for old offset  [%llu]",
                                           static_cast<unsigned long long>(record.m_newestBlock));
        record.m_newestBlock = state->second.m_newestBlock;
        record.m_totalIds = state->second.m_totalIds;
        record.m_freeBytes = state->second.m_freeBytes;
        char out[MIN_BLOCK_SIZE];
        record.Normalize(out);
        return writer.Write(out, sizeof(out));
    });
    if (!err.IsError())
        err = writer.Flush();
    return err.Push(FX_LOC);
}

// Walks the headers from offset 4, seeking past each block's payload and padding, and stops
// without error at the first short read. Only header decoding is checked.
CKoError ParseDocIdFile(CKoFile& docIds) {
    Utils::DbgLogger log;
    CKoFile::offset size = 0;
    CKoFile::offset at = 0;
    CKoError err = docIds.Size(&size);
    if (!err.IsError())
        err = docIds.Seek(4, 0, nullptr);
    if (!err.IsError())
        err = docIds.Tell(&at);
    if (err.IsError())
        return err.Push(FX_LOC);
    log.Debug(__PRETTY_FUNCTION__, "ParseDocIdFile::START");
    for (;;) {
        char image[MIN_BLOCK_SIZE];
        uint64_t got = 0;
        err = docIds.Read(image, sizeof(image), &got);
        if (err.IsError())
            return err.Push(FX_LOC);
        if (got < sizeof(image)) {
            log.Debug(__PRETTY_FUNCTION__, "ParseDocIdFile::END read offset [%lld] ", static_cast<long long>(at));
            return CKoError::Success();
        }
        DocIdHeader header;
        if (!header.Decode(image, got))
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                           "Header corrupted in DocId file at offset [%lld] during FetchDocIds",
                                           static_cast<long long>(at));
        at += MIN_BLOCK_SIZE;
        // The payload is skipped, not read: only the headers are checked.
        const auto body = static_cast<int64_t>(header.m_payloadBytes + MIN_BLOCK_SIZE - header.m_payloadBytes % MIN_BLOCK_SIZE);
        // The step is clamped to the bytes left, so at never passes the file size.
        at += std::min(body, std::max<int64_t>(size - at, 0));
        err = docIds.Seek(at, 0, nullptr);
        if (err.IsError())
            return err.Push(FX_LOC);
    }
}

// LoadEndChains must run before the pass, because the pass looks every block up in m_endChains.
// CompactDocOffsetFile must run after it, because it reads the states the pass stored there.
CKoError SearchAccelerator::ChainCompact(const ResultSet& removed, const std::string& newDirectory) try {
    Utils::ReadLockGuard readLock(GetLock());
    const AccelSearch::ReadFilesChange change(*this);
    CompactionFiles files;
    CKoError err = files.Open(*this, newDirectory, false);
    if (err.IsError())
        return err.Push(FX_LOC);
    CKoFile::offset recordsSize = 0;
    err = files.oldDocOffsets.Size(&recordsSize);
    if (err.IsError())
        return err.Push(FX_LOC);
    ChainMap map;
    // Reserves one chain entry per key record.
    map.m_chainList.reserve(static_cast<size_t>(recordsSize / MIN_BLOCK_SIZE));
    if (m_log.getDebugLevel() >= 0)
        m_log.Debug(LogFn(m_log, "FactCompact"), "Load EndChains START");
    err = LoadEndChains(map, files.oldDocOffsets);
    if (err.IsError())
        return err.Push(FX_LOC);
    if (m_log.getDebugLevel() >= 0)
        m_log.Debug(LogFn(m_log, "FactCompact"), "Load EndChains END");
    err = CompactDocIdFile(map, files.oldDocIds, files.newDocIds, removed);
    if (!err.IsError())
        err = CompactDocOffsetFile(map, files.oldDocOffsets, files.newDocOffsets);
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
