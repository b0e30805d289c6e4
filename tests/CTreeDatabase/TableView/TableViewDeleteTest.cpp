// Relations, deletion and latest versions of the extended flavour, over jobs
// of two subclients: jobs 1 and 2 back up application A, job 3 application B.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CTreeDatabase/TableView/TableViewTestUtil.h"
#include "platform/base/ErrorCodes.h"
#include "platform/msg/XRMessageBase.h"

namespace I2::Test {
namespace {

// Flag values these tests write into rows and expect back after deletion.
constexpr uint32_t kFolder = 0x1;
constexpr uint32_t kDeleted = 0x4;

// Application GUIDs: SetUp gives jobs 1 and 2 application A and job 3 application B.
const std::string kAppA = GuidText(0xA1);
const std::string kAppB = GuidText(0xB2);

class TableViewDeleteTest : public TableViewFixture {
public:
    void SetUp() override {
        TableViewFixture::SetUp();
        for (uint32_t job = 1; job <= 3; ++job) {
            // Each of the fixture's images 1 to 3 must already exist before its application GUID
            // is rewritten.
            ImageTableCursor c = m_common.GetImageTable()->SearchByImageId(job, TTableEqual);
            ASSERT_TRUE(c.IsOK());
            c.SetAppGuid(BinGuidStr_t(job == 3 ? kAppB : kAppA).data());
            ASSERT_EQ(0, c.UpdateRecord());
        }
        // With hyphens, as hosts send it.
        m_job.SetAppGUID(kAppA.substr(0, 8) + "-" + kAppA.substr(8, 4) + "-" + kAppA.substr(12));
    }

    // A version row written as is; returns its version id.
    VERSIONTYPE Version(NODETYPE node, NODETYPE parent, const std::string& name, uint32_t birth, uint64_t orderBy,
                        uint32_t flags, uint32_t death = 0) {
        const VERSIONTYPE id = ++m_lastVersion;
        const BinGuidStr_t guid(GuidText(static_cast<unsigned char>(id)));
        // Every row sits on archive file 1 at offset 0; birth and death are the second and third
        // values.
        m_view.GetDBVersionTable()->GetWriter()->SetValues(0, birth, death, node, parent, NameId(name), id, orderBy,
                                                          0, 0, 0, 0, flags, 1, 0, guid.data());
        EXPECT_EQ(0, m_view.GetDBVersionTable()->AddRecord());
        return id;
    }
    void Directory(NODETYPE node, NODETYPE parent, const std::string& path) {
        ASSERT_NE(0u, m_view.AddInDBDirTable(node, parent, path));
    }
    std::pair<uint32_t, uint32_t> FlagsAndDeath(VERSIONTYPE id) {
        // An EXPECT rather than an ASSERT, so a missing row is reported while the test goes on.
        DBVersionTableCursor c = m_view.GetDBVersionTable()->SearchByVersionId(id, TTableEqual);
        EXPECT_TRUE(c.IsOK());
        return {c.GetFlags(), c.GetDeathImage()};
    }

    // Collects the outputs that DeleteVersion writes through its reference parameters.
    struct Result {
        CKoError err;
        bool isFolder = false;
        uint32_t folders = 0, files = 0;
    };
    Result Delete(uint32_t job, NODETYPE node, bool folder) {
        Indexing::IdxItem item;
        // Only a folder delete sets the folder flag on the item; a file delete passes an empty
        // item.
        if (folder) item.mutable_table_version()->set_flags(kFolder);
        Result r;
        r.err = m_view.DeleteVersion(job, node, &item, r.isFolder, r.folders, r.files);
        return r;
    }

