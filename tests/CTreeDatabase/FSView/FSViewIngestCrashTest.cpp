// Ingestion killed at random points: a child process plays a generated job
// sequence through the host's calls and reports each item once its call has
// returned; the parent kills it with SIGKILL, reopens the views with caches
// of their own (the accelerators are rebuilt when the writer left its
// marker), and finds every acknowledged version by its GUID, its name, its
// parent and its type. The next child goes on after the last acknowledged
// item, so the item a kill cut short is played again, as a host does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/DbCache.h"
#include "CTreeDatabase/FSView/FSIngestTestUtil.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"

namespace I2::Test {
namespace {

constexpr uint32_t kFirstImage = 4;
constexpr uint32_t kFirstAfile = AfileOf(3) + 1;

// One step of the sequence: an entry of a job, its commit, or the
// accelerator flush that ends it.
struct Step {
    size_t job;
    size_t entry;
};
constexpr size_t kCommit = static_cast<size_t>(-1);
constexpr size_t kFlush = static_cast<size_t>(-2);

std::vector<Step> Steps(const FSJobSequenceGenerator& sequence, bool flushes) {
    std::vector<Step> steps;
    for (size_t j = 0; j < sequence.Jobs().size(); ++j) {
        for (size_t e = 0; e < sequence.Jobs()[j].entries.size(); ++e) steps.push_back({j, e});
        steps.push_back({j, kCommit});
        if (flushes) steps.push_back({j, kFlush});
    }
    return steps;
}

void MakeViews(const std::string& commonPath, const std::string& viewPath) {
    CommonView common;
    FSView view;
    DbViewProps settings;
    ASSERT_FALSE(common.Create(commonPath, settings).IsError());
    ASSERT_FALSE(view.Create(viewPath, settings).IsError());
    EXPECT_FALSE(view.Close(true).IsError());
    EXPECT_FALSE(common.Close(true).IsError());
}

// A child's connection: both views open for writing with caches of their
// own. Keys stay in the write caches: a kill leaves the accelerator files
// behind the tables, and only the rebuild at the next open fills them. Any
// failure ends the child with a code of its own.
class ChildWriter {
public:
    ChildWriter(const std::string& commonPath, const std::string& viewPath, const FSJobSequenceGenerator& sequence)
        : m_sequence(sequence), m_player(sequence, kFirstImage, kFirstAfile) {
        DbViewProps settings;
        if (m_common.Open(commonPath, settings, DBMODE_WRITE, nullptr).IsError()) _exit(2);
        m_view.SetCommonView(&m_common);
        if (m_view.Open(viewPath, settings, DBMODE_WRITE, nullptr).IsError()) _exit(3);
    }
    FSView& View() { return m_view; }
    // One step through the host's calls.
    void Play(const Step& step) {
        const FSSequenceJob& job = m_sequence.Jobs()[step.job];
        if (m_player.BeginJob(m_common, job).IsError()) _exit(4);
        m_player.Describe(m_info, job);
        m_view.SetJobInfo(&m_info);
        CKoError err;
        if (step.entry == kCommit) {
            err = m_player.Commit(m_view, job);
        } else if (step.entry == kFlush) {
            err = m_view.FlushAccelerators();
        } else {
            err = m_player.Play(m_view, job, job.entries[step.entry]);
        }
        if (err.IsError()) _exit(5);
        if (step.entry == kCommit && m_player.EndJob(m_common, job).IsError()) _exit(6);
    }

private:
    AccelTest::ScopedAccelMaxMem m_lagging{"1073741824"};
    const FSJobSequenceGenerator& m_sequence;
    const FSSequencePlayer m_player;
    CommonView m_common;
    FSView m_view;
    BackupJobInfo m_info;
};

// The child: plays the steps from `first` on, one per byte read from `in`,
// writing each step's number to `out` once its call has returned. Exits when
// the sequence is done or `in` is closed.
[[noreturn]] void PlayUntilKilled(const std::string& commonPath, const std::string& viewPath,
                                  const FSJobSequenceGenerator& sequence, const std::vector<Step>& steps,
                                  uint32_t first, int in, int out) {
    ChildWriter writer(commonPath, viewPath, sequence);
    for (uint32_t s = first; s < steps.size(); ++s) {
        char go = 0;
        if (::read(in, &go, 1) != 1) _exit(0);
        writer.Play(steps[s]);
        if (::write(out, &s, sizeof s) != sizeof s) _exit(7);
    }
    _exit(0);
}

// Takes up to `most` step numbers from the child's acknowledgements.
void ReadAcks(int fd, uint32_t most, std::set<uint32_t>& acknowledged, uint32_t& next) {
    uint32_t step = 0;
    for (uint32_t got = 0; got < most && ::read(fd, &step, sizeof step) == sizeof step; ++got) {
        acknowledged.insert(step);
        next = step + 1;
    }
}

// Kills the child, takes what it acknowledged before it died and waits for
// it: true when the kill ended it, false when it had finished.
bool KillChild(pid_t child, int acks, std::set<uint32_t>& acknowledged, uint32_t& next) {
    ::kill(child, SIGKILL);
    ReadAcks(acks, UINT32_MAX, acknowledged, next);
    ::close(acks);
    int status = 0;
    EXPECT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "child failed with " << WEXITSTATUS(status);
    return WIFSIGNALED(status);
}

// Reopens the views as the next writer would, with caches of their own, and
// finds every acknowledged version by GUID, name, parent and, where it has
// one, extension and file type.
void CheckAcknowledged(const std::string& commonPath, const std::string& viewPath,
                       const FSJobSequenceGenerator& sequence, const std::vector<Step>& steps,
                       const std::set<uint32_t>& acknowledged) {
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
    EXPECT_EQ(std::string::npos, log.find("Accelerator is corrupted")) << log;

    const FSSequencePlayer player(sequence, kFirstImage, kFirstAfile);
    FSViewCache& c = *view.GetCache();
    for (uint32_t s : acknowledged) {
        if (steps[s].entry == kCommit || steps[s].entry == kFlush) continue;
        const FSSequenceJob& job = sequence.Jobs()[steps[s].job];
        const FSSequenceEntry& e = job.entries[steps[s].entry];
        if (e.op != FSEntryOp::Version) continue;
        SCOPED_TRACE(e.item.path);
        std::string bytes(16, '\0');
        ASSERT_TRUE(Utils::md5_str_to_bytes(e.item.versionGuid, bytes.data()));
        VersionTableCursor v = view.GetVersionTable().SearchByVersionGuid(bytes.data(), 16, TTableEqual);
        ASSERT_TRUE(v.IsOK()) << "acknowledged version lost";
        const VERSIONTYPE id = v.GetVersionId();
        const NODETYPE parent = v.GetParentId();
        ResultSet byName;
        ResultSet byParent;
        ASSERT_FALSE(c.GetFileNameAccelerator().Search(e.item.baseName, '/', byName).IsError());
        ASSERT_FALSE(c.GetParentAccelerator().Search(uint64_t{parent}, byParent).IsError());
        EXPECT_TRUE(byName.IsPresent(id));
        EXPECT_TRUE(byParent.IsPresent(id));
        EXPECT_EQ(view.DirectoryExists(e.item.parentPath), parent);
        const size_t dot = e.item.baseName.rfind('.');
        if (e.kind != FSItemKind::Folder && dot != std::string::npos && dot + 1 < e.item.baseName.size()) {
            ResultSet byExtension;
            ASSERT_FALSE(
                c.GetExtensionAccelerator().Search(e.item.baseName.substr(dot + 1), '/', byExtension).IsError());
            EXPECT_TRUE(byExtension.IsPresent(id));
        }
        const uint32_t flags = e.item.item.fs_item().flags();
        for (Indexing::FSItemFlag type : FileTypeAccelerator::m_supportedFlags) {
            if ((flags & (1u << type)) == 0) continue;
            ResultSet byType;
            ASSERT_FALSE(c.GetPrefixImageIdNumKeyFileTypeAccelerator()
                             .Search(static_cast<uint16_t>(type), player.ImageOf(job.job), byType)
                             .IsError());
            EXPECT_TRUE(byType.IsPresent(id)) << "file type " << type;
        }
    }
    // Every record of the tables reads back to the end.
    VersionTableCursor all = view.GetVersionTable().SearchByVersionId(0, TTableGreaterOrEqual);
    while (all.IsOK()) all++;
    EXPECT_EQ(ErrorCode::kNoRecord, static_cast<int>(all.GetErrorCode()));
    EXPECT_FALSE(view.Close(true).IsError());
    EXPECT_FALSE(common.Close(true).IsError());
    EXPECT_FALSE(std::filesystem::exists(viewPath + "/.dirty"));
}

// Kills children playing the sequence until it is done; with `flushes`
// every job ends with an accelerator flush, and a kill comes right after
// each flush or a step or two past it. Returns the number of kills.
int KillUntilDone(const std::string& commonPath, const std::string& viewPath, const FSJobSequenceGenerator& sequence,
                  bool flushes, uint32_t seed) {
    const std::vector<Step> steps = Steps(sequence, flushes);
    std::mt19937 random(seed);
    std::set<uint32_t> acknowledged;
    uint32_t next = 0;
    int kills = 0;
    bool killAtFlush = false;
    while (next < steps.size()) {
        SCOPED_TRACE("kill " + std::to_string(kills) + " at step " + std::to_string(next));
        // The child may run a random number of steps and one more; it is
        // killed while in that one, or just after it. The first time it
        // comes near a flush it runs to the flush instead and, in turns, is
        // killed at once or runs on a step or two past it first.
        uint32_t wanted = 1 + random() % 4;
        bool rightAfterFlush = false;
        uint32_t flush = next;
        while (flush < steps.size() && steps[flush].entry != kFlush) ++flush;
        if (flushes && flush < steps.size() && flush - next < 8) {
            rightAfterFlush = killAtFlush;
            wanted = flush - next + 1 + (rightAfterFlush ? 0 : 1 + random() % 2);
            killAtFlush = !killAtFlush;
        }
        int acks[2];
        int credits[2];
        EXPECT_EQ(0, ::pipe(acks));
        EXPECT_EQ(0, ::pipe(credits));
        const pid_t child = ::fork();
        EXPECT_GE(child, 0);
        if (child == 0) {
            ::close(acks[0]);
            ::close(credits[1]);
            PlayUntilKilled(commonPath, viewPath, sequence, steps, next, credits[0], acks[1]);
        }
        ::close(acks[1]);
        ::close(credits[0]);
        const std::string go(rightAfterFlush ? wanted : wanted + 1, 'g');
        EXPECT_EQ(static_cast<ssize_t>(go.size()), ::write(credits[1], go.data(), go.size()));
        ReadAcks(acks[0], wanted, acknowledged, next);
        if (!rightAfterFlush) ::usleep(static_cast<useconds_t>(random() % 3000));
        if (KillChild(child, acks[0], acknowledged, next)) ++kills;
        ::close(credits[1]);
        CheckAcknowledged(commonPath, viewPath, sequence, steps, acknowledged);
        if (testing::Test::HasFailure()) return kills;
    }
    return kills;
}

FSSequenceOptions CrashSequence(uint32_t folders, uint64_t files, uint32_t incrementals, double changed) {
    FSSequenceOptions options = SequenceBelowVolume(folders, files, ImageStart(3) + 86400);
    options.incrementals = incrementals;
    options.changedShare = changed;
    options.deletedShare = 0.02;
    options.outOfOrderJob = false;
    options.replayJob = false;
    return options;
}

TEST(FSViewIngestCrashTest, KilledIngestionLosesNoAcknowledgedItem) {
    TempDir dir;
    MakeViews(dir.file("common"), dir.file("fs"));
    const FSJobSequenceGenerator sequence(CrashSequence(6, 60, 1, 0.2));
    EXPECT_GE(KillUntilDone(dir.file("common"), dir.file("fs"), sequence, false, 20261214), 20);
}

// A flush in the middle of a writer's run writes the keys so far and removes
// the marker; the writer's next change must make it again before it writes.
// Small jobs, so that most kills come after a flush.
TEST(FSViewIngestCrashTest, KilledIngestionWithFlushesLosesNoAcknowledgedItem) {
    TempDir dir;
    MakeViews(dir.file("common"), dir.file("fs"));
    const FSJobSequenceGenerator sequence(CrashSequence(3, 20, 3, 0.3));
    EXPECT_GE(KillUntilDone(dir.file("common"), dir.file("fs"), sequence, true, 20261215), 6);
}

// Another connection flushes the shared cache (DbCache::Flush) over and over
// while the writer adds: no flush may remove the marker while an add is open
// or after one began during it.
TEST(FSViewIngestCrashTest, FlushesOfAnotherConnectionDuringAddsLoseNoAcknowledgedItem) {
    TempDir dir;
    const std::string commonPath = dir.file("common");
    const std::string viewPath = dir.file("fs");
    MakeViews(commonPath, viewPath);
    const FSJobSequenceGenerator sequence(CrashSequence(6, 200, 0, 0.0));
    const std::vector<Step> steps = Steps(sequence, false);
    std::set<uint32_t> acknowledged;
    uint32_t next = 0;
    std::mt19937 random(20261216);
    for (int round = 0; round < 2 && next < steps.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " from step " + std::to_string(next));
        int acks[2];
        ASSERT_EQ(0, ::pipe(acks));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(acks[0]);
            ChildWriter writer(commonPath, viewPath, sequence);
            DbCache db(dir.file("db"), Indexing::DbProps(), true);
            db.AddViewCache("fs", writer.View().GetCache());
            if (!db.IncrConnection(DBMODE_WRITE)) _exit(4);
            // The other connection flushes again as soon as the writer has
            // added something since its last flush, so flushes overlap adds.
            std::mutex lock;
            std::condition_variable progress;
            bool stop = false;
            uint32_t added = 0;
            std::thread flusher([&] {
                uint32_t flushedAt = 0;
                for (;;) {
                    {
                        std::unique_lock<std::mutex> wait(lock);
                        progress.wait(wait, [&] { return stop || added != flushedAt; });
                        if (stop) return;
                        flushedAt = added;
                    }
                    // A writer admitted since the last flush is what makes
                    // DbCache flush.
                    if (!db.IncrConnection(DBMODE_WRITE)) _exit(8);
                    if (db.Flush().IsError()) _exit(9);
                    db.DecrConnection(DBMODE_WRITE);
                }
            });
            for (uint32_t s = next; s < steps.size(); ++s) {
                writer.Play(steps[s]);
                {
                    std::lock_guard<std::mutex> hold(lock);
                    ++added;
                }
                progress.notify_one();
                if (::write(acks[1], &s, sizeof s) != sizeof s) _exit(7);
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                stop = true;
            }
            progress.notify_one();
            flusher.join();
            _exit(0);
        }
        ::close(acks[1]);
        // Killed once some items are in, wherever the flusher stands.
        ReadAcks(acks[0], 60 + random() % 40, acknowledged, next);
        (void)KillChild(child, acks[0], acknowledged, next);
        if (HasFailure()) return;
        CheckAcknowledged(commonPath, viewPath, sequence, steps, acknowledged);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace I2::Test
