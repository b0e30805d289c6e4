/*
 * Tests for CTreeIndex: a file of fixed-length keys, each mapped to a record offset. The fixture
 * creates a 4-byte-key index and stores each key k at offset k*100, so a walk can check every
 * offset from its key alone. Walks start with FrsKey or LstKey and step with NxtKey or PrvKey. A
 * walk ends when the returned offset is invalid, not when a call errors. Lookup takes a comparator
 * code, and the later tests cover refused inserts, repeated open and close of one file, and
 * Remove.
 */
#include "platform/recstore/CTreeIndex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace I2::Test {
namespace {

// 4-byte big-endian keys, so byte order is numeric order.
std::string Key(uint32_t n) {
    // Each char conversion keeps only the low 8 bits of its shift, so Key(300) gives bytes 00 00
    // 01 2C; big-endian order makes byte comparison match numeric comparison.
    return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}
uint32_t Num(const char* k) {
    // Reading through uint8_t keeps bytes above 0x7F from sign-extending, so Num(Key(n).data())
    // returns n.
    const auto* b = reinterpret_cast<const uint8_t*>(k);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

struct IndexFixture {
    TempDir dir;
    std::string path = dir.file("terms.idx");
    CTreeIndex index;
    // The key length 4 given to Create must match the 4 bytes Key produces.
    IndexFixture(std::vector<uint32_t> keys) {
        EXPECT_FALSE(index.Create(path, 4).IsError());
        for (uint32_t k : keys) EXPECT_FALSE(index.InsertKey(Key(k).data(), record_offset_t(k * 100ull)).IsError());
    }
};

std::vector<uint32_t> WalkForward(CTreeIndex& index) {
    std::vector<uint32_t> keys;
    char key[4];
    record_offset_t off;
    EXPECT_FALSE(index.FrsKey(key, off).IsError());
    // Past the last key the step call succeeds but leaves the offset invalid, which ends the loop.
    while (off.isValid()) {
        EXPECT_EQ(off.value(), Num(key) * 100ull);
        keys.push_back(Num(key));
        EXPECT_FALSE(index.NxtKey(key, off).IsError());
    }
    return keys;
}

std::vector<uint32_t> WalkBackward(CTreeIndex& index) {
    std::vector<uint32_t> keys;
    char key[4];
    record_offset_t off;
    EXPECT_FALSE(index.LstKey(key, off).IsError());
    while (off.isValid()) {
        keys.push_back(Num(key));
        EXPECT_FALSE(index.PrvKey(key, off).IsError());
    }
    return keys;
}

TEST(CTreeIndex, WalksInKeyOrderBothWays) {
    // The keys go in unsorted, so the sorted walk results can only come from the index itself.
    IndexFixture f({300, 5, 70000, 42, 1});
    EXPECT_EQ(WalkForward(f.index), (std::vector<uint32_t>{1, 5, 42, 300, 70000}));
    EXPECT_EQ(WalkBackward(f.index), (std::vector<uint32_t>{70000, 300, 42, 5, 1}));
    // Keys over 32 bits' worth of offset survive whole.
    EXPECT_FALSE(f.index.InsertKey(Key(9).data(), record_offset_t(0x123456789abcull)).IsError());
    record_offset_t off;
    // Comparator 0 asks for an exact match; a null found-key buffer is accepted when only the
    // offset is wanted.
    EXPECT_FALSE(f.index.Lookup(Key(9).data(), nullptr, off, 0).IsError());
    // 0x123456789abc splits into high 0x1234 and low 0x56789abc.
    EXPECT_EQ(off.high, 0x1234u);
    EXPECT_EQ(off.low, 0x56789abcu);
}

TEST(CTreeIndex, LookupComparators) {
    IndexFixture f({10, 20, 30});
    struct Case {
        uint32_t key;
        int cmp;
        uint32_t found;  // 0: invalid offset
    };
    // As these cases show, comparator 0 means equal, 1 the next greater key, 2 greater or equal, 3
    // the next smaller key and 4 smaller or equal; e.g. {21, 2, 30}: 21 is absent, so the first
    // key at or above it is 30.
    std::vector<Case> cases = {{20, 0, 20}, {21, 0, 0},  {20, 1, 30}, {30, 1, 0},  {20, 2, 20}, {21, 2, 30},
                               {31, 2, 0},  {20, 3, 10}, {10, 3, 0},  {20, 4, 20}, {19, 4, 10}, {9, 4, 0},
                               {99, 4, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.key) + " cmp " + std::to_string(c.cmp));
        char found[4] = {};
        record_offset_t off;
        ASSERT_FALSE(f.index.Lookup(Key(c.key).data(), found, off, c.cmp).IsError());
        EXPECT_EQ(off.isValid(), c.found != 0);
        if (c.found != 0) {
            EXPECT_EQ(Num(found), c.found);
            EXPECT_EQ(off.value(), c.found * 100ull);
        }
    }
    // Stepping on from a lookup, and past either end.
    char key[4];
    record_offset_t off;
    // 25 with comparator 4 lands on 20, so the next step gives 30.
    ASSERT_FALSE(f.index.Lookup(Key(25).data(), key, off, 4).IsError());
    ASSERT_FALSE(f.index.NxtKey(key, off).IsError());
    EXPECT_EQ(Num(key), 30u);
    ASSERT_FALSE(f.index.NxtKey(key, off).IsError());
    EXPECT_FALSE(off.isValid());
    // Stepping again past the end still succeeds and stays invalid.
    ASSERT_FALSE(f.index.NxtKey(key, off).IsError());
    EXPECT_FALSE(off.isValid());
    // PrvKey from the first key gives an invalid offset, not an error.
    ASSERT_FALSE(f.index.FrsKey(key, off).IsError());
    ASSERT_FALSE(f.index.PrvKey(key, off).IsError());
    EXPECT_FALSE(off.isValid());
}

TEST(CTreeIndex, EmptyIndexAndRefusedInserts) {
    IndexFixture f({});
    EXPECT_TRUE(WalkForward(f.index).empty());
    EXPECT_TRUE(WalkBackward(f.index).empty());
    // The offset starts valid (7), which shows that a failed lookup resets it rather than leaving
    // it as it was.
    record_offset_t off(7);
    EXPECT_FALSE(f.index.Lookup(Key(1).data(), nullptr, off, 2).IsError());
    EXPECT_FALSE(off.isValid());

    ASSERT_FALSE(f.index.InsertKey(Key(1).data(), record_offset_t(11)).IsError());
    // The duplicate is refused and the first offset, 11, stays.
    EXPECT_TRUE(f.index.InsertKey(Key(1).data(), record_offset_t(12)).IsError());  // present: kept
    EXPECT_TRUE(f.index.InsertKey(Key(2).data(), record_offset_t()).IsError());    // invalid offset
    ASSERT_FALSE(f.index.Lookup(Key(1).data(), nullptr, off, 0).IsError());
    EXPECT_EQ(off.value(), 11u);
}

TEST(CTreeIndex, ReopenReadOnlyAndFailures) {
    TempDir dir;
    CTreeIndex index;
    EXPECT_TRUE(index.Open(dir.file("missing"), 1).IsError());
    // Key lengths of 65 and 0 are both refused.
    EXPECT_TRUE(index.Create(dir.file("k"), 65).IsError());
    EXPECT_TRUE(index.Create(dir.file("k"), 0).IsError());
    {
        IndexFixture f({3, 1, 2});
        ASSERT_FALSE(f.index.Close().IsError());
        EXPECT_TRUE(f.index.Create(f.path, 4).IsError());  // exists
        // Open and close many times, as accelerators do per operation.
        for (int i = 0; i < 50; ++i) {
            ASSERT_FALSE(f.index.Open(f.path, 0).IsError());
            ASSERT_EQ(f.index.GetKeyLength(), 4u);
            ASSERT_EQ(WalkForward(f.index), (std::vector<uint32_t>{1, 2, 3}));
            ASSERT_FALSE(f.index.Close().IsError());
        }
        ASSERT_FALSE(f.index.Open(f.path, 0).IsError());
        // The index was opened with mode 0, and this insert through it is refused.
        EXPECT_TRUE(f.index.InsertKey(Key(4).data(), record_offset_t(4)).IsError());
    }
}

// Removal lets go of the file at once when no handle holds it (the store
// keeps a closed file open), and when the last handle closes otherwise: no
// descriptor keeps a removed index's disk space. A handle that held it reads
// on until it closes.
TEST(CTreeIndex, RemoveLetsGoOfTheFile) {
    // Removal is tried once with the file closed and once while a handle still has it open.
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held by a handle" : "closed");
        IndexFixture f({1, 2});
        if (!held) {
            ASSERT_FALSE(f.index.Close().IsError());
        }
        ASSERT_FALSE(CTreeIndex::Remove(f.path).IsError());
        EXPECT_FALSE(std::filesystem::exists(f.path));
        if (held) {
            EXPECT_EQ(WalkForward(f.index), (std::vector<uint32_t>{1, 2}));
            // The removed index still accepts inserts through the handle that held it.
            EXPECT_FALSE(f.index.InsertKey(Key(3).data(), record_offset_t(300)).IsError());
            EXPECT_FALSE(f.index.Close().IsError());
        }
        EXPECT_EQ(RemovedFilesHeldOpen(f.dir.path()), std::vector<std::string>());
        // A new index at the name is a new file.
        CTreeIndex fresh;
        ASSERT_FALSE(fresh.Create(f.path, 4).IsError());
        EXPECT_TRUE(WalkForward(fresh).empty());
    }
    TempDir dir;
    // Removing a missing name succeeds, but a path under a regular file returns ENOTDIR from the
    // system.
    EXPECT_FALSE(CTreeIndex::Remove(dir.file("missing")).IsError());
    std::ofstream(dir.file("file")) << "x";
    EXPECT_EQ(ENOTDIR, CTreeIndex::Remove(dir.file("file") + "/below").GetErrNo());
}

}  // namespace
}  // namespace I2::Test
