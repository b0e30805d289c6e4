// Walks over sets of version ids, the highest ids in use, the newest version
// of a node that passes a test, and the two flag predicates.
#include <cstring>
#include <string>
#include <vector>

#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "platform/idxsrvutil/IndexDirManager.h"

namespace I2::Test {
namespace {

constexpr uint32_t Bit(uint32_t n) { return 1u << n; }

class FSViewVersionsTest : public FSViewFixture {
public:
    // Every test here writes straight into m_view's tables, so the view is created right after the
    // fixture has set up the common view.
    void SetUp() override {
        FSViewFixture::SetUp();
        CreateView();
    }
    // Writes one version record with name id 0, parent 0, no death image and zero sizes; the
    // 16-byte GUID holds the version id in its first eight bytes and zeros after.
    void Put(uint64_t versionId, uint32_t nodeId, uint64_t orderBy, uint32_t birth = 1, uint32_t flags = 0,
             uint16_t idxFlags = 0, uint32_t afileId = AfileOf(1)) {
        char guid[16] = {};
        memcpy(guid, &versionId, sizeof versionId);
        m_view.GetVersionTable().GetWriter()->SetValues(idxFlags, 0, birth, 0, nodeId, 0, versionId, orderBy, 0, 0, 0,
                                                        0, flags, afileId, 0, guid);
        ASSERT_EQ(0, m_view.GetVersionTable().AddRecord());
    }
    // Versions first..last, each of node id = version id.
    void PutRange(uint64_t first, uint64_t last) {
        // Indexing is suspended for the bulk add and the indexes are rebuilt once after the whole
        // range is in.
        ASSERT_EQ(0, m_view.GetVersionTable().SuspendIndexing());
        for (uint64_t id = first; id <= last; ++id) Put(id, static_cast<uint32_t>(id), 1);
        ASSERT_EQ(0, m_view.GetVersionTable().ResumeIndexingAndRebuild());
    }
    // The ids a walk visits; lookup (if given) overrides the mode after First.
    std::vector<uint64_t> Walk(ResultSet& set, int forceLookup = -1, bool* chosen = nullptr) {
        // `chosen` receives the mode First picked before any override; forceLookup 1 forces
        // look-ups, 0 forces the merge, -1 keeps First's choice.
        VersionTableIterator it;
        std::vector<uint64_t> ids;
        VersionTableCursor c = it.First(&set, &m_view.GetVersionTable());
        if (chosen != nullptr) *chosen = it.lookupMode;
        if (forceLookup >= 0) it.lookupMode = forceLookup == 1;
        // The walk ends when the cursor stops being OK; the check after it fails the test unless
        // it ended on TTableNoRecord rather than some other error.
        for (; c.IsOK(); it.Next(c)) ids.push_back(c.GetVersionId());
        EXPECT_EQ(static_cast<uint32_t>(TTableNoRecord), c.GetErrorCode());
        return ids;
    }
};

// Each expected list is built by inserting at the front, so the walk must yield ids from highest
// to lowest: {6, 7, 499, 511, 1094} walks as 1094, 511, 499, 7, 6.
TEST_F(FSViewVersionsTest, BothModesVisitTheSameRecords) {
    // Versions 6..499 and 511..1094: ids missing at the start, in the middle
    // and at the end of the sets below.
    PutRange(6, 499);
    PutRange(511, 1094);
    const std::vector<std::vector<uint64_t>> sets = {
        {1, 2, 3, 100, 200, 505, 700, 1099, 5000},
        {6, 7, 499, 511, 1094},
        {500, 501, 502},
        {1094},
        // Gaps both short and long between ids, some ids missing: a merge
        // steps over a few keys and seeks past many.
        {5, 299, 300, 498, 505, 520, 989, 990, 995, 1000, 1094},
    };
    for (const auto& ids : sets) {
        ResultSet set;
        std::vector<uint64_t> expected;
        for (uint64_t id : ids) {
            set.Add(id);
            if ((id >= 6 && id <= 499) || (id >= 511 && id <= 1094)) expected.insert(expected.begin(), id);
        }
        EXPECT_EQ(expected, Walk(set, 1)) << set.String();
        EXPECT_EQ(expected, Walk(set, 0)) << set.String();
    }
    // A large set (merge chosen) against the same set walked by look-ups.
    ResultSet big;
    std::vector<uint64_t> inTable;
    // Ids 1, 4, 7 … 1198 give 400 ids against 1078 records, a set large enough that First picks
    // the merge.
    for (uint64_t id = 1; id <= 1200; id += 3) {
        big.Add(id);
        if ((id >= 6 && id <= 499) || (id >= 511 && id <= 1094)) inTable.insert(inTable.begin(), id);
    }
    bool lookup = true;
    const std::vector<uint64_t> merged = Walk(big, -1, &lookup);
    EXPECT_FALSE(lookup);
    EXPECT_EQ(merged, Walk(big, 1));
    EXPECT_EQ(inTable, merged);

    // Both an empty set and no set at all end the walk at once with TTableNoRecord.
    ResultSet empty;
    VersionTableIterator it;
    EXPECT_EQ(static_cast<uint32_t>(TTableNoRecord), it.First(&empty, &m_view.GetVersionTable()).GetErrorCode());
    EXPECT_EQ(static_cast<uint32_t>(TTableNoRecord), it.First(nullptr, &m_view.GetVersionTable()).GetErrorCode());
}

// With 1024 records, 102 ids still get look-ups and 103 get the merge; a table of 1023 records
// gets look-ups even for a set naming every record.
TEST_F(FSViewVersionsTest, ModeSwitch) {
    struct Case {
        uint64_t records;
        uint64_t setSize;
        bool lookup;
    } cases[] = {{1023, 1023, true}, {1024, 102, true}, {1024, 103, false}, {1024, 1024, false}};
    // The table only grows across cases: `have` counts the records already written, so PutRange
    // adds just the missing ids.
    uint64_t have = 0;
    for (const Case& c : cases) {
        if (have < c.records) {
            PutRange(have + 1, c.records);
            have = c.records;
        }
        ResultSet set;
        for (uint64_t id = 1; id <= c.setSize; ++id) set.Add(id);
        // Starting from the opposite of the expected mode makes the check fail if Walk never
        // writes it.
        bool lookup = !c.lookup;
        const std::vector<uint64_t> ids = Walk(set, -1, &lookup);
        EXPECT_EQ(c.lookup, lookup) << c.records << " records, " << c.setSize << " ids";
        // Every id from 1 to setSize is in the table, so each one must be visited.
        EXPECT_EQ(c.setSize, ids.size());
    }
}

TEST_F(FSViewVersionsTest, UnreadableTableIsAnErrorNotAnEmptyWalk) {
    // A table object the host never opened counts all bits set, and the
    // largest-id fallback cannot read either: the walk must report the
    // store's error, not end as if the set had no records.
    PutRange(1, 2000);
    VersionTable unopened;
    // The record count of the never-opened table reads as UINT64_MAX.
    ASSERT_EQ(UINT64_MAX, unopened.GetRecordCount());
    for (uint64_t size : {5, 1500}) {
        ResultSet set;
        for (uint64_t id = 1; id <= size; ++id) set.Add(id);
        VersionTableIterator it;
        VersionTableCursor c = it.First(&set, &unopened);
        // Both the small and the large set are walked by look-ups on this table.
        EXPECT_TRUE(it.lookupMode) << size;
        EXPECT_FALSE(c.IsOK()) << size;
        EXPECT_NE(static_cast<uint32_t>(TTableNoRecord), c.GetErrorCode()) << size;
        EXPECT_NE(0u, c.GetErrorCode()) << size;
    }
}

TEST_F(FSViewVersionsTest, ListAndFileFormSetsVisitEveryId) {
    TempDir spill;
    // The spill directory gives a file-form set somewhere to write; it and the threshold are
    // restored at the end.
    IndexDirManager::Instance().SetIndexTempDir(spill.path());
    const int32_t saved = ResultSet::MEMORY_USE_THRESHOLD.load();
    PutRange(1, 2000);
    const std::vector<uint64_t> added = {700, 3, 1999, 2500, 40, 41, 1200, 5};
    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "file form" : "list form");
        // A memory threshold of 1 pushes the set into the file form; otherwise the saved threshold
        // keeps it a list.
        ResultSet::MEMORY_USE_THRESHOLD = file ? 1 : saved;
        ResultSet set;
        ASSERT_TRUE(set.markAsUnsorted(file ? 1000 : 10));
        ASSERT_EQ(file ? ResultSet::Form::File : ResultSet::Form::List, set.GetForm());
        for (uint64_t id : added) set.Add(id);
        std::vector<uint64_t> expected;
        // Unsorted sets are walked in the order ids were added, and 2500 has no record, so it is
        // dropped from the expected order.
        for (uint64_t id : added)
            if (id <= 2000) expected.push_back(id);
        EXPECT_EQ(expected, Walk(set));
    }
    ResultSet::MEMORY_USE_THRESHOLD = saved;
    IndexDirManager::Instance().SetIndexTempDir("");
}

