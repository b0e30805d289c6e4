// Version ingestion in both flavours: new versions, versions sent again
// (refreshed or rejected), items that lack what they need, metadata rows,
// and the detached row value that merges counts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CTreeDatabase/TableView/DBVersionTableCursorValue.h"
#include "CTreeDatabase/TableView/TableViewTestUtil.h"
#include "platform/base/ErrorCodes.h"

namespace I2::Test {
namespace {

class TableViewVersionsTest : public TableViewFixture {};

// Every add in this file uses this node under this parent, so the cases differ only in job, name
// and item.
constexpr NODETYPE kParent = 2;
constexpr NODETYPE kNode = 10;

// The item every case starts from: job 1, archive file 1, order 10.
ItemFields First() {
    ItemFields f;
    // Set although it equals the default, so every case that edits the GUID starts from a known
    // value.
    f.guid = GuidText(0xAA);
    // Each field gets a distinct value (flags 0x1, offset 111, counts 5, 1, 2, 3, owner "first"),
    // so the checks can tell which item's values reached the row.
    f.flags = 0x1;
    f.offset = 111;
    f.total = 5;
    f.modified = 1;
    f.deleted = 2;
    f.added = 3;
    f.metadata = "first";
    return f;
}

// What an add returns, in terms of the first item's version id.
enum Expect { FIRST_ID, NEXT_ID, ZERO };

struct AddCase {
    const char* name;
    // Cases marked this way are skipped in the plain flavour by the loop below.
    bool extendedOnly;
    bool afterFirst;              // the first item is added before this case's item
    std::function<void()> before; // runs after that
    uint32_t job;
    std::string itemName;
    ItemFields fields;
    bool otherFlavourItem;        // the item carries the other flavour's sub-message
    // The expected return per flavour, turned into a number by the comparison in the loop.
    Expect extended, plain;
    // What the version table and the metadata hold afterwards.
    std::function<void(VERSIONTYPE got)> check;
};

// Each case runs in a fresh, empty view, so no case sees rows, names or version ids left by
// another.
TEST_P(TableViewVersionsTest, AddVersionTable) {
    // Captured by reference, so the check lambdas read the value the loop sets for the current
    // case; it stays 0 when a case adds no first item.
    VERSIONTYPE firstId = 0;
    // Returns a copy of the first item with one case's edits applied.
    auto edited = [](const std::function<void(ItemFields&)>& edit) {
        ItemFields f = First();
        edit(f);
        return f;
    };
    // A rejected or failed add leaves the first row and its metadata as they were.
    auto firstUnchanged = [&](VERSIONTYPE) {
        const Row r = RowOf(firstId);
        EXPECT_EQ(firstId, r.versionId);
        EXPECT_EQ(10u, r.orderBy);
        EXPECT_EQ(1u, r.afile);
        EXPECT_EQ(111u, r.offset);
        EXPECT_EQ(0x1u, r.flags);
        // A count of one shows that the rejected item added no second row.
        EXPECT_EQ(1u, RowCount());
        EXPECT_EQ("first", MetadataOf(firstId));
    };
    // A refused item writes nothing, not even its name, and draws no id.
    auto nothingWritten = [&](VERSIONTYPE) {
        // Only the first item's row, when the case added one.
        EXPECT_EQ(firstId == 0 ? 0u : 1u, RowCount());
        uint32_t id = 0;
        // With the last argument false the call is expected to fail for a name never stored, so
        // success here means the refused add wrote "Lead".
        EXPECT_TRUE(m_view.GenerateBaseNameId("Lead", id, false).IsError()) << "the name is in the dictionary";
        // The first add drew firstId and the refused one drew nothing; e.g. with first id 1 the
        // next id is still 2.
        EXPECT_EQ(firstId + 1, Cache().GetNewVersionId());
    };

    const std::vector<AddCase> cases = {
        {"new version", false, false, nullptr, 1, "Account", First(), false, NEXT_ID, NEXT_ID,
         [&](VERSIONTYPE got) {
             const Row r = RowOf(got);
             // The birth image follows the job: job 1 here, and job 2 gives image 2 in the
             // other-job case.
             EXPECT_EQ(1u, r.image);
             EXPECT_EQ(kNode, r.node);
             EXPECT_EQ(kParent, r.parent);
             EXPECT_EQ(NameId("Account"), r.name);
             EXPECT_EQ(0x10u, r.idxFlags);  // bit 4: a metadata row exists
             EXPECT_EQ(0x1u, r.flags);
             // The row holds the archive file's id, not its number: number 100 is the first
             // archive row SetUp adds, id 1.
             EXPECT_EQ(1u, r.afile);
             EXPECT_EQ(111u, r.offset);
             EXPECT_EQ(10u, r.orderBy);
             EXPECT_EQ("first", MetadataOf(got));
             if (Extended()) {
                 DBVersionTableCursor c = m_view.GetDBVersionTable()->SearchByVersionId(got, TTableEqual);
                 EXPECT_EQ(5u, c.GetTotalCount());
                 EXPECT_EQ(1u, c.GetModifiedCount());
                 EXPECT_EQ(2u, c.GetDeletedCount());
                 EXPECT_EQ(3u, c.GetAddedCount());
                 // A new row has no death image yet.
                 EXPECT_EQ(0u, c.GetDeathImage());
                 uint64_t length = 0;
                 // The GUID text from GuidText(0xAA) is stored as 16 raw bytes, each 0xAA.
                 EXPECT_EQ(std::string(16, '\xAA'), std::string(c.GetVersionGuid(length), 16));
             }
         }},
        {"new version without metadata", false, false, nullptr, 1, "Account",
         edited([](ItemFields& f) { f.metadata.clear(); }), false, NEXT_ID, NEXT_ID,
         [&](VERSIONTYPE got) {
             // Without metadata, bit 4 stays clear and no metadata row is written.
             EXPECT_EQ(0u, RowOf(got).idxFlags);
             EXPECT_EQ("-", MetadataOf(got));
         }},
        {"same job, same order: refreshed", false, true, nullptr, 1, "Account",
         edited([](ItemFields& f) {
             // Number 200 is the second archive row, so the refreshed row should hold afile id 2.
             f.afileNumber = AfileNumber(2);
             f.offset = 222;
             f.flags = 0x4;
             f.total = 50;
             f.metadata = "second";
         }),
         false, FIRST_ID, FIRST_ID,
         [&](VERSIONTYPE got) {
             const Row r = RowOf(got);
             // Still one row: the refresh rewrites the first version's row instead of adding one.
             EXPECT_EQ(1u, RowCount());
             EXPECT_EQ(2u, r.afile);
             EXPECT_EQ(222u, r.offset);
             // The extended row keeps its flags; the plain one takes the new.
             EXPECT_EQ(Extended() ? 0x1u : 0x4u, r.flags);
             EXPECT_EQ("second", MetadataOf(got));
             if (Extended()) {
                 EXPECT_EQ(50u, m_view.GetDBVersionTable()->SearchByVersionId(got, TTableEqual).GetTotalCount());
             }
             // The refresh drew an id too.
             EXPECT_EQ(got + 2, Cache().GetNewVersionId());
         }},
        {"same job, larger order without metadata: refreshed", false, true, nullptr, 1, "Account",
         edited([](ItemFields& f) {
             // Order 11 is larger than the stored 10, so the item is taken as a refresh; its lack
             // of metadata is tested alongside.
             f.orderBy = 11;
             f.metadata.clear();
         }),
         false, FIRST_ID, FIRST_ID,
         [&](VERSIONTYPE got) {
             const Row r = RowOf(got);
             EXPECT_EQ(11u, r.orderBy);
             // The extended row keeps bit 4 from before, the plain row clears it; in both the old
             // metadata row stays and still reads "first".
             EXPECT_EQ(Extended() ? 0x10u : 0u, r.idxFlags);
             EXPECT_EQ("first", MetadataOf(got));
         }},
        {"same job, smaller order: rejected", false, true, nullptr, 1, "Account",
         edited([](ItemFields& f) {
             // Order 9 is below the stored 10, so the add returns the first id, and neither offset
             // 999 nor owner "rejected" may show up.
             f.orderBy = 9;
             f.offset = 999;
             f.metadata = "rejected";
         }),
         false, FIRST_ID, FIRST_ID, firstUnchanged},
        {"another job", false, true, nullptr, 2, "Account",
         edited([](ItemFields& f) {
             // Job 2 with archive number 200 (id 2), at a larger order than the first item.
             f.orderBy = 20;
             f.afileNumber = AfileNumber(2);
             f.metadata = "job2";
         }),
         // A version GUID is stored once; the tree holds one row per job.
         false, FIRST_ID, NEXT_ID,
         [&](VERSIONTYPE got) {
             if (Extended()) {
                 firstUnchanged(got);
                 return;
             }
             EXPECT_EQ(2u, RowCount());
             // Job 2's own row carries image 2, while the first row keeps its metadata.
             EXPECT_EQ(2u, RowOf(got).image);
             EXPECT_EQ("job2", MetadataOf(got));
             EXPECT_EQ("first", MetadataOf(firstId));
         }},
        {"version id already taken", false, true, [&] { Cache().SetLastVersionId(0); }, 1, "Contact",
         edited([](ItemFields& f) {
             // A new GUID and name, so the only clash is the version id: after SetLastVersionId(0)
             // the next id drawn is 1, which the first row already holds.
             f.guid = GuidText(0xBB);
             f.metadata = "collided";
         }),
         false, ZERO, ZERO, firstUnchanged},
        {"no sub-message of the flavour", false, true, nullptr, 1, "Lead", First(), true, ZERO, ZERO,
         nothingWritten},
        {"no version guid", true, true, nullptr, 1, "Lead", edited([](ItemFields& f) { f.guid.clear(); }), false,
         ZERO, ZERO, nothingWritten},
        {"version guid with a letter that is no hexadecimal digit", true, true, nullptr, 1, "Lead",
         edited([](ItemFields& f) { f.guid = std::string(31, 'a') + "g"; }), false, ZERO, ZERO, nothingWritten},
        {"version guid too short", true, true, nullptr, 1, "Lead", edited([](ItemFields& f) { f.guid = "abc"; }),
         false, ZERO, ZERO, nothingWritten},
        {"unknown archive file", false, true, nullptr, 1, "Lead", edited([](ItemFields& f) { f.afileNumber = 999; }),
         false, ZERO, ZERO, nothingWritten},
        {"no job information", false, true, [&] { m_view.SetJobInfo(nullptr); }, 1, "Lead", First(), false, ZERO,
         ZERO, nothingWritten},
        // The row keeps these unsigned: -1 would read as 2^64 - 1.
        {"negative data offset", false, true, nullptr, 1, "Lead", edited([](ItemFields& f) { f.offset = -1; }),
         false, ZERO, ZERO, nothingWritten},
        {"negative total count", true, true, nullptr, 1, "Lead", edited([](ItemFields& f) { f.total = -1; }), false,
         ZERO, ZERO, nothingWritten},
        {"negative modified count", true, true, nullptr, 1, "Lead", edited([](ItemFields& f) { f.modified = -2; }),
         false, ZERO, ZERO, nothingWritten},
        {"negative deleted count", true, true, nullptr, 1, "Lead", edited([](ItemFields& f) { f.deleted = -3; }),
         false, ZERO, ZERO, nothingWritten},
        {"negative added count", true, true, nullptr, 1, "Lead", edited([](ItemFields& f) { f.added = INT64_MIN; }),
         false, ZERO, ZERO, nothingWritten},
    };

    for (const AddCase& c : cases) {
        // Extended-only cases are skipped in the plain flavour.
        if (c.extendedOnly && !Extended()) continue;
        SCOPED_TRACE(c.name);
        // Closes the view, deletes its directory and creates and links a new one, so each case
        // starts empty.
        ResetView();
        // Cleared so cases without a first item compare against 0, where NEXT_ID means id 1.
        firstId = 0;
        if (c.afterFirst) {
            firstId = Add(1, "Account", kNode, kParent, First());
            ASSERT_NE(0u, firstId);
        }
        // Runs after the first add, so its change affects only this case's add.
        if (c.before) c.before();
        // For the other-flavour cases the item gets the sub-message of the flavour the view does
        // not use.
        Indexing::IdxItem item = MakeItem(c.otherFlavourItem ? !Extended() : Extended(), c.fields);
        const VERSIONTYPE got = m_view.AddVersion(c.job, c.itemName, kNode, kParent, &item, false, false);
        const Expect expect = Extended() ? c.extended : c.plain;
        // With firstId 1: FIRST_ID expects 1, NEXT_ID 2 and ZERO 0; without a first item NEXT_ID
        // expects 1.
        EXPECT_EQ(expect == FIRST_ID ? firstId : expect == NEXT_ID ? firstId + 1 : 0, got);
        c.check(got);
        // Puts back the job information that the "no job information" case clears.
        m_view.SetJobInfo(&m_job);
    }
}

TEST_P(TableViewVersionsTest, MetadataRowIsReplacedByLongerAndShorterBlobs) {
    const VERSIONTYPE id = Add(1, "Account", kNode, kParent, First());
    ASSERT_NE(0u, id);
    // A longer blob, then a much shorter one, then a longer one again, each written over the same
    // metadata row and read back.
    for (const std::string& owner : {std::string(5000, 'L'), std::string("s"), std::string(70000, 'M')}) {
        ItemFields f = First();
        f.metadata = owner;
        Indexing::IdxItem item = MakeItem(Extended(), f);
        // Called directly on an existing version id, it replaces that id's metadata row.
        CKoError err = m_view.AddDBMetadata(id, &item);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(owner, MetadataOf(id));
    }
    // An item without metadata writes none and keeps the stored row.
    Indexing::IdxItem bare = MakeItem(Extended(), ItemFields());
    EXPECT_FALSE(m_view.AddDBMetadata(id, &bare).IsError());
    EXPECT_EQ(std::string(70000, 'M'), MetadataOf(id));
    // The id after the first has no version row; the call still succeeds and leaves no metadata
    // row.
    EXPECT_FALSE(m_view.AddDBMetadata(id + 1, &bare).IsError());
    EXPECT_EQ("-", MetadataOf(id + 1));
}

TEST_P(TableViewVersionsTest, AFailedMetadataRowFailsTheAddButKeepsTheVersionRow) {
    // A metadata row for the id the add will draw, whose record cannot be
    // read: the add meets its key, and the update finds no row to rewrite.
    {
        DBMetaDataTable table;
        // Writes straight into the view's metadata table file, outside the view.
        ASSERT_EQ(0, table.Open(ViewPath() + "/DBMetadataTable", TTableAccessWrite));
        const std::string blob = "unreadable-metadata-row";
        // Key 1 is the version id the first add in a fresh view draws.
        ASSERT_FALSE(table.GetWriter()->SetValues(1, blob.c_str(), blob.size()).IsError());
        ASSERT_EQ(0, table.AddRecord());
        ASSERT_EQ(0, table.Close());
        // The view is closed before its table file is cut on disk.
        EXPECT_FALSE(m_view.Close(false).IsError());
        CutRecord(ViewPath() + "/DBMetadataTable.dat", blob, 12);
        DbViewProps settings;
        // Unlike Reopen, the open hands back the existing cache instead of nullptr.
        TableViewCache* cache = &Cache();
        ASSERT_FALSE(m_view.Open(ViewPath(), settings, DBMODE_WRITE, cache).IsError());
    }
    // The metadata step fails, so the add returns 0...
    EXPECT_EQ(0u, Add(1, "Account", kNode, kParent, First()));
    // ...yet the version row it wrote first, id 1, stays in the table.
    EXPECT_EQ(1u, RowOf(1).versionId);
    EXPECT_EQ(1u, RowCount());
}

// Runs each test in the suite twice, with false then true, named "Plain" and "Extended" by
// FlavourName.
INSTANTIATE_TEST_SUITE_P(Flavours, TableViewVersionsTest, ::testing::Bool(), FlavourName);

// ---- The detached row value ------------------------------------------------

class DBVersionTableCursorValueTest : public ::testing::Test {
protected:
    // The table is created on its own, without a view or cache.
    void SetUp() override { ASSERT_EQ(0, m_table.Create(m_dir.file("DBVersionTable"), TTableAccessWrite)); }

