// FSView lifecycle: create, open in each mode, close, upgrade; the table set;
// the cache's counters and directory cache.
#include "CTreeDatabase/FSView/FSView.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "Utils/BitMappedValue.h"
#include "platform/idxsrvutil/IndexDirManager.h"
#include "platform/idxutil/DbPropsFile.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;
using namespace I2::Test;

// Name of the view's properties file inside the view directory; the noProps setup deletes it, and
// a read-mode open must not write it back.
const char* const kPropsFile = Utils::DB_VIEW_PROPS_FILE_NAME;

// A DbViewCache that is not an FSViewCache. Its Flush succeeds and it ignores job failures, so
// handing it to Open tests whether Open replaces a foreign cache with one of its own.
class OtherCache : public DbViewCache {
public:
    OtherCache() : DbViewCache("/elsewhere") {}
    CKoError Flush() override { return CKoError::Success(); }
    void HandleJobFailure() override {}
};

// Reads the properties file and returns its stored view version. A failed read is recorded with a
// non-fatal EXPECT, so the caller still gets a value.
uint32_t StoredVersion(const std::string& path) {
    Indexing::DbViewProps props;
    EXPECT_FALSE(Utils::ReadDbViewPropsFromDisk(path, props).IsError());
    return props.view_version();
}

// Read-modify-write of the properties file through a caller-supplied edit. A failing ASSERT here
// returns only from this helper, not from the calling test, but gtest still marks the test as
// failed.
void RewriteProps(const std::string& path, const std::function<void(Indexing::DbViewProps&)>& change) {
    Indexing::DbViewProps props;
    ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(path, props).IsError());
    change(props);
    ASSERT_FALSE(Utils::DumpDbViewPropsToDisk(path, props).IsError());
}

// Path of the dirty marker file. Its presence on disk is what CheckDirty reports when a cache has
// not yet recorded a state.
std::string Marker(const std::string& path) { return path + "/.dirty"; }

class FSViewLifecycleTest : public FSViewFixture {
public:
    // A closed view with a node, a directory and two versions, no marker.
    void MakeCleanView(DbViewProps settings = {}) {
        // Builds the view every open case starts from: node 5, directory "/a" under parent 0, and
        // two versions of "a".
        CreateView(settings);
        AddNode(m_view, 5, ObjectGuidBytes("/a", false));
        AddDirectory(m_view, 5, 0, "/a");
        // Ids are added 9 then 3, out of order. The seeded check expects next version 10, so a
        // fresh open takes its counter from the largest stored id, not from the last one added.
        AddVersion(m_view, {.versionId = 9, .nodeId = 5, .name = "a", .flags = 1});
        AddVersion(m_view, {.versionId = 3, .nodeId = 5, .name = "a", .flags = 1});
        // Closing with true flushes the cache, which removes the marker. The ASSERT below confirms
        // the view is left clean.
        ASSERT_FALSE(m_view.Close(true).IsError());
        ASSERT_FALSE(Exists(Marker(ViewPath())));
    }
};

// Create must fail with kViewExists on an existing directory, leave its contents in place, and
// build no cache.
TEST_F(FSViewLifecycleTest, CreateRefusesAnExistingPathAndTouchesNothing) {
    fs::create_directories(ViewPath());
    std::ofstream(ViewPath() + "/keep") << "x";
    DbViewProps settings;
    CKoError err = m_view.Create(ViewPath(), settings);
    EXPECT_EQ(ErrorCode::kViewExists, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("View already exists at path"));
    EXPECT_TRUE(Exists(ViewPath() + "/keep"));
    EXPECT_EQ(nullptr, m_view.GetCache());
}

