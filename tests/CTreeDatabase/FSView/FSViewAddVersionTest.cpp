// Version ingestion: the version record an item leaves, placeholders filled
// in place, and the duplicate policy for a version GUID already stored.
#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewSearchTestUtil.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/PathUtil.h"
#include "platform/idxsrvutil/BackupJobInfo.h"

namespace I2::Test {
namespace {

constexpr uint32_t Bit(uint32_t n) { return 1u << n; }
constexpr uint16_t IdxBit(uint32_t n) { return static_cast<uint16_t>(1u << n); }
constexpr char kAppGuid[] = "a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3";

// A GUID text of 32 digits from a small number.
std::string Guid(uint32_t n) {
    char text[33];
    snprintf(text, sizeof text, "%032x", n);
    return text;
}
std::string Bytes(const std::string& text) {
    std::string bytes(16, '\0');
    EXPECT_TRUE(Utils::md5_str_to_bytes(text, bytes.data()));
    return bytes;
}

struct ItemSpec {
    std::string path = "/d/f.txt";
    std::string guid;          // "-" : no GUID field
    uint32_t flags = 0;
    uint64_t orderBy = 1000;
    uint64_t appSize = 300;
    uint64_t mtime = 5000;
    uint64_t offset = 40;
};

Indexing::IdxItem MakeItem(const ItemSpec& s) {
    Indexing::IdxItem item;
    Indexing::FSItem* fs = item.mutable_fs_item();
    fs->set_path(s.path);
    if (s.guid != "-") fs->set_version_guid(s.guid);
    fs->set_flags(s.flags);
    fs->set_order_by(static_cast<int64_t>(s.orderBy));
    fs->set_app_size(static_cast<int64_t>(s.appSize));
    fs->set_size_on_disk(static_cast<int64_t>(s.appSize));
    fs->set_mtime(static_cast<int64_t>(s.mtime));
    fs->set_data_offset(static_cast<int64_t>(s.offset));
    return item;
}

class FSViewAddVersionTest : public FSViewFixture {
public:
    void SetUp() override {
        FSViewFixture::SetUp();
        CreateView();
        m_job.SetAppGUID(kAppGuid);
        m_view.SetJobInfo(&m_job);
    }
    void TearDown() override {
        m_view.SetJobInfo(nullptr);
        FSViewFixture::TearDown();
    }
    CKoError Add(Indexing::IdxItem& item, uint32_t node, uint32_t image = 2, bool setIdxBit3 = false,
                 bool rules = false, uint32_t parent = 3) {
        return m_view.AddVersionWithNodeLock(image, AfileOf(image), node, parent, "f.txt", &item, setIdxBit3, rules,
                                             false);
    }
    VersionTableCursor ByGuid(const std::string& text) {
        const std::string bytes = Bytes(text);
        return m_view.GetVersionTable().SearchByVersionGuid(bytes.data(), 16, TTableEqual);
    }
    // A stored version with a GUID text of our choice.
    // afile 0: the archive file of the birth image.
    void Stored(uint64_t id, uint32_t node, const std::string& guidText, uint32_t flags, uint16_t idxFlags = 0,
                uint32_t birth = 1, uint64_t appSize = 300, uint64_t mtime = 5000, uint32_t afile = 0) {
        const std::string bytes = Bytes(guidText);
        m_view.GetVersionTable().GetWriter()->SetValues(idxFlags, NameId("f.txt"), birth, 0, node, 9, id, 500,
                                                         appSize, appSize, mtime, 0, flags,
                                                         afile != 0 ? afile : AfileOf(birth), 7, bytes.data());
        ASSERT_EQ(0, m_view.GetVersionTable().AddRecord());
        if (Cache().GetLastVersionId() < id) Cache().SetLastVersionId(id);
    }
    size_t VersionsOf(uint32_t node) {
        size_t n = 0;
        for (VersionTableCursor c = m_view.GetVersionTable().SearchByNodeOrderBy(node, 0, TTableGreaterOrEqual);
             c.IsOK() && c.GetNodeId() == node; c++) {
            ++n;
        }
        return n;
    }
    std::vector<std::pair<uint32_t, uint16_t>> Locations(uint64_t versionId) {
        std::vector<std::pair<uint32_t, uint16_t>> all;
        for (LocationTableCursor c = m_view.GetLocationTable().SearchByVersionAfileOffset(versionId, 0, 0,
                                                                                          TTableGreaterOrEqual);
             c.IsOK() && c.GetVersionId() == versionId; c++) {
            all.emplace_back(c.GetAfileId(), c.GetFlags());
        }
        return all;
    }

