// The read files the searches keep between calls: kept while the files stay
// as they are, opened again after every change, shared safely by threads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/ErrorCodes.h"
#include "platform/file/CKoDirectory.h"
#include "platform/recstore/LmdbEnv.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

std::string Ids(SearchAccelerator& accel, uint64_t key) {
    ResultSet ids;
    CKoError err = accel.Search(key, ids);
    return err.IsError() ? "error " + std::to_string(err.GetErrNo()) : ids.String();
}

bool IndexHeld(SearchAccelerator& accel) {
    return RecStore::EnvRegistry::IsOpen(accel.TermIndexPath());
}

// Every change of the files is seen by the next search; between changes the
// files stay open. (ACCEL_MAX_MEM is unset: every add is flushed at once.)
TEST(AcceleratorReadFilesTest, KeptUntilTheFilesChange) {
    I2::Test::TempDir dir;
    const std::string other = dir.file("other");
    ASSERT_FALSE(CKoDirectory::Create(other, true).IsError());
    {
        SearchAccelerator elsewhere("k", ACCEL_NUMERIC_IDS, 8, 0xFF);
        ASSERT_FALSE(elsewhere.Create(other).IsError());
        ASSERT_FALSE(elsewhere.Add(1, 99).IsError());
    }
    SearchAccelerator accel("k", ACCEL_NUMERIC_IDS, 8, 0xFF);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    ASSERT_FALSE(accel.Add(1, 10).IsError());

    EXPECT_EQ("{10}", Ids(accel, 1));
    EXPECT_TRUE(IndexHeld(accel)) << "kept between searches";
    ASSERT_FALSE(accel.Flush().IsError());  // nothing cached: the files do not change
    EXPECT_TRUE(IndexHeld(accel));

    ASSERT_FALSE(accel.Add(1, 11).IsError());  // a flush into an existing key
    EXPECT_FALSE(IndexHeld(accel));
    EXPECT_EQ("{10,11}", Ids(accel, 1));
    ASSERT_FALSE(accel.Add(2, 20).IsError());  // a new key
    EXPECT_EQ("{20}", Ids(accel, 2));

    ASSERT_FALSE(accel.ReCreate(dir.path()).IsError());
    EXPECT_EQ("{}", Ids(accel, 1));
    ASSERT_FALSE(accel.Add(1, 5).IsError());
    EXPECT_EQ("{5}", Ids(accel, 1));

    ASSERT_FALSE(accel.Delete(dir.path()).IsError());
    EXPECT_FALSE(IndexHeld(accel));
    EXPECT_EQ("error " + std::to_string(ErrorCode::kFileMissing), Ids(accel, 1));
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    EXPECT_EQ("{}", Ids(accel, 1));

    accel.Initialize(other);
    EXPECT_EQ("{99}", Ids(accel, 1));
}

// A compaction's caller puts the compacted files in place of the old ones;
// the next search reads the new files, not the ones it kept open.
TEST(AcceleratorReadFilesTest, CompactionEndsTheKeptFiles) {
    I2::Test::TempDir dir;
    const std::string compacted = dir.file("compacted");
    ASSERT_FALSE(CKoDirectory::Create(compacted, true).IsError());
    SearchAccelerator accel("k", ACCEL_NUMERIC_IDS, 8, 0xFF);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    for (uint64_t id : {1, 2, 3})
        ASSERT_FALSE(accel.Add(7, id).IsError());
    EXPECT_EQ("{1-3}", Ids(accel, 7));

    SearchAccelerator target("k", ACCEL_NUMERIC_IDS, 8, 0xFF);
    ASSERT_FALSE(target.Create(compacted).IsError());
    ResultSet removed;
    removed.Add(2);
    ASSERT_FALSE(accel.ChainCompact(removed, compacted).IsError());
    for (const std::string& path : {target.DocIdsPath(), target.DocOffsetsPath()}) {
        std::filesystem::rename(path, dir.file(std::filesystem::path(path).filename()));
    }
    EXPECT_EQ("{1,3}", Ids(accel, 7));
}

// Searches and walks in threads beside an adder whose every add is flushed:
// each answer holds the ids 1..m added so far, never a gap and never fewer
// than an earlier answer of the same thread.
TEST(AcceleratorReadFilesTest, ThreadsShareTheFilesWhileFlushesChangeThem) {
    I2::Test::TempDir dir;
    SearchAccelerator accel("k", ACCEL_NUMERIC_IDS, 8, 0xFF);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    constexpr uint64_t kIds = 300;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto check = [&](const ResultSet& ids, uint64_t& seen) {
        const uint64_t n = ids.Size();
        if (n < seen || (n != 0 && (ids.Min() != 1 || ids.Max() != n)))
            ++failures;
        seen = n;
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            uint64_t seen = 0;
            while (!done.load()) {
                ResultSet ids;
                ResultSet boundary;
                CKoError err = r == 0 ? accel.RangeSearch(0, false, 10, false, ids, boundary) : accel.Search(7, ids);
                if (err.IsError())
                    ++failures;
                check(ids, seen);
            }
        });
    }
    for (uint64_t id = 1; id <= kIds; ++id)
        ASSERT_FALSE(accel.Add(7, id).IsError());
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ("{1-300}", Ids(accel, 7));
}

}  // namespace
}  // namespace I2
