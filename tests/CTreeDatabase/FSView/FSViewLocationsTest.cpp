// Which copy of a version is usable, deletion, and the flag mapping between
// version and location records.
#include <cstring>
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "Utils/BitOps.h"

namespace I2::Test {
namespace {

// Builds a one-bit mask; n must stay below 32, because shifting a 32-bit value that far is
// undefined. For example, Bit(12) is 4096.
constexpr uint32_t Bit(uint32_t n) { return 1u << n; }

// One location record to attach to a test version: the archive file holding the copy, the offset
// inside it and the location flags. The cases add them in the order listed.
struct Loc {
    uint32_t afileId;
    uint64_t offset;
    uint16_t flags;
};

// Each test gets a new view plus seven archive file records whose flags make a copy in them usable
// or not. Versions are then written through PutVersion and read back through Version.
class FSViewLocationsTest : public FSViewFixture {
public:
    void SetUp() override {
        FSViewFixture::SetUp();
        CreateView();
        // Archive files of the cases: id, valid offset, flags, idx flags.
        AddAfile(5, 1000, 0, 0);
        AddAfile(9, 1000, 0, 0);
        // Archive file 20 has no valid offset. The cases show that it serves only when the version
        // carries bit 12.
        AddAfile(20, 1000, AfileFlag::NO_VALID_OFFSET, 0);
        // Archive file 21 is the one whose copy fails. Most cases use it as the version's own
        // location, which forces the check to read the location records.
        AddAfile(21, 1000, AfileFlag::INVALID, 0);
        AddAfile(22, 1000, 0, AfileIdxFlag::PRUNE_MARK);
        AddAfile(23, 1000, AfileFlag::AGED, 0);
        // Archive file 24's valid offset is only 10. The location at offset 11 in the "unusable
        // archive files skipped" case lies past it and is not chosen.
        AddAfile(24, 10, 0, 0);
    }

