// FSView compaction: the record copiers' keep rules, the completion of
// directory nodes, fast and full compaction, and split.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/ConfigKeys.h"
#include "CTreeDatabase/FSView/FSIngestTestUtil.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewSearch.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "CTreeDatabase/FSView/FSViewValidator.h"
#include "CTreeDatabase/QueryParser.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/BitMappedValue.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxsrvutil/IndexingJobInfo.h"
#include "platform/idxutil/ConfigLoader.h"
#include "platform/idxutil/DbPropsFile.h"
#include "platform/recstore/LmdbEnv.h"
#include "support/FSJobGenerator.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

namespace fs = std::filesystem;
using namespace I2::Test;

constexpr uint16_t kHasLocations = 1u << VersionIdxFlag::HAS_LOCATIONS;
constexpr uint32_t kNoOwnAfile = 0xFFFFFFFF;

Utils::BitMappedValue Bitmap(const std::vector<uint32_t>& ids) {
    Utils::BitMappedValue b;
    if (ids.empty()) return b;
    b.reset(32);
    for (uint32_t id : ids) b.setId(id);
    return b;
}

// Two clear bits: the bitmap that excludes nothing under either reading.
Utils::BitMappedValue NoBits() {
    Utils::BitMappedValue b;
    b.reset(1);
    return b;
}

std::set<uint64_t> Ids(const ResultSet& set) {
    std::set<uint64_t> ids;
    (void)set.ForEachId([&](uint64_t id) {
        ids.insert(id);
        return true;
    });
    return ids;
}

// What a destination holds, read back through the tables.
struct Written {
    std::map<uint64_t, std::pair<uint32_t, uint16_t>> versions;  // id -> (archive file, IdxFlags)
    std::set<std::pair<uint64_t, uint32_t>> locations;            // (version, archive file)
    std::set<uint64_t> extents, stubs, metadata;
};

template <class Table, class F> void ReadTable(const std::string& file, F each) {
    if (!fs::exists(file + ".dat")) return;
    Table table;
    ASSERT_EQ(0, table.Open(file, TTableAccessRead)) << file;
    auto c = table.Scan(TCursorForward);
    for (; c.IsOK(); c++) each(c);
    EXPECT_EQ(TTableNoRecord, c.GetErrorCode());
    EXPECT_EQ(0, table.Close());
}

Written ReadBack(const std::string& dest) {
    Written w;
    ReadTable<VersionTable>(dest + "/VersionTable", [&](VersionTableCursor& c) {
        w.versions[c.GetVersionId()] = {c.GetAfileId(), c.GetIdxFlags()};
    });
    ReadTable<LocationTable>(dest + "/LocationTable",
                             [&](LocationTableCursor& c) { w.locations.insert({c.GetVersionId(), c.GetAfileId()}); });
    ReadTable<FSExtentTable>(dest + "/FSExtentTable", [&](FSExtentTableCursor& c) { w.extents.insert(c.GetExtentId()); });
    ReadTable<StubTable>(dest + "/StubTable", [&](StubTableCursor& c) { w.stubs.insert(c.GetVersionId()); });
    ReadTable<MetaDataTable>(dest + "/MetadataTable", [&](MetaDataTableCursor& c) { w.metadata.insert(c.GetVersionId()); });
    return w;
}

class FSViewCompactTest : public FSViewFixture {
public:
    void TearDown() override {
        m_view.SetJobInfo(nullptr);
        Utils::ConfigLoader::RemoveProperty(CONFIGID_FAST_COMPACTION_MIN_PERCENT_SAVING);
        FSViewFixture::TearDown();
    }

    std::string Dest(const std::string& name) {
        const std::string d = m_dir.file(name);
        fs::create_directories(d);
        return d;
    }

    // Folders /, /a, /b and eight versions over the three archive files,
    // with locations, extents, stubs and metadata:
    //   1 one.txt    afile 11, claims locations it lacks, stub, metadata
    //   2 two.doc    afile 12, stub, metadata
    //   3 three.txt  afile 12, deleted by committed image 2
    //   4 four.bin   afile 12, Flags bit 17
    //   5 five.txt   afile 13, a location in 11
    //   6 six.txt    afile 13, locations 13, 13 and 12
    //   7 seven.txt  afile 12, a location in 13
    //   8 the folder /a, afile 11
    // and a location and an extent of version 100, which does not exist.
    void Populate(FSView& view) {
        AddNode(view, 1, ObjectGuidBytes("/", false));
        AddNode(view, 2, ObjectGuidBytes("/a", false));
        AddNode(view, 3, ObjectGuidBytes("/b", false));
        AddDirectory(view, 1, 0, "/");
        AddDirectory(view, 2, 1, "/a");
        AddDirectory(view, 3, 1, "/b");
        const char* names[] = {"one.txt", "two.doc", "three.txt", "four.bin", "five.txt", "six.txt", "seven.txt"};
        const uint32_t parents[] = {2, 2, 3, 3, 2, 3, 2};
        for (uint32_t i = 0; i < 7; ++i) {
            const std::string path = std::string(parents[i] == 2 ? "/a/" : "/b/") + names[i];
            AddNode(view, 10 + i, ObjectGuidBytes(path, false));
        }
        auto row = [&](uint64_t id, uint32_t afile) {
            VersionRow r;
            r.versionId = id;
            r.nodeId = static_cast<uint32_t>(9 + id);
            r.parentId = parents[id - 1];
            r.name = names[id - 1];
            r.afileId = afile;
            r.modTime = 86400u * (10 + id);
            r.appSize = (uint64_t(1) << 17) * id;
            r.orderBy = id;
            return r;
        };
        VersionRow v1 = row(1, 11);
        v1.idxFlags = kHasLocations | (1u << VersionIdxFlag::HAS_METADATA);
        v1.flags = 1u << Indexing::FSITEM_STUB;
        AddVersion(view, v1);
        VersionRow v2 = row(2, 12);
        v2.idxFlags = 1u << VersionIdxFlag::HAS_METADATA;
        v2.flags = 1u << Indexing::FSITEM_STUB;
        AddVersion(view, v2);
        VersionRow v3 = row(3, 12);
        v3.deathImage = 2;
        v3.flags = 1u << Indexing::FSITEM_DELETED;
        AddVersion(view, v3);
        VersionRow v4 = row(4, 12);
        v4.flags = 1u << Indexing::FSITEM_KEEP_OWN_AFILE;
        AddVersion(view, v4);
        VersionRow v5 = row(5, 13);
        v5.idxFlags = kHasLocations;
        AddVersion(view, v5);
        VersionRow v6 = row(6, 13);
        v6.idxFlags = kHasLocations;
        AddVersion(view, v6);
        VersionRow v7 = row(7, 12);
        v7.idxFlags = kHasLocations;
        AddVersion(view, v7);
        AddVersion(view, {.versionId = 8, .nodeId = 2, .parentId = 1, .name = "a",
                          .flags = 1u << Indexing::FSITEM_DIRECTORY, .afileId = 11, .orderBy = 8});
        AddLocation(view, 5, 11, 0, 500);
        AddLocation(view, 6, 13, 0, 1);
        AddLocation(view, 6, 13, 0, 2);
        AddLocation(view, 6, 12, 0, 3);
        AddLocation(view, 7, 13, 0, 9);
        AddLocation(view, 100, 13, 0, 1);
        AddExtent(view, 1, 1, 11);
        AddExtent(view, 2, 2, 12);
        AddExtent(view, 3, 100, 13);
        AddStub(view, 1);
        AddStub(view, 2);
        IdxMetadata::IdxMetaData md;
        AddMetadata(view, 1, md);
        AddMetadata(view, 2, md);
    }

