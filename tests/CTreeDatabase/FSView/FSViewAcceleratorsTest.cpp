// FSView accelerators: feeding a new version, feeding from the records, the
// flush that rebuilds what failed, rebuild errors and the corruption check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewSearchTestUtil.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "Utils/ByteOrder.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;
using namespace I2::Test;

std::string AccelFile(const std::string& view, const std::string& name, const char* suffix) {
    return view + "/Accelerators/" + name + "_" + suffix;
}

// Replaces an accelerator's id file by a directory: its next write fails.
void BreakIdFile(const std::string& view, const std::string& name) {
    const std::string file = AccelFile(view, name, "docids.dat");
    fs::remove(file);
    fs::create_directory(file);
}

std::string PrefixedKey(uint16_t prefix, uint64_t value) {
    char key[PREFIXED_KEY_BYTES];
    PrefixNumKeySearchAccelerator::MakeKey(prefix, value, key);
    return std::string(key, sizeof key);
}

class FSViewAcceleratorsTest : public FSViewFixture {
public:
    // Ids wait in the write caches until a flush.
    AccelTest::ScopedAccelMaxMem m_lagging{"1073741824"};

    // A new database and view, for the next case of a table.
    void StartOver() {
        TearDown();
        fs::remove_all(ViewPath());
        fs::remove_all(m_dir.file("common"));
        SetUp();
        CreateView();
    }

    // A few versions written and fed as ingestion would: write caches full,
    // nothing flushed.
    void FeedSome(FSView& view, int count) {
        for (int i = 1; i <= count; ++i) {
            const uint64_t id = static_cast<uint64_t>(i);
            const std::string name = "file" + std::to_string(i) + ".txt";
            AddVersion(view, {.versionId = id, .nodeId = 2, .parentId = 1, .name = name, .modTime = 86400u * i,
                              .appSize = 1000, .afileId = AfileOf(1)});
            ASSERT_FALSE(view.AddInAccelerators(id, name, AfileOf(1), 1, 86400u * i, 0, 1000, 1, 0, false).IsError());
        }
    }
};

TEST_F(FSViewAcceleratorsTest, FlushRebuildsWhatFailedAndKeepsTheMarkerUntilThen) {
    CreateView();
    FeedSome(m_view, 5);
    BreakIdFile(ViewPath(), "extn");
    std::vector<std::string> failed = {"before"};
    CKoError err = Cache().FlushAccelerators(failed);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Error while flushing accelerators"));
    EXPECT_EQ((std::vector<std::string>{"before", "extn"}), failed);
    EXPECT_TRUE(Exists(ViewPath() + "/.dirty"));
    // The other eight reached their files.
    EXPECT_EQ(5u, Entries(Cache().GetSizeAccelerator()).begin()->second.size());
    EXPECT_EQ(5u, Entries(Cache().GetParentAccelerator()).begin()->second.size());

    // With the id file gone the flush fails again; the view rebuilds "extn"
    // from the tables and its closing flush removes the marker.
    fs::remove(AccelFile(ViewPath(), "extn", "docids.dat"));
    err = m_view.FlushAccelerators();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_FALSE(Exists(ViewPath() + "/.dirty"));
    const auto extn = Entries(Cache().GetExtensionAccelerator());
    ASSERT_EQ(1u, extn.size());
    EXPECT_EQ((std::set<uint64_t>{1, 2, 3, 4, 5}), extn.at("txt"));
    EXPECT_FALSE(Cache().CheckNotRebuilding("extn").IsError());
}

TEST_F(FSViewAcceleratorsTest, AClosingFlushThatFailsStartsNoSecondRebuild) {
    CreateView();
    FeedSome(m_view, 3);
    BreakIdFile(ViewPath(), "size");
    std::vector<std::string> names = {"mtime"};
    CKoError err = m_view.RebuildAccelerators(names);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Error while flushing accelerators"));
    EXPECT_TRUE(fs::is_directory(AccelFile(ViewPath(), "size", "docids.dat")));  // not rebuilt
    EXPECT_TRUE(Exists(ViewPath() + "/.dirty"));
    EXPECT_FALSE(Cache().CheckNotRebuilding("mtime").IsError());  // its own flush succeeded
    EXPECT_EQ(3u, Entries(Cache().GetModifiedTimeAccelerator()).size());
}

TEST_F(FSViewAcceleratorsTest, RebuildErrorsLeaveWhatTheyFound) {
    CreateView();
    FeedSome(m_view, 3);
    ASSERT_FALSE(m_view.FlushAccelerators().IsError());
    ASSERT_FALSE(Exists(ViewPath() + "/.dirty"));
    const auto before = Snapshot(ViewPath());

    // An unknown name after a known one: nothing touched, no marker.
    std::vector<std::string> names = {"size", "bogus"};
    CKoError err = m_view.RebuildAccelerators(names);
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Unknown Accelerator name passed [bogus]"));
    EXPECT_EQ(before, Snapshot(ViewPath()));
    EXPECT_FALSE(Cache().CheckNotRebuilding("size").IsError());

    // An empty list only flushes.
    names.clear();
    ASSERT_FALSE(m_view.RebuildAccelerators(names).IsError());
    EXPECT_EQ(before, Snapshot(ViewPath()));

    // A recreation that fails leaves the marker, so the next open redoes it,
    // and the accelerator refuses to answer meanwhile.
    BreakIdFile(ViewPath(), "mtime");
    fs::create_directory(AccelFile(ViewPath(), "mtime", "docids.dat") + "/in-the-way");
    names = {"parent", "mtime"};
    EXPECT_TRUE(m_view.RebuildAccelerators(names).IsError());
    EXPECT_TRUE(Exists(ViewPath() + "/.dirty"));
    err = Cache().CheckNotRebuilding("mtime");
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("accelerator [mtime] is being rebuilt"));
}

TEST_F(FSViewAcceleratorsTest, AFailedFeederLeavesItsAcceleratorFlaggedUntilARebuildSucceeds) {
    CreateView();
    AddVersion(m_view, {.versionId = 1, .nodeId = 2, .name = "a.txt"});
    // A version whose name id the dictionary does not hold.
    {
        VersionTableCursor v = m_view.GetVersionTable().SearchByVersionId(1, TTableEqual);
        ASSERT_TRUE(v.IsOK());
        char guid[16] = {1};
        m_view.GetVersionTable().GetWriter()->SetValues(0, 999999, 1, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, guid);
        ASSERT_EQ(0, m_view.GetVersionTable().ModifyRecord());
    }
    CKoError err = m_view.RebuildFnameSearchAccelerator();
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Failed to find base name for name Id [999999]"));
    EXPECT_TRUE(Cache().CheckNotRebuilding("fname").IsError());
    EXPECT_EQ(0u, m_view.PathExists("/a.txt"));

    VersionTableCursor v = m_view.GetVersionTable().SearchByVersionId(1, TTableEqual);
    ASSERT_TRUE(v.IsOK());
    char guid[16] = {1};
    m_view.GetVersionTable().GetWriter()->SetValues(0, NameId("a.txt"), 1, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, guid);
    ASSERT_EQ(0, m_view.GetVersionTable().ModifyRecord());
    ASSERT_FALSE(m_view.RebuildFnameSearchAccelerator().IsError());
    EXPECT_FALSE(Cache().CheckNotRebuilding("fname").IsError());
}

