/*
 * Tests DocIdBlock, which keeps one list of ids in pool-allocated MemBlocks as a leading 0 byte
 * followed by varint deltas from the previous id. A 0 byte restarts the delta base, so a smaller
 * id can follow a larger one. The helpers flatten the used bytes of the MemBlocks into one payload
 * and read the ids back through FetchDocIds. The cases cover the encoding, the sort and
 * de-duplication done by OptimizeBlocks, the sizes of new MemBlocks, reset, and a reader running
 * beside a single writer.
 */
#include "CTreeDatabase/Accelerator/DocIdBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/idxsrvutil/MemoryPool.h"

namespace I2 {
namespace {

// Concatenates the used bytes of each MemBlock in order, which gives the payload as one continuous
// byte string.
std::vector<uint8_t> Payload(const DocIdBlock& block) {
    std::vector<uint8_t> bytes;
    for (const MemBlock& m : block.GetBlocks())
        bytes.insert(bytes.end(), m.data, m.data + m.Used());
    return bytes;
}

std::vector<const MemBlock*> Blocks(const DocIdBlock& block) {
    std::vector<const MemBlock*> blocks;
    for (const MemBlock& m : block.GetBlocks())
        blocks.push_back(&m);
    EXPECT_EQ(blocks.size(), block.GetBlocks().size());
    return blocks;
}

std::vector<uint64_t> Fetch(const DocIdBlock& block) {
    std::vector<uint64_t> ids;
    block.FetchDocIds(ids);
    return ids;
}

// PutVarint(0) takes one byte. 300 takes two: its low seven bits 0x2C with the continuation bit
// give 0xAC, and 300 >> 7 gives 0x02. So Used is 3.
TEST(DocIdBlockTest, MemBlockPutVarint) {
    char bytes[16] = {};
    MemBlock m;
    m.capacity = sizeof(bytes);
    m.data = bytes;
    m.PutVarint(0);
    m.PutVarint(300);
    EXPECT_EQ(m.Used(), 3u);
    EXPECT_EQ(std::string(bytes, 3), std::string("\x00\xAC\x02", 3));
}

TEST(DocIdBlockTest, EncodesIdsAsDeltaRunsWithResets) {
    struct Case {
        const char* name;
        std::vector<uint64_t> added;
        std::vector<uint8_t> payload;
        uint32_t idCount;
        uint32_t resets;
        std::vector<uint64_t> fetched;
    };
    // Traces: an immediate repeat 7 is dropped, so only the delta 2 follows. 9 then 7 writes a 0
    // byte and then 7 in full. In 5, 3, 5 the second 5 is a delta of 2 from 3 and is kept. An
    // added 0 is a lone 0 byte that is counted but not as a reset, and on reading it restarts the
    // base, so only 4 and 6 come back. 200 is 0xC8 0x01. An empty list still holds its leading 0.
    const std::vector<Case> cases = {
        {"repeat dropped", {7, 7, 9}, {0, 7, 2}, 2, 0, {7, 9}},
        {"descending resets", {9, 7}, {0, 9, 0, 7}, 2, 1, {9, 7}},
        {"reset then repeat", {5, 3, 5}, {0, 5, 0, 3, 2}, 3, 1, {5, 3, 5}},
        {"id zero is counted, never read", {4, 0, 6}, {0, 4, 0, 6}, 3, 0, {4, 6}},
        {"two-byte delta", {200}, {0, 0xC8, 0x01}, 1, 0, {200}},
        {"nothing added", {}, {0}, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPool pool;
        DocIdBlock block(pool);
        for (uint64_t id : c.added)
            block.AddtoDocBlock(id, pool);
        EXPECT_EQ(Payload(block), c.payload);
        EXPECT_EQ(block.GetIdCount(), c.idCount);
        EXPECT_EQ(block.GetResetCount(), c.resets);
        EXPECT_EQ(Fetch(block), c.fetched);
    }
}

TEST(DocIdBlockTest, OptimizeSortsAndDropsRepeats) {
    MemoryPool pool;
    DocIdBlock block(pool);
    for (uint64_t id : {5, 3, 5})
        block.AddtoDocBlock(id, pool);
    // OptimizeBlocks returns the new payload size in bytes. Here 5, 0, 3, 5 becomes the sorted,
    // unique 3, 5, which is three bytes.
    EXPECT_EQ(block.OptimizeBlocks(pool), 3u);
    EXPECT_EQ(Payload(block), (std::vector<uint8_t>{0, 3, 2}));
    EXPECT_EQ(block.GetIdCount(), 2u);
    EXPECT_EQ(block.GetResetCount(), 0u);
    EXPECT_EQ(block.GetLastId(), 5u);
    // Appending after an optimise continues the ascending run.
    block.AddtoDocBlock(9, pool);
    EXPECT_EQ(Fetch(block), (std::vector<uint64_t>{3, 5, 9}));
}

// Each small i after its i*1000 needs a reset byte. The values 1000 and 2000 occur in both series,
// which is why expected is de-duplicated.
TEST(DocIdBlockTest, OptimizeOverManyBlocksReusesAndZeroesThem) {
    MemoryPool pool;
    DocIdBlock block(pool);
    std::vector<uint64_t> expected;
    // Descending pairs force a reset per pair and fill several MemBlocks.
    for (uint64_t i = 2000; i > 0; --i) {
        block.AddtoDocBlock(i * 1000, pool);
        block.AddtoDocBlock(i, pool);
    }
    for (uint64_t i = 1; i <= 2000; ++i)
        expected.push_back(i);
    for (uint64_t i = 1; i <= 2000; ++i)
        expected.push_back(i * 1000);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    const size_t blocksBefore = block.GetBlocks().size();
    ASSERT_GT(blocksBefore, 3u);

    const uint32_t bytes = block.OptimizeBlocks(pool);
    EXPECT_EQ(bytes, block.GetPayloadSize());
    EXPECT_EQ(Fetch(block), expected);
    EXPECT_EQ(block.GetIdCount(), expected.size());
    // OptimizeBlocks keeps every MemBlock. The ones after GetCurrentIndex are left with nothing
    // used, ready for later appends.
    EXPECT_EQ(block.GetBlocks().size(), blocksBefore);  // emptied blocks stay for reuse
    for (size_t i = block.GetCurrentIndex() + 1; i < block.GetBlocks().size(); ++i)
        EXPECT_EQ(Blocks(block)[i]->Used(), 0u);
}

TEST(DocIdBlockTest, MemBlocksGrowByDoublingThenInSteps) {
    MemoryPool pool;
    DocIdBlock block(pool);
    // The leading 0 and 14 one-byte deltas use 15 bytes; a 2-byte delta needs 17.
    for (uint64_t id = 1; id <= 14; ++id)
        block.AddtoDocBlock(id, pool);
    ASSERT_EQ(block.GetBlocks().size(), 1u);
    EXPECT_EQ(Blocks(block)[0]->Used(), 15u);
    // The delta 200 needs two bytes, but only one is free, since 15 + 2 = 17 > 16. The whole
    // varint goes to a new block of 2 * 17 = 34, so no varint spans two MemBlocks.
    block.AddtoDocBlock(14 + 200, pool);
    ASSERT_EQ(block.GetBlocks().size(), 2u);
    EXPECT_EQ(Blocks(block)[1]->capacity, 34u);
    EXPECT_EQ(Blocks(block)[1]->Used(), 2u);
    EXPECT_EQ(Blocks(block)[0]->Used(), 15u);

    // 14 of 16 used and a 3-byte varint: need 17, new block of 34.
    DocIdBlock other(pool);
    for (uint64_t id = 1; id <= 13; ++id)
        other.AddtoDocBlock(id, pool);
    ASSERT_EQ(Blocks(other)[0]->Used(), 14u);
    // A delta of 20000 is a three-byte varint, so 14 + 3 = 17 also overflows the 16-byte block.
    other.AddtoDocBlock(13 + 20000, pool);
    EXPECT_EQ(Blocks(other)[1]->capacity, 34u);
    EXPECT_EQ(Blocks(other)[0]->Used(), 14u);  // the rest stays empty

    // Need at 512 KiB: the next block is need + 512 KiB; below it, twice the need.
    const struct {
        uint32_t capacity;
        uint32_t nextCapacity;
    } growth[] = {{0x80000 - 1, 0x100000}, {0x80000 - 2, 2 * (0x80000 - 1)}};
    // After capacity one-byte puts fill the created block, the next put needs capacity + 1. For
    // 0x7FFFF that is exactly 0x80000, giving 0x80000 + 0x80000 = 0x100000. For 0x7FFFE the need
    // is 0x7FFFF, giving twice that.
    for (const auto& g : growth) {
        DocIdBlock list(pool);
        list.CreateNewBlock(g.capacity, pool);
        for (uint32_t i = 0; i < g.capacity; ++i)
            list.PutDocIdInBlock(1, pool);
        ASSERT_EQ(list.GetBlocks().size(), 2u);
        list.PutDocIdInBlock(1, pool);
        ASSERT_EQ(list.GetBlocks().size(), 3u);
        EXPECT_EQ(Blocks(list)[2]->capacity, g.nextCapacity);
    }
}

TEST(DocIdBlockTest, ResetListStartsOverWhenAppendedTo) {
    MemoryPool pool;
    DocIdBlock block(pool);
    block.AddtoDocBlock(8, pool);
    // reset drops every MemBlock and the id count. The next add starts a fresh payload with its
    // own leading 0 and a delta from 0.
    block.reset();
    EXPECT_TRUE(block.GetBlocks().empty());
    EXPECT_EQ(block.GetIdCount(), 0u);
    block.AddtoDocBlock(4, pool);
    EXPECT_EQ(Payload(block), (std::vector<uint8_t>{0, 4}));
    EXPECT_EQ(Fetch(block), (std::vector<uint64_t>{4}));
}

// One thread appends while another reads the list again and again: each read
// is a prefix of what was appended, in whole ids, and holds at least what
// had been appended when it began. Also after OptimizeBlocks, when the
// appends refill the blocks it emptied.
TEST(DocIdBlockTest, AReaderBesideTheWriterSeesAPrefixOfWholeIds) {
    for (bool optimisedFirst : {false, true}) {
        SCOPED_TRACE(optimisedFirst ? "after OptimizeBlocks" : "new list");
        MemoryPool pool;
        DocIdBlock block(pool);
        std::vector<uint64_t> expected;
        // In the second pass the list is first filled and optimised, so the writer's appends land
        // in blocks emptied by OptimizeBlocks rather than in new ones.
        if (optimisedFirst) {
            for (uint64_t i = 3000; i > 0; --i) {
                block.AddtoDocBlock(i * 1000, pool);
                block.AddtoDocBlock(i, pool);
            }
            (void)block.OptimizeBlocks(pool);
            block.FetchDocIds(expected);
            ASSERT_LT(block.GetCurrentIndex() + 1u, block.GetBlocks().size());  // emptied blocks follow
        }
        const size_t before = expected.size();
        // Ascending with gaps of one to three bytes, every seventh id below
        // the one before (a reset marker).
        for (uint64_t n = 1; n <= 60000; ++n)
            expected.push_back(n % 7 == 0 ? expected.back() - 1 : 4000000 + n * (n % 3 == 0 ? 20000 : 3));
        std::atomic<size_t> appended{before};
        std::thread writer([&] {
            for (size_t i = before; i < expected.size(); ++i) {
                block.AddtoDocBlock(expected[i], pool);
                appended.store(i + 1, std::memory_order_release);
            }
        });
        size_t reads = 0;
        size_t bad = 0;
        for (bool last = false; !last; ++reads) {
            // last is loaded before floor, so a read that starts after the final append is the
            // loop's last. floor is loaded before ForEachId, so every id appended by then must
            // appear in that read.
            last = appended.load(std::memory_order_acquire) == expected.size();
            const size_t floor = appended.load(std::memory_order_acquire);
            std::vector<uint64_t> got;
            block.ForEachId([&](uint64_t id) { got.push_back(id); });
            // A read is counted bad if it misses ids appended before it began, holds more ids than
            // were ever added, or differs from the start of expected.
            if (got.size() < floor || got.size() > expected.size() ||
                !std::equal(got.begin(), got.end(), expected.begin()))
                ++bad;
        }
        writer.join();
        EXPECT_EQ(bad, 0u) << "of " << reads << " reads";
        // Once the writer has joined, a full fetch must return every id in the order added,
        // including those after the reset markers.
        EXPECT_EQ(Fetch(block), expected);
    }
}

}  // namespace
}  // namespace I2
