// The structured-object view's frame in both flavours: create and open over
// the states a directory can be in and in every mode, what each mode may
// write, the counters a new cache is seeded with, the metadata table's move
// from its old name, and the answers the upgrade driver gets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/TableView/TableViewTestUtil.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/DbPropsFile.h"
#include "tables/TableTestUtil.h"

namespace I2::Test {
namespace {

namespace fs = std::filesystem;

// A cache of another view kind.
class OtherCache : public DbViewCache {
public:
    // A cache of another view kind at another path, with a no-op Flush; Open must not adopt it as
    // the table view's cache.
    OtherCache() : DbViewCache("/elsewhere") {}
    CKoError Flush() override { return CKoError::Success(); }
    void HandleJobFailure() override {}
};

// Each flavour's tables in the order GetKnownFiles and GetTableList(1) return them; the extended
// list also names every table GetTableObj must build for either flavour.
std::vector<std::string> Tables(bool extended) {
    if (extended) return {"DBVersionTable", "DBNodeTable", "DBRelationsTable", "DBMetadataTable", "DBDirectoryTable"};
    return {"DBTreeTable", "DBMetadataTable", "DBDirectoryTable"};
}

// Writes a properties file claiming a table view of the given version, to steer Open's version
// check; an ASSERT failure here ends only this helper, so the caller checks HasFatalFailure
// afterwards.
void WriteProps(const std::string& path, uint32_t version) {
    Indexing::DbViewProps props;
    props.set_view_type(Indexing::TABLE_VIEW);
    props.set_view_version(version);
    ASSERT_FALSE(Utils::DumpDbViewPropsToDisk(path, props).IsError());
}

// Every entry under a directory with its type, mode, size and change times.
std::map<std::string, std::string> Listing(const std::string& dir) {
    // Keyed by path so two listings compare entry by entry; mode, size and the modification and
    // status-change times to the nanosecond change on any write, chmod or rename, so equal
    // listings show nothing was touched.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        out[entry.path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                                     " " + std::to_string(st.st_ctim.tv_sec) + "." +
                                     std::to_string(st.st_ctim.tv_nsec);
    }
    return out;
}

class TableViewTest : public TableViewFixture {
public:
    // A closed view at ViewPath() holding one version and one directory row.
    void FillAndClose() {
        // "kept" is read back later with MetadataOf(1) to show the metadata table survived a
        // rename or an upgrade.
        ItemFields f;
        f.metadata = "kept";
        ASSERT_NE(0u, Add(1, "Account", 3, 2, f));
        // Node 2 under parent 1; readsTheRow and the upgrade test look for exactly this row.
        ASSERT_NE(0u, m_view.AddInDBDirTable(2, 1, "/org"));
        EXPECT_FALSE(m_view.Close(true).IsError());
    }
};

TEST_P(TableViewTest, NewViewHasItsFlavoursTablesAndPrivateFiles) {
    const std::vector<std::string> tables = Tables(Extended());
    // Seeded with a stale entry to show GetKnownFiles replaces the list rather than appending to
    // it.
    std::vector<std::string> known = {"stale"};
    ASSERT_FALSE(m_view.GetKnownFiles(known).IsError());
    EXPECT_EQ(tables, known);
    // Only table-list version 1 has entries; versions 0 and 2 give empty lists.
    EXPECT_EQ(tables, m_view.GetTableList(1));
    EXPECT_TRUE(m_view.GetTableList(0).empty());
    EXPECT_TRUE(m_view.GetTableList(2).empty());
    // GetTableObj builds any extended table by name whatever the view's flavour, and the caller
    // owns what it returns, hence the unique_ptr.
    for (const std::string& name : Tables(true)) {
        std::unique_ptr<CTreeTableBase> table(m_view.GetTableObj(name));
        EXPECT_NE(nullptr, table) << name;
    }
    EXPECT_NE(nullptr, std::unique_ptr<CTreeTableBase>(m_view.GetTableObj("DBTreeTable")));
    // The metadata table's old spelling, with a capital D, is not a name GetTableObj builds.
    EXPECT_EQ(nullptr, m_view.GetTableObj("DBMetaDataTable"));
    EXPECT_FALSE(m_view.IsCorrupt().IsError());

    Indexing::DbViewProps stored;
    ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(ViewPath(), stored).IsError());
    EXPECT_EQ(Indexing::TABLE_VIEW, stored.view_type());
    EXPECT_EQ(1u, stored.view_version());
    const std::string props = "/" + std::string(Utils::DB_VIEW_PROPS_FILE_NAME);
    // A new, empty view's cache hands out node ids from 2 and version ids from 1, matching the
    // "empty" rows of SeedingTable.
    EXPECT_EQ(2u, Cache().GetNewNodeId());
    EXPECT_EQ(1u, Cache().GetNewVersionId());

