// Nodes, directory entries, the parent chain in the job's directory tree and
// the placeholder folder versions the walk writes; the tree repair.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/PathUtil.h"
#include "support/FSJobGenerator.h"

namespace I2::Test {
namespace {

// Every add in these tests is filed in image 3 and in that image's archive file.
constexpr uint32_t kImage = 3;
constexpr uint32_t kAfile = AfileOf(kImage);
// A backup after image 1 ended (images 2 and 3 belong to other applications).
constexpr uint32_t kBackupTime = ImageStart(3);
// Image 1's application: its last committed job ended at ImageStart(1) + 60.
const std::string kAppGuid = GuidText(0xA1);
// Placeholder folder versions are expected to carry this OrderBy: one second past the end of image
// 1's last committed job.
constexpr uint64_t kAfterImage1 = ImageStart(1) + 61;

// The fixture opens a new view and attaches a backup job with image 1's application GUID.
// Placeholder writing needs that job, as PlaceholderNeedsTheBackupJobsApplicationGuid shows.
class FSViewNodesTest : public FSViewFixture {
public:
    void SetUp() override {
        FSViewFixture::SetUp();
        CreateView();
        m_job.SetAppGUID(kAppGuid);
        // Without a backup job carrying a valid application GUID, walks that would write
        // placeholders fail with kInvalidArgument.
        m_view.SetJobInfo(&m_job);
    }

    // Gives the text form of the object GUID for a path in a '/' view. Item and Walk use it for
    // the item and its parent.
    std::string Guid(const std::string& path) {
        std::string text;
        GetObjectGuid(path, false, '/', text);
        return text;
    }

    // Form 2 for one item, the parent path as ingestion splits it.
    CKoError Item(const std::string& path, bool isDirectory, uint32_t* node = nullptr, uint32_t* parent = nullptr,
                  bool* isNew = nullptr) {
        // For example, "/a/b/c/f.txt" gives parent "/a/b/c", so the item is added as a host would
        // send it.
        std::string parentPath;
        std::string base;
        Utils::SplitParentBaseName(path, '/', parentPath, base);
        return ItemUnder(path, parentPath, isDirectory, node, parent, isNew);
    }
    // Lets a test pass any parent path, including an empty one or one that differs from the item's
    // own split.
    CKoError ItemUnder(const std::string& path, const std::string& parentPath, bool isDirectory,
                       uint32_t* node = nullptr, uint32_t* parent = nullptr, bool* isNew = nullptr) {
        // AddNode takes its strings by reference, so copies keep the caller's arguments out of
        // whatever it writes into them.
        std::string p = path;
        std::string pp = parentPath;
        std::string base;
        std::string guid = Guid(path);
        // An empty parent path gives an empty parent GUID, which is how an item with no parent is
        // sent.
        std::string parentGuid = parentPath.empty() ? std::string() : Guid(parentPath);
        uint32_t n = 0;
        uint32_t pn = 0;
        bool fresh = false;
        CKoError err = m_view.AddNode(kImage, kAfile, kBackupTime, p, pp, base, guid, parentGuid, '/', true,
                                      isDirectory, n, pn, fresh);
        // Each output is copied only when the caller asked for it.
        if (node != nullptr) *node = n;
        if (parent != nullptr) *parent = pn;
        if (isNew != nullptr) *isNew = fresh;
        return err;
    }
    // Calls the parent search directly with the binary GUID, without AddNode's splitting. walkUp
    // is the flag the walk-up cases switch.
    CKoError Walk(const std::string& path, bool walkUp, uint32_t* node = nullptr) {
        BinGuidStr_t guid(ObjectGuidBytes(path, false).data());
        uint32_t n = 0;
        CKoError err = m_view.SearchAndAddParent(kImage, kAfile, kBackupTime, path, guid, '/', true, n, walkUp);
        if (node != nullptr) *node = n;
        return err;
    }

    // 0 prints as "-", and a node with no directory entry prints as "#" plus its id, so the State
    // lines show missing entries.
    std::string PathOf(uint32_t node) {
        if (node == 0) return "-";
        DirectoryTableCursor c = m_view.GetDirectoryTable().SearchByNodeId(node, TTableEqual);
        return c.IsOK() ? std::string(c.GetDirectory()) : "#" + std::to_string(node);
    }

