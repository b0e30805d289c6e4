/*
 * Exercises DbCache over a temporary directory that holds its properties file. Connections are
 * admitted or refused by mode, registered view caches are flushed in key order only after a writer
 * has come, and the database owns each view cache it accepts. A view and component registry,
 * last-played job marks, a playback-rate average, counters, and upgrade and compaction flags are
 * checked in memory, and only some setters are expected to rewrite the properties file on disk.
 */
#include "CTreeDatabase/DbCache.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/CTreeDb.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/DbPropsFile.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// A view cache that records its calls in a shared journal and can be told
// to fail its flush.
class FakeCache : public DbViewCache {
public:
    // All fakes append to one journal held by reference, so the journal must outlive them; the
    // optional counter records deletions.
    FakeCache(std::string name, std::vector<std::string>& journal, int* destroyed = nullptr)
        : DbViewCache("/views/" + name), m_name(std::move(name)), m_journal(journal), m_destroyed(destroyed) {}
    ~FakeCache() override {
        if (m_destroyed != nullptr) {
            ++*m_destroyed;
        }
    }
    // The name is journaled before the failure is returned, so a failing flush still shows as
    // attempted, and error number 5 lets the test follow the error.
    CKoError Flush() override {
        m_journal.push_back("flush " + m_name);
        if (failFlush) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, 5, "flush of %s failed", m_name.c_str());
        }
        return CKoError::Success();
    }
    void HandleJobFailure() override { m_journal.push_back("failure " + m_name); }

    bool failFlush = false;

private:
    std::string m_name;
    std::vector<std::string>& m_journal;
    int* m_destroyed;
};

class DbCacheTest : public ::testing::Test {
protected:
    // Builds a DbCache over the test directory with the given properties and valid flag.
    std::unique_ptr<DbCache> MakeCache(bool valid = true, const Indexing::DbProps& props = {}) {
        return std::make_unique<DbCache>(m_dir.path(), props, valid);
    }
    // The properties file as it stands on disk; false when there is none.
    bool ReadProps(Indexing::DbProps& props) { return !Utils::ReadDbPropsFromDisk(m_dir.path(), props).IsError(); }

    I2::Test::TempDir m_dir;
};

// By the case names, mode 0 is a reader, 1 a writer and 2 exclusive. An exclusive connection is
// admitted only when no one else is in, yet it does not keep readers or writers out. Mode 3 is
// refused only while a writer is counted, and mode 4 is refused without being counted. Every
// release returns true.
TEST_F(DbCacheTest, AdmissionByMode) {
    struct Step {
        bool incr;
        uint32_t mode;
        bool expected;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // Releasing mode 0 after a writer leaves the writer counted, so modes 3 and 2 stay refused
    // until mode 1 itself is released, and even unknown mode 7 releases with true. A refused
    // exclusive changes no count, so after the one reader leaves, mode 2 is admitted.
    const std::vector<Case> cases = {
        {"exclusive refused while a reader is in, then admitted alone",
         {{true, 0, true}, {true, 2, false}, {false, 0, true}, {true, 2, true}}},
        {"write and read admitted beside an exclusive connection",
         {{true, 2, true}, {true, 1, true}, {true, 0, true}, {true, 2, false}}},
        {"mode 3 refused only while a writer is in",
         {{true, 0, true}, {true, 3, true}, {true, 1, true}, {true, 3, false}, {false, 1, true}, {true, 3, true}}},
        {"unknown mode refused and counts nothing", {{true, 4, false}, {true, 2, true}}},
        {"release below zero keeps counts at zero", {{false, 1, true}, {false, 0, true}, {true, 2, true}}},
        {"release of another mode touches only the connection count",
         {{true, 1, true}, {false, 0, true}, {true, 3, false}, {true, 2, false}, {false, 7, true}, {false, 1, true},
          {true, 2, true}}},
        {"a refused exclusive leaves the counts as they were",
         {{true, 0, true}, {true, 2, false}, {true, 2, false}, {false, 0, true}, {true, 3, true}, {false, 3, true},
          {true, 2, true}}},
    };
    // Each case gets a fresh cache, so counts never carry over from one case to the next.
    for (const Case& c : cases) {
        auto db = MakeCache();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            bool got = s.incr ? db->IncrConnection(DBMODE(s.mode)) : db->DecrConnection(DBMODE(s.mode));
            EXPECT_EQ(got, s.expected) << c.name << ", step " << i;
        }
    }
}

