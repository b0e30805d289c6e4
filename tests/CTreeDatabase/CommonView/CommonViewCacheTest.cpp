// The job view's id counters: first ids, exhaustion, concurrent draws, and
// the cache's small answers.
#include "CTreeDatabase/CommonView/CommonViewCache.h"
#include "platform/base/ErrorCodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "platform/base/ErrorCodes.h"

namespace I2 {
namespace {

// Pairs one counter's seeding setter with its drawing getter, so the exhaustion test can run over
// all three counters.
struct Counter {
    const char* name;
    std::function<void(CommonViewCache&, uint32_t)> seed;
    std::function<CKoError(CommonViewCache&, uint32_t&)> draw;
};

std::vector<Counter> Counters() {
    return {
        {"image", &CommonViewCache::SetLastImageId, &CommonViewCache::GetNewImageId},
        {"afile", &CommonViewCache::SetLastAfileId, &CommonViewCache::GetNewAfileId},
        {"dictionary", &CommonViewCache::SetLastSingleInstancedId, &CommonViewCache::GetNewSIId},
    };
}

// A fresh counter hands out 1 first. Seeding the afile counter with 41 makes its next id 42, and
// the image and dictionary counters are unaffected.
TEST(CommonViewCacheTest, CountersStartAtOneAndAreIndependent) {
    CommonViewCache cache("/nowhere");
    cache.SetLastAfileId(41);
    uint32_t id = 0;
    ASSERT_FALSE(cache.GetNewImageId(id).IsError());
    EXPECT_EQ(1u, id);
    ASSERT_FALSE(cache.GetNewImageId(id).IsError());
    EXPECT_EQ(2u, id);
    ASSERT_FALSE(cache.GetNewAfileId(id).IsError());
    EXPECT_EQ(42u, id);
    ASSERT_FALSE(cache.GetNewSIId(id).IsError());
    EXPECT_EQ(1u, id);
}

// Seeding with 0xFFFFFFFE leaves exactly one id. The draw after that must fail rather than wrap to
// 0.
TEST(CommonViewCacheTest, ExhaustedCounterFailsInsteadOfWrapping) {
    for (const Counter& c : Counters()) {
        SCOPED_TRACE(c.name);
        CommonViewCache cache("/nowhere");
        c.seed(cache, 0xFFFFFFFE);
        uint32_t id = 0;
        ASSERT_FALSE(c.draw(cache, id).IsError());
        EXPECT_EQ(0xFFFFFFFFu, id);
        // Two failing draws in a row show the counter stays exhausted, and the output keeps its
        // sentinel 7 each time.
        for (int attempt = 0; attempt < 2; ++attempt) {
            uint32_t next = 7;
            CKoError err = c.draw(cache, next);
            ASSERT_TRUE(err.IsError());
            EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
            EXPECT_EQ(7u, next) << "a failed draw hands out nothing";
        }
    }
}

// Six threads each draw 2000 image ids. After sorting, the ids must be exactly 1 to 12000, so
// there are no duplicates and no gaps, and the size check requires every draw to have succeeded.
TEST(CommonViewCacheTest, ConcurrentDrawsHandOutEachIdOnce) {
    CommonViewCache cache("/nowhere");
    constexpr int kThreads = 6;
    constexpr int kDraws = 2000;
    std::vector<std::vector<uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDraws; ++i) {
                uint32_t id = 0;
                // Mix the counters: they share one lock.
                if (!cache.GetNewImageId(id).IsError()) got[t].push_back(id);
                uint32_t other = 0;
                (void)cache.GetNewSIId(other);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::vector<uint32_t> all;
    for (auto& v : got) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(size_t(kThreads) * kDraws, all.size());
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(i + 1, all[i]);
}

// Keys follow the dictionary's comparison: the kind and the case rule take
// part, and the case-insensitive rule folds ASCII letters only.
TEST(CommonViewCacheTest, NameCacheKeysAndClearing) {
    CommonViewCache cache("/nowhere");
    cache.RememberName(0x20000000, false, "Readme", 3);
    cache.RememberName(0x10000000, true, "Readme", 4);
    cache.RememberNameText(5, "only-text");
    struct Case {
        uint32_t kind;
        bool caseSensitive;
        const char* text;
        uint32_t id;  // 0: not remembered
    };
    // A case-insensitive name matches README and readme, while a case-sensitive one needs the
    // exact text. A different kind or case rule misses, and the non-ASCII byte 0xC9 is not folded.
    // A name stored with RememberNameText can be found only by id.
    const std::vector<Case> cases = {
        {0x20000000, false, "README", 3}, {0x20000000, false, "readme", 3}, {0x10000000, true, "Readme", 4},
        {0x10000000, true, "README", 0},  {0x30000000, false, "readme", 0}, {0x20000000, true, "Readme", 0},
        {0x20000000, false, "R\xC9" "ADME", 0}, {0x10000000, true, "only-text", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t id = 0;
        // FindNameId returns whether the name was found; the id is compared only on a hit.
        EXPECT_EQ(c.id != 0, cache.FindNameId(c.kind, c.caseSensitive, c.text, id));
        if (c.id != 0) {
            EXPECT_EQ(c.id, id);
        }
    }
    std::string text;
    ASSERT_TRUE(cache.FindNameText(3, text));
    EXPECT_EQ("Readme", text);  // as stored
    ASSERT_TRUE(cache.FindNameText(5, text));
    EXPECT_EQ("only-text", text);
    EXPECT_FALSE(cache.FindNameText(6, text));

    const uint64_t usage = cache.GetCacheMemoryUsage();
    EXPECT_GT(usage, 0u);
    // ClearCache returns the number of bytes it freed, which equals the usage just read.
    EXPECT_EQ(usage, cache.ClearCache());
    EXPECT_EQ(0u, cache.GetCacheMemoryUsage());
    uint32_t id = 0;
    EXPECT_FALSE(cache.FindNameId(0x20000000, false, "Readme", id));
    EXPECT_FALSE(cache.FindNameText(5, text));
}

TEST(CommonViewCacheTest, NameCacheStaysWithinItsLimit) {
    CommonViewCache cache("/nowhere");
    const std::string big(64 << 10, 'n');
    // Ten more names than the limit divided by twice one name's size (64 KiB). The assertion after
    // each insert requires old names to be evicted before usage goes over the limit.
    const uint32_t count = static_cast<uint32_t>(CommonViewCache::kNameCacheLimit / (2 * big.size())) + 10;
    for (uint32_t i = 1; i <= count; ++i) {
        cache.RememberName(0x10000000, true, std::to_string(i) + big, i);
        ASSERT_LE(cache.GetCacheMemoryUsage(), CommonViewCache::kNameCacheLimit);
    }
    std::string text;
    // Eviction removed the earliest names first, while the latest name is still stored in full.
    EXPECT_FALSE(cache.FindNameText(1, text)) << "the first names went when the limit was reached";
    ASSERT_TRUE(cache.FindNameText(count, text));
    EXPECT_EQ(std::to_string(count) + big, text);
}

TEST(CommonViewCacheTest, SmallAnswers) {
    CommonViewCache cache("/db/view");
    EXPECT_EQ("/db/view", cache.GetPath());
    // A fresh cache reports 0 KB. The stats text starts with a newline and separates label and
    // value with a tab.
    EXPECT_EQ("\nApprox Memory Usage   =\t0(KB)\n", cache.GetCacheStats());
    EXPECT_EQ(0u, cache.GetCacheMemoryUsage());
    EXPECT_EQ(0u, cache.ClearCache());
    EXPECT_FALSE(cache.Flush().IsError());
    // The afile-update lock is distinct from both the dictionary-id lock and the id-generation
    // lock.
    EXPECT_NE(cache.GetAfileUpdateLock(), cache.GetSingleInstanceIdGenLock());
    EXPECT_NE(cache.GetIdGenLock(), cache.GetAfileUpdateLock());
}

}  // namespace
}  // namespace I2