    // The five copiers in compaction's order.
    CKoError CopyAll(const std::string& dest, const Utils::BitMappedValue& valid, const Utils::BitMappedValue& excluded,
                     ResultSet& dropped, ResultSet& keptNodes, Indexing::DbViewProps& props, uint64_t& kept) {
        ResultSet keptLocations;
        CKoError err = m_view.copyValidLocations(dest, valid, keptLocations, props, excluded);
        if (!err.IsError()) err = m_view.copyValidExtents(dest, valid, props, excluded);
        if (!err.IsError()) err = m_view.copyValidVersions(dest, valid, keptLocations, dropped, keptNodes, excluded, kept);
        if (!err.IsError()) err = m_view.copyValidStubs(dest, dropped);
        if (!err.IsError()) err = m_view.copyValidMetadata(dest, dropped);
        return err;
    }

    // A generated job of image `image` under "/job<image>", with metadata,
    // through the node walk and the locked version add (the view needs job
    // information of application a3..a3); its items, none after a failure.
    std::vector<FSJobItem> PlayJob(uint32_t image) {
        FSJobOptions options;
        options.folders = 6;
        options.files = 30;
        options.maxDepth = 3;
        options.seed = image;
        options.top = "/job" + std::to_string(image);
        options.backupTime = ImageStart(image) + 100;
        options.appGuid = "a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3";
        options.metadata = true;
        FSJobGenerator job(options);
        std::vector<FSJobItem> items;
        FSJobItem it;
        while (job.Next(it)) {
            uint32_t node = 0, parent = 0;
            bool isNew = false;
            std::string base;
            CKoError err = m_view.AddNode(image, AfileOf(image), options.backupTime, it.path, it.parentPath, base,
                                          it.objectGuid, it.parentObjectGuid, '/', true, it.isDirectory, node, parent,
                                          isNew);
            if (!err.IsError())
                err = m_view.AddVersionWithNodeLock(image, AfileOf(image), node, parent, it.baseName, &it.item, false,
                                                    false, false);
            if (err.IsError()) {
                ADD_FAILURE() << it.path << ": " << err.AsString();
                return {};
            }
            items.push_back(it);
        }
        return items;
    }

    // Makes a compacted destination whole as a host would: the nodes and
    // folders its versions need, and a tag table.
    void Complete(const std::string& dest) {
        // Folders only go through GetMissingDirs: files have no directory entry.
        ResultSet nodes, folders, missing;
        ReadTable<VersionTable>(dest + "/VersionTable", [&](VersionTableCursor& c) {
            nodes.Add(c.GetNodeId());
            nodes.Add(c.GetParentId());
            folders.Add(c.GetParentId());
            if (FSView::IsFolder(c)) folders.Add(c.GetNodeId());
        });
        CKoError err = m_view.GetMissingDirs(folders, missing);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        nodes.Add(missing);
        ASSERT_FALSE(m_view.copyValidNodes(dest, nodes).IsError());
        ASSERT_FALSE(m_view.copyValidDirectories(dest, nodes).IsError());
        FSTagHandler tags;
        tags.SetLocation(dest);
        ASSERT_FALSE(tags.Create(true).IsError());
        ASSERT_FALSE(tags.Close().IsError());
    }

    // Puts a completed destination in place of the view as a host does: the
    // view closed, the old directory's files let go of and removed, and the
    // view opened again on a cache of its own.
    void PutInPlace(const std::string& dest) {
        ASSERT_FALSE(m_view.Close(true).IsError());
        const std::string old = m_dir.file("swapped-out");
        fs::rename(ViewPath(), old);
        fs::rename(dest, ViewPath());
        for (const auto& entry : fs::recursive_directory_iterator(old))
            if (entry.is_regular_file()) RecStore::EnvRegistry::Forget(entry.path().string());
        fs::remove_all(old);
        DbViewProps settings;
        CKoError err = m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr);
        ASSERT_FALSE(err.IsError()) << err.AsString();
    }

    // Every job of a generated sequence as the host plays it, job j as image
    // firstImage + j - 1, then a flush. Two sequences of one view need two
    // realm sets: a job is known by its number and realm set.
    void PlaySequence(const FSJobSequenceGenerator& sequence, uint32_t firstImage, uint32_t realmSet) {
        const FSSequencePlayer player(sequence, firstImage, AfileOf(firstImage), realmSet);
        for (const FSSequenceJob& job : sequence.Jobs()) {
            BackupJobInfo info;
            CKoError err = player.PlayJob(m_view, m_common, info, job);
            m_view.SetJobInfo(nullptr);
            ASSERT_FALSE(err.IsError()) << err.AsString();
        }
        ASSERT_FALSE(Cache().Flush().IsError());
    }

    std::set<uint64_t> VersionIds() {
        std::set<uint64_t> ids;
        VersionTableCursor v = m_view.GetVersionTable().Scan(TCursorForward);
        for (; v.IsOK(); v++) ids.insert(v.GetVersionId());
        EXPECT_EQ(TTableNoRecord, v.GetErrorCode());
        return ids;
    }

    // The ids the view's accelerators hold that `versions` does not, with
    // the accelerators that hold them.
    std::map<uint64_t, std::set<std::string>> IdsBeside(const std::set<uint64_t>& versions) {
        std::map<uint64_t, std::set<std::string>> beside;
        for (auto& [name, accelerator] : Nine(Cache())) {
            for (const auto& [key, ids] : Entries(*accelerator)) {
                for (uint64_t id : ids)
                    if (versions.count(id) == 0) beside[id].insert(name);
            }
        }
        return beside;
    }
};