// Six threads make 2000 round trips each, the even ones as writers (mode 1) and the odd ones as
// readers (mode 0); readers and writers must always be admitted together, and the counts must end
// at zero.
TEST_F(DbCacheTest, AdmissionFromManyThreads) {
    auto db = MakeCache();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            DBMODE mode = DBMODE(t % 2 == 0 ? 1 : 0);
            for (int i = 0; i < 2000; ++i) {
                EXPECT_TRUE(db->IncrConnection(mode));
                db->DecrConnection(mode);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Every connection was released: an exclusive one is admitted again.
    EXPECT_TRUE(db->IncrConnection(DBMODE_EXCLUSIVE));
}

TEST_F(DbCacheTest, FlushFailureAndRetry) {
    std::vector<std::string> journal;
    auto db = MakeCache();
    auto* b = new FakeCache("b", journal);
    db->AddViewCache("b", b);
    db->AddViewCache("a", new FakeCache("a", journal));
    db->AddViewCache("c", new FakeCache("c", journal));
    // The null entry adds no journal line and makes none of the flushes below fail.
    db->AddViewCache("n", nullptr);

    // No writer yet: nothing is flushed, also after readers came and went.
    db->IncrConnection(DBMODE_READ);
    db->DecrConnection(DBMODE_READ);
    ASSERT_FALSE(db->Flush().IsError());
    EXPECT_TRUE(journal.empty());

    db->IncrConnection(DBMODE_WRITE);
    db->DecrConnection(DBMODE_WRITE);  // releasing does not clear the writer mark
    b->failFlush = true;
    CKoError err = db->Flush();
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrNo(), 5);
    EXPECT_EQ(err.GetLocations().size(), 2u);  // the cache's, then the flush's
    // Caches are flushed in key order, not in the order they were registered, and the first
    // failure stops the loop, so c is never reached.
    EXPECT_EQ(journal, (std::vector<std::string>{"flush a", "flush b"}));

    journal.clear();
    b->failFlush = false;
    // The failed flush kept the writer mark, so the retry flushes all three again, a included.
    ASSERT_FALSE(db->Flush().IsError());
    EXPECT_EQ(journal, (std::vector<std::string>{"flush a", "flush b", "flush c"}));

    journal.clear();
    // A successful flush clears the mark, so with no new writer nothing is flushed.
    ASSERT_FALSE(db->Flush().IsError());
    EXPECT_TRUE(journal.empty());

    // A job failure reaches every cache in key order, whether or not a writer has come.
    db->HandleJobFailure();
    EXPECT_EQ(journal, (std::vector<std::string>{"failure a", "failure b", "failure c"}));
}

TEST_F(DbCacheTest, RegisteredCachesBelongToTheDatabase) {
    std::vector<std::string> journal;
    int destroyed = 0;
    auto* first = new FakeCache("first", journal, &destroyed);
    auto second = std::make_unique<FakeCache>("second", journal, &destroyed);
    {
        auto db = MakeCache();
        EXPECT_EQ(db->GetViewCache("v"), nullptr);
        db->AddViewCache("v", first);
        db->AddViewCache("v", second.get());  // refused: stays ours
        EXPECT_EQ(db->GetViewCache("v"), first);
        EXPECT_EQ(db->GetViewCache("v")->GetPath(), "/views/first");
        // A freshly built view cache reports that a size calculation is required.
        EXPECT_TRUE(db->GetViewCache("v")->IsSizeCalcRequired());
    }
    // Only first is counted: the database deleted the cache it accepted, while second is freed
    // later by its unique_ptr.
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(journal.empty());  // deleted without a flush
}

