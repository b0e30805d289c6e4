// Compaction and split in both flavours: which version rows, metadata rows
// and relation rows survive, that the destination opens and answers as the
// source did, and the missing ancestors of a set of directories.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CTreeDatabase/TableView/TableViewTestUtil.h"
#include "Utils/BitMappedValue.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/PathUtil.h"
#include "support/ZeroedPages.h"

namespace I2::Test {
namespace {

// Flag value set on version rows in RowRule; a plain row is dropped only by the "afile 1 pruned"
// run (kept {1,1,0,1,1}), while a row carrying this bit survives all five runs.
constexpr uint32_t kKeep = 1u << 17;

// Archive files beyond the fixture's three (one per job, valid offset 0),
// all of job 2.
enum Afile : uint32_t { kInvalid = 4, kPruneMarked = 5, kBoundary = 6, kBit14 = 7, kNoRow = 99 };

// Sizes the bitmap to `largest` before setting any id, so an empty list still gives a sized
// bitmap. RowRule compares that sized bitmap with a default-constructed one. For example,
// Bits(kBit14, {1}) is sized to 7 with only id 1 set.
Utils::BitMappedValue Bits(uint64_t largest, std::initializer_list<uint64_t> ids) {
    Utils::BitMappedValue b;
    b.reset(largest);
    for (uint64_t id : ids) b.setId(id);
    return b;
}

// Adds four extra archive files of job 2 and an image row for job 4. It also has helpers that
// write version, metadata and relation rows in whichever flavour the parameter selects, and that
// open and probe a compacted copy.
class TableViewCompactTest : public TableViewFixture {
public:
    void SetUp() override {
        // The base setup runs first, so these rows are appended after the fixture's own three
        // archive files and three jobs.
        TableViewFixture::SetUp();
        struct A {
            uint32_t id;
            uint16_t idxFlags;
            uint32_t flags;
        };
        // Only kPruneMarked sets an index flag (0x2), and only kInvalid and kBit14 set row flags
        // (0x2000 and 0x4000). The 100 passed for every row is the valid offset: the boundary rows
        // at offsets 100 and 101 are measured against it.
        for (const A a : {A{kInvalid, 0, 0x2000}, A{kPruneMarked, 0x2, 0}, A{kBoundary, 0, 0}, A{kBit14, 0, 0x4000}}) {
            m_common.GetArchiveFileTable()->GetWriter()->SetValues(a.idxFlags, a.id, 1000 + a.id, 100, 0, 0, kRealmSet,
                                                                    2, a.flags);
            // AddRecord reports success as 0; a failing insert stops SetUp at once.
            ASSERT_EQ(0, m_common.GetArchiveFileTable()->AddRecord());
        }
        // Job 4 is still running: its deletions are not committed.
        const char appGuid[16] = {};
        // This image row for job 4 is what separates "deleted by a running job" (death 4, dropped
        // by the "afile 1 pruned" run) from "deleted by a committed job" (death 2, kept by every
        // run).
        m_common.GetImageTable()->GetWriter()->SetValues(0, 0x2, 4, 1004, 0, 0, appGuid, kRealmSet);
        ASSERT_EQ(0, m_common.GetImageTable()->AddRecord());
    }