    BackupJobInfo m_job;
};

// ---- The version record ----

TEST_F(FSViewAddVersionTest, TheRecordAnItemLeaves) {
    struct Case {
        const char* name;
        ItemSpec item;
        bool withMetadataMarker = false;  // deleted-in-job marker
        int code = 0;                      // expected error code, 0 for success
        uint32_t flags = 0;                // expected record flags
        uint16_t idxFlags = 0;
        uint32_t death = 0;
    };
    const Case cases[] = {
        {"plain GUID", {.guid = Guid(1)}},
        {"\"mirn_\" GUID: the same bytes, flag 18", {.guid = "mirn_" + Guid(2)}, false, 0, Bit(18)},
        {"\"mirn_\" inside the text is no prefix", {.guid = "x" + std::string("mirn_") + Guid(3)}, false, 22},
        {"no GUID field", {.guid = "-"}, false, 1001},
        {"a GUID text that is no GUID", {.guid = "zz"}, false, 22},
        {"deleted in this job", {.guid = Guid(4)}, true, 0, Bit(6), IdxBit(4), 2},
    };
    uint32_t node = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++node;
        Indexing::IdxItem item = MakeItem(c.item);
        if (c.withMetadataMarker) item.mutable_metadata()->mutable_stub_and_deletion()->set_deleted_in_job(true);
        const uint64_t lastId = Cache().GetLastVersionId();
        CKoError err = Add(item, node);
        if (c.code != 0) {
            EXPECT_EQ(c.code, err.GetErrNo());
            EXPECT_EQ(0u, VersionsOf(node));
            EXPECT_EQ(lastId, Cache().GetLastVersionId());
            continue;
        }
        ASSERT_FALSE(err.IsError()) << err.AsString();
        std::string digits = c.item.guid;
        StripMirnPrefix(digits);
        VersionTableCursor v = ByGuid(digits);
        ASSERT_TRUE(v.IsOK());
        EXPECT_EQ(node, v.GetNodeId());
        EXPECT_EQ(c.flags, v.GetFlags());
        EXPECT_EQ(c.idxFlags, v.GetIdxFlags());
        EXPECT_EQ(c.death, v.GetDeathImage());
        EXPECT_EQ(2u, v.GetBirthImage());
        EXPECT_EQ(AfileOf(2), v.GetAfileId());
        EXPECT_EQ(40u, v.GetOffset());
        EXPECT_EQ(lastId + 1, v.GetVersionId());
    }
}

// Items as a host sends them: the node (with the parent walk), then the
// version. What the index keeps unsigned or as C text is refused with 22 by
// the call that meets it, before it writes anything; what a file system can
// hold is stored.
TEST_F(FSViewAddVersionTest, ItemsAHostMustNotSend) {
    using Change = std::function<void(Indexing::FSItem&)>;
    struct Case {
        const char* name;
        std::string path;  // also the item's path field unless `change` sets it
        Change change;     // null: a good item
        int code;          // 0: stored
    };
    const std::string nul("a\0b", 3);
    const Case cases[] = {
        {"negative size", "/d/f1", [](Indexing::FSItem& f) { f.set_app_size(-1); }, 22},
        {"negative size on disk", "/d/f2", [](Indexing::FSItem& f) { f.set_size_on_disk(-1); }, 22},
        {"negative offset", "/d/f3", [](Indexing::FSItem& f) { f.set_data_offset(-1); }, 22},
        {"NUL in the path", "/d/" + nul, nullptr, 22},
        {"NUL in the parent path", "/" + nul + "/f", nullptr, 22},
        {"NUL in the item's path field", "/d/f4", [&](Indexing::FSItem& f) { f.set_path("/d/" + nul); }, 22},
        {"a long name", "/d/" + std::string(1000, 'n'), nullptr, 0},
        {"a name that is no UTF-8", "/d/\xff\xfe.txt", nullptr, 0},
        {"a name \"..\"", "/d/..", nullptr, 0},
        {"a parent not yet known", "/new/deeper/f", nullptr, 0},
        {"a time before 1970", "/d/old", [](Indexing::FSItem& f) { f.set_mtime(-3 * 86400); }, 0},
    };
    auto counts = [&] {
        return std::vector<uint64_t>{m_view.GetNodeTable().GetRecordCount(),
                                     m_view.GetDirectoryTable().GetRecordCount(),
                                     m_view.GetVersionTable().GetRecordCount(),
                                     m_common.GetSIMetaDataTable()->GetRecordCount()};
    };
    uint32_t n = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string guid = Guid(++n);
        Indexing::IdxItem item = MakeItem({.path = c.path, .guid = guid});
        if (c.change) c.change(*item.mutable_fs_item());
        std::string path = c.path, parentPath, baseName, objectGuid, parentGuid;
        Utils::SplitParentBaseName(path, '/', parentPath, baseName);
        GetObjectGuid(path, false, '/', objectGuid);
        GetObjectGuid(parentPath, false, '/', parentGuid);
        uint32_t node = 0, parent = 0;
        bool isNew = false;
        std::vector<uint64_t> before = counts();
        CKoError err = m_view.AddNode(2, AfileOf(2), 1000, path, parentPath, baseName, objectGuid, parentGuid, '/',
                                      true, false, node, parent, isNew);
        if (err.IsError()) {
            EXPECT_EQ(c.code, err.GetErrNo()) << err.AsString();
            EXPECT_EQ(before, counts());
            continue;
        }
        before = counts();
        err = m_view.AddVersionWithNodeLock(2, AfileOf(2), node, parent, baseName, &item, false, false, false);
        if (c.code != 0) {
            EXPECT_EQ(c.code, err.GetErrNo()) << err.AsString();
            EXPECT_EQ(before, counts());
            continue;
        }
        ASSERT_FALSE(err.IsError()) << err.AsString();
        VersionTableCursor v = ByGuid(guid);
        ASSERT_TRUE(v.IsOK());
        EXPECT_EQ(node, v.GetNodeId());
        EXPECT_EQ(parent, v.GetParentId());
        EXPECT_EQ(item.fs_item().mtime(), static_cast<int64_t>(v.GetModTime()));
    }
    EXPECT_NE(0u, m_view.DirectoryExists("/new/deeper"));
    EXPECT_NE(0u, m_view.DirectoryExists("/new"));
}

