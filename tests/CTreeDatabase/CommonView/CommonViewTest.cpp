// The job view: create and open over every state a directory can be in, id
// counters seeded from the tables, the table answers of the upgrade driver.
#include "CTreeDatabase/CommonView/CommonView.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/DbPropsFile.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;

// Application GUID passed for every image that MakeFilledView writes.
const char kGuid[16] = {};

// A cache of another view kind.
class OtherCache : public DbViewCache {
public:
    // A DbViewCache that is not a CommonViewCache, so Open is handed a cache of the wrong kind.
    // Its flush and failure hooks do nothing.
    OtherCache() : DbViewCache("/elsewhere") {}
    CKoError Flush() override { return CKoError::Success(); }
    void HandleJobFailure() override {}
};

struct Ids {
    uint32_t image, afile, si;
};

// Draws the next id from each of the three counters of the view's cache. Drawing advances the
// counters, so each check calls it once. The cast assumes the cache is a CommonViewCache.
Ids DrawIds(CommonView& view) {
    auto* cache = static_cast<CommonViewCache*>(view.GetCache());
    Ids ids{};
    EXPECT_FALSE(cache->GetNewImageId(ids.image).IsError());
    EXPECT_FALSE(cache->GetNewAfileId(ids.afile).IsError());
    EXPECT_FALSE(cache->GetNewSIId(ids.si).IsError());
    return ids;
}

// A closed view at `path` whose tables hold images up to 7, no archive file
// and dictionary entries up to 12.
void MakeFilledView(const std::string& path) {
    // Images go in as 3, 7, 5 and dictionary ids as 12, 2, so seeding must find the largest id
    // rather than the last one written. Close(true) also releases the cache the view made for
    // itself.
    CommonView view;
    DbViewProps settings;
    ASSERT_FALSE(view.Create(path, settings).IsError());
    for (uint32_t id : {3u, 7u, 5u}) {
        view.GetImageTable()->GetWriter()->SetValues(0x2, 0x2, id, 100 + id, 0, 0, kGuid, 1);
        ASSERT_EQ(0, view.GetImageTable()->AddRecord());
    }
    for (uint32_t id : {12u, 2u}) {
        const std::string text = "name" + std::to_string(id);
        ASSERT_FALSE(view.GetSIMetaDataTable()->GetWriter()->SetValues(id, id, text.c_str(), text.size()).IsError());
        ASSERT_EQ(0, view.GetSIMetaDataTable()->AddRecord());
    }
    EXPECT_FALSE(view.Close(true).IsError());
}

// Overwrites the view's properties file with `version`, giving the older and newer views that the
// open cases need.
void WriteProps(const std::string& path, uint32_t version) {
    Indexing::DbViewProps props;
    props.set_view_type(Indexing::COMMON_VIEW);
    props.set_view_version(version);
    ASSERT_FALSE(Utils::DumpDbViewPropsToDisk(path, props).IsError());
}

using Test::ReplaceWithOldArchiveFileTable;

TEST(CommonViewTest, NewViewStartsEveryCounterAtOne) {
    I2::Test::TempDir dir;
    const std::string path = dir.file("common");
    CommonView view;
    DbViewProps settings;
    ASSERT_FALSE(view.Create(path, settings).IsError());
    Ids ids = DrawIds(view);
    EXPECT_EQ(1u, ids.image);
    EXPECT_EQ(1u, ids.afile);
    EXPECT_EQ(1u, ids.si);
    Indexing::DbViewProps props;
    ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(path, props).IsError());
    EXPECT_EQ(Indexing::COMMON_VIEW, props.view_type());
    EXPECT_EQ(1u, props.view_version());
    EXPECT_EQ(0, props.delayed_aging_size());
    // Each name in m_knownFiles must exist on disk as a .dat file after Create.
    for (const std::string& name : CommonView::m_knownFiles) {
        EXPECT_TRUE(fs::exists(path + "/" + name + ".dat")) << name;
    }
    EXPECT_FALSE(view.Close(true).IsError());
}