    VERSIONTYPE m_lastVersion = 0;
};

// Folder /F (node 5) holding files a and b and subfolder S (node 6), which
// holds file c; one version each, born in job 1.
struct Tree {
    // Version ids of folder F, files a and b, subfolder S and file c, as returned by Version.
    VERSIONTYPE f, a, b, s, c;
};
Tree MakeTree(TableViewDeleteTest& t) {
    // Directory rows for the two folders are written before any version rows.
    t.Directory(5, 0, "/F");
    t.Directory(6, 5, "/F/S");
    Tree tree;
    tree.f = t.Version(5, 0, "F", 1, 10, kFolder);
    tree.a = t.Version(11, 5, "a", 1, 10, 0);
    tree.b = t.Version(12, 5, "b", 1, 10, 0);
    tree.s = t.Version(6, 5, "S", 1, 10, kFolder);
    tree.c = t.Version(13, 6, "c", 1, 10, 0);
    return tree;
}

TEST_P(TableViewDeleteTest, DeleteVersionCases) {
    struct Case {
        const char* name;
        std::function<void(TableViewDeleteTest&)> run;
    };
    const Case cases[] = {
        {"a file",
         [](TableViewDeleteTest& t) {
             const Tree tree = MakeTree(t);
             // Job 2 deletes file a (node 11), and only that row is expected to change.
             const auto r = t.Delete(2, 11, false);
             ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
             EXPECT_FALSE(r.isFolder);
             EXPECT_EQ(0u, r.folders);
             EXPECT_EQ(1u, r.files);
             EXPECT_EQ(std::make_pair(kDeleted, 2u), t.FlagsAndDeath(tree.a));
             // The other four rows keep death 0, so deleting a file touches no sibling or parent.
             for (VERSIONTYPE other : {tree.f, tree.b, tree.s, tree.c}) {
                 EXPECT_EQ(0u, t.FlagsAndDeath(other).second);
             }
         }},
        {"a folder with two files and a subfolder holding one file",
         [](TableViewDeleteTest& t) {
             const Tree tree = MakeTree(t);
             // Deleting F counts 1 folder (S, not F itself) and 3 files (a, b and c). Folder rows
             // keep their folder flag, so they read 0x1 | 0x4 = 0x5.
             const auto r = t.Delete(2, 5, true);
             ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
             EXPECT_TRUE(r.isFolder);
             EXPECT_EQ(1u, r.folders);
             EXPECT_EQ(3u, r.files);
             for (VERSIONTYPE v : {tree.f, tree.s}) EXPECT_EQ(std::make_pair(kFolder | kDeleted, 2u), t.FlagsAndDeath(v));
             for (VERSIONTYPE v : {tree.a, tree.b, tree.c}) EXPECT_EQ(std::make_pair(kDeleted, 2u), t.FlagsAndDeath(v));
         }},
        {"a child named like its folder, and historical versions",
         [](TableViewDeleteTest& t) {
             t.Directory(5, 0, "/F");
             t.Version(5, 0, "F", 1, 10, kFolder);
             // A file named like its folder and two versions of node 15 (orders 5 and 20) are all
             // counted. That makes 3 files: each version is counted, not each node.
             const VERSIONTYPE same = t.Version(14, 5, "F", 1, 10, 0);
             const VERSIONTYPE old = t.Version(15, 5, "x", 1, 5, 0);
             const VERSIONTYPE newer = t.Version(15, 5, "x", 2, 20, 0);
             const auto r = t.Delete(2, 5, true);
             ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
             EXPECT_EQ(3u, r.files);
             for (VERSIONTYPE v : {same, old, newer}) EXPECT_EQ(std::make_pair(kDeleted, 2u), t.FlagsAndDeath(v));
         }},
        {"another subclient's rows are left alone",
         [](TableViewDeleteTest& t) {
             t.Directory(5, 0, "/F");
             t.Version(5, 0, "F", 1, 10, kFolder);
             const VERSIONTYPE mine = t.Version(11, 5, "a", 1, 10, 0);
             // Born in job 3, so it belongs to application B and stays untouched; only a is
             // counted.
             const VERSIONTYPE theirs = t.Version(12, 5, "b", 3, 10, 0);
             const auto r = t.Delete(2, 5, true);
             ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
             EXPECT_EQ(1u, r.files);
             EXPECT_EQ(std::make_pair(kDeleted, 2u), t.FlagsAndDeath(mine));
             EXPECT_EQ(std::make_pair(0u, 0u), t.FlagsAndDeath(theirs));
         }},
        {"the newest version of the subclient is the one marked",
         [](TableViewDeleteTest& t) {
             const VERSIONTYPE mine = t.Version(11, 5, "a", 1, 10, 0);
             // The newest version overall belongs to B, but the delete runs for A's subclient, so
             // A's older row at order 10 is the one marked.
             const VERSIONTYPE theirs = t.Version(11, 5, "a", 3, 20, 0);
             const auto r = t.Delete(2, 11, false);
             EXPECT_EQ(1u, r.files);
             EXPECT_EQ(std::make_pair(kDeleted, 2u), t.FlagsAndDeath(mine));
             EXPECT_EQ(std::make_pair(0u, 0u), t.FlagsAndDeath(theirs));
             // A node whose only version is another subclient's: nothing.
             t.Version(12, 5, "b", 3, 20, 0);
             // Node 12's only version belongs to B, so the delete succeeds and marks nothing.
             const auto none = t.Delete(2, 12, false);
             EXPECT_FALSE(none.err.IsError());
             EXPECT_EQ(0u, none.files);
         }},
        {"an already deleted row keeps its flags; its deletion moves to the new job",
         [](TableViewDeleteTest& t) {
             t.Directory(5, 0, "/F");
             t.Version(5, 0, "F", 1, 10, kFolder);
             // Already deleted in job 1 and carrying an extra flag bit. The expectation keeps its
             // flags as they are and moves only its death to job 2.
             const VERSIONTYPE gone = t.Version(11, 5, "a", 1, 10, kDeleted | 0x100, 1);
             const auto r = t.Delete(2, 5, true);
             EXPECT_EQ(1u, r.files);
             EXPECT_EQ(std::make_pair(kDeleted | 0x100, 2u), t.FlagsAndDeath(gone));
         }},
        {"a loop of directory rows ends",
         [](TableViewDeleteTest& t) {
             // F's parent is S and S's parent is F, so a walk upward or downward could go round
             // forever. The delete must still end and mark c.
             t.Directory(5, 6, "/F");
             t.Directory(6, 5, "/F/S");
             t.Version(5, 6, "F", 1, 10, kFolder);
             t.Version(6, 5, "S", 1, 10, kFolder);
             const VERSIONTYPE c = t.Version(13, 6, "c", 1, 10, 0);
             const auto r = t.Delete(2, 5, true);
             ASSERT_FALSE(r.err.IsError()) << r.err.AsString();
             EXPECT_EQ(std::make_pair(kDeleted, 2u), t.FlagsAndDeath(c));
             EXPECT_EQ(1u, r.files);
         }},
        {"no backup job, or an application GUID that is not one",
         [](TableViewDeleteTest& t) {
             const Tree tree = MakeTree(t);
             // A malformed application GUID and a job info without one both give kInvalidArgument.
             // a's row is checked afterwards to show that neither call wrote anything.
             t.m_job.SetAppGUID("not-a-guid");
             EXPECT_EQ(ErrorCode::kInvalidArgument, t.Delete(2, 11, false).err.GetErrNo());
             IndexingJobInfo plain;
             t.m_view.SetJobInfo(&plain);
             EXPECT_EQ(ErrorCode::kInvalidArgument, t.Delete(2, 11, false).err.GetErrNo());
             // Restored, so later cases run with the fixture's job.
             t.m_view.SetJobInfo(&t.m_job);
             EXPECT_EQ(std::make_pair(0u, 0u), t.FlagsAndDeath(tree.a));
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ResetView();
        // Each case starts from a fresh view, with application A in the plain unhyphenated form;
        // the invalid-GUID case overwrites it.
        m_job.SetAppGUID(kAppA);
        k.run(*this);
    }
}

TEST_P(TableViewDeleteTest, LatestVersions) {
    // Rows for nodes 3 and 12 bracket node 11's rows, so a search that strays onto a neighbour
    // shows up in the node-id check.
    Version(3, 1, "before", 1, 50, 0);  // another node's row below node 11's
    Version(11, 5, "a", 1, 10, 0);
    Version(11, 5, "a", 1, 20, kFolder);
    Version(11, 5, "a", 3, 30, 0);
    Version(12, 5, "z", 1, 0, 0);  // and one above
    const BinGuidStr_t a(kAppA), b(kAppB), none(GuidText(0x77));
    struct Case {
        const char* name;
        std::function<DBVersionTableCursor()> get;
        uint64_t orderBy;  // 0: invalid, 2002
    };
    // Node 11 has a file at order 10 (job 1, A), a folder at 20 (job 1, A) and a file at 30 (job
    // 3, B). At order 29 the latest row is the folder at 20. B's only version is at 30, so B
    // bounded by 29 finds nothing, and B has no folder version at all.
    const Case cases[] = {
        {"latest", [&] { return m_view.GetLatestVersion(11, UINT64_MAX); }, 30},
        {"at an order", [&] { return m_view.GetLatestVersion(11, 29); }, 20},
        {"below every version", [&] { return m_view.GetLatestVersion(11, 9); }, 0},
        {"subclient A, file", [&] { return m_view.GetLatestVersionForSubclient(11, a, false, UINT64_MAX); }, 10},
        {"subclient A, folder", [&] { return m_view.GetLatestVersionForSubclient(11, a, true, UINT64_MAX); }, 20},
        {"subclient B, file", [&] { return m_view.GetLatestVersionForSubclient(11, b, false, UINT64_MAX); }, 30},
        {"subclient B below its version", [&] { return m_view.GetLatestVersionForSubclient(11, b, false, 29); }, 0},
        {"subclient B, folder", [&] { return m_view.GetLatestVersionForSubclient(11, b, true, UINT64_MAX); }, 0},
        {"unknown subclient", [&] { return m_view.GetLatestVersionForSubclient(11, none, false, UINT64_MAX); }, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DBVersionTableCursor c = k.get();
        if (k.orderBy == 0) {
            EXPECT_FALSE(c.IsOK());
            // Cases that find nothing are expected to report exactly TTableNoRecord.
            EXPECT_EQ(uint32_t(TTableNoRecord), c.GetErrorCode());
        } else {
            ASSERT_TRUE(c.IsOK());
            // The node id confirms the cursor did not land on node 3 or node 12.
            EXPECT_EQ(11u, c.GetNodeId());
            EXPECT_EQ(k.orderBy, c.GetOrderBy());
        }
    }
}

// Entries of a relationship list: (column, dependant table, dependant
// column, name, type).
IdxMetadata::SalesforceRelationshipList List(std::initializer_list<std::vector<std::string>> entries) {
    IdxMetadata::SalesforceRelationshipList list;
    // Each entry must hold at least five strings, with the fifth parsed as a signed 64-bit number.
    for (const auto& e : entries) {
        IdxMetadata::SalesforceRelationshipData* d = list.add_relationships();
        d->set_column_name(e[0]);
        d->set_dependant_table_guid(e[1]);
        d->set_dependant_column_name(e[2]);
        d->set_relation_name(e[3]);
        d->set_relation_type(std::stoll(e[4]));
    }
    return list;
}

TEST_P(TableViewDeleteTest, AddDBRelations) {
    const std::string table = GuidText(0x31), other = GuidText(0x32);
    // The first relation type, 4294967298, is 2^32 + 2. The stored row later reads back 2.
    const auto list = List({{"AccountId", other, "Id", "Account", "4294967298"}, {"OwnerId", other, "Id", "Owner", "1"}});
    struct Case {
        const char* name;
        std::function<void(IdxMetadata::SalesforceRelationshipMetadata&)> fill;
        int sends;
        int code;      // of the last send
        uint64_t rows;  // afterwards
    };
    // In "the same table twice", two identical sends store 4 rows, so repeats are not merged. In
    // "a failing entry", the entry with "nothex" fails, while its sibling is still stored as the
    // one row.
    const Case cases[] = {
        {"sub-message", [&](auto& m) { *m.mutable_relationships() = list; }, 1, 0, 2},
        {"text form", [&](auto& m) { m.set_relationships_text(SerializeText(list)); }, 1, 0, 2},
        {"sub-message wins over text",
         [&](auto& m) {
             *m.mutable_relationships() = list;
             // Unparsable text alongside a filled sub-message; the expectation is success, so the
             // text is never read.
             m.set_relationships_text("garbage {");
         },
         1, 0, 2},
        {"neither", [](auto&) {}, 1, ErrorCode::kGeneralFailure, 0},
        {"unreadable text", [](auto& m) { m.set_relationships_text("relationships {"); }, 1,
         ErrorCode::kGeneralFailure, 0},
        {"the same table twice", [&](auto& m) { *m.mutable_relationships() = list; }, 2, 0, 4},
        {"a failing entry is reported, the others stored",
         [&](auto& m) {
             *m.mutable_relationships() =
                 List({{"A", "nothex", "Id", "Bad", "1"}, {"B", other, "Id", "Good", "1"}});
         },
         1, ErrorCode::kGeneralFailure, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ResetView();
        CKoError err;
        for (int i = 0; i < k.sends; ++i) {
            // A fresh message for each send, because a successful send clears the message.
            IdxMetadata::SalesforceRelationshipMetadata m;
            m.set_table_guid(table);
            k.fill(m);
            err = m_view.AddDBRelations(2, &m);
            if (!err.IsError()) {
                // After a successful send the message no longer has its table GUID.
                EXPECT_FALSE(m.has_table_guid());  // emptied
            }
        }
        // Only the last send's result is compared.
        EXPECT_EQ(k.code, err.IsError() ? err.GetErrNo() : 0) << err.AsString();
        EXPECT_EQ(k.rows, m_view.GetDBRelationsTable()->GetRecordCount());
    }
    // The stored row of the first entry.
    ResetView();
    IdxMetadata::SalesforceRelationshipMetadata m;
    m.set_table_guid(table);
    *m.mutable_relationships() = list;
    // Stores both entries of `list` for image 2 into the freshly reset table.
    ASSERT_FALSE(m_view.AddDBRelations(2, &m).IsError());
    const BinGuidStr_t tableBytes(table), otherBytes(other);
    DBRelationsTableCursor c =
        m_view.GetDBRelationsTable()->SearchByImageTableColumn(2, tableBytes.data(), 16, NameId("AccountId"), TTableEqual);
    ASSERT_TRUE(c.IsOK());
    uint64_t length = 0;
    EXPECT_TRUE(otherBytes == c.GetDependantTableGuid(length));
    EXPECT_EQ(NameId("Id"), c.GetDependantColumnNameId());
    EXPECT_EQ(2u, c.GetRelationType());
    EXPECT_STREQ("Account", c.GetRelationName());
    // A table GUID that is not one writes nothing.
    m.set_table_guid("xyz");
    *m.mutable_relationships() = list;
    // The table GUID is not hex, so the call fails with kInvalidArgument and the two rows stored
    // above stay the only ones.
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.AddDBRelations(2, &m).GetErrNo());
    EXPECT_EQ(2u, m_view.GetDBRelationsTable()->GetRecordCount());
}

// Only the extended flavour is instantiated, because these tests use version-table and relation
// calls.
INSTANTIATE_TEST_SUITE_P(Flavours, TableViewDeleteTest, ::testing::Values(true), FlavourName);

}  // namespace
}  // namespace I2::Test
