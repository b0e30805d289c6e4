// Aging and pruning of the job view: archive-file states applied and job
// bits recomputed, the delayed-aging list, prune times and the keep/prune
// sort that feeds compaction.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <set>
#include <vector>

#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/DbPropsFile.h"

namespace I2 {
namespace {

using Test::AfileRow;
using Test::ImageRow;

// Passed as the request's app type; with it, an archive file that turns invalid is also recorded
// in the delayed-aging list of the view's properties file, and without it nothing is recorded
// there.
constexpr int32_t kDelayedAppType = 33;  // an application type with delayed aging
// Used as the fourth field of every image row here; PruneTime treats images carrying this value as
// full jobs.
constexpr uint32_t kCommittedFull = 0x2;

// The helpers build aging requests and read or replace the delayed-aging list in the properties
// file of the "common" view directory, so tests can check what AgeAfiles wrote to disk.
class CommonViewAgingTest : public Test::CommonViewFixture {
protected:
    // One named archive file. Status 0 makes it invalid, 1 makes it valid again, 2 makes it aged,
    // and any other value clears both bits.
    struct Entry {
        int32_t realmSet, number, status;
    };
    // An appType of 0 leaves app_type unset, which is how the tests ask for aging without delayed
    // aging.
    static Indexing::AfileTobackupSetGUID Request(std::initializer_list<Entry> entries, int32_t appType = 0) {
        Indexing::AfileTobackupSetGUID r;
        for (const Entry& e : entries) {
            Indexing::AgedAfile* a = r.add_afiles();
            a->set_realm_set_number(e.realmSet);
            a->set_afile_number(e.number);
            a->set_status(e.status);
        }
        if (appType != 0) r.set_app_type(appType);
        return r;
    }
    // The list is re-read from disk on each call, so it reflects the latest AgeAfiles call. EXPECT
    // is used rather than ASSERT because gtest's ASSERT macros need a void-returning function.
    std::vector<Indexing::AfileAgeTime> DelayedList() {
        Indexing::DbViewProps props;
        EXPECT_FALSE(Utils::ReadDbViewPropsFromDisk(m_dir.file("common"), props).IsError());
        return {props.delayed_aging().begin(), props.delayed_aging().end()};
    }
    // Replaces the whole delayed list and leaves the other properties as read. The function
    // returns void so it can use ASSERT.
    void SetDelayedList(std::initializer_list<std::pair<uint32_t, int64_t>> entries) {
        Indexing::DbViewProps props;
        ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(m_dir.file("common"), props).IsError());
        props.clear_delayed_aging();
        for (const auto& [id, time] : entries) {
            Indexing::AfileAgeTime* e = props.add_delayed_aging();
            e->set_afile_id(id);
            e->set_age_time(time);
        }
        ASSERT_FALSE(Utils::DumpDbViewPropsToDisk(m_dir.file("common"), props).IsError());
    }
    // Takes the request by value so callers can pass a temporary from Request(); AgeAfiles
    // receives its address.
    CKoError Age(Indexing::AfileTobackupSetGUID request, uint32_t& count, std::vector<uint64_t>& jobs) {
        return m_view.AgeAfiles(&request, count, jobs);
    }
};

TEST_F(CommonViewAgingTest, EmptyRequestChangesNothing) {
    AddImage({1, 10, 1, kCommittedFull, ImageFlag::COMMITTED});
    AddAfile({1, 100, 1, 1, AfileFlag::INVALID});
    // Both outputs start with sentinels: an empty request must leave count and jobs untouched
    // rather than reset them.
    uint32_t count = 77;
    std::vector<uint64_t> jobs{5};
    ASSERT_FALSE(Age(Request({}), count, jobs).IsError());
    EXPECT_EQ(77u, count);
    EXPECT_EQ(std::vector<uint64_t>{5}, jobs);
    EXPECT_EQ(ImageFlag::COMMITTED, Image(1).flags);  // not named, not recomputed
    // A null request is rejected with kInvalidArgument instead of being treated as empty.
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.AgeAfiles(nullptr, count, jobs).GetErrNo());
}