// Ids are split into view and component at the underscore, so fs1_comp is view fs1 with component
// comp.
TEST_F(DbCacheTest, ViewAndComponentRegistry) {
    auto db = MakeCache();
    EXPECT_FALSE(db->ViewIdComponentIdExists("fs1_comp"));
    db->AddViewIdComponentId("fs1_comp", Indexing::FS_VIEW);
    db->AddViewIdComponentId("fs1_comp", Indexing::FS_VIEW);
    db->AddViewIdComponentId("fs1_other", Indexing::EXTENT_VIEW);  // joins the existing entry, type kept
    db->AddViewIdComponentId("no-separator", Indexing::FS_VIEW);    // refused by the split: nothing added
    EXPECT_TRUE(db->ViewIdComponentIdExists("fs1_comp"));
    EXPECT_TRUE(db->ViewIdComponentIdExists("fs1_other"));
    EXPECT_FALSE(db->ViewIdComponentIdExists("fs1_none"));
    EXPECT_FALSE(db->ViewIdComponentIdExists("no-separator"));
    EXPECT_TRUE(db->ViewIdExists("fs1"));
    EXPECT_FALSE(db->ViewIdExists("fs2"));

    std::vector<Indexing::DbView> views = db->GetViews();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].view_type(), Indexing::FS_VIEW);
    // Each add appends a component, so the repeated fs1_comp appears twice among the three.
    ASSERT_EQ(views[0].components_size(), 3);
    EXPECT_EQ(views[0].components(0).component_id(), "comp");
    EXPECT_EQ(views[0].components(1).component_id(), "comp");
    EXPECT_EQ(views[0].components(2).component_id(), "other");

    Indexing::DbView absent = db->GetViewInfo("fs2");
    // An unknown view id gives an empty message, with a serialized size of 0.
    EXPECT_EQ(absent.ByteSizeLong(), 0u);
    // Nothing is written by the registry itself.
    Indexing::DbProps onDisk;
    EXPECT_FALSE(ReadProps(onDisk));
}

TEST_F(DbCacheTest, RegistryWithRepeatedViewEntries) {
    // Entries loaded from a file may repeat a view id: lookups of components
    // stop at the first entry, GetViewInfo answers with the last.
    Indexing::DbProps props;
    Indexing::DbView* firstEntry = props.add_views();
    firstEntry->set_view_id("v");
    firstEntry->add_components()->set_component_id("a");
    Indexing::DbView* secondEntry = props.add_views();
    secondEntry->set_view_id("v");
    secondEntry->set_view_type(Indexing::TABLE_VIEW);
    secondEntry->add_components()->set_component_id("b");
    auto db = MakeCache(true, props);
    EXPECT_TRUE(db->ViewIdComponentIdExists("v_a"));
    EXPECT_FALSE(db->ViewIdComponentIdExists("v_b"));
    EXPECT_EQ(db->GetViewInfo("v").view_type(), Indexing::TABLE_VIEW);
    // The new component goes to the first entry, which then holds a and c.
    db->AddViewIdComponentId("v_c", Indexing::FS_VIEW);
    EXPECT_EQ(db->GetViews()[0].components_size(), 2);
}

// A time is written when it lies more than 3600 s from the time set before it, in either
// direction. t + 3600 is exactly one hour away and stays in memory only, while t - 1, coming after
// t + 7201, goes back in time and is written. Memory always holds the latest time.
TEST_F(DbCacheTest, LastAccessTimeRewritesTheFileAfterAnHour) {
    auto db = MakeCache();
    const int64_t t = 1'700'000'000;
    struct Step {
        int64_t time;
        bool written;
    };
    // The first call compares with the unset field (0): a large gap.
    const std::vector<Step> steps = {{t, true}, {t + 3600, false}, {t + 7201, true}, {t - 1, true}, {t + 3599, false}};
    // Tracks the value the file should hold after each step.
    int64_t lastWritten = 0;
    for (const Step& s : steps) {
        db->SetLastAccessTime(s.time);
        Indexing::DbProps onDisk;
        ASSERT_TRUE(ReadProps(onDisk));
        if (s.written) {
            lastWritten = s.time;
        }
        EXPECT_EQ(onDisk.last_access_time(), lastWritten) << "time " << s.time;
        EXPECT_EQ(db->GetDbPropsByRef().last_access_time(), s.time);
    }
}

