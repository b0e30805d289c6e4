// The view base: the table-upgrade driver (with a fake view and fake
// tables), the properties read of Open, and the base's small answers.
#include "CTreeDatabase/CTreeDb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/DbPropsFile.h"
#include "platform/recstore/CTreeTableBase.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// Stands in for a record-store table: its table upgrade only reports to a
// journal, and can fail or raise the quit flag.
class FakeTable : public CTreeTableBase {
public:
    // Shared by reference between the fake view and every table it creates, so the test sees all
    // calls in one journal. `live` rises on construction and falls on destruction, so a non-zero
    // count at the end means the driver leaked a table object.
    struct Script {
        std::vector<std::string>* journal;
        int* live;                  // objects alive
        std::string failOn;         // table name whose upgrade returns non-zero
        std::string quitOn;         // table name whose upgrade sets the quit flag
    };
    // Each construction counts one live object; the destructor below undoes it.
    FakeTable(std::string name, Script& script) : m_name(std::move(name)), m_script(script) { ++*m_script.live; }
    ~FakeTable() override { --*m_script.live; }

    int Upgrade(const std::string& path, CTreeTableBase* newTable, bool* quit) override {
        // Records the path the driver passes; the test expects the view directory plus "/" plus
        // the table name. The suffix is added when the second table is null or the same object, so
        // its absence proves the driver gave two distinct objects.
        m_script.journal->push_back("table " + path + (newTable != this && newTable != nullptr ? "" : " (same object)"));
        if (m_name == m_script.quitOn && quit != nullptr) {
            *quit = true;
        }
        // The plain 7 is not what callers see: the driver is expected to report kGeneralFailure
        // with "Failed to upgrade table [name]".
        return m_name == m_script.failOn ? 7 : 0;
    }
    uint32_t GetCurrentTableVersion() override { return 0; }
    // The comma expression sets `count` to 0 and then returns nullptr, meaning no definitions.
    const FieldDef_t* GetFields(uint32_t, uint32_t& count) override { return count = 0, nullptr; }
    const IndexDef_t* GetIndices(uint32_t, uint32_t& count) override { return count = 0, nullptr; }
    const SegmentDef_t* GetSegments(uint32_t, uint32_t& count) override { return count = 0, nullptr; }
    void GetTableProperties(uint32_t, TableProperties&) override {}

private:
    std::string m_name;
    Script& m_script;
};

// A view of current version 2 whose table lists and own step are scripted.
class FakeView : public DbView {
public:
    using DbView::Upgrade;

    // The view type goes to the base constructor; the current version can only be set in the body,
    // after the base is built.
    explicit FakeView(FakeTable::Script& script) : DbView(Indexing::TABLE_VIEW), m_script(script) {
        m_currentVersion = 2;
    }

    // Reads the properties the way every view's Open does.
    CKoError Open(const std::string& path, DbViewProps&, DBMODE mode, DbViewCache*) override {
        // The path and mode are set before the properties are read, so the mode is kept even when
        // Open then fails, as the open test checks.
        SetPath(path);
        m_mode = mode;
        Indexing::DbViewProps props;
        // In write modes a missing file is created as version 1. A stored version newer than 2 is
        // refused here for write modes with kVersionTooNew, since this Open checks only for older
        // versions.
        CKoError err = ReadOrCreateViewProps(props, IsWritingMode(mode));
        if (err.IsError()) {
            return err.Push(FX_LOC);
        }
        // A newly created file holds version 1, which is below 2, so a first open in write mode
        // ends here with kRequiresUpgrade.
        if (props.view_version() < m_currentVersion) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kRequiresUpgrade, "view at [%s] requires upgrade", path.c_str());
        }
        m_isOpen = true;
        return CKoError::Success();
    }
    CKoError Upgrade(const std::string& path, uint32_t fromVersion, bool*) override {
        // The journal line carries the version the step upgrades from, so a run from 1 logs "step
        // 1 <path>".
        m_script.journal->push_back("step " + std::to_string(fromVersion) + " " + path);
        return failStep ? FXErrorUtil::ErrorErrNo(FX_LOC, 9, "step failed") : CKoError::Success();
    }
    // operator[] returns an empty list for a version with no entry, so an unlisted version has no
    // tables.
    std::vector<std::string> GetTableList(uint32_t version) override { return tables[version]; }
    CTreeTableBase* GetTableObj(const std::string& name) override {
        // Null for "unknown" exercises the driver's missing-object error. Any other name gets a
        // new object that the driver must delete, which `live` checks.
        return name == "unknown" ? nullptr : new FakeTable(name, m_script);
    }

    CKoError Create(const std::string&, DbViewProps&) override { return CKoError::Success(); }
    CKoError Close(bool) override { return CKoError::Success(); }
    CKoError GetKnownFiles(std::vector<std::string>&) override { return CKoError::Success(); }
    CKoError Compact(const std::string&, Utils::BitMappedValue&, const Utils::BitMappedValue&,
                     const std::set<uint32_t>&, bool&, bool) override {
        return CKoError::Success();
    }
    CKoError IsCorrupt() override { return CKoError::Success(); }
    DbViewCache* GetCache() override { return nullptr; }
    CKoError SplitTables(const std::string&, const Utils::BitMappedValue&, bool&) override {
        return CKoError::Success();
    }

    bool IsOpen() const { return m_isOpen; }
    DBMODE Mode() const { return m_mode; }
    // These wrappers make the base's protected static helpers callable from the tests.
    static CKoError MakeDirectory(const std::string& path) { return MakeViewDirectory(path); }
    static int Access(DBMODE mode) { return TableAccess(mode); }

    std::map<uint32_t, std::vector<std::string>> tables;
    bool failStep = false;

