#pragma once
// A file-system view filled item by item as ingestion fills it (node,
// directory and version records, accelerator keys left in the write caches),
// and a query runner over it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/FSView/FSViewSearch.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "CTreeDatabase/FSView/FSViewSearchModel.h"
#include "CTreeDatabase/QueryParser.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/idxutil/PathUtil.h"
#include "support/FSJobGenerator.h"
#include "support/FSSearchHistory.h"

namespace I2::Test {

inline std::set<uint64_t> IdsOf(ResultSet& set) {
    std::set<uint64_t> ids;
    for (auto it = set.begin(); it != set.end(); ++it) ids.insert(*it);
    return ids;
}

// Evaluates a query; a parse error or a term's QParseException propagates.
inline CKoError RunQuery(FSViewSearch& search, const std::string& query, ResultSet& result,
                         IProgressCallback* callback = nullptr) {
    QueryParser parser(query);
    std::unique_ptr<QExpression> tree = parser.QParse(0);
    return search.Evaluate(tree.get(), result, callback);
}

class FSViewSearchFixture : public FSViewFixture {
public:
    // Ids wait in the write caches until a flush, as after ingestion.
    AccelTest::ScopedAccelMaxMem m_lagging{"1073741824"};

    // The view with its root directory "/" (node 1).
    void Build(DbViewProps settings = {}) {
        CreateView(settings);
        m_caseSensitive = settings.caseSensitive;
        (void)Dir("/");
    }

    // A directory with its node, directory record and one version.
    uint32_t Dir(const std::string& path, uint32_t flags = 0) {
        const uint32_t node = NewNode(path);
        AddDirectory(m_view, node, ParentNode(path), path, m_caseSensitive);
        (void)Version(path, flags | 1u);
        return node;
    }
    // A file with its node and one version; the version id.
    uint64_t File(const std::string& path, uint32_t flags = 0) {
        (void)NewNode(path);
        return Version(path, flags);
    }
    // Another version of the item at `path` (made with Dir or File), filed
    // under `parentPath` when given (a moved item).
    uint64_t Version(const std::string& path, uint32_t flags = 0, const std::string& parentPath = {}) {
        const uint64_t id = ++m_lastVersion;
        std::string parent;
        std::string name;
        Utils::SplitParentBaseName(path, '/', parent, name);
        const uint32_t parentNode = parentPath.empty() ? ParentNode(path) : m_nodes.at(parentPath);
        AddVersion(m_view, {.versionId = id, .nodeId = m_nodes.at(path), .parentId = parentNode, .name = name,
                            .flags = flags, .afileId = AfileOf(1), .orderBy = id});
        EXPECT_FALSE(
            m_view.AddInAccelerators(id, name, AfileOf(1), parentNode, 0, 0, 10, 1, flags, false).IsError());
        m_versions[path].push_back(id);
        return id;
    }
    uint32_t Node(const std::string& path) const { return m_nodes.at(path); }
    // Every version of the items at these paths.
    std::set<uint64_t> V(std::initializer_list<std::string> paths) const {
        std::set<uint64_t> ids;
        for (const std::string& path : paths) ids.insert(m_versions.at(path).begin(), m_versions.at(path).end());
        return ids;
    }

    void Flush() {
        CKoError err = m_view.FlushAccelerators();
        ASSERT_FALSE(err.IsError()) << err.AsString();
    }

    std::set<uint64_t> Ids(const std::string& query) {
        ResultSet result;
        CKoError err = RunQuery(m_search, query, result);
        EXPECT_FALSE(err.IsError()) << query << ": " << err.AsString();
        return IdsOf(result);
    }
    // The message of the QParseException the query throws ("" when none).
    std::string Thrown(const std::string& query) {
        ResultSet result;
        try {
            CKoError err = RunQuery(m_search, query, result);
            return err.IsError() ? "returned " + err.AsString() : std::string();
        } catch (const QParseException& e) {
            return e.what();
        }
    }