// Items the add refuses, each where the refusal used to come only after
// something was written: the version record, a filled placeholder, a shifted
// stored version, a stub or metadata record, keys, the name in the job
// view's dictionary, a drawn id, the marker. A refused item leaves all of it
// as it was, and so the folder tree and the job; the item made sound then
// goes in. The duplicate policy decides on the stored version that the add
// meets: what it refuses keeps the marker, the name and the id the add
// took, and no more.
TEST_F(FSViewAddVersionTest, ARefusedItemWritesNothing) {
    using Change = std::function<void(Indexing::IdxItem&)>;
    using Before = std::function<void(uint32_t node, const std::string& guid)>;
    constexpr NODETYPE kParent = 3;
    struct Case {
        const char* name;
        uint32_t flags;
        Change refused;           // makes the item refused
        Change sound;             // makes it sound instead (null: as built)
        int code;
        Before before = nullptr;  // what the view holds before the item comes
        NODETYPE parent = kParent;
        bool noJob = false;
        bool policy = false;      // refused by the duplicate policy
    };
    auto stubOf = [](const std::string& dataGuid) {
        return [dataGuid](Indexing::IdxItem& i) {
            i.mutable_metadata()->mutable_stub_and_deletion()->set_data_version_guid(dataGuid);
        };
    };
    auto security = [](const std::string& text) {
        return [text](Indexing::IdxItem& i) { i.mutable_metadata()->mutable_security()->set_descriptor_text(text); };
    };
    auto owner = [](const std::string& user, const std::string& group) {
        return [user, group](Indexing::IdxItem& i) {
            auto* o = i.mutable_metadata()->mutable_owner()->mutable_owner_and_times();
            o->set_user_name(user);
            o->set_group_name(group);
        };
    };
    auto linkTo = [](const std::string& head) {
        return [head](Indexing::IdxItem& i) { i.mutable_fs_item()->set_link_info(head); };
    };
    auto fileId = [](int64_t id) {
        return [id](Indexing::IdxItem& i) { i.mutable_metadata()->mutable_file_identity()->set_file_id(id); };
    };
    // Heads of hard links: one in the item's archive file, one elsewhere
    // (stored by the first case that links).
    const std::string headHere = Guid(7001), headElsewhere = Guid(7002);
    auto heads = [&](uint32_t node, const std::string&) {
        Stored(7001, node + 1, headHere, 0, 0, 2);
        Stored(7002, node + 2, headElsewhere, 0, 0, 1);
    };
    const std::string nul("S-1\0-0", 6);
    const Case cases[] = {
        {"a stub without metadata", Bit(9), nullptr, stubOf(Guid(9000)), 1001},
        {"a stub whose metadata has no stub information", Bit(9), owner("ann", "staff"), stubOf(Guid(9000)), 1001},
        {"a stub whose data version is no GUID", Bit(9), stubOf("not-a-guid"), stubOf("mirn_" + Guid(9000)), 1001},
        {"a stub without stub information, stored before from another archive file", Bit(9), nullptr,
         stubOf(Guid(9000)), 1001,
         [&](uint32_t node, const std::string& guid) {
             Stored(7100, node, guid, Bit(9), 0, 1);
             AddStub(m_view, 7100);
         }},
        {"a security text cut short", 0, security("A<S-1-5-21-7|2032127"), security("A<S-1-5-21-7|2032127>"), 1001},
        {"a security entry typed '?'", 0, security("A<S-1-1-0|1>?<S-1-5-7|1>"), security("A<S-1-1-0|1>D<S-1-5-7|1>"),
         1001},
        {"a SID with a NUL byte", 0, security("A<" + nul + "|1>"), security("A<S-1-0|1>"), 1001},
        {"an owner name with a NUL byte", 0, owner(std::string("an\0n", 4), "staff"), owner("ann", "staff"), 1001},
        {"a group name with a NUL byte", 0, owner("ann", std::string("st\0ff", 5)), owner("ann", "staff"), 1001},
        {"extents without job information", Bit(28), nullptr, nullptr, 22, nullptr, kParent, true},
        {"a folder filling its placeholder, with a security text cut short", Bit(0), security("D<S-1-1-0|1"),
         security("D<S-1-1-0|1>"), 1001,
         [&](uint32_t node, const std::string&) { Stored(7200, node, Guid(7200), Bit(0), IdxBit(5), 2); }},
        {"no version GUID", 0, [](Indexing::IdxItem& i) { i.mutable_fs_item()->clear_version_guid(); }, nullptr,
         1001},
        {"a version GUID that is no GUID", 0,
         [](Indexing::IdxItem& i) { i.mutable_fs_item()->set_version_guid("zz"); }, nullptr, 22},
        {"a hard link to a head the view does not hold", Bit(3), linkTo(Guid(7003)), linkTo(headHere), 1001, heads},
        {"a hard link to a head without a copy in the item's archive file", Bit(3), linkTo(headElsewhere),
         linkTo(headHere), 1001},
        {"a parent the job's folder tree does not hold", 0, nullptr, nullptr, 22, nullptr, 77},
        {"a stored version met with another file id, its parent not in the job's folder tree", 0, fileId(222),
         fileId(111), 22,
         [&](uint32_t node, const std::string& guid) {
             Stored(7300, node, guid, 0, IdxBit(4), 1);  // under parent 9
             IdxMetadata::IdxMetaData stored;
             stored.mutable_file_identity()->set_file_id(111);
             AddMetadata(m_view, 7300, stored);
         },
         kParent, false, true},
    };

    // Every record of the view and of the job view's dictionary.
    auto records = [&] {
        std::map<std::string, std::vector<std::string>> all;
        std::vector<std::pair<std::string, CTreeTableBase*>> tables = {{"dictionary", m_common.GetSIMetaDataTable()}};
        for (const char* name : {"NodeTable", "DirectoryTable", "VersionTable", "LocationTable", "MetadataTable",
                                 "StubTable", "FSExtentTable"}) {
            CTreeTableBase* table = nullptr;
            EXPECT_FALSE(m_view.GetTableRef(name, &table).IsError()) << name;
            tables.emplace_back(name, table);
        }
        for (auto& [name, table] : tables) {
            auto& rows = all[name];
            CTreeCursorBase c = table->BaseScan(TCursorForward);
            for (; c.IsOK(); c++) rows.push_back(c.ToString());
            EXPECT_EQ(static_cast<uint32_t>(TTableNoRecord), c.GetErrorCode()) << name;
        }
        return all;
    };
    // The parent's record in the job's folder tree.
    auto tree = [&] {
        DirTree* t = nullptr;
        EXPECT_FALSE(Cache().GetDirTreeCache().GetTree(2, t, false).IsError());
        DirTree::DirTreeRecord* r = t == nullptr ? nullptr : t->FindDirTreeRecordUnSafe(kParent);
        return r == nullptr ? std::string("none")
                            : std::to_string(r->GetSize()) + (r->ShouldBringInImage() ? " bring-in" : "") +
                                  (r->ShouldReviveIfDeleted() ? " revive" : "");
    };
    auto keys = [&] {
        std::map<std::string, std::map<std::string, std::set<uint64_t>>> all;
        for (auto& [name, accelerator] : Nine(Cache())) all[name] = Entries(*accelerator);
        return all;
    };
    ASSERT_FALSE(Cache().GetDirTreeCache().AddNode(2, kParent, 0, true).IsError());
    const std::string marker = ViewPath() + "/.dirty";

    uint32_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const uint32_t node = 600 + 10 * n;
        const std::string guid = Guid(600 + n);
        const std::string name = "refused" + std::to_string(n) + ".txt";
        if (c.before) c.before(node, guid);
        ASSERT_FALSE(m_view.FlushAccelerators().IsError());
        ASSERT_FALSE(Exists(marker));

        const auto recordsBefore = records();
        const auto keysBefore = keys();
        const std::string treeBefore = tree();
        const uint64_t lastId = Cache().GetLastVersionId();
        const bool largeFile = m_job.IsLargeFileBackup();
        Indexing::IdxItem item = MakeItem({.path = "/d/" + name, .guid = guid, .flags = c.flags});
        if (c.refused) c.refused(item);
        if (c.noJob) m_view.SetJobInfo(nullptr);
        CKoError err =
            m_view.AddVersionWithNodeLock(2, AfileOf(2), node, c.parent, name, &item, false, false, false);
        m_view.SetJobInfo(&m_job);
        EXPECT_EQ(c.code, err.GetErrNo()) << err.AsString();
        auto recordsAfter = records();
        if (c.policy) {
            EXPECT_EQ(recordsBefore.at("dictionary").size() + 1, recordsAfter.at("dictionary").size());
            recordsAfter["dictionary"].pop_back();
            EXPECT_EQ(lastId + 1, Cache().GetLastVersionId());
        } else {
            EXPECT_FALSE(Exists(marker));
            EXPECT_EQ(lastId, Cache().GetLastVersionId());
        }
        EXPECT_EQ(recordsBefore, recordsAfter);
        EXPECT_EQ(treeBefore, tree());
        EXPECT_EQ(largeFile, m_job.IsLargeFileBackup());
        ASSERT_FALSE(m_view.FlushAccelerators().IsError());
        EXPECT_EQ(keysBefore, keys());

        Indexing::IdxItem sound = MakeItem({.path = "/d/" + name, .guid = guid, .flags = c.flags});
        if (c.sound) c.sound(sound);
        err = m_view.AddVersionWithNodeLock(2, AfileOf(2), node, kParent, name, &sound, false, false, false);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        VersionTableCursor v = ByGuid(guid);
        ASSERT_TRUE(v.IsOK());
        EXPECT_EQ(node, v.GetNodeId());
        EXPECT_EQ(AfileOf(2), v.GetAfileId());
    }
}