// Aging rewrites archive-file records while the host's information merges its
// flags into the same records from another connection: no merged flag may be
// written over by aging.
TEST_F(CommonViewAgingTest, ConcurrentFlagMergeIsNeverLost) {
    constexpr int kAfiles = 2;  // few records, so that the two threads meet on them often
    // One merge per bit, every bit but those aging and the merge itself set.
    constexpr uint32_t kMerged = ~(AfileFlag::AGED | AfileFlag::INVALID | AfileFlag::NO_VALID_OFFSET);
    AddImage({1, 10, 1, kCommittedFull, ImageFlag::COMMITTED});
    for (int i = 1; i <= kAfiles; ++i) AddAfile({uint32_t(i), uint64_t(100 + i), 1, 1});
    // agingStarted holds the merges back until aging has rewritten the records once. mergesDone
    // keeps aging running until the last merge, so every merge overlaps an aging round.
    std::atomic<bool> agingStarted{false};
    std::atomic<bool> mergesDone{false};
    std::atomic<int> rounds{0};
    // Runs two threads, each handed a view on the same directory that shares Cache(). Thread 0
    // ages and thread 1 merges flags.
    I2::Test::RunConnections(m_dir.file("common"), &Cache(), 2, [&](CommonView& view, int thread) {
        if (thread == 0) {
            // Every round names every archive file with a status other than
            // the last, so every record is rewritten.
            for (int round = 0; round < 4 || !mergesDone; ++round) {
                Indexing::AfileTobackupSetGUID request;
                for (int i = 1; i <= kAfiles; ++i) {
                    Indexing::AgedAfile* a = request.add_afiles();
                    a->set_realm_set_number(1);
                    a->set_afile_number(100 + i);
                    // Alternates between status 2 (aged) and status 1 (valid), so each round
                    // changes every record.
                    a->set_status(round % 2 == 0 ? 2 : 1);
                }
                uint32_t count = 0;
                std::vector<uint64_t> jobs;
                CKoError err = view.AgeAfiles(&request, count, jobs);
                EXPECT_FALSE(err.IsError()) << err.AsString();
                agingStarted = true;
                ++rounds;
            }
            return;
        }
        while (!agingStarted) std::this_thread::yield();
        // Each merge sets a single bit, so the final check shows for each bit whether it survived.
        // The three excluded bits are the ones aging itself writes.
        for (int bit = 0; bit < 32; ++bit) {
            if ((kMerged & (1u << bit)) == 0) continue;
            for (int i = 1; i <= kAfiles; ++i) {
                Indexing::IdxAfileInfo info;
                info.set_realm_set_number(1);
                info.set_afile_number(uint32_t(100 + i));
                info.set_flags(1u << bit);
                CKoError err = view.HandleArchiveFile(1, &info, Indexing::IDX_CMD_AFILE_MERGE_FLAGS);
                EXPECT_FALSE(err.IsError()) << err.AsString();
            }
        }
        mergesDone = true;
    });
    // Confirms the minimum of four aging rounds actually ran.
    EXPECT_GE(rounds.load(), 4);
    for (uint32_t i = 1; i <= kAfiles; ++i) {
        // Only the merged bits are compared; the aging bits depend on which round ran last.
        EXPECT_EQ(kMerged, Afile(i).flags & kMerged) << "archive file " << i;
    }
}

