#pragma once
// A database directory with a job view (three images, each with one archive
// file) and a file-system view linked to it, and a record writer that puts
// node, directory, version, location, stub, metadata and extent records
// straight into the view's tables. (The job view's helpers come along.)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "Utils/DirectoryHash.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/idxutil/PathUtil.h"
#include "platform/msg/XRMessageBase.h"
#include "support/FSJobGenerator.h"
#include "support/TestSupport.h"

namespace I2::Test {

// Image i (1 to 3) started at ImageStart(i) and wrote archive file 10 + i.
inline constexpr uint32_t ImageStart(uint32_t image) { return 1700000000u + image * 86400u; }
inline constexpr uint32_t AfileOf(uint32_t image) { return 10 + image; }

// One version record; the fields a test leaves alone are zero.
struct VersionRow {
    uint64_t versionId = 0;
    uint32_t nodeId = 0;
    uint32_t parentId = 0;
    std::string name;          // looked up or added in the dictionary; empty: name id 0
    uint32_t flags = 0;
    uint16_t idxFlags = 0;
    uint32_t birthImage = 1;
    uint32_t deathImage = 0;
    uint64_t modTime = 0;
    uint64_t appSize = 0;
    uint32_t afileId = 0;
    uint64_t orderBy = 0;
};

// The object GUID bytes of a path, as ingestion computes them.
inline std::string ObjectGuidBytes(const std::string& path, bool ignoreCase, char delimiter = '/') {
    std::string text;
    GetObjectGuid(path, ignoreCase, delimiter, text);
    std::string bytes(16, '\0');
    EXPECT_TRUE(Utils::md5_str_to_bytes(text, bytes.data()));
    return bytes;
}

// Every file and directory below `root` with its bytes (directories: "<dir>").
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string rel = std::filesystem::relative(e.path(), root).string();
        if (e.is_directory()) {
            all[rel] = "<dir>";
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            all[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return all;
}

class FSViewFixture : public ::testing::Test {
public:
    void SetUp() override {
        DbViewProps settings;
        ASSERT_FALSE(m_common.Create(m_dir.file("common"), settings).IsError());
        auto* cache = static_cast<CommonViewCache*>(m_common.GetCache());
        for (uint32_t i = 1; i <= 3; ++i) {
            char guid[16];
            memset(guid, 0xA0 + static_cast<int>(i), sizeof guid);
            m_common.GetImageTable()->GetWriter()->SetValues(0, 0x4, i, 100 + i, ImageStart(i), ImageStart(i) + 60,
                                                             guid, 7);
            ASSERT_EQ(0, m_common.GetImageTable()->AddRecord());
            m_common.GetArchiveFileTable()->GetWriter()->SetValues(0, AfileOf(i), 100 * i, 0, 0, 0, 7, i, 0);
            ASSERT_EQ(0, m_common.GetArchiveFileTable()->AddRecord());
        }
        cache->SetLastImageId(3);
        cache->SetLastAfileId(AfileOf(3));
        m_view.SetCommonView(&m_common);
    }
    void TearDown() override {
        EXPECT_FALSE(m_view.Close(true).IsError());
        EXPECT_FALSE(m_common.Close(true).IsError());
    }

    std::string ViewPath() const { return m_dir.file("fs"); }
    FSViewCache& Cache() { return *m_view.GetCache(); }

    // Creates the view at ViewPath() with the given settings.
    void CreateView(DbViewProps settings = {}) {
        CKoError err = m_view.Create(ViewPath(), settings);
        ASSERT_FALSE(err.IsError()) << err.AsString();
    }

    // ---- Record writer (into `view`'s tables) ----
    uint32_t NameId(const std::string& name) {
        uint32_t id = 0;
        EXPECT_FALSE(m_view.GenerateBaseNameId(name, id, true).IsError());
        return id;
    }
    void AddNode(FSView& view, uint32_t nodeId, const std::string& guidBytes) {
        view.GetNodeTable().GetWriter()->SetValues(0, nodeId, guidBytes.data());
        ASSERT_EQ(0, view.GetNodeTable().AddRecord());
    }
    void AddDirectory(FSView& view, uint32_t nodeId, uint32_t parentId, const std::string& path,
                      bool caseSensitive = true) {
        const uint32_t hash = Utils::GetHashForDirectory(path, caseSensitive);
        ASSERT_FALSE(view.GetDirectoryTable().GetWriter()->SetValues(nodeId, parentId, hash, path.c_str(),
                                                                     path.size()).IsError());
        ASSERT_EQ(0, view.GetDirectoryTable().AddRecord());
    }
    void AddVersion(FSView& view, const VersionRow& r) {
        char guid[16];
        memset(guid, 0, sizeof guid);
        memcpy(guid, &r.versionId, sizeof r.versionId);
        const uint32_t nameId = r.name.empty() ? 0 : NameId(r.name);
        view.GetVersionTable().GetWriter()->SetValues(r.idxFlags, nameId, r.birthImage, r.deathImage, r.nodeId,
                                                      r.parentId, r.versionId, r.orderBy, r.appSize, r.appSize,
                                                      r.modTime, 0, r.flags, r.afileId, 0, guid);
        ASSERT_EQ(0, view.GetVersionTable().AddRecord());
    }
    void AddLocation(FSView& view, uint64_t versionId, uint32_t afileId, uint16_t flags, uint64_t offset = 0) {
        view.GetLocationTable().GetWriter()->SetValues(flags, afileId, versionId, offset);
        ASSERT_EQ(0, view.GetLocationTable().AddRecord());
    }
    void AddStub(FSView& view, uint64_t versionId) {
        char guid[16] = {};
        view.GetStubTable().GetWriter()->SetValues(0, 0, versionId, guid);
        ASSERT_EQ(0, view.GetStubTable().AddRecord());
    }
    void AddMetadata(FSView& view, uint64_t versionId, const IdxMetadata::IdxMetaData& metadata) {
        BinaryBuffer bytes;
        ASSERT_FALSE(SerializeBinary(metadata, bytes).IsError());
        AddMetadataBytes(view, versionId, std::string(bytes.getBuffer(), bytes.getBufferSize()));
    }
    void AddMetadataBytes(FSView& view, uint64_t versionId, const std::string& bytes) {
        ASSERT_FALSE(
            view.GetMetaDataTable().GetWriter()->SetValues(versionId, bytes.data(), bytes.size()).IsError());
        ASSERT_EQ(0, view.GetMetaDataTable().AddRecord());
    }
    void AddExtent(FSView& view, uint64_t extentId, uint64_t versionId, uint32_t afileId) {
        CTreeTableBase* table = nullptr;
        ASSERT_FALSE(view.GetTableRef("FSExtentTable", &table).IsError());
        auto* extents = static_cast<FSExtentTable*>(table);
        extents->GetWriter()->SetValues(0, afileId, extentId, 0, versionId, 0);
        ASSERT_EQ(0, extents->AddRecord());
    }

    // Every key of an accelerator's files with its ids (flush first).
    static std::map<std::string, std::set<uint64_t>> Entries(SearchAccelerator& accelerator) {
        std::map<std::string, std::set<uint64_t>> entries;
        CKoError err = accelerator.ForEachEntry(
            [&](const char* key, ResultSet& ids, void*) {
                const std::string k = accelerator.GetType() == 0 ? std::string(key)
                                                                 : std::string(key, accelerator.GetKeyLength());
                return ids.ForEachId([&](uint64_t id) {
                    entries[k].insert(id);
                    return true;
                });
            },
            nullptr);
        EXPECT_FALSE(err.IsError()) << accelerator.getName() << ": " << err.AsString();
        return entries;
    }
    // The nine, by name.
    static std::vector<std::pair<std::string, SearchAccelerator*>> Nine(FSViewCache& c) {
        return {{"mtime", &c.GetModifiedTimeAccelerator()},
                {"deltime", &c.GetDeletedTimeAccelerator()},
                {"size", &c.GetSizeAccelerator()},
                {"fname", &c.GetFileNameAccelerator()},
                {"extn", &c.GetExtensionAccelerator()},
                {"image", &c.GetArchiveFileAccelerator()},
                {"parent", &c.GetParentAccelerator()},
                {"prefixnumkeys", &c.GetPrefixNumKeyAccelerator()},
                {"prefiximageidnumkeyfiletype", &c.GetPrefixImageIdNumKeyFileTypeAccelerator()}};
    }

    // One item of image `image` as a host sends it: AddNode with the parent
    // path the platform's split gives (none for an item right under the
    // root), then its version under the node lock. Without job information
    // on the view, the job is one of image 1's application. The item's node.
    uint32_t HostItem(uint32_t image, const std::string& path, bool folder, uint64_t size = 0) {
        uint32_t node = 0;
        CKoError err = SendItem(m_view, image, path, folder, size, node);
        EXPECT_FALSE(err.IsError()) << path << ": " << err.AsString();
        return node;
    }
    // The same into `view`, with the item's metadata when given, the first
    // failure returned: the node is made whatever the version add answers.
    CKoError SendItem(FSView& view, uint32_t image, const std::string& path, bool folder, uint64_t size,
                      uint32_t& node, const FSJobMetadata* metadata = nullptr) {
        if (view.GetJobInfo() == nullptr) {
            m_hostJob.SetAppGUID("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
            view.SetJobInfo(&m_hostJob);
        }
        std::string p = path, parent, base;
        Utils::SplitParentBaseName(path, '/', parent, base);
        std::string guid, parentGuid;
        GetObjectGuid(path, false, '/', guid);
        if (!parent.empty()) GetObjectGuid(parent, false, '/', parentGuid);
        uint32_t parentNode = 0;
        bool isNew = false;
        CKoError err = view.AddNode(image, AfileOf(image), ImageStart(image), p, parent, base, guid, parentGuid, '/',
                                    true, folder, node, parentNode, isNew);
        if (err.IsError()) return err;
        const uint32_t flags = folder ? 1u << Indexing::FSITEM_DIRECTORY : 0u;
        std::string versionGuid;
        GetVersionGuid(path, "", ImageStart(image), ImageStart(image), size, flags, false, '/', versionGuid, 0);
        Indexing::IdxItem item;
        FSJobGenerator::PutFileSystemItem(path, size, ImageStart(image), ImageStart(image) + 1, flags, versionGuid,
                                          item);
        if (metadata != nullptr) FSJobGenerator::PutMetadata(*metadata, item);
        return view.AddVersionWithNodeLock(image, AfileOf(image), node, parentNode, base, &item, false, false, false);
    }

    static bool Exists(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }

    TempDir m_dir;
    CommonView m_common;
    FSView m_view;
    BackupJobInfo m_hostJob;
};

}  // namespace I2::Test
