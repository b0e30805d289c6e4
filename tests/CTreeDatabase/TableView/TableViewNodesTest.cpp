// Nodes and the parent walk in both flavours: the directory rows, job-tree
// links and placeholder folder versions that the first item under a folder
// makes for a job, and what a repeated or refused AddNode leaves.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CTreeDatabase/TableView/TableViewTestUtil.h"
#include "Utils/DirectoryHash.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/PathUtil.h"

namespace I2::Test {
namespace {

// The IdxFlags value that marks a placeholder folder version; Placeholders keeps only rows whose
// flags equal it exactly, so a row carrying extra bits would not be counted.
constexpr uint16_t kPlaceholderIdxFlags = 0x20;

// Fixture for AddNode and the parent walk. Its helpers hide the two flavours' AddNode signatures
// and read back placeholders, directory parents and the per-job trees, so each test body reads the
// same in both flavours.
class TableViewNodesTest : public TableViewFixture {
public:
    // Turns a path into an object GUID with GetObjectGuid and '/' as delimiter; the tests
    // recompute a folder's GUID from its path and expect NodeExists to find the node the walk
    // made, so they rely on one path giving one GUID.
    static std::string Guid(const std::string& path) {
        std::string guid;
        GetObjectGuid(path, false, '/', guid);
        return guid;
    }

    // AddNode in the flavour's own form, archive file = job; objects are known
    // by the GUID of their path unless `objectGuid` says otherwise.
    CKoError AddNode(uint32_t job, const std::string& path, bool isFolder, NODETYPE& node, NODETYPE& parent,
                     uint32_t orderBy = 10, const std::string* objectGuid = nullptr) {
        // Splits the path into parent path and base name; for a top-level name such as "Top"
        // parentPath comes back empty, and the extended call then passes an empty parent GUID
        // instead of one computed from "".
        std::string parentPath, base;
        Utils::SplitParentBaseName(path, '/', parentPath, base);
        if (Extended()) {
            // The extended overload takes the object and parent GUIDs between the metadata string
            // and the delimiter; `job` fills both the job and the archive-file arguments, which is
            // why placeholders show afile equal to the job.
            return m_view.AddNode(job, job, orderBy, path, parentPath, "", objectGuid ? *objectGuid : Guid(path),
                                  parentPath.empty() ? "" : Guid(parentPath), '/', true, isFolder, node, parent);
        }
        // The plain overload has no GUID arguments; the other arguments match the extended call.
        return m_view.AddNode(job, job, orderBy, path, parentPath, "", '/', true, isFolder, node, parent);
    }
    // Adds a non-folder item and returns its node id, or 0 when AddNode failed; the failure is a
    // non-fatal expectation, so the calling test goes on and fails on the 0 it gets.
    NODETYPE AddItem(uint32_t job, const std::string& path, uint32_t orderBy = 10) {
        NODETYPE node = 0, parent = 0;
        CKoError err = AddNode(job, path, false, node, parent, orderBy);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return node;
    }