// An invalid cache still changes its in-memory properties, but each write to disk is refused with
// a general failure, and no file appears.
TEST_F(DbCacheTest, WritesNeedAValidCache) {
    auto invalid = MakeCache(false);
    CKoError err = invalid->UpdateDBPropsOnDisk();
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrNo(), ErrorCode::kGeneralFailure);
    EXPECT_EQ(err.GetMessage(), "Can't dump db props, cache is not valid");
    err = invalid->SetStubPresentStatus(Indexing::STUB_PRESENCE_PRESENT);
    EXPECT_EQ(err.GetErrNo(), ErrorCode::kGeneralFailure);
    EXPECT_EQ(invalid->GetStubPresentStatus(), Indexing::STUB_PRESENCE_PRESENT);
    EXPECT_EQ(invalid->SetDbVersion(9).GetErrNo(), ErrorCode::kGeneralFailure);
    EXPECT_EQ(invalid->GetDbVersion(), 9u);
    invalid->SetLastAccessTime(1'700'000'000);  // reports nothing
    Indexing::DbProps onDisk;
    EXPECT_FALSE(ReadProps(onDisk));
    EXPECT_FALSE(invalid->GetIsValid());
    EXPECT_EQ(invalid->GetPath(), m_dir.path());
}

// Moving the status away from unset writes the file, even when the new value is unknown.
TEST_F(DbCacheTest, StubStatusAndVersionAreWrittenOnChange) {
    auto db = MakeCache();
    ASSERT_FALSE(db->SetStubPresentStatus(Indexing::STUB_PRESENCE_UNKNOWN).IsError());  // unset -> written
    Indexing::DbProps onDisk;
    ASSERT_TRUE(ReadProps(onDisk));
    EXPECT_TRUE(onDisk.has_stub_present_status());

    ASSERT_FALSE(db->SetDbVersion(3).IsError());
    ASSERT_TRUE(ReadProps(onDisk));
    EXPECT_EQ(onDisk.db_version(), 3u);

    // The same status again writes nothing: a change made in memory only
    // stays off disk.
    db->GetDbPropsByRef().set_db_version(4);
    ASSERT_FALSE(db->SetStubPresentStatus(Indexing::STUB_PRESENCE_UNKNOWN).IsError());
    ASSERT_TRUE(ReadProps(onDisk));
    EXPECT_EQ(onDisk.db_version(), 3u);
    // A new status writes the whole in-memory properties, so version 4 is written along with it.
    ASSERT_FALSE(db->SetStubPresentStatus(Indexing::STUB_PRESENCE_ABSENT).IsError());
    ASSERT_TRUE(ReadProps(onDisk));
    EXPECT_EQ(onDisk.db_version(), 4u);
    EXPECT_EQ(onDisk.stub_present_status(), Indexing::STUB_PRESENCE_ABSENT);
}

