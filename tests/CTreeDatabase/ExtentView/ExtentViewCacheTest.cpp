// The extent cache's record-id counter shared between threads, and extents
// added by view objects of one database in threads at once.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "CTreeDatabase/ExtentView/ExtentViewTestUtil.h"

namespace I2 {
namespace {

// Two threads draw 10000 ids each from one cache. The union must hold 20000 distinct ids whose
// largest is 20000, and the cache's last id must equal that count, so no draw repeats another.
TEST(ExtentViewCacheTest, ThreadsDrawDistinctIds) {
    ExtentViewCache cache("/nowhere");
    constexpr int kPerThread = 10000;
    // Each thread pushes only into its own vector, so the cache is the only thing the two threads
    // share.
    std::vector<uint64_t> drawn[2];
    std::vector<std::thread> threads;
    for (auto& ids : drawn) {
        threads.emplace_back([&cache, &ids] {
            for (int i = 0; i < kPerThread; ++i) ids.push_back(cache.GetNewExtentRecId());
        });
    }
    // Joining first means the vectors are read only after every push_back has finished.
    for (std::thread& t : threads) t.join();
    std::set<uint64_t> all(drawn[0].begin(), drawn[0].end());
    all.insert(drawn[1].begin(), drawn[1].end());
    EXPECT_EQ(size_t(2 * kPerThread), all.size());
    EXPECT_EQ(uint64_t(2 * kPerThread), *all.rbegin());
    EXPECT_EQ(uint64_t(2 * kPerThread), cache.GetLastExtentRecId());
}

class SharedCacheTest : public I2::Test::ExtentViewFixture {};

// Two threads each open their own job view and extent view over the fixture's caches, and each
// adds 200 extents. The 400 rows must carry record ids up to 400, and every row must reach the
// type-1 accelerator term.
TEST_F(SharedCacheTest, ViewsOfOneDatabaseAddInThreads) {
    constexpr uint32_t kPerThread = 200;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 2; ++t) {
        threads.emplace_back([this, t] {
            // Each connection has its own view objects over the shared caches.
            DbViewProps settings;
            CommonView common;
            ASSERT_FALSE(common.Open(m_dir.file("db/common"), settings, DBMODE_WRITE, m_common.GetCache()).IsError());
            ExtentView view;
            view.SetJobInfo(&m_job);
            view.SetCommonView(&common);
            // Passing the fixture's cache makes both views draw record ids from one counter, which
            // is what keeps the 400 ids apart.
            CKoError err = view.Open(ViewPath(), settings, DBMODE_WRITE, &Cache());
            ASSERT_FALSE(err.IsError()) << err.AsString();
            for (uint32_t i = 0; i < kPerThread; ++i) {
                Indexing::IdxItem item =
                    I2::Test::MakeItem(I2::Test::ExtentSpec{.extentId = t * kPerThread + i, .typeBits = 1});
                err = view.AddExtentNode(&item);
                ASSERT_FALSE(err.IsError()) << err.AsString();
            }
            // Passing false leaves the shared cache to the fixture. ExpectUpgradedView in the view
            // test likewise keeps a cache after Close(false) and deletes it itself.
            EXPECT_FALSE(view.Close(false).IsError());
            EXPECT_FALSE(common.Close(false).IsError());
        });
    }
    for (std::thread& t : threads) t.join();
    const auto rows = I2::Test::AllRows(*m_view.GetExtentTable());
    ASSERT_EQ(size_t(2 * kPerThread), rows.size());
    EXPECT_EQ(uint64_t(2 * kPerThread), rows.back().id);
    // The accelerator is read after FlushAccelerators, so the count covers the terms both threads
    // added.
    ASSERT_FALSE(Cache().FlushAccelerators().IsError());
    EXPECT_EQ(size_t(2 * kPerThread), I2::Test::TermIds(*Cache().GetExtentTypeAccelerator(), 1).size());
}

}  // namespace
}  // namespace I2