// Times before 1970 are kept as they came and searched as 1970 itself, the
// earliest time a query can name: not lost, and not filed at the far end.
TEST_F(FSViewAddVersionTest, TimesBefore1970AreSearchedAsTheEpoch) {
    Indexing::IdxItem item = MakeItem({.guid = Guid(300)});
    item.mutable_fs_item()->set_mtime(-3 * 86400);
    auto* times = item.mutable_metadata()->mutable_owner()->mutable_owner_and_times();
    times->set_creation_time(-86400);
    times->set_access_time(-5);
    ASSERT_FALSE(Add(item, 300).IsError());
    const uint64_t id = ByGuid(Guid(300)).GetVersionId();
    ASSERT_NE(0u, id);
    FSViewSearch search(&m_view);
    auto found = [&](const std::string& query) {
        ResultSet result;
        CKoError err = RunQuery(search, query, result);
        EXPECT_FALSE(err.IsError()) << query << ": " << err.AsString();
        return result.IsPresent(id);
    };
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "in the write caches" : "flushed");
        EXPECT_TRUE(found("mtime:0"));
        EXPECT_TRUE(found("mtime:[0 TO 100]"));
        EXPECT_TRUE(found("mtime:[0 TO 86399]"));
        EXPECT_FALSE(found("mtime:[4000000000 TO 4294967295]"));
        EXPECT_FALSE(found("mtime:[1 TO 4294967295]"));
        EXPECT_TRUE(found("ctime:[0 TO 10]"));
        EXPECT_FALSE(found("ctime:[1 TO 18446744073709551615]"));
        EXPECT_TRUE(found("atime:0"));
        ASSERT_FALSE(m_view.FlushAccelerators().IsError());
    }
}