    // The trees' file too, once there is a tree to save.
    ASSERT_FALSE(Cache().GetDirTreeCache()->AddNode(1, 5, 2, true).IsError());
    ASSERT_FALSE(Cache().Flush().IsError());
    ASSERT_TRUE(fs::exists(ViewPath() + "/runtime/dirTreeCache"));
    // The view's own files; the table files are the record store's to make.
    const auto file = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(file, fs::status(ViewPath() + props).permissions());
    EXPECT_EQ(file, fs::status(ViewPath() + "/runtime/dirTreeCache").permissions());
    for (const auto& entry : fs::recursive_directory_iterator(ViewPath())) {
        if (entry.is_directory()) {
            EXPECT_EQ(fs::perms::owner_all, entry.status().permissions()) << entry.path();
        }
    }
    EXPECT_EQ(fs::perms::owner_all, fs::status(ViewPath()).permissions());
    for (const std::string& name : tables) EXPECT_TRUE(fs::exists(ViewPath() + "/" + name + ".dat")) << name;
    const std::vector<std::string> other = Tables(!Extended());
    // The other flavour's first table, DBVersionTable or DBTreeTable, must not be created.
    EXPECT_FALSE(fs::exists(ViewPath() + "/" + other.front() + ".dat"));
}

// Every state Create and Open may meet, one row each.
struct LifecycleCase {
    const char* name;
    // Skips the case in the plain flavour.
    bool extendedOnly;
    std::function<void(TableViewTest& t)> setup;  // the view at ViewPath() is closed when it starts
    // Create ignores `mode`; Open is called with it and a null shared cache.
    enum Action { CREATE, OPEN } action;
    DBMODE mode;
    int code;  // 0 for success
    // A substring of the expected message; an empty one matches any message, since find("")
    // returns 0.
    std::string messagePart;
    // Runs after the action whether it failed or not, and checks what was left behind.
    std::function<void(TableViewTest& t)> check;
};