// Every state Create and Open may meet, one row each.
struct LifecycleCase {
    // code 0 means success. Otherwise the error must carry `code` and a message containing
    // messagePart. check, when set, runs after the call whatever its outcome.
    const char* name;
    std::function<void(const std::string& path)> setup;
    enum Action { CREATE, OPEN_NO_CACHE, OPEN_READ, OPEN_SHARED_CACHE, OPEN_OTHER_CACHE } action;
    int code;  // 0 for success
    std::string messagePart;
    std::function<void(CommonView& view, const std::string& path)> check;
};

TEST(CommonViewTest, CreateAndOpenTable) {
    const std::vector<LifecycleCase> cases = {
        {"create over an empty directory", [](const std::string& p) { fs::create_directories(p); },
         LifecycleCase::CREATE, ErrorCode::kViewExists, "View already exists at path",
         [](CommonView& view, const std::string& p) {
             // An existing directory counts as an existing view. Create leaves it in place and
             // makes no cache.
             EXPECT_TRUE(fs::is_directory(p));
             EXPECT_EQ(nullptr, view.GetCache());
         }},
        {"create over an existing database keeps it", [](const std::string& p) { MakeFilledView(p); },
         LifecycleCase::CREATE, ErrorCode::kViewExists, "View already exists at path",
         [](CommonView&, const std::string& p) {
             // The refused Create left the database intact: a fresh read-only open still finds
             // dictionary entry 12.
             CommonView again;
             DbViewProps settings;
             ASSERT_FALSE(again.Open(p, settings, DBMODE_READ, nullptr).IsError());
             EXPECT_STREQ("name12", again.GetSIValueForId(12));
             EXPECT_FALSE(again.Close(true).IsError());
         }},
        {"create over a file", [](const std::string& p) { std::ofstream(p) << "x"; }, LifecycleCase::CREATE, ErrorCode::kViewExists,
         "View already exists at path", [](CommonView&, const std::string& p) { EXPECT_TRUE(fs::is_regular_file(p)); }},
        {"open without cache seeds from the tables", MakeFilledView, LifecycleCase::OPEN_NO_CACHE, 0, "",
         [](CommonView& view, const std::string&) {
             // Each counter is seeded one past the largest stored id: image 7 + 1 = 8, dictionary
             // 12 + 1 = 13, and archive file 1 because the table is empty.
             Ids ids = DrawIds(view);
             EXPECT_EQ(8u, ids.image);
             EXPECT_EQ(1u, ids.afile);
             EXPECT_EQ(13u, ids.si);
         }},
        {"open with a cache of another kind ignores it", MakeFilledView, LifecycleCase::OPEN_OTHER_CACHE, 0, "",
         [](CommonView& view, const std::string&) {
             // The foreign cache is replaced by the view's own CommonViewCache, seeded from the
             // tables as in the case above.
             ASSERT_NE(nullptr, dynamic_cast<CommonViewCache*>(view.GetCache()));
             EXPECT_EQ(8u, DrawIds(view).image);
         }},
        {"open with the shared cache takes its counters as they are", MakeFilledView,
         LifecycleCase::OPEN_SHARED_CACHE, 0, "",
         [](CommonView& view, const std::string&) {
             Ids ids = DrawIds(view);
             EXPECT_EQ(2u, ids.image);  // the shared cache had drawn image 1 already
             EXPECT_EQ(1u, ids.afile);
             EXPECT_EQ(1u, ids.si);
         }},
        {"open without properties writes version 1",
         [](const std::string& p) {
             MakeFilledView(p);
             // Removing the properties file makes Open write one for version 1 when the view is
             // opened for writing.
             fs::remove(p + "/" + Utils::DB_VIEW_PROPS_FILE_NAME);
         },
         LifecycleCase::OPEN_NO_CACHE, 0, "",
         [](CommonView&, const std::string& p) {
             Indexing::DbViewProps props;
             ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(p, props).IsError());
             EXPECT_EQ(Indexing::COMMON_VIEW, props.view_type());
             EXPECT_EQ(1u, props.view_version());
         }},
        {"open for reading without properties writes nothing",
         [](const std::string& p) {
             MakeFilledView(p);
             fs::remove(p + "/" + Utils::DB_VIEW_PROPS_FILE_NAME);
         },
         LifecycleCase::OPEN_READ, 0, "",
         [](CommonView& view, const std::string& p) {
             // A read-only open writes no properties file, yet the tables are still readable.
             EXPECT_FALSE(fs::exists(p + "/" + Utils::DB_VIEW_PROPS_FILE_NAME));
             EXPECT_STREQ("name12", view.GetSIValueForId(12));
         }},
        {"open with damaged properties fails and keeps the file",
         [](const std::string& p) {
             MakeFilledView(p);
             std::ofstream(p + "/" + Utils::DB_VIEW_PROPS_FILE_NAME, std::ios::trunc) << "damaged";
         },
         LifecycleCase::OPEN_NO_CACHE, 22, "",
         [](CommonView& view, const std::string& p) {
             // The damaged file keeps its content, and the tables are not left open after the
             // failure (code 22).
             std::ifstream in(p + "/" + Utils::DB_VIEW_PROPS_FILE_NAME);
             std::string text;
             in >> text;
             EXPECT_EQ("damaged", text);
             EXPECT_FALSE(view.GetSIMetaDataTable()->IsOpen());
         }},
        {"open of an older view version",
         [](const std::string& p) {
             // Version 0 is older than the code's version 1, so Open asks for an upgrade and
             // leaves the tables closed.
             MakeFilledView(p);
             WriteProps(p, 0);
         },
         LifecycleCase::OPEN_NO_CACHE, ErrorCode::kRequiresUpgrade, "requires upgrade as it's version [0]is less than current version [1]",
         [](CommonView& view, const std::string&) { EXPECT_FALSE(view.GetSIMetaDataTable()->IsOpen()); }},
        {"open of a newer view version for writing",
         [](const std::string& p) {
             MakeFilledView(p);
             WriteProps(p, 2);
         },
         LifecycleCase::OPEN_NO_CACHE, ErrorCode::kVersionTooNew, "has version [2], newer than this code's version [1]",
         [](CommonView& view, const std::string&) {
             EXPECT_FALSE(view.GetSIMetaDataTable()->IsOpen());
             EXPECT_EQ(nullptr, view.GetCache());
         }},
        {"open of a newer view version for reading",
         [](const std::string& p) {
             // A newer version is refused only for writing. Reading it succeeds.
             MakeFilledView(p);
             WriteProps(p, 2);
         },
         LifecycleCase::OPEN_READ, 0, "", nullptr},
        {"open of a table that needs an upgrade closes what it opened",
         [](const std::string& p) {
             MakeFilledView(p);
             ReplaceWithOldArchiveFileTable(p);
         },
         LifecycleCase::OPEN_NO_CACHE, ErrorCode::kRequiresUpgrade, "/ArchiveFileTable] requires upgrade",
         [](CommonView& view, const std::string& p) {
             // The failure on the archive-file table closes the tables opened before it and drops
             // the cache.
             EXPECT_FALSE(view.GetSIMetaDataTable()->IsOpen());
             EXPECT_FALSE(view.GetImageTable()->IsOpen());
             EXPECT_EQ(nullptr, view.GetCache());
             // No file stays held: the host can put an upgraded copy in place.
             CommonView other;
             // Building a fresh copy and replacing one table file of the failed view with it
             // succeeds, which shows that none of those files is still held.
             DbViewProps settings;
             ASSERT_FALSE(other.Create(p + "_copy", settings).IsError());
             EXPECT_FALSE(other.Close(true).IsError());
             EXPECT_FALSE(CTreeTableBase::ReplaceTable(p + "/SIMetaDataTable", p + "_copy/SIMetaDataTable").IsError());
         }},
        {"open with a table missing",
         [](const std::string& p) {
             MakeFilledView(p);
             ASSERT_FALSE(CTreeTableBase::RemoveTable(p + "/ImageTable").IsError());
         },
         LifecycleCase::OPEN_NO_CACHE, TTableFileMissing, "Can't open table [", nullptr},
    };

    // Each case runs in its own temporary directory, so no state carries over between cases.
    for (const LifecycleCase& c : cases) {
        SCOPED_TRACE(c.name);
        I2::Test::TempDir dir;
        const std::string path = dir.file("common");
        c.setup(path);
        // An ASSERT inside a setup helper only returns from that helper. This check stops the test
        // before it works on a half-built view.
        if (HasFatalFailure()) return;

        // Declared before the view so that the shared cache outlives the view's Close below.
        std::unique_ptr<CommonViewCache> shared;
        OtherCache other;
        CommonView view;
        DbViewProps settings;
        CKoError err;
        switch (c.action) {
        case LifecycleCase::CREATE:
            err = view.Create(path, settings);
            break;
        case LifecycleCase::OPEN_NO_CACHE:
            err = view.Open(path, settings, DBMODE_WRITE, nullptr);
            break;
        case LifecycleCase::OPEN_READ:
            err = view.Open(path, settings, DBMODE_READ, nullptr);
            break;
        case LifecycleCase::OPEN_OTHER_CACHE:
            err = view.Open(path, settings, DBMODE_WRITE, &other);
            break;
        case LifecycleCase::OPEN_SHARED_CACHE: {
            shared = std::make_unique<CommonViewCache>(path);
            uint32_t first = 0;
            // Draws image 1 before the open, so the check can tell the cache's own counter from a
            // reseeded one.
            ASSERT_FALSE(shared->GetNewImageId(first).IsError());
            err = view.Open(path, settings, DBMODE_WRITE, shared.get());
            if (!err.IsError()) {
                EXPECT_EQ(shared.get(), view.GetCache());
            }
            break;
        }
        }
        if (c.code == 0) {
            ASSERT_FALSE(err.IsError()) << err.AsString();
        } else {
            ASSERT_TRUE(err.IsError());
            EXPECT_EQ(c.code, err.GetErrNo()) << err.AsString();
            EXPECT_NE(std::string::npos, err.GetMessage().find(c.messagePart)) << err.GetMessage();
        }
        if (c.check) c.check(view, path);
        // The shared cache is the test's, a self-made one the view's.
        EXPECT_FALSE(view.Close(shared == nullptr).IsError());
    }
}