// ---- Copiers ----------------------------------------------------------------

TEST_F(FSViewCompactTest, CopierKeepRules) {
    CreateView();
    Populate(m_view);
    using V = std::map<uint64_t, std::pair<uint32_t, uint16_t>>;
    struct Case {
        const char* name;
        Utils::BitMappedValue valid, excluded;
        V versions;
        std::set<std::pair<uint64_t, uint32_t>> locations;
        std::set<uint64_t> extents, dropped;
        int64_t repeats;
    };
    const Case cases[] = {
        // Deleted and bit-17 versions stay on an excluded archive file; a
        // version whose own archive file goes stays through a kept location;
        // one kept without a kept location loses IdxFlags bit 1.
        {"valid 11 12, excluded 12", Bitmap({11, 12}), Bitmap({12}),
         V{{1, {11, 16}}, {3, {12, 0}}, {4, {12, 0}}, {5, {kNoOwnAfile, kHasLocations}}, {8, {11, 0}}},
         {{5, 11}}, {1}, {2, 6, 7}, 2},
        // An empty exclusion bitmap excludes nothing.
        {"empty exclusion", Bitmap({11, 12, 13}), Utils::BitMappedValue(),
         V{{1, {11, 16}}, {2, {12, 16}}, {3, {12, 0}}, {4, {12, 0}}, {5, {13, kHasLocations}},
           {6, {13, kHasLocations}}, {7, {12, kHasLocations}}, {8, {11, 0}}},
         {{5, 11}, {6, 12}, {6, 13}, {7, 13}}, {1, 2}, {}, 0},
        // An empty valid bitmap admits every archive file.
        {"empty valid, excluded 12", Utils::BitMappedValue(), Bitmap({12}),
         V{{1, {11, 16}}, {3, {12, 0}}, {4, {12, 0}}, {5, {13, kHasLocations}}, {6, {13, kHasLocations}},
           {7, {kNoOwnAfile, kHasLocations}}, {8, {11, 0}}},
         {{5, 11}, {6, 13}, {7, 13}}, {1}, {2}, 0},
        // The split's bitmaps: deletion does not keep a version on an
        // archive file the valid bitmap leaves out.
        {"split of 11", Bitmap({11}), NoBits(),
         V{{1, {11, 16}}, {5, {kNoOwnAfile, kHasLocations}}, {8, {11, 0}}}, {{5, 11}}, {1}, {2, 3, 4, 6, 7}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dest = Dest(c.name);
        ResultSet dropped, keptNodes;
        Indexing::DbViewProps props;
        props.set_fast_compaction_correction(5);
        uint64_t kept = 10;
        CKoError err = CopyAll(dest, c.valid, c.excluded, dropped, keptNodes, props, kept);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        const Written w = ReadBack(dest);
        EXPECT_EQ(c.versions, w.versions);
        EXPECT_EQ(c.locations, w.locations);
        EXPECT_EQ(c.extents, w.extents);
        EXPECT_EQ(c.dropped, Ids(dropped));
        EXPECT_EQ(10 + c.versions.size(), kept);
        EXPECT_EQ(5 + c.repeats, props.fast_compaction_correction());
        std::set<uint64_t> stubs, metadata, nodes;
        for (const auto& [id, unused] : c.versions) {
            if (id <= 2) stubs.insert(id), metadata.insert(id);
        }
        EXPECT_EQ(stubs, w.stubs);
        EXPECT_EQ(metadata, w.metadata);
        // Node and parent of every kept version, a parent 0 included.
        for (const auto& [id, unused] : c.versions) {
            VersionTableCursor v = m_view.GetVersionTable().SearchByVersionId(id, TTableEqual);
            nodes.insert(v.GetNodeId());
            nodes.insert(v.GetParentId());
        }
        EXPECT_EQ(nodes, Ids(keptNodes));
    }
    // The view's own records are untouched.
    VersionTableCursor v5 = m_view.GetVersionTable().SearchByVersionId(5, TTableEqual);
    EXPECT_EQ(13u, v5.GetAfileId());
}

// Version 3 stays on its excluded archive file because a committed job
// deleted it: a job view that cannot say whether that job committed fails
// the copy, which would otherwise drop the version.
TEST_F(FSViewCompactTest, AJobViewThatCannotAnswerFailsTheVersionCopy) {
    CreateView();
    Populate(m_view);
    ASSERT_EQ(0, m_common.GetImageTable()->Close());
    ResultSet dropped, keptNodes;
    Indexing::DbViewProps props;
    uint64_t kept = 0;
    CKoError err = CopyAll(Dest("copy"), Bitmap({11, 12}), Bitmap({12}), dropped, keptNodes, props, kept);
    EXPECT_EQ(ErrorCode::kCopyLookupFailure, err.GetErrNo()) << err.AsString();
    EXPECT_FALSE(dropped.IsPresent(3));
}

TEST_F(FSViewCompactTest, CopiersOverAnEmptyViewAndUnderAQuitRequest) {
    CreateView();
    IndexingJobInfo job;
    job.SetQuitJob(true);
    m_view.SetJobInfo(&job);
    // Empty tables: nothing to copy, and the quit flag is never asked.
    const std::string empty = Dest("empty");
    ResultSet dropped, keptNodes;
    dropped.Add(42);
    Indexing::DbViewProps props;
    uint64_t kept = 0;
    CKoError err = CopyAll(empty, Utils::BitMappedValue(), NoBits(), dropped, keptNodes, props, kept);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(std::set<uint64_t>{42}, Ids(dropped));
    EXPECT_EQ(0u, kept);
    EXPECT_TRUE(fs::exists(empty + "/LocationTable.dat"));
    EXPECT_TRUE(fs::exists(empty + "/FSExtentTable.dat"));
    EXPECT_TRUE(ReadBack(empty).versions.empty());

    Populate(m_view);
    const std::string dest = Dest("quit");
    ResultSet none, locations, nodes, missing;
    nodes.Add(10);
    struct Case {
        const char* name;
        std::function<CKoError()> run;
        int code;
    };
    const Utils::BitMappedValue all, nothing = NoBits();
    const Case cases[] = {
        {"locations", [&] { return m_view.copyValidLocations(dest, all, locations, props, nothing); }, 1001},
        {"extents", [&] { return m_view.copyValidExtents(dest, all, props, nothing); }, 1001},
        {"versions", [&] { return m_view.copyValidVersions(dest, all, none, dropped, keptNodes, nothing, kept); }, 1001},
        {"stubs", [&] { return m_view.copyValidStubs(dest, none); }, 1003},
        {"metadata", [&] { return m_view.copyValidMetadata(dest, none); }, 1003},
        {"nodes", [&] { return m_view.copyValidNodes(dest, nodes); }, 1001},
        {"directories", [&] { return m_view.copyValidDirectories(dest, nodes); }, 1001},
        {"missing dirs", [&] { return m_view.GetMissingDirs(nodes, missing); }, 1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        err = c.run();
        EXPECT_EQ(c.code, err.GetErrNo());
        EXPECT_NE(std::string::npos, err.AsString().find("Quit flag received.")) << err.AsString();
    }
    // A destination table that exists already is refused, not overwritten.
    job.SetQuitJob(false);
    err = m_view.copyValidStubs(dest, none);
    EXPECT_EQ(ErrorCode::kCopyLookupFailure, err.GetErrNo());
}

TEST_F(FSViewCompactTest, MissingDirsClimbToTheFirstAncestorKnown) {
    CreateView();
    AddDirectory(m_view, 1, 0, "/");
    AddDirectory(m_view, 2, 1, "/a");
    AddDirectory(m_view, 3, 2, "/a/b");
    AddDirectory(m_view, 4, 2, "/a/c");
    AddDirectory(m_view, 5, 3, "/a/b/d");
    AddDirectory(m_view, 6, 1, "/e");
    ResultSet nodes, missing;
    for (uint64_t id : {0, 4, 5, 6}) nodes.Add(id);
    CKoError err = m_view.GetMissingDirs(nodes, missing);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ((std::set<uint64_t>{1, 2, 3}), Ids(missing));
    // Nothing more to add when every ancestor is held.
    nodes.Add(missing);
    ResultSet again;
    ASSERT_FALSE(m_view.GetMissingDirs(nodes, again).IsError());
    EXPECT_TRUE(Ids(again).empty());
    // A node without a directory entry.
    ResultSet lost, out;
    lost.Add(99);
    err = m_view.GetMissingDirs(lost, out);
    EXPECT_EQ(ErrorCode::kCopyLookupFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("node [99]")) << err.AsString();
}

// ---- Fast compaction ----------------------------------------------------------

// "image" keys of a view of `kept` versions in archive file 11 and `gone`
// in 13, in the accelerator's files.
void FillImageKeys(FSViewCache& cache, uint64_t kept, uint64_t gone) {
    AfileSearchAccelerator& image = cache.GetArchiveFileAccelerator();
    for (uint64_t id = 1; id <= kept + gone; ++id) ASSERT_FALSE(image.Add(id <= kept ? 11 : 13, id).IsError());
    ASSERT_FALSE(image.Flush().IsError());
}

TEST_F(FSViewCompactTest, FastCompactionFollowsTheConfiguredSaving) {
    CreateView();
    Populate(m_view);
    struct Case {
        const char* name;
        const char* minimum;  // null: no configuration key
        uint64_t kept, gone;
        int64_t correction;
        bool runs;
    };
    const Case cases[] = {
        {"29.9 below 30", "30", 700, 299, 0, false},
        {"30.0 at 30", "30", 699, 300, 0, true},
        {"no key", nullptr, 999, 0, 0, true},
        {"repeats above the removable count", "1", 900, 99, 150, false},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(Cache().GetArchiveFileAccelerator().ReCreate(ViewPath() + "/Accelerators").IsError());
        FillImageKeys(Cache(), c.kept, c.gone);
        Indexing::DbViewProps props;
        ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(ViewPath(), props).IsError());
        props.set_fast_compaction_correction(c.correction);
        ASSERT_FALSE(Utils::DumpDbViewPropsToDisk(ViewPath(), props).IsError());
        if (c.minimum != nullptr) {
            Utils::ConfigLoader::SetProperty(CONFIGID_FAST_COMPACTION_MIN_PERCENT_SAVING, c.minimum);
        } else {
            Utils::ConfigLoader::RemoveProperty(CONFIGID_FAST_COMPACTION_MIN_PERCENT_SAVING);
        }
        const std::string dest = Dest("fast" + std::to_string(run++));
        Utils::BitMappedValue valid = Bitmap({11, 12});
        bool remove = false;
        CKoError err = m_view.Compact(dest, valid, NoBits(), {}, remove, false);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_FALSE(remove);
        if (!c.runs) {
            EXPECT_TRUE(fs::is_empty(dest));
            continue;
        }
        EXPECT_EQ((std::set<std::string>{"DbViewProps.dat", "FSExtentTable.dat", "FSExtentTable.idx",
                                         "LocationTable.dat", "LocationTable.idx"}),
                  [&] {
                      std::set<std::string> files;
                      for (const auto& e : fs::directory_iterator(dest)) files.insert(e.path().filename().string());
                      return files;
                  }());
        Indexing::DbViewProps written;
        ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(dest, written).IsError());
        // Version 6's two dropped locations count once more.
        EXPECT_EQ(c.correction + 1, written.fast_compaction_correction());
        EXPECT_TRUE(written.case_sensitive());
        EXPECT_EQ(static_cast<uint32_t>('/'), written.path_delimiter());
    }
}

