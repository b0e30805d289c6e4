#pragma once
// The in-memory id list of one cached key.
//
// Ids are kept in the very form the document-id file stores a batch in (see
// SearchAccelerator.h): a leading varint 0, then each id as the difference to
// the previous one; a 0 before an id smaller than its predecessor restarts the
// base at 0. The bytes live in a chain of MemBlocks taken from the owner's
// MemoryPool, so a flush can copy them to disk as they stand and emptying the
// pool releases them all at once. A varint never spans two MemBlocks.
//
// No lock of its own: the owner (TermMap or an id-list file) serialises all
// calls.
#include <cstdint>
#include <vector>

#include "CTreeDatabase/Accelerator/DocIdPayload.h"

namespace I2 {

class MemoryPool;

// One piece of an id list; the bytes belong to the pool, not to the record.
struct MemBlock {
    uint32_t used = 0;
    uint32_t capacity = 0;
    char* data = nullptr;

    // Appends the varint of v at data + used. The caller has made room.
    void PutVarint(uint64_t v);
};

class DocIdBlock {
public:
    // Bytes of the first MemBlock of a new list.
    static constexpr uint32_t FIRST_BLOCK_BYTES = 16;
    // Growth switches from doubling to linear steps of this size.
    static constexpr uint32_t GROWTH_STEP = 0x80000;
    // Size of the MemBlocks OptimizeBlocks appends when the list runs out.
    static constexpr uint32_t OPTIMIZE_BLOCK_BYTES = 32;

    // The empty state: no MemBlock at all.
    DocIdBlock() = default;
    // A new list holding the leading varint 0 in a first MemBlock.
    explicit DocIdBlock(MemoryPool& pool);
    ~DocIdBlock();
    DocIdBlock(const DocIdBlock&) = delete;
    DocIdBlock& operator=(const DocIdBlock&) = delete;

    // Appends one id. An immediate repeat of the last non-zero id is neither
    // stored nor counted; id 0 is counted but, being a zero delta, can never be
    // read back. After reset() the list starts over with a fresh first block.
    void AddtoDocBlock(uint64_t id, MemoryPool& pool);
    // Appends one varint, moving to a larger MemBlock when the current one is full.
    void PutDocIdInBlock(uint64_t value, MemoryPool& pool);
    // Moves to the next MemBlock, which gets at least `size` bytes.
    void CreateNewBlock(uint32_t size, MemoryPool& pool);
    // Appends the stored ids, in stored order, to `out`.
    void FetchDocIds(std::vector<uint64_t>& out) const;
    // Calls sink(id) for each stored id, in stored order.
    template <typename Sink>
    void ForEachId(Sink&& sink) const;
    // Rewrites the list as one sorted run without repeats; returns the new
    // payload size in bytes (leading varint 0 included).
    uint32_t OptimizeBlocks(MemoryPool& pool);
    // Forgets everything; the MemBlock memory stays with the pool.
    void reset();

    uint64_t GetLastId() const { return m_lastId; }
    uint32_t GetIdCount() const { return m_idCount; }
    uint16_t GetCurrentIndex() const { return m_current; }
    uint32_t GetResetCount() const { return m_resetCount; }
    const std::vector<MemBlock>& GetBlocks() const { return m_blocks; }
    // Sum of the used bytes of every MemBlock: the payload a flush writes.
    uint64_t GetPayloadSize() const;

private:
    void StartFirstBlock(MemoryPool& pool);

    uint64_t m_lastId = 0;        // base of the next delta
    uint32_t m_idCount = 0;       // ids appended, repeats after a reset included
    uint16_t m_current = 0;       // index of the MemBlock being written
    std::vector<MemBlock> m_blocks;
    uint32_t m_resetCount = 0;    // reset markers since built or last optimised
};

// Every stored id is passed on, repeats included; the running value carries
// across MemBlocks.
template <typename Sink>
void DocIdBlock::ForEachId(Sink&& sink) const {
    PayloadState state(false);
    for (const MemBlock& block : m_blocks)
        (void)DecodePayload(block.data, block.data + block.used, state, [&](uint64_t id) {
            sink(id);
            return true;
        });  // the list's own bytes, written whole: never cut
}

}  // namespace I2