    // The view's folders, the image's tree and the placeholder versions, one
    // sorted line each:
    //   "dir P <- Q"      a directory entry of path P with parent Q ("-": 0)
    //   "tree P <- Q"     a tree record (a node without entry shows as #id)
    //   "fake P @O <- Q"  a placeholder folder version with OrderBy O
    //   "node G"          a node without entry, by its path among `named`
    std::vector<std::string> State(const std::vector<std::string>& named = {}) {
        std::vector<std::string> lines;
        // Nodes with an entry are collected so that the "node" lines list only named paths whose
        // node has none.
        std::set<uint32_t> withEntry;
        for (DirectoryTableCursor c = m_view.GetDirectoryTable().Scan(TCursorForward); c.IsOK(); c++) {
            lines.push_back("dir " + std::string(c.GetDirectory()) + " <- " + PathOf(c.GetParentNodeId()));
            withEntry.insert(c.GetNodeId());
        }
        DirTree* tree = nullptr;
        // When the image has no tree yet, the lookup fails and no "tree" lines are added.
        if (!Cache().GetDirTreeCache().GetTree(kImage, tree, false).IsError()) {
            uint32_t node = 0, parent = 0;
            int64_t size = 0;
            bool bring = false, revive = false;
            for (CKoError e = tree->GetFirstNodeUnsafe(node, parent, size, bring, revive); !e.IsError();
                 e = tree->GetNextNodeUnsafe(node, parent, size, bring, revive)) {
                lines.push_back("tree " + PathOf(node) + " <- " + PathOf(parent));
            }
        }
        for (VersionTableCursor v = m_view.GetVersionTable().Scan(TCursorForward); v.IsOK(); v++) {
            // Only versions marked FAKE_FOLDER are listed; real versions never show in the state.
            if (v.GetIdxFlags() & (1u << VersionIdxFlag::FAKE_FOLDER)) {
                lines.push_back("fake " + PathOf(v.GetNodeId()) + " @" + std::to_string(v.GetOrderBy()) + " <- " +
                                PathOf(v.GetParentId()));
            }
        }
        for (const std::string& path : named) {
            // NodeExists yields 0 for a GUID with no node, so unnamed or unwritten paths add no
            // line.
            const uint32_t node = m_view.NodeExists(ObjectGuidBytes(path, false).data());
            if (node != 0 && withEntry.count(node) == 0) lines.push_back("node " + path);
        }
        // Sorting makes the expected lists order-free. Their entries are written in plain string
        // order, with "dir" before "fake", "node" and "tree".
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    BackupJobInfo m_job;
};

// Builds the "fake" line for a path, as State prints it, so expectations can name OrderBy values
// such as kAfterImage1.
std::string Fake(const std::string& path, uint64_t orderBy, const std::string& parent) {
    return "fake " + path + " @" + std::to_string(orderBy) + " <- " + parent;
}

// ---- The walk, as one table of scenarios ---------------------------------------

struct WalkCase {
    const char* name;
    std::function<void(FSViewNodesTest&)> run;  // asserts its calls succeed
    // Each named path adds a "node" line only when its node exists without a directory entry.
    std::vector<std::string> named;              // paths whose entry-less nodes show
    std::vector<std::string> expected;
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }

std::vector<WalkCase> WalkCases() {
    // Every placeholder in these cases takes the OrderBy of image 1's application, because the
    // fixture's job carries that GUID.
    const uint64_t T = kAfterImage1;
    return {
        {"three levels into an empty tree: every folder linked, a placeholder for each that got its parent",
         [](FSViewNodesTest& t) { ASSERT_FALSE(t.Item("/a/b/c/f.txt", false).IsError()); },
         {"/a/b/c/f.txt"},
         {"dir / <- -", "dir /a <- /", "dir /a/b <- /a", "dir /a/b/c <- /a/b", Fake("/a", T, "/"),
          Fake("/a/b", T, "/a"), Fake("/a/b/c", T, "/a/b"), "node /a/b/c/f.txt", "tree / <- -", "tree /a <- /",
          "tree /a/b <- /a", "tree /a/b/c <- /a/b"}},
        {"a second item of the folder stops in the first pass (the damaged entry above is not visited)",
         [](FSViewNodesTest& t) {
             ASSERT_FALSE(t.Item("/a/b/c/f.txt", false).IsError());
             DirectoryTableCursor b = t.m_view.GetDirectoryTable().SearchByNodeId(
                 t.m_view.DirectoryExists("/a/b"), TTableEqual);
             ASSERT_TRUE(b.IsOK());
             // The /a/b entry is cut loose from /a. The expected state keeps "dir /a/b <- -",
             // which shows the second walk stopped at /a/b/c and never repaired anything above it.
             b.SetParentNodeId(0);
             ASSERT_EQ(0, b.UpdateRecord());
             ASSERT_FALSE(t.Item("/a/b/c/g.txt", false).IsError());
         },
         {},
         {"dir / <- -", "dir /a <- /", "dir /a/b <- -", "dir /a/b/c <- /a/b", Fake("/a", T, "/"),
          Fake("/a/b", T, "/a"), Fake("/a/b/c", T, "/a/b"), "tree / <- -", "tree /a <- /", "tree /a/b <- /a",
          "tree /a/b/c <- /a/b"}},
        {"a new folder with the walk-up flag clear gets node and entry only",
         [](FSViewNodesTest& t) { ASSERT_FALSE(t.Walk("/x/y", false).IsError()); },
         {},
         {"dir /x/y <- -"}},
        {"an existing folder with the walk-up flag clear is walked anyway",
         [](FSViewNodesTest& t) {
             // The first call only makes the node and the directory entry. The second finds the
             // entry and walks up anyway, creating "/", "/x" and the placeholders.
             ASSERT_FALSE(t.Walk("/x/y", false).IsError());
             ASSERT_FALSE(t.Walk("/x/y", false).IsError());
         },
         {},
         {"dir / <- -", "dir /x <- /", "dir /x/y <- /x", Fake("/x", T, "/"), Fake("/x/y", T, "/x"), "tree / <- -",
          "tree /x <- /", "tree /x/y <- /x"}},
        {"a folder known by its node only becomes the parent without an entry, and gets no placeholder",
         [](FSViewNodesTest& t) {
             // Node 500 has a node record for "/a/b" but no directory entry. The walk uses it as
             // the parent of /a/b/c, writes no entry or placeholder for it, and still links it
             // under /a in the tree.
             t.AddNode(t.m_view, 500, ObjectGuidBytes("/a/b", false));
             ASSERT_FALSE(t.Item("/a/b/c/f.txt", false).IsError());
         },
         {"/a/b"},
         {"dir / <- -", "dir /a <- /", "dir /a/b/c <- #500", Fake("/a", T, "/"), Fake("/a/b/c", T, "#500"),
          "node /a/b", "tree #500 <- /a", "tree / <- -", "tree /a <- /", "tree /a/b/c <- #500"}},
        {"the root item: no parent; it gets its entry and tree record with parent 0",
         [](FSViewNodesTest& t) {
             // The output is preset to 99, so the check proves the call wrote 0 into it.
             uint32_t parent = 99;
             ASSERT_FALSE(t.ItemUnder("/", "", true, nullptr, &parent).IsError());
             ASSERT_EQ(0u, parent);
         },
         {},
         {"dir / <- -", "tree / <- -"}},
        {"a top-level folder the host gives no parent lies in the root, which the walk makes like any folder",
         [](FSViewNodesTest& t) {
             // An empty parent path still lands the folder in the root, which the walk creates
             // with its entry and tree record but no placeholder.
             uint32_t parent = 0;
             ASSERT_FALSE(t.ItemUnder("/top", "", true, nullptr, &parent).IsError());
             ASSERT_EQ(t.m_view.DirectoryExists("/"), parent);
         },
         {},
         {"dir / <- -", "dir /top <- /", "tree / <- -", "tree /top <- /"}},
        {"a top-level file the host gives no parent lies in the root",
         [](FSViewNodesTest& t) {
             uint32_t parent = 0;
             ASSERT_FALSE(t.ItemUnder("/top.txt", "", false, nullptr, &parent).IsError());
             // A file gets its parent node but no entry or tree record of its own, which is why
             // only a "node" line shows for it.
             ASSERT_NE(0u, parent);
             ASSERT_EQ(t.m_view.DirectoryExists("/"), parent);
         },
         {"/top.txt"},
         {"dir / <- -", "node /top.txt", "tree / <- -"}},
        {"a folder item: its entry names the walked parent and it joins the tree; the root has no placeholder",
         [](FSViewNodesTest& t) { ASSERT_FALSE(t.Item("/r/s", true).IsError()); },
         {},
         {"dir / <- -", "dir /r <- /", "dir /r/s <- /r", Fake("/r", T, "/"), "tree / <- -", "tree /r <- /",
          "tree /r/s <- /r"}},
        {"the root folder itself ('/'): the split gives nothing above it and the walk ends there",
         [](FSViewNodesTest& t) { ASSERT_FALSE(t.ItemUnder("/f.txt", "/", false).IsError()); },
         {"/f.txt"},
         {"dir / <- -", "node /f.txt", "tree / <- -"}},
        {"an existing entry keeps its recorded parent when the item names another",
         [](FSViewNodesTest& t) {
             // The second call names "/other" as the parent. That folder is walked into existence,
             // but /p/q's entry still names /p.
             ASSERT_FALSE(t.Item("/p/q", true).IsError());
             ASSERT_FALSE(t.ItemUnder("/p/q", "/other", true).IsError());
         },
         {},
         {"dir / <- -", "dir /other <- /", "dir /p <- /", "dir /p/q <- /p", Fake("/other", T, "/"),
          Fake("/p", T, "/"), "tree / <- -", "tree /other <- /", "tree /p <- /", "tree /p/q <- /p"}},
    };
}

class FSViewWalkTest : public FSViewNodesTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(FSViewWalkTest, FoldersEntriesTreeAndPlaceholders) {
    // An ASSERT in the lambda returns only from the lambda, so the test checks for a fatal failure
    // before comparing state.
    GetParam().run(*this);
    if (HasFatalFailure()) return;
    EXPECT_EQ(GetParam().expected, State(GetParam().named));
}

// Test names are built from the index because gtest names allow only letters, digits and
// underscores. PrintTo supplies the readable name.
INSTANTIATE_TEST_SUITE_P(Cases, FSViewWalkTest, ::testing::ValuesIn(WalkCases()),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                             return "Case" + std::to_string(info.index);
                         });

// A view whose paths start with a drive letter: each volume ("C:") is a top
// entry of its own, under parent 0, with no entry above it; a path that
// starts with the delimiter lies in the root ("\") as on a "/" view.
TEST_F(FSViewNodesTest, EachVolumeOfADriveLetterViewIsATopEntry) {
    // The fixture's '/' view is closed and removed so a view with '\\' as delimiter can be created
    // in its place.
    ASSERT_FALSE(m_view.Close(true).IsError());
    std::filesystem::remove_all(ViewPath());
    DbViewProps settings;
    settings.pathDelimiter = '\\';
    CreateView(settings);
    auto guid = [](const std::string& path) {
        std::string text;
        GetObjectGuid(path, false, '\\', text);
        return text;
    };
    struct Case {
        std::string path;
        bool folder;
        std::string parent;  // the folder the item lies in ("" for none)
    };
    // The "C:" folder item comes first and becomes a top entry. "C:\\d\\f.txt" then walks to
    // "C:\\d", which gets a placeholder under C:. "D:\\e" is itself a folder item, so only its
    // walked parent D: gets an entry, and no placeholder is written for D:\\e.
    const std::vector<Case> items = {
        {"C:", true, ""},  {"C:\\d\\f.txt", false, "C:\\d"}, {"C:\\top.txt", false, "C:"},
        {"D:\\e", true, "D:"}, {"\\x.txt", false, "\\"},
    };
    for (const Case& c : items) {
        SCOPED_TRACE(c.path);
        // As a host splits the path.
        std::string path = c.path, parentPath, base;
        Utils::SplitParentBaseName(path, '\\', parentPath, base);
        std::string objectGuid = guid(path), parentGuid = parentPath.empty() ? "" : guid(parentPath);
        uint32_t node = 0, parent = 0;
        bool isNew = false;
        CKoError err = m_view.AddNode(kImage, kAfile, kBackupTime, path, parentPath, base, objectGuid, parentGuid,
                                      '\\', true, c.folder, node, parent, isNew);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        // Only "C:" is sent without a parent and is expected to resolve to parent 0. Every other
        // item resolves to the entry of its folder.
        EXPECT_EQ(c.parent.empty() ? 0u : m_view.DirectoryExists(c.parent), parent);
        if (!c.parent.empty()) {
            EXPECT_NE(0u, parent);
        }
    }
    const uint64_t T = kAfterImage1;
    // "\\" appears as the root of the delimiter-first path, and the drive roots C: and D: stay
    // under parent 0 beside it.
    EXPECT_EQ((std::vector<std::string>{"dir C: <- -", "dir C:\\d <- C:", "dir D: <- -", "dir D:\\e <- D:",
                                        "dir \\ <- -", Fake("C:\\d", T, "C:"), "tree C: <- -", "tree C:\\d <- C:",
                                        "tree D: <- -", "tree D:\\e <- D:", "tree \\ <- -"}),
              State());
}

// A view filed before the root had an entry of its own: its top folder and
// file lie under parent 0. The next job's items find their nodes again; the
// top folder moves under the root once an item inside it is walked, and the
// new versions are filed under the root, the old ones stay where they are.
TEST_F(FSViewNodesTest, AViewFiledUnderParentZeroTakesTheNextJobOnItsNodes) {
    // The stored view holds nodes 1 to 3 with "/d" entered under parent 0, and versions filed
    // under the old parents.
    AddNode(m_view, 1, ObjectGuidBytes("/d", false));
    AddNode(m_view, 2, ObjectGuidBytes("/top.txt", false));
    AddNode(m_view, 3, ObjectGuidBytes("/d/f.txt", false));
    AddDirectory(m_view, 1, 0, "/d");
    AddVersion(m_view, {.versionId = 1, .nodeId = 1, .parentId = 0, .name = "d", .flags = 1});
    AddVersion(m_view, {.versionId = 2, .nodeId = 2, .parentId = 0, .name = "top.txt"});
    AddVersion(m_view, {.versionId = 3, .nodeId = 3, .parentId = 1, .name = "f.txt"});
    // The cache counters are moved past the stored ids, so new ids drawn during the walk cannot
    // clash with them.
    Cache().SetLastNodeId(3);
    Cache().SetLastVersionId(3);
    std::vector<std::pair<uint32_t, uint32_t>> resolved;  // node, parent
    for (const auto& [path, folder] : std::vector<std::pair<std::string, bool>>{
             {"/d", true}, {"/top.txt", false}, {"/d/f.txt", false}}) {
        uint32_t node = 0, parent = 0;
        // isNew is preset to true, so the check below proves that each item was found rather than
        // created.
        bool isNew = true;
        ASSERT_FALSE(Item(path, folder, &node, &parent, &isNew).IsError()) << path;
        EXPECT_FALSE(isNew) << path;
        resolved.emplace_back(node, parent);
    }
    const NODETYPE root = m_view.DirectoryExists("/");
    ASSERT_NE(0u, root);
    // "/d" and "/top.txt" now resolve under the new root, and "/d/f.txt" still resolves under node
    // 1.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, root}, {2, root}, {3, 1}}), resolved);
    EXPECT_EQ((std::vector<std::string>{"dir / <- -", "dir /d <- /", "tree / <- -", "tree /d <- /"}), State());
    EXPECT_EQ(0u, m_view.GetVersionTable().SearchByVersionId(2, TTableEqual).GetParentId());
}

// ---- Single steps ------------------------------------------------------------------

TEST_F(FSViewNodesTest, NodeOfAKnownGuidIsTheStoredOneAndTheDrawnIdStaysUnused) {
    // AddNode with only a GUID returns the node of that GUID, creating it if none exists.
    const std::string guid = ObjectGuidBytes("/n", false);
    const NODETYPE first = m_view.AddNode(guid.data());
    ASSERT_NE(0u, first);
    EXPECT_EQ(first, m_view.AddNode(guid.data()));
    // The second call drew an id before finding the GUID's node. That id is burnt, so if first is
    // 1, the counter stands at 2 and "/m" gets 3.
    EXPECT_EQ(first + 1, Cache().GetLastNodeId());
    EXPECT_EQ(first + 2, m_view.AddNode(ObjectGuidBytes("/m", false).data()));
}

TEST_F(FSViewNodesTest, DirectoryEntryOfANodeThatHasOneStaysAsItWas) {
    NODETYPE hash = 0;
    // Node 7 gets an entry at "/d" under parent 3, and the hash of its path is returned.
    ASSERT_FALSE(m_view.AddInDirTable(7, 3, "/d", hash).IsError());
    EXPECT_EQ(Utils::GetHashForDirectory("/d", true), hash);
    // A second add for node 7 reports success with the hash of "/e", but the stored entry still
    // has "/d" under 3.
    ASSERT_FALSE(m_view.AddInDirTable(7, 4, "/e", hash).IsError());
    EXPECT_EQ(Utils::GetHashForDirectory("/e", true), hash);
    DirectoryTableCursor entry = m_view.GetDirectoryTable().SearchByNodeId(7, TTableEqual);
    ASSERT_TRUE(entry.IsOK());
    EXPECT_STREQ("/d", entry.GetDirectory());
    EXPECT_EQ(3u, entry.GetParentNodeId());
    // The refused path does not enter the directory cache, so looking up "/e" yields no node.
    EXPECT_EQ(0u, m_view.DirectoryExists("/e"));  // not cached either
    EXPECT_EQ(7u, m_view.DirectoryExists("/d"));
}

TEST_F(FSViewNodesTest, ParentLinkWithEmptyPartsChangesNothing) {
    // An empty parent path and an empty base name are each tried in turn; both leave the tables
    // untouched.
    for (const auto& [parent, base] : std::vector<std::pair<std::string, std::string>>{{"", "b"}, {"/a", ""}}) {
        // The outputs are preset to 9 and true, so the checks prove the call resets them to 0 and
        // false.
        NODETYPE parentNode = 9;
        bool changed = true;
        ASSERT_FALSE(m_view.UpdateNodeInDirectoryTable(kImage, 5, parent, base, '/', true, parentNode, changed)
                         .IsError());
        EXPECT_EQ(0u, parentNode);
        EXPECT_FALSE(changed);
    }
    EXPECT_TRUE(State().empty());
}

TEST_F(FSViewNodesTest, PlaceholderFolderVersion) {
    FSViewCache& c = Cache();
    VERSIONTYPE id = 0;
    // The arguments are OrderBy 1234, node 40, path "/f/g", name "g" and parent node 30; the new
    // version id comes back in id.
    ASSERT_FALSE(m_view.CreateFakeFolderVersion(kImage, kAfile, 1234, 40, "/f/g", "g", '/', true, 30, id).IsError());
    VersionTableCursor v = m_view.GetVersionTable().SearchByVersionId(id, TTableEqual);
    ASSERT_TRUE(v.IsOK());
    uint64_t length = 0;
    EXPECT_EQ(ObjectGuidBytes("/f/g", false), std::string(v.GetVersionGuid(length), 16));
    // The placeholder carries only the FAKE_FOLDER index flag and version flags 1. It has no size,
    // time or offset, its GUID is the folder's object GUID, and it is born in the given image.
    EXPECT_EQ(1u << VersionIdxFlag::FAKE_FOLDER, v.GetIdxFlags());
    EXPECT_EQ(1u, v.GetFlags());
    EXPECT_EQ(NameId("g"), v.GetNameId());
    EXPECT_EQ(kImage, v.GetBirthImage());
    EXPECT_EQ(0u, v.GetDeathImage());
    EXPECT_EQ(40u, v.GetNodeId());
    EXPECT_EQ(30u, v.GetParentId());
    EXPECT_EQ(1234u, v.GetOrderBy());
    EXPECT_EQ(kAfile, v.GetAfileId());
    EXPECT_EQ(0u, v.GetAppSize() + v.GetModTime() + v.GetOffset());

    // The folder's GUID stands already: success, the drawn id names nothing
    // and no parent key is made; nor is one for parent 0.
    VERSIONTYPE again = 0;
    // The same GUID is written again under another OrderBy and parent.
    ASSERT_FALSE(m_view.CreateFakeFolderVersion(kImage, kAfile, 99, 40, "/f/g", "g", '/', true, 31, again).IsError());
    EXPECT_EQ(id + 1, again);
    EXPECT_FALSE(m_view.GetVersionTable().SearchByVersionId(again, TTableEqual).IsOK());
    VERSIONTYPE root = 0;
    // A placeholder with parent 0 and an empty name gets name id 0.
    ASSERT_FALSE(m_view.CreateFakeFolderVersion(kImage, kAfile, 99, 41, "/f", "", '/', true, 0, root).IsError());
    EXPECT_EQ(0u, m_view.GetVersionTable().SearchByVersionId(root, TTableEqual).GetNameId());
    // The parent accelerator is flushed before it is read, so its entries reflect the writes.
    ASSERT_FALSE(c.GetParentAccelerator().Flush().IsError());
    const std::map<std::string, std::set<uint64_t>> parents = Entries(c.GetParentAccelerator());
    // Only the first placeholder was keyed by its parent. The one with parent 0 and the refused
    // duplicate added no key.
    ASSERT_EQ(1u, parents.size());
    EXPECT_EQ(std::set<uint64_t>{id}, parents.begin()->second);
}

TEST_F(FSViewNodesTest, PlaceholderOrderByFollowsTheApplicationsLastCommittedJob) {
    struct Case {
        std::string appGuid;
        uint64_t orderBy;
    };
    // Image 1's application with hyphens; an application without committed
    // jobs gives 1.
    const std::string hyphens = kAppGuid.substr(0, 8) + "-" + kAppGuid.substr(8, 4) + "-" + kAppGuid.substr(12);
    for (const Case& c : {Case{hyphens, kAfterImage1}, Case{GuidText(0x55), 1}}) {
        m_job.SetAppGUID(c.appGuid);
        // Each case uses its own top folder, "/t" plus the expected OrderBy, so each walk writes
        // fresh placeholders.
        const std::string top = "/t" + std::to_string(c.orderBy);
        ASSERT_FALSE(Item(top + "/u/f", false).IsError());
        const std::vector<std::string> state = State();
        EXPECT_NE(state.end(), std::find(state.begin(), state.end(), Fake(top + "/u", c.orderBy, top)))
            << c.appGuid;
    }
}

TEST_F(FSViewNodesTest, RefusedInputsWriteNothing) {
    std::string path = "/a/b/f";
    std::string parent = "/a/b";
    std::string base;
    const std::string good = Guid(path);
    const std::string goodParent = Guid(parent);
    struct Case {
        const char* name;
        std::string guid;
        std::string parentGuid;
    };
    // Each case breaks one GUID. The first three damage the object GUID, and the last gives a
    // parent GUID one digit too long.
    for (const Case& c : {Case{"short object GUID", good.substr(1), goodParent},
                          Case{"object GUID not hexadecimal", "z" + good.substr(1), goodParent},
                          Case{"empty object GUID", "", goodParent},
                          Case{"bad parent GUID", good, goodParent + "0"}}) {
        std::string guid = c.guid;
        std::string parentGuid = c.parentGuid;
        // Both outputs start at 1, so a sum of 0 proves the refusal reset both of them.
        uint32_t node = 1, parentNode = 1;
        bool isNew = true;
        CKoError err = m_view.AddNode(kImage, kAfile, kBackupTime, path, parent, base, guid, parentGuid, '/', true,
                                      false, node, parentNode, isNew);
        EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo()) << c.name;
        EXPECT_EQ(0u, node + parentNode);
    }
    // Nothing was written for either path: no entry, tree record, placeholder or node.
    EXPECT_TRUE(State({path, parent}).empty());
    EXPECT_EQ(0u, m_view.GetNumNodes());
}

TEST_F(FSViewNodesTest, PlaceholderNeedsTheBackupJobsApplicationGuid) {
    IndexingJobInfo plain;
    BackupJobInfo badGuid;
    badGuid.SetAppGUID("not-a-guid");
    // The call is refused with no job, with an indexing job that is not a backup job, and with a
    // backup job whose application GUID is not a GUID.
    for (IndexingJobInfo* job : std::vector<IndexingJobInfo*>{nullptr, &plain, &badGuid}) {
        m_view.SetJobInfo(job);
        EXPECT_EQ(ErrorCode::kInvalidArgument, Item("/j/k/f", false).GetErrNo());
    }
    // The refused walks wrote nothing; the next one, which has the job,
    // writes the chain with its placeholders.
    EXPECT_TRUE(State({"/j/k", "/j/k/f"}).empty());
    EXPECT_EQ(0u, m_view.GetNumNodes());
    m_view.SetJobInfo(&m_job);
    ASSERT_FALSE(Item("/j/k/f", false).IsError());
    EXPECT_EQ((std::vector<std::string>{"dir / <- -", "dir /j <- /", "dir /j/k <- /j", Fake("/j", kAfterImage1, "/"),
                                        Fake("/j/k", kAfterImage1, "/j"), "tree / <- -", "tree /j <- /",
                                        "tree /j/k <- /j"}),
              State());
}

TEST_F(FSViewNodesTest, GeneratedJobResolvesEveryFolderOnceWithItsParent) {
    // The generator emits 60 folders and 300 files, at most 4 deep, each folder before anything
    // inside it.
    FSJobOptions options;
    options.folders = 60;
    options.files = 300;
    options.maxDepth = 4;
    options.appGuid = kAppGuid;
    FSJobGenerator job(options);
    FSJobItem item;
    std::map<std::string, uint32_t> nodes;  // path -> node
    while (job.Next(item)) {
        uint32_t node = 0, parent = 0;
        bool isNew = false;
        CKoError err = m_view.AddNode(kImage, kAfile, kBackupTime, item.path, item.parentPath, item.baseName,
                                      item.objectGuid, item.parentObjectGuid, '/', true, item.isDirectory, node,
                                      parent, isNew);
        ASSERT_FALSE(err.IsError()) << item.path << ": " << err.AsString();
        // Each path is sent once, so a second emplace for the same path would mean the generator
        // repeated it.
        ASSERT_TRUE(nodes.emplace(item.path, node).second) << item.path;
        // The top folder, which the host gives no parent, lies in the root.
        const NODETYPE expected = item.parentPath.empty() ? m_view.DirectoryExists("/") : nodes.at(item.parentPath);
        EXPECT_NE(0u, expected) << item.path;
        EXPECT_EQ(expected, parent) << item.path;
    }
    // Every item resolved to a node of its own: 360 in all.
    ASSERT_EQ(options.folders + options.files, nodes.size());
    // One entry and one tree record per folder, each naming its parent; no
    // placeholder, since every folder came before what lies in it.
    std::vector<std::string> expected{"dir / <- -", "tree / <- -"};
    // For a top folder, SplitParentFolder is expected to give "/", matching the root's entry line.
    for (const std::string& path : job.FolderPaths()) {
        std::string parent, base;
        Utils::SplitParentFolder(path, '/', parent, base);
        expected.push_back("dir " + path + " <- " + parent);
        expected.push_back("tree " + path + " <- " + parent);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, State());

    // The same job again resolves to the same nodes and adds nothing.
    const NODETYPE last = m_view.GetNumNodes();
    // Rewind replays the same items in the same order. Each must resolve to the node stored in the
    // first pass.
    job.Rewind();
    while (job.Next(item)) {
        uint32_t node = 0, parent = 0;
        bool isNew = true;
        ASSERT_FALSE(m_view.AddNode(kImage, kAfile, kBackupTime, item.path, item.parentPath, item.baseName,
                                    item.objectGuid, item.parentObjectGuid, '/', true, item.isDirectory, node,
                                    parent, isNew)
                         .IsError());
        EXPECT_EQ(nodes.at(item.path), node);
        EXPECT_FALSE(isNew);
    }
    EXPECT_EQ(last, m_view.GetNumNodes());
}

// ---- Tree repair ---------------------------------------------------------------------

struct RepairCase {
    const char* name;
    std::function<void(FSViewNodesTest&)> setup;
    // The node handed to the repair, with the path it is known by.
    uint32_t node;
    std::string path;
    std::vector<std::string> expected;
    // Left empty when the case does not check the log.
    std::string logLine = {};  // the line that names why the repair stopped
};

void PrintTo(const RepairCase& c, std::ostream* out) { *out << c.name; }

std::vector<RepairCase> RepairCases() {
    const uint64_t T = kAfterImage1;
    // The directory entries /a, /a/b and /a/b/c, linked 0 <- 1 <- 2 <- 3, with no tree records
    // yet.
    const auto chain = [](FSViewNodesTest& t) {
        t.AddDirectory(t.m_view, 1, 0, "/a");
        t.AddDirectory(t.m_view, 2, 1, "/a/b");
        t.AddDirectory(t.m_view, 3, 2, "/a/b/c");
    };
    return {
        {"node 0 changes nothing", chain, 0, "/a/b/c", {"dir /a <- -", "dir /a/b <- /a", "dir /a/b/c <- /a/b"}},
        {"a node already in the tree changes nothing",
         [&](FSViewNodesTest& t) {
             chain(t);
             // Node 3 is put in image 3's tree under 2 beforehand, so the repair finds it there
             // and stops.
             ASSERT_FALSE(t.Cache().GetDirTreeCache().AddNode(kImage, 3, 2, true).IsError());
         },
         3,
         "/a/b/c",
         {"dir /a <- -", "dir /a/b <- /a", "dir /a/b/c <- /a/b", "tree /a/b/c <- /a/b"}},
        {"entries up to the root enter the tree with their parents",
         chain,
         3,
         "/a/b/c",
         {"dir /a <- -", "dir /a/b <- /a", "dir /a/b/c <- /a/b", "tree /a <- -", "tree /a/b <- /a",
          "tree /a/b/c <- /a/b"}},
        {"a node without entry but with its node record gets its entry and chain through the walk",
         [](FSViewNodesTest& t) {
             t.AddDirectory(t.m_view, 1, 0, "/a");
             // Node 10 has a node record for "/a/b" but no entry. The repair walks the path, which
             // also moves /a under a new root and writes placeholders for /a and /a/b.
             t.AddNode(t.m_view, 10, ObjectGuidBytes("/a/b", false));
             t.AddDirectory(t.m_view, 3, 10, "/a/b/c");
         },
         3,
         "/a/b/c",
         {"dir / <- -", "dir /a <- /", "dir /a/b <- /a", "dir /a/b/c <- /a/b", Fake("/a", T, "/"),
          Fake("/a/b", T, "/a"), "tree / <- -", "tree /a <- /", "tree /a/b <- /a", "tree /a/b/c <- /a/b"}},
        {"a node with neither entry nor record hands its children to the node of its path",
         [](FSViewNodesTest& t) {
             t.AddDirectory(t.m_view, 1, 0, "/a");
             t.AddDirectory(t.m_view, 20, 1, "/a/b");
             // Node 9 has neither an entry nor a node record. Its children 3 and 4 are re-linked
             // to node 20, the entry of "/a/b", and only the chain of 3 enters the tree.
             t.AddDirectory(t.m_view, 3, 9, "/a/b/c");
             t.AddDirectory(t.m_view, 4, 9, "/a/b/d");
         },
         3,
         "/a/b/c",
         {"dir /a <- -", "dir /a/b <- /a", "dir /a/b/c <- /a/b", "dir /a/b/d <- /a/b", "tree /a <- -",
          "tree /a/b <- /a", "tree /a/b/c <- /a/b"}},
        {"an entry naming its own node as parent ends the repair",
         [](FSViewNodesTest& t) { t.AddDirectory(t.m_view, 7, 7, "/s"); },
         7,
         "/s",
         {"dir /s <- /s"},
         "names the node as its own parent: stopped"},
        {"a path that resolves to the very node being replaced ends the repair",
         [](FSViewNodesTest& t) {
             // Only the directory cache knows "/c", as the node without entry.
             t.Cache().AddUpdateDirectoryInCache(8, Utils::GetHashForDirectory("/c", true), "/c");
             // Node 6 names node 8 as its parent, and the cache resolves "/c" back to 8, so no
             // replacement can be found and 8 stays as the parent.
             t.AddDirectory(t.m_view, 6, 8, "/c/x");
         },
         6,
         "/c/x",
         {"dir /c/x <- #8", "tree /c/x <- #8"},
         "resolves to node [8] itself"},
        {"a node the repair leads back to ends it",
         [](FSViewNodesTest& t) {
             // "/p/q" is node 5 under 9, which has no entry; a stale cache
             // line gives "/p" to node 8, which has none either. From 8 the
             // walk goes to 5 (the node of its path), 9, and back to 8.
             t.AddDirectory(t.m_view, 5, 9, "/p/q");
             // Only the cache gives "/p" to node 8. There is no entry for "/p", so the repair
             // follows cache and table links in a circle.
             t.Cache().AddUpdateDirectoryInCache(8, Utils::GetHashForDirectory("/p", true), "/p");
         },
         8,
         "/p/q",
         {"dir /p/q <- #8", "tree /p/q <- #8"},
         "Node [8] met twice"},
    };
}

class FSViewTreeRepairTest : public FSViewNodesTest, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(FSViewTreeRepairTest, EndsWithTheChainInTheTree) {
    GetParam().setup(*this);
    if (HasFatalFailure()) return;
    // stderr is captured around the repair so the test can find the line that says why it stopped.
    testing::internal::CaptureStderr();
    CKoError err = m_view.AddNodeInDirTreeCacheRecursive(kImage, GetParam().node, kBackupTime, GetParam().path);
    const std::string log = testing::internal::GetCapturedStderr();
    // The repair reports success even when it stops early; the state and the log line show how far
    // it got.
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(GetParam().expected, State());
    if (!GetParam().logLine.empty()) {
        EXPECT_NE(std::string::npos, log.find(GetParam().logLine)) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FSViewTreeRepairTest, ::testing::ValuesIn(RepairCases()),
                         [](const ::testing::TestParamInfo<RepairCase>& info) {
                             return "Case" + std::to_string(info.index);
                         });

// ---- Concurrency -------------------------------------------------------------------

TEST_F(FSViewNodesTest, TwoThreadsAddingOneFolderMeetAtOneNodeAndOneEntry) {
    // Each of 200 rounds adds one folder of its own per thread, plus the shared folder, so the
    // counts below come to 200 + 2.
    constexpr int kRounds = 200;
    // Each thread records the pairs it saw: (shared, root) for the shared folder as an item, and
    // (shared, 0) for it as a parent.
    std::vector<std::set<std::pair<uint32_t, uint32_t>>> seen(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // Each thread opens its own common view and FS view on the same files and shares the
            // fixture's caches, so the two threads meet only through files and caches.
            CommonView common;
            DbViewProps settings;
            CKoError err = common.Open(m_dir.file("common"), settings, DBMODE_WRITE, m_common.GetCache());
            ASSERT_FALSE(err.IsError()) << err.AsString();
            FSView view;
            err = view.Open(ViewPath(), settings, DBMODE_WRITE, &Cache());
            ASSERT_FALSE(err.IsError()) << err.AsString();
            view.SetCommonView(&common);
            view.SetJobInfo(&m_job);
            for (int round = 0; round < kRounds; ++round) {
                // A folder of its own each round, and the shared one, whose
                // first add races the other thread's.
                for (const std::string& path : {"/shared/d" + std::to_string(round), std::string("/shared")}) {
                    // A round folder's parent is "/shared". In round 0 that parent's first
                    // creation therefore races the other thread's own add.
                    std::string p = path, parent, base;
                    Utils::SplitParentBaseName(path, '/', parent, base);
                    std::string guid = Guid(path), parentGuid = parent.empty() ? "" : Guid(parent);
                    uint32_t node = 0, parentNode = 0;
                    bool isNew = false;
                    err = view.AddNode(kImage, kAfile, kBackupTime, p, parent, base, guid, parentGuid, '/', true,
                                       true, node, parentNode, isNew);
                    ASSERT_FALSE(err.IsError()) << err.AsString();
                    if (path == "/shared") seen[t].insert({node, parentNode});
                    // Only the parent node is kept for a round folder; 0 pads the pair so it fits
                    // the same set.
                    if (path != "/shared") seen[t].insert({parentNode, 0});
                }
            }
            EXPECT_FALSE(view.Close(false).IsError());
            EXPECT_FALSE(common.Close(false).IsError());
        });
    }
    // Both threads are joined before any check, and fatal failures inside them end the test here.
    for (std::thread& t : threads) t.join();
    ASSERT_FALSE(HasFatalFailure());
    // Both threads saw one node for "/shared", as item and as parent, and
    // one root "/" above it, which the first adds of both made at once.
    const NODETYPE shared = m_view.DirectoryExists("/shared");
    const NODETYPE root = m_view.DirectoryExists("/");
    ASSERT_NE(0u, shared);
    ASSERT_NE(0u, root);
    for (const auto& s : seen) EXPECT_EQ((std::set<std::pair<uint32_t, uint32_t>>{{shared, 0}, {shared, root}}), s);
    uint64_t nodes = 0, entries = 0;
    for (NodeTableCursor c = m_view.GetNodeTable().Scan(TCursorForward); c.IsOK(); c++) ++nodes;
    for (DirectoryTableCursor c = m_view.GetDirectoryTable().Scan(TCursorForward); c.IsOK(); c++) {
        ++entries;
        // The root's entry must name 0, "/shared" must name the root, and every round folder must
        // name "/shared".
        const NODETYPE parent = c.GetNodeId() == root ? 0 : c.GetNodeId() == shared ? root : shared;
        EXPECT_EQ(parent, c.GetParentNodeId()) << c.GetDirectory();
    }
    // 200 round folders, "/shared" and "/" give 202 nodes and 202 entries, so the race left no
    // duplicate.
    EXPECT_EQ(kRounds + 2u, nodes);
    EXPECT_EQ(kRounds + 2u, entries);
}

