// The structured-object view cache: ids drawn from several threads, and the
// directory trees' file across caches that keep or take it.
#include "CTreeDatabase/TableView/TableViewCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;

TEST(TableViewCacheTest, ThreadsDrawDistinctIds) {
    I2::Test::TempDir dir;
    TableViewCache cache(dir.path());
    constexpr int kThreads = 2;
    constexpr int kDraws = 1000;
    std::vector<std::vector<NODETYPE>> nodes(kThreads);
    std::vector<std::vector<VERSIONTYPE>> versions(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDraws; ++i) {
                nodes[t].push_back(cache.GetNewNodeId());
                versions[t].push_back(cache.GetNewVersionId());
            }
        });
    }
    for (std::thread& t : threads) t.join();
    std::set<NODETYPE> allNodes;
    std::set<VERSIONTYPE> allVersions;
    for (int t = 0; t < kThreads; ++t) {
        allNodes.insert(nodes[t].begin(), nodes[t].end());
        allVersions.insert(versions[t].begin(), versions[t].end());
    }
    EXPECT_EQ(size_t(kThreads * kDraws), allNodes.size());
    EXPECT_EQ(size_t(kThreads * kDraws), allVersions.size());
    EXPECT_EQ(2u, *allNodes.begin());  // node id 1 is never drawn
    // Node ids start at 2, so 2 threads times 1000 draws end at 2001, with no gaps or repeats in
    // between.
    EXPECT_EQ(NODETYPE(kThreads * kDraws + 1), *allNodes.rbegin());
    EXPECT_EQ(1u, *allVersions.begin());
    // The last node id is the highest one drawn, 2001, whichever thread drew it.
    EXPECT_EQ(NODETYPE(kThreads * kDraws + 1), cache.GetLastNodeId());
}

TEST(TableViewCacheTest, TreeFileIsKeptByReadersAndTakenByWriters) {
    I2::Test::TempDir dir;
    const std::string file = dir.path() + "/runtime/dirTreeCache";
    {
        TableViewCache writer(dir.path());
        // Setting the last version id to 41 makes the next draw 42, which the flush saves and a
        // later reader reports as its last seen version.
        writer.SetLastVersionId(41);
        EXPECT_EQ(42u, writer.GetNewVersionId());
        ASSERT_FALSE(writer.GetDirTreeCache()->AddNode(3, 10, 2, true).IsError());
        ASSERT_FALSE(writer.Flush().IsError());
    }
    ASSERT_TRUE(fs::exists(file));
    {
        // Opened with true, the cache loads the saved tree but leaves the file in place, as the
        // check after the block shows.
        TableViewCache reader(dir.path(), true);
        EXPECT_TRUE(reader.GetDirTreeCache()->NodeExists(3, 10));
        EXPECT_EQ(42u, reader.GetDirTreeCache()->GetLastSeenVersionId());
    }
    EXPECT_TRUE(fs::exists(file));
    // Opened without that flag, the cache loads the saved node and then removes the file.
    TableViewCache writer(dir.path());
    EXPECT_TRUE(writer.GetDirTreeCache()->NodeExists(3, 10));
    EXPECT_FALSE(fs::exists(file));
    // Nothing to save: a flush leaves no stale file behind.
    writer.GetDirTreeCache()->Reset();
    ASSERT_FALSE(writer.FlushDirTreCache().IsError());
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace I2
