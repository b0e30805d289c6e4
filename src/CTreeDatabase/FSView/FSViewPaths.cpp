// FSView: paths, names and existence tests.
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/idxutil/PathUtil.h"
#include "platform/msg/XRMessageBase.h"

namespace I2 {

using namespace ErrorCode;

namespace {

constexpr size_t kGuidBytes = 16;

}  // namespace

NODETYPE FSView::NodeExists(const char* objectGuid) {
    NodeTableCursor node = m_nodeTable.SearchByObjectGuid(objectGuid, kGuidBytes, TTableEqual);
    return node.IsOK() ? node.GetNodeId() : 0;
}

NODETYPE FSView::DirectoryExists(const std::string& path) try {
    if (m_cache == nullptr) return 0;
    NODETYPE nodeId = 0;
    (void)m_cache->CheckDirectoryInCache(nodeId, path, m_directoryTable);
    return nodeId;
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

NODETYPE FSView::PathExists(const std::string& path) try {
    if (m_cache == nullptr) return 0;
    NODETYPE nodeId = DirectoryExists(path);
    if (nodeId != 0) return nodeId;
    nodeId = FindFileUnderParent(path);
    if (nodeId != 0 || m_cache->GetIsCaseSensitive()) return nodeId;
    // The name dictionary and the versions' name ids keep the case the item
    // came with, so a path in other case misses above; the node's object GUID
    // follows the view's case rule and finds it.
    std::string guidText;
    GetObjectGuid(path, true, GetDelimiter(), guidText);
    char guid[kGuidBytes];
    if (!Utils::md5_str_to_bytes(guidText, guid)) return 0;
    return NodeExists(guid);
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return 0;
}

NODETYPE FSView::FindFileUnderParent(const std::string& path) {
    std::string parent;
    std::string base;
    const char delimiter = GetDelimiter();
    Utils::SplitParentFolder(path, delimiter, parent, base);
    const NODETYPE parentId = DirectoryExists(parent);
    if (parentId == 0) return 0;
    uint32_t nameId = 0;
    CKoError err = GenerateBaseNameId(base, nameId, false);
    if (err.IsError()) {
        // A look-up that may not create answers 1001 for a name the
        // dictionary does not hold yet: the usual case of a new item, and
        // simply no such path. Other failures are worth a line.
        LogAt(err.GetErrNo() == kGeneralFailure ? 7 : -1, __PRETTY_FUNCTION__, "Failed to get name Id, err [%s]",
              err.AsString().c_str());
        return 0;
    }
    // A half-rebuilt "parent" would miss versions and pass the miss as absence.
    err = m_cache->CheckNotRebuilding(FSAccelName::PARENT);
    if (err.IsError()) {
        LogAt(-1, __PRETTY_FUNCTION__, "%s", err.AsString().c_str());
        return 0;
    }
    ResultSet versions;
    err = m_cache->GetParentAccelerator().Search(static_cast<uint64_t>(parentId), versions);
    if (err.IsError()) return 0;
    // Any version of the item, current or old, makes the path exist; the
    // lowest version id decides.
    NODETYPE found = 0;
    err = versions.ForEachId([&](uint64_t versionId) {
        VersionTableCursor version = m_versionTable.SearchByVersionId(versionId, TTableEqual);
        if (version.IsOK() && version.GetNameId() == nameId) found = version.GetNodeId();
        return found == 0;
    });
    return err.IsError() ? 0 : found;
}

CKoError FSView::GenerateBaseNameId(const std::string& name, uint32_t& nameId, bool create) {
    CKoError err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    // Base names always compare with case, whatever the view's rule.
    return m_commonView->GenerateUniqueId(SI_KEY_BASE_NAME, name, true, nameId, create);
}

bool FSView::GetPathForDir(NODETYPE dirNodeId, std::string& path) try {
    if (m_cache == nullptr) return false;
    return m_cache->CheckNodeToPathInCache(dirNodeId, path, m_directoryTable);
} catch (const std::runtime_error& e) {
    LogAt(-1, __PRETTY_FUNCTION__, "%s", e.what());
    return false;
}

bool FSView::GetFullPathForFile(NODETYPE dirNodeId, std::string& relativePath, std::string& fullPath) {
    std::string result;
    if (!GetPathForDir(dirNodeId, result)) return false;
    const char delimiter = GetDelimiter();
    // Components left to right: "." stays, ".." leaves the last component of
    // what is built so far, a name is appended. Up-steps at the start thus
    // climb the directory's own path, and one in the middle undoes the name
    // before it.
    size_t start = 0;
    while (start <= relativePath.size()) {
        size_t end = relativePath.find(delimiter, start);
        if (end == std::string::npos) end = relativePath.size();
        const std::string component = relativePath.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            const size_t cut = result.rfind(delimiter);
            if (cut == std::string::npos) return false;
            result.erase(cut);
            continue;
        }
        if (result.empty() || result.back() != delimiter) result += delimiter;
        result += component;
    }
    fullPath = result;
    return true;
}

CKoError FSView::GetPathAndBaseName(NODETYPE parentNodeId, uint32_t nameId, char delimiter, std::string& path,
                                    std::string& baseName) {
    CKoError err = RequireCommonView(FX_LOC);
    if (err.IsError()) return err;
    const char* text = m_commonView->GetSIValueForId(nameId);
    if (text == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to find name for nameId [%u]", nameId);
    }
    baseName = text;
    // Under parent 0 lie the top entries, named whole: the root, a volume
    // ("C:"), or an item a view written before the root folder existed filed
    // there. The root's own name may be empty; its path is the delimiter.
    if (parentNodeId == 0) {
        path = baseName.empty() ? std::string(1, delimiter) : baseName;
        return CKoError::Success();
    }
    std::string directory;
    if (!GetPathForDir(parentNodeId, directory)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to find Path for directory node [%u]",
                                       parentNodeId);
    }
    directory = Utils::FixPath(directory, delimiter);
    if (directory.size() == 1 && directory[0] == delimiter) {
        path = directory + baseName;
    } else {
        path = directory + delimiter + baseName;
    }
    return CKoError::Success();
}

CKoError FSView::GetMetaDataVal(VERSIONTYPE versionId, IdxMetadata::IdxMetaData& metadata) {
    MetaDataTableCursor stored = m_metaDataTable.SearchByVersionId(versionId, TTableEqual);
    if (!stored.IsOK()) {
        if (stored.GetErrorCode() == TTableNoRecord) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kNotFound, "Metadata not found for versionId %llu",
                                           static_cast<unsigned long long>(versionId));
        }
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to fetch metadata for versionId %llu",
                                       static_cast<unsigned long long>(versionId));
    }
    uint64_t length = 0;
    const char* value = stored.GetValue(length);
    // A record that does not decode must not pass for a version without
    // attributes.
    CKoError err = UnserializeBinary(metadata, value, length);
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Metadata of versionId %llu is damaged: %s",
                                       static_cast<unsigned long long>(versionId), err.AsString().c_str());
    }
    return CKoError::Success();
}

bool FSView::GetPathForFile(NODETYPE, std::string&) { return false; }

}  // namespace I2