// A rebuild that fails leaves its accelerator flagged: no flush, the cache's
// last one included, removes the marker until a rebuild has succeeded, so the
// next writing open rebuilds what the failed one left empty.
TEST_F(FSViewAcceleratorsTest, AFailedRebuildKeepsTheMarkerUntilARebuildSucceeds) {
    CreateView();
    FeedSome(m_view, 4);
    ASSERT_FALSE(m_view.FlushAccelerators().IsError());
    ASSERT_FALSE(Exists(ViewPath() + "/.dirty"));

    // Without its job view the name feeder reads no name.
    m_view.SetCommonView(nullptr);
    std::vector<std::string> names = {"fname"};
    EXPECT_TRUE(m_view.RebuildAccelerators(names).IsError());
    m_view.SetCommonView(&m_common);
    ASSERT_FALSE(m_view.FlushAccelerators().IsError());
    ASSERT_FALSE(Cache().Flush().IsError());  // as DbCache flushes it
    EXPECT_TRUE(Exists(ViewPath() + "/.dirty"));
    ASSERT_FALSE(m_view.Close(true).IsError());
    EXPECT_TRUE(Exists(ViewPath() + "/.dirty"));

    DbViewProps settings;
    testing::internal::CaptureStderr();
    CKoError err = m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_NE(std::string::npos, log.find("Rebuilding them")) << log;
    for (uint64_t id = 1; id <= 4; ++id) {
        ResultSet found;
        const std::string name = "file" + std::to_string(id) + ".txt";
        ASSERT_FALSE(Cache().GetFileNameAccelerator().Search(name, '/', found).IsError());
        EXPECT_TRUE(found.IsPresent(id)) << name;
    }
    ASSERT_FALSE(m_view.Close(true).IsError());
    EXPECT_FALSE(Exists(ViewPath() + "/.dirty"));
}

// A flush cut short leaves a data file without its footer, ending inside a
// record, or behind its term index. A writing open finds it, marker or not,
// and rebuilds that accelerator before anything is added; a reading open
// writes nothing, and its search reports the damaged file.
TEST_F(FSViewAcceleratorsTest, AWritingOpenRebuildsAnAcceleratorAFlushLeftHalfWritten) {
    struct Case {
        const char* name;
        const char* file;                            // of "mtime"
        std::function<void(std::string&)> damage;   // on the file's bytes
        bool searchFails;                            // on a reading open
    };
    // Each data file: a 4-byte version word, units of 24 bytes, the footer.
    const Case cases[] = {
        {"id file footer zeroed", "docids.dat", [](std::string& b) { std::fill(b.end() - 4, b.end(), '\0'); },
         true},
        {"offsets file cut in its footer", "docidoffsets.dat", [](std::string& b) { b.resize(b.size() - 2); }, true},
        {"offsets file ends inside a record", "docidoffsets.dat", [](std::string& b) { b.erase(b.size() - 14, 10); },
         false},
        {"term index ahead of the offsets file", "docidoffsets.dat",
         [](std::string& b) { b.erase(b.size() - 28, 24); }, false},
    };
    const std::string marker = ViewPath() + "/.dirty";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        FeedSome(m_view, 4);
        ASSERT_FALSE(m_view.Close(true).IsError());
        ASSERT_FALSE(Exists(marker));
        const std::string file = AccelFile(ViewPath(), "mtime", c.file);
        std::string bytes;
        {
            std::ifstream in(file, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        c.damage(bytes);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        const auto damaged = Snapshot(ViewPath());

        DbViewProps settings;
        ASSERT_FALSE(m_view.Open(ViewPath(), settings, DBMODE_READ, nullptr).IsError());
        ResultSet ids;
        SearchAccelerator& mtime = Cache().GetModifiedTimeAccelerator();
        EXPECT_EQ(c.searchFails, mtime.Search(uint64_t{1}, ids).IsError());
        ASSERT_FALSE(m_view.Close(true).IsError());
        EXPECT_EQ(damaged, Snapshot(ViewPath()));

        testing::internal::CaptureStderr();
        CKoError err = m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_NE(std::string::npos, log.find("mtime Accelerator is corrupted")) << log;
        EXPECT_EQ(std::string::npos, log.find("Rebuilding them")) << log;
        EXPECT_FALSE(Cache().GetModifiedTimeAccelerator().isCorrupt(false).IsError());
        // The writer's first add reaches the files.
        AddVersion(m_view, {.versionId = 5, .nodeId = 2, .parentId = 1, .name = "file5.txt", .modTime = 86400u * 5,
                            .appSize = 1000, .afileId = AfileOf(1)});
        ASSERT_FALSE(m_view.AddInAccelerators(5, "file5.txt", AfileOf(1), 1, 86400u * 5, 0, 1000, 1, 0, false)
                         .IsError());
        err = m_view.FlushAccelerators();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        const auto entries = Entries(Cache().GetModifiedTimeAccelerator());
        ASSERT_EQ(5u, entries.size());
        uint64_t id = 0;
        for (const auto& [key, versions] : entries) EXPECT_EQ(std::set<uint64_t>{++id}, versions);
        ASSERT_FALSE(m_view.Close(true).IsError());
    }
}

// A record feeder that cannot read the job view fails the rebuild, where a
// death image or archive file that is gone only yields no key: a rebuild that
// succeeded with keys left out would answer "absent" for good.
TEST_F(FSViewAcceleratorsTest, ARebuildOverAJobViewItCannotReadFails) {
    const uint32_t deleted = 1u << Indexing::FSITEM_DELETED;
    const uint32_t failed = 1u << Indexing::FSITEM_FAILED_OBJECT;
    const uint16_t hasLocations = 1u << VersionIdxFlag::HAS_LOCATIONS;
    struct Case {
        const char* name;
        const char* accelerator;
        const char* table;  // of the job view, unreadable during the first rebuild
        VersionRow row;
        bool failedLocation;  // a location record in archive file 12 with the failed-object flag
    };
    const Case cases[] = {
        {"death image", "deltime", "ImageTable",
         {.versionId = 1, .nodeId = 2, .parentId = 1, .name = "gone.txt", .flags = deleted, .deathImage = 2,
          .afileId = AfileOf(1)},
         false},
        {"archive file of a version", "prefiximageidnumkeyfiletype", "ArchiveFileTable",
         {.versionId = 1, .nodeId = 2, .parentId = 1, .name = "bad.bin", .flags = failed, .afileId = AfileOf(1)},
         false},
        {"archive file of a location", "prefiximageidnumkeyfiletype", "ArchiveFileTable",
         {.versionId = 1, .nodeId = 2, .parentId = 1, .name = "a.bin", .idxFlags = hasLocations,
          .afileId = AfileOf(1)},
         true},
    };
    const std::string marker = ViewPath() + "/.dirty";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        AddVersion(m_view, c.row);
        if (c.failedLocation) AddLocation(m_view, 1, AfileOf(2), 1u << LocationFlag::FAILED_OBJECT);
        ASSERT_FALSE(m_view.FlushAccelerators().IsError());
        ASSERT_FALSE(Exists(marker));
        CTreeTableBase* table = std::string(c.table) == "ImageTable"
                                    ? static_cast<CTreeTableBase*>(m_common.GetImageTable())
                                    : static_cast<CTreeTableBase*>(m_common.GetArchiveFileTable());

        ASSERT_EQ(0, table->Close());
        std::vector<std::string> names = {c.accelerator};
        CKoError err = m_view.RebuildAccelerators(names);
        EXPECT_TRUE(err.IsError());
        EXPECT_TRUE(Exists(marker));
        EXPECT_TRUE(Cache().CheckNotRebuilding(c.accelerator).IsError());

        ASSERT_EQ(0, table->Open(m_dir.file("common") + "/" + c.table, TTableAccessWrite));
        err = m_view.RebuildAccelerators(names);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_FALSE(Exists(marker));
        SearchAccelerator* rebuilt = nullptr;
        for (const auto& [name, accelerator] : Nine(Cache()))
            if (name == c.accelerator) rebuilt = accelerator;
        const auto entries = Entries(*rebuilt);
        ASSERT_EQ(1u, entries.size());
        EXPECT_EQ(std::set<uint64_t>{1}, entries.begin()->second);
    }
}

