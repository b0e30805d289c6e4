// The extent view's lifecycle: create and open over every state a directory
// can be in, what the read modes leave alone, the record-id counter, the
// upgrade from every older version (also run again after a crash), closing
// when the accelerator cannot be written, and the validity of a row's
// archive-file location.
#include "CTreeDatabase/ExtentView/ExtentView.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "CTreeDatabase/ExtentView/ExtentViewTestUtil.h"
#include "Utils/BitMappedValue.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxsrvutil/IndexDirManager.h"
#include "platform/idxutil/DbPropsFile.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;
using I2::Test::AFILE_INVALID;
using I2::Test::AFILE_NO_OFFSET;
using I2::Test::AFILE_OTHER;
using I2::Test::AFILE_PRUNE_MARKED;
using I2::Test::AFILE_VALID;
using I2::Test::ExtentSpec;
using I2::Test::ExtentViewFixture;

// The properties file whose presence, content and stored version the lifecycle cases check.
const char* const kPropsFile = Utils::DB_VIEW_PROPS_FILE_NAME;
// One digest shared by every row of HasValidLocation, which finds its rows by record id.
const char kDigest[] = "00112233445566778899aabbccddeeff";

// A cache of another view kind.
class OtherCache : public DbViewCache {
public:
    // A DbViewCache that is not an ExtentViewCache, with a Flush that does nothing. The
    // OPEN_OTHER_CACHE case passes it to show that Open does not use a cache of the wrong kind.
    OtherCache() : DbViewCache("/elsewhere") {}
    CKoError Flush() override { return CKoError::Success(); }
    void HandleJobFailure() override {}
};

// Stamps a directory as an extent view of `version`, making it look older or newer than the
// current version 4. The ASSERT only returns from this helper, not from the calling test.
void WriteProps(const std::string& path, uint32_t version) {
    Indexing::DbViewProps props;
    props.set_view_type(Indexing::EXTENT_VIEW);
    props.set_view_version(version);
    ASSERT_FALSE(Utils::DumpDbViewPropsToDisk(path, props).IsError());
}

// Reads back the stored version. A failed read is reported through EXPECT, and the version of the
// default-constructed props is then returned.
uint32_t StoredVersion(const std::string& path) {
    Indexing::DbViewProps props;
    EXPECT_FALSE(Utils::ReadDbViewPropsFromDisk(path, props).IsError());
    return props.view_version();
}

// A closed view at `path` whose rows have the record ids given.
void MakeView(const std::string& path, std::initializer_list<uint64_t> recordIds = {}) {
    ExtentView view;
    DbViewProps settings;
    ASSERT_FALSE(view.Create(path, settings).IsError());
    for (uint64_t id : recordIds) {
        // Byte 0 of the digest is the id's low byte, so rows with different ids get different
        // digests. UnreadableLargestIdFailsOpen finds row 41 this way.
        char digest[16] = {};
        digest[0] = static_cast<char>(id);
        view.GetExtentTable()->GetWriter()->SetValues(0, static_cast<uint32_t>(id), ~uint64_t(100), 4096, 1, 0, id,
                                                      0, digest);
        ASSERT_EQ(0, view.GetExtentTable()->AddRecord());
    }
    ASSERT_FALSE(view.Close(true).IsError());
}

// Every entry below a directory with its times, size and mode.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    // Each value joins size, modification time, status-change time (to the nanosecond) and mode,
    // so a rewrite, touch, chmod or truncation of any entry changes the map. lstat records a link
    // itself, not its target.
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        EXPECT_EQ(0, ::lstat(e.path().c_str(), &st));
        entries[e.path().string()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                                     std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) +
                                     "." + std::to_string(st.st_ctim.tv_nsec) + " " + std::to_string(st.st_mode);
    }
    return entries;
}

