// Ingestion killed at random points: a child process plays a generated job
// sequence through the host's calls and reports each item once its call has
// returned; the parent kills it with SIGKILL, reopens the views with caches
// of their own (the accelerators are rebuilt when the writer left its
// marker), and finds every acknowledged version by its GUID, its name and its
// parent. The next child goes on after the last acknowledged item.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/FSView/FSIngestTestUtil.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"

namespace I2::Test {
namespace {

constexpr uint32_t kFirstImage = 4;
constexpr uint32_t kFirstAfile = AfileOf(3) + 1;

// One step of the sequence: an entry of a job, or (entry == npos) its commit.
struct Step {
    size_t job;
    size_t entry;
};
constexpr size_t kCommit = static_cast<size_t>(-1);

std::vector<Step> Steps(const FSJobSequenceGenerator& sequence) {
    std::vector<Step> steps;
    for (size_t j = 0; j < sequence.Jobs().size(); ++j) {
        for (size_t e = 0; e < sequence.Jobs()[j].entries.size(); ++e) steps.push_back({j, e});
        steps.push_back({j, kCommit});
    }
    return steps;
}

// The child: plays the steps from `first` on, one per byte read from `in`,
// writing each step's number to `out` once its call has returned. Exits when
// the sequence is done or `in` is closed.
[[noreturn]] void PlayUntilKilled(const std::string& commonPath, const std::string& viewPath,
                                  const FSJobSequenceGenerator& sequence, uint32_t first, int in, int out) {
    // Keys stay in the write caches: a kill leaves the accelerator files
    // behind the tables, and only the rebuild at the next open fills them.
    AccelTest::ScopedAccelMaxMem lagging("1073741824");
    CommonView common;
    FSView view;
    DbViewProps settings;
    if (common.Open(commonPath, settings, DBMODE_WRITE, nullptr).IsError()) _exit(2);
    view.SetCommonView(&common);
    if (view.Open(viewPath, settings, DBMODE_WRITE, nullptr).IsError()) _exit(3);
    const FSSequencePlayer player(sequence, kFirstImage, kFirstAfile);
    const std::vector<Step> steps = Steps(sequence);
    BackupJobInfo info;
    for (uint32_t s = first; s < steps.size(); ++s) {
        char go = 0;
        if (::read(in, &go, 1) != 1) _exit(0);
        const FSSequenceJob& job = sequence.Jobs()[steps[s].job];
        if (player.BeginJob(common, job).IsError()) _exit(4);
        player.Describe(info, job);
        view.SetJobInfo(&info);
        CKoError err = steps[s].entry == kCommit ? player.Commit(view, job)
                                                 : player.Play(view, job, job.entries[steps[s].entry]);
        if (err.IsError()) _exit(5);
        if (steps[s].entry == kCommit && player.EndJob(common, job).IsError()) _exit(6);
        if (::write(out, &s, sizeof s) != sizeof s) _exit(7);
    }
    _exit(0);
}

TEST(FSViewIngestCrashTest, KilledIngestionLosesNoAcknowledgedItem) {
    TempDir dir;
    const std::string commonPath = dir.file("common");
    const std::string viewPath = dir.file("fs");
    {
        CommonView common;
        FSView view;
        DbViewProps settings;
        ASSERT_FALSE(common.Create(commonPath, settings).IsError());
        ASSERT_FALSE(view.Create(viewPath, settings).IsError());
        EXPECT_FALSE(view.Close(true).IsError());
        EXPECT_FALSE(common.Close(true).IsError());
    }
    FSSequenceOptions options = SequenceBelowVolume(6, 60, ImageStart(3) + 86400);
    options.incrementals = 1;
    options.changedShare = 0.2;
    options.deletedShare = 0.02;
    options.outOfOrderJob = false;
    options.replayJob = false;
    const FSJobSequenceGenerator sequence(options);
    const std::vector<Step> steps = Steps(sequence);

    std::mt19937 random(20261214);
    std::set<uint32_t> acknowledged;
    uint32_t next = 0;
    int kills = 0;
    while (next < steps.size()) {
        SCOPED_TRACE("kill " + std::to_string(kills) + " at step " + std::to_string(next));
        int acks[2];
        int credits[2];
        ASSERT_EQ(0, ::pipe(acks));
        ASSERT_EQ(0, ::pipe(credits));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(acks[0]);
            ::close(credits[1]);
            PlayUntilKilled(commonPath, viewPath, sequence, next, credits[0], acks[1]);
        }
        ::close(acks[1]);
        ::close(credits[0]);
        // The child may run a random number of steps and one more; it is
        // killed while in that one, or just after it.
        const uint32_t wanted = 1 + random() % 4;
        const std::string go(wanted + 1, 'g');
        ASSERT_EQ(static_cast<ssize_t>(go.size()), ::write(credits[1], go.data(), go.size()));
        uint32_t step = 0;
        for (uint32_t got = 0; got < wanted && ::read(acks[0], &step, sizeof step) == sizeof step; ++got) {
            acknowledged.insert(step);
            next = step + 1;
        }
        ::usleep(static_cast<useconds_t>(random() % 3000));
        ::kill(child, SIGKILL);
        ::close(credits[1]);
        while (::read(acks[0], &step, sizeof step) == sizeof step) {
            acknowledged.insert(step);
            next = step + 1;
        }
        ::close(acks[0]);
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "child failed with " << WEXITSTATUS(status);
        if (WIFSIGNALED(status)) ++kills;

        // Reopened as the next writer would: with caches of their own.
        CommonView common;
        FSView view;
        DbViewProps settings;
        ASSERT_FALSE(common.Open(commonPath, settings, DBMODE_WRITE, nullptr).IsError());
        view.SetCommonView(&common);
        const bool marked = std::filesystem::exists(viewPath + "/.dirty");
        testing::internal::CaptureStderr();
        CKoError err = view.Open(viewPath, settings, DBMODE_WRITE, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(marked, log.find("Rebuilding them") != std::string::npos);

        FSViewCache& c = *view.GetCache();
        for (uint32_t s : acknowledged) {
            if (steps[s].entry == kCommit) continue;
            const FSSequenceJob& job = sequence.Jobs()[steps[s].job];
            const FSSequenceEntry& e = job.entries[steps[s].entry];
            if (e.op != FSEntryOp::Version) continue;
            SCOPED_TRACE(e.item.path);
            const std::string guid = e.item.versionGuid;
            std::string bytes(16, '\0');
            ASSERT_TRUE(Utils::md5_str_to_bytes(guid, bytes.data()));
            VersionTableCursor v = view.GetVersionTable().SearchByVersionGuid(bytes.data(), 16, TTableEqual);
            ASSERT_TRUE(v.IsOK()) << "acknowledged version lost";
            ResultSet byName;
            ResultSet byParent;
            ASSERT_FALSE(c.GetFileNameAccelerator().Search(e.item.baseName, '/', byName).IsError());
            ASSERT_FALSE(c.GetParentAccelerator().Search(uint64_t{v.GetParentId()}, byParent).IsError());
            EXPECT_TRUE(byName.IsPresent(v.GetVersionId()));
            EXPECT_TRUE(byParent.IsPresent(v.GetVersionId()));
            EXPECT_EQ(view.DirectoryExists(e.item.parentPath), v.GetParentId());
        }
        // Every record of the tables reads back to the end.
        VersionTableCursor all = view.GetVersionTable().SearchByVersionId(0, TTableGreaterOrEqual);
        while (all.IsOK()) all++;
        EXPECT_EQ(ErrorCode::kNoRecord, static_cast<int>(all.GetErrorCode()));
        EXPECT_FALSE(view.Close(true).IsError());
        EXPECT_FALSE(common.Close(true).IsError());
        EXPECT_FALSE(std::filesystem::exists(viewPath + "/.dirty"));
        if (HasFatalFailure()) return;
    }
    EXPECT_GE(kills, 20);
}

}  // namespace
}  // namespace I2::Test