    // A connection of this thread's own: a job view and a file-system view
    // over the database's shared caches, open for `work`.
    void Connect(DBMODE mode, const std::function<void(FSView&)>& work) {
        CommonView common;
        DbViewProps settings;
        ASSERT_FALSE(common.Open(m_dir.file("common"), settings, mode, m_common.GetCache()).IsError());
        FSView view;
        view.SetCommonView(&common);
        ASSERT_FALSE(view.Open(ViewPath(), settings, mode, &Cache()).IsError());
        work(view);
        EXPECT_FALSE(view.Close(false).IsError());
        EXPECT_FALSE(common.Close(false).IsError());
    }

    // Makes the job view's images those of one application (the history's)
    // and adds images 4 and on, up to `images`, in a second realm set: image
    // i wrote archive file AfileOf(i), numbered 100 * (i - 3) there, so that
    // one number names two archive files. The archive files' valid offsets
    // and creation times are set for the archive-file time term: 11 and 13
    // made at second 500 (13 without valid data), 12 on its job's day, 14
    // and later past 32 bits. Returns what the model needs of it.
    SearchJobFacts HistoryImages(const std::string& appGuid, uint32_t images) {
        SearchJobFacts facts;
        char guid[16];
        EXPECT_TRUE(Utils::md5_str_to_bytes(appGuid, guid));
        auto* cache = static_cast<CommonViewCache*>(m_common.GetCache());
        for (uint32_t i = 1; i <= images; ++i) {
            const uint32_t realmSet = i <= 3 ? 7 : kSecondRealmSet;
            const uint64_t number = i <= 3 ? 100 * i : 100 * (i - 3);
            const uint64_t validOffset = i == 3 ? 0 : 1;
            const uint64_t created = i == 1 || i == 3 ? 500 : i == 2 ? ImageStart(2) + 60 : (1ull << 32) + i - 3;
            if (i <= 3) {
                ImageTableCursor image = m_common.GetImageTable()->SearchByImageId(i, TTableEqual);
                EXPECT_TRUE(image.IsOK());
                image.SetAppGuid(guid);
                EXPECT_EQ(0, image.UpdateRecord());
                ArchiveFileTableCursor afile = m_common.GetArchiveFileTable()->SearchByAfileId(AfileOf(i), TTableEqual);
                EXPECT_TRUE(afile.IsOK());
                afile.SetValidOffset(validOffset);
                afile.SetCreationTime(created);
                EXPECT_EQ(0, afile.UpdateRecord());
            } else {
                m_common.GetImageTable()->GetWriter()->SetValues(0, 0x4, i, 100 + i, ImageStart(i), ImageStart(i) + 60,
                                                                 guid, realmSet);
                EXPECT_EQ(0, m_common.GetImageTable()->AddRecord());
                m_common.GetArchiveFileTable()->GetWriter()->SetValues(0, AfileOf(i), number, validOffset, created, 0,
                                                                       realmSet, i, 0);
                EXPECT_EQ(0, m_common.GetArchiveFileTable()->AddRecord());
                cache->SetLastImageId(i);
                cache->SetLastAfileId(AfileOf(i));
            }
            facts.afiles[AfileOf(i)] = {number, realmSet, validOffset, created};
            facts.imageStart[i] = ImageStart(i);
        }
        return facts;
    }
    static constexpr uint32_t kSecondRealmSet = 8;

    FSViewSearch m_search{&m_view};

private:
    uint32_t NewNode(const std::string& path) {
        const uint32_t node = ++m_lastNode;
        m_nodes[path] = node;
        AddNode(m_view, node, ObjectGuidBytes(path, !m_caseSensitive));
        return node;
    }
    uint32_t ParentNode(const std::string& path) const {
        if (path == "/") return 0;
        std::string parent;
        std::string name;
        Utils::SplitParentBaseName(path, '/', parent, name);
        return m_nodes.at(parent.empty() ? "/" : parent);
    }

    bool m_caseSensitive = true;
    uint32_t m_lastNode = 0;
    uint64_t m_lastVersion = 0;
    std::map<std::string, uint32_t> m_nodes;
    std::map<std::string, std::vector<uint64_t>> m_versions;
};

// Backs a job history up into a view through the view's own ingestion: per
// item the node walk and the version add (under the node's lock), a deletion
// item through the deletion, and the job commit at the end of each job. Then
// tells what ingestion left, item by item and version by version, for a
// reference model. Job i is image i + 1 with archive file AfileOf(i + 1); the
// job view's images must belong to the history's application.
class HistoryIngester {
public:
    HistoryIngester(FSView& view, const FSJobHistory& history) : m_view(view), m_history(history) {}

