// Out-of-order renumbering: a node's ids ascend with its order-by again, the
// side records follow, and a failing version goes back to its old id.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"

namespace I2::Test {
namespace {

constexpr uint32_t Bit(uint32_t n) { return 1u << n; }
constexpr uint16_t IdxBit(uint32_t n) { return static_cast<uint16_t>(1u << n); }
constexpr uint32_t kNode = 7;

class FSViewRenumberTest : public FSViewFixture {
public:
    void SetUp() override {
        FSViewFixture::SetUp();
        CreateView();
    }
    void Version(uint64_t id, uint64_t orderBy, uint32_t flags = 0, uint16_t idxFlags = 0, uint32_t death = 0) {
        AddVersion(m_view, {.versionId = id, .nodeId = kNode, .parentId = 3, .name = "q.txt", .flags = flags,
                            .idxFlags = idxFlags, .birthImage = 1, .deathImage = death, .modTime = ImageStart(1),
                            .appSize = 4096, .afileId = AfileOf(1), .orderBy = orderBy});
    }
    // (order-by, id) of the node's versions in order-by order.
    std::vector<std::pair<uint64_t, uint64_t>> NodeVersions() {
        std::vector<std::pair<uint64_t, uint64_t>> all;
        for (VersionTableCursor c = m_view.GetVersionTable().SearchByNodeOrderBy(kNode, 0, TTableGreaterOrEqual);
             c.IsOK() && c.GetNodeId() == kNode; c++) {
            all.emplace_back(c.GetOrderBy(), c.GetVersionId());
        }
        return all;
    }
    std::vector<uint32_t> LocationAfiles(uint64_t versionId) {
        std::vector<uint32_t> all;
        for (LocationTableCursor c = m_view.GetLocationTable().SearchByVersionAfileOffset(versionId, 0, 0,
                                                                                          TTableGreaterOrEqual);
             c.IsOK() && c.GetVersionId() == versionId; c++) {
            all.push_back(c.GetAfileId());
        }
        return all;
    }
    size_t ExtentCount(uint64_t versionId) {
        CTreeTableBase* table = nullptr;
        EXPECT_FALSE(m_view.GetTableRef("FSExtentTable", &table).IsError());
        size_t n = 0;
        auto* extents = static_cast<FSExtentTable*>(table);
        for (FSExtentTableCursor c = extents->SearchByVersionIdBackupTime(versionId, 0, TTableGreaterOrEqual);
             c.IsOK() && c.GetVersionId() == versionId; c++) {
            ++n;
        }
        return n;
    }
    bool Has(MetaDataTable& t, uint64_t id) { return t.SearchByVersionId(id, TTableEqual).IsOK(); }
    bool Has(StubTable& t, uint64_t id) { return t.SearchByVersionId(id, TTableEqual).IsOK(); }
    // Version 1 (metadata, a location, a stub) renumbered to 5, whose stub
    // record cannot move: another stub record holds id 5.
    CKoError RenumberingBlockedByAStub() {
        Version(1, 20, Bit(9), IdxBit(1) | IdxBit(4));
        AddMetadata(m_view, 1, IdxMetadata::IdxMetaData());
        AddLocation(m_view, 1, AfileOf(2), 0);
        AddStub(m_view, 1);
        Cache().SetLastVersionId(4);
        AddStub(m_view, 5);
        return m_view.CheckAndHandleOutOfOrderVersions(kNode, 5, 9);
    }
    // The ids an accelerator holds under a numeric key, after a flush.
    std::set<uint64_t> IdsUnder(SearchAccelerator& accelerator, uint64_t key) {
        EXPECT_FALSE(m_view.FlushAccelerators().IsError());
        for (const auto& [k, ids] : Entries(accelerator)) {
            uint64_t value = 0;
            for (unsigned char ch : k) value = (value << 8) | ch;
            if (value == key) return ids;
        }
        return {};
    }
};

TEST_F(FSViewRenumberTest, LaterVersionsWithSmallerIdsGetFreshIdsInOrderByOrder) {
    Version(1, 10);
    Version(2, 20);
    Version(3, 30);
    Version(4, 5);  // S arrives late
    Cache().SetLastVersionId(4);
    ASSERT_FALSE(m_view.CheckAndHandleOutOfOrderVersions(kNode, 5, 4).IsError());
    using V = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ((V{{5, 4}, {10, 5}, {20, 6}, {30, 7}}), NodeVersions());

    // A version with exactly the new order-by is not renumbered, whatever its id.
    Version(8, 10);
    Cache().SetLastVersionId(8);
    ASSERT_FALSE(m_view.CheckAndHandleOutOfOrderVersions(kNode, 10, 8).IsError());
    EXPECT_EQ((V{{5, 4}, {10, 5}, {10, 8}, {20, 9}, {30, 10}}), NodeVersions());

    // Nothing ordered after it: no id drawn.
    ASSERT_FALSE(m_view.CheckAndHandleOutOfOrderVersions(kNode, 30, 10).IsError());
    EXPECT_EQ(10u, Cache().GetLastVersionId());
}

TEST_F(FSViewRenumberTest, AVersionWithoutANameIsRenumbered) {
    // A root folder's placeholder carries name id 0, the empty name: a late
    // version of the root renumbers it like any other.
    AddVersion(m_view, {.versionId = 1, .nodeId = kNode, .parentId = 0, .name = "", .flags = Bit(0),
                        .idxFlags = IdxBit(VersionIdxFlag::FAKE_FOLDER), .birthImage = 2, .modTime = ImageStart(2),
                        .afileId = AfileOf(2), .orderBy = 20});
    Version(2, 10, Bit(0));
    Cache().SetLastVersionId(2);
    CKoError err = m_view.CheckAndHandleOutOfOrderVersions(kNode, 10, 2);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    using V = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ((V{{10, 2}, {20, 3}}), NodeVersions());
    EXPECT_EQ(0u, m_view.GetVersionTable().SearchByVersionId(3, TTableEqual).GetNameId());
    // Keyed under its new id as its writer keyed it: the archive file and
    // times of a placeholder are not the folder's own.
    EXPECT_EQ(0u, IdsUnder(Cache().GetArchiveFileAccelerator(), AfileOf(2)).count(3));
}

TEST_F(FSViewRenumberTest, SideRecordsAndAcceleratorsFollowTheNewId) {
    // Deleted by image 2, with metadata, two locations, a stub and an extent.
    Version(1, 20, Bit(5) | Bit(9) | Bit(28), IdxBit(1) | IdxBit(4), 2);
    IdxMetadata::IdxMetaData metadata;
    metadata.mutable_owner()->mutable_owner_and_times()->set_creation_time(ImageStart(1));
    AddMetadata(m_view, 1, metadata);
    AddLocation(m_view, 1, AfileOf(2), 0);
    AddLocation(m_view, 1, AfileOf(3), 0);
    AddStub(m_view, 1);
    AddExtent(m_view, 100, 1, AfileOf(1));
    Cache().SetLastVersionId(1);
    ASSERT_FALSE(m_view.CheckAndHandleOutOfOrderVersions(kNode, 5, 9).IsError());

    EXPECT_TRUE(m_view.GetVersionTable().SearchByVersionId(2, TTableEqual).IsOK());
    EXPECT_FALSE(m_view.GetVersionTable().SearchByVersionId(1, TTableEqual).IsOK());
    EXPECT_TRUE(Has(m_view.GetMetaDataTable(), 2));
    EXPECT_FALSE(Has(m_view.GetMetaDataTable(), 1));
    EXPECT_EQ((std::vector<uint32_t>{AfileOf(2), AfileOf(3)}), LocationAfiles(2));
    EXPECT_TRUE(LocationAfiles(1).empty());
    EXPECT_TRUE(Has(m_view.GetStubTable(), 2));
    EXPECT_EQ(1u, ExtentCount(2));
    EXPECT_EQ(0u, ExtentCount(1));

    for (uint32_t afile : {AfileOf(1), AfileOf(2), AfileOf(3)}) {
        EXPECT_EQ(1u, IdsUnder(Cache().GetArchiveFileAccelerator(), afile).count(2)) << afile;
    }
    // Found by its deletion time (the deleting image's start) under the new id.
    EXPECT_EQ(1u, IdsUnder(Cache().GetDeletedTimeAccelerator(), ImageStart(2) / 3600).count(2));
    // A file with extents stays among its job's files with extents.
    EXPECT_EQ(1u, IdsUnder(Cache().GetPrefixImageIdNumKeyFileTypeAccelerator(), 1).count(2));
}

TEST_F(FSViewRenumberTest, AFailingUpdateTakesTheVersionBackToItsOldId) {
    CKoError err = RenumberingBlockedByAStub();
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Failed to change version Id in stub table [2]"));
    EXPECT_TRUE(m_view.GetVersionTable().SearchByVersionId(1, TTableEqual).IsOK());
    EXPECT_TRUE(Has(m_view.GetMetaDataTable(), 1));
    EXPECT_FALSE(Has(m_view.GetMetaDataTable(), 5));
    EXPECT_EQ(std::vector<uint32_t>{AfileOf(2)}, LocationAfiles(1));
    EXPECT_TRUE(LocationAfiles(5).empty());
    EXPECT_TRUE(Has(m_view.GetStubTable(), 1));
}

// The failed version's keys stay under the id drawn for it, which no version
// holds and which is the highest drawn. A cache built by the next open
// starts its counter at the highest stored version and draws that id again:
// the dirty marker outlives every flush of this cache, so that the open
// rebuilds the accelerators from the tables first.
TEST_F(FSViewRenumberTest, KeysOfAFailedRenumberingDoNotOutliveTheCache) {
    ASSERT_TRUE(RenumberingBlockedByAStub().IsError());
    EXPECT_EQ(1u, IdsUnder(Cache().GetArchiveFileAccelerator(), AfileOf(2)).count(5)) << "the failure left no keys";
    ASSERT_FALSE(Cache().Flush().IsError());
    EXPECT_TRUE(std::filesystem::exists(ViewPath() + "/.dirty"));

    ASSERT_FALSE(m_view.Close(true).IsError());
    DbViewProps settings;
    CKoError err = m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(1u, Cache().GetLastVersionId());
    for (auto& [name, accelerator] : Nine(Cache())) {
        for (const auto& [key, ids] : Entries(*accelerator)) EXPECT_EQ(0u, ids.count(5)) << name;
    }
}

TEST_F(FSViewRenumberTest, AFailingVersionUpdateTakesTheExtentsBack) {
    // Another node's version holds the id drawn next.
    Version(1, 20, Bit(28));
    AddExtent(m_view, 100, 1, AfileOf(1));
    AddExtent(m_view, 101, 1, AfileOf(2));
    Cache().SetLastVersionId(4);
    AddVersion(m_view, {.versionId = 5, .nodeId = kNode + 1, .name = "other", .orderBy = 1});
    CKoError err = m_view.CheckAndHandleOutOfOrderVersions(kNode, 5, 9);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Failed to change version Id in version table[2]"));
    EXPECT_EQ(2u, ExtentCount(1));
    EXPECT_EQ(0u, ExtentCount(5));
    EXPECT_EQ(kNode, m_view.GetVersionTable().SearchByVersionId(1, TTableEqual).GetNodeId());
}

TEST_F(FSViewRenumberTest, AFailingUndoReportsTheFirstError) {
    // A location of the new id blocks the second record going forward and
    // then, going back, the record that was there before.
    Version(1, 20, 0, IdxBit(1));
    AddLocation(m_view, 1, AfileOf(1), 0);
    AddLocation(m_view, 1, AfileOf(2), 0);
    Cache().SetLastVersionId(10);
    AddLocation(m_view, 11, AfileOf(2), 0);
    CKoError err = m_view.CheckAndHandleOutOfOrderVersions(kNode, 5, 20);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ErrorCode::kRenumberRevertFailed, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Failed to revert version id updates, err ["));
    EXPECT_NE(std::string::npos, err.AsString().find("Failed to change version Id in location table [2]"));
    EXPECT_TRUE(m_view.GetVersionTable().SearchByVersionId(1, TTableEqual).IsOK());
}

}  // namespace
}  // namespace I2::Test