    // The archive file number is 1000 + id and the group is id * 2. So archive file 9 gets number
    // 1009 and group 18, which is what InfoFormAndBitmaps reads back from the info.
    void AddAfile(uint32_t afileId, uint64_t validOffset, uint32_t flags, uint16_t idxFlags) {
        m_common.GetArchiveFileTable()->GetWriter()->SetValues(idxFlags, afileId, 1000 + afileId, validOffset, 0,
                                                               afileId * 2, 7, 1, flags);
        // An ASSERT inside a helper returns only from the helper. The calling test goes on after a
        // failed add.
        ASSERT_EQ(0, m_common.GetArchiveFileTable()->AddRecord());
    }
    // A version with its own location and GUID bytes "G" + id.
    void PutVersion(uint64_t versionId, uint32_t afileId, uint64_t offset, uint32_t flags, uint16_t idxFlags,
                    uint32_t deathImage = 0) {
        char guid[16];
        // The first eight bytes are then overwritten with the version id in host byte order, so
        // only the last eight bytes keep the 'G' fill.
        memset(guid, 'G', sizeof guid);
        memcpy(guid, &versionId, sizeof versionId);
        // The record is born in image 1 with death image deathImage, under node 100 + versionId,
        // with OrderBy 1. A death image of 0 keeps it alive, as the Deletion case for version 1
        // expects.
        m_view.GetVersionTable().GetWriter()->SetValues(idxFlags, 0, 1, deathImage, 100 + versionId, 0, versionId,
                                                        1, 0, 0, 0, 0, flags, afileId, offset, guid);
        ASSERT_EQ(0, m_view.GetVersionTable().AddRecord());
    }
    // Each call returns a new cursor over the stored record. LocationChoice relies on this to
    // compare a cursor the check rewrote with what the table still holds.
    VersionTableCursor Version(uint64_t versionId) {
        return m_view.GetVersionTable().SearchByVersionId(versionId, TTableEqual);
    }
};

// One table over the choice of a copy: the version's own archive file first,
// then the best location record, and what the cursor record becomes.
TEST_F(FSViewLocationsTest, LocationChoice) {
    // HAS_LOCATIONS in the index flags is what lets the check read location records. The second
    // case shows that without it, a failing own copy is final even when a usable location exists.
    constexpr uint16_t kHas = Bit(VersionIdxFlag::HAS_LOCATIONS);
    // The fields hold the input version, its locations and the filter switches, then the expected
    // result and the cursor's archive file, offset and flags after the call.
    struct Case {
        const char* name;
        uint32_t afileId;  // own location (offset 5)
        uint32_t flags;
        uint16_t idxFlags;
        std::vector<Loc> locations;
        bool apply;
        bool stubDataOnly;
        bool expected;
        uint32_t afileAfter;  // of the cursor record afterwards
        uint64_t offsetAfter;
        uint32_t flagsAfter;
    };
    // These three version bits survive a takeover location unchanged. A stub data location clears
    // them, as StubDataReplacesTheGuid shows.
    const uint32_t stubBits = Bit(9) | Bit(16) | Bit(18);
    // Reading the third case as an example: the own copy in 21 fails, the locations are 5 at
    // offset 7 and 9 at offset 3. Archive file 9 wins despite its lower offset, so the archive
    // file ranks before the offset, and the cursor ends on 9/3. Offset decides only within one
    // archive file, as the fourth case's 9/8 shows.
    const std::vector<Case> cases = {
        {"own copy usable: no location read", 5, 0, kHas, {{1, 0, 0}}, true, false, true, 5, 5, 0},
        {"own copy fails, no location bit", 21, 0, 0, {{9, 0, 0}}, true, false, false, 21, 5, 0},
        {"archive files 5 and 9: 9 chosen", 21, 0, kHas, {{5, 7, 0}, {9, 3, 0}}, true, false, true, 9, 3, 0},
        {"one archive file at two offsets: the higher", 21, 0, kHas, {{9, 3, 0}, {9, 8, 0}}, true, false, true, 9,
         8, 0},
        {"location flag 1 never chosen", 21, 0, kHas, {{9, 3, Bit(LocationFlag::LOCATION_MARK)}}, true, false,
         false, 21, 5, 0},
        {"unusable archive files skipped", 21, 0, kHas, {{22, 3, 0}, {24, 11, 0}, {21, 3, 0}, {77, 0, 0}}, true,
         false, false, 21, 5, 0},
        {"no valid offset: refused without version bit 12", 20, 0, kHas, {}, true, false, false, 20, 5, 0},
        {"no valid offset: own copy with version bit 12", 20, Bit(12), kHas, {}, true, false, true, 20, 5, Bit(12)},
        {"no valid offset: location with version bit 12", 21, Bit(12), kHas, {{20, 4, 0}}, true, false, true, 20, 4,
         Bit(12)},
        {"failed-object location skipped", 21, Bit(10) | Bit(24), kHas,
         {{9, 3, Bit(LocationFlag::TAKEOVER_LOCATION) | Bit(LocationFlag::FAILED_OBJECT)}}, true, false, false, 21,
         5, Bit(10) | Bit(24)},
        {"location flag 3 sets bit 19, clears bit 10", 21, Bit(10) | stubBits, kHas,
         {{9, 3, Bit(LocationFlag::TAKEOVER_LOCATION)}}, true, false, true, 9, 3, Bit(19) | stubBits},
        {"apply off: cursor untouched", 21, 0, kHas, {{9, 3, 0}}, false, false, true, 21, 5, 0},
        {"stub data only skips plain records", 21, 0, kHas, {{9, 3, 0}}, true, true, false, 21, 5, 0},
        {"aged archive file still serves", 23, 0, kHas, {}, true, false, true, 23, 5, 0},
    };
    // Each of the fourteen cases writes a fresh version, numbered 1001 to 1014, so no case sees
    // another's records.
    uint64_t versionId = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++versionId;
        // Every version's own copy sits at offset 5, which is why 5 is the expected offset
        // whenever the cursor is left on its own location.
        PutVersion(versionId, c.afileId, 5, c.flags, c.idxFlags);
        for (const Loc& l : c.locations) AddLocation(m_view, versionId, l.afileId, l.flags, l.offset);
        // A null bitmap puts no limit on the archive files.
        LocationFilters filters(nullptr);
        // With this switch off, the check still answers but leaves the cursor untouched, as the
        // "apply off" case expects.
        filters.applyLocationToVersion = c.apply;
        filters.stubDataOnly = c.stubDataOnly;
        VersionTableCursor v = Version(versionId);
        ASSERT_TRUE(v.IsOK());
        // The call can rewrite the cursor's archive file, offset and flags to those of the chosen
        // copy. The next three lines check that.
        EXPECT_EQ(c.expected, m_view.HasValidLocation(v, filters));
        EXPECT_EQ(c.afileAfter, v.GetAfileId());
        EXPECT_EQ(c.offsetAfter, v.GetOffset());
        EXPECT_EQ(c.flagsAfter, v.GetFlags());
        // Nothing is stored: the table still holds the record as written.
        VersionTableCursor stored = Version(versionId);
        EXPECT_EQ(c.afileId, stored.GetAfileId());
    }
}

TEST_F(FSViewLocationsTest, InfoFormAndBitmaps) {
    constexpr uint16_t kHas = Bit(VersionIdxFlag::HAS_LOCATIONS);
    // The own copy lies in archive file 5 at offset 5, and the version has locations to fall back
    // on.
    PutVersion(1, 5, 5, 0, kHas);
    AddLocation(m_view, 1, 9, 0, 3);
    // The second location is a takeover copy in the same archive file 5 that the bitmap below
    // excludes, so it cannot be chosen either.
    AddLocation(m_view, 1, 5, Bit(LocationFlag::TAKEOVER_LOCATION), 7);
    // The bitmap leaves archive file 5 out: the own copy fails, 9 is chosen.
    Utils::BitMappedValue only9;
    // The bitmap is reset with size 30 before any id is set; setId then admits archive file 9
    // only.
    only9.reset(30);
    only9.setId(9);
    LocationRecordInfo info;
    VersionTableCursor v = Version(1);
    // The info is filled from the chosen location and its archive file record. Number 1009 and
    // group 18 come from AddAfile's 1000 + 9 and 9 * 2.
    EXPECT_TRUE(m_view.HasValidLocationRecord(info, v, LocationFilters(&only9)));
    EXPECT_EQ(9u, info.afileId);
    EXPECT_EQ(1009u, info.afileNumber);
    EXPECT_EQ(3u, info.offset);
    EXPECT_EQ(18u, info.aGroup);
    // A pre-filled info is the best so far: records below it stop the walk.
    LocationRecordInfo better;
    // Archive file id 10 ranks above 9, so neither location beats it. The call still reports
    // success and hands the info back unchanged.
    better.afileId = 10;
    EXPECT_TRUE(m_view.HasValidLocationRecord(better, v, LocationFilters(nullptr)));
    EXPECT_EQ(10u, better.afileId);

    // Every usable copy inside the filter?
    Utils::BitMappedValue only5;
    // Reset with only archive file 5 admitted; "none" below is reset with no id at all, and
    // "empty" is never reset.
    only5.reset(30);
    only5.setId(5);
    Utils::BitMappedValue none;
    none.reset(30);
    Utils::BitMappedValue empty;
    // With no bitmap, and with a bitmap never reset, every usable copy counts as inside the
    // filter.
    EXPECT_TRUE(m_view.AreAllValidLocationsInFilter(v, nullptr));
    EXPECT_TRUE(m_view.AreAllValidLocationsInFilter(v, &empty));
    EXPECT_FALSE(m_view.AreAllValidLocationsInFilter(v, &only5));  // the copy in 9
    EXPECT_FALSE(m_view.AreAllValidLocationsInFilter(v, &only9));  // the own copy in 5
    // An aged archive file does not count against the filter.
    PutVersion(2, 23, 5, 0, 0);
    // The aged record 23 holds the own copy. This version has no location records, so that copy is
    // the only one tested.
    VersionTableCursor aged = Version(2);
    EXPECT_TRUE(m_view.AreAllValidLocationsInFilter(aged, &none));

    // The extent form: no switches, no-valid-offset never serves.
    for (auto [afileId, expected] : std::vector<std::pair<uint32_t, bool>>{{5, true}, {20, false}, {21, false},
                                                                          {22, false}, {77, false}}) {
        // The extent is stored under the archive file id as its version id, with backup time 0, so
        // the search below finds exactly the record just added.
        AddExtent(m_view, afileId, afileId, afileId);
        CTreeTableBase* table = nullptr;
        // The extent table is reached by name through the view, then cast to its concrete type for
        // the keyed search.
        ASSERT_FALSE(m_view.GetTableRef("FSExtentTable", &table).IsError());
        FSExtentTableCursor extent =
            static_cast<FSExtentTable*>(table)->SearchByVersionIdBackupTime(afileId, 0, TTableEqual);
        ASSERT_TRUE(extent.IsOK());
        // Only archive file 5 serves: 20 lacks a valid offset and the extent form cannot allow it,
        // 21 is invalid, 22 carries the prune mark, and 77 has no archive file record.
        EXPECT_EQ(expected, m_view.HasValidLocation(extent, nullptr)) << afileId;
        // With only5 as the filter, archive file 5 still serves and every other one is refused.
        EXPECT_EQ(afileId == 5, m_view.HasValidLocation(extent, &only5)) << afileId;
    }
}

TEST_F(FSViewLocationsTest, StubDataReplacesTheGuid) {
    constexpr uint16_t kHas = Bit(VersionIdxFlag::HAS_LOCATIONS);
    // The version carries the three stub bits and bit 4. Only bit 4 is expected to be left after
    // the stub location is applied.
    const uint32_t flags = Bit(9) | Bit(16) | Bit(18) | Bit(4);
    // The own copy in 21 fails, so both versions are served from their location in archive file 9.
    PutVersion(1, 21, 5, flags, kHas);
    PutVersion(2, 21, 5, flags, kHas);
    // Version 1's location adds EXTENT_METADATA to STUB_DATA; version 2's is a stub location
    // alone.
    AddLocation(m_view, 1, 9, Bit(LocationFlag::STUB_DATA) | Bit(LocationFlag::EXTENT_METADATA), 3);
    AddLocation(m_view, 2, 9, Bit(LocationFlag::STUB_DATA), 3);
    char dataGuid[16];
    memset(dataGuid, 'D', sizeof dataGuid);
    // The stub record carries a data GUID of all 'D' bytes. Version 1 finds it below, while
    // version 2 finds no stub record.
    m_view.GetStubTable().GetWriter()->SetValues(0, 0, 1, dataGuid);
    ASSERT_EQ(0, m_view.GetStubTable().AddRecord());

    LocationFilters filters(nullptr);
    filters.includeIdxFlag9 = true;
    VersionTableCursor found = Version(1);
    ASSERT_TRUE(m_view.HasValidLocation(found, filters));
    uint64_t length = 0;
    // The cursor's GUID is replaced by the stub record's data GUID, not kept as the 'G'-filled one
    // PutVersion wrote.
    EXPECT_EQ(std::string(dataGuid, 16), std::string(found.GetVersionGuid(length), 16));
    // Applying the stub location clears bits 9, 16 and 18 and keeps bit 4.
    EXPECT_EQ(Bit(4), found.GetFlags());
    // The location's EXTENT_METADATA flag reappears as the version index flag of the same name on
    // the cursor.
    EXPECT_TRUE(Utils::TestBit(found.GetIdxFlags(), VersionIdxFlag::EXTENT_METADATA));

    // No stub record: still usable, the GUID becomes zero.
    VersionTableCursor missing = Version(2);
    ASSERT_TRUE(m_view.HasValidLocation(missing, filters));
    EXPECT_EQ(std::string(16, '\0'), std::string(missing.GetVersionGuid(length), 16));
    EXPECT_EQ(Bit(4), missing.GetFlags());
}

TEST_F(FSViewLocationsTest, Deletion) {
    // Image 4 is not committed.
    char guid[16] = {};
    // Image 4 is written with the IN_PROGRESS flag, starts at ImageStart(4) and ends 60 seconds
    // later.
    m_common.GetImageTable()->GetWriter()->SetValues(0, ImageFlag::IN_PROGRESS, 4, 104, ImageStart(4),
                                                     ImageStart(4) + 60, guid, 7);
    ASSERT_EQ(0, m_common.GetImageTable()->AddRecord());
    // Version 1 never dies, version 2 dies in the uncommitted image 4, and version 3 dies in image
    // 2.
    PutVersion(1, 5, 0, 0, 0, 0);
    PutVersion(2, 5, 0, 0, 0, 4);
    PutVersion(3, 5, 0, 0, 0, 2);
    Utils::BitMappedValue only1;
    // This image bitmap admits image 1 only, so version 3's death in image 2 lies outside it.
    only1.reset(10);
    only1.setId(1);
    struct Case {
        uint64_t versionId;
        const Utils::BitMappedValue* images;
        bool expected;
    } cases[] = {{1, nullptr, false}, {2, nullptr, false}, {3, nullptr, true}, {3, &only1, false}};
    for (const Case& c : cases) {
        VersionTableCursor v = Version(c.versionId);
        EXPECT_EQ(c.expected, m_view.IsDeletedVersion(v, c.images)) << c.versionId;
    }
}

TEST_F(FSViewLocationsTest, MarkedDeletedLeavesTheCallersCursor) {
    // Node 50: version 11 born in 1, deleted in 2; version 12 born in 2.
    auto put = [&](uint64_t id, uint32_t birth, uint32_t death, uint64_t orderBy) {
        char guid[16] = {};
        memcpy(guid, &id, sizeof id);
        m_view.GetVersionTable().GetWriter()->SetValues(0, 0, birth, death, 50, 0, id, orderBy, 0, 0, 0, 0, 0, 5, 0,
                                                        guid);
        ASSERT_EQ(0, m_view.GetVersionTable().AddRecord());
    };
    put(11, 1, 2, 10);
    put(12, 2, 0, 20);
    put(13, 3, 0, 5);  // another version of the node, later in id order
    // Bitmap a admits images 1 and 2, b admits image 1 only, and only3 admits images 2 and 3.
    Utils::BitMappedValue a;
    a.reset(5);
    a.setId(1);
    a.setId(2);
    Utils::BitMappedValue b;
    b.reset(5);
    b.setId(1);
    Utils::BitMappedValue only3;
    only3.reset(5);
    only3.setId(3);
    only3.setId(2);

    VersionTableCursor v = Version(11);
    // Under b the newest version born there is 11 itself, alive there.
    EXPECT_TRUE(m_view.IsMarkedDeletedVersion(v, -1, a, b));
    // The check moved its own search but restores the caller's cursor to version 11.
    EXPECT_EQ(11u, v.GetVersionId());
    // Stepping the restored cursor reaches 12, the next version in id order. This shows the
    // position, not just the record, was restored.
    v++;
    ASSERT_TRUE(v.IsOK());
    EXPECT_EQ(12u, v.GetVersionId());
    // Deleted under both: false.
    VersionTableCursor w = Version(11);
    // Version 11 dies in image 2, which both bitmaps admit, so it is deleted under both and the
    // answer is false.
    EXPECT_FALSE(m_view.IsMarkedDeletedVersion(w, -1, a, a));
    EXPECT_FALSE(m_view.IsMarkedDeletedVersion(w, 4, a, only3));
    // From orderBy 9 down only version 13 (born in 3) is born under bOnly3
    // and alive there; from orderBy 4 nothing is left.
    Utils::BitMappedValue aOnly2;
    // aOnly2 admits image 2 only and bOnly3 admits image 3 only. They are checked against the
    // OrderBy bounds of 9 and 4.
    aOnly2.reset(5);
    aOnly2.setId(2);
    Utils::BitMappedValue bOnly3;
    bOnly3.reset(5);
    bOnly3.setId(3);
    EXPECT_TRUE(m_view.IsMarkedDeletedVersion(w, 9, aOnly2, bOnly3));
    EXPECT_FALSE(m_view.IsMarkedDeletedVersion(w, 4, aOnly2, bOnly3));
    // After four calls, w still stands on version 11.
    EXPECT_EQ(11u, w.GetVersionId());
}

TEST_F(FSViewLocationsTest, Subclient) {
    PutVersion(1, 5, 0, 0, 0);  // born in image 1
    VersionTableCursor v = Version(1);
    char own[16];
    memset(own, 0xA1, sizeof own);
    char other[16];
    memset(other, 0xA2, sizeof other);
    // Version 1 is born in image 1. A GUID of all 0xA1 bytes is accepted for it, and one of all
    // 0xA2 bytes is refused.
    EXPECT_TRUE(m_view.IsVersionInSubclient(v, own));
    EXPECT_FALSE(m_view.IsVersionInSubclient(v, other));
}

TEST_F(FSViewLocationsTest, FlagMapping) {
    // Version to location: bit 24 gives location bit 1, bit 10 gives 2, and bit 19 gives 3. Other
    // version bits such as 9 are ignored, and location bits already set are never cleared.
    struct Case {
        uint32_t versionFlags;
        uint16_t locationBefore;
        uint16_t locationAfter;
    } toLocation[] = {
        {Bit(24), 0, Bit(1)},
        {Bit(10), 0, Bit(2)},
        {Bit(19), 0, Bit(3)},
        {0, Bit(2) | Bit(0), Bit(2) | Bit(0)},  // never clears
        {Bit(24) | Bit(10) | Bit(19) | Bit(9), 0, Bit(1) | Bit(2) | Bit(3)},
    };
    for (const Case& c : toLocation) {
        uint16_t location = c.locationBefore;
        // The location flags are updated in place through the reference.
        FSView::SetLocationFlagsFromVersion(c.versionFlags, location);
        EXPECT_EQ(c.locationAfter, location) << c.versionFlags;
    }
    // Location to version: bit 2 gives version bit 10, and bit 3 gives 19 while clearing 10.
    // Location bit 1 is not mapped back. With no location bits, both 10 and 19 are cleared and
    // unrelated version bits such as 0 stay.
    struct Back {
        uint32_t location;
        uint32_t before;
        uint32_t after;
    } toVersion[] = {
        {Bit(2), 0, Bit(10)},
        {Bit(3), Bit(10), Bit(19)},
        {Bit(1), Bit(24), Bit(24)},  // flag 1 not mapped back
        {0, Bit(10) | Bit(19) | Bit(0), Bit(0)},
    };
    for (const Back& c : toVersion) {
        uint32_t version = c.before;
        FSView::SetVersionFlagsFromLocation(c.location, version);
        EXPECT_EQ(c.after, version) << c.location;
    }
    // These are the version bits UpdateVersionFlags carries over, used below as a target with all
    // of them set.
    const uint32_t moved = Bit(19) | Bit(10) | Bit(30) | Bit(13);
    uint32_t target = Bit(0) | Bit(13);
    // Traced: target 0|13 with source 19|30|5 becomes 0|19|30. Bit 13 is cleared because the
    // source lacks it, bit 5 is not among the carried bits, and bit 0 is outside them, so it
    // stays.
    FSView::UpdateVersionFlags(Bit(19) | Bit(30) | Bit(5), target);
    EXPECT_EQ(Bit(0) | Bit(19) | Bit(30), target);
    target = moved;
    // A source with none of the carried bits clears every one of them from the target.
    FSView::UpdateVersionFlags(0, target);
    EXPECT_EQ(0u, target);
}

}  // namespace
}  // namespace I2::Test