private:
    FakeTable::Script& m_script;
};

class CTreeDbTest : public ::testing::Test {
protected:
    // The script holds pointers to the fixture's own journal and counter and starts each test with
    // no failing or quitting table.
    void SetUp() override { m_script = {&m_journal, &m_live, "", ""}; }

    void StoreVersion(uint32_t version) {
        Indexing::DbViewProps props;
        props.set_view_type(Indexing::TABLE_VIEW);
        props.set_view_version(version);
        // Every upgrade case expects this 5 to survive, showing the driver rewrites only the
        // version and keeps the rest of the properties.
        props.set_fast_compaction_correction(5);  // a view's own field, to be kept
        ASSERT_FALSE(Utils::DumpDbViewPropsToDisk(m_dir.path(), props).IsError());
    }
    Indexing::DbViewProps StoredProps() {
        Indexing::DbViewProps props;
        EXPECT_FALSE(Utils::ReadDbViewPropsFromDisk(m_dir.path(), props).IsError());
        return props;
    }
    std::string PropsFile() const { return m_dir.file(Utils::DB_VIEW_PROPS_FILE_NAME); }
    // A changed inode shows the properties file was replaced; 0 stands for a failed stat.
    ino_t PropsInode() const {
        struct stat st{};
        return stat(PropsFile().c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // The journal line FakeTable writes for a table of this fixture's view directory.
    std::string Table(const std::string& name) const { return "table " + m_dir.path() + "/" + name; }

    I2::Test::TempDir m_dir;
    std::vector<std::string> m_journal;
    int m_live = 0;
    FakeTable::Script m_script;
};

TEST_F(CTreeDbTest, UpgradeDriver) {
    struct Case {
        std::string name;
        uint32_t stored;
        std::vector<std::string> tables;  // of the stored version
        bool quitBefore = false;
        std::string failOn, quitOn;
        bool failStep = false;
        int errNo;                        // 0: success
        std::string message;
        // Encoded form, expanded in the loop: "step" becomes "step <stored> <dir>" and "t:A"
        // becomes the table line for A.
        std::vector<std::string> journal; // table names as "t:<name>", the step as "step"
        uint32_t storedAfter;
    };
    const std::vector<Case> cases = {
        {"empty list, current version", 2, {}, false, "", "", false, 0, "", {}, 2},
        {"equal version converts tables only", 2, {"A", "B"}, false, "", "", false, 0, "", {"t:A", "t:B"}, 2},
        {"1 -> 2 converts, runs the step, stores 2", 1, {"A", "B"}, false, "", "", false, 0, "",
         {"t:A", "t:B", "step"}, 2},
        {"newer stored version converts its tables only", 3, {"A"}, false, "", "", false, 0, "", {"t:A"}, 3},
        {"quit before the first table", 1, {"A", "B"}, true, "", "", false, ErrorCode::kQuitRequested, "Quit Flag set", {}, 1},
        {"quit raised during the first table", 1, {"A", "B"}, false, "", "A", false, ErrorCode::kQuitRequested, "Quit Flag set", {"t:A"},
         1},
        {"unknown table object", 1, {"A", "unknown", "B"}, false, "", "", false, ErrorCode::kGeneralFailure,
         "Failed to get Table object for table name [unknown]", {"t:A"}, 1},
        {"record store failure stops the list", 1, {"A", "B", "C"}, false, "B", "", false, ErrorCode::kGeneralFailure,
         "Failed to upgrade table [B]", {"t:A", "t:B"}, 1},
        {"view step failure keeps the version", 1, {"A"}, false, "", "", true, 9, "step failed", {"t:A", "step"}, 1},
    };
    // The cases share one directory and one live counter: each case rewrites the stored version,
    // but a table leaked in one case would also fail the later ones.
    for (const Case& c : cases) {
        m_journal.clear();
        StoreVersion(c.stored);
        const ino_t before = PropsInode();
        m_script.failOn = c.failOn;
        m_script.quitOn = c.quitOn;
        FakeView view(m_script);
        view.tables[c.stored] = c.tables;
        // The next version lists "never", which no case expects in the journal, so the driver must
        // convert only the stored version's tables.
        view.tables[c.stored + 1] = {"never"};
        view.failStep = c.failStep;
        bool quit = c.quitBefore;
        // This is the base's two-argument Upgrade, reachable through the using-declaration. It
        // converts tables first, then runs the view's step only when the stored version is older
        // than 2, and stores 2 only if both succeed.
        CKoError err = view.Upgrade(m_dir.path(), &quit);

        EXPECT_EQ(err.GetErrNo(), c.errNo) << c.name << ": " << err.AsString();
        EXPECT_EQ(err.GetMessage(), c.message) << c.name;
        if (err.IsError()) {
            // The driver pushes its own location onto an error from a table or a step, so at least
            // two locations are expected.
            EXPECT_GE(err.GetLocations().size(), 2u) << c.name << ": the driver's location is pushed";
        }
        std::vector<std::string> expected;
        for (const std::string& e : c.journal) {
            expected.push_back(e == "step" ? "step " + std::to_string(c.stored) + " " + m_dir.path() : Table(e.substr(2)));
        }
        EXPECT_EQ(m_journal, expected) << c.name;
        EXPECT_EQ(m_live, 0) << c.name << ": every table object is deleted";
        Indexing::DbViewProps after = StoredProps();
        EXPECT_EQ(after.view_version(), c.storedAfter) << c.name;
        EXPECT_EQ(after.fast_compaction_correction(), 5) << c.name;
        // The message is rewritten only when the version moves.
        EXPECT_EQ(PropsInode() == before, c.storedAfter == c.stored) << c.name;
    }
}

TEST_F(CTreeDbTest, NullQuitPointerNeverStops) {
    StoreVersion(1);
    FakeView view(m_script);
    view.tables[1] = {"A"};
    // UpgradeTables alone converts the tables but runs no step; the later Upgrade converts them
    // again and then runs step 1.
    ASSERT_FALSE(view.UpgradeTables(m_dir.path(), 1, nullptr).IsError());
    ASSERT_FALSE(view.Upgrade(m_dir.path(), nullptr).IsError());
    EXPECT_EQ(m_journal, (std::vector<std::string>{Table("A"), Table("A"), "step 1 " + m_dir.path()}));
    // The two objects of a conversion are distinct.
    for (const std::string& line : m_journal) {
        // FakeTable marks a line "same object" when the two tables it receives are one object or
        // null; no line may carry that mark.
        EXPECT_EQ(line.find("same object"), std::string::npos);
    }
}

TEST_F(CTreeDbTest, UpgradeWithoutPropertiesFails) {
    FakeView view(m_script);
    view.tables[1] = {"A"};
    // With no properties file the driver fails with ENOENT before touching any table, and creates
    // no file.
    CKoError err = view.Upgrade(m_dir.path(), nullptr);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrNo(), ENOENT);
    EXPECT_TRUE(m_journal.empty());
    EXPECT_FALSE(std::filesystem::exists(PropsFile()));
}

// Only a missing properties file means "version 1"; any other failure to
// read it fails the open and leaves the file alone.
TEST_F(CTreeDbTest, OpenReadsOrCreatesViewProperties) {
    // The fake Open ignores these settings; they only satisfy the signature.
    DbViewProps settings;
    {
        FakeView view(m_script);
        // A missing file in write mode is created as version 1 and then refused as needing an
        // upgrade, while the mode is still recorded.
        CKoError err = view.Open(m_dir.path(), settings, DBMODE_WRITE, nullptr);
        EXPECT_EQ(err.GetErrNo(), ErrorCode::kRequiresUpgrade);
        EXPECT_EQ(view.Mode(), DBMODE_WRITE);
        Indexing::DbViewProps written = StoredProps();
        EXPECT_EQ(written.view_type(), Indexing::TABLE_VIEW);
        EXPECT_EQ(written.view_version(), 1u);
    }
    {
        // Damaged: refused with its own error, not rewritten as version 1.
        std::ofstream(PropsFile(), std::ios::trunc) << "\xff\xff\xff garbage";
        FakeView view(m_script);
        // A damaged file in read mode must fail with its own error, not kRequiresUpgrade, and its
        // bytes must stay as written.
        CKoError err = view.Open(m_dir.path(), settings, DBMODE_READ, nullptr);
        ASSERT_TRUE(err.IsError());
        EXPECT_NE(err.GetErrNo(), ErrorCode::kRequiresUpgrade);
        std::ifstream in(PropsFile());
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "\xff\xff\xff garbage");
    }
    {
        // Unreadable (a directory where the file goes).
        std::filesystem::remove(PropsFile());
        // A directory in the file's place makes the read fail with something other than ENOENT, so
        // it must not be treated as a missing file.
        std::filesystem::create_directory(PropsFile());
        FakeView view(m_script);
        CKoError err = view.Open(m_dir.path(), settings, DBMODE_READ, nullptr);
        ASSERT_TRUE(err.IsError());
        EXPECT_NE(err.GetErrNo(), ENOENT);
        EXPECT_NE(err.GetErrNo(), ErrorCode::kRequiresUpgrade);
        EXPECT_TRUE(std::filesystem::is_directory(PropsFile()));
        // The directory is removed so that StoreVersion below can write the real file.
        std::filesystem::remove(PropsFile());
    }
    StoreVersion(2);
    FakeView view(m_script);
    // A stored version equal to the current one opens without error and marks the view open.
    ASSERT_FALSE(view.Open(m_dir.path(), settings, DBMODE_READ, nullptr).IsError());
    EXPECT_TRUE(view.IsOpen());
}

