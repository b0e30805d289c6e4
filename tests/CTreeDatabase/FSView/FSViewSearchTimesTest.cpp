// FSViewSearch: the time and size terms, with the range searches of the
// bucketed accelerators and the recheck of the buckets a bound cuts. Every
// answer is compared with the records' own values, while the ids wait in the
// write caches and again after a flush.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CTreeDatabase/FSView/FSViewSearchRowsTestUtil.h"

namespace I2 {
namespace {

using namespace I2::Test;

// A day in seconds; the modified times below sit just before, on and just after day edges, so
// query bounds land both on an edge and inside a day.
constexpr uint64_t kDay = 86400;
// 2^17; the sizes below sit at, just under and just over its first two multiples, so each size
// range in the cases starts or ends on either side of one.
constexpr uint64_t kBucket = 131072;

using FSViewSearchTimesTest = FSViewSearchRowsFixture;

// Ten versions get modTime t and size 3t, then eight more share modTime 5 days with chosen sizes.
// Each case's answer is worked out from the rows themselves, not from any accelerator.
TEST_F(FSViewSearchTimesTest, ModifiedTimeAndSizeRangesMatchTheRecords) {
    // For example, t = kDay + 13600 = 100000 files a version with size 300000.
    for (uint64_t t : {uint64_t{0}, uint64_t{999}, uint64_t{1000}, uint64_t{1001}, kDay - 1, kDay, kDay + 13600,
                       2 * kDay - 1, 2 * kDay, 10 * kDay + 5}) {
        (void)Add({.modTime = t, .size = t * 3});
    }
    // 1 << 40 lies far past every bucket the other values touch.
    for (uint64_t s : {uint64_t{0}, uint64_t{1}, kBucket - 1, kBucket, kBucket + 1, 2 * kBucket - 1, 2 * kBucket,
                       uint64_t{1} << 40}) {
        (void)Add({.modTime = 5 * kDay, .size = s});
    }
    // `low` and `high` are the inclusive bounds that `query` spells out, and `term` picks which
    // record value they are checked against.
    struct Case {
        const char* term;
        uint64_t low;
        uint64_t high;
        const char* query;
    };
    // Reversed bounds, such as 172800 TO 100, must give nothing, because no value can be both at
    // least `low` and at most `high`. The size case 3000 TO 259197 selects 3*1000, 3*1001 and
    // 3*(kDay-1) from the first loop, and kBucket-1, kBucket and kBucket+1 from the second. It
    // leaves out 2997 and 262143.
    const Case cases[] = {
        {"mtime", 1000, 1000, "mtime:1000"},
        {"mtime", 0, kDay - 1, "mtime:[0 TO 86399]"},
        {"mtime", 0, 2 * kDay - 1, "mtime:[0 TO 172799]"},
        {"mtime", kDay, 2 * kDay - 1, "mtime:[86400 TO 172799]"},
        {"mtime", 999, kDay, "mtime:[999 TO 86400]"},
        {"mtime", 2 * kDay, 100, "mtime:[172800 TO 100]"},
        {"mtime", 1001, 1000, "mtime:[1001 TO 1000]"},
        {"mtime", 0, UINT64_MAX, "mtime:[0 TO 18446744073709551615]"},
        {"size", 0, 0, "size:0"},
        {"size", kBucket, 2 * kBucket - 1, "size:[131072 TO 262143]"},
        {"size", 1, kBucket, "size:[1 TO 131072]"},
        {"size", 3000, 3 * (kDay - 1), "size:[3000 TO 259197]"},
        {"size", 2 * kBucket, kBucket, "size:[262144 TO 131072]"},
        {"size", 0, UINT64_MAX, "size:[0 TO 18446744073709551615]"},
    };
    FOR_BOTH_STATES(for (const Case& k : cases) {
        // Folders count for the time term but never for the size term.
        const bool byTime = std::string(k.term) == "mtime";
        const std::set<uint64_t> expected = Where([&](const Row& r) {
            const uint64_t v = byTime ? r.modTime : r.size;
            return (byTime || !r.folder) && k.low <= v && v <= k.high;
        });
        EXPECT_EQ(expected, Ids(k.query)) << k.query;
    })
}

// Ids 9001 and 9002 get accelerator keys but no version record. The 500 TO 1500 range cuts the
// bucket of key 1000, and the deltime value names an exact second. In both cases a check against
// the record has to drop the id.
TEST_F(FSViewSearchTimesTest, ABoundaryIdWithoutAVersionRecordIsNotSelected) {
    const uint64_t kept = Add({.modTime = 1000, .size = 1000});
    // Keys of an id whose record is gone, in the buckets a bound cuts and in
    // one the range covers whole.
    ASSERT_FALSE(Cache().GetModifiedTimeAccelerator().Add(1000, 9001).IsError());
    ASSERT_FALSE(Cache().GetSizeAccelerator().Add(1000, 9001).IsError());
    // The deletion-time key for 9002 is filed at job 2's start.
    ASSERT_FALSE(Cache().GetDeletedTimeAccelerator().Add(ImageStart(2), 9002).IsError());
    FOR_BOTH_STATES({
        EXPECT_EQ(std::set<uint64_t>{kept}, Ids("mtime:[500 TO 1500]"));
        EXPECT_EQ(std::set<uint64_t>{kept}, Ids("size:[500 TO 1500]"));
        EXPECT_TRUE(Ids("deltime:" + std::to_string(ImageStart(2))).empty());
    })
}

// A deleted version's deletion time is the start of the job in its death image, so each deltime
// range is built from ImageStart values.
TEST_F(FSViewSearchTimesTest, DeletionTimeIsTheDeletingJobsStartTime) {
    const uint64_t byJob1 = Add({.deathImage = 1});
    const uint64_t byJob2 = Add({.deathImage = 2});
    const uint64_t byJob3 = Add({.deathImage = 3});
    (void)Add({});  // never deleted
    // A deleting job the job view no longer has: its version is not selected
    // once its hour is rechecked.
    const uint64_t orphan = Add({.deathImage = 9});
    ASSERT_FALSE(Cache().GetDeletedTimeAccelerator().Add(ImageStart(2) + 1, orphan).IsError());
    const std::string start2 = std::to_string(ImageStart(2));
    FOR_BOTH_STATES({
        EXPECT_EQ((std::set<uint64_t>{byJob1, byJob2}),
                  Ids("deltime:[" + std::to_string(ImageStart(1)) + " TO " + start2 + "]"));
        EXPECT_EQ(std::set<uint64_t>{byJob2}, Ids("deltime:" + start2));
        EXPECT_TRUE(Ids("deltime:[" + std::to_string(ImageStart(2) + 1) + " TO " +
                        std::to_string(ImageStart(3) - 1) + "]")
                        .empty());
        EXPECT_EQ(std::set<uint64_t>{byJob3}, Ids("deltime:[" + std::to_string(ImageStart(3)) + " TO 4000000000]"));
    })
}

// Change, creation and access times come from the metadata record. A bound that falls inside a day
// is checked to the second against that record.
TEST_F(FSViewSearchTimesTest, MetadataTimesAreRecheckedInSeconds) {
    const uint64_t t = 5 * kDay + 10;
    // Each call adds a version whose metadata has only a change time of `when`.
    auto changed = [&](uint64_t when) {
        IdxMetadata::IdxMetaData m;
        m.mutable_attributes()->set_change_time(static_cast<int64_t>(when));
        return AddWithMetadata(m);
    };
    const uint64_t exact = changed(t);
    const uint64_t earlier = changed(t - 10);
    const uint64_t later = changed(t + 1);
    // 6 * kDay is the first second of day 6, one past the top of `day5`, but it is inside the t TO
    // 6*kDay range.
    const uint64_t nextDay = changed(6 * kDay);
    // Each call adds a version whose owner times carry the given creation and access times.
    auto owned = [&](int64_t created, int64_t accessed) {
        IdxMetadata::IdxMetaData m;
        auto* times = m.mutable_owner()->mutable_owner_and_times();
        times->set_creation_time(created);
        times->set_access_time(accessed);
        return AddWithMetadata(m);
    };
    const uint64_t c1 = owned(static_cast<int64_t>(t), static_cast<int64_t>(2 * kDay + 7));
    const uint64_t c2 = owned(static_cast<int64_t>(t + 100), static_cast<int64_t>(2 * kDay + 70));
    // Filed under day 5 / day 2 without a metadata record, and with a record
    // that carries no owner times.
    const uint64_t noRecord = Add({});
    IdxMetadata::IdxMetaData bare;
    bare.mutable_attributes()->set_change_time(1);
    const uint64_t noOwner = AddWithMetadata(bare);
    PrefixNumKeySearchAccelerator& keys = Cache().GetPrefixNumKeyAccelerator();
    // Both ids are keyed at creation time t and access time 2*kDay+7, the same keys as c1.
    for (uint64_t id : {noRecord, noOwner}) {
        ASSERT_FALSE(keys.Add(KEY_PREFIX::CREATE_TIME, t, id).IsError());
        ASSERT_FALSE(keys.Add(KEY_PREFIX::ACCESS_TIME, 2 * kDay + 7, id).IsError());
    }
    // All of day 5, 432000 TO 518399. A query over this range takes keys without a recheck, while
    // t TO t+100 cuts the day and is rechecked.
    const std::string day5 = "[" + std::to_string(5 * kDay) + " TO " + std::to_string(6 * kDay - 1) + "]";
    FOR_BOTH_STATES({
        EXPECT_EQ(std::set<uint64_t>{exact}, Ids("changetime:" + std::to_string(t)));
        EXPECT_EQ((std::set<uint64_t>{exact, earlier, later}), Ids("changetime:" + day5));
        EXPECT_EQ((std::set<uint64_t>{exact, later, nextDay}),
                  Ids("changetime:[" + std::to_string(t) + " TO " + std::to_string(6 * kDay) + "]"));
        EXPECT_EQ(std::set<uint64_t>{c1}, Ids("ctime:" + std::to_string(t)));
        EXPECT_EQ((std::set<uint64_t>{c1, c2}), Ids("ctime:[" + std::to_string(t) + " TO " +
                                                     std::to_string(t + 100) + "]"));
        EXPECT_EQ(std::set<uint64_t>{c2}, Ids("atime:[" + std::to_string(2 * kDay + 8) + " TO " +
                                              std::to_string(3 * kDay) + "]"));
        EXPECT_EQ(std::set<uint64_t>{c1}, Ids("atime:" + std::to_string(2 * kDay + 7)));
        // A range that covers a day whole takes its keys as filed, without a
        // recheck; these two were filed without the times to back them.
        EXPECT_EQ((std::set<uint64_t>{c1, c2, noRecord, noOwner}), Ids("ctime:" + day5));
    })
}

// AddArchiveFile takes an archive file id, its valid data offset and its creation time. timerange
// selects versions whose archive file has a nonzero offset and a creation time within the bounds.
TEST_F(FSViewSearchTimesTest, TimeRangeSelectsArchiveFilesWithAValidOffsetCreatedInTheBounds) {
    AddArchiveFile(20, 64, 500);
    AddArchiveFile(21, 0, 500);  // no valid data offset
    AddArchiveFile(22, 64, 501);
    // Created at 2^32, this file is reachable only by a range bound, because a single timerange
    // value must fit in 32 bits.
    AddArchiveFile(23, 64, uint64_t{1} << 32);
    const uint64_t in20 = Add({.afileId = 20});
    const uint64_t in20b = Add({.afileId = 20});
    (void)Add({.afileId = 21});
    const uint64_t in22 = Add({.afileId = 22});
    const uint64_t in23 = Add({.afileId = 23});
    FOR_BOTH_STATES({
        EXPECT_EQ((std::set<uint64_t>{in20, in20b}), Ids("timerange:500"));
        EXPECT_EQ((std::set<uint64_t>{in20, in20b, in22}), Ids("timerange:[0 TO 4294967295]"));
        EXPECT_EQ(std::set<uint64_t>{in23}, Ids("timerange:[4294967296 TO 4294967296]"));
        EXPECT_TRUE(Ids("timerange:[502 TO 501]").empty());
    })
    // The simple value is a 32-bit number.
    EXPECT_EQ("Invalid numeric value4294967296", Thrown("timerange:4294967296"));
}

// mtime:259200 is exactly 3 * kDay, newTxt's time. AND_NOTIN takes away versions matched by the
// right-hand term, such as bigTxt with its 500000 size.
TEST_F(FSViewSearchTimesTest, TermsCombineWithNameTerms) {
    const uint64_t oldTxt = Add({.modTime = 100, .size = 10, .name = "a.txt"});
    const uint64_t oldDoc = Add({.modTime = 200, .size = 500000, .name = "b.doc"});
    const uint64_t newTxt = Add({.modTime = 3 * kDay, .size = 10, .name = "c.txt"});
    const uint64_t bigTxt = Add({.modTime = 300, .size = 500000, .name = "d.txt"});
    FOR_BOTH_STATES({
        EXPECT_EQ((std::set<uint64_t>{oldTxt, bigTxt}), Ids("ext:txt AND mtime:[0 TO 86399]"));
        EXPECT_EQ(std::set<uint64_t>{oldTxt}, Ids("ext:txt AND mtime:[0 TO 86399] AND_NOTIN size:[131072 TO 999999]"));
        EXPECT_EQ((std::set<uint64_t>{oldDoc, newTxt, bigTxt}), Ids("ext:doc OR size:[100000 TO 600000] OR mtime:259200"));
        EXPECT_EQ((std::set<uint64_t>{oldTxt, oldDoc, bigTxt}), Ids("parent:/d AND_NOTIN mtime:[86400 TO 999999]"));
    })
}

// Numeric terms reject the {..} set form, a * bound, values past 64 bits and negative numbers.
// Each message names the term or repeats the bad text with no space before it. An empty message
// means the query throws nothing.
TEST_F(FSViewSearchTimesTest, ValuesOfAnotherFormFailBeforeAnySearch) {
    (void)Add({.modTime = 1});
    ExpectMessages({
        {"mtime:{1,2}", "Invalid value for 'mtime' token"},
        {"deltime:{1}", "Invalid value for 'deltime' token"},
        {"changetime:{1,2}", "Invalid value for 'atime/ctime' token"},
        {"atime:{1}", "Invalid value for 'atime/ctime' token"},
        {"ctime:{1}", "Invalid value for 'atime/ctime' token"},
        {"size:{1}", "Invalid value for 'size' token"},
        {"timerange:{1}", "Invalid value for 'timerange' token"},
        {"mtime:[* TO 5]", "Invalid numeric value*"},
        {"size:[1 TO 18446744073709551616]", "Invalid numeric value18446744073709551616"},
        {"mtime:-1", "Invalid numeric value-1"},
        {"addtime:{1,2}", ""},
        {"addtime:[1 TO 2]", ""},
    });
    // addtime parses in every form yet selects nothing.
    EXPECT_TRUE(Ids("addtime:5").empty());
}

// Every term must fail with its own error prefix when its accelerator is damaged, rather than
// answer from what it can still read. The flush puts the keys on disk first.
TEST_F(FSViewSearchTimesTest, ADamagedAcceleratorFailsTheTermInsteadOfAnsweringPartly) {
    AddArchiveFile(20, 64, 500);
    (void)Add({.modTime = 1000, .size = 1000, .deathImage = 1, .afileId = 20});
    (void)AddWithMetadata([] {
        IdxMetadata::IdxMetaData m;
        m.mutable_attributes()->set_change_time(1000);
        return m;
    }());
    Flush();
    ExpectFailuresWhenDamaged({
        {"mtime", "mtime:[0 TO 86400]", "Error while evaluating 'mtime' token: "},
        {"deltime", "deltime:[0 TO 4000000000]", "Error while evaluating 'deltime' token: "},
        {"size", "size:[0 TO 5000]", "Error while evaluating 'size' token: "},
        {"prefixnumkeys", "changetime:[0 TO 5000]", "Error while evaluating 'atime/ctime' token: "},
        {"prefixnumkeys", "ctime:5", "Error while evaluating 'atime/ctime' token: "},
        {"image", "timerange:500", "Error while evaluating 'timerange' token: "},
    });
    // Put back whole, the files answer again.
    EXPECT_EQ(1u, Ids("mtime:1000").size());
}

// With no record and the full range, CheckVersion still confirms nothing, which is why addtime
// queries come back empty.
TEST(FSViewSearchRangeRecheckTest, AddTimeConfirmsNothing) {
    AddTimeSearchAccelerator accelerator("addtime", 60);
    EXPECT_FALSE(accelerator.CheckVersion(nullptr, 0, UINT64_MAX, 1));
}

}  // namespace
}  // namespace I2