TEST_F(FSViewLifecycleTest, CreateLaysOutTheViewAndHandsOutIdsFromOne) {
    DbViewProps settings;
    settings.fileNameAccelDisabled = true;
    settings.pathDelimiter = '\\';
    settings.caseSensitive = false;
    CreateView(settings);
    const std::string p = ViewPath();
    EXPECT_TRUE(Exists(Marker(p)));
    // Masking with perms::all keeps only the nine rwx bits, so the check compares against a plain
    // octal 0600, and 0700 for the directory.
    EXPECT_EQ(0600u, static_cast<unsigned>(fs::status(Marker(p)).permissions() & fs::perms::all));
    EXPECT_EQ(0700u, static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all));
    for (const char* table : {"NodeTable", "DirectoryTable", "VersionTable", "LocationTable", "MetadataTable",
                              "StubTable", "FSExtentTable", "TagTable"}) {
        EXPECT_TRUE(Exists(p + "/" + table + ".dat")) << table;
    }
    for (const char* name : {"mtime", "size", "image", "parent", "extn", "prefixnumkeys",
                             "prefiximageidnumkeyfiletype", "deltime"}) {
        // Only these eight accelerator index files exist; fname is missing because
        // fileNameAccelDisabled was set.
        EXPECT_TRUE(Exists(p + "/Accelerators/" + name + "_terms.idx")) << name;
    }
    EXPECT_FALSE(Exists(p + "/Accelerators/fname_terms.idx"));
    EXPECT_TRUE(Cache().IsFileNameAcceleratorDisabled());
    EXPECT_EQ('\\', m_view.GetDelimiter());
    EXPECT_FALSE(m_view.GetIsCaseSensitive());
    Indexing::DbViewProps props;
    ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(p, props).IsError());
    // Create stamps the current version, 2, and stores the case and delimiter settings so later
    // opens can check against them.
    EXPECT_EQ(2u, props.view_version());
    EXPECT_FALSE(props.case_sensitive());
    EXPECT_EQ(static_cast<uint32_t>('\\'), props.path_delimiter());
    // Unlike a bare FSViewCache, which hands out node 2 first (see FSViewCacheTest), a freshly
    // created view starts both counters at 1.
    EXPECT_EQ(1u, Cache().GetNewNodeId());
    EXPECT_EQ(1u, Cache().GetNewVersionId());
    // Nothing added: the closing flush of the cache writes all nine and
    // removes the marker.
    ASSERT_FALSE(m_view.Close(true).IsError());
    EXPECT_FALSE(Exists(Marker(p)));
}

// Opens a second FSView with no cache passed, then lets it go out of scope without Close. Its
// cache must outlive it, so the test reads it and then deletes it.
TEST_F(FSViewLifecycleTest, DestroyingAnOpenViewKeepsItsCache) {
    CreateView();
    FSViewCache* cache = nullptr;
    {
        FSView other;
        DbViewProps settings;
        ASSERT_FALSE(other.Open(ViewPath(), settings, DBMODE_READ, nullptr).IsError());
        cache = other.GetCache();
    }
    // The view holds no versions, so the cache seeded its version counter to 1.
    EXPECT_EQ(1u, cache->GetNewVersionId());
    delete cache;
}

// One row per situation: how the directory is prepared, how it is opened,
// and what must hold afterwards.
struct OpenCase {
    // Used as the SCOPED_TRACE label, so a failure names its row.
    const char* name;
    // Prepares the view directory through the fixture before the open.
    std::function<void(FSViewLifecycleTest&)> setup;
    DBMODE mode;
    // OWN passes nullptr, SHARED passes a prepared FSViewCache whose last version id is 100, and
    // OTHER passes an OtherCache.
    enum { OWN, SHARED, OTHER } cache;
    DbViewProps settings;
    // Expected GetErrNo of the open; 0 for success.
    int code;
    // A substring that must appear in AsString. The empty string always matches, because find("")
    // returns 0.
    const char* message;
    // Optional post-open check; nullptr skips it.
    std::function<void(FSViewLifecycleTest&, FSView&)> check;
};