TEST(CommonViewTest, FailedCreateRemovesOnlyWhatItMade) {
    I2::Test::TempDir dir;
    // Long enough that the view directory can be made but not the files in it.
    std::string path = dir.path();
    // The 200-character parts keep each directory name under common name limits. After the loop
    // the path holds at least 3859 characters, so the last name has at most 217 characters.
    const std::string part(200, 'd');
    while (path.size() + part.size() + 1 < 4060) path += "/" + part;
    path += "/" + std::string(4077 - path.size() - 1, 'v');
    ASSERT_EQ(4077u, path.size());
    const std::string parent = path.substr(0, path.find_last_of('/'));
    ASSERT_TRUE(fs::create_directories(parent));
    // A file beside the view directory shows that cleanup stops at what Create made.
    std::ofstream(parent + "/keep") << "x";

    CommonView view;
    DbViewProps settings;
    CKoError err = view.Create(path, settings);
    ASSERT_TRUE(err.IsError());
    // The directory was made; what failed is inside it.
    EXPECT_NE(ErrorCode::kViewExists, err.GetErrNo()) << err.AsString();
    // The view directory that Create made is removed again.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(parent + "/keep"));
    EXPECT_EQ(nullptr, view.GetCache());
    EXPECT_FALSE(view.GetSIMetaDataTable()->IsOpen());
}