TEST_P(TableViewTest, CreateAndOpenTable) {
    const std::string props = "/" + std::string(Utils::DB_VIEW_PROPS_FILE_NAME);
    auto noProps = [props](TableViewTest& t) { fs::remove(t.ViewPath() + props); };
    auto damagedProps = [props](TableViewTest& t) {
        std::ofstream(t.ViewPath() + props, std::ios::trunc) << "damaged";
    };
    // version(v) returns a setup that rewrites the properties file claiming view version v.
    auto version = [](uint32_t v) { return [v](TableViewTest& t) { WriteProps(t.ViewPath(), v); }; };
    auto propsText = [props](TableViewTest& t) {
        std::ifstream in(t.ViewPath() + props);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    // After a failed Open each table the view opened must be closed again; the flavour's unused
    // table was never open, so checking all three holds in both flavours.
    auto tablesClosed = [](TableViewTest& t) {
        EXPECT_FALSE(t.m_view.GetDBDirectoryTable()->IsOpen());
        EXPECT_FALSE(t.m_view.GetDBVersionTable()->IsOpen());
        EXPECT_FALSE(t.m_view.GetDBTreeTable()->IsOpen());
    };
    // /org is node 2, as FillAndClose wrote it.
    auto readsTheRow = [](TableViewTest& t) { EXPECT_EQ(2u, t.m_view.DBDirectoryExists("/org")); };

    const std::vector<LifecycleCase> cases = {
        {"create over an existing view keeps it", false, nullptr, LifecycleCase::CREATE, DBMODE_WRITE, 1004,
         "View already exists at path",
         [&](TableViewTest& t) {
             // A refused Create leaves the view without a cache and the existing view intact,
             // which a read-only reopen then shows.
             EXPECT_EQ(nullptr, t.m_view.GetCache());
             t.Reopen(DBMODE_READ);
             readsTheRow(t);
         }},
        {"create over a file", false,
         [](TableViewTest& t) {
             // The view path is made a regular file; Create refuses it as existing and leaves it,
             // and the check deletes it afterwards.
             fs::remove_all(t.ViewPath());
             std::ofstream(t.ViewPath()) << "x";
         },
         LifecycleCase::CREATE, DBMODE_WRITE, 1004, "View already exists at path",
         [](TableViewTest& t) {
             EXPECT_TRUE(fs::is_regular_file(t.ViewPath()));
             fs::remove(t.ViewPath());
         }},
        {"open without properties writes version 1", false, noProps, LifecycleCase::OPEN, DBMODE_WRITE, 0, "",
         [&](TableViewTest& t) {
             // An open for writing of a view with no properties file writes a new one claiming a
             // table view of version 1.
             Indexing::DbViewProps p;
             ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(t.ViewPath(), p).IsError());
             EXPECT_EQ(Indexing::TABLE_VIEW, p.view_type());
             EXPECT_EQ(1u, p.view_version());
             readsTheRow(t);
         }},
        {"open without properties in mode 0 writes none", false, noProps, LifecycleCase::OPEN, DBMODE_READ, 0, "",
         [&](TableViewTest& t) {
             EXPECT_FALSE(fs::exists(t.ViewPath() + props));
             readsTheRow(t);
         }},
        {"open without properties in mode 3 writes none", false, noProps, LifecycleCase::OPEN, DBMODE_READ_NO_WRITER, 0,
         "", [&](TableViewTest& t) { EXPECT_FALSE(fs::exists(t.ViewPath() + props)); }},
        {"open with damaged properties fails and writes nothing", false, damagedProps, LifecycleCase::OPEN,
         DBMODE_WRITE, 22, "",
         [&](TableViewTest& t) {
             // The damaged file is left as it was and all tables are closed again.
             EXPECT_EQ("damaged", propsText(t));
             tablesClosed(t);
         }},
        {"open of view version 0", false, version(0), LifecycleCase::OPEN, DBMODE_WRITE, 1008,
         "requires upgrade as it's version [0]is less than current version [1]", tablesClosed},
        {"open of view version 1", false, version(1), LifecycleCase::OPEN, DBMODE_EXCLUSIVE, 0, "", readsTheRow},
        {"open of view version 2 for writing", false, version(2), LifecycleCase::OPEN, DBMODE_WRITE,
         ErrorCode::kVersionTooNew, "has version [2], newer than this code's version [1]", tablesClosed},
        {"open of view version 2 in mode 0", false, version(2), LifecycleCase::OPEN, DBMODE_READ, 0, "", readsTheRow},
        {"open of view version 2 in mode 3", false, version(2), LifecycleCase::OPEN, DBMODE_READ_NO_WRITER, 0, "",
         readsTheRow},
        {"open of a table that needs an upgrade closes what it opened", true,
         [](TableViewTest& t) {
             // A table whose file is older than its class (the plain
             // flavour's tables have one version each).
             const std::string table = t.ViewPath() + "/DBRelationsTable";
             // The relations table is recreated with the V0 record layout, so its file is older
             // than the current class and Open must refuse it after opening other tables.
             ASSERT_FALSE(CTreeTableBase::RemoveTable(table).IsError());
             DBRelationsTable current;
             TableAtVersion<DBRelationsTableRecV0> old(current, 0);
             ASSERT_EQ(0, old.Create(table, TTableAccessWrite));
             ASSERT_EQ(0, old.Close());
         },
         LifecycleCase::OPEN, DBMODE_WRITE, 1008, "/DBRelationsTable] requires upgrade", tablesClosed},
        {"open with a table missing", false,
         [](TableViewTest& t) {
             // Only the directory table's files are removed; the error names the table that could
             // not be opened.
             ASSERT_FALSE(CTreeTableBase::RemoveTable(t.ViewPath() + "/DBDirectoryTable").IsError());
         },
         LifecycleCase::OPEN, DBMODE_WRITE, TTableFileMissing, "Can't open table [", tablesClosed},
        {"open in mode 0 of a missing directory makes none", false,
         [](TableViewTest& t) { fs::remove_all(t.ViewPath()); }, LifecycleCase::OPEN, DBMODE_READ, ErrorCode::kNotFound,
         "does not exist", [](TableViewTest& t) { EXPECT_FALSE(fs::exists(t.ViewPath())); }},
    };

    // Each case starts from a fresh view holding one version and /org, closed; setup then alters
    // the files, and a fatal failure inside setup ends the test rather than acting on a half-made
    // state.
    for (const LifecycleCase& c : cases) {
        if (c.extendedOnly && !Extended()) continue;
        SCOPED_TRACE(c.name);
        ResetView();
        FillAndClose();
        if (c.setup) c.setup(*this);
        if (HasFatalFailure()) return;
        DbViewProps settings;
        CKoError err;
        if (c.action == LifecycleCase::CREATE) {
            err = m_view.Create(ViewPath(), settings);
        } else {
            err = m_view.Open(ViewPath(), settings, c.mode, nullptr);
        }
        if (c.code == 0) {
            ASSERT_FALSE(err.IsError()) << err.AsString();
        } else {
            ASSERT_TRUE(err.IsError());
            EXPECT_EQ(c.code, err.GetErrNo()) << err.AsString();
            // The error's number and message are both checked; the message part comes from the
            // case.
            EXPECT_NE(std::string::npos, err.GetMessage().find(c.messagePart)) << err.GetMessage();
        }
        if (c.check) c.check(*this);
    }
}