// ---- Feeding against rebuild --------------------------------------------------

class FSViewFeedingTest : public FSViewFixture {
public:
    FSView m_rebuilt;  // the same records, keys made by a rebuild

    void TearDown() override {
        EXPECT_FALSE(m_rebuilt.Close(true).IsError());
        FSViewFixture::TearDown();
    }

    // One set of versions: folders, a mount point, files with and without
    // metadata and security text, a failed object, extents, a deleted file,
    // locations with flags, a stub.
    struct Fed {
        VersionRow row;
        uint32_t callerImage;     // the image id ingestion passes
        uint32_t deletionTime;    // what deletion feeds "deltime" (0: not deleted)
        bool metadata = false;
    };
    std::vector<Fed> Versions() {
        const uint32_t failed = 1u << Indexing::FSITEM_FAILED_OBJECT;
        const uint32_t extents = 1u << Indexing::FSITEM_EXTENTS_PRESENT;
        const uint32_t deleted = 1u << Indexing::FSITEM_DELETED;
        const uint16_t hasMetadata = 1u << VersionIdxFlag::HAS_METADATA;
        const uint16_t hasLocations = 1u << VersionIdxFlag::HAS_LOCATIONS;
        return {
            {{.versionId = 1, .nodeId = 2, .parentId = 0, .name = "docs", .flags = 1, .modTime = 86400 * 10,
              .appSize = 4096, .afileId = AfileOf(1)},
             1, 0},
            {{.versionId = 2, .nodeId = 3, .parentId = 2, .name = "mnt", .flags = 1 | 2, .modTime = 86400 * 11,
              .afileId = AfileOf(1)},
             1, 0},
            {{.versionId = 3, .nodeId = 4, .parentId = 2, .name = "archive.tar.gz", .idxFlags = hasMetadata,
              .modTime = 86400 * 12, .appSize = 300000, .afileId = AfileOf(1)},
             1, 0, true},
            {{.versionId = 4, .nodeId = 5, .parentId = 2, .name = "bad.bin", .flags = failed,
              .idxFlags = hasLocations, .modTime = 86400 * 13, .appSize = 7, .afileId = AfileOf(2)},
             3, 0},  // the caller's image differs from the archive file's (2)
            {{.versionId = 5, .nodeId = 6, .parentId = 2, .name = ".profile", .flags = extents,
              .idxFlags = hasMetadata, .modTime = 86400 * 14, .appSize = 0, .afileId = AfileOf(2)},
             2, 0, true},
            {{.versionId = 6, .nodeId = 7, .parentId = 2, .name = "gone.txt", .flags = deleted, .deathImage = 3,
              .modTime = 86400 * 15, .appSize = 5, .afileId = AfileOf(1)},
             1, 1234567},
            {{.versionId = 7, .nodeId = 8, .parentId = 0, .name = "a.", .modTime = 0, .appSize = 0, .afileId = 0},
             0xFFFFFFFF, 0},
        };
    }
    static IdxMetadata::IdxMetaData MetadataOf(uint64_t versionId) {
        IdxMetadata::IdxMetaData m;
        m.mutable_attributes()->set_change_time(86400 * 20 + static_cast<int64_t>(versionId));
        IdxMetadata::OwnerAndTimes* owner = m.mutable_owner()->mutable_owner_and_times();
        owner->set_user_name("alice");
        owner->set_group_name("staff");
        owner->set_creation_time(0);
        owner->set_access_time(86400 * 30);
        m.mutable_classification()->set_mime_classification(-2);
        if (versionId == 3) {
            m.mutable_security()->set_descriptor_text(
                "A<S-1-5-21-1|2032127>A<S-1-5-21-2|1>A<S-1-5-21-3|2>D<S-1-1-0|278>A<S-1-5-21-4|3>");
        }
        return m;
    }
};