    // Items `part`, `part + parts`, ... of the job; several threads may run
    // their parts of one job at once, each through its own view object.
    static CKoError IngestPart(FSView& view, const FSHistoryJob& job, const FSHistoryOptions& options, size_t part,
                               size_t parts, std::map<std::string, uint32_t>* nodes) {
        BackupJobInfo info;
        info.SetAppGUID(options.appGuid);
        info.SetStartTime(job.startTime);
        view.SetJobInfo(&info);
        CKoError err;
        for (size_t i = part; i < job.items.size() && !err.IsError(); i += parts) {
            FSJobItem it = job.items[i].job;  // the calls may rewrite the texts
            err = IngestItem(view, job, it, job.items[i].deleted, options.caseSensitive, nodes);
            if (err.IsError()) err = FXErrorUtil::ErrorErrNo(FX_LOC, err.GetErrNo(), "%s: %s", it.path.c_str(),
                                                             err.AsString().c_str());
        }
        view.SetJobInfo(nullptr);
        return err;
    }
    static CKoError Commit(FSView& view, const FSHistoryJob& job, const FSHistoryOptions& options) {
        BackupJobInfo info;
        info.SetAppGUID(options.appGuid);
        info.SetStartTime(job.startTime);
        view.SetJobInfo(&info);
        std::vector<unsigned int> valid{AfileOf(job.index + 1)};
        CKoError err = view.UpdateParentPropertiesOnJobCommit(job.index + 1, 0, valid, '/', options.caseSensitive,
                                                              false);
        view.SetJobInfo(nullptr);
        return err;
    }
    // Every job, one after the other, on this thread.
    CKoError IngestAll() {
        for (const FSHistoryJob& job : m_history.Jobs()) {
            CKoError err = IngestPart(m_view, job, m_history.Options(), 0, 1, &m_nodes);
            if (!err.IsError()) err = Commit(m_view, job, m_history.Options());
            if (err.IsError()) return err.Push(FX_LOC);
        }
        return CKoError::Success();
    }

    // Tells the model what ingestion left: each item with its node and its
    // parent folder's node (where it was first seen), then every version
    // record with the name, folder and values of the item it came from; a
    // placeholder folder version (made by the node walk or carried by a
    // commit) keeps the folder's name and its own parent, and carries no
    // values. Fails on a version that no item of the history explains.
    CKoError Describe(SearchModel& model) {
        std::map<std::string, const FSHistoryItem*> byGuid;  // version GUID -> item
        std::map<uint32_t, SearchItem> items;
        for (const FSHistoryJob& job : m_history.Jobs()) {
            for (const FSHistoryItem& h : job.items) {
                if (!h.deleted) byGuid[h.job.versionGuid] = &h;
                const uint32_t node = NodeOf(h.job.objectGuid);
                if (node == 0 || items.count(node) != 0) continue;
                SearchItem& item = items[node];
                item.nodeId = node;
                item.parentNode = ParentNodeOf(h.job);
                item.path = h.job.path;
                item.name = h.job.baseName;
                item.folder = h.job.isDirectory;
                item.mountPoint = h.mountPoint;
                model.SetObjectGuid(node, h.job.objectGuid);
            }
        }
        for (const std::string& path : m_history.UnreportedFolders()) {
            const uint32_t node = NodeOf(Guid(path));
            std::string parentPath;
            std::string name;
            Utils::SplitParentFolder(path, '/', parentPath, name);
            if (node == 0 || items.count(node) != 0) continue;
            items[node] = {node, parentPath.empty() ? 0 : NodeOf(Guid(parentPath)), path, name, true, false};
            model.SetObjectGuid(node, Guid(path));
        }
        for (const auto& [node, item] : items) model.AddItem(item);
        VersionTable& versions = m_view.GetVersionTable();
        VersionTableCursor v = versions.SearchByVersionId(0, TTableGreaterOrEqual);
        for (; v.IsOK(); v++) {
            SearchVersionRow row;
            row.versionId = v.GetVersionId();
            row.nodeId = v.GetNodeId();
            row.parentNode = v.GetParentId();
            row.flags = v.GetFlags();
            row.image = v.GetBirthImage();
            auto item = items.find(row.nodeId);
            if (item == items.end()) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "version [%llu] of unknown node [%u]",
                                               static_cast<unsigned long long>(row.versionId), row.nodeId);
            }
            uint64_t length = 0;
            const char* bytes = v.GetVersionGuid(length);
            char text[33];
            Utils::md5_bytes_to_str(bytes, text);
            if ((v.GetIdxFlags() & (1u << VersionIdxFlag::FAKE_FOLDER)) != 0) {
                row.name = item->second.name;
                model.AddVersion(row, true);
                continue;
            }
            auto from = byGuid.find(text);
            if (from == byGuid.end()) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                               "version [%llu] with GUID [%s] comes from no item",
                                               static_cast<unsigned long long>(row.versionId), text);
            }
            const FSJobItem& it = from->second->job;
            row.name = it.baseName;
            if (row.parentNode != ParentNodeOf(it)) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                               "version [%llu] of [%s] filed under node [%u]",
                                               static_cast<unsigned long long>(row.versionId), it.path.c_str(),
                                               row.parentNode);
            }
            model.AddVersion(row);
            SearchVersionFacts facts;
            facts.modTime = it.modTime;
            facts.size = it.size;
            facts.itemFlags = it.item.fs_item().flags();
            facts.image = row.image;
            facts.afileId = v.GetAfileId();
            facts.deathImage = v.GetDeathImage();
            facts.orderBy = v.GetOrderBy();
            facts.hasMetadata = it.hasMetadata;
            facts.metadata = it.metadata;
            facts.versionGuid = text;
            model.AddFacts(row.versionId, facts);
        }
        if (v.GetErrorCode() != TTableNoRecord) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, static_cast<int>(v.GetErrorCode()), "version walk stopped");
        }
        return CKoError::Success();
    }