TEST_P(TableViewTest, ModeZeroWritesNothingAndModeThreeOpensTablesWritable) {
    ItemFields f;
    ASSERT_NE(0u, Add(1, "Account", 3, 2, f));
    ASSERT_FALSE(Cache().GetDirTreeCache()->AddNode(1, 5, 2, true).IsError());
    ASSERT_FALSE(Cache().Flush().IsError());
    EXPECT_FALSE(m_view.Close(true).IsError());
    // Snapshot of every file under the view after a writing session that left the trees' file
    // behind.
    const auto before = Listing(ViewPath());
    ASSERT_TRUE(before.count(ViewPath() + "/runtime/dirTreeCache"));

    DbViewProps settings;
    ASSERT_FALSE(m_view.Open(ViewPath(), settings, DBMODE_READ, nullptr).IsError());
    Link(m_view);
    // The trees were loaded; the file stays for the next writing connection.
    EXPECT_TRUE(Cache().GetDirTreeCache()->NodeExists(1, 5));
    ItemFields other;
    other.guid = GuidText(0xBB);
    // A mode 0 connection cannot write: the add returns 0 and nothing is stored.
    EXPECT_EQ(0u, Add(1, "Contact", 4, 2, other));  // the store refuses a reader's write
    EXPECT_FALSE(m_view.Close(true).IsError());
    // Equal listings mean the mode 0 open and close changed no file, not even the trees' file or
    // the properties.
    EXPECT_EQ(before, Listing(ViewPath()));

    ASSERT_FALSE(m_view.Open(ViewPath(), settings, DBMODE_READ_NO_WRITER, nullptr).IsError());
    Link(m_view);
    // Mode 3 opens the tables writable, so the same add now succeeds.
    EXPECT_NE(0u, Add(1, "Contact", 4, 2, other));
    EXPECT_FALSE(m_view.Close(true).IsError());

    // A writing connection takes the trees and removes their file until it flushes.
    Reopen(DBMODE_WRITE);
    EXPECT_TRUE(Cache().GetDirTreeCache()->NodeExists(1, 5));
    EXPECT_FALSE(fs::exists(ViewPath() + "/runtime/dirTreeCache"));
}