    // The placeholder versions of a node born in a job.
    std::vector<Row> Placeholders(NODETYPE node, uint32_t job) {
        std::vector<Row> rows;
        if (Extended()) {
            // Seeks to (node, orderBy 0) with greater-or-equal, which lands on the node's first
            // version; the loop ends at the first row of another node or at the table's end.
            DBVersionTableCursor c = m_view.GetDBVersionTable()->SearchByNodeOrderBy(node, 0, TTableGreaterOrEqual);
            for (; c.IsOK() && c.GetNodeId() == node; c++) {
                // Keeps only rows born in `job` with exactly the placeholder flags, so the node's
                // real versions and the placeholders made for other jobs are left out.
                if (c.GetBirthImage() == job && c.GetIdxFlags() == kPlaceholderIdxFlags) rows.push_back(RowOf(c.GetVersionId()));
            }
        } else {
            // The plain flavour keeps versions in the tree table, found by node; there the job is
            // the row's image id.
            DBTreeTableCursor c = m_view.GetDBTreeTable()->SearchByNode(node, TTableGreaterOrEqual);
            for (; c.IsOK() && c.GetNodeId() == node; c++) {
                if (c.GetImageId() == job && c.GetIdxFlags() == kPlaceholderIdxFlags) rows.push_back(RowOf(c.GetVersionId()));
            }
        }
        return rows;
    }
    // ParentNodeId of a node's directory row; -1 when it has none.
    int64_t DirectoryParent(NODETYPE node) {
        // An exact search on the node id; returning -1 tells "no directory row" apart from a
        // top-level row, whose parent is 0.
        DBDirectoryTableCursor c = m_view.GetDBDirectoryTable()->SearchByNodeId(node, TTableEqual);
        return c.IsOK() ? int64_t(c.GetParentNodeId()) : -1;
    }
    // The per-job directory trees held in the view's cache; NodeExists and GetParentNodeId are
    // asked by (job, node).
    DirTreeCache& Trees() { return *Cache().GetDirTreeCache(); }
    uint64_t DirectoryRows() { return m_view.GetDBDirectoryTable()->GetRecordCount(); }
};

TEST_P(TableViewNodesTest, FirstItemOfAJobMakesEachAncestorOnceForThatJob) {
    // Order 40 is copied into every placeholder the walk makes, which the loop below checks.
    const NODETYPE item = AddItem(1, "/A/B/C/item", 40);
    ASSERT_NE(0u, item);
    const NODETYPE a = m_view.DBDirectoryExists("/A");
    const NODETYPE b = m_view.DBDirectoryExists("/A/B");
    const NODETYPE c = m_view.DBDirectoryExists("/A/B/C");
    ASSERT_TRUE(a != 0 && b != 0 && c != 0);
    // Three rows, for /A, /A/B and /A/B/C; the item itself gets no directory row.
    EXPECT_EQ(3u, DirectoryRows());
    struct Case {
        NODETYPE node, parent;
        const char* name;
    };
    // Checked from the deepest folder upward; /A is top level, so its parent is 0 in the directory
    // table, in job 1's tree and in its placeholder.
    const Case chain[] = {{c, b, "C"}, {b, a, "B"}, {a, 0, "A"}};
    for (const Case& k : chain) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(int64_t(k.parent), DirectoryParent(k.node));
        EXPECT_TRUE(Trees().NodeExists(1, k.node));
        EXPECT_EQ(k.parent, Trees().GetParentNodeId(1, k.node));
        const std::vector<Row> fake = Placeholders(k.node, 1);
        ASSERT_EQ(1u, fake.size());
        // Each placeholder carries flags 1, its folder's parent and base-name id, the job's
        // archive file, the item's order 40 and offset 0.
        EXPECT_EQ(1u, fake[0].flags);
        EXPECT_EQ(k.parent, fake[0].parent);
        EXPECT_EQ(NameId(k.name), fake[0].name);
        EXPECT_EQ(1u, fake[0].afile);
        EXPECT_EQ(40u, fake[0].orderBy);
        EXPECT_EQ(0u, fake[0].offset);
    }
    // Snapshot of the version rows so far, to show the later adds make only the rows they need.
    const uint64_t rows = RowCount();

    // A second item of the same job, and one in a sibling folder, reuse them.
    AddItem(1, "/A/B/C/item2", 41);
    // AddNode for an item writes no version row of its own, and the three folders already have job
    // 1's placeholders, so the count does not move.
    EXPECT_EQ(rows, RowCount());
    EXPECT_EQ(3u, DirectoryRows());
    // Only D is new on this walk: it gets one directory row under B and one placeholder, while A
    // and B are reused.
    const NODETYPE d = [&] {
        AddItem(1, "/A/B/D/item", 42);
        return m_view.DBDirectoryExists("/A/B/D");
    }();
    EXPECT_EQ(rows + 1, RowCount());  // D's placeholder only
    EXPECT_EQ(int64_t(b), DirectoryParent(d));

    // Another job walks the same folders again, for itself.
    AddItem(2, "/A/B/C/item", 50);
    for (const Case& k : chain) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(1u, Placeholders(k.node, 2).size());
        EXPECT_TRUE(Trees().NodeExists(2, k.node));
    }
    EXPECT_EQ(4u, DirectoryRows());
}

