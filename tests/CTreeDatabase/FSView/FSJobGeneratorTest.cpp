// The job generator the file-system tests and benchmarks share: the same
// options give the same job, and a job is a well-formed scan.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/FSJobGenerator.h"

namespace I2::Test {
namespace {

std::vector<std::string> Items(FSJobGenerator& job) {
    std::vector<std::string> all;
    FSJobItem item;
    while (job.Next(item)) {
        all.push_back(item.path + "|" + item.objectGuid + "|" + item.versionGuid + "|" +
                      item.item.SerializeAsString());
    }
    return all;
}

TEST(FSJobGeneratorTest, SameOptionsSameJobAndAnotherSeedAnother) {
    FSJobOptions options;
    FSJobGenerator a(options);
    FSJobGenerator b(options);
    const std::vector<std::string> first = Items(a);
    EXPECT_EQ(first, Items(b));
    a.Rewind();
    EXPECT_EQ(first, Items(a));
    options.seed = 2;
    FSJobGenerator c(options);
    EXPECT_NE(first, Items(c));
}

TEST(FSJobGeneratorTest, EveryItemComesAfterItsFolderOnceWithRepeatedNames) {
    for (char delimiter : {'/', '\\'}) {
        FSJobOptions options;
        options.folders = 200;
        options.files = 2000;
        options.maxDepth = 5;
        options.delimiter = delimiter;
        options.top = delimiter == '/' ? "/data" : "C:\\data";
        FSJobGenerator job(options);
        std::set<std::string> seen;
        std::map<std::string, int> names;
        uint64_t folders = 0;
        uint32_t deepest = 0;
        FSJobItem item;
        while (job.Next(item)) {
            ASSERT_TRUE(seen.insert(item.path).second) << item.path;
            if (item.depth > 0) {
                ASSERT_TRUE(seen.count(item.parentPath)) << item.path;
            }
            EXPECT_EQ(32u, item.objectGuid.size());
            EXPECT_EQ(32u, item.versionGuid.size());
            EXPECT_EQ(item.path, item.item.fs_item().path());
            EXPECT_EQ(item.isDirectory, (item.item.fs_item().flags() & 1u) != 0);
            folders += item.isDirectory;
            deepest = std::max(deepest, item.depth);
            ++names[item.baseName];
        }
        EXPECT_EQ(options.folders + options.files, seen.size());
        EXPECT_EQ(options.folders, folders);
        EXPECT_LE(deepest, options.maxDepth + 1);  // files sit one below their folder
        // Zipf-like: the commonest name comes back many times.
        int most = 0;
        for (const auto& [name, count] : names) most = std::max(most, count);
        EXPECT_GT(most, 20);
    }
}

// ---- The job history of the search tests ----

std::vector<std::string> HistoryItems(const FSJobHistory& history) {
    std::vector<std::string> all;
    for (const FSHistoryJob& job : history.Jobs()) {
        for (const FSHistoryItem& h : job.items) all.push_back(h.job.path + "|" + h.job.item.SerializeAsString());
    }
    return all;
}

TEST(FSJobHistoryTest, DeterministicScansOfOneNamespaceOverFullAndIncrementalJobs) {
    FSHistoryOptions options;
    EXPECT_EQ(HistoryItems(FSJobHistory(options)), HistoryItems(FSJobHistory(options)));
    for (const bool caseSensitive : {true, false}) {
        options.caseSensitive = caseSensitive;
        const FSJobHistory history(options);
        ASSERT_EQ(options.incrementals + 1, history.Jobs().size());
        std::map<std::string, std::string> guidOf;  // current path -> object GUID
        std::set<std::string> versionGuids;
        uint32_t deepest = 0;
        size_t moved = 0;
        size_t deleted = 0;
        for (const FSHistoryJob& job : history.Jobs()) {
            std::set<std::string> folders;  // backed up in this job
            for (const FSHistoryItem& h : job.items) {
                SCOPED_TRACE(h.job.path);
                const FSJobItem& it = h.job;
                // A scan: the parent folder comes first (top-level items have none).
                if (!it.parentPath.empty()) {
                    EXPECT_TRUE(folders.count(it.parentPath));
                }
                if (it.isDirectory) folders.insert(it.path);
                deepest = std::max(deepest, it.depth);
                EXPECT_TRUE(versionGuids.insert(it.versionGuid).second);
                if (h.deleted || h.moved) {
                    EXPECT_NE(0u, job.index);
                    EXPECT_EQ(1u, std::count_if(guidOf.begin(), guidOf.end(),
                                                [&](const auto& e) { return e.second == it.objectGuid; }));
                }
                if (h.moved) {
                    ++moved;
                    std::erase_if(guidOf, [&](const auto& e) { return e.second == it.objectGuid; });
                } else if (!h.deleted && guidOf.count(it.path) == 0) {
                    EXPECT_EQ(FSJobGenerator(FSJobOptions{.caseSensitive = caseSensitive}).ObjectGuid(it.path),
                              it.objectGuid);
                }
                deleted += h.deleted;
                guidOf[it.path] = it.objectGuid;
            }
        }
        EXPECT_EQ(6u + 1, deepest);  // files below folders six levels down
        EXPECT_GT(moved, 0u);
        EXPECT_GT(deleted, 0u);
        // Case variants only where the view tells them apart.
        EXPECT_EQ(caseSensitive, guidOf.count("/Data") == 1);
    }
}

}  // namespace
}  // namespace I2::Test