TEST_F(FSViewCompactTest, SavingsEstimateReadsTheImageKeys) {
    CreateView();
    FillImageKeys(Cache(), 6, 4);
    uint64_t removable = 7, total = 7;
    ASSERT_FALSE(m_view.EstimateSavingsOnCompaction(Bitmap({11}), removable, total, Utils::BitMappedValue()).IsError());
    EXPECT_EQ(4u, removable);
    EXPECT_EQ(10u, total);
    ASSERT_FALSE(m_view.EstimateSavingsOnCompaction(Bitmap({11, 13}), removable, total, Bitmap({11})).IsError());
    EXPECT_EQ(6u, removable);
}

TEST_F(FSViewCompactTest, AnUnreadablePropertiesFileStopsBeforeAnythingIsWritten) {
    CreateView();
    Populate(m_view);
    {
        std::ofstream damage(ViewPath() + "/DbViewProps.dat", std::ios::trunc);
        damage << "not a message";
    }
    Utils::BitMappedValue valid;
    bool changed = false;
    const std::string dest = Dest("unread");
    EXPECT_TRUE(m_view.Compact(dest, valid, NoBits(), {}, changed, true).IsError());
    EXPECT_TRUE(m_view.SplitTables(dest, valid, changed).IsError());
    EXPECT_TRUE(fs::is_empty(dest));
}