// A created view must take its component name from the directory name after its prefix ("2_vol1"
// gives "vol1"). Its counter must start at 1 and its properties must be EXTENT_VIEW at version 4.
// After one accelerator term, one validator bit for archive file 3 and a flush, every table,
// accelerator and runtime file must be on disk.
TEST(ExtentViewTest, NewViewHoldsEveryFileWithPrivateModes) {
    I2::Test::TempDir dir;
    const std::string path = dir.file("db/2_vol1");
    const mode_t mask = ::umask(0);  // nothing taken away: the modes are the library's own
    ExtentView view;
    DbViewProps settings;
    ASSERT_FALSE(view.Create(path, settings).IsError());
    EXPECT_EQ("vol1", view.GetComponentName());
    auto* cache = static_cast<ExtentViewCache*>(view.GetCache());
    EXPECT_EQ(1u, cache->GetNewExtentRecId());
    Indexing::DbViewProps props;
    ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(path, props).IsError());
    EXPECT_EQ(Indexing::EXTENT_VIEW, props.view_type());
    EXPECT_EQ(4u, props.view_version());
    ASSERT_FALSE(cache->GetExtentTypeAccelerator()->Add(ExtentTypeAccelerator::TERM_TYPE_1, 1).IsError());
    cache->GetExtentValidator()->SetExtentBit(3, 5);
    ASSERT_FALSE(cache->Flush().IsError());
    ASSERT_FALSE(view.Close(true).IsError());
    ::umask(mask);
    for (const char* file : {"ExtentTable.dat", "ExtentTable.idx", "MetaDataTable.dat", "MetaDataTable.idx",
                             "Accelerators/extentType_terms.idx", "Accelerators/extentType_docids.dat",
                             "Accelerators/extentType_docidoffsets.dat", "runtime/EVCache/3.evprops"}) {
        EXPECT_TRUE(fs::is_regular_file(path + "/" + file)) << file;
    }
    // The root is added by hand, since the recursive iterator yields only what lies below it.
    std::vector<fs::path> all = {path};
    for (const auto& e : fs::recursive_directory_iterator(path)) all.push_back(e.path());
    for (const fs::path& p : all) {
        struct stat st {};
        ASSERT_EQ(0, ::lstat(p.c_str(), &st));
        // Regular .dat and .idx files are only checked for existence above; every directory must
        // be 0700 and every other file 0600.
        if (!S_ISDIR(st.st_mode) && (p.extension() == ".dat" || p.extension() == ".idx")) continue;
        EXPECT_EQ(S_ISDIR(st.st_mode) ? 0700u : 0600u, st.st_mode & 0777) << p;
    }
}

// Every state Create and Open may meet, one row each.
struct LifecycleCase {
    const char* name;
    // Prepares the view directory before the action runs.
    std::function<void(const std::string& path)> setup;
    enum Action { CREATE, OPEN_WRITE, OPEN_READ, OPEN_SHARED_CACHE, OPEN_OTHER_CACHE } action;
    int code;  // 0 for success
    std::string messagePart;
    // Extra checks, run after the action and before the view is closed; null for none.
    std::function<void(ExtentView& view, const std::string& path)> check;
};

// A view path below `root` that leaves room for a name of `fitting` bytes
// in the view directory and not for a longer one: a create fails at the
// first file whose name is longer.
std::string PathLeavingRoomFor(const std::string& root, size_t fitting) {
    // PATH_MAX counts the terminating NUL, so a path may hold PATH_MAX - 1 bytes, and one more
    // byte goes to the slash before a name in the view directory. With a PATH_MAX of 4096 and
    // fitting of 32, length is 4062, and path + "/" + a 32-byte name is 4095 bytes.
    const size_t length = PATH_MAX - 1 - 1 - fitting;
    std::string path = root;
    while (path.size() + 1 + 200 + 1 + 10 < length) path += "/" + std::string(200, 'd');
    path += "/0_";
    // The last component is padded with 'v' until the path is exactly `length` bytes long.
    path += std::string(length - path.size(), 'v');
    return path;
}