TEST_F(CommonViewAgingTest, TransitionsOfTwoArchiveFilesOfOneJob) {
    AddImage({1, 10, 1, kCommittedFull, ImageFlag::COMMITTED});
    AddAfile({1, 100, 1, 1});
    AddAfile({2, 101, 1, 1});
    // An untouched job whose bits disagree with its archive files keeps them.
    AddImage({2, 20, 1, kCommittedFull, ImageFlag::COMMITTED | ImageFlag::INVALID});
    // Archive file 3 belongs to image 2, which no step names. The last check of every step
    // confirms that image 2's INVALID bit is not recomputed from its valid file.
    AddAfile({3, 200, 1, 2});

    struct Step {
        const char* name;
        std::vector<Entry> entries;
        uint32_t wantCount;
        uint32_t wantAfile1, wantAfile2, wantJobFlags;
        std::vector<uint64_t> wantJobs;
    };
    const uint32_t inv = AfileFlag::INVALID, aged = AfileFlag::AGED;
    // Steps run in order on the same records, so each step starts from the state the previous one
    // left. A job turns invalid only once all its files are invalid, with aged|invalid counting as
    // invalid. One aged file makes the job aged. jobs receives the job number (10, not image id 1)
    // whenever the recomputed bits include invalid or aged.
    const Step steps[] = {
        {"one of two invalid: job stays valid", {{1, 100, 0}}, 1, inv, 0, ImageFlag::COMMITTED, {}},
        {"both invalid: job invalid and listed", {{1, 101, 0}}, 1, inv, inv, ImageFlag::COMMITTED | ImageFlag::INVALID,
         {10}},
        {"one back to valid", {{1, 100, 1}}, 0, 0, inv, ImageFlag::COMMITTED, {}},
        {"aged: job aged, listed, still valid", {{1, 100, 2}}, 0, aged, inv,
         ImageFlag::COMMITTED | ImageFlag::AGED, {10}},
        {"aged then invalid keeps the aged bit", {{1, 100, 0}}, 1, aged | inv, inv,
         ImageFlag::COMMITTED | ImageFlag::AGED | ImageFlag::INVALID, {10}},
        {"unknown status clears both", {{1, 100, 7}, {1, 101, 1}}, 0, 0, 0, ImageFlag::COMMITTED, {}},
        {"first of two entries wins", {{1, 100, 0}, {1, 100, 1}}, 1, inv, 0, ImageFlag::COMMITTED, {}},
        {"no such archive file / realm set", {{1, 999, 0}, {2, 101, 0}}, 0, inv, 0, ImageFlag::COMMITTED, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        Indexing::AfileTobackupSetGUID r;
        for (const Entry& e : s.entries) {
            Indexing::AgedAfile* a = r.add_afiles();
            a->set_realm_set_number(e.realmSet);
            a->set_afile_number(e.number);
            a->set_status(e.status);
        }
        // Unlike the empty request, a non-empty one overwrites count even when it becomes 0, so 99
        // must never be seen.
        uint32_t count = 99;
        std::vector<uint64_t> jobs;
        ASSERT_FALSE(m_view.AgeAfiles(&r, count, jobs).IsError());
        EXPECT_EQ(s.wantCount, count);
        EXPECT_EQ(s.wantAfile1, Afile(1).flags);
        EXPECT_EQ(s.wantAfile2, Afile(2).flags);
        EXPECT_EQ(s.wantJobFlags, Image(1).flags);
        EXPECT_EQ(s.wantJobs, jobs);
        EXPECT_EQ(ImageFlag::COMMITTED | ImageFlag::INVALID, Image(2).flags);
    }
}

// The request carries archive-file numbers as int32 while the table holds uint32, so numbers at or
// above 2^31 must still match.
TEST_F(CommonViewAgingTest, ArchiveFileNumbersAboveTwoToThe31Match) {
    AddImage({1, 10, 1, kCommittedFull, ImageFlag::COMMITTED});
    AddAfile({1, 0x80000000u, 1, 1});
    AddAfile({2, 0xFFFFFFFFu, 1, 1});
    uint32_t count = 0;
    std::vector<uint64_t> jobs;
    // -1 as an int32 has the same bits as 0xFFFFFFFF, which is archive file 2's number. Only this
    // entry has status 0, so count is 1.
    ASSERT_FALSE(Age(Request({{1, static_cast<int32_t>(0x80000000u), 2}, {1, -1, 0}}), count, jobs).IsError());
    EXPECT_EQ(1u, count);
    EXPECT_EQ(AfileFlag::AGED, Afile(1).flags);
    EXPECT_EQ(AfileFlag::INVALID, Afile(2).flags);

    // The state list the view hands out round-trips through aging.
    Indexing::AfileTobackupSetGUID states;
    // GetAfileNumList fills a request that names every archive file. After its statuses are set to
    // 1, aging clears the bits set above, which shows the numbers it hands out match again on the
    // way back.
    ASSERT_FALSE(m_view.GetAfileNumList(&states).IsError());
    for (Indexing::AgedAfile& a : *states.mutable_afiles()) a.set_status(1);
    ASSERT_FALSE(m_view.AgeAfiles(&states, count, jobs).IsError());
    EXPECT_EQ(0u, Afile(1).flags);
    EXPECT_EQ(0u, Afile(2).flags);
}

TEST_F(CommonViewAgingTest, DelayedAgingListsAnArchiveFileOnceWhenItTurnsInvalid) {
    AddImage({1, 10, 1, kCommittedFull, ImageFlag::COMMITTED});
    AddAfile({1, 100, 1, 1});
    AddAfile({2, 101, 1, 1});
    uint32_t count = 0;
    std::vector<uint64_t> jobs;
    // before, together with the time read after aging, brackets the age_time recorded for the
    // entry.
    const int64_t before = std::time(nullptr);
    ASSERT_FALSE(Age(Request({{1, 100, 0}}, kDelayedAppType), count, jobs).IsError());
    std::vector<Indexing::AfileAgeTime> list = DelayedList();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(1u, list[0].afile_id());
    EXPECT_GE(list[0].age_time(), before);
    EXPECT_LE(list[0].age_time(), static_cast<int64_t>(std::time(nullptr)));

    // Aging it again counts it but neither restarts its hold-back nor grows the list.
    ASSERT_FALSE(Age(Request({{1, 100, 0}, {1, 101, 2}}, kDelayedAppType), count, jobs).IsError());
    EXPECT_EQ(1u, count);
    ASSERT_EQ(1u, DelayedList().size());
    EXPECT_EQ(list[0].age_time(), DelayedList()[0].age_time());

    // Without delayed aging nothing is listed.
    ASSERT_FALSE(Age(Request({{1, 101, 0}}), count, jobs).IsError());
    EXPECT_EQ(1u, DelayedList().size());
}

// Each thread invalidates its own ten archive files, with number 1000+i for id i. All 40 ids must
// end up in the shared properties file, so no concurrent read-modify-write of the list may drop
// another thread's entry.
TEST_F(CommonViewAgingTest, ConcurrentDelayedAgingKeepsEveryEntry) {
    constexpr int kThreads = 4, kPerThread = 10;
    AddImage({1, 10, 1, kCommittedFull, ImageFlag::COMMITTED});
    for (uint32_t i = 1; i <= kThreads * kPerThread; ++i) AddAfile({i, 1000 + i, 1, 1});
    I2::Test::RunConnections(m_dir.file("common"), m_view.GetCache(), kThreads, [&](CommonView& view, int t) {
        for (int j = 0; j < kPerThread; ++j) {
            Indexing::AfileTobackupSetGUID r = Request({{1, 1001 + t * kPerThread + j, 0}}, kDelayedAppType);
            uint32_t count = 0;
            std::vector<uint64_t> jobs;
            EXPECT_FALSE(view.AgeAfiles(&r, count, jobs).IsError());
        }
    });
    std::set<uint32_t> ids;
    for (const Indexing::AfileAgeTime& e : DelayedList()) ids.insert(e.afile_id());
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), ids.size());
}

