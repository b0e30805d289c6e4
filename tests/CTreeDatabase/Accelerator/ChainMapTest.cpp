// The chain map's list and the compact varints.
#include "CTreeDatabase/Accelerator/ChainMap.h"

#include <gtest/gtest.h>

#include <vector>

#include "Utils/Varint.h"

namespace I2 {
namespace {

// find matches only exact offsets. 64 lies between the two entries, 4 below them and 124 above
// them, and all three give null, as does any find on an empty map.
TEST(ChainMapTest, FindsOnlyExactOffsets) {
    ChainMap map;
    EXPECT_EQ(map.find(4), nullptr);
    DocIdChain_t a, b;
    OffsetChainInfo_t first(28), second(100);
    first.m_chain = &a;
    second.m_chain = &b;
    map.insert(first);
    map.insert(second);
    ASSERT_NE(map.find(28), nullptr);
    EXPECT_EQ(map.find(100)->m_chain, &b);
    EXPECT_EQ(map.find(64), nullptr);
    EXPECT_EQ(map.find(4), nullptr);
    EXPECT_EQ(map.find(124), nullptr);

    // invalidate clears the entry's chain but keeps the entry and its offset, so find still
    // returns it until compact removes it.
    map.invalidate(map.find(28));
    ASSERT_NE(map.find(28), nullptr) << "an invalidated entry stays until compaction";
    EXPECT_EQ(map.find(28)->m_chain, nullptr);
}

TEST(ChainMapTest, CompactsOnlyWhenInvalidatedEntriesOutnumberLiveOnes) {
    const struct {
        int invalidated;
        size_t left;
    } cases[] = {{0, 4}, {2, 4}, {3, 1}, {4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.invalidated);
        ChainMap map;
        DocIdChain_t chain;
        for (int64_t off : {4, 52, 100, 148}) {
            OffsetChainInfo_t e(off);
            e.m_chain = &chain;
            map.insert(e);
        }
        for (int i = 0; i < c.invalidated; ++i)
            map.invalidate(&map.m_chainList[static_cast<size_t>(i)]);
        map.compact();
        EXPECT_EQ(map.m_chainList.size(), c.left);
        if (c.left < 4) {
            EXPECT_EQ(map.m_invalidated, 0u);
        }
        for (size_t i = 1; i < map.m_chainList.size(); ++i)
            EXPECT_LT(map.m_chainList[i - 1].m_offset, map.m_chainList[i].m_offset);
        if (c.left == 1) {
            EXPECT_EQ(map.find(148)->m_chain, &chain);
        }
    }
}

TEST(ChainMapTest, VarintLengthsAndRoundTrips) {
    const struct {
        uint64_t v;
        uint32_t len;
    } cases[] = {{0, 1},
                 {127, 1},
                 {128, 2},
                 {(1ull << 14) - 1, 2},
                 {1ull << 14, 3},
                 {(1ull << 63) - 1, 9},
                 {1ull << 63, 10},
                 {~0ull, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(VarintLenC(c.v), c.len);
        char buf[16];
        char* p = buf;
        // PutVarintInc advances p past the bytes it writes, so p - buf is the encoded length.
        PutVarintInc(p, c.v);
        EXPECT_EQ(p - buf, c.len);
        EXPECT_EQ(VarintLen(c.v), static_cast<int>(c.len)) << "both families agree";
        const char* q = buf;
        uint64_t back = 0;
        // GetVarintC is given exactly the encoded bytes, so this also checks that it stops at the
        // varint's end.
        ASSERT_TRUE(GetVarintC(q, buf + c.len, back));
        EXPECT_EQ(back, c.v);
        EXPECT_EQ(q, buf + c.len);
    }
    char buf[4];
    char* p = buf;
    // 300 is written low group first: 0xAC, the low seven bits with the continuation bit, then
    // 0x02.
    PutVarintInc(p, 300);
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0xAC);
    EXPECT_EQ(static_cast<unsigned char>(buf[1]), 0x02);
}

TEST(ChainMapTest, TruncatedVarintIsNotReadPastItsEnd) {
    // Both bytes have the continuation bit set, so the varint never ends inside the range.
    // GetVarintC must fail and leave both the pointer and the output value unchanged.
    const char bytes[] = {static_cast<char>(0x81), static_cast<char>(0x80)};
    const char* p = bytes;
    uint64_t v = 99;
    EXPECT_FALSE(GetVarintC(p, bytes + sizeof(bytes), v));
    EXPECT_EQ(p, bytes);
    EXPECT_EQ(v, 99u);
    EXPECT_FALSE(GetVarintC(p, bytes, v)) << "nothing at all to read";
}

}  // namespace
}  // namespace I2