TEST_P(TableViewTest, FailedCreateLeavesNoDirectory) {
    // Creates under a growing budget of file descriptors: every create that
    // fails removes what it made, and one of them fails at a table.
    const std::string path = m_dir.file("budget");
    bool failedAtTable = false;
    // Each pass allows one more free descriptor; the loop ends at the first create that fails at a
    // table ("Can't create DB" prefix) or after 199 passes.
    for (int extra = 1; extra < 200 && !failedAtTable; ++extra) {
        TableView view(Extended());
        DbViewProps settings;
        CKoError err;
        // Every create tried before the table failure must also fail, and none may leave the path
        // behind.
        ASSERT_TRUE(WithDescriptorBudget(extra, [&] { err = view.Create(path, settings); }));
        ASSERT_TRUE(err.IsError()) << "created with " << extra << " descriptors before any table failed";
        SCOPED_TRACE(err.AsString());
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(view.GetDBDirectoryTable()->IsOpen());
        EXPECT_FALSE(view.GetDBVersionTable()->IsOpen());
        EXPECT_FALSE(view.GetDBTreeTable()->IsOpen());
        // rfind with position 0 checks that the message starts with the prefix.
        if (err.GetMessage().rfind("Can't create DB", 0) == 0) {
            failedAtTable = true;
            EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
            EXPECT_NE(std::string::npos, err.GetMessage().find(" at location [" + path + "] \n"));
            ASSERT_NE(nullptr, view.GetCache());  // kept for the host, which deletes it
        }
        // Close(true) then drops the cache in both the failed-at-table case and the earlier ones.
        EXPECT_FALSE(view.Close(true).IsError());
        EXPECT_EQ(nullptr, view.GetCache());
    }
    EXPECT_TRUE(failedAtTable);
}

TEST_P(TableViewTest, SharedCacheIsTakenAsItIs) {
    FillAndClose();
    // The shared cache has no tables to seed from; its first GetNewNodeId hands out 2, so the next
    // one is 3.
    auto shared = std::make_unique<TableViewCache>(ViewPath());
    shared->SetIsCaseSensitive(true);
    shared->SetDelimiter('/');
    EXPECT_EQ(2u, shared->GetNewNodeId());
    DbViewProps other;
    other.caseSensitive = false;
    other.pathDelimiter = '\\';
    // Open takes the shared cache as it is: the other case rule and delimiter in `other` do not
    // overwrite it, and the tables do not re-seed it.
    ASSERT_FALSE(m_view.Open(ViewPath(), other, DBMODE_WRITE, shared.get()).IsError());
    EXPECT_EQ(shared.get(), m_view.GetCache());
    EXPECT_TRUE(shared->GetIsCaseSensitive());
    EXPECT_EQ('/', shared->GetDelimiter());
    EXPECT_EQ(3u, shared->GetNewNodeId());  // not re-seeded from the tables
    EXPECT_EQ(1u, shared->GetNewVersionId());
    // Close(false) leaves the shared cache with the view; Close(true) further down drops the
    // view's own cache.
    EXPECT_FALSE(m_view.Close(false).IsError());
    EXPECT_EQ(shared.get(), m_view.GetCache());

    OtherCache foreign;
    // A cache of another kind is not used: Open builds its own from `other` and seeds it from the
    // tables, where FillAndClose left version 1, so the next version id is 2.
    ASSERT_FALSE(m_view.Open(ViewPath(), other, DBMODE_WRITE, &foreign).IsError());
    ASSERT_NE(nullptr, dynamic_cast<TableViewCache*>(m_view.GetCache()));
    EXPECT_FALSE(Cache().GetIsCaseSensitive());
    EXPECT_EQ('\\', Cache().GetDelimiter());
    EXPECT_EQ(2u, Cache().GetNewVersionId());
    EXPECT_FALSE(m_view.Close(true).IsError());
    EXPECT_EQ(nullptr, m_view.GetCache());
}