private:
    static CKoError IngestItem(FSView& view, const FSHistoryJob& job, FSJobItem& it, bool deleted,
                               bool caseSensitive, std::map<std::string, uint32_t>* nodes) {
        const uint32_t image = job.index + 1;
        uint32_t node = 0;
        uint32_t parent = 0;
        bool isNew = false;
        std::string parentGuid = it.parentObjectGuid;
        CKoError err = view.AddNode(image, AfileOf(image), job.startTime, it.path, it.parentPath, it.baseName,
                                    it.objectGuid, parentGuid, '/', caseSensitive, it.isDirectory, node, parent, isNew);
        if (err.IsError()) return err.Push(FX_LOC);
        if (nodes != nullptr) (*nodes)[it.objectGuid] = node;
        if (deleted) {
            bool isFolder = it.isDirectory;
            uint32_t folders = 0;
            uint32_t files = 0;
            err = view.DeleteVersion(image, node, &it.item, isFolder, folders, files, false);
            return err.Push(FX_LOC);
        }
        err = view.AddVersionWithNodeLock(image, AfileOf(image), node, parent, it.baseName, &it.item, false, false,
                                          false);
        return err.Push(FX_LOC);
    }
    std::string Guid(const std::string& path) const {
        std::string guid;
        GetObjectGuid(path, !m_history.Options().caseSensitive, '/', guid);
        return guid;
    }
    // The folder ingestion files an item in: the parent the host named, else
    // the root for an item right under it (the host's split names none).
    uint32_t ParentNodeOf(const FSJobItem& it) {
        if (!it.parentPath.empty()) return NodeOf(it.parentObjectGuid);
        std::string parent;
        std::string name;
        Utils::SplitParentFolder(it.path, '/', parent, name);
        return parent.empty() ? 0 : NodeOf(Guid(parent));
    }
    uint32_t NodeOf(const std::string& objectGuid) {
        if (auto it = m_nodes.find(objectGuid); it != m_nodes.end()) return it->second;
        char bytes[16];
        if (!Utils::md5_str_to_bytes(objectGuid, bytes)) return 0;
        NodeTableCursor c = m_view.GetNodeTable().SearchByObjectGuid(bytes, sizeof bytes, TTableEqual);
        return c.IsOK() ? c.GetNodeId() : 0;
    }

    FSView& m_view;
    const FSJobHistory& m_history;
    std::map<std::string, uint32_t> m_nodes;  // object GUID -> node
};

}  // namespace I2::Test