TEST_F(CommonViewAgingTest, FailuresOfAging) {
    AddImage({1, 10, 1, kCommittedFull, ImageFlag::COMMITTED});
    AddAfile({1, 100, 1, 1});
    uint32_t count = 0;
    std::vector<uint64_t> jobs;
    // Unreadable view properties: nothing changed.
    const std::string props = m_dir.file("common") + "/" + Utils::DB_VIEW_PROPS_FILE_NAME;
    ASSERT_EQ(0, std::remove(props.c_str()));
    EXPECT_TRUE(Age(Request({{1, 100, 0}}, kDelayedAppType), count, jobs).IsError());
    EXPECT_EQ(0u, Afile(1).flags);

    ReopenReadOnly();
    // After the read-only reopen the record update fails; find(...) == 0 checks that the message
    // starts with this text.
    CKoError err = Age(Request({{1, 100, 0}}), count, jobs);
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
    EXPECT_EQ(0u, err.GetMessage().find("failed to update record in archive file table with rc"));
}

TEST_F(CommonViewAgingTest, PruneTime) {
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    const uint32_t committed = ImageFlag::COMMITTED;
    // Application A1: full jobs at 100, 200, 300 and ineligible ones around them.
    AddImage({1, 1, 1, 0x2, committed, 100});
    AddImage({2, 2, 1, 0x8, committed, 200});
    AddImage({3, 3, 1, 0x2, committed, 300});
    AddImage({4, 4, 1, 0x4, committed, 50});                       // not full
    AddImage({5, 5, 1, 0x2, committed | ImageFlag::AGED, 40});      // aged
    AddImage({6, 6, 1, 0x3, committed, 30});                       // type 1
    AddImage({7, 7, 1, 0x2, ImageFlag::IN_PROGRESS, 20});          // not committed
    AddImage({8, 8, 1, 0x2, committed | ImageFlag::PRUNED, 10});    // pruned

    struct Case {
        const char* name;
        uint32_t days, cycles;
        int64_t latest;
        uint32_t want;
    };
    // 0xFFFFFFFF for days or cycles means keep forever, giving 0. Otherwise n cycles stop at the
    // start of the n-th newest full job starting no later than latest: two cycles give 200 (300,
    // then 200), and one gives 300. If there are too few jobs, or the day threshold skips them
    // all, the oldest full job, 100, is the answer.
    const Case cases[] = {
        {"keep for ever (days)", 0xFFFFFFFF, 2, 1000, 0},
        {"keep for ever (cycles)", 1, 0xFFFFFFFF, 1000, 0},
        {"two cycles stop at 200", 0, 2, 1000, 200},
        {"one cycle stops at 300", 0, 1, 1000, 300},
        {"latest below every start: oldest full job", 0, 1, 50, 100},
        {"more cycles than jobs: oldest full job", 0, 9, 1000, 100},
        {"days beyond the clock's age: never stops", 0xFFFFFFFE, 1, 1000, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sentinel 5 must be overwritten in every case, including when the answer is 0.
        uint32_t prune = 5;
        ASSERT_FALSE(m_view.GetIdxDbPruneTime(c.days, c.cycles, c.latest, prune).IsError());
        EXPECT_EQ(c.want, prune);
    }
    // A second application that stops later does not raise the time; one that
    // stops earlier lowers it. Jobs younger than the day threshold never stop it.
    AddImage({9, 9, 1, 0x2, committed, now - 10, 0, 0xB2});
    AddImage({10, 10, 1, 0x2, committed, 150, 0, 0xB2});
    uint32_t prune = 0;
    ASSERT_FALSE(m_view.GetIdxDbPruneTime(1, 1, INT64_MAX, prune).IsError());
    EXPECT_EQ(150u, prune);
    ASSERT_FALSE(m_view.GetIdxDbPruneTime(0, 1, INT64_MAX, prune).IsError());
    EXPECT_EQ(300u, prune);
}

// Archive-file rows are {id, number, realm set, image id, flags}. Only image 1 is old (before
// 200), live and not type 1, so only its files 1 and 2 are pruned.
TEST_F(CommonViewAgingTest, ArchiveFilesToBePruned) {
    const uint32_t committed = ImageFlag::COMMITTED;
    AddImage({1, 1, 1, 0x2, committed, 100});                     // old, live
    AddImage({2, 2, 1, 0x4, committed, 500});                     // new
    AddImage({3, 3, 1, 0x3, committed, 100});                     // type 1: never by time
    AddImage({4, 4, 1, 0x2, committed | ImageFlag::INVALID, 100}); // not live
    AddAfile({1, 11, 1, 1});
    AddAfile({2, 12, 1, 1, AfileFlag::INVALID});
    AddAfile({3, 13, 1, 2});
    AddAfile({4, 14, 1, 2, AfileFlag::INVALID});
    AddAfile({5, 15, 1, 3});
    AddAfile({6, 16, 1, 4, AfileFlag::INVALID});
    AddAfile({7, 17, 1, 99});  // its job record is missing

    // Bitmaps sized 3 still receive ids up to 7. The preset id 2 in keep is gone afterwards, so
    // keep is rebuilt, while jobs keeps its 42, so jobs is only added to.
    Utils::BitMappedValue keep(3), prune(3);
    keep.setId(2);
    std::set<uint32_t> jobs{42};
    uint32_t percent = 0;
    // 200 is the time threshold and 0 the hold-back in seconds. Every valid archive file is kept,
    // including 1, which is also pruned, and 7, whose job is missing. Invalid ones are not kept.
    ASSERT_FALSE(m_view.GetAfilesToBePruned(keep, percent, prune, jobs, 200, 0).IsError());
    EXPECT_EQ("1 3 5 7", keep.getValidIds(' '));
    EXPECT_EQ("1 2", prune.getValidIds(' '));
    EXPECT_EQ((std::set<uint32_t>{1, 42}), jobs);
    EXPECT_EQ(4u * 100 / 8, percent);  // 1 (pruned, kept too), 2, 4, 6 of 7 records, total 7 + 1

    // Delayed: 4 was made invalid just now (held back), 2 long ago (free),
    // and an entry of a vanished archive file goes away.
    const int64_t now = std::time(nullptr);
    // With a 3600-second hold-back, id 4 is still held back and id 2 is free. Id 55 matches no
    // archive file, and id 4 appears twice. Only the held-back id 4 remains on the list
    // afterwards.
    SetDelayedList({{4, now - 5}, {2, now - 100000}, {55, now}, {4, now - 1}});
    // Bitmaps are reset between calls so leftover bits cannot satisfy the checks.
    keep = {};
    prune = {};
    ASSERT_FALSE(m_view.GetAfilesToBePruned(keep, percent, prune, jobs, 200, 3600).IsError());
    EXPECT_EQ("1 3 5 7", keep.getValidIds(' '));
    EXPECT_EQ("1 2", prune.getValidIds(' '));
    std::vector<Indexing::AfileAgeTime> list;
    Indexing::DbViewProps props;
    ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(m_dir.file("common"), props).IsError());
    ASSERT_EQ(1, props.delayed_aging_size());
    EXPECT_EQ(4u, props.delayed_aging(0).afile_id());
    EXPECT_EQ(now - 1, props.delayed_aging(0).age_time());  // the later entry of an id wins

    // A held-back archive file of an old live job is in neither bitmap.
    SetDelayedList({{1, now}});
    ASSERT_FALSE(m_view.GetAfilesToBePruned(keep, percent, prune, jobs, 200, 3600).IsError());
    EXPECT_FALSE(keep.isIdSet(1));
    EXPECT_FALSE(prune.isIdSet(1));

    // A read mode answers alike and writes nothing: the list keeps the entry
    // that is no longer held back.
    SetDelayedList({{1, now}, {2, now - 100000}});
    // The inode of the properties file is compared before and after the read-only call.
    struct stat before{};
    ASSERT_EQ(0, stat(m_dir.file("common/DbViewProps.dat").c_str(), &before));
    ReopenReadOnly();
    ASSERT_FALSE(m_view.GetAfilesToBePruned(keep, percent, prune, jobs, 200, 3600).IsError());
    EXPECT_FALSE(keep.isIdSet(1));
    // Id 2 is past its hold-back and is pruned even though the read-only view cannot drop its list
    // entry.
    EXPECT_TRUE(prune.isIdSet(2));
    struct stat after{};
    ASSERT_EQ(0, stat(m_dir.file("common/DbViewProps.dat").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    // Both entries remain, including the one no longer held back.
    EXPECT_EQ(2u, DelayedList().size());
}

// On an empty archive-file table both bitmaps shrink to size 0, the preset prune bit is gone,
// percent is set to 0, and no job is listed.
TEST_F(CommonViewAgingTest, EmptyTablePrunesNothing) {
    Utils::BitMappedValue keep(5), prune(5);
    prune.setId(3);
    std::set<uint32_t> jobs;
    uint32_t percent = 9;
    ASSERT_FALSE(m_view.GetAfilesToBePruned(keep, percent, prune, jobs, 1000, 0).IsError());
    EXPECT_EQ(0u, percent);
    EXPECT_EQ(0u, keep.getMaxSize());
    EXPECT_EQ(0u, prune.getMaxSize());
    EXPECT_TRUE(jobs.empty());
}

}  // namespace
}  // namespace I2