// ---- Full compaction ------------------------------------------------------------

TEST_F(FSViewCompactTest, FullCompactionRoundTrip) {
    AccelTest::ScopedAccelMaxMem lagging("1073741824");
    CreateView();
    Populate(m_view);
    ASSERT_FALSE(m_view.RebuildAllAccelerators().IsError());
    // A kept version whose keys are still in the write caches.
    AddVersion(m_view, {.versionId = 9, .nodeId = 10, .parentId = 2, .name = "one.txt", .modTime = 86400u * 30,
                        .appSize = 7, .afileId = 11, .orderBy = 9});
    ASSERT_FALSE(m_view.AddInAccelerators(9, "one.txt", 11, 2, 86400u * 30, 0, 7, 1, 0, false).IsError());
    // The source's "size" keys before it is damaged: what the rebuild in
    // the destination must give back.
    ASSERT_FALSE(Cache().GetSizeAccelerator().Flush().IsError());
    std::map<std::string, std::map<std::string, std::set<uint64_t>>> before;
    before["size"] = Entries(Cache().GetSizeAccelerator());
    // A damaged first block of "size": its compaction fails.
    {
        std::fstream ids(ViewPath() + "/Accelerators/size_docids.dat", std::ios::in | std::ios::out | std::ios::binary);
        ids.seekp(4);
        ids.write("\0\0\0\0", 4);
    }
    Utils::BitMappedValue valid = Bitmap({11, 12});
    const Utils::BitMappedValue excluded = Bitmap({12});
    const std::string dest = Dest("full");
    bool remove = false;
    CKoError err = m_view.Compact(dest, valid, excluded, {}, remove, true);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_FALSE(remove);
    Indexing::DbViewProps written;
    ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(dest, written).IsError());
    EXPECT_EQ(0, written.fast_compaction_correction());
    EXPECT_FALSE(fs::exists(dest + "/.dirty"));

    // The compaction flushed the source's write caches first.
    for (auto& [name, accelerator] : Nine(Cache())) {
        if (name != "size") before[name] = Entries(*accelerator);
    }
    bool carried = false;
    for (const auto& [key, ids] : before["mtime"]) carried = carried || ids.count(9) != 0;
    EXPECT_TRUE(carried);

    Complete(dest);
    FSView compacted;
    compacted.SetCommonView(&m_common);
    DbViewProps settings;
    err = compacted.Open(dest, settings, DBMODE_READ, nullptr);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // The kept versions' entries, and no others: the source's "image" also
    // files version 100 (its location record, filed by the rebuild), which
    // no version holds.
    const std::set<uint64_t> keptIds = {1, 3, 4, 5, 8, 9};
    const std::string afile13 = std::string(7, '\0') + '\x0d';
    EXPECT_EQ(1u, before["image"][afile13].count(100));
    for (auto& [name, accelerator] : Nine(*compacted.GetCache())) {
        SCOPED_TRACE(name);
        std::map<std::string, std::set<uint64_t>> expected;
        for (const auto& [key, ids] : before[name]) {
            for (uint64_t id : ids)
                if (keptIds.count(id) != 0) expected[key].insert(id);
        }
        EXPECT_EQ(expected, Entries(*accelerator));
    }
    // Every kept version is found by its GUID and under its node; no
    // dropped one is.
    for (uint64_t id = 1; id <= 9; ++id) {
        char guid[16] = {};
        memcpy(guid, &id, sizeof id);
        VersionTableCursor v = compacted.GetVersionTable().SearchByVersionGuid(guid, 16, TTableEqual);
        EXPECT_EQ(keptIds.count(id) != 0, v.IsOK()) << id;
    }
    EXPECT_TRUE(compacted.GetDirectoryTable().SearchByNodeId(2, TTableEqual).IsOK());
    EXPECT_TRUE(compacted.GetNodeTable().SearchByNodeId(14, TTableEqual).IsOK());
    EXPECT_FALSE(compacted.GetNodeTable().SearchByNodeId(15, TTableEqual).IsOK());
    EXPECT_FALSE(compacted.Close(true).IsError());
}