// ---- Placeholder versions of extent container files -------------------------------------

class FSViewContainerTest : public FSViewNodesTest {
public:
    // The container tests run with the job's realm set number 7, matching the fixture's archive
    // files.
    void SetUp() override {
        FSViewNodesTest::SetUp();
        m_job.SetRealmSetNumber(7);  // the fixture's archive files: number 100 * image, realm set 7
    }

    // Builds an extent item for a container file. Its path, object GUID and parent GUID come from
    // the path put in the view's form; the container path itself is given as passed.
    Indexing::IdxItem Extent(const std::string& path, const std::string& versionGuid, int64_t afileNumber = 300) {
        Indexing::IdxItem item;
        Indexing::FSExtentItem& e = *item.mutable_fs_extent();
        e.set_afile_number(afileNumber);
        e.set_backup_time((int64_t{1} << 32) + 4000);  // the low 32 bits are the backup time
        e.set_container_path(path);
        std::string fixed = Utils::FixPath(path, '/'), parent, base;
        Utils::SplitParentBaseName(fixed, '/', parent, base);
        e.set_container_object_guid(Guid(fixed));
        // A file directly under the root gets the root's GUID as its parent.
        e.set_parent_object_guid(Guid(parent.empty() ? "/" : parent));
        e.set_container_version_guid(versionGuid);
        return item;
    }