    // A version row as is, with a metadata row naming it; returns its id.
    VERSIONTYPE Version(uint32_t afile, uint64_t offset, uint32_t flags, uint32_t death) {
        // Ids come from the shared counter starting at 1, and the node number is derived from the
        // id. For example, the third call gets id 3 and node 103, so no two rows share a node.
        const VERSIONTYPE id = ++m_lastVersion;
        const uint32_t node = 100 + static_cast<uint32_t>(id);
        // Only the extended version table takes a death job. The tree-flavour row has no such
        // column, which is why the two deletion cases in RowRule are extended-only.
        if (Extended()) {
            const BinGuidStr_t guid(GuidText(static_cast<unsigned char>(id)));
            m_view.GetDBVersionTable()->GetWriter()->SetValues(0, 1, death, node, 2, 7, id, 10, 0, 0, 0, 0, flags,
                                                              afile, offset, guid.data());
            EXPECT_EQ(0, m_view.GetDBVersionTable()->AddRecord());
        } else {
            m_view.GetDBTreeTable()->GetWriter()->SetValues(0, 1, node, 2, node, 0, id, flags, afile, offset, 10);
            EXPECT_EQ(0, m_view.GetDBTreeTable()->AddRecord());
        }
        // Every version gets its own metadata row, "v<id>", so HasMetadata can check that metadata
        // survives or disappears together with its version.
        Indexing::IdxItem item = MakeItem(Extended(), ItemFields{.metadata = "v" + std::to_string(id)});
        EXPECT_FALSE(m_view.AddDBMetadata(id, &item).IsError());
        return id;
    }
    void Relation(uint32_t image) {
        // Both relation rows use the same table GUID and differ only in their image. RowRule tells
        // them apart only by count.
        const BinGuidStr_t table(GuidText(1));
        ASSERT_FALSE(m_view.GetDBRelationsTable()
                         ->GetWriter()
                         ->SetValues(0, image, table.data(), table.data(), 1, 2, 3, "r", 1)
                         .IsError());
        ASSERT_EQ(0, m_view.GetDBRelationsTable()->AddRecord());
    }

    std::string Destination(const std::string& name) {
        const std::string path = m_dir.file(name);
        // Compact and SplitTables are handed a directory that already exists.
        std::filesystem::create_directories(path);
        return path;
    }
    // Opens a compacted view for reading, linked like the source.
    void OpenCopy(TableView& copy, const std::string& path) {
        // An ASSERT inside this void helper returns only from the helper, so Link is skipped on a
        // failed open and the caller's checks then fail.
        DbViewProps settings;
        CKoError err = copy.Open(path, settings, DBMODE_WRITE, nullptr);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        Link(copy);
    }
    bool HasVersion(TableView& view, VERSIONTYPE id) {
        // Exact-match search on the version id, in the table the current flavour writes.
        return Extended() ? view.GetDBVersionTable()->SearchByVersionId(id, TTableEqual).IsOK()
                          : view.GetDBTreeTable()->SearchByVersion(id, TTableEqual).IsOK();
    }
    bool HasMetadata(TableView& view, VERSIONTYPE id) {
        // Opens the metadata table file read-only from the view's directory, on each call,
        // independently of the view's own tables. This works even on a copy opened by another
        // TableView.
        DBMetaDataTable table;
        EXPECT_EQ(0, table.Open(view.GetPath() + "/DBMetadataTable", TTableAccessRead));
        return table.SearchByVersionId(id, TTableEqual).IsOK();
    }