TEST_F(FSViewCompactTest, FullCompactionEndsEarlyWhenNothingOrEverythingIsKept) {
    CreateView();
    Populate(m_view);
    ASSERT_FALSE(m_view.RebuildAllAccelerators().IsError());
    struct Case {
        const char* name;
        Utils::BitMappedValue valid;
        bool removed;
        bool versionsWritten;
    };
    const Case cases[] = {
        {"no version kept", Bitmap({20}), true, false},
        {"no version left out", Bitmap({11, 12, 13}), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dest = Dest(c.name);
        Utils::BitMappedValue valid = c.valid;
        bool remove = false;
        CKoError err = m_view.Compact(dest, valid, NoBits(), {}, remove, true);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(c.removed, remove);
        EXPECT_EQ(c.versionsWritten, !ReadBack(dest).versions.empty());
        EXPECT_TRUE(fs::exists(dest + "/VersionTable.dat"));
        EXPECT_TRUE(fs::exists(dest + "/DbViewProps.dat"));
        EXPECT_FALSE(fs::exists(dest + "/StubTable.dat"));
        EXPECT_FALSE(fs::exists(dest + "/MetadataTable.dat"));
        EXPECT_FALSE(fs::exists(dest + "/Accelerators"));
    }
}

// A host that runs the accelerator step itself, after the copiers: the ids
// left are those of the versions the destination's version table holds.
// Keys under an id no version holds (as renumbering leaves them under an old
// id) stay behind with those of the dropped versions; a destination without
// a version table is refused.
TEST_F(FSViewCompactTest, TheAcceleratorStepAloneKeepsTheIdsOfTheDestinationsVersions) {
    CreateView();
    Populate(m_view);
    ASSERT_FALSE(m_view.RebuildAllAccelerators().IsError());
    ASSERT_FALSE(m_view.AddInAccelerators(50, "one.txt", 11, 2, 86400u * 11, 0, 1, 1, 0, false).IsError());
    Cache().SetLastVersionId(50);
    const Utils::BitMappedValue valid = Bitmap({11, 12}), excluded = Bitmap({12});
    const std::string dest = Dest("alone");
    ResultSet dropped, keptNodes;
    Indexing::DbViewProps props;
    uint64_t kept = 0;
    ASSERT_FALSE(CopyAll(dest, valid, excluded, dropped, keptNodes, props, kept).IsError());
    std::vector<std::string> failed;
    CKoError err = m_view.copyValidAccelerators(dest, dropped, valid, excluded, failed);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_TRUE(failed.empty());

    // The source holds 50 and, through the location record of a version that
    // does not exist, 100.
    std::set<uint64_t> held;
    for (auto& [name, accelerator] : Nine(Cache())) {
        for (const auto& [key, ids] : Entries(*accelerator)) held.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(1u, held.count(50));
    EXPECT_EQ(1u, held.count(100));
    std::set<uint64_t> versions;
    for (const auto& [id, unused] : ReadBack(dest).versions) versions.insert(id);
    FSViewCache written(dest);
    std::set<uint64_t> carried;
    for (auto& [name, accelerator] : Nine(written)) {
        accelerator->Initialize(FSViewCache::AcceleratorDirectory(dest));
        for (const auto& [key, ids] : Entries(*accelerator)) carried.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(versions, carried);

    err = m_view.copyValidAccelerators(Dest("no version table"), dropped, valid, excluded, failed);
    EXPECT_EQ(ErrorCode::kCopyLookupFailure, err.GetErrNo()) << err.AsString();
}

TEST_F(FSViewCompactTest, DisabledFileNameAcceleratorStaysOut) {
    DbViewProps settings;
    settings.fileNameAccelDisabled = true;
    CreateView(settings);
    Populate(m_view);
    ASSERT_FALSE(m_view.RebuildAllAccelerators().IsError());
    Utils::BitMappedValue valid = Bitmap({11, 12});
    bool remove = false;
    const std::string dest = Dest("nofname");
    CKoError err = m_view.Compact(dest, valid, Bitmap({12}), {}, remove, true);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dest + "/Accelerators")) {
        EXPECT_NE(0u, e.path().filename().string().rfind("fname", 0)) << e.path();
        ++files;
    }
    EXPECT_EQ(8u * 3, files);
}

TEST_F(FSViewCompactTest, GetCompactionSkipListLeavesTheListAlone) {
    CreateView();
    std::vector<std::string> list = {"x"};
    EXPECT_FALSE(m_view.GetCompactionSkipList(list).IsError());
    EXPECT_EQ(std::vector<std::string>{"x"}, list);
}

// ---- Split ------------------------------------------------------------------------

TEST_F(FSViewCompactTest, SplitCopiesTheSelectedArchiveFilesAndOpens) {
    CreateView({.caseSensitive = false, .pathDelimiter = '/'});
    Populate(m_view);
    ASSERT_FALSE(m_view.RebuildAllAccelerators().IsError());
    const std::string dest = Dest("split");
    bool empty = false;
    CKoError err = m_view.SplitTables(dest, Bitmap({11}), empty);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_FALSE(empty);
    const Written w = ReadBack(dest);
    EXPECT_EQ((std::set<uint64_t>{1, 5, 8}), [&] {
        std::set<uint64_t> ids;
        for (const auto& [id, unused] : w.versions) ids.insert(id);
        return ids;
    }());
    EXPECT_EQ((std::set<std::pair<uint64_t, uint32_t>>{{5, 11}}), w.locations);
    EXPECT_EQ(std::set<uint64_t>{1}, w.stubs);
    Indexing::DbViewProps props;
    ASSERT_FALSE(Utils::ReadDbViewPropsFromDisk(dest, props).IsError());
    EXPECT_EQ(2u, props.view_version());
    EXPECT_EQ(0, props.fast_compaction_correction());
    EXPECT_FALSE(props.case_sensitive());

    Complete(dest);
    FSView split;
    split.SetCommonView(&m_common);
    DbViewProps settings{.caseSensitive = false, .pathDelimiter = '/'};
    err = split.Open(dest, settings, DBMODE_WRITE, nullptr);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    for (auto& [name, accelerator] : Nine(*split.GetCache())) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::exists(dest + "/Accelerators/" + name + "_docids.dat"));
        for (const auto& [key, ids] : Entries(*accelerator)) {
            for (uint64_t id : ids) EXPECT_TRUE(id == 1 || id == 5 || id == 8) << id;
        }
    }
    // "image" holds each kept version under its own archive file and its
    // locations'.
    const auto image = Entries(split.GetCache()->GetArchiveFileAccelerator());
    EXPECT_FALSE(image.empty());
    EXPECT_FALSE(split.Close(true).IsError());

    // Archive files that hold nothing.
    const std::string none = Dest("split-none");
    empty = false;
    ASSERT_FALSE(m_view.SplitTables(none, Bitmap({20}), empty).IsError());
    EXPECT_TRUE(empty);
    EXPECT_FALSE(fs::exists(none + "/StubTable.dat"));
    EXPECT_FALSE(fs::exists(none + "/Accelerators"));
}


// ---- Generated jobs -------------------------------------------------------------