TEST(CommonViewTest, CloseAndDestructionLeaveASharedCacheAlive) {
    I2::Test::TempDir dir;
    const std::string path = dir.file("common");
    MakeFilledView(path);
    CommonViewCache shared(path);
    DbViewProps settings;
    {
        CommonView view;
        ASSERT_FALSE(view.Open(path, settings, DBMODE_READ, &shared).IsError());
        EXPECT_TRUE(view.GetImageTable()->IsOpen());
    }
    CommonView view;
    ASSERT_FALSE(view.Open(path, settings, DBMODE_READ, &shared).IsError());
    ASSERT_FALSE(view.Close(false).IsError());
    EXPECT_FALSE(view.GetImageTable()->IsOpen());
    // Close(false) keeps the cache pointer and leaves the cache to its owner.
    EXPECT_EQ(&shared, view.GetCache());
    uint32_t id = 0;
    EXPECT_FALSE(shared.GetNewImageId(id).IsError());
    // Neither destroying the first view nor closing the second drew from or reseeded the shared
    // cache, so its first id is still 1.
    EXPECT_EQ(1u, id);
}

TEST(CommonViewTest, MaxIdsAndTableAnswers) {
    I2::Test::TempDir dir;
    const std::string path = dir.file("common");
    CommonView view;
    DbViewProps settings;
    ASSERT_FALSE(view.Create(path, settings).IsError());
    uint32_t max = 99;
    // With empty tables, both largest-id reads fail with kLargestIdUnreadable and leave `max` at
    // 99.
    CKoError err = view.GetMaxImage(max);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ErrorCode::kLargestIdUnreadable, err.GetErrNo());
    EXPECT_EQ("Unable to get the max image id", err.GetMessage());
    err = view.GetMaxAFile(max);
    EXPECT_EQ("Unable to get the max afile id", err.GetMessage());
    EXPECT_EQ(99u, max);

    view.GetArchiveFileTable()->GetWriter()->SetValues(0, 9, 900, 0, 0, 0, 1, 1, 0);
    ASSERT_EQ(0, view.GetArchiveFileTable()->AddRecord());
    view.GetArchiveFileTable()->GetWriter()->SetValues(0, 4, 400, 0, 0, 0, 1, 1, 0);
    ASSERT_EQ(0, view.GetArchiveFileTable()->AddRecord());
    ASSERT_FALSE(view.GetMaxAFile(max).IsError());
    // The largest id wins regardless of insert order: 9 was added before 4.
    EXPECT_EQ(9u, max);

    const std::vector<std::string> names = {"SIMetaDataTable", "ArchiveFileTable", "ImageTable"};
    // Table version 1 has the three tables. Versions 0 and 2 have none.
    EXPECT_EQ(names, view.GetTableList(1));
    EXPECT_TRUE(view.GetTableList(0).empty());
    EXPECT_TRUE(view.GetTableList(2).empty());
    std::vector<std::string> known = {"stale"};
    // The list is replaced, not appended to: "stale" is gone afterwards.
    ASSERT_FALSE(view.GetKnownFiles(known).IsError());
    EXPECT_EQ(names, known);
    for (const std::string& name : names) {
        // Each known name yields a new table object that is not open and is owned by the caller.
        // An unknown name yields null.
        std::unique_ptr<CTreeTableBase> table(view.GetTableObj(name));
        ASSERT_NE(nullptr, table) << name;
        EXPECT_FALSE(table->IsOpen());
    }
    EXPECT_EQ(nullptr, view.GetTableObj("VersionTable"));
    // The view hands out its cache's archive-file lock. After Close the view no longer has one.
    EXPECT_EQ(static_cast<CommonViewCache*>(view.GetCache())->GetAfileUpdateLock(), view.GetAfileUpdateLock());
    EXPECT_FALSE(view.Close(true).IsError());
    EXPECT_EQ(nullptr, view.GetAfileUpdateLock());
}

TEST(CommonViewTest, UpgradeDriverConvertsAnOldArchiveFileTable) {
    I2::Test::TempDir dir;
    const std::string path = dir.file("common");
    MakeFilledView(path);
    ReplaceWithOldArchiveFileTable(path);
    CommonView view;
    bool quit = false;
    ASSERT_FALSE(view.Upgrade(path, &quit).IsError());
    DbViewProps settings;
    ASSERT_FALSE(view.Open(path, settings, DBMODE_READ, nullptr).IsError());
    ArchiveFileTableCursor afile = view.GetArchiveFileTable()->SearchByAfileId(4, TTableEqual);
    ASSERT_TRUE(afile.IsOK());
    // The record from the version-0 table keeps its flags 0x2000 and number 40 through the
    // upgrade.
    EXPECT_EQ(0x2000u, afile.GetFlags());
    EXPECT_EQ(40u, afile.GetAfileNumber());
    // The archive-file counter is seeded one past the converted record's id 4.
    EXPECT_EQ(5u, DrawIds(view).afile);
    EXPECT_FALSE(view.Close(true).IsError());
}

}  // namespace
}  // namespace I2