// Each case gets a fresh directory and runs one Create or Open on what its setup left, then
// compares the code and message part. A failure must leave no cache, and a writing open that needs
// an upgrade is tried a second time.
TEST(ExtentViewTest, CreateAndOpenTable) {
    const std::vector<LifecycleCase> cases = {
        {"create over an empty directory", [](const std::string& p) { fs::create_directories(p); },
         LifecycleCase::CREATE, ErrorCode::kViewExists, "View already exists at path",
         [](ExtentView& view, const std::string& p) {
             EXPECT_TRUE(fs::is_empty(p));
             EXPECT_EQ(nullptr, view.GetCache());
         }},
        {"create over an existing view keeps it", [](const std::string& p) { MakeView(p, {3}); },
         LifecycleCase::CREATE, ErrorCode::kViewExists, "View already exists at path",
         [](ExtentView&, const std::string& p) {
             ExtentView again;
             DbViewProps settings;
             ASSERT_FALSE(again.Open(p, settings, DBMODE_READ, nullptr).IsError());
             // The existing view still has its one row, so the failed create wrote nothing over
             // it.
             EXPECT_EQ(1u, I2::Test::AllRows(*again.GetExtentTable()).size());
             (void)again.Close(true);
         }},
        {"open without properties in a writing mode stamps version 1",
         [](const std::string& p) {
             MakeView(p);
             // Without its properties file, the view counts as version 1.
             fs::remove(p + "/" + kPropsFile);
         },
         LifecycleCase::OPEN_WRITE, ErrorCode::kRequiresUpgrade,
         "requires upgrade as it's version [1]is less than current version [4]",
         [](ExtentView& view, const std::string& p) {
             // The writing open stamps version 1 on disk but still refuses, and it leaves the
             // ExtentTable closed.
             EXPECT_EQ(1u, StoredVersion(p));
             EXPECT_FALSE(view.GetExtentTable()->IsOpen());
         }},
        {"open without properties in a read mode writes nothing",
         [](const std::string& p) {
             MakeView(p);
             fs::remove(p + "/" + kPropsFile);
         },
         LifecycleCase::OPEN_READ, ErrorCode::kRequiresUpgrade, "version [1]is less than current version [4]",
         [](ExtentView&, const std::string& p) { EXPECT_FALSE(fs::exists(p + "/" + kPropsFile)); }},
        {"open with damaged properties fails and keeps the file",
         [](const std::string& p) {
             MakeView(p);
             std::ofstream(p + "/" + kPropsFile, std::ios::trunc) << "damaged";
         },
         LifecycleCase::OPEN_WRITE, ErrorCode::kInvalidArgument, "",
         [](ExtentView& view, const std::string& p) {
             // 7 is the length of "damaged", so the failed open did not rewrite the file.
             EXPECT_EQ(7u, fs::file_size(p + "/" + kPropsFile));
             EXPECT_FALSE(view.GetExtentTable()->IsOpen());
         }},
        {"open of version 3", [](const std::string& p) { MakeView(p), WriteProps(p, 3); }, LifecycleCase::OPEN_WRITE,
         ErrorCode::kRequiresUpgrade, "version [3]is less than current version [4]", nullptr},
        {"open of a newer version for writing", [](const std::string& p) { MakeView(p), WriteProps(p, 5); },
         LifecycleCase::OPEN_WRITE, ErrorCode::kVersionTooNew, "has version [5], newer than this code's version [4]",
         [](ExtentView&, const std::string& p) { EXPECT_EQ(5u, StoredVersion(p)); }},
        {"open of a newer version for reading", [](const std::string& p) { MakeView(p, {4}), WriteProps(p, 5); },
         LifecycleCase::OPEN_READ, 0, "",
         [](ExtentView& view, const std::string&) { EXPECT_EQ(1u, I2::Test::AllRows(*view.GetExtentTable()).size()); }},
        {"open without MetaDataTable closes ExtentTable again",
         [](const std::string& p) {
             MakeView(p);
             // The ExtentTable opens first; failing at the MetaDataTable must close it again.
             ASSERT_FALSE(CTreeTableBase::RemoveTable(p + "/MetaDataTable").IsError());
         },
         LifecycleCase::OPEN_WRITE, ErrorCode::kFileMissing, "Can't open table",
         [](ExtentView& view, const std::string& p) {
             EXPECT_FALSE(view.GetExtentTable()->IsOpen());
             EXPECT_EQ(nullptr, view.GetCache());
             // Nothing holds the file: it can be replaced.
             ExtentTable other;
             // The case takes a successful exclusive open as the proof that the failed open
             // released the ExtentTable.
             EXPECT_EQ(0, other.Open(p + "/ExtentTable", TTableAccessExclusive));
         }},
        {"open of a table that needs an upgrade",
         [](const std::string& p) {
             MakeView(p);
             const std::string table = p + "/ExtentTable";
             ASSERT_FALSE(CTreeTableBase::RemoveTable(table).IsError());
             ExtentTable current;
             // The ExtentTable is recreated in record layout 0 while the properties stay at
             // version 4. The table alone therefore asks for the upgrade, and the open stops
             // before the MetaDataTable.
             I2::Test::TableAtVersion<ExtentTableRecV0> old(current, 0);
             ASSERT_EQ(0, old.Create(table, TTableAccessWrite));
             ASSERT_EQ(0, old.Close());
         },
         LifecycleCase::OPEN_WRITE, ErrorCode::kRequiresUpgrade, "requires upgrade",
         [](ExtentView& view, const std::string&) { EXPECT_FALSE(view.GetMetaDataTable()->IsOpen()); }},
        {"open of a view never flushed seeds the counter from the table",
         [](const std::string& p) { MakeView(p, {41, 7}); }, LifecycleCase::OPEN_WRITE, 0, "",
         [](ExtentView& view, const std::string& p) {
             // No runtime directory means no saved counter. 42 comes from the largest row id, 41,
             // not from the last row added, 7.
             EXPECT_FALSE(fs::exists(p + "/" + RUNTIME_DIR));
             EXPECT_EQ(42u, static_cast<ExtentViewCache*>(view.GetCache())->GetNewExtentRecId());
         }},
        {"open with a cache of another kind makes its own", [](const std::string& p) { MakeView(p, {41}); },
         LifecycleCase::OPEN_OTHER_CACHE, 0, "",
         [](ExtentView& view, const std::string&) {
             // dynamic_cast rather than static_cast, so a cache of the wrong kind fails the check
             // instead of passing unnoticed.
             auto* cache = dynamic_cast<ExtentViewCache*>(view.GetCache());
             ASSERT_NE(nullptr, cache);
             EXPECT_EQ(42u, cache->GetNewExtentRecId());
         }},
        {"open with the shared cache keeps its counter", [](const std::string& p) { MakeView(p, {41}); },
         LifecycleCase::OPEN_SHARED_CACHE, 0, "",
         [](ExtentView& view, const std::string&) {
             // 6 is the shared cache's 5 plus one, not the 42 the table would give, so a passed
             // ExtentViewCache keeps its own counter.
             EXPECT_EQ(6u, static_cast<ExtentViewCache*>(view.GetCache())->GetNewExtentRecId());
         }},
    };
    for (const LifecycleCase& c : cases) {
        SCOPED_TRACE(c.name);
        I2::Test::TempDir dir;
        const std::string path = dir.file("db/1_comp");
        c.setup(path);
        ExtentView view;
        DbViewProps settings;
        // Built for every case but passed only in OPEN_SHARED_CACHE. Its last id, 5, differs from
        // every table id, so the case can tell where the counter came from.
        ExtentViewCache shared(path);
        shared.SetLastExtentRecId(5);
        OtherCache other;
        CKoError err;
        switch (c.action) {
            case LifecycleCase::CREATE: err = view.Create(path, settings); break;
            case LifecycleCase::OPEN_WRITE: err = view.Open(path, settings, DBMODE_WRITE, nullptr); break;
            case LifecycleCase::OPEN_READ: err = view.Open(path, settings, DBMODE_READ, nullptr); break;
            case LifecycleCase::OPEN_SHARED_CACHE: err = view.Open(path, settings, DBMODE_WRITE, &shared); break;
            case LifecycleCase::OPEN_OTHER_CACHE: err = view.Open(path, settings, DBMODE_WRITE, &other); break;
        }
        EXPECT_EQ(c.code, err.GetErrNo()) << err.AsString();
        EXPECT_NE(std::string::npos, err.GetMessage().find(c.messagePart)) << err.GetMessage();
        if (c.code != 0) {
            EXPECT_EQ(nullptr, view.GetCache());
        }
        if (c.check) c.check(view, path);
        (void)view.Close(view.GetCache() != &shared);
        // A writing open that needs an upgrade, including the one that stamped version 1, must
        // fail the same way on a second try.
        if (c.code == ErrorCode::kRequiresUpgrade && c.action == LifecycleCase::OPEN_WRITE) {
            // A second open fails the same way.
            ExtentView again;
            EXPECT_EQ(ErrorCode::kRequiresUpgrade, again.Open(path, settings, DBMODE_WRITE, nullptr).GetErrNo());
        }
    }
}