TEST_F(FSViewAddVersionTest, FoldersStartAtZeroCarryTheirSizeAndFillTheirPlaceholder) {
    // A new folder: size 0, also in the host's message.
    Indexing::IdxItem first = MakeItem({.path = "/d", .guid = Guid(10), .flags = Bit(0), .orderBy = 100});
    ASSERT_FALSE(Add(first, 20).IsError());
    EXPECT_EQ(0, first.fs_item().app_size());
    EXPECT_EQ(0u, ByGuid(Guid(10)).GetAppSize());
    // A later version carries the previous one's size.
    VersionTableCursor v = ByGuid(Guid(10));
    v.SetAppSize(777);
    ASSERT_EQ(0, v.UpdateRecord());
    Indexing::IdxItem second = MakeItem({.path = "/d", .guid = Guid(11), .flags = Bit(0), .orderBy = 200});
    ASSERT_FALSE(Add(second, 20).IsError());
    EXPECT_EQ(777u, ByGuid(Guid(11)).GetAppSize());

    // A placeholder of this job is filled in place, its flags kept.
    AddVersion(m_view, {.versionId = 50, .nodeId = 21, .name = "e", .flags = Bit(0) | Bit(24), .idxFlags = IdxBit(5),
                        .birthImage = 2, .orderBy = 100});
    Cache().SetLastVersionId(50);
    Indexing::IdxItem real = MakeItem({.path = "/e", .guid = Guid(12), .flags = Bit(0), .orderBy = 100});
    ASSERT_FALSE(Add(real, 21).IsError());
    VersionTableCursor filled = ByGuid(Guid(12));
    ASSERT_TRUE(filled.IsOK());
    EXPECT_EQ(50u, filled.GetVersionId());
    EXPECT_EQ(Bit(0) | Bit(24), filled.GetFlags());
    EXPECT_EQ(0, filled.GetIdxFlags() & IdxBit(5));
    EXPECT_EQ(50u, Cache().GetLastVersionId());
    EXPECT_EQ(1u, VersionsOf(21));

    // One of an earlier job is not: a new version is added beside it.
    AddVersion(m_view, {.versionId = 60, .nodeId = 22, .name = "g", .flags = Bit(0), .idxFlags = IdxBit(5), .birthImage = 1,
                        .orderBy = 100});
    Cache().SetLastVersionId(60);
    Indexing::IdxItem later = MakeItem({.path = "/g", .guid = Guid(13), .flags = Bit(0), .orderBy = 100});
    ASSERT_FALSE(Add(later, 22).IsError());
    EXPECT_EQ(61u, ByGuid(Guid(13)).GetVersionId());
    EXPECT_EQ(2u, VersionsOf(22));
}

TEST_F(FSViewAddVersionTest, ExtentsMarkTheVersionAndTheJob) {
    Indexing::IdxItem item = MakeItem({.guid = Guid(30), .flags = Bit(28)});
    item.mutable_metadata()->mutable_extent_details()->set_extent_metadata_marker(3);
    ASSERT_FALSE(Add(item, 30).IsError());
    EXPECT_EQ(IdxBit(4) | IdxBit(8) | IdxBit(9), ByGuid(Guid(30)).GetIdxFlags());
    EXPECT_TRUE(m_job.IsLargeFileBackup());

    m_job.SetLargeFileBackup(false);
    Indexing::IdxItem switched = MakeItem({.guid = Guid(31), .flags = Bit(28)});
    ASSERT_FALSE(Add(switched, 31, 2, true).IsError());
    EXPECT_EQ(IdxBit(3), ByGuid(Guid(31)).GetIdxFlags());
    EXPECT_FALSE(m_job.IsLargeFileBackup());

    // A fake file version of the container waits under the same GUID.
    AddVersion(m_view, {.versionId = 70, .nodeId = 32, .name = "c", .idxFlags = IdxBit(8), .birthImage = 2, .modTime = 0,
                        .orderBy = 1000});
    VersionTableCursor fake = m_view.GetVersionTable().SearchByVersionId(70, TTableEqual);
    const std::string bytes = Bytes(Guid(32));
    fake.SetVersionGuid(bytes.data());
    ASSERT_EQ(0, fake.UpdateRecord());
    Cache().SetLastVersionId(70);
    Indexing::IdxItem container = MakeItem({.guid = "mirn_" + Guid(32), .flags = Bit(28)});
    ASSERT_FALSE(Add(container, 32).IsError());
    VersionTableCursor real = ByGuid(Guid(32));
    EXPECT_EQ(70u, real.GetVersionId());
    EXPECT_EQ(5000u, real.GetModTime());
    EXPECT_EQ(70u, Cache().GetLastVersionId());
}

TEST_F(FSViewAddVersionTest, TheNodeLockIsTakenAndReleased) {
    Indexing::IdxItem item = MakeItem({.guid = Guid(40)});
    // This thread holds the node while another adds a version of it: the
    // add cannot end before the node is released. (The view object serves
    // the adding thread alone until it is joined.)
    ASSERT_TRUE(Cache().GetNodeLock().getIdLock(40, 1));
    std::latch adding(1);
    std::atomic<bool> added{false};
    CKoError addErr;
    std::thread adder([&] {
        adding.count_down();
        addErr = Add(item, 40);
        added = true;
    });
    adding.wait();
    EXPECT_FALSE(added.load());
    Cache().GetNodeLock().releaseIdLock(40);
    adder.join();
    EXPECT_TRUE(added.load());
    EXPECT_FALSE(addErr.IsError()) << addErr.AsString();
    EXPECT_TRUE(ByGuid(Guid(40)).IsOK());
    EXPECT_FALSE(Cache().GetNodeLock().isIdLocked(40));
    // The same thread asking again is refused at once.
    ASSERT_TRUE(Cache().GetNodeLock().getIdLock(41, 1));
    Indexing::IdxItem again = MakeItem({.guid = Guid(41)});
    CKoError err = Add(again, 41);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("Could not obtain lock for node [41]"));
    Cache().GetNodeLock().releaseIdLock(41);
    EXPECT_FALSE(ByGuid(Guid(41)).IsOK());
}

// ---- Duplicate version GUIDs ----

