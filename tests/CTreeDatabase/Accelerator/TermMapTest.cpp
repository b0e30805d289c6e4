#include "CTreeDatabase/Accelerator/TermMap.h"

#include "platform/base/Mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CTreeDatabase/ResultSet.h"

namespace I2 {
namespace {

std::vector<uint64_t> Ids(const Element& e) {
    std::vector<uint64_t> ids;
    e.m_docIds.FetchDocIds(ids);
    return ids;
}

// Every cached key with its bucket, in bucket order.
std::vector<std::pair<uint64_t, Element*>> AllElements(TermMap& map) {
    MutexLock lock(map.GetLock());
    std::vector<std::pair<uint64_t, Element*>> all;
    map.ForEachElementNoLock([&](uint64_t bucket, Element& element) {
        all.emplace_back(bucket, &element);
        return true;
    });
    return all;
}

uint64_t Memory(TermMap& map) {
    MutexLock lock(map.GetLock());
    return map.MemoryConsumedNoLock();
}

uint64_t PoolBytes(TermMap& map) {
    MutexLock lock(map.GetLock());
    return map.GetMemPool().MemoryConsumed();
}

void FlushUnder(TermMap& map, bool force) {
    MutexLock lock(map.GetLock());
    CachePinExclusive pin(map.GetPin());
    map.FlushNoLock(force);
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
    EXPECT_FALSE(map.HasMap());
    EXPECT_EQ(Memory(map), 0u);
    uint64_t memory = 0;
    map.AddDocIdtoBlock(7, "report", 1, memory);
    ASSERT_TRUE(map.HasMap());
    EXPECT_EQ(memory, PoolBytes(map) + 56);
    EXPECT_EQ(map.GetKeyCount(), 1u);

    FlushUnder(map, false);
    EXPECT_TRUE(map.HasMap());  // kept by a flush that is not forced
    EXPECT_EQ(Memory(map), 0u);
    map.AddDocIdtoBlock(7, "report", 1, memory);
    FlushUnder(map, true);
    EXPECT_FALSE(map.HasMap());
    EXPECT_EQ(map.GetKeyCount(), 0u);
    EXPECT_EQ(Memory(map), 0u);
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
    EXPECT_EQ(std::string(elements[0].second->m_key, 8), "abcdefgh");
    EXPECT_EQ(Ids(*elements[0].second), (std::vector<uint64_t>{5, 6}));
    EXPECT_EQ(std::string(elements[1].second->m_key, 8), std::string("abc\0\0\0\0\0", 8));

    TermMap prefixed(10, 0xFF);
    const char a[10] = {0, 3, 0, 0, 0, 0, 0, 0, 0, 1};
    const char b[10] = {0, 3, 0, 0, 0, 0, 0, 0, 0, 2};
    prefixed.AddPrefixDocIdtoBlock(1, a, 1, memory);
    prefixed.AddPrefixDocIdtoBlock(1, b, 2, memory);
    prefixed.AddPrefixDocIdtoBlock(1, a, 3, memory);
    EXPECT_EQ(prefixed.GetKeyCount(), 2u);  // zero bytes are part of the key

    TermMap numeric(8, 0xFF);
    numeric.AddDocIdtoBlock(0x0102030405060708ull, 9, memory);
    numeric.AddDocIdtoBlock(0x0102030405060708ull, 10, memory);
    elements = AllElements(numeric);
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(std::memcmp(elements[0].second->m_key, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
    // Numeric keys land in the bucket of their own value.
    EXPECT_EQ(elements[0].first, 0x08u);
}

// A batch add is the single adds in turn, up to the one that takes the
// memory use past the limit: the caller flushes there and sends the rest.
TEST(TermMapTest, BatchAddsStopAfterTheKeyThatPassesTheLimit) {
    const std::string tokens[] = {"alpha", "beta", "gamma", "alpha"};  // a repeated key adds no element
    const uint32_t hashes[] = {1, 2, 1, 1};
    char keys[4 * 10] = {};
    for (size_t i = 0; i < 4; ++i)
        keys[i * 10 + 9] = static_cast<char>(i % 3);  // the fourth key repeats the first
    // Memory use after each single add, from maps fed one key at a time.
    uint64_t textAfter[4] = {};
    uint64_t prefixAfter[4] = {};
    {
        TermMap text(8, 0xFF);
        TermMap prefixed(10, 0xFF);
        for (size_t i = 0; i < 4; ++i) {
            text.AddDocIdtoBlock(hashes[i], tokens[i].c_str(), 9, textAfter[i]);
            prefixed.AddPrefixDocIdtoBlock(hashes[i], keys + i * 10, 9, prefixAfter[i]);
        }
    }
    const struct {
        const char* name;
        size_t passedAt;  // the limit is the use before this add; 4: no limit
        size_t added;
    } cases[] = {{"first key passes", 0, 1}, {"third key passes", 2, 3}, {"under the limit", 4, 4}};
    for (const auto& c : cases) {
        for (bool prefixKeys : {false, true}) {
            const uint64_t* after = prefixKeys ? prefixAfter : textAfter;
            const uint64_t limit = c.passedAt == 4 ? UINT64_MAX : c.passedAt == 0 ? 0 : after[c.passedAt - 1];
            TermMap map(prefixKeys ? 10 : 8, 0xFF);
            uint64_t memory = 0;
            const size_t added = prefixKeys ? map.AddPrefixDocIdtoBlocks(hashes, keys, 4, 9, limit, memory)
                                            : map.AddDocIdtoBlocks(hashes, tokens, 4, 9, limit, memory);
            EXPECT_EQ(added, c.added) << c.name << (prefixKeys ? " (prefixed)" : " (text)");
            EXPECT_EQ(memory, after[added - 1]) << c.name;
            EXPECT_EQ(Memory(map), memory) << c.name;
            EXPECT_EQ(map.GetKeyCount(), std::min<size_t>(added, 3)) << c.name;
            for (const auto& [bucket, element] : AllElements(map)) {
                const std::vector<uint64_t> ids = Ids(*element);
                ASSERT_FALSE(ids.empty()) << c.name;
                EXPECT_EQ(ids.front(), 9u) << c.name;
            }
        }
    }
}

TEST(TermMapTest, ListAddWithNoIdsStillCreatesTheKey) {
    TermMap map(8, 0xFFF);
    uint64_t memory = 0;
    map.AddDocIdstoBlock(42, {}, memory);
    auto elements = AllElements(map);
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].second->m_docIds.GetIdCount(), 0u);
    map.AddDocIdstoBlock(42, {3, 1, 2}, memory);
    EXPECT_EQ(Ids(*elements[0].second), (std::vector<uint64_t>{3, 1, 2}));
}

TEST(TermMapTest, DestroyingAFullMapReleasesItsElements) {
    // Under the leak checker this fails if cached elements are left behind.
    TermMap map(24, 0xFF);
    uint64_t memory = 0;
    for (uint64_t i = 0; i < 100; ++i)
        map.AddDocIdtoBlock(static_cast<uint32_t>(i), std::to_string(i).c_str(), i + 1, memory);
    EXPECT_EQ(map.GetKeyCount(), 100u);
}

// A search stopped halfway through its walk of the cache (in the probable-key
// test of a pattern search) until a call of another thread on the same cache
// has returned: neither an add nor another search may wait for it. The wait
// is bounded only so that a cache that makes them wait fails instead of
// hanging; on a sound one the other call returns at once.
TEST(TermMapTest, AStoppedSearchHoldsUpNeitherAddsNorOtherSearches) {
    const std::vector<std::pair<const char*, std::function<void(TermMap&)>>> cases = {
        {"add to a cached key",
         [](TermMap& map) {
             uint64_t memory = 0;
             map.AddDocIdtoBlock(7, "report", 9, memory);
         }},
        {"add of a new key",
         [](TermMap& map) {
             uint64_t memory = 0;
             map.AddDocIdtoBlock(8, "summary", 9, memory);
         }},
        {"exact search",
         [](TermMap& map) {
             ResultSet found;
             EXPECT_FALSE(map.SearchToken(7, "report", found).IsError());
             EXPECT_TRUE(found.IsPresent(1));
         }},
        {"pattern search",
         [](TermMap& map) {
             ResultSet found;
             EXPECT_FALSE(map.PatternSearch("rep*", '/', found).IsError());
             EXPECT_TRUE(found.IsPresent(1));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        TermMap map(24, 0xFF);
        uint64_t memory = 0;
        map.AddDocIdtoBlock(7, "report", 1, memory);
        map.AddDocIdtoBlock(9, "readme", 2, memory);
        std::promise<void> returned;
        std::future<void> other = returned.get_future();
        std::thread thread;
        bool otherReturned = false;
        ResultSet matched;
        ResultSet probable;
        ASSERT_FALSE(map.PatternSearch(
                            "zzz*", '/', matched,
                            [&](const char*) {
                                if (!thread.joinable()) {
                                    thread = std::thread([&] {
                                        c.second(map);
                                        returned.set_value();
                                    });
                                    otherReturned = other.wait_for(std::chrono::seconds(20)) ==
                                                    std::future_status::ready;
                                }
                                return false;
                            },
                            probable)
                         .IsError());
        thread.join();
        EXPECT_TRUE(otherReturned);
    }
}

}  // namespace
}  // namespace I2