TEST_F(FSViewLifecycleTest, OpenByModeAndSituation) {
    const DbViewProps plain;
    DbViewProps otherDelimiter;
    otherDelimiter.pathDelimiter = '\\';
    DbViewProps disabled;
    disabled.fileNameAccelDisabled = true;
    auto clean = [](FSViewLifecycleTest& t) { t.MakeCleanView(); };
    // Rebuilds a clean view, then recreates the marker, as a view left dirty on disk would look.
    auto marker = [](FSViewLifecycleTest& t) {
        t.MakeCleanView();
        std::ofstream(Marker(t.ViewPath()));
    };
    auto noProps = [](FSViewLifecycleTest& t) {
        t.MakeCleanView();
        fs::remove(t.ViewPath() + "/" + kPropsFile);
    };
    // Confirms that with default settings the clean view has an fname accelerator file, so the two
    // disabled-fname cases start from a file that is present.
    auto fnameFiles = [](FSViewLifecycleTest& t) {
        t.MakeCleanView();
        EXPECT_TRUE(Exists(t.ViewPath() + "/Accelerators/fname_terms.idx"));
    };
    auto markerPresent = [](FSViewLifecycleTest& t, FSView&) { EXPECT_TRUE(Exists(Marker(t.ViewPath()))); };
    // Expected counters from MakeCleanView's data: node 5 gives next node 6, and the largest
    // version 9 gives next version 10.
    auto seeded = [](FSViewLifecycleTest& t, FSView& v) {
        EXPECT_FALSE(Exists(Marker(t.ViewPath())));
        EXPECT_EQ(6u, v.GetCache()->GetNewNodeId());
        EXPECT_EQ(10u, v.GetCache()->GetNewVersionId());
    };
    const std::vector<OpenCase> cases = {
        {"mode 0 sets no marker, seeds the counters", clean, DBMODE_READ, OpenCase::OWN, plain, 0, "", seeded},
        {"mode 3 likewise", clean, DBMODE_READ_NO_WRITER, OpenCase::OWN, plain, 0, "", seeded},
        {"mode 1 holds the marker", clean, DBMODE_WRITE, OpenCase::OWN, plain, 0, "", markerPresent},
        {"mode 2 holds the marker", clean, DBMODE_EXCLUSIVE, OpenCase::OWN, plain, 0, "", markerPresent},
        {"own cache finds the marker and rebuilds", marker, DBMODE_READ, OpenCase::OWN, plain, 0, "",
         [](FSViewLifecycleTest& t, FSView& v) {
             EXPECT_FALSE(Exists(Marker(t.ViewPath())));
             // The rebuild filed both versions by name, and under no
             // parent: theirs is 0.
             ResultSet named;
             ASSERT_FALSE(v.GetCache()->GetFileNameAccelerator().Search("a", '/', named).IsError());
             EXPECT_EQ(2u, named.Size());
             ResultSet ids;
             ASSERT_FALSE(v.GetCache()->GetParentAccelerator().Search(uint64_t{0}, ids).IsError());
             EXPECT_EQ(0u, ids.Size());
         }},
        {"shared cache neither looks nor rebuilds", marker, DBMODE_READ, OpenCase::SHARED, plain, 0, "",
         [](FSViewLifecycleTest& t, FSView& v) {
             EXPECT_TRUE(Exists(Marker(t.ViewPath())));
             // 101 is the shared cache's preset 100 plus 1. Seeding from the tables would give 10,
             // so this shows Open kept the passed cache's counters.
             EXPECT_EQ(101u, v.GetCache()->GetNewVersionId());
         }},
        {"a cache of another kind is replaced by an own one", clean, DBMODE_READ, OpenCase::OTHER, plain, 0, "",
         seeded},
        {"missing properties in a read mode: 1008, nothing written", noProps, DBMODE_READ, OpenCase::OWN, plain,
         ErrorCode::kRequiresUpgrade, "requires upgrade as it's version [1]is less than current version [2]",
         [](FSViewLifecycleTest& t, FSView&) { EXPECT_FALSE(Exists(t.ViewPath() + "/" + kPropsFile)); }},
        {"missing properties in a writing mode: stamped version 1", noProps, DBMODE_WRITE, OpenCase::OWN, plain,
         ErrorCode::kRequiresUpgrade, "version [1]is less",
         [](FSViewLifecycleTest& t, FSView& v) {
             // A writing mode stamps the missing properties with version 1 before refusing, and
             // leaves the tables closed.
             EXPECT_EQ(1u, StoredVersion(t.ViewPath()));
             EXPECT_FALSE(v.GetNodeTable().IsOpen());
         }},
        {"a newer version opens for reading",
         [](FSViewLifecycleTest& t) {
             t.MakeCleanView();
             // Version 3 is above the current 2. Reading is allowed; the next case shows writing
             // is refused with kVersionTooNew.
             RewriteProps(t.ViewPath(), [](Indexing::DbViewProps& p) { p.set_view_version(3); });
         },
         DBMODE_READ_NO_WRITER, OpenCase::OWN, plain, 0, "", nullptr},
        {"a newer version is refused for writing",
         [](FSViewLifecycleTest& t) {
             t.MakeCleanView();
             RewriteProps(t.ViewPath(), [](Indexing::DbViewProps& p) { p.set_view_version(3); });
         },
         DBMODE_WRITE, OpenCase::OWN, plain, ErrorCode::kVersionTooNew, "", nullptr},
        {"a writer with other settings is refused naming both", clean, DBMODE_WRITE, OpenCase::OWN, otherDelimiter,
         ErrorCode::kInvalidArgument, "with delimiter [/]; it can't be written case-sensitive [1] with delimiter [\\]",
         [](FSViewLifecycleTest& t, FSView& v) {
             // A refused writer neither sets the marker nor leaves tables open.
             EXPECT_FALSE(Exists(Marker(t.ViewPath())));
             EXPECT_FALSE(v.GetNodeTable().IsOpen());
         }},
        {"a reader with other settings uses the stored ones", clean, DBMODE_READ, OpenCase::OWN, otherDelimiter, 0,
         "", [](FSViewLifecycleTest&, FSView& v) { EXPECT_EQ('/', v.GetDelimiter()); }},
        {"a view without stored settings is not checked",
         [](FSViewLifecycleTest& t) {
             t.MakeCleanView();
             RewriteProps(t.ViewPath(), [](Indexing::DbViewProps& p) {
                 p.clear_case_sensitive();
                 p.clear_path_delimiter();
             });
         },
         DBMODE_WRITE, OpenCase::OWN, otherDelimiter, 0, "",
         [](FSViewLifecycleTest&, FSView& v) { EXPECT_EQ('\\', v.GetDelimiter()); }},
        {"a disabled fname is removed by a writer", fnameFiles, DBMODE_WRITE, OpenCase::OWN, disabled, 0, "",
         [](FSViewLifecycleTest& t, FSView&) { EXPECT_FALSE(Exists(t.ViewPath() + "/Accelerators/fname_terms.idx")); }},
        {"a disabled fname is kept by a reader", fnameFiles, DBMODE_READ, OpenCase::OWN, disabled, 0, "",
         [](FSViewLifecycleTest& t, FSView&) { EXPECT_TRUE(Exists(t.ViewPath() + "/Accelerators/fname_terms.idx")); }},
        {"a table that needs an upgrade: 1008, nothing left open",
         [](FSViewLifecycleTest& t) {
             t.MakeCleanView();
             const std::string table = t.ViewPath() + "/StubTable";
             ASSERT_FALSE(CTreeTableBase::RemoveTable(table).IsError());
             StubTable current;
             TableAtVersion<StubTableRecV0> old(current, 0);
             ASSERT_EQ(0, old.Create(table, TTableAccessWrite));
             ASSERT_EQ(0, old.Close());
         },
         DBMODE_WRITE, OpenCase::OWN, plain, ErrorCode::kRequiresUpgrade, "requires upgrade",
         [](FSViewLifecycleTest& t, FSView& v) {
             EXPECT_FALSE(v.GetNodeTable().IsOpen());
             EXPECT_FALSE(v.GetMetaDataTable().IsOpen());
             NodeTable other;
             // Opening NodeTable exclusively succeeds only if the failed open closed every table
             // it had opened.
             EXPECT_EQ(0, other.Open(t.ViewPath() + "/NodeTable", TTableAccessExclusive));
         }},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from nothing: fixture torn down, view and common directories deleted,
        // fixture set up again.
        TearDown();
        fs::remove_all(ViewPath());
        fs::remove_all(m_dir.file("common"));
        SetUp();
        c.setup(*this);
        FSView view;
        view.SetCommonView(&m_common);
        // Built for every row, but passed only when the row asks for SHARED.
        FSViewCache shared(ViewPath());
        shared.SetLastVersionId(100);
        OtherCache other;
        DbViewCache* passed = c.cache == OpenCase::SHARED ? static_cast<DbViewCache*>(&shared)
                              : c.cache == OpenCase::OTHER ? static_cast<DbViewCache*>(&other)
                                                           : nullptr;
        DbViewProps settings = c.settings;
        CKoError err = view.Open(ViewPath(), settings, c.mode, passed);
        EXPECT_EQ(c.code, err.GetErrNo()) << err.AsString();
        EXPECT_NE(std::string::npos, err.AsString().find(c.message)) << err.AsString();
        if (c.check) c.check(*this, view);
        // Close(true) lets the cache go with the view (LastIdsOfAViewWithoutACacheAreZero shows
        // this). That must not happen to the stack object shared, so false is passed while the
        // view still uses it. An OTHER row ends with an own cache, so it gets true.
        const bool own = view.GetCache() != &shared;
        EXPECT_FALSE(view.Close(own).IsError());
    }
}