// A read mode writes no properties file; a version newer than the code opens
// for reading only.
TEST_F(CTreeDbTest, OpenModesAndStoredVersions) {
    using namespace ErrorCode;
    struct Case {
        const char* name;
        int stored;  // -1: no properties file
        DBMODE mode;
        int errNo;
        bool fileAfter;
    };
    // A missing file gives kRequiresUpgrade in every mode, but only write and exclusive modes
    // create it. A newer version opens in both read modes, and both write modes refuse it with
    // kVersionTooNew.
    const std::vector<Case> cases = {
        {"missing, read", -1, DBMODE_READ, kRequiresUpgrade, false},
        {"missing, read with no writer", -1, DBMODE_READ_NO_WRITER, kRequiresUpgrade, false},
        {"missing, write", -1, DBMODE_WRITE, kRequiresUpgrade, true},
        {"missing, exclusive", -1, DBMODE_EXCLUSIVE, kRequiresUpgrade, true},
        {"current, write", 2, DBMODE_WRITE, 0, true},
        {"newer, read", 3, DBMODE_READ, 0, true},
        {"newer, read with no writer", 3, DBMODE_READ_NO_WRITER, 0, true},
        {"newer, write", 3, DBMODE_WRITE, kVersionTooNew, true},
        {"newer, exclusive", 3, DBMODE_EXCLUSIVE, kVersionTooNew, true},
    };
    DbViewProps settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a missing file; cases with a stored version then write it fresh.
        std::filesystem::remove(PropsFile());
        if (c.stored >= 0) StoreVersion(static_cast<uint32_t>(c.stored));
        FakeView view(m_script);
        CKoError err = view.Open(m_dir.path(), settings, c.mode, nullptr);
        EXPECT_EQ(c.errNo, err.GetErrNo()) << err.AsString();
        // The view counts as open only when Open succeeds.
        EXPECT_EQ(c.errNo == 0, view.IsOpen());
        EXPECT_EQ(c.fileAfter, std::filesystem::exists(PropsFile()));
        if (c.errNo == kVersionTooNew) {
            // The message must name both the stored version 3 and the code's version 2.
            EXPECT_NE(std::string::npos, err.GetMessage().find("[3], newer than this code's version [2]"))
                << err.GetMessage();
        }
    }
}