// Three generated jobs, one per image and archive file, ingested as the host
// does (node walk, then each version under its node lock, metadata with it).
// Archive file 12 is no longer valid and the exclusion bitmap is empty: the
// full compaction keeps jobs 1 and 3 whole and drops job 2, and so does a
// split of archive files 11 and 13. Each destination, completed and opened,
// finds every kept item by its version GUID and path, holds the source's
// accelerator entries without the dropped ids, and gives the consistency
// rules nothing to report.
TEST_F(FSViewCompactTest, GeneratedJobsCompactAndSplit) {
    CreateView();
    BackupJobInfo backup;
    backup.SetAppGUID("a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3");
    m_view.SetJobInfo(&backup);
    std::vector<FSJobItem> items[4];
    for (uint32_t image = 1; image <= 3; ++image) {
        items[image] = PlayJob(image);
        ASSERT_FALSE(items[image].empty());
    }
    m_view.SetJobInfo(nullptr);
    ASSERT_FALSE(Cache().Flush().IsError());
    std::set<uint64_t> dropped;
    uint64_t withMetadata = 0;
    ReadTable<VersionTable>(ViewPath() + "/VersionTable", [&](VersionTableCursor& c) {
        if (c.GetAfileId() == AfileOf(2)) dropped.insert(c.GetVersionId());
        withMetadata += (c.GetIdxFlags() & (1u << VersionIdxFlag::HAS_METADATA)) != 0;
    });
    ASSERT_EQ(items[2].size(), dropped.size());
    ASSERT_GT(withMetadata, 0u);
    std::map<std::string, std::map<std::string, std::set<uint64_t>>> expected;
    for (auto& [name, accelerator] : Nine(Cache())) {
        for (const auto& [key, ids] : Entries(*accelerator)) {
            for (uint64_t id : ids)
                if (dropped.count(id) == 0) expected[name][key].insert(id);
        }
    }
    EXPECT_FALSE(expected["fname"].empty());
    EXPECT_FALSE(expected["prefixnumkeys"].empty()) << "the jobs' metadata gave no keys";

    Utils::BitMappedValue valid = Bitmap({AfileOf(1), AfileOf(3)});
    const std::string full = Dest("generated-full");
    bool remove = false;
    CKoError err = m_view.Compact(full, valid, Utils::BitMappedValue(), {}, remove, true);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    const std::string split = Dest("generated-split");
    bool empty = false;
    err = m_view.SplitTables(split, valid, empty);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    ASSERT_FALSE(empty);

    for (const std::string& dest : {full, split}) {
        SCOPED_TRACE(dest);
        Complete(dest);
        FSView result;
        result.SetCommonView(&m_common);
        DbViewProps settings;
        err = result.Open(dest, settings, DBMODE_READ, nullptr);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        for (uint32_t image = 1; image <= 3; ++image) {
            for (const FSJobItem& it : items[image]) {
                std::string guid(16, '\0');
                ASSERT_TRUE(Utils::md5_str_to_bytes(it.versionGuid, guid.data()));
                VersionTableCursor v = result.GetVersionTable().SearchByVersionGuid(guid.data(), 16, TTableEqual);
                ASSERT_EQ(image != 2, v.IsOK()) << it.path;
                if (image == 2) continue;
                const bool metadata = result.GetMetaDataTable().SearchByVersionId(v.GetVersionId(), TTableEqual).IsOK();
                EXPECT_EQ(it.hasMetadata, metadata) << it.path;
                NodeTableCursor node = result.GetNodeTable().SearchByObjectGuid(
                    ObjectGuidBytes(it.path, false).data(), 16, TTableEqual);
                ASSERT_TRUE(node.IsOK()) << it.path;
                EXPECT_EQ(node.GetNodeId(), v.GetNodeId()) << it.path;
                if (it.isDirectory) {
                    EXPECT_EQ(v.GetNodeId(), result.DirectoryExists(it.path)) << it.path;
                }
            }
        }
        for (auto& [name, accelerator] : Nine(*result.GetCache())) {
            SCOPED_TRACE(name);
            EXPECT_EQ(expected[name], Entries(*accelerator));
        }
        FSViewValidator validator(&result);
        ASSERT_FALSE(validator.Validate().IsError());
        for (const auto& [table, findings] : validator.GetResults()) {
            for (const auto& finding : findings) {
                ADD_FAILURE() << finding.GetRuleName() << ": " << finding.GetResultMessage();
            }
        }
        EXPECT_FALSE(result.Close(true).IsError());
    }
}