TEST(ExtentViewTest, FailedCreateRemovesWhatItMade) {
    I2::Test::TempDir dir;
    // Room for the properties file's temporary name (at most 32 bytes) and
    // both tables', not for the accelerator's term index (33 bytes): the
    // create fails after it made the tables.
    const std::string path = PathLeavingRoomFor(dir.path(), 32);
    ExtentView view;
    DbViewProps settings;
    CKoError err = view.Create(path, settings);
    // The ENAMETOOLONG of the failed file creation comes back as the error number.
    EXPECT_EQ(ENAMETOOLONG, err.GetErrNo()) << err.AsString();
    // The view directory the create made is removed, while the parent it lies in stays.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_directory(fs::path(path).parent_path()));
    EXPECT_EQ(nullptr, view.GetCache());
    EXPECT_FALSE(view.GetExtentTable()->IsOpen());
    // The tables it made were closed before they were removed, and let go of.
    EXPECT_EQ(0u, I2::Test::RemovedFilesHeldOpen(dir.path()).size());
}

// Creates under a growing budget of descriptors, until one succeeds: each
// that fails (at a table, the term index or a data file, and at each step of
// making one) removes what it made and holds no descriptor of a removed file
// after.
TEST(ExtentViewTest, FailedCreatesLetGoOfWhatTheyRemoved) {
    I2::Test::TempDir dir;
    {
        // One whole create first, outside any budget: the undefined-behaviour
        // sanitizer checks each dynamic type through a pipe the first time it
        // meets it, which a budget would refuse.
        ExtentView warm;
        DbViewProps settings;
        ASSERT_FALSE(warm.Create(dir.file("db/0_warm"), settings).IsError());
        ASSERT_FALSE(warm.Close(true).IsError());
    }
    const std::string path = dir.file("db/1_comp");
    bool created = false;
    int failures = 0;
    // The budget of extra descriptors grows from 1 until the first create succeeds. More than five
    // failures are expected before that success.
    for (int extra = 1; extra < 100 && !created; ++extra) {
        ExtentView view;
        DbViewProps settings;
        CKoError err;
        ASSERT_TRUE(I2::Test::WithDescriptorBudget(extra, [&] { err = view.Create(path, settings); }));
        SCOPED_TRACE(std::to_string(extra) + " descriptors: " + err.AsString());
        created = !err.IsError();
        failures += created ? 0 : 1;
        // A failed create leaves nothing at the path, so the next budget starts from the same
        // empty state.
        EXPECT_EQ(created, fs::exists(path));
        // Close must also succeed on a view whose create failed.
        EXPECT_FALSE(view.Close(true).IsError());
        EXPECT_EQ(std::vector<std::string>(), I2::Test::RemovedFilesHeldOpen(dir.path()));
        if (HasFailure()) return;  // the next budgets would only find the path taken
    }
    EXPECT_TRUE(created);
    EXPECT_GT(failures, 5);
}