TEST_F(FSViewFeedingTest, FedAndRebuiltAcceleratorsAgreeButForTheThreeDocumentedDifferences) {
    CreateView();
    DbViewProps settings;
    m_rebuilt.SetCommonView(&m_common);
    ASSERT_FALSE(m_rebuilt.Create(m_dir.file("fs2"), settings).IsError());
    for (const Fed& f : Versions()) {
        for (FSView* view : {&m_view, &m_rebuilt}) AddVersion(*view, f.row);
        ASSERT_FALSE(m_view
                         .AddInAccelerators(f.row.versionId, f.row.name, f.row.afileId, f.row.parentId,
                                            static_cast<uint32_t>(f.row.modTime), 0, f.row.appSize, f.callerImage,
                                            f.row.flags, false)
                         .IsError());
        if (f.deletionTime != 0) {
            ASSERT_FALSE(Cache().GetDeletedTimeAccelerator().Add(f.deletionTime, f.row.versionId).IsError());
        }
        if (f.metadata) {
            IdxMetadata::IdxMetaData m = MetadataOf(f.row.versionId);
            ASSERT_FALSE(m_view.AddInMetadataAccelerators(f.row.versionId, &m, false).IsError());
            // Stored as ingestion stores it: in normal form.
            for (FSView* view : {&m_view, &m_rebuilt}) AddMetadata(*view, f.row.versionId, m);
        }
    }
    // Copies of version 4 in other archive files: a failed one and a plain one.
    for (FSView* view : {&m_view, &m_rebuilt}) {
        AddLocation(*view, 4, AfileOf(3), 1u << LocationFlag::FAILED_OBJECT, 10);
        AddLocation(*view, 4, AfileOf(1), 0, 20);
        AddStub(*view, 5);
        AddExtent(*view, 1, 5, AfileOf(2));
    }
    // Ingestion feeds a shifted location through the location feeders.
    for (LocationTableCursor l = m_view.GetLocationTable().Scan(TCursorForward); l.IsOK(); l++) {
        ASSERT_FALSE(m_view.AddToAfileSearchAccelerator(l).IsError());
        ASSERT_FALSE(m_view.AddToPrefixImageIdNumKeyFileTypeSearchAccelerator(l).IsError());
    }
    ASSERT_FALSE(m_view.FlushAccelerators().IsError());
    CKoError err = m_rebuilt.RebuildAllAccelerators();
    ASSERT_FALSE(err.IsError()) << err.AsString();

    auto fed = Nine(Cache());
    auto rebuilt = Nine(*m_rebuilt.GetCache());
    for (size_t i = 0; i < fed.size(); ++i) {
        SCOPED_TRACE(fed[i].first);
        auto a = Entries(*fed[i].second);
        auto b = Entries(*rebuilt[i].second);
        if (fed[i].first == "parent") {
            // The top entries, filed under parent 0 by ingestion only.
            const std::string zero(a.begin()->first.size(), '\0');
            EXPECT_EQ((std::set<uint64_t>{1, 7}), a.at(zero));
            EXPECT_EQ(0u, b.count(zero));
            a.erase(zero);
        }
        if (fed[i].first == "deltime") {
            // Deletion's own time against the death image's start.
            ASSERT_EQ(1u, a.size());
            ASSERT_EQ(1u, b.size());
            EXPECT_EQ(std::set<uint64_t>{6}, a.begin()->second);
            EXPECT_EQ(std::set<uint64_t>{6}, b.begin()->second);
            EXPECT_NE(a.begin()->first, b.begin()->first);
            continue;
        }
        if (fed[i].first == "prefiximageidnumkeyfiletype") {
            // Version 4's own keys: the caller's image 3 against its archive
            // file's image 2; the location in image 3 files it there in both.
            const std::string failedIn2 = PrefixedKey(Indexing::FSITEM_FAILED_OBJECT, 2);
            const std::string failedIn3 = PrefixedKey(Indexing::FSITEM_FAILED_OBJECT, 3);
            EXPECT_EQ(std::set<uint64_t>{4}, a.at(failedIn3));
            EXPECT_EQ(0u, a.count(failedIn2));
            EXPECT_EQ(std::set<uint64_t>{4}, b.at(failedIn2));
            EXPECT_EQ(std::set<uint64_t>{4}, b.at(failedIn3));
            a.erase(failedIn3);
            b.erase(failedIn2);
            b.erase(failedIn3);
        }
        EXPECT_EQ(a, b);
        EXPECT_FALSE(a.empty() && fed[i].first != "prefiximageidnumkeyfiletype");
    }
    // Spot checks of what both hold.
    ResultSet ids;
    ASSERT_FALSE(Cache().GetPrefixNumKeyAccelerator().Search(KEY_PREFIX::MOUNT_POINT, MOUNT_POINT_KEY, ids).IsError());
    EXPECT_EQ(1u, ids.Size());
    ResultSet extents;
    ASSERT_FALSE(Cache()
                     .GetPrefixImageIdNumKeyFileTypeAccelerator()
                     .Search(Indexing::FSITEM_EXTENTS_PRESENT, 2, extents)
                     .IsError());
    EXPECT_EQ(1u, extents.Size());
}

// The numeric key of an accelerator entry.
uint64_t NumericKey(const std::string& key) {
    uint64_t value = 0;
    for (unsigned char c : key) value = value << 8 | c;
    return value;
}