TEST_F(FSViewLifecycleTest, ReadModesChangeNoFileOfACleanView) {
    MakeCleanView();
    // A directory-tree cache file, as a flush leaves it.
    {
        FSView writer;
        DbViewProps settings;
        ASSERT_FALSE(writer.Open(ViewPath(), settings, DBMODE_WRITE, nullptr).IsError());
        // Puts a directory-tree entry in place and flushes, so the snapshot includes that cache
        // file and the read opens below must leave it untouched.
        ASSERT_FALSE(writer.GetCache()->GetDirTreeCache().AddNode(1, 5, 0, true).IsError());
        ASSERT_FALSE(writer.GetCache()->Flush().IsError());
        EXPECT_FALSE(writer.Close(true).IsError());
    }
    // Taken after the writer closed. Each read-mode open and close below must reproduce it
    // exactly.
    const auto before = Snapshot(ViewPath());
    for (DBMODE mode : {DBMODE_READ, DBMODE_READ_NO_WRITER}) {
        FSView view;
        view.SetCommonView(&m_common);
        DbViewProps settings;
        settings.fileNameAccelDisabled = true;  // a wrong byte must not cost the files
        ASSERT_FALSE(view.Open(ViewPath(), settings, mode, nullptr).IsError());
        // IsCorrupt and PathExists run queries in read mode, and the snapshot must still be
        // unchanged after them.
        EXPECT_FALSE(view.IsCorrupt().IsError());
        EXPECT_NE(0u, view.PathExists("/a"));
        EXPECT_FALSE(view.Close(true).IsError());
        EXPECT_EQ(before, Snapshot(ViewPath())) << "mode " << mode;
    }
}