// Per GUID, a call with a later creation time takes over its job id and time and sets
// checkpoint_db, while equal, older or zero times only add the amount. Only calls that advance the
// time touch the marks: with the flag, the first one sets both marks, and later ones can only
// raise the upper mark, so 7 then 3 leaves 7 and 7, and 3 then 7 leaves 3 and 7.
// amount_since_retention sums every amount, negative ones included.
TEST_F(DbCacheTest, LastPlayedJobMarks) {
    struct Call {
        uint32_t ctime;
        int64_t amount;
        uint32_t value;
        bool flag;
    };
    struct Case {
        std::string name;
        std::vector<Call> calls;
        uint64_t lastJob;  // job id of the last call that moved the time
        uint32_t ctime;
        bool hasLower, hasUpper;
        uint32_t lower, upper;
        int64_t amountTotal;
    };
    const std::vector<Case> cases = {
        {"values 7 then 3", {{10, 5, 7, true}, {11, 5, 3, true}}, 2, 11, true, true, 7, 7, 10},
        {"values 3 then 7", {{10, 5, 3, true}, {11, 5, 7, true}}, 2, 11, true, true, 3, 7, 10},
        {"equal creation time only adds the amount", {{10, 5, 3, true}, {10, 6, 9, true}}, 1, 10, true, true, 3, 3, 11},
        {"older creation time only adds the amount", {{10, 5, 3, true}, {9, -2, 9, true}}, 1, 10, true, true, 3, 3, 3},
        {"no flag leaves the marks unset", {{10, 1, 3, false}}, 1, 10, false, false, 0, 0, 1},
        {"first flagged call after an unflagged one", {{10, 1, 3, false}, {12, 1, 8, true}}, 2, 12, true, true, 8, 8, 2},
        {"zero creation time never moves the entry", {{0, 4, 3, true}}, 0, 0, false, false, 0, 0, 4},
    };
    for (const Case& c : cases) {
        auto db = MakeCache();
        for (size_t i = 0; i < c.calls.size(); ++i) {
            const Call& call = c.calls[i];
            // Job ids run 1, 2, ... in call order, so lastJob names the call that last advanced
            // the time.
            ASSERT_FALSE(db->UpdateLastPlayedJobInfo(i + 1, call.ctime, "guid-a", call.amount, call.value, call.flag)
                             .IsError());
        }
        const Indexing::DbProps& props = db->GetDbPropsByRef();
        ASSERT_EQ(props.last_played_jobs_size(), 1) << c.name;
        const Indexing::DbJobInfo& job = props.last_played_jobs(0);
        EXPECT_EQ(job.app_guid(), "guid-a") << c.name;
        EXPECT_EQ(job.last_job_id(), c.lastJob) << c.name;
        EXPECT_EQ(job.log_afile_ctime(), c.ctime) << c.name;
        EXPECT_EQ(job.has_lower_mark(), c.hasLower) << c.name;
        EXPECT_EQ(job.has_upper_mark(), c.hasUpper) << c.name;
        EXPECT_EQ(job.lower_mark(), c.lower) << c.name;
        EXPECT_EQ(job.upper_mark(), c.upper) << c.name;
        EXPECT_EQ(props.amount_since_retention(), c.amountTotal) << c.name;
        EXPECT_EQ(props.checkpoint_db(), c.lastJob != 0) << c.name;
    }

    // Entries are kept per application GUID.
    auto db = MakeCache();
    ASSERT_FALSE(db->UpdateLastPlayedJobInfo(1, 10, "guid-a", 0, 1, true).IsError());
    ASSERT_FALSE(db->UpdateLastPlayedJobInfo(2, 5, "guid-b", 0, 2, true).IsError());
    ASSERT_FALSE(db->UpdateLastPlayedJobInfo(3, 11, "guid-a", 0, 3, true).IsError());
    ASSERT_EQ(db->GetDbPropsByRef().last_played_jobs_size(), 2);
    EXPECT_EQ(db->GetDbPropsByRef().last_played_jobs(0).last_job_id(), 3u);
    EXPECT_EQ(db->GetDbPropsByRef().last_played_jobs(1).last_job_id(), 2u);
}

// The worked numbers fit rate = round((old + amount / seconds / 1024) / 2), rounding half away
// from zero: 10240 bytes in 1 s gives 10, which averages with 50 to 30, and 3072 bytes gives (0 +
// 3) / 2 = 1.5, rounded to 2. Under half a second, or when the sample rounds to 0, the rate stays
// as it was, and the result is capped at 1073741824. Until done, the amount only adds to pending;
// once done, it is added to total and taken from pending, which can then go negative.
TEST_F(DbCacheTest, PlaybackAverage) {
    struct Case {
        std::string name;
        int32_t rateBefore;
        uint64_t amount;
        double seconds;
        bool done;
        int32_t rate;
        int64_t total, pending;
    };
    const std::vector<Case> cases = {
        {"pending only until done", 50, 100, 3.0, false, 50, 0, 100},
        {"under half a second keeps the rate", 50, 100, 0.4, true, 50, 100, -100},
        {"sample averaged with the old rate", 50, 10240, 1.0, true, 30, 10240, -10240},
        {"rounded half away from zero", 0, 3072, 1.0, true, 2, 3072, -3072},
        {"sample rounding to 0 keeps the rate", 50, 100, 2.0, true, 50, 100, -100},
        {"huge sample is clamped", 0, uint64_t(1) << 62, 1.0, true, 1073741824, int64_t(1) << 62, -(int64_t(1) << 62)},
        {"negative time gives a negative sample", 10, 10240, -1.0, true, 0, 10240, -10240},
    };
    for (const Case& c : cases) {
        Indexing::DbProps props;
        props.mutable_playback_stats()->set_playback_rate(c.rateBefore);
        auto db = MakeCache(true, props);
        ASSERT_FALSE(db->UpdatePlaybackTime(c.amount, c.seconds, c.done).IsError());
        const Indexing::PlaybackStats& stats = db->GetDbPropsByRef().playback_stats();
        EXPECT_EQ(stats.playback_rate(), c.rate) << c.name;
        EXPECT_EQ(stats.total_played(), c.total) << c.name;
        EXPECT_EQ(stats.pending(), c.pending) << c.name;
    }
}