// A generated history through ingestion, then every accelerator of the same
// view rebuilt from its tables, all in one scan and one by one: key for key
// the same, placeholder versions included (the scan's placeholder folder,
// carried folders, a container file's placeholder, each filed under its
// parent and the container also under its file type, whatever stand-in
// name, time, size and archive file its record holds), but for
//  - "parent" key 0, which ingestion files the top entries under (here the
//    root's own versions) and a rebuild leaves out, as it files no parent 0;
//  - the archive file a re-pointed placeholder kept as a location record:
//    a rebuild files every location record, and nothing in one tells that
//    its version is a placeholder that was never filed under it;
//  - the id a renumbered version left behind in the accelerators.
// The history deletes with the deleting job's start time and writes every
// version in its own job's archive file, so "deltime" and the file-type keys
// agree here.
class FSViewRebuildTest : public FSViewSearchFixture {
public:
    // The placeholders of a last job (image `image`) that did not send them:
    // "/data/hidden", which the full job's scan reached only through what it
    // holds, re-pointed to the job's archive file and then deleted; a
    // folder the job carries; a container file whose extents came first,
    // renumbered as an older job played in late would renumber it.
    struct Placeholders {
        VERSIONTYPE repointed = 0;
        uint32_t oldAfile = 0;
        VERSIONTYPE renumberedFrom = 0;
    };
    void AddPlaceholders(const FSHistoryOptions& options, uint32_t image, Placeholders& out) {
        const uint32_t start = options.firstJobTime + (image - 1) * 86400;
        const uint32_t afile = AfileOf(image);
        BackupJobInfo job;
        job.SetAppGUID(options.appGuid);
        job.SetStartTime(start);
        m_view.SetJobInfo(&job);

        NODETYPE hidden = m_view.DirectoryExists("/data/hidden");
        ASSERT_NE(0u, hidden);
        VersionTableCursor fake = m_view.GetLatestVersion(hidden, UINT64_MAX);
        ASSERT_TRUE(fake.IsOK());
        ASSERT_TRUE(IsPlaceholderVersion(fake.GetIdxFlags(), fake.GetModTime()));
        out.repointed = fake.GetVersionId();
        out.oldAfile = fake.GetAfileId();
        CKoError err = m_view.BringFolderVersionInImage(fake, image, afile, 900, '/', true, false);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        Indexing::IdxItem deletion;
        FSJobGenerator::PutFileSystemItem("/data/hidden", 0, 0, start, 1u << Indexing::FSITEM_DIRECTORY, "", deletion);
        bool isFolder = true;
        uint32_t folders = 0;
        uint32_t files = 0;
        err = m_view.DeleteVersion(image, hidden, &deletion, isFolder, folders, files, false);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        ASSERT_EQ(1u, folders);

        VersionTableCursor docs = m_view.GetLatestVersion(m_view.DirectoryExists("/data/docs"), UINT64_MAX);
        ASSERT_TRUE(docs.IsOK());
        ASSERT_FALSE(IsPlaceholderVersion(docs.GetIdxFlags(), docs.GetModTime()));
        err = m_view.BringFolderVersionInImage(docs, image, afile, 900, '/', true, false);
        ASSERT_FALSE(err.IsError()) << err.AsString();

        std::string path = "/data/disk.vhdx";
        std::string parentPath = "/data";
        std::string baseName = "disk.vhdx";
        std::string objectGuid;
        std::string parentGuid;
        GetObjectGuid(path, false, '/', objectGuid);
        GetObjectGuid(parentPath, false, '/', parentGuid);
        NODETYPE node = 0;
        NODETYPE parent = 0;
        bool isNew = false;
        err = m_view.AddNode(image, afile, start, path, parentPath, baseName, objectGuid, parentGuid, '/', true, false,
                             node, parent, isNew);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        BinGuidStr_t guid;
        ASSERT_TRUE(Utils::md5_str_to_bytes("00112233445566778899aabbccddeeff", guid.guid));
        err = m_view.CreateFakeFileVersion(image, afile, start, node, path, baseName, '/', true, parent, guid,
                                           out.renumberedFrom);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        err = m_view.CheckAndHandleOutOfOrderVersions(node, start - 1, UINT64_MAX);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        m_view.SetJobInfo(nullptr);
    }
};

TEST_F(FSViewRebuildTest, ARebuiltHistoryHoldsWhatIngestionFiled) {
    CreateView();
    FSHistoryOptions options;
    options.incrementals = 3;
    (void)HistoryImages(options.appGuid, options.incrementals + 1);
    FSJobHistory history(options);
    HistoryIngester ingester(m_view, history);
    CKoError err = ingester.IngestAll();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    Placeholders p;
    AddPlaceholders(options, options.incrementals + 1, p);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(m_view.FlushAccelerators().IsError());
    std::map<std::string, std::map<std::string, std::set<uint64_t>>> ingested;
    for (const auto& [name, accelerator] : Nine(Cache())) ingested[name] = Entries(*accelerator);

    std::set<uint64_t> rootVersions;
    std::set<uint32_t> kinds;  // IdxFlags of the placeholders
    const NODETYPE root = m_view.DirectoryExists("/");
    ASSERT_NE(0u, root);
    for (VersionTableCursor v = m_view.GetVersionTable().Scan(TCursorForward); v.IsOK(); v++) {
        if (v.GetNodeId() == root) rootVersions.insert(v.GetVersionId());
        if (IsPlaceholderVersion(v.GetIdxFlags(), v.GetModTime())) kinds.insert(v.GetIdxFlags());
    }
    ASSERT_FALSE(rootVersions.empty());
    // Folders, one of them with a location record, and the container file.
    const uint32_t folder = 1u << VersionIdxFlag::FAKE_FOLDER;
    EXPECT_EQ((std::set<uint32_t>{folder, folder | 1u << VersionIdxFlag::HAS_LOCATIONS,
                                  1u << VersionIdxFlag::LARGE_FILE}),
              kinds);

    const std::vector<std::pair<const char*, std::function<CKoError()>>> rebuilds = {
        {"all at once", [&] { return m_view.RebuildAllAccelerators(); }},
        {"one by one", [&] {
             for (auto rebuild : {&FSView::RebuildParentSearchAccelerator, &FSView::RebuildMtimeSearchAccelerator,
                                  &FSView::RebuildDelTimeSearchAccelerator, &FSView::RebuildSizeSearchAccelerator,
                                  &FSView::RebuildAfileSearchAccelerator, &FSView::RebuildFnameSearchAccelerator,
                                  &FSView::RebuildExtnSearchAccelerator, &FSView::RebuildPrefixNumKeySearchccelerator,
                                  &FSView::RebuildPrefixImageIdNumKeyFileTypeSearchccelerator}) {
                 CKoError e = (m_view.*rebuild)();
                 if (e.IsError()) return e;
             }
             return CKoError::Success();
         }},
    };
    for (const auto& [how, rebuild] : rebuilds) {
        SCOPED_TRACE(how);
        err = rebuild();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        for (const auto& [name, accelerator] : Nine(Cache())) {
            SCOPED_TRACE(name);
            auto a = ingested[name];
            auto b = Entries(*accelerator);
            if (name == "parent") {
                auto zero = std::find_if(a.begin(), a.end(), [](const auto& e) { return NumericKey(e.first) == 0; });
                ASSERT_NE(a.end(), zero);
                EXPECT_EQ(rootVersions, zero->second);
                a.erase(zero);
            }
            if (name == "image") {
                auto old = std::find_if(b.begin(), b.end(),
                                        [&](const auto& e) { return NumericKey(e.first) == p.oldAfile; });
                ASSERT_NE(b.end(), old);
                EXPECT_EQ(1u, old->second.erase(p.repointed));
            }
            for (auto& [key, ids] : a) ids.erase(p.renumberedFrom);
            std::erase_if(a, [](const auto& e) { return e.second.empty(); });
            std::erase_if(b, [](const auto& e) { return e.second.empty(); });
            EXPECT_EQ(a, b);
            EXPECT_FALSE(a.empty());
        }
    }
}

