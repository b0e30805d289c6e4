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
#include "CTreeDatabase/QueryParser.h"
#include "platform/idxutil/PathUtil.h"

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

}  // namespace I2::Test