    // Counts every version row, placeholders included, to show whether a call added one.
    uint64_t Versions() {
        uint64_t n = 0;
        for (VersionTableCursor c = m_view.GetVersionTable().Scan(TCursorForward); c.IsOK(); c++) ++n;
        return n;
    }
};

TEST_F(FSViewContainerTest, PlaceholderOfANewContainerFile) {
    struct Case {
        const char* name;
        std::string path;         // as the item gives it
        std::string guidText;     // field 18
        std::string fixedPath;    // written back into field 6
        std::string parentPath;   // the parent folder's path
    };
    // A 32-digit GUID used in text form, with or without the "mirn_" prefix.
    const std::string digits = "00112233445566778899aabbccddeeff";
    const std::vector<Case> cases = {
        {"a file in a folder, its path put in the view's form", "/v//big.img/", "mirn_" + digits, "/v/big.img", "/v"},
        {"a file right under the root has the root folder as parent", "/root.img", "ffeeddccbbaa99887766554433221100",
         "/root.img", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The large file mark is cleared before each case, so the check below proves this call set
        // it.
        m_job.SetLargeFileBackup(false);
        Indexing::IdxItem item = Extent(c.path, c.guidText);
        NODETYPE node = 0;
        VERSIONTYPE id = 0;
        // The item's GUID is not stored yet, so a placeholder file version is written and its node
        // and id come back.
        CKoError err = m_view.GetFSExtentContainerFileVersion(&item, kImage, node, id);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        // "/v//big.img/" is written back as "/v/big.img": the doubled delimiter and the trailing
        // one are dropped.
        EXPECT_EQ(c.fixedPath, item.fs_extent().container_path());
        EXPECT_EQ(node, m_view.NodeExists(ObjectGuidBytes(c.fixedPath, false).data()));
        EXPECT_TRUE(m_job.IsLargeFileBackup());

        VersionTableCursor v = m_view.GetVersionTable().SearchByVersionId(id, TTableEqual);
        ASSERT_TRUE(v.IsOK());
        std::string text = c.guidText;
        StripMirnPrefix(text);
        char bytes[16];
        // The expected GUID bytes come from the text with the prefix stripped, converted to 16
        // bytes.
        ASSERT_TRUE(Utils::md5_str_to_bytes(text, bytes));
        uint64_t length = 0;
        EXPECT_EQ(std::string(bytes, 16), std::string(v.GetVersionGuid(length), 16));
        EXPECT_EQ(1u << VersionIdxFlag::LARGE_FILE, v.GetIdxFlags());
        EXPECT_EQ(1u << Indexing::FSITEM_EXTENTS_PRESENT, v.GetFlags());
        EXPECT_EQ(0u, v.GetModTime());
        EXPECT_EQ(kImage, v.GetBirthImage());
        // OrderBy is 4000, the low 32 bits of the item's backup time, whose high word is 1.
        EXPECT_EQ(4000u, v.GetOrderBy());
        // Archive file number 300 is 100 * 3, so the version lands in image 3's archive file.
        EXPECT_EQ(AfileOf(3), v.GetAfileId());
        EXPECT_EQ(node, v.GetNodeId());
        const NODETYPE parent = m_view.DirectoryExists(c.parentPath);
        ASSERT_NE(0u, parent);
        EXPECT_EQ(parent, v.GetParentId());

        // Asked again (the GUID now without its prefix): the same version,
        // nothing added.
        const uint64_t before = Versions();
        Indexing::IdxItem again = Extent(c.path, text);
        NODETYPE node2 = 0;
        VERSIONTYPE id2 = 0;
        ASSERT_FALSE(m_view.GetFSExtentContainerFileVersion(&again, kImage, node2, id2).IsError());
        EXPECT_EQ(std::make_pair(node, id), std::make_pair(node2, id2));
        EXPECT_EQ(before, Versions());
        EXPECT_EQ(c.path, again.fs_extent().container_path());  // found: the item is left alone
    }
    // Each placeholder under its parent and under (extents, image 3).
    FSViewCache& cache = Cache();
    // Both accelerators are flushed so their entries can be read back.
    ASSERT_FALSE(cache.GetParentAccelerator().Flush().IsError());
    ASSERT_FALSE(cache.GetPrefixImageIdNumKeyFileTypeAccelerator().Flush().IsError());
    uint64_t parentKeys = 0;
    // Ids are summed over every parent key, since each placeholder is keyed under its own parent.
    for (const auto& [key, ids] : Entries(cache.GetParentAccelerator())) parentKeys += ids.size();
    // And the placeholder of "/v", which the walk linked to the root.
    EXPECT_EQ(3u, parentKeys);
    const auto types = Entries(cache.GetPrefixImageIdNumKeyFileTypeAccelerator());
    ASSERT_EQ(1u, types.size());
    // The one (extents, image 3) key holds both container placeholders.
    EXPECT_EQ(2u, types.begin()->second.size());
}

TEST_F(FSViewContainerTest, AStoredVersionOfTheGuidIsReturnedAsItIs) {
    VersionRow real;
    real.versionId = 77;
    real.nodeId = 40;
    // The stored version gets id 77 and node 40, and its GUID is the id's bytes followed by zeros.
    AddVersion(m_view, real);  // its GUID: the id's bytes, then zeros
    Cache().SetLastVersionId(77);
    char guid[16] = {};
    memcpy(guid, &real.versionId, sizeof real.versionId);
    char text[33];
    // The GUID is given in its plain 32-digit text form.
    Utils::md5_bytes_to_str(guid, text);
    Indexing::IdxItem item = Extent("/w//x", text);
    NODETYPE node = 0;
    VERSIONTYPE id = 0;
    ASSERT_FALSE(m_view.GetFSExtentContainerFileVersion(&item, kImage, node, id).IsError());
    // A stored version with the same GUID is returned as it is: no node, no version and no large
    // file mark are added, and the path is left unfixed.
    EXPECT_EQ(40u, node);
    EXPECT_EQ(77u, id);
    EXPECT_EQ("/w//x", item.fs_extent().container_path());
    EXPECT_FALSE(m_job.IsLargeFileBackup());
    EXPECT_EQ(0u, m_view.GetNumNodes());

    // Written directly, the placeholder of a GUID that stands gives the
    // stored id, and the job is marked all the same.
    BinGuidStr_t bin(guid);
    VERSIONTYPE direct = 0;
    ASSERT_FALSE(
        m_view.CreateFakeFileVersion(kImage, kAfile, 5, 41, "/w/x", "x", '/', true, 0, bin, direct).IsError());
    // The stored id 77 is returned rather than a new one, and the count stays at one version.
    EXPECT_EQ(77u, direct);
    EXPECT_TRUE(m_job.IsLargeFileBackup());
    EXPECT_EQ(1u, Versions());
}

TEST_F(FSViewContainerTest, ADrawnVersionIdAlreadyTakenFailsWithNothingWritten) {
    // A version stored under the id the cache hands out next: the add is
    // refused as a duplicate, yet no version carries the GUID.
    VersionRow taken;
    // Version 78 is stored while the counter stands at 77, so the next drawn id is already taken.
    taken.versionId = 78;
    taken.nodeId = 40;
    AddVersion(m_view, taken);
    Cache().SetLastVersionId(77);
    BinGuidStr_t guid(std::string(16, '\x5A').data());
    VERSIONTYPE id = 0;
    CKoError err = m_view.CreateFakeFileVersion(kImage, kAfile, 5, 41, "/w/x", "x", '/', true, 0, guid, id);
    // The duplicate add is refused with kInvalidArgument and a message naming the path.
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Failed to add fake file entry in version table for path [/w/x]"))
        << err.AsString();
    // Only the version that held the id remains, and nothing carries the new GUID.
    EXPECT_EQ(1u, Versions());
    EXPECT_FALSE(m_view.GetVersionTable().SearchByVersionGuid(guid.data(), 16, TTableEqual).IsOK());
    // Marked before the add, whatever its outcome.
    EXPECT_TRUE(m_job.IsLargeFileBackup());
}

TEST_F(FSViewContainerTest, RefusedRequestsWriteNothing) {
    const std::string digits = "00112233445566778899aabbccddeeff";
    IndexingJobInfo noRealm;
    struct Case {
        const char* name;
        std::string guidText;
        IndexingJobInfo* job;
        int64_t afileNumber;
        int code;
    };
    // Each case fails on one point: the GUID's form, the missing job, or archive file 999, which
    // the job view has no record of.
    const std::vector<Case> cases = {
        {"empty GUID", "", &m_job, 300, ErrorCode::kInvalidArgument},
        {"the prefix alone", "mirn_", &m_job, 300, ErrorCode::kInvalidArgument},
        {"prefix and 31 digits", "mirn_" + digits.substr(1), &m_job, 300, ErrorCode::kInvalidArgument},
        {"not hexadecimal", "mirn_" + digits.substr(1) + "g", &m_job, 300, ErrorCode::kInvalidArgument},
        {"prefix not at the start", digits.substr(0, 5) + "mirn_" + digits.substr(5, 27), &m_job, 300,
         ErrorCode::kInvalidArgument},
        {"hyphenated GUID", digits.substr(0, 8) + "-" + digits.substr(8), &m_job, 300, ErrorCode::kInvalidArgument},
        {"no job information", digits, nullptr, 300, ErrorCode::kInvalidArgument},
        {"an archive file the job view does not know", digits, &m_job, 999, ErrorCode::kInvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_view.SetJobInfo(c.job);
        // Each request uses the same container path "/q//r"; only the GUID, job and archive file
        // number change.
        Indexing::IdxItem item = Extent("/q//r", c.guidText, c.afileNumber);
        NODETYPE node = 0;
        VERSIONTYPE id = 0;
        EXPECT_EQ(c.code, m_view.GetFSExtentContainerFileVersion(&item, kImage, node, id).GetErrNo());
        // A refusal leaves no node, no version and no large file mark behind.
        EXPECT_EQ(0u, m_view.GetNumNodes());
        EXPECT_EQ(0u, Versions());
        EXPECT_FALSE(m_job.IsLargeFileBackup());
    }
    // The job is restored so the last two calls fail only on their item: one with no extent, and a
    // null pointer.
    m_view.SetJobInfo(&m_job);
    Indexing::IdxItem none;
    NODETYPE node = 0;
    VERSIONTYPE id = 0;
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.GetFSExtentContainerFileVersion(&none, kImage, node, id).GetErrNo());
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.GetFSExtentContainerFileVersion(nullptr, kImage, node, id).GetErrNo());
}

