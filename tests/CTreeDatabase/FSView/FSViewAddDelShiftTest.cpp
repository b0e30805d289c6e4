// The index flags and deletion an item's metadata calls for, and the shift of
// a stored version when the same version arrives again elsewhere.
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "platform/idxsrvutil/BackupJobInfo.h"

namespace I2::Test {
namespace {

// Record-flag mask for bit n: Bit(5) is 32. Cases use it for version-record flags and location-row
// flags.
constexpr uint32_t Bit(uint32_t n) { return 1u << n; }
// Index-flag mask narrowed to the 16 bits of the index flags, so n must stay below 16: IdxBit(3)
// is 8.
constexpr uint16_t IdxBit(uint32_t n) { return static_cast<uint16_t>(1u << n); }
// Archive file id given to a stored version that holds no copy of its own, as in the case "stored
// without own archive file".
constexpr uint32_t kNoOwnAfile = 0xFFFFFFFF;

// ---- Index flags and deletion status ----

struct MetadataCase {
    const char* name;
    // Passed as the first argument of SetIdxFlagsForVersion; on its own it adds index bit 3, even
    // when the item has no metadata.
    bool setIdxBit3;
    // Any metadata sub-message at all, even an empty one, makes the call add index bit 4.
    bool withMetadata;
    int64_t stateCode;        // -1: no item-state sub-message
    // Creates the extent sub-message, which adds index bit 11; its field value plays no part.
    bool extentMarker;
    uint16_t idxFlags;        // expected bits
};

// From the table: bit 3 follows the switch, bit 4 any metadata, bit 10 the state codes 1 and 5 but
// not 2, and bit 11 the extent sub-message.
TEST(FSViewIdxFlags, BitsFollowTheItem) {
    const MetadataCase cases[] = {
        {"no metadata, no switch", false, false, -1, false, 0},
        {"no metadata, switch", true, false, -1, false, IdxBit(3)},
        {"empty metadata", false, true, -1, false, IdxBit(4)},
        {"state 1", false, true, 1, false, IdxBit(4) | IdxBit(10)},
        {"state 5", false, true, 5, false, IdxBit(4) | IdxBit(10)},
        {"state 2", false, true, 2, false, IdxBit(4)},
        {"extent marker", false, true, -1, true, IdxBit(4) | IdxBit(11)},
        {"all", true, true, 5, true, IdxBit(3) | IdxBit(4) | IdxBit(10) | IdxBit(11)},
    };
    for (const MetadataCase& c : cases) {
        // Labels every failure inside the loop with the case name.
        SCOPED_TRACE(c.name);
        Indexing::IdxItem item;
        if (c.withMetadata) {
            IdxMetadata::IdxMetaData* m = item.mutable_metadata();
            if (c.stateCode >= 0) m->mutable_item_state()->mutable_detail()->set_state_code(c.stateCode);
            if (c.extentMarker) m->mutable_extent_metadata()->set_extent_marker(false);  // presence counts
        }
        // Bits already set stay set.
        uint16_t idx = IdxBit(1);
        // idx is updated in place: the expectation ORs bit 1 back in, so the call may only add
        // bits, never clear them.
        FSView::SetIdxFlagsForVersion(c.setIdxBit3, &item, idx);
        EXPECT_EQ(static_cast<uint16_t>(c.idxFlags | IdxBit(1)), idx);
    }
    uint16_t idx = 0;
    // A null item adds nothing but the switch bit: 0 becomes IdxBit(3) only.
    FSView::SetIdxFlagsForVersion(true, nullptr, idx);
    EXPECT_EQ(IdxBit(3), idx);
}

// Empty subclass, only to give these tests their own fixture name.
class FSViewDeletionStatusTest : public FSViewFixture {};

TEST_F(FSViewDeletionStatusTest, DeletionFollowsTheRulesSwitch) {
    CreateView();
    struct Case {
        const char* name;
        // Passed as the rules switch; it picks which deletion field is consulted.
        bool rules;
        // Whether the metadata carries the stub-and-deletion sub-message at all.
        bool withInfo;
        int64_t deletingJob;   // 0: not set
        bool deletedMarker;
        // False where both outputs must keep their sentinel value of 77.
        bool written;
        // Expected value written to the bit output: 5 on the deleting-job path, 6 on the marker
        // path.
        uint32_t deletionBit;
        bool deathIsImage;     // else: the job view's death image of the deleting job
    };
    // With rules on, only the deleting job id counts; with rules off, only the deleted-in-job
    // marker counts. The other field is ignored even when set.
    const Case cases[] = {
        {"no deletion information", true, false, 0, false, false, 0, false},
        {"rules: deleting job", true, true, 102, false, true, 5, false},
        {"rules: the marker is not consulted", true, true, 0, true, false, 0, false},
        {"no rules: marker", false, true, 0, true, true, 6, true},
        {"no rules: the deleting job is not consulted", false, true, 102, false, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdxMetadata::IdxMetaData m;
        if (c.withInfo) {
            IdxMetadata::StubAndDeletionInfo* info = m.mutable_stub_and_deletion();
            // Deletion time inside image 2; the deleting-job path passes it to the common view's
            // death-image lookup.
            info->set_deletion_time(ImageStart(2) + 10);
            if (c.deletingJob != 0) info->set_deleting_job_id(c.deletingJob);
            if (c.deletedMarker) info->set_deleted_in_job(true);
        }
        // 77 is a sentinel: if it is still there after the call, neither output was written.
        uint32_t death = 77;
        uint32_t bit = 77;
        // 3 is the current image. The call reports no error in every case, including the ones that
        // write nothing.
        EXPECT_FALSE(m_view.GetDeletionStatusFromMetadata(&m, 3, c.rules, death, bit).IsError());
        if (!c.written) {
            EXPECT_EQ(77u, death);
            EXPECT_EQ(77u, bit);
            continue;
        }
        EXPECT_EQ(c.deletionBit, bit);
        if (c.deathIsImage) {
            // On the marker path the death image is the current image passed in, here 3.
            EXPECT_EQ(3u, death);
        } else {
            // On the deleting-job path the death image comes from the common view for job 102 and
            // the deletion time.
            EXPECT_EQ(m_common.GetDeathImageId(static_cast<uint64_t>(c.deletingJob), ImageStart(2) + 10), death);
        }
    }
    uint32_t death = 0;
    uint32_t bit = 0;
    // Null metadata is no error. death starts at 0, so this only shows it still reads 0.
    EXPECT_FALSE(m_view.GetDeletionStatusFromMetadata(nullptr, 3, false, death, bit).IsError());
    EXPECT_EQ(0u, death);
}

// ---- The version shift ----

struct Loc {
    // One location-table row: archive file, offset and the row's flags.
    uint32_t afileId;
    uint64_t offset;
    uint16_t flags;
    // Field-wise equality, so EXPECT_EQ can compare whole vectors of rows.
    bool operator==(const Loc& o) const {
        return std::tie(afileId, offset, flags) == std::tie(o.afileId, o.offset, o.flags);
    }
};

// Lets gtest print a Loc in failure messages instead of raw bytes.
void PrintTo(const Loc& l, std::ostream* os) { *os << "(" << l.afileId << ", " << l.offset << ", " << l.flags << ")"; }

// Archive files beside the fixture's 11 to 13 (images 1 to 3).
constexpr uint32_t kUncommittedImage = 4;
// Archive file of image 4, which SetUp registers as still in progress.
constexpr uint32_t kAfileOfUncommitted = 14;
constexpr uint32_t kAfileArrivingWins = 15;  // image 3
constexpr uint32_t kSnapAfile = 16;          // image 2, the deleting job below

// The defaults form a baseline. Version 1 sits in afile 11 at offset 10 with order-by 100 and
// birth image 1. The copy arriving from image 2 in afile 12 at offset 20 with order-by 200 wins.
// The stored copy then moves to the location row (11, 10, 0), and index bit 1 marks that row.
struct ShiftCase {
    const char* name;
    // The stored version (id 1).
    uint32_t sFlags = 0;
    uint16_t sIdx = 0;
    uint32_t sBirth = 1;
    uint32_t sDeath = 0;
    uint32_t sAfile = 11;
    uint64_t sOffset = 10;
    uint64_t sOrderBy = 100;
    // Location rows written for the version before the call.
    std::vector<Loc> planted = {};
    // The arriving copy.
    uint32_t image = 2;
    uint32_t afile = 12;
    uint64_t offset = 20;
    uint64_t orderBy = 200;
    bool rules = false;
    bool setIdxBit3 = false;
    uint32_t itemFlags = 0;
    // Sets the job's playback order to 1 instead of 0.
    bool outOfOrder = false;
    int item = 1;  // 0 none, 1 plain, 2 with the deleted-in-job marker
    // Expected.
    uint32_t afileAfter = 12;
    uint64_t offsetAfter = 20;
    uint32_t flagsAfter = 0;
    uint32_t birthAfter = 1;
    uint32_t deathAfter = 0;
    // Bit 1 is expected exactly when a location row exists; the loop checks this separately.
    uint16_t idxAfter = IdxBit(1);
    std::vector<Loc> locations = {{11, 10, 0}};
    // Expected values of the call's two out-parameters; the loop seeds both with true beforehand.
    bool revived = false;
    bool afileFlag = false;
    // Whether, after a flush, the archive-file accelerator holds the version under the arriving
    // afile's id as key.
    bool imageKey = true;
};

class FSViewShiftTest : public FSViewFixture {
public:
    // Adds an in-progress image 4 and archive files 14 to 16, beside the fixture's 11 to 13.
    void SetUp() override {
        FSViewFixture::SetUp();
        CreateView();
        char guid[16];
        memset(guid, 0xA4, sizeof guid);
        m_common.GetImageTable()->GetWriter()->SetValues(0, ImageFlag::IN_PROGRESS, kUncommittedImage, 104,
                                                         ImageStart(4), 0, guid, 7);
        // AddRecord returns 0 on success; the writer's values become a record only here.
        ASSERT_EQ(0, m_common.GetImageTable()->AddRecord());
        AddAfile(kAfileOfUncommitted, kUncommittedImage, 0);
        AddAfile(kAfileArrivingWins, 3, AfileFlag::ARRIVING_COPY_WINS);
        AddAfile(kSnapAfile, 2, AfileFlag::SNAP);
    }
    void AddAfile(uint32_t afileId, uint32_t imageId, uint32_t flags) {
        // Writes an archive-file record; only the id, the image and the flags vary between calls.
        m_common.GetArchiveFileTable()->GetWriter()->SetValues(0, afileId, 100 * afileId, 0, 0, 0, 7, imageId, flags);
        ASSERT_EQ(0, m_common.GetArchiveFileTable()->AddRecord());
    }
    std::vector<Loc> Locations(uint64_t versionId) {
        std::vector<Loc> all;
        // Seeks (versionId, 0, 0) with greater-or-equal, then walks forward while the version id
        // still matches. An empty result means the version has no location rows.
        for (LocationTableCursor c = m_view.GetLocationTable().SearchByVersionAfileOffset(versionId, 0, 0,
                                                                                          TTableGreaterOrEqual);
             c.IsOK() && c.GetVersionId() == versionId; c++) {
            all.push_back({c.GetAfileId(), c.GetOffset(), c.GetFlags()});
        }
        return all;
    }
    // The "image" keys that hold the version, after a flush.
    std::set<uint64_t> ImageKeysOf(uint64_t versionId) {
        // Flush first, so keys still held in write caches reach the accelerator scanned below.
        EXPECT_FALSE(m_view.FlushAccelerators().IsError());
        std::set<uint64_t> keys;
        for (const auto& [key, ids] : Entries(Cache().GetArchiveFileAccelerator())) {
            if (ids.count(versionId) == 0) continue;
            uint64_t value = 0;
            // Reads the key bytes big-endian into a number: bytes 00 00 00 0C give 12, which can
            // then be compared with an afile id.
            for (unsigned char ch : key) value = (value << 8) | ch;
            keys.insert(value);
        }
        return keys;
    }
};

TEST_F(FSViewShiftTest, WhichCopyTheRecordKeepsAndWhatItCarriesAfterwards) {
    // Used only by "coming back from deletion", whose stored death image is 1 and whose arriving
    // order-by is end1 + 100.
    const uint32_t end1 = ImageStart(1) + 60;
    const ShiftCase cases[] = {
        {.name = "same location: nothing to do",
         .afile = 11, .offset = 10, .afileAfter = 11, .offsetAfter = 10, .idxAfter = 0, .locations = {},
         .afileFlag = true, .imageKey = false},
        {.name = "same location, out-of-order playback, stored deleted: runs in full",
         .sFlags = Bit(5), .sDeath = 2, .afile = 11, .offset = 10, .outOfOrder = true, .afileAfter = 11,
         .offsetAfter = 10, .flagsAfter = Bit(5), .deathAfter = 2},
        {.name = "greater order-by: the stored copy moves with its mapped flags",
         .sFlags = Bit(24) | Bit(10) | Bit(19), .sIdx = IdxBit(8) | IdxBit(9),
         .itemFlags = Bit(19), .flagsAfter = Bit(19), .idxAfter = IdxBit(1) | IdxBit(8) | IdxBit(9),
         .locations = {{11, 10, static_cast<uint16_t>(Bit(1) | Bit(2) | Bit(3) | Bit(4) | Bit(5))}}},
        {.name = "smaller order-by: the arriving copy is recorded",
         .orderBy = 50, .afileAfter = 11, .offsetAfter = 10, .locations = {{12, 20, 0}}},
        {.name = "equal order-by without the item rules: the arriving copy loses",
         .orderBy = 100, .afileAfter = 11, .offsetAfter = 10, .locations = {{12, 20, 0}}},
        {.name = "equal order-by with the item rules: the arriving copy wins",
         .orderBy = 100, .rules = true},
        {.name = "archive file that always wins",
         .afile = kAfileArrivingWins, .orderBy = 50, .afileAfter = kAfileArrivingWins, .afileFlag = true},
        {.name = "same job: the stored copy-preference bit makes a smaller order-by win",
         .sFlags = Bit(12), .sBirth = 2, .orderBy = 50, .flagsAfter = Bit(12), .birthAfter = 2},
        {.name = "same job: the arriving copy-preference bit makes a greater order-by lose",
         .sBirth = 2, .itemFlags = Bit(12), .afileAfter = 11, .offsetAfter = 10, .birthAfter = 2,
         .locations = {{12, 20, 0}}},
        {.name = "bit 17: no location record, the record takes the arriving copy",
         .sFlags = Bit(17), .orderBy = 50, .idxAfter = 0, .locations = {}, .revived = true},
        {.name = "bit 17 in an out-of-order playback stays",
         .sFlags = Bit(17), .orderBy = 50, .outOfOrder = true, .flagsAfter = Bit(17), .idxAfter = 0,
         .locations = {}, .revived = true},
        {.name = "stored without own archive file: nothing moves, no location bit",
         .sAfile = kNoOwnAfile, .sOffset = 0, .idxAfter = 0, .locations = {}},
        {.name = "snapshot archive file of the deleting job keeps its copy out",
         .sFlags = Bit(30) | Bit(5), .sDeath = 2, .sAfile = kSnapAfile, .itemFlags = Bit(30),
         .flagsAfter = Bit(30) | Bit(5), .deathAfter = 2, .idxAfter = 0, .locations = {}},
        {.name = "a location record already present",
         .planted = {{12, 20, 0}}, .orderBy = 50, .afileAfter = 11, .offsetAfter = 10,
         .locations = {{12, 20, 0}}},
        {.name = "coming back from deletion",
         .sFlags = Bit(5) | Bit(6), .sDeath = 1, .orderBy = end1 + 100, .revived = true},
        {.name = "a deletion that stands stays",
         .sFlags = Bit(5), .sDeath = 2, .sOrderBy = 50, .orderBy = 100, .flagsAfter = Bit(5), .deathAfter = 2},
        {.name = "moving into the arriving job",
         .sBirth = kUncommittedImage, .image = 3, .birthAfter = 3, .revived = true},
        {.name = "deletion carried by the arriving item",
         .item = 2, .flagsAfter = Bit(6), .deathAfter = 2},
        {.name = "no item message: a placeholder folder becomes real, no deletion",
         .sFlags = Bit(0), .sIdx = IdxBit(5) | IdxBit(7), .itemFlags = Bit(0), .item = 0, .flagsAfter = Bit(0)},
        {.name = "the arriving copy loses: index bit 7 still goes",
         .sIdx = IdxBit(7), .orderBy = 50, .afileAfter = 11, .offsetAfter = 10, .locations = {{12, 20, 0}}},
        {.name = "first switch and extents",
         .setIdxBit3 = true, .itemFlags = Bit(28), .flagsAfter = 0, .idxAfter = IdxBit(1) | IdxBit(3)},
        {.name = "extents without the first switch",
         .sIdx = IdxBit(9), .itemFlags = Bit(28), .idxAfter = IdxBit(1) | IdxBit(8),
         .locations = {{11, 10, static_cast<uint16_t>(Bit(5))}}},
    };
    // Each case adds a fresh version on node 1, with ids 1, 2, 3 and so on in case order.
    uint64_t versionId = 0;
    for (const ShiftCase& c : cases) {
        SCOPED_TRACE(c.name);
        ++versionId;
        AddVersion(m_view, {.versionId = versionId, .nodeId = 1, .name = "f", .flags = c.sFlags, .idxFlags = c.sIdx,
                            .birthImage = c.sBirth, .deathImage = c.sDeath, .afileId = c.sAfile,
                            .orderBy = c.sOrderBy});
        VersionTableCursor stored = m_view.GetVersionTable().SearchByVersionId(versionId, TTableEqual);
        ASSERT_TRUE(stored.IsOK());
        // The fixture writes offset 0; give the stored copy its own.
        stored.SetOffset(c.sOffset);
        ASSERT_EQ(0, stored.UpdateRecord());
        for (const Loc& l : c.planted) AddLocation(m_view, versionId, l.afileId, l.flags, l.offset);

        BackupJobInfo job;
        // Playback order 1 is what the cases call out-of-order playback.
        job.SetPlaybackOrder(c.outOfOrder ? 1 : 0);
        m_view.SetJobInfo(&job);
        Indexing::IdxItem item;
        if (c.item == 2) item.mutable_metadata()->mutable_stub_and_deletion()->set_deleted_in_job(true);

        // Seeded with true so the expectations can tell whether the call set them.
        bool revived = true;
        bool afileFlag = true;
        // Fetched again after the offset update, so the call sees the record as written.
        stored = m_view.GetVersionTable().SearchByVersionId(versionId, TTableEqual);
        // On success the call returns the stored version's id; the unknown-archive-file test shows
        // it returns 0 on failure.
        const VERSIONTYPE result = m_view.ShiftVersionToLocationTableAndUpdateVersion(
            c.image, stored, c.afile, c.offset, c.orderBy, c.setIdxBit3, c.rules, c.itemFlags, revived, afileFlag,
            c.item == 0 ? nullptr : &item);
        m_view.SetJobInfo(nullptr);
        EXPECT_EQ(versionId, result);

        VersionTableCursor after = m_view.GetVersionTable().SearchByVersionId(versionId, TTableEqual);
        ASSERT_TRUE(after.IsOK());
        EXPECT_EQ(c.afileAfter, after.GetAfileId());
        EXPECT_EQ(c.offsetAfter, after.GetOffset());
        EXPECT_EQ(c.flagsAfter, after.GetFlags());
        EXPECT_EQ(c.birthAfter, after.GetBirthImage());
        EXPECT_EQ(c.deathAfter, after.GetDeathImage());
        EXPECT_EQ(c.idxAfter, after.GetIdxFlags());
        EXPECT_EQ(c.locations, Locations(versionId));
        // The location bit is set only where a location record exists.
        EXPECT_EQ(!Locations(versionId).empty(), (after.GetIdxFlags() & IdxBit(1)) != 0);
        EXPECT_EQ(c.revived, revived);
        EXPECT_EQ(c.afileFlag, afileFlag);
        const std::set<uint64_t> keys = ImageKeysOf(versionId);
        // c.imageKey says whether the arriving afile's key holds the version after the call.
        EXPECT_EQ(c.imageKey, keys.count(c.afile) == 1);
    }
}

// Archive file 99 is never registered. The call returns 0, reports no revival and leaves afileFlag
// as seeded, with no location row and the stored afile still 11.
TEST_F(FSViewShiftTest, AnUnknownArchiveFileFailsBeforeAnythingIsWritten) {
    AddVersion(m_view, {.versionId = 1, .nodeId = 1, .name = "f", .afileId = 11, .orderBy = 100});
    VersionTableCursor stored = m_view.GetVersionTable().SearchByVersionId(1, TTableEqual);
    bool revived = true;
    bool afileFlag = true;
    EXPECT_EQ(0u, m_view.ShiftVersionToLocationTableAndUpdateVersion(2, stored, 99, 5, 200, false, false, 0, revived,
                                                                     afileFlag, nullptr));
    EXPECT_FALSE(revived);
    EXPECT_TRUE(afileFlag);
    EXPECT_TRUE(Locations(1).empty());
    EXPECT_EQ(11u, m_view.GetVersionTable().SearchByVersionId(1, TTableEqual).GetAfileId());
}

}  // namespace
}  // namespace I2::Test
