#pragma once
// The in-memory id list of one cached key.
//
// Ids are kept in the very form the document-id file stores a batch in (see
// SearchAccelerator.h): a leading varint 0, then each id as the difference to
// the previous one; a 0 before an id smaller than its predecessor restarts the
// base at 0. The bytes live in a chain of MemBlocks whose bytes come from the
// owner's MemoryPool, so a flush can copy them to disk as they stand and
// emptying the pool releases them all at once. A varint never spans two
// MemBlocks.
//
// One writer, any number of readers. The owner serialises every call but
// ForEachId (the id-list files call everything under their own lock). While
// nothing rewrites or frees the list (OptimizeBlocks, reset, destruction),
// ForEachId may run beside the one writer's appends: the writer publishes
// with release stores and the reader reads with acquire loads, so the
// reader sees a prefix of the list, made of whole varints:
//   - a MemBlock's used count is stored after the bytes of the varint it
//     takes in, and bytes below it never change again;
//   - a MemBlock is built (bytes, capacity, link from its predecessor)
//     before the list's current block moves to it, and the writer never
//     writes into a block before the current one;
//   - so a reader that loads the current block first may decode every block
//     from the first up to it, each up to its used count.
#include <atomic>
#include <cstdint>
#include <vector>

#include "CTreeDatabase/Accelerator/DocIdPayload.h"

namespace I2 {

class MemoryPool;

// One piece of an id list; the bytes belong to the pool, not to the record.
// The record itself is owned by its list.
struct MemBlock {
    MemBlock() = default;
    MemBlock(const MemBlock&) = delete;
    MemBlock& operator=(const MemBlock&) = delete;

    // Bytes written so far; published after each whole varint.
    uint32_t Used() const { return used.load(std::memory_order_acquire); }
    // The next piece of the list, or null.
    const MemBlock* Next() const { return next.load(std::memory_order_acquire); }
    // Appends the varint of v at data + used, then publishes the new used
    // count. The caller has made room and is the list's one writer.
    void PutVarint(uint64_t v);

    // Set before the block is reachable by readers (or, for a block that
    // OptimizeBlocks emptied, before the list's current block moves to it).
    uint32_t capacity = 0;
    char* data = nullptr;
    std::atomic<uint32_t> used{0};
    std::atomic<MemBlock*> next{nullptr};
};

class DocIdBlock {
public:
    // Bytes of the first MemBlock of a new list.
    static constexpr uint32_t FIRST_BLOCK_BYTES = 16;
    // Growth switches from doubling to linear steps of this size.
    static constexpr uint32_t GROWTH_STEP = 0x80000;
    // Size of the MemBlocks OptimizeBlocks appends when the list runs out.
    static constexpr uint32_t OPTIMIZE_BLOCK_BYTES = 32;

    // The MemBlocks of a list, in order, for the list's owner (a walk beside
    // the writer uses ForEachId).
    class Blocks {
    public:
        class Iterator {
        public:
            explicit Iterator(const MemBlock* block) : m_block(block) {}
            const MemBlock& operator*() const { return *m_block; }
            Iterator& operator++() {
                m_block = m_block->Next();
                return *this;
            }
            bool operator!=(const Iterator& other) const { return m_block != other.m_block; }

        private:
            const MemBlock* m_block;
        };
        Blocks(const MemBlock* first, uint32_t count) : m_first(first), m_count(count) {}
        Iterator begin() const { return Iterator(m_first); }
        Iterator end() const { return Iterator(nullptr); }
        uint32_t size() const { return m_count; }
        bool empty() const { return m_count == 0; }

    private:
        const MemBlock* m_first;
        uint32_t m_count;
    };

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
    // Calls sink(id) for each stored id, in stored order; the one call that
    // may run beside the writer (see above).
    template <typename Sink>
    void ForEachId(Sink&& sink) const;
    // Rewrites the list as one sorted run without repeats; returns the new
    // payload size in bytes (leading varint 0 included). Rewrites bytes in
    // place: no reader may walk the list meanwhile.
    uint32_t OptimizeBlocks(MemoryPool& pool);
    // Forgets everything; the MemBlock memory stays with the pool. No reader
    // may walk the list meanwhile.
    void reset();

    uint64_t GetLastId() const { return m_lastId; }
    uint32_t GetIdCount() const { return m_idCount; }
    uint16_t GetCurrentIndex() const { return m_currentIndex; }
    uint32_t GetResetCount() const { return m_resetCount; }
    Blocks GetBlocks() const { return Blocks(m_first.load(std::memory_order_acquire), m_blockCount); }
    // Sum of the used bytes of every MemBlock: the payload a flush writes.
    uint64_t GetPayloadSize() const;

private:
    void StartFirstBlock(MemoryPool& pool);
    // Makes `block`, the MemBlock at `index`, the one being written.
    void SetCurrent(MemBlock* block, uint16_t index);

    // The writer's state.
    uint64_t m_lastId = 0;        // base of the next delta
    uint32_t m_idCount = 0;       // ids appended, repeats after a reset included
    uint16_t m_currentIndex = 0;  // index of the MemBlock being written
    uint32_t m_resetCount = 0;    // reset markers since built or last optimised
    uint32_t m_blockCount = 0;
    MemBlock* m_last = nullptr;   // the chain's last MemBlock
    // Published to readers.
    std::atomic<MemBlock*> m_first{nullptr};
    std::atomic<MemBlock*> m_current{nullptr};  // the MemBlock being written
};

// Every stored id is passed on, repeats included; the running value carries
// across MemBlocks. The blocks before the current one are complete; the
// current one is read up to its used count as loaded.
template <typename Sink>
void DocIdBlock::ForEachId(Sink&& sink) const {
    const MemBlock* last = m_current.load(std::memory_order_acquire);
    if (last == nullptr)
        return;
    PayloadState state(false);
    for (const MemBlock* block = m_first.load(std::memory_order_acquire);; block = block->Next()) {
        const uint32_t used = block->Used();
        if (used != 0)
            (void)DecodePayload(block->data, block->data + used, state, [&](uint64_t id) {
                sink(id);
                return true;
            });  // the list's own bytes, written whole: never cut
        if (block == last)
            return;
    }
}

}  // namespace I2