// Both read modes open a view with two rows, read them, count unique extents and close. Every
// entry under the temporary directory must keep its size, times and mode throughout.
TEST(ExtentViewTest, ReadModesLeaveTheDirectoryAsItWas) {
    I2::Test::TempDir dir;
    const std::string path = dir.file("db/1_comp");
    MakeView(path, {1, 2});
    for (DBMODE mode : {DBMODE_READ, DBMODE_READ_NO_WRITER}) {
        SCOPED_TRACE(mode);
        const auto before = Snapshot(dir.path());
        ExtentView view;
        DbViewProps settings;
        ASSERT_FALSE(view.Open(path, settings, mode, nullptr).IsError());
        EXPECT_EQ(2u, I2::Test::AllRows(*view.GetExtentTable()).size());
        uint64_t count = 0;
        EXPECT_FALSE(view.GetUniqueExtents({1}, count).IsError());
        EXPECT_FALSE(view.Close(true).IsError());
        EXPECT_EQ(before, Snapshot(dir.path()));
    }
}

TEST(ExtentViewTest, UnreadableLargestIdFailsOpen) {
    I2::Test::TempDir dir;
    const std::string path = dir.file("db/1_comp");
    // Rows 3 and 41. The open takes the next record id from the largest row, so cutting row 41
    // fails the open with kIndexCorrupted and leaves no cache and a closed table.
    MakeView(path, {3, 41});
    // The digest of row 41 starts with byte 41; its record is cut short.
    std::string pattern(16, '\0');
    pattern[0] = 41;
    I2::Test::CutRecord(path + "/ExtentTable.dat", pattern, 44);
    ExtentView view;
    DbViewProps settings;
    CKoError err = view.Open(path, settings, DBMODE_WRITE, nullptr);
    EXPECT_EQ(ErrorCode::kIndexCorrupted, err.GetErrNo()) << err.AsString();
    EXPECT_NE(std::string::npos, err.GetMessage().find("Error while getting max Extent RecID")) << err.GetMessage();
    EXPECT_EQ(nullptr, view.GetCache());
    EXPECT_FALSE(view.GetExtentTable()->IsOpen());
}