// Name and extension splitting, and the keys of special values.
TEST_F(FSViewFeedingTest, FeedingCases) {
    CreateView();
    struct NameCase {
        const char* name;
        uint32_t flags;
        std::set<std::string> extensions;
        bool named;  // "fname" finds the version by its whole name
    };
    const NameCase names[] = {
        {"archive.tar.gz", 0, {"gz"}, true}, {".profile", 0, {"profile"}, true}, {"a.", 0, {}, true},
        {"a.b", 1, {}, true},                {"", 0, {}, false},
    };
    uint64_t id = 100;
    for (const NameCase& c : names) {
        SCOPED_TRACE(c.name);
        ++id;
        ASSERT_FALSE(m_view.AddInAccelerators(id, c.name, AfileOf(1), 5, 86400, 0, 0, 1, c.flags, false).IsError());
        ASSERT_FALSE(m_view.FlushAccelerators().IsError());
        std::set<std::string> extensions;
        for (const auto& [key, versions] : Entries(Cache().GetExtensionAccelerator()))
            if (versions.count(id)) extensions.insert(key);
        EXPECT_EQ(c.extensions, extensions);
        ResultSet found;
        if (c.named) {
            ASSERT_FALSE(Cache().GetFileNameAccelerator().Search(c.name, '/', found).IsError());
            EXPECT_TRUE(found.IsPresent(id));
        }
        // Every version files its parent, folders no size.
        ResultSet parent;
        ASSERT_FALSE(Cache().GetParentAccelerator().Search(uint64_t{5}, parent).IsError());
        EXPECT_TRUE(parent.IsPresent(id));
        ResultSet size;
        ASSERT_FALSE(Cache().GetSizeAccelerator().Search(uint64_t{0}, size).IsError());
        EXPECT_EQ(c.flags == 0, size.IsPresent(id));
    }

    // Image 0xFFFFFFFF: no file-type key whatever the flags.
    const uint32_t allTypes = (1u << Indexing::FSITEM_FAILED_OBJECT) | (1u << Indexing::FSITEM_EXTENTS_PRESENT) |
                              (1u << Indexing::FSITEM_BLOCK_LEVEL_METADATA);
    ASSERT_FALSE(m_view.AddInAccelerators(200, "x", 1, 1, 1, 0, 1, 0xFFFFFFFF, allTypes, false).IsError());
    ASSERT_FALSE(m_view.FlushAccelerators().IsError());
    EXPECT_TRUE(Entries(Cache().GetPrefixImageIdNumKeyFileTypeAccelerator()).empty());

    // Metadata keys.
    struct MetaCase {
        const char* name;
        std::function<void(IdxMetadata::IdxMetaData&)> fill;
        uint16_t prefix;
        uint64_t value;  // as stored (days for the time prefixes)
        bool present;
    };
    const MetaCase metas[] = {
        {"change time 0", [](auto& m) { m.mutable_attributes()->set_change_time(0); }, KEY_PREFIX::CHANGE_TIME, 0,
         false},
        {"change time below 0", [](auto& m) { m.mutable_attributes()->set_change_time(-86400); },
         KEY_PREFIX::CHANGE_TIME, 0, false},
        {"change time", [](auto& m) { m.mutable_attributes()->set_change_time(86400 * 3 + 5); },
         KEY_PREFIX::CHANGE_TIME, 3, true},
        {"MIME 0", [](auto& m) { m.mutable_classification()->set_mime_classification(0); },
         KEY_PREFIX::MIME_CLASSIFICATION, 0, false},
        {"MIME below 0 keeps its sign", [](auto& m) { m.mutable_classification()->set_mime_classification(-2); },
         KEY_PREFIX::MIME_CLASSIFICATION, static_cast<uint64_t>(int64_t{-2}), true},
        {"a present creation time 0",
         [](auto& m) { m.mutable_owner()->mutable_owner_and_times()->set_creation_time(0); },
         KEY_PREFIX::CREATE_TIME, 0, true},
    };
    for (const MetaCase& c : metas) {
        SCOPED_TRACE(c.name);
        ++id;
        IdxMetadata::IdxMetaData m;
        c.fill(m);
        ASSERT_FALSE(m_view.AddInMetadataAccelerators(id, &m, true).IsError());
        ResultSet found;
        ASSERT_FALSE(Cache().GetPrefixNumKeyAccelerator().Search(c.prefix, c.value, found).IsError());
        EXPECT_EQ(c.present, found.IsPresent(id));
    }

    // Security text: written back in normal form only when the conversion
    // succeeded.
    IdxMetadata::IdxMetaData good;
    good.mutable_security()->set_descriptor_text("A<S-1-5-21-9|2032127>");
    ASSERT_FALSE(m_view.AddInMetadataAccelerators(++id, &good, false).IsError());
    EXPECT_EQ(0u, good.security().descriptor_text().rfind("~1 A<", 0)) << good.security().descriptor_text();
    IdxMetadata::IdxMetaData bad;
    const std::string hostText = std::string("A<S-1-5-21-9|1>A<S-1-") + '\0' + "|2>";
    bad.mutable_security()->set_descriptor_text(hostText);
    CKoError err = m_view.AddInMetadataAccelerators(++id, &bad, false);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Error while handing security data"));
    EXPECT_EQ(hostText, bad.security().descriptor_text());
}

// ---- Corruption check ---------------------------------------------------------

struct CorruptCase {
    const char* name;
    DBMODE mode;
    std::vector<std::string> damaged;
    bool fnameDisabled;
    int code;
    std::vector<std::string> lines;  // expected in the log
};