// The four time stamps must fall between the clock readings taken around the calls, and the
// retention routine resets amount_since_retention to zero.
TEST_F(DbCacheTest, CountersTimesAndFlags) {
    auto db = MakeCache();
    const int64_t before = std::time(nullptr);
    ASSERT_FALSE(db->UpdateLastFullSizeComputationTime().IsError());
    ASSERT_FALSE(db->UpdateLastAnomalyCheckTime().IsError());
    ASSERT_FALSE(db->UpdateLastPrunedJobPlaybackTime().IsError());
    db->GetDbPropsByRef().set_amount_since_retention(77);
    ASSERT_FALSE(db->UpdateLastRetentionRoutineTime().IsError());
    const int64_t after = std::time(nullptr);
    const Indexing::DbProps& p = db->GetDbPropsByRef();
    for (int64_t t : {p.last_full_size_computation_time(), p.last_anomaly_check_time(),
                      p.last_pruned_job_playback_time(), p.last_retention_routine_time()}) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    EXPECT_EQ(p.amount_since_retention(), 0);

    // Aged counts add up in 32 bits: 0xFFFFFFFF + 3 leaves 2.
    ASSERT_FALSE(db->UpdateAgedAfilesCount(0xFFFFFFFFu).IsError());
    ASSERT_FALSE(db->UpdateAgedAfilesCount(3).IsError());
    EXPECT_EQ(p.aged_afiles_count(), 2u);
    // -1 is stored in its unsigned 32-bit form, 0xFFFFFFFF.
    db->UpdateDBLoad(-1);
    EXPECT_EQ(p.db_load(), 0xFFFFFFFFu);
    ASSERT_FALSE(db->UpdateCheckForBlockLevelSynthFullDataDrop(true).IsError());
    EXPECT_TRUE(p.check_block_level_synth_full_data_drop());
    ASSERT_FALSE(db->SetCheckPointDbFlag().IsError());
    EXPECT_TRUE(p.checkpoint_db());
    // None of these wrote the file.
    Indexing::DbProps onDisk;
    EXPECT_FALSE(ReadProps(onDisk));
}

// CheckAndSetBeingUpgraded returns true only for the call that sets the flag, so a second caller
// learns that the upgrade is already taken. The view upgrade list holds each id once: one remove
// undoes two adds, and removing an absent id is allowed.
TEST_F(DbCacheTest, UpgradeAndCompactionStates) {
    auto db = MakeCache();
    EXPECT_FALSE(db->IsBeingUpgraded());
    EXPECT_TRUE(db->CheckAndSetBeingUpgraded());
    EXPECT_FALSE(db->CheckAndSetBeingUpgraded());
    EXPECT_TRUE(db->IsBeingUpgraded());
    db->ClearBeingUpgraded();
    EXPECT_TRUE(db->CheckAndSetBeingUpgraded());

    db->AddDbViewToUpgradeList("v1");
    db->AddDbViewToUpgradeList("v1");
    EXPECT_TRUE(db->IsDbViewBeingUpgraded("v1"));
    db->RemoveDbViewFromUpgradeList("v1");
    EXPECT_FALSE(db->IsDbViewBeingUpgraded("v1"));
    db->RemoveDbViewFromUpgradeList("v2");

    EXPECT_FALSE(db->IsUnderCompaction());
    db->SetUnderCompaction();
    EXPECT_TRUE(db->IsUnderCompaction());
    db->ClearUnderCompaction();
    EXPECT_FALSE(db->IsUnderCompaction());
}

}  // namespace
}  // namespace I2