// An old view: its properties, an ExtentTable of an older layout with one
// row, and what the versions after it added.
struct OldView {
    // The version written to the properties file.
    uint32_t version;
    // The record layout of the ExtentTable, 0 or 1.
    uint32_t tableVersion;
};

// Both layouts get one row that ExpectUpgradedView expects back as Row{41, 0x3, 9, 100,
// AFILE_VALID, 10}; layout 1 takes one more value, 77. A version 3 view also gets an empty
// accelerator. No old view gets a MetaDataTable, so the upgrade has to make it.
void MakeOldView(const std::string& path, const OldView& old) {
    fs::create_directories(path);
    WriteProps(path, old.version);
    ExtentTable current;
    const std::string table = path + "/ExtentTable";
    if (old.tableVersion == 0) {
        I2::Test::TableAtVersion<ExtentTableRecV0> t(current, 0);
        ASSERT_EQ(0, t.Create(table, TTableAccessWrite));
        t.GetWriter()->SetValues(0x3, 9, ~uint64_t(100), 4096, AFILE_VALID, 10, 41);
        ASSERT_EQ(0, t.AddRecord());
        ASSERT_EQ(0, t.Close());
    } else {
        I2::Test::TableAtVersion<ExtentTableRecV1> t(current, 1);
        ASSERT_EQ(0, t.Create(table, TTableAccessWrite));
        t.GetWriter()->SetValues(0x3, 9, ~uint64_t(100), 4096, AFILE_VALID, 10, 41, 77);
        ASSERT_EQ(0, t.AddRecord());
        ASSERT_EQ(0, t.Close());
    }
    if (old.version >= 3) {
        ASSERT_FALSE(CKoDirectory::Create(path + "/Accelerators", true).IsError());
        ExtentTypeAccelerator accelerator;
        ASSERT_FALSE(accelerator.Create(path + "/Accelerators").IsError());
    }
}

// After Close(false) the cache stays alive, so its accelerator can still be read; the test then
// deletes it itself.
void ExpectUpgradedView(const std::string& path) {
    EXPECT_EQ(4u, StoredVersion(path));
    ExtentView view;
    DbViewProps settings;
    CKoError err = view.Open(path, settings, DBMODE_WRITE, nullptr);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    const std::vector<I2::Test::Row> rows = I2::Test::AllRows(*view.GetExtentTable());
    ASSERT_EQ(1u, rows.size());
    // The extra value 77 of layout 1 is not part of the compared row.
    EXPECT_EQ((I2::Test::Row{41, 0x3, 9, 100, AFILE_VALID, 10}), rows[0]);
    auto* cache = static_cast<ExtentViewCache*>(view.GetCache());
    // 42 is one past the row's record id, 41.
    EXPECT_EQ(42u, cache->GetNewExtentRecId());
    // The new accelerator and metadata table take entries.
    ASSERT_FALSE(cache->GetExtentTypeAccelerator()->Add(ExtentTypeAccelerator::TERM_TYPE_1, 41).IsError());
    EXPECT_FALSE(view.Close(false).IsError());
    EXPECT_EQ(std::vector<uint64_t>{41}, I2::Test::TermIds(*cache->GetExtentTypeAccelerator(), 1));
    delete cache;
}