TEST_P(TableViewNodesTest, AFolderTheWalkMadeKeepsItsNodeWhenItsOwnItemArrives) {
    // The item's walk creates /A and /A/B before either arrives as an item of its own.
    NODETYPE item = 0, itemParent = 0;
    ASSERT_FALSE(AddNode(1, "/A/B/C/item", false, item, itemParent).IsError());
    const NODETYPE a = m_view.DBDirectoryExists("/A");
    const NODETYPE b = m_view.DBDirectoryExists("/A/B");
    ASSERT_TRUE(a != 0 && b != 0);
    const uint64_t dirs = DirectoryRows();
    // /A arrives as the parent of /A/B, then /A/B and /A as items.
    NODETYPE bNode = 0, bParent = 0, aNode = 0, aParent = 0;
    // /A/B arriving as a folder must come back with the node the walk gave it and /A as parent,
    // with no new directory row.
    ASSERT_FALSE(AddNode(1, "/A/B", true, bNode, bParent).IsError());
    ASSERT_FALSE(AddNode(1, "/A", true, aNode, aParent).IsError());
    EXPECT_EQ(b, bNode);
    EXPECT_EQ(a, bParent);
    EXPECT_EQ(a, aNode);
    EXPECT_EQ(dirs, DirectoryRows());
    EXPECT_EQ(int64_t(a), DirectoryParent(b));
    // The rest needs node rows and object GUIDs, which only the extended flavour has.
    if (!Extended()) return;
    // The walk registered each folder's node under the GUID of its path, so an item that arrives
    // later with that GUID finds the same node.
    EXPECT_EQ(a, m_view.NodeExists(BinGuidStr_t(Guid("/A"))));
    EXPECT_EQ(b, m_view.NodeExists(BinGuidStr_t(Guid("/A/B"))));

    // Deleting /A reaches the item below it.
    auto fields = [](unsigned char guid, uint32_t flags) {
        ItemFields f;
        f.guid = GuidText(guid);
        f.flags = flags;
        return f;
    };
    const VERSIONTYPE itemVersion = Add(1, "item", item, itemParent, fields(1, 0));
    ASSERT_NE(0u, Add(1, "B", bNode, bParent, fields(2, 1)));
    ASSERT_NE(0u, Add(1, "A", aNode, aParent, fields(3, 1)));
    m_job.SetAppGUID(GuidText(0));  // the jobs' subclient
    Indexing::IdxItem deletion;
    deletion.mutable_table_version()->set_flags(1);
    bool isFolder = false;
    uint32_t folders = 0, files = 0;
    // Deleting /A's version in job 2 walks down through B to the item; the outputs count what was
    // reached, and exactly one file is expected.
    ASSERT_FALSE(m_view.DeleteVersion(2, aNode, &deletion, isFolder, folders, files).IsError());
    EXPECT_EQ(1u, files);
    // Masks with 4 so only that bit of the item's flags is checked, whatever other bits the
    // deletion leaves.
    EXPECT_EQ(4u, RowOf(itemVersion).flags & 4u);
}