TEST(FSViewRegeneration, WhoseGuidsAreRegenerated) {
    struct Case {
        const char* list;
        const char* appGuid;
        const char* viewId;
        bool allowed;
    };
    const Case cases[] = {
        {"NotSet", "abc", "v", false},  {"NotSet", "", "v", false},   {"", "", "v", false},
        {"ALL", "abc", "v", true},      {"x abc y", "abc", "v", true}, {"x y", "abc", "v", false},
        {"x y", "", "v", true},         {"", "abc", "Troubleshooting", true},
        {"NotSet", "", "Troubleshooting", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.allowed, FSView::IsVersionGuidRegenerationAllowed(c.list, c.appGuid, c.viewId))
            << c.list << " / " << c.appGuid << " / " << c.viewId;
    }
}

TEST_F(FSViewAddVersionTest, AFolderAndAFileNeverShareAVersion) {
    // The folder arriving with a stored file's GUID gets one of its own.
    Stored(1, 50, Guid(60), 0);
    Indexing::IdxItem folder = MakeItem({.path = "/p", .guid = Guid(60), .flags = Bit(0)});
    ASSERT_FALSE(Add(folder, 51).IsError());
    EXPECT_NE(Guid(60), folder.fs_item().version_guid());
    EXPECT_EQ(51u, ByGuid(folder.fs_item().version_guid()).GetNodeId());
    EXPECT_EQ(50u, ByGuid(Guid(60)).GetNodeId());

    // The file arriving with a stored folder's GUID keeps it; the folder moves.
    Stored(10, 52, Guid(61), Bit(0));
    Indexing::IdxItem file = MakeItem({.guid = Guid(61)});
    ASSERT_FALSE(Add(file, 53).IsError());
    EXPECT_EQ(Guid(61), file.fs_item().version_guid());
    EXPECT_EQ(53u, ByGuid(Guid(61)).GetNodeId());
    EXPECT_TRUE(m_view.GetVersionTable().SearchByVersionId(10, TTableEqual).IsOK());
    EXPECT_EQ(1u, VersionsOf(52));
}

TEST_F(FSViewAddVersionTest, AGuidOnTwoNodes) {
    // Without a configured list: refused, naming both nodes.
    Stored(1, 60, Guid(70), 0);
    Indexing::IdxItem item = MakeItem({.guid = Guid(70)});
    CKoError err = Add(item, 61);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos,
              err.AsString().find("Same Version GUID [" + Guid(70) + "] received for different nodes [61] and [60]"));
    EXPECT_EQ(0u, VersionsOf(61));

    // The same file id: the stored version takes the copy, under its parent.
    IdxMetadata::IdxMetaData stored;
    stored.mutable_file_identity()->set_file_id(4242);
    AddMetadata(m_view, 1, stored);
    Indexing::IdxItem same = MakeItem({.guid = Guid(70)});
    same.mutable_metadata()->mutable_file_identity()->set_file_id(4242);
    ASSERT_FALSE(Add(same, 61).IsError());
    EXPECT_EQ(0u, VersionsOf(61));
    EXPECT_EQ(AfileOf(2), ByGuid(Guid(70)).GetAfileId());

    // The troubleshooting view regenerates the GUID and adds the version.
    m_view.setComponentViewId("c", "Troubleshooting");
    Indexing::IdxItem regen = MakeItem({.guid = Guid(70), .mtime = 6000});
    ASSERT_FALSE(Add(regen, 62).IsError());
    EXPECT_NE(Guid(70), regen.fs_item().version_guid());
    EXPECT_EQ(62u, ByGuid(regen.fs_item().version_guid()).GetNodeId());
}

TEST_F(FSViewAddVersionTest, StubAndPlainFileMismatch) {
    // A stub meeting a plain file's GUID is stored under "mirn_" and a new GUID.
    Stored(1, 70, Guid(80), 0);
    Indexing::IdxItem stub = MakeItem({.guid = Guid(80), .flags = Bit(9)});
    stub.mutable_metadata()->mutable_stub_and_deletion()->set_data_version_guid(Guid(80));
    ASSERT_FALSE(Add(stub, 70).IsError());
    const std::string text = stub.fs_item().version_guid();
    ASSERT_TRUE(HasMirnPrefix(text));
    VersionTableCursor added = ByGuid(text.substr(5));
    ASSERT_TRUE(added.IsOK());
    EXPECT_EQ(Bit(9) | Bit(18), added.GetFlags());

    // A plain file meeting a stored stub: refused without the item rules...
    Stored(10, 71, Guid(81), Bit(9));
    Indexing::IdxItem plain = MakeItem({.guid = Guid(81)});
    CKoError err = Add(plain, 71);
    EXPECT_NE(std::string::npos, err.AsString().find("due to STUB flag mismatch for nodeId [71]"));
    // ...and with them the stub gets the data as locations; an older job of
    // the same application counts as the same subclient.
    for (uint32_t i = 1; i <= 2; ++i) {
        ImageTableCursor image = m_common.GetImageTable()->SearchByImageId(i, TTableEqual);
        char guid[16];
        memset(guid, 0x5A, sizeof guid);
        image.SetAppGuid(guid);
        ASSERT_EQ(0, image.UpdateRecord());
    }
    ASSERT_FALSE(Add(plain, 71, 2, false, true).IsError());
    VersionTableCursor stubVersion = m_view.GetVersionTable().SearchByVersionId(10, TTableEqual);
    EXPECT_EQ(0xFFFFFFFFu, stubVersion.GetAfileId());
    EXPECT_EQ(0u, stubVersion.GetOffset());
    EXPECT_NE(0, stubVersion.GetIdxFlags() & IdxBit(1));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint16_t>>{{AfileOf(1), 1}, {AfileOf(2), 1}}), Locations(10));
    EXPECT_EQ(1u, VersionsOf(71));
}