TEST_F(FSViewLifecycleTest, VersionOneViewUpgradesThenOpens) {
    MakeCleanView();
    // Simulates an older view: no FSExtentTable and version 1 stored. A write open must refuse it
    // until Upgrade runs.
    ASSERT_FALSE(CTreeTableBase::RemoveTable(ViewPath() + "/FSExtentTable").IsError());
    RewriteProps(ViewPath(), [](Indexing::DbViewProps& p) { p.set_view_version(1); });
    DbViewProps settings;
    CKoError err = m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr);
    EXPECT_EQ(ErrorCode::kRequiresUpgrade, err.GetErrNo());
    EXPECT_FALSE(m_view.Close(true).IsError());
    // The qualified call reaches DbView's two-argument Upgrade. FSView's own Upgrade, used below,
    // also takes the version.
    err = m_view.DbView::Upgrade(ViewPath(), nullptr);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(2u, StoredVersion(ViewPath()));
    err = m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // Adding an extent after the reopen shows the upgrade left a usable extent table.
    AddExtent(m_view, 1, 9, AfileOf(1));
}

TEST_F(FSViewLifecycleTest, UpgradeKeepsAnExtentTableThatHoldsExtents) {
    MakeCleanView();
    {
        FSView writer;
        DbViewProps settings;
        ASSERT_FALSE(writer.Open(ViewPath(), settings, DBMODE_WRITE, nullptr).IsError());
        AddExtent(writer, 1, 9, AfileOf(1));
        EXPECT_FALSE(writer.Close(true).IsError());
    }
    RewriteProps(ViewPath(), [](Indexing::DbViewProps& p) { p.set_view_version(1); });
    // Upgrading from version 1 when the extent table already holds a row must keep that row.
    CKoError err = m_view.Upgrade(ViewPath(), 1, nullptr);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // Nothing of the upgrade holds the file.
    FSExtentTable table;
    // Exclusive access succeeds only if the upgrade closed the table. The forward scan then proves
    // the extent added earlier is still there.
    ASSERT_EQ(0, table.Open(ViewPath() + "/FSExtentTable", TTableAccessExclusive));
    EXPECT_TRUE(table.Scan(TCursorForward).IsOK());
    table.Close();
    // Other versions: nothing to do.
    EXPECT_FALSE(m_view.Upgrade(ViewPath(), 0, nullptr).IsError());
    EXPECT_FALSE(m_view.Upgrade(ViewPath(), 2, nullptr).IsError());
}