// ---- Seeding ---------------------------------------------------------------

struct SeedCase {
    const char* name;
    bool extended;
    std::vector<uint32_t> nodeRows, directoryRows, versionNodes;  // node ids per table
    // Version rows are written counting down from this id, one per entry of versionNodes.
    uint64_t largestVersion;
    // Expected next node id: one more than the largest node id in any of the tables, or 2 when all
    // are empty.
    uint32_t nextNode;
    // Expected next version id: one more than the largest version id, or 1 with none.
    uint64_t nextVersion;
};

// Example: plain "directory node 12, tree nodes up to 9" has versions 30 and 29, so the next node
// is max(12, 9, 4) + 1 = 13 and the next version 30 + 1 = 31.
TEST_P(TableViewTest, SeedingTable) {
    const std::vector<SeedCase> cases = {
        {"empty", true, {}, {}, {}, 0, 2, 1},
        {"empty", false, {}, {}, {}, 0, 2, 1},
        {"nodes up to 40, versions up to 900", true, {40, 7}, {}, {40}, 900, 41, 901},
        {"a folder the parent walk made has only a directory row", true, {40}, {55, 3}, {40}, 900, 56, 901},
        {"a version names a node without a node row", true, {40}, {}, {60}, 9, 61, 10},
        {"directory node 12, tree nodes up to 9", false, {}, {12}, {9, 4}, 30, 13, 31},
        {"directory node 12, empty tree", false, {}, {12}, {}, 0, 13, 1},
        {"tree node above every directory", false, {}, {12}, {70}, 5, 71, 6},
    };
    for (const SeedCase& c : cases) {
        if (c.extended != Extended()) continue;
        SCOPED_TRACE(c.name);
        ResetView();
        for (uint32_t node : c.nodeRows) {
            // Only the first byte differs, set to the node id, so each node row gets its own GUID.
            const char guid[16] = {static_cast<char>(node)};
            m_view.GetDBNodeTable()->GetWriter()->SetValues(0, node, guid);
            ASSERT_EQ(0, m_view.GetDBNodeTable()->AddRecord());
        }
        for (uint32_t node : c.directoryRows) {
            ASSERT_NE(0u, m_view.AddInDBDirTable(node, 1, "/d" + std::to_string(node)));
        }
        uint64_t versionId = c.largestVersion;
        for (uint32_t node : c.versionNodes) {
            if (Extended()) {
                const char guid[16] = {static_cast<char>(versionId)};
                m_view.GetDBVersionTable()->GetWriter()->SetValues(0, 1, 0, node, 1, 1, versionId, 0, 0, 0, 0, 0, 0, 1,
                                                                   0, guid);
                ASSERT_EQ(0, m_view.GetDBVersionTable()->AddRecord());
            } else {
                m_view.GetDBTreeTable()->GetWriter()->SetValues(0, 1, node, 1, node, 0, versionId, 0, 1, 0, 0);
                ASSERT_EQ(0, m_view.GetDBTreeTable()->AddRecord());
            }
            --versionId;
        }
        // Reopen builds a new cache, seeded from the rows just written.
        Reopen();
        EXPECT_EQ(c.nextNode, Cache().GetNewNodeId());
        EXPECT_EQ(c.nextVersion, Cache().GetNewVersionId());
    }
}