TEST_F(FSViewAddVersionTest, AFakeStubDataVersionIsFilled) {
    Stored(5, 80, Guid(90), 0, IdxBit(6));
    Indexing::IdxItem item = MakeItem({.guid = Guid(90)});
    ASSERT_FALSE(Add(item, 80).IsError());
    VersionTableCursor v = ByGuid(Guid(90));
    EXPECT_EQ(5u, v.GetVersionId());
    EXPECT_EQ(0, v.GetIdxFlags() & IdxBit(6));
    EXPECT_EQ(AfileOf(2), v.GetAfileId());
    EXPECT_EQ(1u, VersionsOf(80));
}

TEST_F(FSViewAddVersionTest, TheSameVersionAgainIsMergedWithoutSideData) {
    Indexing::IdxItem first = MakeItem({.guid = Guid(100), .orderBy = 1000});
    ASSERT_FALSE(Add(first, 90, 1).IsError());
    const uint64_t id = ByGuid(Guid(100)).GetVersionId();
    const uint64_t last = Cache().GetLastVersionId();
    // Seen again in a later job, elsewhere, with metadata.
    Indexing::IdxItem again = MakeItem({.guid = Guid(100), .orderBy = 2000, .offset = 90});
    again.mutable_metadata()->mutable_owner()->mutable_owner_and_times()->set_creation_time(1);
    ASSERT_FALSE(Add(again, 90, 2).IsError());
    EXPECT_EQ(1u, VersionsOf(90));
    EXPECT_EQ(last + 1, Cache().GetLastVersionId());  // drawn for the refused add
    EXPECT_FALSE(m_view.GetVersionTable().SearchByVersionId(last + 1, TTableEqual).IsOK());
    VersionTableCursor v = ByGuid(Guid(100));
    EXPECT_EQ(id, v.GetVersionId());
    EXPECT_EQ(AfileOf(2), v.GetAfileId());
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint16_t>>{{AfileOf(1), 0}}), Locations(id));
    EXPECT_FALSE(m_view.GetMetaDataTable().SearchByVersionId(id, TTableEqual).IsOK());

    // A backup type with bit 1 writes the metadata and repairs index bit 4.
    m_job.SetBkpType(2);
    Indexing::IdxItem third = MakeItem({.guid = Guid(100), .orderBy = 3000, .offset = 95});
    third.mutable_metadata()->mutable_owner()->mutable_owner_and_times()->set_creation_time(1);
    ASSERT_FALSE(Add(third, 90, 3).IsError());
    EXPECT_TRUE(m_view.GetMetaDataTable().SearchByVersionId(id, TTableEqual).IsOK());
    EXPECT_NE(0, ByGuid(Guid(100)).GetIdxFlags() & IdxBit(4));
}

// A host plays an item again when it never saw its add acknowledged; that
// add may have stopped after the version record, before the metadata record
// and the keys. The same copy arriving again writes them, whether or not the
// view was reopened since.
TEST_F(FSViewAddVersionTest, TheSameCopyPlayedAgainWritesWhatItsStoppedAddMissed) {
    auto item = [] {
        Indexing::IdxItem i = MakeItem({.guid = Guid(110)});
        i.mutable_metadata()->mutable_owner()->mutable_owner_and_times()->set_creation_time(86400 * 3);
        return i;
    };
    // The metadata table refuses the first add's record: the version record
    // stands, nothing after the metadata was written.
    MetaDataTable& metadata = m_view.GetMetaDataTable();
    ASSERT_EQ(0, metadata.Close());
    Indexing::IdxItem first = item();
    EXPECT_TRUE(Add(first, 95).IsError());
    ASSERT_EQ(0, metadata.Open(ViewPath() + "/MetadataTable", TTableAccessWrite));
    const uint64_t id = ByGuid(Guid(110)).GetVersionId();
    ASSERT_NE(0u, id);

    // Played again twice: the second finds everything in place.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Indexing::IdxItem again = item();
        ASSERT_FALSE(Add(again, 95).IsError());
        EXPECT_EQ(1u, VersionsOf(95));
        EXPECT_TRUE(metadata.SearchByVersionId(id, TTableEqual).IsOK());
        ASSERT_FALSE(m_view.FlushAccelerators().IsError());
        ResultSet byName;
        ResultSet byParent;
        ResultSet byCreation;
        ASSERT_FALSE(Cache().GetFileNameAccelerator().Search("f.txt", '/', byName).IsError());
        ASSERT_FALSE(Cache().GetParentAccelerator().Search(uint64_t{3}, byParent).IsError());
        ASSERT_FALSE(Cache().GetPrefixNumKeyAccelerator().Search(KEY_PREFIX::CREATE_TIME, 3, byCreation).IsError());
        EXPECT_TRUE(byName.IsPresent(id));
        EXPECT_TRUE(byParent.IsPresent(id));
        EXPECT_TRUE(byCreation.IsPresent(id));
    }
}

TEST_F(FSViewAddVersionTest, ReentriesAreBounded) {
    // Two stub records of the node hold the two first candidates of a plain
    // file whose GUID text has the prefix: each re-entry meets the other.
    const ItemSpec spec{.guid = "mirn_" + Guid(110)};
    std::string c1;
    std::string c2;
    GetVersionGuid(spec.path, kAppGuid, spec.mtime, spec.mtime - 100, spec.appSize, 0, false, '/', c1, 0);
    GetVersionGuid(spec.path, kAppGuid, spec.mtime, spec.mtime - 99, spec.appSize, 0, false, '/', c2, 0);
    Stored(1, 95, Guid(110), Bit(9));
    Stored(2, 95, c1, Bit(9));
    Stored(3, 95, c2, Bit(9));
    Indexing::IdxItem item = MakeItem(spec);
    CKoError err = Add(item, 95);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find("after [4] re-entries for nodeId [95]"));
    EXPECT_EQ(3u, VersionsOf(95));
    EXPECT_FALSE(Cache().GetNodeLock().isIdLocked(95));
}