TEST_F(FSViewAcceleratorsTest, IsCorruptByModeAndDamage) {
    const std::vector<CorruptCase> cases = {
        {"none failing", DBMODE_WRITE, {}, false, 0, {}},
        {"mode 3 reports two", DBMODE_READ_NO_WRITER, {"size", "deltime"}, false, ErrorCode::kInvalidArgument,
         {"size Accelerator is corrupted, err ", "deltime Accelerator is corrupted, err "}},
        {"mode 0 rebuilds", DBMODE_READ, {"mtime"}, false, 0, {"mtime Accelerator is corrupted, err "}},
        {"the last two lines end without a period", DBMODE_WRITE, {"prefiximageidnumkeyfiletype"}, false, 0,
         {"prefiximageidnumkeyfiletype Accelerator is corrupted, err "}},
        {"a disabled fname is left out", DBMODE_WRITE, {}, true, 0, {}},
    };
    for (const CorruptCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        FeedSome(m_view, 4);
        ASSERT_FALSE(m_view.Close(true).IsError());
        for (const std::string& name : c.damaged) fs::resize_file(AccelFile(ViewPath(), name, "terms.idx"), 10);
        const auto before = Snapshot(ViewPath());
        DbViewProps settings;
        settings.fileNameAccelDisabled = c.fnameDisabled;
        // A writing open runs the check itself: the log is taken from the
        // open on.
        testing::internal::CaptureStderr();
        CKoError opened = m_view.Open(ViewPath(), settings, c.mode, nullptr);
        CKoError err = opened.IsError() ? opened : m_view.IsCorrupt();
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(opened.IsError()) << opened.AsString();
        EXPECT_EQ(c.code, err.GetErrNo()) << err.AsString();
        if (c.code != 0) {
            EXPECT_NE(std::string::npos, err.AsString().find("[2] accelerators are opened for write."));
            EXPECT_EQ(before, Snapshot(ViewPath()));
        }
        for (const std::string& line : c.lines) EXPECT_NE(std::string::npos, log.find(line)) << log;
        if (c.lines.empty()) {
            EXPECT_EQ(std::string::npos, log.find("is corrupted")) << log;
        }
        if (c.code == 0 && !c.damaged.empty()) {
            EXPECT_NE(std::string::npos, log.find("Rebuild Success")) << log;
            // Repaired: whole again, and holding the tables' keys.
            EXPECT_FALSE(m_view.IsCorrupt().IsError());
            if (c.damaged[0] == "mtime") {
                EXPECT_EQ(4u, Entries(Cache().GetModifiedTimeAccelerator()).size());
            }
        }
        for (const std::string& line : c.lines) {
            // The first seven names' lines end with a period, the last two's not.
            const size_t at = log.find(line);
            if (at == std::string::npos) continue;
            const size_t end = log.find('\n', at);
            const bool lastTwo = line.rfind("prefiximageidnumkeyfiletype", 0) == 0 || line.rfind("deltime", 0) == 0;
            EXPECT_EQ(!lastTwo, log[end - 1] == '.') << log.substr(at, end - at);
        }
        EXPECT_FALSE(m_view.Close(true).IsError());
    }
}

// ---- Accelerators that fail on their files ----------------------------------

std::string ReadBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Each data file: a 4-byte version word, 24-byte units, a 4-byte footer. A
// key record: magic @0, free bytes @4, newest block @8, total ids @16.
std::function<void(std::string&)> EachRecord(size_t field, std::string value) {
    return [=](std::string& b) {
        for (size_t at = 4; at + 24 <= b.size() - 4; at += 24) b.replace(at + field, value.size(), value);
    };
}

void ZeroBlocks(std::string& b) { std::fill(b.begin() + 4, b.end() - 4, '\0'); }

// Items ingested as a host sends them, each add writing the accelerators
// through (the setting's default), under one folder "/d", with metadata
// (owner, times, an access-control entry).
class FSViewFailingAcceleratorTest : public FSViewFixture {
public:
    AccelTest::ScopedAccelMaxMem m_writeThrough{"0"};
    std::map<uint32_t, std::string> m_paths;  // node -> path
    const FSJobMetadata m_metadata{"alice", "staff", {{'A', "S-1-5-21-7", 3}}, ImageStart(1), ImageStart(1),
                                   ImageStart(1)};

    void StartOver() {
        TearDown();
        fs::remove_all(ViewPath());
        fs::remove_all(m_dir.file("common"));
        m_paths.clear();
        SetUp();
        CreateView();
    }
    // The folder and `files` files in it, flushed as DbCache flushes, and the
    // view closed.
    void Ingest(int files) {
        ASSERT_FALSE(Item(1, "/d", true).IsError());
        for (int i = 1; i <= files; ++i) ASSERT_FALSE(Item(1, "/d/f" + std::to_string(i) + ".txt", false).IsError());
        ASSERT_FALSE(Cache().Flush().IsError());
        ASSERT_FALSE(m_view.Close(true).IsError());
        ASSERT_FALSE(Exists(ViewPath() + "/.dirty"));
    }
    std::string AccelFile(const std::string& accelerator, const char* file) const {
        return ViewPath() + "/Accelerators/" + accelerator + "_" + file;
    }
    // Changes the bytes of one file of an accelerator, keeping its size.
    void Damage(const std::string& accelerator, const char* file, const std::function<void(std::string&)>& damage) {
        std::string bytes = ReadBytes(AccelFile(accelerator, file));
        const size_t size = bytes.size();
        damage(bytes);
        ASSERT_EQ(size, bytes.size());
        WriteBytes(AccelFile(accelerator, file), bytes);
    }
    // The version add's error, if any; the node is known either way.
    CKoError Item(uint32_t image, const std::string& path, bool folder) {
        uint32_t node = 0;
        CKoError err = SendItem(m_view, image, path, folder, 1000, node, &m_metadata);
        m_paths[node] = path;
        return err;
    }
    // The versions in "/d" that a search of `view` by `term` ("parent",
    // "exact_name", "groupname" or "acl_check") misses, or the search's error.
    std::string Missed(FSView& view, const std::string& term) {
        FSViewSearch search(&view);
        std::string missed;
        for (VersionTableCursor v = view.GetVersionTable().Scan(TCursorForward); v.IsOK(); v++) {
            std::string parent;
            std::string base;
            Utils::SplitParentBaseName(m_paths.at(v.GetNodeId()), '/', parent, base);
            if (parent != "/d") continue;
            const std::string value = term == "parent"      ? parent
                                      : term == "exact_name" ? base
                                      : term == "groupname"  ? "staff"
                                                             : "S-1-5-21-7";
            const std::string query = term + ":" + value;
            ResultSet found;
            try {
                CKoError err = RunQuery(search, query, found);
                if (err.IsError()) return "error: " + query + ": " + err.AsString();
            } catch (const std::exception& e) {
                return std::string("error: ") + e.what();
            }
            if (!found.IsPresent(v.GetVersionId())) missed += " " + std::to_string(v.GetVersionId());
        }
        return missed;
    }
};