TEST_F(FSViewLifecycleTest, LastIdsOfAViewWithoutACacheAreZero) {
    // With no cache, both last-id getters return 0 instead of failing.
    EXPECT_EQ(0u, m_view.GetNodeId());
    EXPECT_EQ(0u, m_view.GetVersionId());
    CreateView();
    ASSERT_FALSE(m_view.Close(true).IsError());  // the cache goes with it
    EXPECT_EQ(0u, m_view.GetNodeId());
    EXPECT_EQ(0u, m_view.GetVersionId());
}

TEST_F(FSViewLifecycleTest, TableSetAndSkipList) {
    // Version 1 lists six tables. Version 2 adds FSExtentTable. Unknown versions 0 and 3 give
    // empty lists.
    EXPECT_EQ(6u, m_view.GetTableList(1).size());
    EXPECT_EQ((std::vector<std::string>{"NodeTable", "DirectoryTable", "VersionTable", "LocationTable",
                                        "MetadataTable", "FSExtentTable", "StubTable"}),
              m_view.GetTableList(2));
    EXPECT_TRUE(m_view.GetTableList(0).empty());
    EXPECT_TRUE(m_view.GetTableList(3).empty());
    // TagTable exists on disk after Create but is not among the lookup names. "nodetable" also
    // misses, so names must match case exactly.
    EXPECT_EQ(nullptr, m_view.GetTableObj("TagTable"));
    EXPECT_EQ(nullptr, m_view.GetTableObj("nodetable"));
    // A sentinel that is never dereferenced. It shows a failed lookup leaves the out pointer
    // unchanged.
    CTreeTableBase* out = reinterpret_cast<CTreeTableBase*>(0x1);
    EXPECT_EQ(ErrorCode::kGeneralFailure, m_view.GetTableRef("TagTable", &out).GetErrNo());
    EXPECT_EQ(reinterpret_cast<CTreeTableBase*>(0x1), out);  // an unknown name leaves it as it was
    ASSERT_FALSE(m_view.GetTableRef("MetadataTable", &out).IsError());
    EXPECT_EQ(&m_view.GetMetaDataTable(), out);
    std::vector<std::string> files = {"old"};
    // The output vector is replaced, not appended to: "old" is gone and the result equals
    // m_knownFiles.
    ASSERT_FALSE(m_view.GetKnownFiles(files).IsError());
    EXPECT_EQ(FSView::m_knownFiles, files);

    files = {"kept"};
    // The skip list leaves the caller's vector as passed.
    EXPECT_FALSE(m_view.GetCompactionSkipList(files).IsError());
    EXPECT_EQ(std::vector<std::string>{"kept"}, files);
}

