#pragma once
// Working state of chain compaction, and the compact varint routines that
// both compactions write and read blocks with.
//
// Chain compaction reads the old document-id file once, front to back. A
// key's blocks arrive oldest first, each naming the one before it, so a chain
// in progress is found by the offset of the last block read of it. The chain
// map keeps:
//   - end chains: for every key record, the old offset of the key's newest
//     block -> the state of the key's new record (DocIdOffset_t);
//   - the chain list: chains in progress, by the old offset of their last
//     block read. Entries are only appended, in the ascending order the pass
//     reads blocks, so the list stays sorted without sorting; a chain moved on
//     to a newer block leaves an invalidated entry (null chain) behind, and
//     those are purged in bulk once they outnumber the live ones.
// The map does not own the chains; the compaction frees them.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/base/CKoError.h"
#include "platform/file/CKoFile.h"

namespace I2 {

class ResultSet;
class SeqBufferedFileWriter;

// The state of one key's new record while its blocks are written.
struct DocIdOffset_t {
    uint32_t m_totalIds = 0;
    uint32_t m_freeBytes = 0;    // padding after the payload of the newest block
    uint64_t m_newestBlock = 0;  // in the new id file once a block is written

    DocIdOffset_t() = default;
    DocIdOffset_t(uint32_t totalIds, uint32_t freeBytes, uint64_t newestBlock)
        : m_totalIds(totalIds), m_freeBytes(freeBytes), m_newestBlock(newestBlock) {}
};

// A chain in progress: its record state and the ids collected, not yet written.
struct DocIdChain_t {
    DocIdOffset_t m_offset;
    std::vector<uint64_t> m_ids;
};

struct OffsetChainInfo_t {
    int64_t m_offset = 0;              // old offset of the chain's last block read
    DocIdChain_t* m_chain = nullptr;   // null once invalidated

    explicit OffsetChainInfo_t(int64_t offset) : m_offset(offset) {}
    bool operator<(const OffsetChainInfo_t& other) const { return m_offset < other.m_offset; }
};

class ChainMap {
public:
    ChainMap() = default;
    ChainMap(const ChainMap&) = delete;
    ChainMap& operator=(const ChainMap&) = delete;

    // The entry with exactly this offset, invalidated or not; null when none.
    OffsetChainInfo_t* find(int64_t offset);
    // Appends; the caller keeps the ascending offset order.
    void insert(const OffsetChainInfo_t& entry);
    void invalidate(OffsetChainInfo_t* entry);
    // Drops the invalidated entries when they outnumber the live ones.
    void compact();

    std::unordered_map<uint64_t, DocIdOffset_t> m_endChains;
    std::vector<OffsetChainInfo_t> m_chainList;
    uint64_t m_invalidated = 0;
};

// The varints of the compactions, as the one codec of Utils/Varint.h reads
// and writes them.
// Bytes of v as an unsigned LEB128 varint, 1 to 10.
uint32_t VarintLenC(uint64_t v);
// Writes v at p as an unsigned LEB128 varint and advances p past it.
void PutVarintInc(char*& p, uint64_t v);
// Reads one varint at p into v and advances p past it. Reads nothing at or
// beyond `end`: a varint that does not end before it is damaged data, and
// the call returns false with p and v unchanged.
bool GetVarintC(const char*& p, const char* end, uint64_t& v);

// The passes of chain compaction (SearchAccelerator::ChainCompact drives them).
// Fills the end chains from a document-offset file.
CKoError LoadEndChains(ChainMap& map, CKoFile& docOffsets);
// Rewrites every chain of the old id file into sorted blocks of the new one,
// without the ids of `removed`.
CKoError CompactDocIdFile(ChainMap& map, CKoFile& oldDocIds, CKoFile& newDocIds, const ResultSet& removed);
// Writes one new block of the ids and links it after the chain's newest;
// `position` is the block's offset in the new file and is advanced past it.
CKoError DumpDocIdChain(DocIdOffset_t& state, std::vector<uint64_t>& ids, SeqBufferedFileWriter& writer,
                        int64_t& position);
// Writes the new records in the old records' order.
CKoError CompactDocOffsetFile(ChainMap& map, CKoFile& oldDocOffsets, CKoFile& newDocOffsets);
// Diagnostic walk over an id file checking every block header.
CKoError ParseDocIdFile(CKoFile& docIds);

}  // namespace I2