TEST_F(FSViewContainerTest, PlaceholderWaitsForTheNodesIngestionLock) {
    BinGuidStr_t guid(std::string(16, '\x5A').data());
    const VERSIONTYPE before = Cache().GetLastVersionId();
    {
        // This thread holds the node already: the lock is not re-entrant, so
        // the request is refused at once rather than waiting on itself.
        OxIdLockGuard<NODETYPE> held(Cache().GetNodeLock(), 41, 1);
        // The lock is taken for node 41 with count 1 by this thread before the request.
        ASSERT_TRUE(held.gotLock());
        VERSIONTYPE id = 0;
        CKoError err = m_view.CreateFakeFileVersion(kImage, kAfile, 5, 41, "/w/x", "x", '/', true, 0, guid, id);
        // The refusal is kGeneralFailure, and its message names node 41.
        EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
        EXPECT_NE(std::string::npos, err.AsString().find("Could not obtain lock for node [41]"));
        EXPECT_EQ(before + 1, id);  // drawn before the lock was known refused
        // Nothing is written and the job is not marked while the request is refused.
        EXPECT_EQ(0u, Versions());
        EXPECT_FALSE(m_job.IsLargeFileBackup());
    }
    // Another thread's hold is waited out.
    std::atomic<bool> holding{false};
    // holding says the other thread has node 41 locked, and release lets it go.
    std::atomic<bool> release{false};
    // The holder keeps node 41 locked until release is set, so the writer must wait for it.
    std::thread holder([&] {
        OxIdLockGuard<NODETYPE> held(Cache().GetNodeLock(), 41, 1);
        holding = true;
        while (!release) std::this_thread::yield();
    });
    while (!holding) std::this_thread::yield();
    // The writer starts only after the holder has the lock, so its request waits rather than
    // succeeds at once.
    VERSIONTYPE id = 0;
    std::thread writer([&] {
        EXPECT_FALSE(m_view.CreateFakeFileVersion(kImage, kAfile, 5, 41, "/w/x", "x", '/', true, 0, guid, id).IsError());
    });
    // Releasing the holder lets the writer's waiting request go through.
    release = true;
    holder.join();
    writer.join();
    // Once both threads are joined, the writer's version is stored and node 41 is no longer
    // locked.
    EXPECT_TRUE(m_view.GetVersionTable().SearchByVersionId(id, TTableEqual).IsOK());
    EXPECT_FALSE(Cache().GetNodeLock().isIdLocked(41));
}

}  // namespace
}  // namespace I2::Test