// ---- View cache ---------------------------------------------------------------

TEST(FSViewCacheTest, FreshCountersAndDistinctIdsAcrossThreads) {
    TempDir dir;
    FSViewCache cache(dir.path());
    EXPECT_TRUE(cache.GetIsCaseSensitive());
    EXPECT_FALSE(cache.IsFileNameAcceleratorDisabled());
    // A bare cache's first node id is 2, and its first version id is 1.
    EXPECT_EQ(2u, cache.GetNewNodeId());
    EXPECT_EQ(1u, cache.GetNewVersionId());
    std::vector<std::vector<uint64_t>> drawn(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                drawn[t].push_back(cache.GetNewVersionId());
                // Setting bit 40 keeps node ids apart from version ids in one set; for example
                // node 2 becomes 1099511627778. Any duplicate from racing threads would shrink the
                // set below the draw count.
                drawn[t].push_back(uint64_t{1} << 40 | cache.GetNewNodeId());
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (const auto& d : drawn) all.insert(d.begin(), d.end());
    // 8 threads times 2000 rounds times 2 draws gives 32000 distinct ids.
    EXPECT_EQ(8u * 2000u * 2u, all.size());
}

TEST(FSViewCacheTest, DirtyMarkerFollowsTheCacheFlag) {
    TempDir dir;
    const std::string marker = dir.file(".dirty");
    {
        std::ofstream(marker).put('x');
        FSViewCache cache(dir.path());
        bool dirty = false;
        // The first check reads the disk: the marker exists, so dirty is true and the cache
        // records that.
        ASSERT_FALSE(cache.CheckDirty(dirty).IsError());
        EXPECT_TRUE(dirty);
        fs::remove(marker);
        ASSERT_FALSE(cache.CheckDirty(dirty).IsError());
        EXPECT_TRUE(dirty);  // known: the disk is not asked again
        ASSERT_FALSE(cache.MarkDirty().IsError());
        // The cache already holds dirty, so MarkDirty does not recreate the deleted file.
        EXPECT_FALSE(fs::exists(marker));  // known: not made again
        ASSERT_FALSE(cache.ClearDirty().IsError());
        ASSERT_FALSE(cache.CheckDirty(dirty).IsError());
        EXPECT_FALSE(dirty);
    }
    {
        // The marker is written after construction, and this cache has never checked. ClearDirty
        // therefore has no dirty state to clear and leaves the file.
        FSViewCache cache(dir.path());
        std::ofstream(marker).put('x');
        // Never seen by this cache: stays.
        ASSERT_FALSE(cache.ClearDirty().IsError());
        EXPECT_TRUE(fs::exists(marker));
        fs::remove(marker);
        ASSERT_FALSE(cache.MarkDirty().IsError());
        // A newly made marker gets owner read and write only, 0600.
        EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(marker).permissions() & fs::perms::all);
    }
    {
        // A marker that cannot be made fails the call.
        FSViewCache cache(dir.file("missing/view"));
        // The view directory's parent does not exist, so the marker file cannot be created and
        // MarkDirty reports an error.
        EXPECT_TRUE(cache.MarkDirty().IsError());
        bool dirty = true;
        // The failed MarkDirty left no dirty state: CheckDirty succeeds and reports clean.
        ASSERT_FALSE(cache.CheckDirty(dirty).IsError());
        EXPECT_FALSE(dirty);
    }
}

