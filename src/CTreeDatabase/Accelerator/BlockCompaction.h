#pragma once
// Block compaction of an accelerator's id file: the old id file's data region
// is read into memory in ranges (with the size BlockCompact uses, one range,
// the whole region), every key's chain is walked from its newest block down
// and its surviving ids written as one sorted block per range, linked newest
// to oldest. Records keep their positions; only their contents change.
#include <cstdint>
#include <vector>

#include "platform/base/CKoError.h"
#include "platform/file/CKoFile.h"

namespace I2 {

class ResultSet;
class SeqBufferedFileWriter;

// One key, in record order.
struct DocIdOffsetInfo_t {
    uint32_t m_idsWritten = 0;
    uint32_t m_freeBytes = 0;        // padding of the newest new block
    int64_t m_nextOldBlock = 0;      // next old block to read; 0 when the chain is done
    int64_t m_newestNewBlock = 0;    // 0 before the first new block

    DocIdOffsetInfo_t(uint32_t idsWritten, uint32_t freeBytes, int64_t nextOldBlock, int64_t newestNewBlock)
        : m_idsWritten(idsWritten), m_freeBytes(freeBytes), m_nextOldBlock(nextOldBlock),
          m_newestNewBlock(newestNewBlock) {}
};
using DocIdOffsetInfoVec = std::vector<DocIdOffsetInfo_t>;

// Offsets of the old id file where read ranges may begin or end, ascending.
using OffsetInfoVec = std::vector<uint64_t>;

struct BlockInfo_t {
    int64_t m_start = 0;
    uint64_t m_size = 0;

    BlockInfo_t(int64_t start, uint64_t size) : m_start(start), m_size(size) {}
};
// The range nearest the file's end is at the back (the top).
using BlockInfoStack = std::vector<BlockInfo_t>;

// A window of one file in memory.
class FileBlockReader {
public:
    FileBlockReader() = default;
    ~FileBlockReader();
    FileBlockReader(const FileBlockReader&) = delete;
    FileBlockReader& operator=(const FileBlockReader&) = delete;

    CKoError Initialize(CKoFile* file, uint32_t capacity);
    // Loads min(size, capacity) bytes from `offset`; fewer at the file's end.
    CKoError LoadFromOffset(int64_t offset, uint32_t size);
    // The bytes [offset, offset + length) when all are loaded, else null.
    const char* ReadAt(int64_t offset, uint32_t length) const;

private:
    CKoFile* m_file = nullptr;
    int64_t m_start = 0;
    uint32_t m_capacity = 0;
    uint32_t m_loaded = 0;
    char* m_buffer = nullptr;
};

CKoError PopulateDocIdOffsetVector(CKoFile& docOffsets, CKoFile& docIds, DocIdOffsetInfoVec& infos,
                                   OffsetInfoVec& offsets, BlockInfoStack& ranges, uint64_t blockSize);
// Cuts the span from the first to the last boundary into ranges of about
// blockSize, cut only at boundaries and never empty.
CKoError SplitOffsetsIntoOptimalBlockRanges(OffsetInfoVec& offsets, BlockInfoStack& ranges, uint64_t blockSize);
CKoError BlockCompactDocIdFile(CKoFile& oldDocIds, CKoFile& newDocIds, const ResultSet& removed,
                               DocIdOffsetInfoVec& infos, BlockInfoStack& ranges, uint64_t blockSize);
// Writes the sorted ids as one block linked after the key's newest new block.
CKoError WriteIdChainBlock(DocIdOffsetInfo_t& info, std::vector<uint64_t>& ids, SeqBufferedFileWriter& writer);
CKoError WriteDocOffsetFile(const DocIdOffsetInfoVec& infos, CKoFile& newDocOffsets);

}  // namespace I2