TEST_F(CTreeDbTest, ViewDirectoryAndTableAccess) {
    // With the umask cleared the directory gets exactly the mode the helper asks for. The umask is
    // restored before any assertion can return early.
    const mode_t old = umask(0);
    // Neither "a" nor "b" exists yet, so the helper must create the intermediate directories too.
    const std::string path = m_dir.file("a/b/view");
    CKoError made = FakeView::MakeDirectory(path);
    // The trailing slash names the same directory, which now exists, so the expected answer is
    // kViewExists.
    CKoError again = FakeView::MakeDirectory(path + "/");
    umask(old);
    ASSERT_FALSE(made.IsError()) << made.AsString();
    struct stat st{};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    EXPECT_EQ(ErrorCode::kViewExists, again.GetErrNo());

    EXPECT_EQ(TTableAccessRead, FakeView::Access(DBMODE_READ));
    EXPECT_EQ(TTableAccessReadNoWriters, FakeView::Access(DBMODE_READ_NO_WRITER));
    EXPECT_EQ(TTableAccessWrite, FakeView::Access(DBMODE_WRITE));
    EXPECT_EQ(TTableAccessWrite, FakeView::Access(DBMODE_EXCLUSIVE));
    // Exclusive mode and an out-of-range value both map to write access.
    EXPECT_EQ(TTableAccessWrite, FakeView::Access(static_cast<DBMODE>(9)));
}