TEST_P(TableViewTest, UnreadableLargestKeyFailsTheOpenWith2022) {
    // The record under the directory table's largest node id cannot be read.
    const std::string path = "/damaged-directory-row";
    ASSERT_NE(0u, m_view.AddInDBDirTable(90, 1, path));
    EXPECT_FALSE(m_view.Close(true).IsError());
    // The directory row with the largest node id, 90, is damaged on disk so that seeding cannot
    // read it.
    CutRecord(ViewPath() + "/DBDirectoryTable.dat", path, 12);
    DbViewProps settings;
    CKoError err = m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ErrorCode::kIndexCorrupted, err.GetErrNo()) << err.AsString();
    EXPECT_NE(std::string::npos, err.GetMessage().find("DBDirectory table index seems to be corrupted"));
    // The failed open closes the directory table again.
    EXPECT_FALSE(m_view.GetDBDirectoryTable()->IsOpen());
    // The cache it made stays with the view until the host deletes it.
    EXPECT_NE(nullptr, m_view.GetCache());
    // Close(true) releases the cache the failed open left behind.
    EXPECT_FALSE(m_view.Close(true).IsError());
    // A shared cache needs no seeding: the view opens.
    EXPECT_FALSE(m_view.Open(ViewPath(), settings, DBMODE_WRITE, new TableViewCache(ViewPath())).IsError());
}

// ---- The metadata table's old name -----------------------------------------

class LegacyNameTest : public TableViewTest {
protected:
    // The view as old code left it: the metadata table under its old name.
    void MakeOld() {
        // Renames both the data and index files to the old spelling.
        FillAndClose();
        for (const char* ending : {".dat", ".idx"}) {
            fs::rename(ViewPath() + "/DBMetadataTable" + ending, ViewPath() + "/DBMetaDataTable" + ending);
        }
    }
    ino_t Inode(const std::string& name) {
        struct stat st {};
        // Returns 0 for a missing file; equal inodes before and after show the files were renamed,
        // not copied.
        return ::stat((ViewPath() + "/" + name).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    void ExpectMoved(ino_t dat, ino_t idx) {
        EXPECT_EQ(dat, Inode("DBMetadataTable.dat"));
        EXPECT_EQ(idx, Inode("DBMetadataTable.idx"));
        EXPECT_FALSE(fs::exists(ViewPath() + "/DBMetaDataTable.dat"));
        EXPECT_FALSE(fs::exists(ViewPath() + "/DBMetaDataTable.idx"));
    }
};

TEST_P(LegacyNameTest, TwoConnectionsMoveEachFileOnce) {
    MakeOld();
    const ino_t dat = Inode("DBMetaDataTable.dat");
    const ino_t idx = Inode("DBMetaDataTable.idx");
    // The shared cache outlives both threads; each view closes with false so neither releases it.
    TableViewCache shared(ViewPath());
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // Both writing opens race to rename the same two files, and both must succeed.
        threads.emplace_back([&] {
            TableView view(Extended());
            DbViewProps settings;
            CKoError err = view.Open(ViewPath(), settings, DBMODE_WRITE, &shared);
            EXPECT_FALSE(err.IsError()) << err.AsString();
            EXPECT_FALSE(view.Close(false).IsError());
        });
    }
    for (std::thread& t : threads) t.join();
    ExpectMoved(dat, idx);
    Reopen(DBMODE_READ);
    EXPECT_EQ("kept", MetadataOf(1));
}

TEST_P(LegacyNameTest, ReaderOpensTheOldNameAndAWriterFinishesASplitPair) {
    MakeOld();
    const ino_t dat = Inode("DBMetaDataTable.dat");
    const ino_t idx = Inode("DBMetaDataTable.idx");
    // A read-only open uses the old name and moves nothing.
    Reopen(DBMODE_READ);
    EXPECT_EQ(dat, Inode("DBMetaDataTable.dat"));  // nothing moved
    EXPECT_FALSE(m_view.Close(true).IsError());

    // A move cut short between the two files.
    fs::rename(ViewPath() + "/DBMetaDataTable.dat", ViewPath() + "/DBMetadataTable.dat");
    DbViewProps settings;
    CKoError err = m_view.Open(ViewPath(), settings, DBMODE_READ, nullptr);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ErrorCode::kFileMissing, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.GetMessage().find("a writing open finishes moving it")) << err.GetMessage();
    EXPECT_FALSE(m_view.GetDBDirectoryTable()->IsOpen());