class FSViewDirectoryCacheTest : public FSViewFixture {};

// Found once by a birthday search over "/dir<n>"; both hash to 0x83c03cec.
const char kCollidingA[] = "/dir975897";
const char kCollidingB[] = "/dir5200600";

TEST_F(FSViewDirectoryCacheTest, TwoPathsOnOneHash) {
    // Guards the premise: if the hash function changes, this fails before the collision behaviour
    // is tested.
    ASSERT_EQ(Utils::GetHashForDirectory(kCollidingA, true), Utils::GetHashForDirectory(kCollidingB, true));
    CreateView();
    AddDirectory(m_view, 7, 0, kCollidingA);
    AddDirectory(m_view, 8, 0, kCollidingB);
    FSViewCache& c = Cache();
    EXPECT_EQ(7u, m_view.DirectoryExists(kCollidingA));
    const uint64_t afterA = c.GetCacheMemoryUsage();
    // Each cached directory costs its path length plus 52, as EmptiedAtExactlyTheBudget breaks
    // down. "/dir975897" has 10 characters, so 62.
    EXPECT_EQ(std::strlen(kCollidingA) + 52, afterA);
    for (int round = 1; round <= 2; ++round) {
        // B goes to the table each time; A keeps the hash's entry.
        EXPECT_EQ(8u, m_view.DirectoryExists(kCollidingB));
        // B is charged each time it is looked up: 11 plus 52 gives 63 per round, so usage reaches
        // 125 and then 188.
        EXPECT_EQ(afterA + round * (std::strlen(kCollidingB) + 52), c.GetCacheMemoryUsage());
    }
    std::string path;
    // The reverse lookup works for both nodes, whichever of them holds the hash's entry.
    ASSERT_TRUE(m_view.GetPathForDir(8, path));
    EXPECT_EQ(kCollidingB, path);
    ASSERT_TRUE(m_view.GetPathForDir(7, path));
    EXPECT_EQ(kCollidingA, path);
    // Misses answer nothing and leave the outputs alone.
    NODETYPE node = 99;
    EXPECT_FALSE(c.CheckDirectoryInCache(node, "/nowhere", m_view.GetDirectoryTable()));
    EXPECT_EQ(99u, node);
    path = "kept";
    EXPECT_FALSE(c.CheckNodeToPathInCache(1234, path, m_view.GetDirectoryTable()));
    EXPECT_EQ("kept", path);
}

TEST_F(FSViewDirectoryCacheTest, EmptiedAtExactlyTheBudget) {
    CreateView();
    FSViewCache& c = Cache();
    // One entry whose charge (path + 44, node + 8) meets the budget exactly.
    const std::string big(FSViewCache::DIRECTORY_CACHE_BUDGET - 52, 'x');
    c.AddUpdateDirectoryInCache(3, 33, big);
    ASSERT_EQ(FSViewCache::DIRECTORY_CACHE_BUDGET, c.GetCacheMemoryUsage());
    std::string path;
    // A hit does not clear.
    ASSERT_TRUE(c.CheckNodeToPathInCache(3, path, m_view.GetDirectoryTable()));
    EXPECT_EQ(FSViewCache::DIRECTORY_CACHE_BUDGET, c.GetCacheMemoryUsage());
    // The next insert empties both maps first.
    c.AddUpdateDirectoryInCache(4, 44, "/d");
    EXPECT_EQ(2u + 52u, c.GetCacheMemoryUsage());
    EXPECT_FALSE(c.CheckNodeToPathInCache(3, path, m_view.GetDirectoryTable()));
    // ClearCache returns the usage it drops, here 54, and resets it to 0.
    EXPECT_EQ(2u + 52u, c.ClearCache());
    EXPECT_EQ(0u, c.GetCacheMemoryUsage());
}

}  // namespace
}  // namespace I2