    // Shared by Version calls within one test; it is not reset by ResetView, so ids keep rising
    // across a test.
    VERSIONTYPE m_lastVersion = 0;
};

TEST_P(TableViewCompactTest, RowRule) {
    struct RowCase {
        const char* name;
        uint32_t afile;
        uint64_t offset;
        uint32_t flags, death;
        // Kept with: prune empty, prune sized without bits, afile 1 pruned,
        // valid = {1, 7} (prune empty); then split of {1, 6}.
        bool kept[5];
        // In the tree flavour these rows are never written, so their id stays 0 and the checks
        // below skip them.
        bool extendedOnly = false;
        VERSIONTYPE id = 0;
    };
    std::vector<RowCase> rows = {
        {"plain row", 1, 0, 0, 0, {1, 1, 0, 1, 1}},
        {"bit 17", 1, 0, kKeep, 0, {1, 1, 1, 1, 1}},
        {"deleted by a committed job", 1, 0, 0x4, 2, {1, 1, 1, 1, 1}, true},
        {"deleted by a running job", 1, 0, 0x4, 4, {1, 1, 0, 1, 1}, true},
        {"invalid archive file", kInvalid, 0, kKeep, 0, {0, 0, 0, 0, 0}},
        {"archive file marked for pruning", kPruneMarked, 0, kKeep, 0, {0, 0, 0, 0, 0}},
        {"offset at the valid offset", kBoundary, 100, 0, 0, {1, 1, 1, 0, 1}},
        {"offset one beyond", kBoundary, 101, 0, 0, {0, 0, 0, 0, 0}},
        {"bit 14 alone", kBit14, 100, 0, 0, {1, 1, 1, 1, 0}},
        {"no archive file row", kNoRow, 0, kKeep, 0, {0, 0, 0, 0, 0}},
    };
    // Written in table order. In the extended flavour this gives ids 1 to 10; in the tree flavour
    // it gives 8 ids, because the two extended-only rows are skipped.
    for (RowCase& r : rows) {
        if (!r.extendedOnly || Extended()) r.id = Version(r.afile, r.offset, r.flags, r.death);
    }
    if (Extended()) {
        Relation(1);  // its job's only archive file is 1
        // In the "afile 1 pruned" run, the image-1 row is expected to go and only this one to
        // remain (1 row instead of 2).
        Relation(2);
    }
    // A metadata row of no version above the largest id is kept.
    Indexing::IdxItem item = MakeItem(Extended(), ItemFields{.metadata = "orphan"});
    // Id 1000 is above every written version id (10 at most), and every run is expected to keep
    // this row.
    ASSERT_FALSE(m_view.AddDBMetadata(1000, &item).IsError());

    struct Run {
        const char* name;
        std::function<CKoError(const std::string&)> run;
        // Expected relation row count in the copy, checked only in the extended flavour.
        uint64_t relations;
    };
    // Captured by reference by every lambda and checked after each run; each run is expected to
    // leave it false.
    bool changed = false;
    const Utils::BitMappedValue empty;
    // Run i is checked against column i of kept. In Compact, the second argument is the valid set
    // and the third the prune set. For example, "offset at the valid offset" (afile 6) is dropped
    // only by run 3, whose valid set {1, 7} leaves out 6. "bit 14 alone" (afile 7) is dropped only
    // by the split of {1, 6}.
    const Run runs[] = {
        {"prune empty", [&](const std::string& d) { Utils::BitMappedValue v; return m_view.Compact(d, v, empty, {}, changed, false); }, 2},
        {"prune sized", [&](const std::string& d) { Utils::BitMappedValue v; return m_view.Compact(d, v, Bits(kBit14, {}), {}, changed, false); }, 2},
        {"afile 1 pruned", [&](const std::string& d) { Utils::BitMappedValue v; return m_view.Compact(d, v, Bits(kBit14, {1}), {}, changed, false); }, 1},
        {"valid 1 and 7", [&](const std::string& d) { Utils::BitMappedValue v = Bits(kBit14, {1, kBit14}); return m_view.Compact(d, v, empty, {}, changed, false); }, 2},
        {"split 1 and 6", [&](const std::string& d) { return m_view.SplitTables(d, Bits(kBit14, {1, kBoundary}), changed); }, 2},
    };
    for (size_t i = 0; i < std::size(runs); ++i) {
        SCOPED_TRACE(runs[i].name);
        // Each run writes into its own directory, so no run's output is read by the next.
        const std::string destination = Destination("copy" + std::to_string(i));
        CKoError err = runs[i].run(destination);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_FALSE(changed);
        // The copy is opened in the same flavour as the source, so HasVersion probes the matching
        // table.
        TableView copy(Extended());
        OpenCopy(copy, destination);
        for (const RowCase& r : rows) {
            if (r.id == 0) continue;
            SCOPED_TRACE(r.name);
            EXPECT_EQ(r.kept[i], HasVersion(copy, r.id));
            EXPECT_EQ(r.kept[i], HasMetadata(copy, r.id));
        }
        EXPECT_TRUE(HasMetadata(copy, 1000));
        if (Extended()) {
            EXPECT_EQ(runs[i].relations, copy.GetDBRelationsTable()->GetRecordCount());
        }
        // Closed before the next run, so each copy is opened and released on its own.
        EXPECT_FALSE(copy.Close(true).IsError());
    }
}

TEST_P(TableViewCompactTest, CompactedViewAnswersAsTheSource) {
    // Items under a few folders in two jobs, one of them on a pruned archive file.
    struct Item {
        std::string path;
        uint32_t job;
        NODETYPE node = 0;
        VERSIONTYPE version = 0;
    };
    // /Org/Account/a appears twice, in jobs 1 and 3. Its job-3 version is the one lost to pruning,
    // while the node survives through its job-1 version.
    std::vector<Item> items = {{"/Org/Account/a", 1}, {"/Org/Account/b", 1}, {"/Org/Contact/c", 2},
                               {"/Org/Contact/Deep/d", 2}, {"/Org/Account/a", 3}};
    for (Item& it : items) {
        std::string parent, base;
        // Splits at the last '/'. For example, "/Org/Contact/Deep/d" gives parent
        // "/Org/Contact/Deep" and base "d".
        Utils::SplitParentBaseName(it.path, '/', parent, base);
        NODETYPE parentNode = 0;
        std::string objectGuid, parentGuid;
        GetObjectGuid(it.path, false, '/', objectGuid);
        GetObjectGuid(parent, false, '/', parentGuid);
        // Only the extended overload also takes object and parent GUIDs. it.node and parentNode
        // are filled by the call, and Add below needs both.
        CKoError err = Extended() ? m_view.AddNode(it.job, it.job, 10 * it.job, it.path, parent, "", objectGuid,
                                                   parentGuid, '/', true, false, it.node, parentNode)
                                  : m_view.AddNode(it.job, it.job, 10 * it.job, it.path, parent, "", '/', true, false,
                                                   it.node, parentNode);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        ItemFields f;
        f.afileNumber = AfileNumber(it.job);
        // Orders are 10, 20 and 30 for jobs 1 to 3. The latest-version checks later query at
        // exactly the item's own order.
        f.orderBy = 10 * it.job;
        // Each item gets a distinct version GUID from its index: 0x40 for the first item through
        // 0x44 for the fifth.
        f.guid = GuidText(static_cast<unsigned char>(0x40 + (&it - items.data())));
        f.metadata = it.path;
        it.version = Add(it.job, base, it.node, parentNode, f);
        ASSERT_NE(0u, it.version);
    }
    bool changed = false;
    // Left default-constructed, so only the prune set restricts what is copied.
    Utils::BitMappedValue valid;
    const std::string destination = Destination("compacted");
    // Job 3's archive file is pruned.
    CKoError err = m_view.Compact(destination, valid, Bits(3, {3}), {}, changed, false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    TableView copy(Extended());
    OpenCopy(copy, destination);
    for (const Item& it : items) {
        SCOPED_TRACE(it.path + " job " + std::to_string(it.job));
        EXPECT_EQ(m_view.PathExists(it.path), copy.PathExists(it.path));
        // Only the job-3 version and its metadata are expected to be missing; every other item's
        // version is copied.
        EXPECT_EQ(it.job != 3, HasVersion(copy, it.version));
        EXPECT_EQ(it.job != 3, HasMetadata(copy, it.version));
        // GUID path lookup and latest-version queries exist only in the extended flavour.
        if (!Extended()) continue;
        std::string objectGuid;
        GetObjectGuid(it.path, false, '/', objectGuid);
        std::string sourcePath, copyPath;
        // The pruned newest version of /Org/Account/a is gone: both answer
        // from the version of job 1 up to its order.
        EXPECT_FALSE(m_view.getItemPath(BinGuidStr_t(objectGuid), sourcePath).IsError());
        EXPECT_FALSE(copy.getItemPath(BinGuidStr_t(objectGuid), copyPath).IsError());
        EXPECT_EQ(sourcePath, copyPath);
        // The job-3 version no longer exists in the copy, so there is nothing to compare it
        // against.
        if (it.job == 3) continue;
        // Bounding the query by the item's own order means the job-3 version at order 30 lies
        // above the bound for /Org/Account/a in job 1. Source and copy should therefore pick the
        // same version id.
        DBVersionTableCursor before = m_view.GetLatestVersion(it.node, 10 * it.job);
        DBVersionTableCursor after = copy.GetLatestVersion(it.node, 10 * it.job);
        ASSERT_TRUE(before.IsOK() && after.IsOK());
        EXPECT_EQ(before.GetVersionId(), after.GetVersionId());
    }
    // The node and directory rows are all there.
    for (const char* dir : {"/Org", "/Org/Account", "/Org/Contact", "/Org/Contact/Deep"}) {
        EXPECT_EQ(m_view.DBDirectoryExists(dir), copy.DBDirectoryExists(dir)) << dir;
    }
    if (Extended()) {
        // Pruning removes versions but is expected to keep every node row, so both counts match.
        EXPECT_EQ(m_view.GetDBNodeTable()->GetRecordCount(), copy.GetDBNodeTable()->GetRecordCount());
    }
    EXPECT_FALSE(copy.Close(true).IsError());
}

TEST_P(TableViewCompactTest, QuitAndEmptySource) {
    // One row, so the compaction has something to copy when the quit flag stops it.
    Version(1, 0, 0, 0);
    // The quit flag is set before the call, so Compact is expected to stop and report a general
    // failure carrying the quit message.
    m_job.SetQuitJob(true);
    bool changed = false;
    Utils::BitMappedValue valid;
    const std::string stopped = Destination("stopped");
    CKoError err = m_view.Compact(stopped, valid, Utils::BitMappedValue(), {}, changed, false);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.GetMessage().find("Quit flag received.")) << err.AsString();
    // What a stopped copy leaves does not open as a view.
    TableView copy(Extended());
    DbViewProps settings;
    EXPECT_TRUE(copy.Open(stopped, settings, DBMODE_READ, nullptr).IsError());
    // Cleared so the second half of the test is not stopped too.
    m_job.SetQuitJob(false);

    // An empty source gives an empty view; without job information nothing quits.
    ResetView();
    m_view.SetJobInfo(nullptr);
    const std::string empty = Destination("empty");
    // Reuses `valid` and `changed` from the stopped call; `copy` is reused below after its failed
    // open.
    err = m_view.Compact(empty, valid, Utils::BitMappedValue(), {}, changed, false);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    OpenCopy(copy, empty);
    EXPECT_EQ(0u, Extended() ? copy.GetDBVersionTable()->GetRecordCount() : copy.GetDBTreeTable()->GetRecordCount());
    EXPECT_FALSE(copy.Close(true).IsError());
}

// A job view whose archive file table lost a page: the compaction fails at
// the first row it cannot decide, instead of dropping every row whose
// archive file it could not look up.
TEST_P(TableViewCompactTest, JobViewThatCannotAnswerFailsTheCompaction) {
    // Enough archive files for several pages; a version in every third.
    for (uint32_t afile = 100; afile < 400; ++afile) {
        // Archive files 100 to 399, all of job 2, so the table spans several pages.
        m_common.GetArchiveFileTable()->GetWriter()->SetValues(0, afile, 1000 + afile, 100, 0, 0, kRealmSet, 2, 0);
        ASSERT_EQ(0, m_common.GetArchiveFileTable()->AddRecord());
        // Versions on the multiples of three from 102 to 399: (399 − 102) / 3 + 1 = 100 versions
        // to decide.
        if (afile % 3 == 0) Version(afile, 0, 0, 0);
    }
    // Both views are closed so their pages are on disk before the file's bytes are overwritten and
    // reopened below.
    ASSERT_FALSE(m_view.Close(true).IsError());
    ASSERT_FALSE(m_common.Close(true).IsError());
    // A leaf of the records in the middle: the open, which reads the largest
    // archive file id, passes it by.
    const std::string afiles = m_dir.file("common/ArchiveFileTable.dat");
    std::vector<LmdbPage> pages = SamplePages(afiles);
    // Keeps only "rec" pages with a non-zero level. The assertion requires exactly one, so the
    // page overwritten below is unambiguous.
    std::erase_if(pages, [](const LmdbPage& page) { return page.tree != "rec" || page.level == 0; });
    ASSERT_EQ(pages.size(), 1u);
    {
        std::fstream file(afiles, std::ios::binary | std::ios::in | std::ios::out);
        // The byte offset is the page number times 4096. For example, page 3 starts at byte 12288,
        // and exactly one 4096-byte page is zeroed.
        file.seekp(std::streamoff(pages[0].number * 4096));
        // The stream closes at the end of the block, before the damaged file is reopened.
        file << std::string(4096, '\0');
    }
    const std::string destination = Destination("compacted");
    // The lambda returns an empty string only for the expected failure. Every other path returns a
    // distinct message, so the comparison shows which step went wrong.
    const std::string outcome = RunInChild([&] {
        DbViewProps settings;
        CommonView common;
        TableView view(Extended());
        if (common.Open(m_dir.file("common"), settings, DBMODE_READ, nullptr).IsError()) return std::string("no job view");
        if (view.Open(ViewPath(), settings, DBMODE_READ, nullptr).IsError()) return std::string("no view");
        // The view is linked to the reopened common view and the job before compacting, so
        // archive-file lookups reach the damaged table.
        view.SetCommonView(&common);
        view.SetJobInfo(&m_job);
        bool changed = false;
        Utils::BitMappedValue valid;
        CKoError err = view.Compact(destination, valid, Utils::BitMappedValue(), {}, changed, false);
        if (!err.IsError()) return std::string("the compaction succeeded");
        // Any other error counts as a failure, since the compaction must stop at the archive-file
        // lookup.
        if (err.GetMessage().find("unable to lookup in ArchiveFile table") == std::string::npos) {
            return "the compaction failed elsewhere: " + err.AsString();
        }
        return std::string();
    });
    EXPECT_EQ(outcome, "");
}

TEST_P(TableViewCompactTest, GetMissingDirs) {
    // 2 <- 3 <- 4 <- 5, 3 <- 6; 20 <-> 21 in a circle below 22.
    const std::pair<NODETYPE, NODETYPE> rows[] = {{2, 0}, {3, 2}, {4, 3}, {5, 4}, {6, 3}, {20, 21}, {21, 20}, {22, 20}};
    for (const auto& [node, parent] : rows) {
        // AddInDBDirTable returns 0 on failure.
        ASSERT_NE(0u, m_view.AddInDBDirTable(node, parent, "/d" + std::to_string(node)));
    }
    struct Case {
        const char* name;
        Utils::BitMappedValue directories, missing;
        int code;
        std::string expected;  // set ids of `missing` afterwards
    };
    // For "a directory ends the walk", 5 adds 4, then meets 3, which is itself a directory, and
    // stops; 3's own walk adds 2, giving "2,4". For "ancestors beyond its size", the bitmap sized
    // 3 cannot hold 4, but the walk goes on to record 3 and 2. For "a recorded ancestor", the walk
    // from 5 adds 4 and stops at the preset 3.
    const Case cases[] = {
        {"no directories", Utils::BitMappedValue(), Bits(30, {}), 0, ""},
        {"one chain", Bits(30, {5}), Bits(30, {}), 0, "2,3,4"},
        {"two directories share ancestors", Bits(30, {5, 6}), Bits(30, {}), 0, "2,3,4"},
        {"a directory ends the walk", Bits(30, {3, 5}), Bits(30, {}), 0, "2,4"},
        {"an empty missing bitmap records nothing", Bits(30, {5}), Utils::BitMappedValue(), 0, ""},
        {"ancestors beyond its size are passed", Bits(30, {5}), Bits(3, {}), 0, "2,3"},
        {"a recorded ancestor ends the walk", Bits(30, {5}), Bits(30, {3}), 0, "3,4"},
        {"no directory row", Bits(30, {9}), Bits(30, {}), ErrorCode::kCopyLookupFailure, ""},
        {"a loop", Bits(30, {22}), Bits(3, {}), ErrorCode::kInvalidArgument, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The cases are const, so each call works on a copy of its missing bitmap.
        Utils::BitMappedValue missing = k.missing;
        CKoError err = m_view.GetMissingDirs(k.directories, missing);
        // 0 stands for success, so one comparison covers both passing and failing cases.
        EXPECT_EQ(k.code, err.IsError() ? err.GetErrNo() : 0) << err.AsString();
        if (k.code == 0) {
            // Set ids are listed in ascending order, joined by commas.
            EXPECT_EQ(k.expected, missing.getValidIds(','));
        }
    }
}

// Runs every test once per flavour, with FlavourName naming each instance.
INSTANTIATE_TEST_SUITE_P(Flavours, TableViewCompactTest, ::testing::Bool(), FlavourName);

}  // namespace
}  // namespace I2::Test