// Four old versions times five stopping points give twenty upgrades, each in a fresh directory.
// Every one must finish and leave the same view.
TEST(ExtentViewTest, UpgradeFromEveryOlderVersionAlsoAfterACrash) {
    // Where an earlier run of the upgrade stopped.
    const struct {
        const char* name;
        std::function<void(const std::string& path)> crash;
    } crashes[] = {
        {"first run", [](const std::string&) {}},
        {"after part of the accelerator files",
         [](const std::string& p) {
             fs::create_directories(p + "/Accelerators");
             std::ofstream(p + "/Accelerators/extentType_terms.idx") << "partial";
         }},
        {"after the accelerator step",
         [](const std::string& p) {
             fs::create_directories(p + "/Accelerators");
             ExtentTypeAccelerator accelerator;
             ASSERT_FALSE(accelerator.Create(p + "/Accelerators").IsError());
         }},
        {"after a partial MetaDataTable", [](const std::string& p) { std::ofstream(p + "/MetaDataTable.dat") << "x"; }},
        {"after the MetaDataTable step",
         [](const std::string& p) {
             MetaDataTable table;
             ASSERT_EQ(0, table.Create(p + "/MetaDataTable", TTableAccessWrite));
             ASSERT_EQ(0, table.Close());
         }},
    };
    for (const OldView old : {OldView{0, 0}, OldView{1, 0}, OldView{2, 1}, OldView{3, 1}}) {
        for (const auto& crash : crashes) {
            SCOPED_TRACE("from version " + std::to_string(old.version) + ", " + crash.name);
            I2::Test::TempDir dir;
            const std::string path = dir.file("db/1_comp");
            MakeOldView(path, old);
            // A version 3 view already has the accelerator MakeOldView made, so the two
            // accelerator stopping points are not applied to it, and those runs repeat the first
            // run.
            if (old.version < 3 || std::string(crash.name).find("accelerator") == std::string::npos) {
                crash.crash(path);
            }
            ExtentView view;
            bool quit = false;
            // quit stays false, so nothing asks the upgrade to stop.
            CKoError err = view.Upgrade(path, &quit);
            ASSERT_FALSE(err.IsError()) << err.AsString();
            ExpectUpgradedView(path);
        }
    }
}

// The properties already say version 4, yet the ExtentTable is in layout 1. Open refuses, and
// Upgrade must still convert the table instead of going by the stored version alone.
TEST(ExtentViewTest, UpgradeAtTheCurrentVersionConvertsAnOldTable) {
    I2::Test::TempDir dir;
    const std::string path = dir.file("db/1_comp");
    MakeOldView(path, OldView{3, 1});
    {
        MetaDataTable table;
        ASSERT_EQ(0, table.Create(path + "/MetaDataTable", TTableAccessWrite));
        ASSERT_EQ(0, table.Close());
    }
    WriteProps(path, 4);
    ExtentView view;
    DbViewProps settings;
    ASSERT_EQ(ErrorCode::kRequiresUpgrade, view.Open(path, settings, DBMODE_WRITE, nullptr).GetErrNo());
    bool quit = false;
    CKoError err = view.Upgrade(path, &quit);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ExpectUpgradedView(path);
}

