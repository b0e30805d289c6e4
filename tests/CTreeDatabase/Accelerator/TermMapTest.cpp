#include "CTreeDatabase/Accelerator/TermMap.h"

#include "platform/base/OxCriticalSection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace I2 {
namespace {

std::vector<uint64_t> Ids(const Element& e) {
    std::vector<uint64_t> ids;
    e.m_docIds.FetchDocIds(ids);
    return ids;
}

std::vector<Element*> AllElements(TermMap& map) {
    OxCriticalSectionLock lock(map.GetLock());
    std::vector<Element*> all;
    if (map.GetMap() == nullptr)
        return all;
    for (uint64_t b = 0; b <= map.GetKeySpace(); ++b)
        all.insert(all.end(), map.GetMap()[b].begin(), map.GetMap()[b].end());
    return all;
}

TEST(TermMapTest, BucketMaskIsClampedTo65536Buckets) {
    const struct {
        uint64_t given;
        uint64_t kept;
    } cases[] = {{0xFF, 0xFF}, {0xFFF, 0xFFF}, {0xFFFF, 0xFFFF}, {0x10000, 0xFFFF}, {~uint64_t{0}, 0xFFFF}};
    for (const auto& c : cases) {
        TermMap map(8, c.given);
        EXPECT_EQ(map.GetKeySpace(), c.kept) << c.given;
    }
}

TEST(TermMapTest, MemoryIsPoolPlus56PerKey) {
    TermMap map(24, 0xFF);
    // Held as a flush holds it; the adds take it again (it is re-entrant).
    OxCriticalSectionLock lock(map.GetLock());
    EXPECT_EQ(map.GetMap(), nullptr);
    EXPECT_EQ(map.MemoryConsumedNoLock(), 0u);
    uint64_t memory = 0;
    map.AddDocIdtoBlock(7, "report", 1, memory);
    ASSERT_NE(map.GetMap(), nullptr);
    EXPECT_EQ(memory, map.GetMemPool().MemoryConsumed() + 56);
    EXPECT_EQ(map.GetKeyCount(), 1u);

    map.FlushNoLock(false);
    EXPECT_NE(map.GetMap(), nullptr);  // kept by a flush that is not forced
    EXPECT_EQ(map.MemoryConsumedNoLock(), 0u);
    map.AddDocIdtoBlock(7, "report", 1, memory);
    map.FlushNoLock(true);
    EXPECT_EQ(map.GetMap(), nullptr);
    EXPECT_EQ(map.GetKeyCount(), 0u);
    EXPECT_EQ(map.MemoryConsumedNoLock(), 0u);
}

TEST(TermMapTest, KeyImagesAndEqualityByKind) {
    TermMap text(8, 0xFF);
    uint64_t memory = 0;
    // Tokens agreeing in their first 8 bytes are one key (same hash given).
    text.AddDocIdtoBlock(1, "abcdefghXX", 5, memory);
    text.AddDocIdtoBlock(1, "abcdefghYY", 6, memory);
    text.AddDocIdtoBlock(1, "abc", 7, memory);
    auto elements = AllElements(text);
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(std::string(elements[0]->m_key, 8), "abcdefgh");
    EXPECT_EQ(Ids(*elements[0]), (std::vector<uint64_t>{5, 6}));
    EXPECT_EQ(std::string(elements[1]->m_key, 8), std::string("abc\0\0\0\0\0", 8));

    TermMap prefixed(10, 0xFF);
    const char a[10] = {0, 3, 0, 0, 0, 0, 0, 0, 0, 1};
    const char b[10] = {0, 3, 0, 0, 0, 0, 0, 0, 0, 2};
    prefixed.AddPrefixDocIdtoBlock(1, a, 1, memory);
    prefixed.AddPrefixDocIdtoBlock(1, b, 2, memory);
    prefixed.AddPrefixDocIdtoBlock(1, a, 3, memory);
    {
        OxCriticalSectionLock lock(prefixed.GetLock());
        EXPECT_EQ(prefixed.GetKeyCount(), 2u);  // zero bytes are part of the key
    }

    TermMap numeric(8, 0xFF);
    numeric.AddDocIdtoBlock(0x0102030405060708ull, 9, memory);
    numeric.AddDocIdtoBlock(0x0102030405060708ull, 10, memory);
    elements = AllElements(numeric);
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(std::memcmp(elements[0]->m_key, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
    // Numeric keys land in the bucket of their own value.
    OxCriticalSectionLock lock(numeric.GetLock());
    EXPECT_EQ(numeric.GetMap()[0x08].size(), 1u);
}

TEST(TermMapTest, ListAddWithNoIdsStillCreatesTheKey) {
    TermMap map(8, 0xFFF);
    uint64_t memory = 0;
    map.AddDocIdstoBlock(42, {}, memory);
    auto elements = AllElements(map);
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0]->m_docIds.GetIdCount(), 0u);
    map.AddDocIdstoBlock(42, {3, 1, 2}, memory);
    EXPECT_EQ(Ids(*elements[0]), (std::vector<uint64_t>{3, 1, 2}));
}

TEST(TermMapTest, DestroyingAFullMapReleasesItsElements) {
    // Under the leak checker this fails if cached elements are left behind.
    TermMap map(24, 0xFF);
    uint64_t memory = 0;
    for (uint64_t i = 0; i < 100; ++i)
        map.AddDocIdtoBlock(static_cast<uint32_t>(i), std::to_string(i).c_str(), i + 1, memory);
    OxCriticalSectionLock lock(map.GetLock());
    EXPECT_EQ(map.GetKeyCount(), 100u);
}

}  // namespace
}  // namespace I2
