// FSViewSearch: the terms that name items by identity: object and version
// GUIDs, the children or descendants of the folder a GUID names, and tags.
//
// A GUID is 32 hexadecimal digits; any other text names nothing. The tree
// forms turn each GUID into the path of its item and hand the paths to the
// "parent" and "ancestor" searches.
#include <memory>
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewSearch.h"
#include "CTreeDatabase/QueryParser.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/Md5Text.h"

namespace I2 {

namespace {

constexpr char kInvalidGuidValue[] = "Invalid value for 'object_guid' token";
constexpr uint64_t kGuidBytes = 16;

// The 16 key bytes of a GUID text; false for a text that is no GUID.
bool GuidKey(const std::string& text, char (&key)[kGuidBytes + 1]) {
    key[kGuidBytes] = '\0';
    return Utils::md5_str_to_bytes(text, key);
}

// Closes the shared tag store however the search leaves.
class TagStoreReading {
public:
    explicit TagStoreReading(TagsAccelerator& tags) : m_tags(tags) {}
    ~TagStoreReading() {
        if (m_open) (void)m_tags.Close();  // a read-only close has nothing to lose
    }
    CKoError Open() {
        CKoError err = m_tags.Open(true);
        m_open = !err.IsError();
        return err;
    }

private:
    TagsAccelerator& m_tags;
    bool m_open = false;
};

}  // namespace

void FSViewSearch::AddVersionsOfNode(const QTermExpression* term, uint32_t nodeId, ResultSet& result) {
    VersionTableCursor v = m_view->GetVersionTable().SearchByNodeOrderBy(nodeId, 0, TTableGreaterOrEqual);
    for (; v.IsOK() && v.GetNodeId() == nodeId; v++) result.Add(v.GetVersionId());
    CheckWalk(term, v, "VersionTable");
}

uint64_t FSViewSearch::SearchByObjectGUID(QTermExpression* term, ResultSet& result) {
    for (const std::string& text : TextsOf(term, true, true, kInvalidGuidValue)) {
        char key[kGuidBytes + 1];
        if (!GuidKey(text, key)) continue;
        NodeTableCursor node = m_view->GetNodeTable().SearchByObjectGuid(key, kGuidBytes, TTableEqual);
        CheckWalk(term, node, "NodeTable");
        if (node.IsOK()) AddVersionsOfNode(term, node.GetNodeId(), result);
    }
    return result.Size();
}

uint64_t FSViewSearch::SearchByVersionGUID(QTermExpression* term, ResultSet& result) {
    for (const std::string& text : TextsOf(term, true, true, kInvalidGuidValue)) {
        char key[kGuidBytes + 1];
        if (!GuidKey(text, key)) continue;
        VersionTableCursor version = m_view->GetVersionTable().SearchByVersionGuid(key, kGuidBytes, TTableEqual);
        CheckWalk(term, version, "VersionTable");
        if (version.IsOK()) result.Add(version.GetVersionId());
    }
    return result.Size();
}

uint64_t FSViewSearch::SearchByGUIDTree(QTermExpression* term, ResultSet& result, bool objectGuids, bool ancestor) {
    std::vector<std::string> texts = TextsOf(term, true, true, kInvalidGuidValue);
    const bool simple = term->GetValue()->GetValueType() == QValueType::SIMPLE;
    const char delimiter = m_view->GetDelimiter();
    auto paths = std::make_unique<QListValue>();
    for (std::string& text : texts) {
        char key[kGuidBytes + 1];
        VersionTableCursor version;
        if (GuidKey(text, key) && objectGuids) {
            NodeTableCursor node = m_view->GetNodeTable().SearchByObjectGuid(key, kGuidBytes, TTableEqual);
            CheckWalk(term, node, "NodeTable");
            if (node.IsOK()) {
                version = m_view->GetVersionTable().SearchByNodeOrderBy(node.GetNodeId(), 0, TTableGreaterOrEqual);
                CheckWalk(term, version, "VersionTable");
                if (version.IsOK() && version.GetNodeId() != node.GetNodeId()) version = VersionTableCursor();
            }
        } else if (GuidKey(text, key)) {
            version = m_view->GetVersionTable().SearchByVersionGuid(key, kGuidBytes, TTableEqual);
            CheckWalk(term, version, "VersionTable");
        }
        std::string path;
        std::string baseName;
        if (!version.IsOK() ||
            m_view->GetPathAndBaseName(version.GetParentId(), version.GetNameId(), delimiter, path, baseName)
                .IsError()) {
            // Searched as a path it could match folders it has nothing to do with.
            m_pathsNotFound.insert(text);
            continue;
        }
        text = path;
        paths->AddItem(path);
    }
    // The caller's tree shows what each GUID resolved to.
    if (simple) {
        term->SetValue(std::make_unique<QSimpleValue>(texts.front()));
    } else {
        auto shown = std::make_unique<QListValue>();
        for (std::string& text : texts) shown->AddItem(std::move(text));
        term->SetValue(std::move(shown));
    }
    if (paths->GetItems().empty()) return result.Size();
    QTermExpression resolved(term->GetName());
    resolved.SetValue(std::move(paths));
    return ancestor ? SearchByAncestor(&resolved, result, true) : SearchByParent(&resolved, result, true);
}

uint64_t FSViewSearch::SearchByObjectGUIDParent(QTermExpression* term, ResultSet& result) {
    return SearchByGUIDTree(term, result, true, false);
}

uint64_t FSViewSearch::SearchByVersionGUIDParent(QTermExpression* term, ResultSet& result) {
    return SearchByGUIDTree(term, result, false, false);
}

uint64_t FSViewSearch::SearchByObjectGUIDAncestor(QTermExpression* term, ResultSet& result) {
    return SearchByGUIDTree(term, result, true, true);
}

uint64_t FSViewSearch::SearchByVersionGUIDAncestor(QTermExpression* term, ResultSet& result) {
    return SearchByGUIDTree(term, result, false, true);
}

uint64_t FSViewSearch::SearchByTag(QTermExpression* term, ResultSet& result) {
    const std::string name = TextsOf(term, true, false, "Invalid value for 'tag' token").front();
    TagStoreReading store(Cache(term).GetTagAccelerator());
    Check(term, store.Open());
    const uint32_t tagId = DictionaryId(term, SI_KEY_TAG, name, false);
    if (tagId == 0) return result.Size();  // never used as a tag
    std::vector<uint32_t> nodes;
    Check(term, Cache(term).GetTagAccelerator().GetNodesWithTag(tagId, nodes));
    for (uint32_t node : nodes) AddVersionsOfNode(term, node, result);
    return result.Size();
}

}  // namespace I2