// Both counts report the highest id in use: nodes 2 and 9 give 9, not 2, and the seven versions on
// node 3 add nothing to the node count.
TEST_F(FSViewVersionsTest, HighestIds) {
    EXPECT_EQ(0u, m_view.GetNumVersions());
    EXPECT_EQ(0u, m_view.GetNumNodes());
    for (uint64_t id = 1; id <= 7; ++id) Put(id, 3, id);
    AddNode(m_view, 2, std::string(16, 'a'));
    AddNode(m_view, 9, std::string(16, 'b'));
    EXPECT_EQ(7u, m_view.GetNumVersions());
    EXPECT_EQ(9u, m_view.GetNumNodes());
}

TEST_F(FSViewVersionsTest, LatestVersions) {
    constexpr uint32_t kDir = Bit(Indexing::FSITEM_DIRECTORY);
    constexpr uint16_t kFake = Bit(VersionIdxFlag::FAKE_FOLDER);
    constexpr uint16_t kDup = Bit(VersionIdxFlag::DUPLICATE_MARK);
    // Archive file 30 does not exist: version 13's usable copy is its
    // location record in archive file 12.
    Put(10, 60, 10, 1, kDir);
    // Versions of node 60: 10 (order 10, image 1, folder), 11 (order 20, image 2, fake folder,
    // archive file 12), 12 (order 20, image 1, file), 13 (order 30, image 3, duplicate mark,
    // archive file 30). Node 61 has only version 20 at order 5.
    Put(11, 60, 20, 2, kDir, kFake, AfileOf(2));
    Put(12, 60, 20, 1);  // a file, same OrderBy as 11
    Put(13, 60, 30, 3, 0, kDup | Bit(VersionIdxFlag::HAS_LOCATIONS), 30);
    AddLocation(m_view, 13, AfileOf(2), 0);
    Put(20, 61, 5, 1);
    Utils::BitMappedValue no30;  // admits only archive file 11
    no30.reset(40);
    no30.setId(AfileOf(1));

    // The fixture gives image i a GUID of sixteen bytes 0xA0 + i, so g1 to g3 name images 1 to 3
    // and gx names none.
    char g1[16], g2[16], g3[16], gx[16];
    memset(g1, 0xA1, 16);
    memset(g2, 0xA2, 16);
    memset(g3, 0xA3, 16);
    memset(gx, 0xEE, 16);
    const uint64_t kMax = UINT64_MAX;
    // Checked at once: a rewritten record lives only in the read buffer.
    auto check = [](const char* name, VersionTableCursor cursor, uint64_t expected, uint32_t afileAfter) {
        SCOPED_TRACE(name);
        if (expected == 0) {
            EXPECT_FALSE(cursor.IsOK());
            EXPECT_EQ(static_cast<uint32_t>(TTableNoRecord), cursor.GetErrorCode());
            return;
        }
        ASSERT_TRUE(cursor.IsOK());
        EXPECT_EQ(expected, cursor.GetVersionId());
        EXPECT_EQ(afileAfter, cursor.GetAfileId());
    };
    check("newest", m_view.GetLatestVersion(60, kMax), 13, 30);
    // A bound of 19 excludes orders 20 and 30, leaving version 10.
    check("order-by bound", m_view.GetLatestVersion(60, 19), 10, AfileOf(1));
    check("below every version: another node reached", m_view.GetLatestVersion(61, 4), 0, 0);
    check("node without versions", m_view.GetLatestVersion(62, kMax), 0, 0);
    check("subclient 2", m_view.GetLatestVersionForSubclient(60, g2, false, kMax), 11, AfileOf(2));
    check("subclient 3", m_view.GetLatestVersionForSubclient(60, g3, false, kMax), 13, 30);
    check("unknown subclient", m_view.GetLatestVersionForSubclient(60, gx, false, kMax), 0, 0);
    // Image 1 has versions 10 and 12; 12 is a file, so folder 10 is returned.
    check("non-fake folder: files and fakes passed over", m_view.GetLatestNonFakeVersionForSubclient(60, g1, kMax),
          10, AfileOf(1));
    check("non-fake folder: only a fake one", m_view.GetLatestNonFakeVersionForSubclient(60, g2, kMax), 0, 0);
    // Archive file 30 is not in the common view, so version 13 is kept and its cursor reports the
    // location's archive file 12.
    check("valid: location applied", m_view.GetLatestValidVersion(60, kMax, nullptr, false, false), 13, AfileOf(2));
    check("valid: keepVersionRecord", m_view.GetLatestValidVersion(60, kMax, nullptr, true, false), 13, 30);
    // Only archive file 11 is admitted: 13's location in 12 and version 11 in 12 are left out, so
    // version 12 in archive file 11 wins.
    check("valid: the bitmap leaves the location out", m_view.GetLatestValidVersion(60, kMax, &no30, false, false),
          12, AfileOf(1));
    check("valid flags: duplicate mark and fake passed over",
          m_view.GetLatestValidVersionWithValidFlags(60, kMax, nullptr, false, false), 12, AfileOf(1));
    // Under bound 15 only version 10 remains, and it is a folder.
    check("data version: folders passed over", m_view.GetLatestValidDataVersion(60, 15, nullptr), 0, 0);
    // Equal OrderBy: the search lands on one of the pair, the walk reaches
    // the other next.
    VersionTableCursor pair = m_view.GetLatestVersion(60, 20);
    ASSERT_TRUE(pair.IsOK());
    const uint64_t first = pair.GetVersionId();
    pair++;
    ASSERT_TRUE(pair.IsOK());
    EXPECT_EQ(std::set<uint64_t>({11, 12}), std::set<uint64_t>({first, pair.GetVersionId()}));
}