// An accelerator whose files are damaged with their sizes kept passes the
// writing open's test; its adds, flushes or searches then fail. Or its file
// is out of reach for a while. Every version the adds committed is found by
// name and by parent at once (by the failed accelerator, too, or it answers
// an error, never a shorter answer), and found by all of them once the next
// writing open has rebuilt the failed one: the failure keeps the marker.
TEST_F(FSViewFailingAcceleratorTest, EveryCommittedVersionIsFoundOnceTheFailedAcceleratorIsRebuilt) {
    // The term index entry of the folder's key (its 8-byte image, then the
    // record offset as two native 32-bit halves) moved into the middle of a
    // record.
    uint32_t folder = 0;
    auto offsetIntoARecord = [&folder](std::string& b) {
        char bytes[8];
        host_value_to_netorder_bytes(uint64_t{folder}, bytes);
        const std::string image(bytes, sizeof bytes);
        int moved = 0;
        for (size_t at = b.find(image); at != std::string::npos && at + 16 <= b.size(); at = b.find(image, at + 1)) {
            uint32_t low = 0;
            uint32_t high = 0;
            std::memcpy(&low, b.data() + at + 8, 4);
            std::memcpy(&high, b.data() + at + 12, 4);
            if (high != 0 || low < 4 || (low - 4) % 24 != 0) continue;
            low += 12;
            std::memcpy(b.data() + at + 8, &low, 4);
            ++moved;
        }
        ASSERT_NE(0, moved);
    };
    // Newest blocks past the id file, 3 free bytes: the first add's batch
    // fits the padding and fails to find its block; the next one's does not,
    // and its new block chains to the block that is not there.
    const auto pastTheIdFile = [](std::string& b) {
        EachRecord(4, std::string("\0\0\0\3", 4))(b);
        EachRecord(8, std::string(8, '\x7f'))(b);
    };
    struct Case {
        const char* name;
        const char* accelerator;
        const char* file;
        // On the closed view's file; none: the file is a directory while
        // the first adds run.
        std::function<void(std::string&)> damage;
    };
    const Case cases[] = {
        {"key records naming blocks past the id file", "parent", "docidoffsets.dat", pastTheIdFile},
        {"a term index entry into the middle of a record", "parent", "terms.idx", offsetIntoARecord},
        {"blocks zeroed", "fname", "docids.dat", ZeroBlocks},
        {"id file out of reach", "extn", "docids.dat", nullptr},
        {"key records without their magic", "prefixnumkeys", "docidoffsets.dat", EachRecord(0, std::string(4, '\0'))},
    };
    // Each term and the accelerator it reads.
    const std::pair<std::string, std::string> terms[] = {
        {"parent", "parent"}, {"exact_name", "fname"}, {"groupname", "prefixnumkeys"}, {"acl_check", "prefixnumkeys"}};
    const std::string marker = ViewPath() + "/.dirty";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.accelerator) + ": " + c.name);
        StartOver();
        Ingest(2);
        if (HasFatalFailure()) return;
        const std::string file = AccelFile(c.accelerator, c.file);
        if (c.damage) {
            for (const auto& [node, path] : m_paths)
                if (path == "/d") folder = node;
            Damage(c.accelerator, c.file, c.damage);
            if (HasFatalFailure()) return;
        }

        DbViewProps settings;
        CKoError err = m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        if (!c.damage) {
            fs::rename(file, file + ".away");
            fs::create_directory(file);
        }
        for (int i = 1; i <= 4; ++i) {
            if (i == 3 && !c.damage) {
                fs::remove(file);
                fs::rename(file + ".away", file);
            }
            (void)Item(2, "/d/g" + std::to_string(i) + ".txt", false);  // may fail: its records stay
        }
        for (const auto& [term, reads] : terms) {
            const std::string missed = Missed(m_view, term);
            if (reads == c.accelerator && missed.rfind("error: ", 0) == 0) continue;
            EXPECT_EQ("", missed) << term;
        }
        for (const auto& [name, accelerator] : Nine(Cache())) {
            if (name != c.accelerator) continue;
            EXPECT_TRUE(accelerator->FilesFailed());
        }
        (void)Cache().Flush();  // as DbCache flushes it: the failed accelerator may fail again
        ASSERT_FALSE(m_view.Close(true).IsError());
        EXPECT_TRUE(Exists(marker));

        testing::internal::CaptureStderr();
        err = m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_NE(std::string::npos, log.find("Rebuilding them")) << log;
        for (const auto& [term, reads] : terms) EXPECT_EQ("", Missed(m_view, term)) << term;
        for (const auto& [name, accelerator] : Nine(Cache())) {
            if (name != c.accelerator) continue;
            EXPECT_FALSE(accelerator->FilesFailed());
            // Every key and chain reads whole again.
            EXPECT_FALSE(Entries(*accelerator).empty());
        }
        ASSERT_FALSE(m_view.Close(true).IsError());
        EXPECT_FALSE(Exists(marker));
    }
}

// Damage that only a search meets. A reader writes nothing: with its own
// cache the failure ends with it; sharing a writer's cache it stays in
// memory, the corruption check reports it (mode 3) or rebuilds it, and the
// writer's next flush makes the marker again, so the next writing open would
// rebuild it too.
TEST_F(FSViewFailingAcceleratorTest, AFailedSearchKeepsTheMarkerOfAWriterAndIsRebuilt) {
    CreateView();
    Ingest(3);
    Damage("parent", "docids.dat", ZeroBlocks);
    const std::string marker = ViewPath() + "/.dirty";
    DbViewProps settings;
    const auto damaged = Snapshot(ViewPath());
    {
        FSView reader;
        reader.SetCommonView(&m_common);
        ASSERT_FALSE(reader.Open(ViewPath(), settings, DBMODE_READ, nullptr).IsError());
        EXPECT_EQ(0u, Missed(reader, "parent").rfind("error: ", 0));
        EXPECT_TRUE(reader.GetCache()->GetParentAccelerator().FilesFailed());
        ASSERT_FALSE(reader.Close(true).IsError());
    }
    EXPECT_EQ(damaged, Snapshot(ViewPath()));

    // A writer that has flushed all it changed: no marker.
    ASSERT_FALSE(m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr).IsError());
    ASSERT_FALSE(Cache().Flush().IsError());
    ASSERT_FALSE(Exists(marker));
    const auto flushed = Snapshot(ViewPath());
    for (DBMODE mode : {DBMODE_READ, DBMODE_READ_NO_WRITER}) {
        FSView reader;
        reader.SetCommonView(&m_common);
        ASSERT_FALSE(reader.Open(ViewPath(), settings, mode, &Cache()).IsError());
        if (mode == DBMODE_READ) {
            EXPECT_EQ(0u, Missed(reader, "parent").rfind("error: ", 0));
        } else {
            CKoError err = reader.IsCorrupt();
            EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
            EXPECT_NE(std::string::npos, err.AsString().find("[1] accelerators are opened for write."))
                << err.AsString();
        }
        ASSERT_FALSE(reader.Close(false).IsError());
        EXPECT_EQ(flushed, Snapshot(ViewPath()));
    }
    ASSERT_FALSE(Cache().Flush().IsError());
    EXPECT_TRUE(Exists(marker));

    ASSERT_FALSE(m_view.IsCorrupt().IsError());
    EXPECT_FALSE(Cache().GetParentAccelerator().FilesFailed());
    EXPECT_EQ("", Missed(m_view, "parent"));
    ASSERT_FALSE(Cache().Flush().IsError());
    EXPECT_FALSE(Exists(marker));
}

}  // namespace
}  // namespace I2