// ---- Duplicate policy: the subclient rule of the stub auto-correction, and a
// placeholder data version filled by another thread ----

TEST_F(FSViewAddVersionTest, AutoCorrectionMovesTheStubsOwnCopyOnlyForAnOlderJobOfTheSameSubclient) {
    constexpr uint32_t kNoAfile = 0xFFFFFFFF;
    constexpr uint32_t kSecondAfileOfImage2 = 20;
    m_common.GetArchiveFileTable()->GetWriter()->SetValues(0, kSecondAfileOfImage2, 900, 0, 0, 0, 7, 2, 0);
    ASSERT_EQ(0, m_common.GetArchiveFileTable()->AddRecord());
    // Images 1 to 3 carry one application GUID, or each its own (the fixture's).
    auto setAppGuids = [&](bool shared) {
        for (uint32_t i = 1; i <= 3; ++i) {
            ImageTableCursor image = m_common.GetImageTable()->SearchByImageId(i, TTableEqual);
            ASSERT_TRUE(image.IsOK());
            char guid[16];
            memset(guid, shared ? 0x5A : 0xA0 + static_cast<int>(i), sizeof guid);
            image.SetAppGuid(guid);
            ASSERT_EQ(0, image.UpdateRecord());
        }
    };
    struct Case {
        const char* name;
        bool sharedAppGuid;
        uint32_t storedAfile;  // the item arrives in image 2, archive file AfileOf(2)
        bool sameSubclient;
    };
    const Case cases[] = {
        {"an older job of the same application", true, AfileOf(1), true},
        {"an older job of another application", false, AfileOf(1), false},
        {"another archive file of the arriving job", true, kSecondAfileOfImage2, false},
        {"a newer job of the same application", true, AfileOf(3), false},
        {"the stub's copy already moved out", true, kNoAfile, false},
        {"the item's own archive file", true, AfileOf(2), false},
    };
    uint32_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        setAppGuids(c.sharedAppGuid);
        const uint32_t node = 200 + n;
        const uint64_t id = 100 + n;
        Stored(id, node, Guid(300 + n), Bit(9), 0, 1, 300, 5000, c.storedAfile);
        Indexing::IdxItem plain = MakeItem({.guid = Guid(300 + n)});
        CKoError err = Add(plain, node, 2, false, true);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(1u, VersionsOf(node));
        VersionTableCursor stub = m_view.GetVersionTable().SearchByVersionId(id, TTableEqual);
        ASSERT_TRUE(stub.IsOK());
        EXPECT_NE(0, stub.GetIdxFlags() & IdxBit(1));
        using Rows = std::vector<std::pair<uint32_t, uint16_t>>;
        if (c.sameSubclient) {
            EXPECT_EQ(kNoAfile, stub.GetAfileId());
            EXPECT_EQ(0u, stub.GetOffset());
            EXPECT_EQ((Rows{{c.storedAfile, 1}, {AfileOf(2), 1}}), Locations(id));
        } else {
            EXPECT_EQ(c.storedAfile, stub.GetAfileId());
            EXPECT_EQ(7u, stub.GetOffset());
            EXPECT_EQ((Rows{{AfileOf(2), 1}}), Locations(id));
        }
    }
}

TEST_F(FSViewAddVersionTest, APlaceholderDataVersionFilledByAnotherThreadKeepsBothCopies) {
    // Two jobs bring the real data of one placeholder at once, each thread
    // with its own view over the shared cache: one fills the placeholder, the
    // other, waiting on the node meanwhile, must find it filled and merge its
    // copy as a plain duplicate instead of writing over the first.
    BackupJobInfo otherJob;
    otherJob.SetAppGUID(kAppGuid);
    FSView other;
    other.SetCommonView(&m_common);
    other.SetJobInfo(&otherJob);
    DbViewProps settings;
    ASSERT_FALSE(other.Open(ViewPath(), settings, DBMODE_WRITE, &Cache()).IsError());
    constexpr uint32_t kRounds = 8;
    for (uint32_t r = 0; r < kRounds; ++r) {
        SCOPED_TRACE(r);
        const uint32_t node = 400 + r;
        const uint64_t id = 500 + r;
        Stored(id, node, Guid(600 + r), 0, IdxBit(6));
        Indexing::IdxItem mine = MakeItem({.guid = Guid(600 + r), .offset = 40});
        Indexing::IdxItem theirs = MakeItem({.guid = Guid(600 + r), .offset = 60});
        CKoError otherErr;
        std::thread filler([&] {
            otherErr = other.AddVersionWithNodeLock(3, AfileOf(3), node, 3, "f.txt", &theirs, false, false, false);
        });
        CKoError err = Add(mine, node, 2);
        filler.join();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        ASSERT_FALSE(otherErr.IsError()) << otherErr.AsString();
        EXPECT_EQ(1u, VersionsOf(node));
        VersionTableCursor v = ByGuid(Guid(600 + r));
        ASSERT_TRUE(v.IsOK());
        EXPECT_EQ(id, v.GetVersionId());
        EXPECT_EQ(0, v.GetIdxFlags() & IdxBit(6));
        // Each job's copy is the version's own or one of its locations.
        std::set<uint32_t> copies{v.GetAfileId()};
        for (const auto& [afile, flags] : Locations(id)) copies.insert(afile);
        EXPECT_EQ((std::set<uint32_t>{AfileOf(2), AfileOf(3)}), copies);
    }
    EXPECT_FALSE(other.Close(false).IsError());
}

}  // namespace
}  // namespace I2::Test