    // A writing open renames the remaining index file and keeps both inodes.
    Reopen(DBMODE_WRITE);
    ExpectMoved(dat, idx);
    Reopen(DBMODE_READ);
    EXPECT_EQ("kept", MetadataOf(1));
}

// ---- The upgrade driver ----------------------------------------------------

TEST_P(TableViewTest, UpgradeDriverConvertsOnlyTheFlavoursTables) {
    // The extended view's version table is then recreated one layout behind, holding a row with
    // version id 77, and a writing open refuses it until the upgrade.
    FillAndClose();
    if (Extended()) {
        // A version table one layout behind, holding one row.
        const std::string table = ViewPath() + "/DBVersionTable";
        ASSERT_FALSE(CTreeTableBase::RemoveTable(table).IsError());
        DBVersionTable current;
        TableAtVersion<DBVersionTableRecV0> old(current, 0);
        ASSERT_EQ(0, old.Create(table, TTableAccessWrite));
        const char guid[16] = {1};
        old.GetWriter()->SetValues(0, 1, 0, 3, 2, 4, 77, 5, 6, 7, 8, 0, 1, 9, guid);
        ASSERT_EQ(0, old.AddRecord());
        ASSERT_EQ(0, old.Close());
        DbViewProps settings;
        EXPECT_EQ(ErrorCode::kRequiresUpgrade, m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr).GetErrNo());
    }
    // A plain view holds none of the extended tables: a list naming them
    // would fail here on their missing files.
    bool quit = false;
    // Upgrade converts the old table in place; after it, the row comes through with total count 6
    // and added count 0, and the plain view keeps its metadata.
    CKoError err = m_view.Upgrade(ViewPath(), &quit);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    Reopen(DBMODE_WRITE);
    EXPECT_EQ(2u, m_view.DBDirectoryExists("/org"));
    if (Extended()) {
        DBVersionTableCursor row = m_view.GetDBVersionTable()->SearchByVersionId(77, TTableEqual);
        ASSERT_TRUE(row.IsOK());
        EXPECT_EQ(6u, row.GetTotalCount());
        EXPECT_EQ(0u, row.GetAddedCount());
    } else {
        EXPECT_EQ("kept", MetadataOf(1));
    }
    // In the plain view no extended-only table file may appear after the upgrade.
    for (const std::string& name : Tables(true)) {
        if (!Extended() && name != "DBMetadataTable" && name != "DBDirectoryTable") {
            EXPECT_FALSE(fs::exists(ViewPath() + "/" + name + ".dat")) << name;
        }
    }
}

// Both fixtures run in both flavours, with FlavourName naming the instances.
INSTANTIATE_TEST_SUITE_P(Flavours, TableViewTest, ::testing::Bool(), FlavourName);
INSTANTIATE_TEST_SUITE_P(Flavours, LegacyNameTest, ::testing::Bool(), FlavourName);

}  // namespace
}  // namespace I2::Test