// Out-of-order renumbering leaves a version's keys under its old id, which
// no version holds any more; a full compaction drops them with the ids of
// the versions it drops. Here it keeps only the full job, whose ids lie
// below every old id, so the view opened on its result draws the old ids
// again, for the versions of a second sequence: a key left under an old id
// would then answer a new version. The compacted accelerators hold kept ids
// only, and every search for a name, folder or extension of the first
// sequence answers only versions that fit it.
TEST_F(FSViewCompactTest, RenumberedVersionsOldIdsAnswerForNoNewVersion) {
    AccelTest::ScopedAccelMaxMem cached("67108864");
    CreateView();
    FSSequenceOptions options = SequenceBelowVolume(12, 240, ImageStart(3) + 86400);
    options.job.seed = 52;
    options.changedShare = 0.2;
    const FSJobSequenceGenerator first(options);
    PlaySequence(first, 4, 7);
    if (HasFatalFailure()) return;
    const std::map<uint64_t, std::set<std::string>> oldIds = IdsBeside(VersionIds());
    ASSERT_GE(oldIds.size(), 20u) << "too few renumbered versions";

    Utils::BitMappedValue valid = Bitmap({AfileOf(4)});
    const std::string dest = Dest("full-job");
    bool remove = false;
    CKoError err = m_view.Compact(dest, valid, Utils::BitMappedValue(), {}, remove, true);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    std::set<uint64_t> kept;
    for (const auto& [id, unused] : ReadBack(dest).versions) kept.insert(id);
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(*kept.rbegin(), oldIds.begin()->first) << "the old ids must lie above every kept version";
    Complete(dest);
    PutInPlace(dest);
    if (HasFatalFailure()) return;
    for (const auto& [id, names] : IdsBeside(kept)) {
        ADD_FAILURE() << "id " << id << " of no kept version in " << *names.begin() << " and "
                      << names.size() - 1 << " more";
    }

    options.job.top = "/vol/second";
    options.job.seed = 53;
    options.job.backupTime = ImageStart(3) + 30 * 86400;
    options.outOfOrderJob = false;
    const FSJobSequenceGenerator second(options);
    PlaySequence(second, 4 + first.JobCount(), 8);
    if (HasFatalFailure()) return;
    const std::set<uint64_t> now = VersionIds();
    size_t reused = 0;
    for (const auto& [id, unused] : oldIds) reused += now.count(id);
    ASSERT_GT(reused * 2, oldIds.size()) << "the second sequence must draw the old ids again";

    FSViewSearch search(&m_view);
    auto nameOf = [&](VersionTableCursor& v) -> std::string {
        if (v.GetNameId() == 0) return {};
        SIMetaDataTableCursor c = m_common.GetSIMetaDataTable()->SearchById(v.GetNameId(), TTableEqual);
        return c.IsOK() ? c.GetValue() : "";
    };
    auto tokens = [](SearchAccelerator& accelerator, const std::string& text) {
        std::vector<std::string> all;
        accelerator.Tokenize(text.c_str(), all);
        return std::set<std::string>(all.begin(), all.end());
    };
    auto within = [](const std::set<std::string>& some, const std::set<std::string>& all) {
        return std::includes(all.begin(), all.end(), some.begin(), some.end());
    };
    struct Query {
        std::string text;
        std::function<bool(VersionTableCursor&)> fits;
    };
    std::vector<Query> queries;
    std::set<std::string> names, folders, extensions;
    for (const auto& [guid, m] : first.Model().Versions()) {
        names.insert(m.baseName);
        const size_t dot = m.baseName.rfind('.');
        if (m.kind == FSItemKind::Folder) {
            folders.insert(m.path);
        } else if (dot != std::string::npos) {
            extensions.insert(m.baseName.substr(dot + 1));
        }
    }
    SearchAccelerator& fname = Cache().GetFileNameAccelerator();
    SearchAccelerator& extn = Cache().GetExtensionAccelerator();
    for (const std::string& name : names) {
        queries.push_back({"filename:" + name, [&, want = tokens(fname, name)](VersionTableCursor& v) {
                               return within(want, tokens(fname, nameOf(v)));
                           }});
    }
    for (const std::string& folder : folders) {
        queries.push_back({"parent:" + folder, [&, node = m_view.DirectoryExists(folder)](VersionTableCursor& v) {
                               return v.GetParentId() == node;
                           }});
    }
    for (const std::string& extension : extensions) {
        queries.push_back({"ext:" + extension, [&, want = tokens(extn, extension)](VersionTableCursor& v) {
                               const std::string name = nameOf(v);
                               const size_t dot = name.rfind('.');
                               return !FSView::IsFolder(v) && dot != std::string::npos &&
                                      within(want, tokens(extn, name.substr(dot + 1)));
                           }});
    }
    size_t answers = 0, wrong = 0;
    for (const Query& q : queries) {
        ResultSet result;
        QueryParser parser(q.text);
        std::unique_ptr<QExpression> tree = parser.QParse(0);
        err = search.Evaluate(tree.get(), result, nullptr);
        ASSERT_FALSE(err.IsError()) << q.text << ": " << err.AsString();
        (void)result.ForEachId([&](uint64_t id) {
            // An id that no version holds reads back as nothing.
            VersionTableCursor v = m_view.GetVersionTable().SearchByVersionId(id, TTableEqual);
            if (!v.IsOK()) return true;
            ++answers;
            if (!q.fits(v) && ++wrong <= 5) {
                ADD_FAILURE() << q.text << " answers version " << id << " [" << nameOf(v) << "] under folder node "
                              << v.GetParentId();
            }
            return true;
        });
    }
    EXPECT_EQ(0u, wrong) << "of " << answers << " answers to " << queries.size() << " searches";
    EXPECT_GT(answers, queries.size());
}

// A host's round: a job, searches, a flush, a full compaction into a scratch
// directory, completed and put in place of the view (the old directory's
// files let go of and removed), and the view opened again. Once every view is
// closed, no descriptor holds a removed file, and the process holds no more
// descriptors than after the first round: what stays open is the store's idle
// environments of the files that still exist.
TEST_F(FSViewCompactTest, CompactionAndSwapRoundsLeaveNoDescriptorBehind) {
    CreateView();
    BackupJobInfo backup;
    backup.SetAppGUID("a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3");
    auto* jobs = static_cast<CommonViewCache*>(m_common.GetCache());
    auto search = [&] {
        for (auto& [name, accelerator] : Nine(Cache())) (void)Entries(*accelerator);
    };
    std::vector<size_t> descriptors;
    for (uint32_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Each round adds the next job and drops the one before.
        const uint32_t image = round + 1;
        if (image > 3) {
            char guid[16];
            memset(guid, 0xA0 + static_cast<int>(image), sizeof guid);
            m_common.GetImageTable()->GetWriter()->SetValues(0, 0x4, image, 100 + image, ImageStart(image),
                                                             ImageStart(image) + 60, guid, 7);
            ASSERT_EQ(0, m_common.GetImageTable()->AddRecord());
            m_common.GetArchiveFileTable()->GetWriter()->SetValues(0, AfileOf(image), 100 * image, 0, 0, 0, 7, image, 0);
            ASSERT_EQ(0, m_common.GetArchiveFileTable()->AddRecord());
            jobs->SetLastImageId(image);
            jobs->SetLastAfileId(AfileOf(image));
        }
        m_view.SetJobInfo(&backup);
        if (round == 1) {
            ASSERT_FALSE(PlayJob(1).empty());
        }
        ASSERT_FALSE(PlayJob(image).empty());
        m_view.SetJobInfo(nullptr);
        search();
        ASSERT_FALSE(Cache().Flush().IsError());
        search();

        const std::string dest = Dest("compacted");
        Utils::BitMappedValue valid;
        valid.reset(64);
        for (uint32_t kept = 1; kept <= image; ++kept)
            if (kept != image - 1) valid.setId(AfileOf(kept));
        bool remove = false;
        CKoError err = m_view.Compact(dest, valid, Utils::BitMappedValue(), {}, remove, true);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        ASSERT_FALSE(remove);
        ASSERT_TRUE(fs::exists(dest + "/Accelerators/fname_terms.idx"));
        Complete(dest);
        search();
        PutInPlace(dest);
        if (HasFatalFailure()) return;
        search();
        ASSERT_FALSE(m_view.Close(true).IsError());
        ASSERT_FALSE(m_common.Close(true).IsError());
        EXPECT_EQ(std::vector<std::string>(), RemovedFilesHeldOpen(m_dir.path()));
        descriptors.push_back(OpenDescriptorTargets().size());
        DbViewProps settings;
        ASSERT_FALSE(m_common.Open(m_dir.file("common"), settings, DBMODE_WRITE, nullptr).IsError());
        jobs = static_cast<CommonViewCache*>(m_common.GetCache());
        ASSERT_FALSE(m_view.Open(ViewPath(), settings, DBMODE_WRITE, nullptr).IsError());
    }
    for (size_t after : descriptors) EXPECT_LE(after, descriptors.front()) << "descriptors after each round";
}

}  // namespace
}  // namespace I2