// With the Accelerators directory removed, adding a row still works. Close(false) then reports the
// accelerator flush as kGeneralFailure but still closes both tables.
TEST_F(ExtentViewFixture, CloseReportsAnAcceleratorItCannotWrite) {
    ASSERT_FALSE(CKoDirectory::Remove(ViewPath() + "/Accelerators", true, true).IsError());
    // The row is stored although its accelerator entry cannot be written yet.
    const uint64_t id = Add(ExtentSpec{.typeBits = 1});
    ASSERT_TRUE(RowOf(id).has_value());
    ExtentViewCache* cache = &Cache();
    // Passing false keeps the cache alive, since it is flushed and reused below.
    CKoError err = m_view.Close(false);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.GetMessage().find(" Count not flush accelerators [")) << err.GetMessage();
    EXPECT_FALSE(m_view.GetExtentTable()->IsOpen());
    EXPECT_FALSE(m_view.GetMetaDataTable()->IsOpen());
    // The cache keeps the entry for a later flush once the files are back.
    ExtentTypeAccelerator fresh;
    ASSERT_FALSE(fresh.Create(ViewPath() + "/Accelerators").IsError());
    EXPECT_FALSE(cache->Flush().IsError());
    EXPECT_EQ(std::vector<uint64_t>{id}, I2::Test::TermIds(*cache->GetExtentTypeAccelerator(), 1));
    DbViewProps settings;
    // The view reopens on the same cache it closed with.
    ASSERT_FALSE(m_view.Open(ViewPath(), settings, DBMODE_WRITE, cache).IsError());
}

TEST_F(ExtentViewFixture, FlushWritesTheExtentBitmapsThatAReopenLoads) {
    // With extent validation mode 1 on the job, the added row's bit for AFILE_OTHER and extent 77
    // must survive a flush, a close and a reopen that is given no cache.
    m_job.SetExtentValidationMode(1);
    Add(ExtentSpec{.extentId = 77, .afileId = AFILE_OTHER});
    ASSERT_FALSE(Cache().Flush().IsError());
    ASSERT_FALSE(m_view.Close(true).IsError());
    DbViewProps settings;
    ASSERT_FALSE(m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr).IsError());
    EXPECT_TRUE(Cache().GetExtentValidator()->IsExtentBitSet(AFILE_OTHER, 77));
    // Extent 78 stays clear, so the reload sets only the bits that were added.
    EXPECT_FALSE(Cache().GetExtentValidator()->IsExtentBitSet(AFILE_OTHER, 78));
}

// Each case adds a row with a new record id and asks whether its archive-file location is valid. A
// null or empty filter checks nothing, while a non-empty one must hold the row's archive file.
// Offset 5000 of AFILE_OTHER is valid and 5001 is not. Unknown, invalid, offset-less and
// prune-marked archive files are not valid.
TEST_F(ExtentViewFixture, HasValidLocation) {
    Utils::BitMappedValue empty;
    // Sized to cover AFILE_OTHER, then given that one id.
    Utils::BitMappedValue onlyOther(AFILE_OTHER);
    onlyOther.setId(AFILE_OTHER);
    const struct {
        const char* name;
        uint32_t afileId;
        uint64_t offset;
        const Utils::BitMappedValue* filter;
        bool valid;
    } cases[] = {
        {"null filter", AFILE_VALID, 10, nullptr, true},
        {"empty filter", AFILE_VALID, 10, &empty, true},
        {"filter without the archive file", AFILE_VALID, 10, &onlyOther, false},
        {"filter with the archive file", AFILE_OTHER, 10, &onlyOther, true},
        {"offset at the valid offset", AFILE_OTHER, 5000, nullptr, true},
        {"offset one past the valid offset", AFILE_OTHER, 5001, nullptr, false},
        {"archive file unknown to the job view", 9, 10, nullptr, false},
        {"invalid archive file", AFILE_INVALID, 10, nullptr, false},
        {"archive file without a valid offset", AFILE_NO_OFFSET, 10, nullptr, false},
        {"archive file marked for pruning", AFILE_PRUNE_MARKED, 10, nullptr, false},
    };
    uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        m_view.GetExtentTable()->GetWriter()->SetValues(0, 1, 0, 0, c.afileId, c.offset, id, 0, kDigest);
        ASSERT_EQ(0, m_view.GetExtentTable()->AddRecord());
        ExtentTableCursor row = m_view.GetExtentTable()->SearchById(id, TTableEqual);
        ASSERT_TRUE(row.IsOK());
        EXPECT_EQ(c.valid, m_view.HasValidLocation(row, c.filter));
    }
}

}  // namespace
}  // namespace I2