// Each case gets its own version on node 1 with order equal to its id; flag bits 0, 9 and 16 fail
// only the stubbing test, while flag bits 10, 12 and 17 and index bits 5 to 8 fail both.
TEST_F(FSViewVersionsTest, FlagPredicates) {
    struct Case {
        uint32_t flags;
        uint16_t idxFlags;
        bool validFlags;
        bool stubbable;
    } cases[] = {
        {0, 0, true, true},
        {Bit(10), 0, false, false},
        {Bit(17), 0, false, false},
        {Bit(12), 0, false, false},
        {0, Bit(5), false, false},
        {0, Bit(6), false, false},
        {0, Bit(7), false, false},
        {0, Bit(8), false, false},
        {Bit(9), 0, true, false},
        {Bit(16), 0, true, false},
        {Bit(0), 0, true, false},
        {Bit(13) | Bit(19), Bit(1) | Bit(9), true, true},
    };
    uint64_t id = 0;
    for (const Case& c : cases) {
        ++id;
        Put(id, 1, id, 1, c.flags, c.idxFlags);
        VersionTableCursor v = m_view.GetVersionTable().SearchByVersionId(id, TTableEqual);
        EXPECT_EQ(c.validFlags, FSView::isVersionWithValidFlags(v)) << c.flags << "/" << c.idxFlags;
        EXPECT_EQ(c.stubbable, FSView::isDataVersionSuitableForStubbing(v)) << c.flags << "/" << c.idxFlags;
    }
    // No record has id 999; both predicates answer false for a cursor that found nothing.
    VersionTableCursor none = m_view.GetVersionTable().SearchByVersionId(999, TTableEqual);
    EXPECT_FALSE(FSView::isVersionWithValidFlags(none));
    EXPECT_FALSE(FSView::isDataVersionSuitableForStubbing(none));
}

}  // namespace
}  // namespace I2::Test
