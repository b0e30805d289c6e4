/*
 * Checks BackupJobInfo's quit logic, its setters and getters (partly through its IndexingJobInfo
 * base), and its first-extent-id record for each component. The quit check combines the job's own
 * flag with an optional external atomic flag, which is read again on each call. For each component
 * only the first recorded extent id is kept, including when several threads record at once.
 */
#include "platform/idxsrvutil/BackupJobInfo.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace I2 {
namespace {

TEST(BackupJobInfoTest, QuitFlagsOwnAndExternal) {
    struct Case {
        bool own;
        int external;  // -1 none, else the external flag's value
        bool expected;
    };
    // The expected result is true when the own flag is set or the external flag is present and
    // true; an external value of -1 means no external flag is installed.
    const Case cases[] = {{false, -1, false}, {true, -1, true}, {false, 0, false}, {false, 1, true}, {true, 0, true}};
    for (const Case& c : cases) {
        BackupJobInfo job;
        std::atomic<bool> external{c.external == 1};
        job.SetQuitJob(c.own);
        if (c.external >= 0) job.SetExternalQuitFlag(&external);
        EXPECT_EQ(c.expected, job.ShouldQuitJob()) << c.own << " " << c.external;
    }
    BackupJobInfo job;
    std::atomic<bool> external{false};
    job.SetExternalQuitFlag(&external);
    EXPECT_FALSE(job.ShouldQuitJob());
    // Setting the atomic after it was installed changes the next result, so the flag is read
    // through the pointer on every call.
    external = true;  // read again at each call
    EXPECT_TRUE(job.ShouldQuitJob());
    // Passing nullptr removes the external flag. The own flag was never set, so the result is
    // false.
    job.SetExternalQuitFlag(nullptr);
    EXPECT_FALSE(job.ShouldQuitJob());
}

TEST(BackupJobInfoTest, AccessorsReturnWhatTheHostSet) {
    BackupJobInfo job;
    // Reading through the base reference shows that values set on BackupJobInfo are the ones
    // IndexingJobInfo's getters return.
    IndexingJobInfo& base = job;
    EXPECT_EQ(0u, base.GetJobId());
    EXPECT_FALSE(job.IsOutOfOrderPlayback());
    job.SetJobId(0x1234567890ull);
    job.SetRealmSetNumber(3);
    job.SetJobType(0x801);
    job.SetSystemStateBackup(true);
    job.SetAppGUID("01234567-89ab-cdef-fedc-ba9876543210");
    job.SetAppType(29);
    job.SetBkpType(2);
    job.SetStartTime(1000);
    job.SetEndTime(2000);
    job.SetSoftCommit(true);
    job.SetSpoolCopySnap(true);
    job.SetExtentValidationMode(1);
    EXPECT_EQ(0x1234567890ull, base.GetJobId());
    EXPECT_EQ(3u, base.GetRealmSetNumber());
    EXPECT_EQ(0x801u, base.GetJobType());
    EXPECT_TRUE(base.IsSystemStateBackup());
    EXPECT_EQ("01234567-89ab-cdef-fedc-ba9876543210", job.GetAppGUID());
    EXPECT_EQ(29u, job.GetAppType());
    EXPECT_EQ(2u, job.GetBkpType());
    EXPECT_EQ(1000u, job.GetStartTime());
    EXPECT_EQ(2000u, job.GetEndTime());
    EXPECT_TRUE(job.ShouldDoSoftCommit());
    EXPECT_TRUE(job.IsSpoolCopySnap());
    EXPECT_EQ(1u, job.GetExtentValidationMode());
    // Of the orders tried, only 1 marks the playback as out of order; 0, 2 and -1 do not.
    for (int32_t order : {0, 2, -1}) {
        job.SetPlaybackOrder(order);
        EXPECT_FALSE(job.IsOutOfOrderPlayback()) << order;
    }
    job.SetPlaybackOrder(1);
    EXPECT_TRUE(job.IsOutOfOrderPlayback());
    base.SetLargeFileBackup(true);
    EXPECT_TRUE(base.IsLargeFileBackup());
    job.setPrunedImageUnsetFlag(true);
    EXPECT_TRUE(job.getPrunedImageUnsetFlag());
}

TEST(BackupJobInfoTest, FirstExtentIdPerComponentFromManyThreads) {
    BackupJobInfo job;
    uint64_t id = 0;
    EXPECT_FALSE(job.GetFirstExtentIdForComponent("c1", id));
    job.RecordFirstExtentIdForComponent("c1", 5);
    // Only the first report for a component is kept: 5 stays and 3 is dropped.
    job.RecordFirstExtentIdForComponent("c1", 3);  // later reports change nothing
    ASSERT_TRUE(job.GetFirstExtentIdForComponent("c1", id));
    EXPECT_EQ(5u, id);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread records i + t for components c0 to c6. For c6 the earliest call from any
        // thread has i = 6, so whichever thread gets there first stores a value from 6 to 9.
        threads.emplace_back([&job, t] {
            for (uint64_t i = 0; i < 1000; ++i) job.RecordFirstExtentIdForComponent("c" + std::to_string(i % 7), i + t);
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(job.GetFirstExtentIdForComponent("c1", id));
    // c1 already had 5 before the threads started, so it keeps that value.
    EXPECT_EQ(5u, id);
    ASSERT_TRUE(job.GetFirstExtentIdForComponent("c6", id));
    EXPECT_LT(id, 10u);
}

}  // namespace
}  // namespace I2