TEST_F(CTreeDbTest, BaseAnswers) {
    FakeView view(m_script);
    EXPECT_TRUE(view.GetPath().empty());
    EXPECT_EQ(view.Mode(), DBMODE_READ);
    EXPECT_FALSE(view.IsOpen());
    EXPECT_EQ(view.GetViewType(), Indexing::TABLE_VIEW);
    EXPECT_EQ(view.GetCurrentVersion(), 2u);
    EXPECT_FALSE(view.IsConsistent(true).IsError());
    EXPECT_FALSE(view.IsConsistent(false).IsError());

    // The output starts non-null so the test can see that a failed look-up resets it to nullptr;
    // the cast value is never dereferenced.
    CTreeTableBase* table = reinterpret_cast<CTreeTableBase*>(&view);  // any non-null value
    // The base holds no table references, so any name fails with kGeneralFailure.
    CKoError err = view.GetTableRef("NodeTable", &table);
    EXPECT_EQ(err.GetErrNo(), ErrorCode::kGeneralFailure);
    EXPECT_EQ(err.GetMessage(), "Table [NodeTable] reference not found");
    EXPECT_EQ(table, nullptr);

    EXPECT_EQ(view.GetJobInfo(), nullptr);
    EXPECT_EQ(view.GetBackupJobInfo(), nullptr);
    IndexingJobInfo plain;
    view.SetJobInfo(&plain);
    EXPECT_EQ(view.GetJobInfo(), &plain);
    // A plain IndexingJobInfo gives null from GetBackupJobInfo; only a BackupJobInfo is returned
    // there.
    EXPECT_EQ(view.GetBackupJobInfo(), nullptr);
    BackupJobInfo backup;
    view.SetJobInfo(&backup);
    EXPECT_EQ(view.GetBackupJobInfo(), &backup);

    // A minimal concrete cache that tests the base's stored path and its size-calculation flag,
    // which is on until disabled.
    struct Cache : DbViewCache {
        using DbViewCache::DbViewCache;
        CKoError Flush() override { return CKoError::Success(); }
        void HandleJobFailure() override {}
    } cache("/db/view");
    EXPECT_EQ(cache.GetPath(), "/db/view");
    EXPECT_TRUE(cache.IsSizeCalcRequired());
    cache.SetSizeCalcDisabled(true);
    EXPECT_FALSE(cache.IsSizeCalcRequired());
}

}  // namespace
}  // namespace I2