TEST_P(TableViewNodesTest, AddNodeCases) {
    struct Case {
        const char* name;
        std::function<void(TableViewNodesTest&)> run;
    };
    // Each case is a lambda on the fixture; the loop below resets the view before each one, so no
    // case sees another's rows.
    const Case cases[] = {
        {"existing node is reported and left alone",
         [](TableViewNodesTest& t) {
             NODETYPE folder = 0, parent = 0, again = 0, again2 = 0;
             ASSERT_FALSE(t.AddNode(1, "/A/F", true, folder, parent).IsError());
             EXPECT_TRUE(t.Trees().NodeExists(1, folder));
             const uint64_t rows = t.RowCount(), dirs = t.DirectoryRows();
             // A repeat AddNode of an existing folder in another job succeeds and returns the same
             // node and parent.
             ASSERT_FALSE(t.AddNode(2, "/A/F", true, again, again2).IsError());
             EXPECT_EQ(folder, again);
             EXPECT_EQ(parent, again2);
             // Job 2's tree lacks the folder: no link is made for it here...
             EXPECT_FALSE(t.Trees().NodeExists(2, folder));
             EXPECT_EQ(dirs, t.DirectoryRows());
             // ...but the first child in job 2 makes the walk add it.
             EXPECT_TRUE(t.Placeholders(folder, 2).empty());
             t.AddItem(2, "/A/F/x");
             EXPECT_TRUE(t.Trees().NodeExists(2, folder));
             EXPECT_EQ(1u, t.Placeholders(folder, 2).size());
             EXPECT_LT(rows, t.RowCount());
         }},
        {"empty parent does no parent work",
         [](TableViewNodesTest& t) {
             // Parent is preset to 7 to show that AddNode writes 0 into it for a top-level node.
             NODETYPE node = 0, parent = 7;
             ASSERT_FALSE(t.AddNode(1, "Top", true, node, parent).IsError());
             EXPECT_NE(0u, node);
             EXPECT_EQ(0u, parent);
             // A top-level folder gets only its directory row, with parent 0, and no version or
             // placeholder row.
             EXPECT_EQ(0u, t.RowCount());
             EXPECT_EQ(1u, t.DirectoryRows());
             EXPECT_EQ(0, t.DirectoryParent(node));
         }},
        {"parents whose paths share a hash stay apart",
         [](TableViewNodesTest& t) {
             // The two paths hash alike under the case-sensitive rule, as asserted next; x and y
             // must still land under their own parent, so parents are told apart by path text, not
             // by hash.
             const std::string a = "/org/599430bd25", b = "/org/f7633dd321";
             ASSERT_EQ(Utils::GetHashForDirectory(a, true), Utils::GetHashForDirectory(b, true));
             t.AddItem(1, a + "/x/item");
             t.AddItem(1, b + "/y/item");
             const NODETYPE na = t.m_view.DBDirectoryExists(a), nb = t.m_view.DBDirectoryExists(b);
             ASSERT_TRUE(na != 0 && nb != 0);
             EXPECT_NE(na, nb);
             EXPECT_EQ(int64_t(na), t.DirectoryParent(t.m_view.DBDirectoryExists(a + "/x")));
             EXPECT_EQ(int64_t(nb), t.DirectoryParent(t.m_view.DBDirectoryExists(b + "/y")));
         }},
        {"a NUL byte in the path or the parent path is refused before anything is written",
         [](TableViewNodesTest& t) {
             NODETYPE item = 0, parent = 0;
             ASSERT_FALSE(t.AddNode(1, "/A/B/item", false, item, parent).IsError());
             const uint64_t rows = t.RowCount(), dirs = t.DirectoryRows();
             const uint64_t nodes = t.Extended() ? t.m_view.GetDBNodeTable()->GetRecordCount() : 0;
             // Explicit lengths keep the embedded NUL bytes, which the const char* constructor
             // would cut short; the first string has one in its base name, the second in a parent
             // component.
             for (const std::string& path : {std::string("/A/B/it\0em", 11), std::string("/A/x\0y/item", 12)}) {
                 NODETYPE node = 0, p = 0;
                 // Each is refused with kInvalidArgument and node left 0; the counts taken before
                 // show that no version, directory or node row was written.
                 EXPECT_EQ(ErrorCode::kInvalidArgument, t.AddNode(1, path, true, node, p).GetErrNo());
                 EXPECT_EQ(0u, node);
             }
             EXPECT_EQ(rows, t.RowCount());
             EXPECT_EQ(dirs, t.DirectoryRows());
             if (t.Extended()) {
                 EXPECT_EQ(nodes, t.m_view.GetDBNodeTable()->GetRecordCount());
             }
         }},
        {"a directory row that cannot be added fails the walk",
         [](TableViewNodesTest& t) {
             // With the directory table closed, the walk's first fake directory entry cannot be
             // added and AddNode reports that failure as kInvalidArgument with its own message.
             t.m_view.GetDBDirectoryTable()->Close();
             NODETYPE node = 0, parent = 0;
             CKoError err = t.AddNode(1, "/A/B/item", false, node, parent);
             EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo()) << err.AsString();
             EXPECT_NE(std::string::npos, err.GetMessage().find("Failed to add fake entry in dbdirectory table"))
                 << err.AsString();
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Starts each case from an empty, freshly made view.
        ResetView();
        k.run(*this);
    }
}

TEST_P(TableViewNodesTest, GuidsOfObjects) {
    if (!Extended()) {
        // The plain flavour keeps no object GUIDs.
        EXPECT_EQ(0u, m_view.NodeExists(BinGuidStr_t(GuidText(1))));
        return;
    }
    const BinGuidStr_t guid(GuidText(1));
    // The one-argument AddNode makes a node row for an object GUID or returns the node it already
    // has; the second call below returns the same node and adds no row.
    const NODETYPE node = m_view.AddNode(guid);
    ASSERT_NE(0u, node);
    EXPECT_EQ(node, m_view.NodeExists(guid));
    EXPECT_EQ(node, m_view.AddNode(guid));
    EXPECT_EQ(1u, m_view.GetDBNodeTable()->GetRecordCount());
    EXPECT_EQ(0u, m_view.NodeExists(BinGuidStr_t(GuidText(2))));

    // A GUID text that is not 32 hexadecimal digits writes nothing.
    const std::string bad[] = {"", "xyz", GuidText(3).substr(1), GuidText(3) + "0"};
    for (const std::string& text : bad) {
        for (const bool asParent : {false, true}) {
            SCOPED_TRACE(text + (asParent ? " as parent" : " as object"));
            NODETYPE n = 0, p = 0;
            // Each bad text is tried as the object GUID and as the parent GUID; both are refused
            // with kInvalidArgument before any node or directory row is written, as the counts
            // after the loop show.
            CKoError err = asParent ? m_view.AddNode(1, 1, 1, "/P/x", "/P", "", GuidText(4), text, '/', true, false, n, p)
                                    : m_view.AddNode(1, 1, 1, "/P/x", "/P", "", text, GuidText(5), '/', true, false, n, p);
            EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
            EXPECT_EQ(0u, n);
        }
    }
    EXPECT_EQ(1u, m_view.GetDBNodeTable()->GetRecordCount());
    EXPECT_EQ(0u, DirectoryRows());
}

// Runs each test with the parameter false and true, which Extended() reads; FlavourName names the
// two instances.
INSTANTIATE_TEST_SUITE_P(Flavours, TableViewNodesTest, ::testing::Bool(), FlavourName);

}  // namespace
}  // namespace I2::Test