    void AddRow(uint64_t versionId, uint32_t flags, uint64_t total, uint64_t modified, uint64_t deleted,
                uint64_t added) {
        // The first GUID byte is the version id, so each row's GUID differs and can be checked.
        char guid[16] = {};
        guid[0] = static_cast<char>(versionId);
        // Row n gets node 50 + n, order 100 + n and offset 900 + n; the other fixed fields are idx
        // flags 0x10, birth 3, death 4, parent 6, name 7 and afile 8.
        m_table.GetWriter()->SetValues(0x10, 3, 4, 50 + uint32_t(versionId), 6, 7, versionId, 100 + versionId, total,
                                       modified, deleted, added, flags, 8, 900 + versionId, guid);
        ASSERT_EQ(0, m_table.AddRecord());
    }
    DBVersionTableCursor Row(uint64_t versionId) { return m_table.SearchByVersionId(versionId, TTableEqual); }

    TempDir m_dir;
    DBVersionTable m_table;
};

TEST_F(DBVersionTableCursorValueTest, CopiesMergesAndWritesBack) {
    AddRow(1, 0, 10, 1, 2, 3);
    AddRow(2, 0x8, 20, 4, 5, 6);  // bit 3: its total is not taken over
    AddRow(3, 0, 30, 7, 8, 9);

    DBVersionTableCursorValue value;
    DBVersionTableCursor first = Row(1);
    // Copies every column of row 1 and marks the value initialized.
    ASSERT_FALSE(value.CopyFromCursor(first).IsError());
    EXPECT_TRUE(value.initialized);
    EXPECT_EQ(0x10u, value.IdxFlags);
    EXPECT_EQ(3u, value.BirthImage);
    EXPECT_EQ(4u, value.DeathImage);
    EXPECT_EQ(51u, value.NodeId);
    EXPECT_EQ(6u, value.ParentNodeId);
    EXPECT_EQ(7u, value.NameId);
    EXPECT_EQ(1u, value.VersionId);
    EXPECT_EQ(101u, value.OrderBy);
    EXPECT_EQ(8u, value.AfileId);
    EXPECT_EQ(901u, value.Offset);
    EXPECT_EQ(1, value.VersionGuid[0]);

    DBVersionTableCursor second = Row(2);
    // Row 2 has bit 3 set, so its total 20 is not taken; the other counts are added: modified 1 +
    // 4 = 5, deleted 2 + 5 = 7, added 3 + 6 = 9.
    ASSERT_FALSE(value.UpdateValues(second).IsError());
    EXPECT_EQ(10u, value.TotalCount);
    EXPECT_EQ(5u, value.ModifiedCount);
    EXPECT_EQ(7u, value.DeletedCount);
    EXPECT_EQ(9u, value.AddedCount);
    DBVersionTableCursor third = Row(3);
    // Row 3 lacks bit 3, so its total 30 replaces 10 rather than adding to it; modified becomes 5
    // + 7 = 12, deleted 15, added 18.
    ASSERT_FALSE(value.UpdateValues(third).IsError());
    EXPECT_EQ(30u, value.TotalCount);
    EXPECT_EQ(12u, value.ModifiedCount);
    EXPECT_EQ(1u, value.VersionId);  // only the counts change

    // Written back over the first row, through a cursor that has moved on.
    first = Row(1);
    (void)Row(3).GetTotalCount();
    // Fills the first cursor's record with the merged value, which UpdateRecord then stores.
    ASSERT_FALSE(value.CopyToCursor(first).IsError());
    ASSERT_EQ(0, first.UpdateRecord());
    DBVersionTableCursor stored = Row(1);
    EXPECT_EQ(30u, stored.GetTotalCount());
    EXPECT_EQ(12u, stored.GetModifiedCount());
    EXPECT_EQ(15u, stored.GetDeletedCount());
    EXPECT_EQ(18u, stored.GetAddedCount());
    // Fields other than the counts keep row 1's values, such as offset 901.
    EXPECT_EQ(901u, stored.GetOffset());
    // Row 2 is untouched by the merge.
    EXPECT_EQ(20u, Row(2).GetTotalCount());
}

TEST_F(DBVersionTableCursorValueTest, RefusesAnUninitializedValueAndABadCursor) {
    AddRow(1, 0, 10, 1, 2, 3);
    // The exact message both refusing calls return.
    const char* kNotInitialized = "DB Version table cursor not valid or the CopyCursor not initialized";
    DBVersionTableCursorValue value;
    DBVersionTableCursor row = Row(1);
    // The same refusals are checked before any copy and again after a Reset.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "never copied" : "after Reset");
        CKoError err = value.CopyToCursor(row);
        EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
        EXPECT_EQ(kNotInitialized, err.GetMessage());
        err = value.UpdateValues(row);
        EXPECT_EQ(kNotInitialized, err.GetMessage());
        // The refused UpdateValues changes neither the value's count nor the stored row.
        EXPECT_EQ(0u, value.ModifiedCount);
        EXPECT_EQ(1u, Row(1).GetModifiedCount());
        ASSERT_FALSE(value.CopyFromCursor(row).IsError());
        // Reset clears only the initialized mark; the copied fields stay.
        value.Reset();
        EXPECT_FALSE(value.initialized);
        EXPECT_EQ(1u, value.ModifiedCount);  // Reset keeps the fields
        // Zeroed so the second round's check at the top reads 0 again.
        value.ModifiedCount = 0;
    }

    // No row has id 99, so this cursor is not valid.
    DBVersionTableCursor missing = Row(99);
    CKoError err = value.CopyFromCursor(missing);
    EXPECT_EQ("DB Version table cursor not valid", err.GetMessage());
    // The failed copy leaves the value uninitialized after the Reset above.
    EXPECT_FALSE(value.initialized);

    // A cursor of another table class (table version 0).
    DBTreeTable tree;
    ASSERT_EQ(0, tree.Create(m_dir.file("DBTreeTable"), TTableAccessWrite));
    tree.GetWriter()->SetValues(0, 1, 2, 3, 4, 0, 5, 0, 1, 0, 0);
    ASSERT_EQ(0, tree.AddRecord());
    // A tree-table cursor wrapped as a version-table cursor; its table version 0 differs from the
    // supported version 2.
    DBVersionTableCursor foreign(tree.SearchByVersion(5, TTableEqual));
    err = value.CopyFromCursor(foreign);
    EXPECT_EQ("Cursor's table version [0] not supported for CopyCursorValue. Supported version is [2]",
              err.GetMessage());
}

}  // namespace
}  // namespace I2::Test
