// FSViewValidator: the version-record rules of the file-system view's deep
// consistency check, and the view's entry point to it.
#include "CTreeDatabase/FSView/FSViewValidator.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "CTreeDatabase/FSView/FSView.h"
#include "CTreeDatabase/FSView/FSViewFlags.h"
#include "Utils/BitOps.h"
#include "platform/idxutil/GuidGenerator.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/idxutil/PathUtil.h"

namespace I2 {

namespace {

// The name each rule in DoInitRules is registered under, so every rule is handed records of the
// version table.
constexpr char kVersionTable[] = "VersionTable";
// Object GUIDs are compared as the 16 raw bytes of an MD5 digest, not as text.
constexpr size_t kGuidBytes = 16;

}  // namespace

FSViewValidator::FSViewValidator(FSView* view) : DbViewValidator(view) {}

FSViewValidator::~FSViewValidator() = default;

// The view passes the type check only when GetView can hand it back as an FSView without error;
// the pointer is not kept.
bool FSViewValidator::DoCheckViewType() {
    FSView* view = nullptr;
    return !GetView(&view).IsError();
}

// All five rules are registered under the version table, and registration itself cannot fail, so
// true is returned unconditionally.
bool FSViewValidator::DoInitRules() {
    AddRule(this, kVersionTable, "ParentNodeRelation", &FSViewValidator::CheckParentNodeRelation);
    AddRule(this, kVersionTable, "NodePath", &FSViewValidator::CheckNodePath);
    AddRule(this, kVersionTable, "StubInStubTable", &FSViewValidator::CheckStubInStubTable);
    AddRule(this, kVersionTable, "LocationInLocationTable", &FSViewValidator::CheckLocationInLocationTable);
    AddRule(this, kVersionTable, "VersionMetadata", &FSViewValidator::CheckVersionMetadata);
    return true;
}

// Never fails; a record is only reported, never rejected.
CKoError FSViewValidator::CheckParentNodeRelation(const CTreeCursorBase& record, RuleResult* result) const {
    VersionTableCursor v(record);
    const uint32_t nodeId = v.GetNodeId();
    const uint32_t parentId = v.GetParentId();
    // A version that is its own parent is reported, e.g. node 7 with parent 7; nodes 0 and 0 match
    // too and are reported.
    if (nodeId == parentId) {
        result->SetConsistencyError("wrong node [%ld] and parent [%ld] relation for version [%llu]",
                                    static_cast<long>(nodeId), static_cast<long>(parentId),
                                    static_cast<unsigned long long>(v.GetVersionId()));
    }
    return CKoError::Success();
}

CKoError FSViewValidator::CheckNodePath(const CTreeCursorBase& record, RuleResult* result) const {
    FSView* view = nullptr;
    CKoError err = GetView(&view);
    if (err.IsError()) return err.Push(FX_LOC);
    // The delimiter and case setting are used twice: to split the path against its parent and to
    // build the object GUID.
    const char delimiter = view->GetDelimiter();
    const bool caseSensitive = view->GetIsCaseSensitive();
    VersionTableCursor v(record);
    const uint32_t nameId = v.GetNameId();
    const uint32_t nodeId = v.GetNodeId();
    const uint32_t parentId = v.GetParentId();
    const unsigned long long versionId = v.GetVersionId();

    std::string path;
    // Directories (no name id, or the folder flag) take their path from their own node; files
    // build theirs from the parent directory and the name.
    if (nameId == 0 || FSView::IsFolder(v)) {
        if (!view->GetPathForDir(nodeId, path)) {
            result->SetConsistencyError("on version [%llu], can't build path for directory node [%ld]", versionId,
                                        static_cast<long>(nodeId));
            // With the path cleared, rfind finds no delimiter below, so an unbuildable directory
            // is also reported as not contained in its parent.
            path.clear();
        }
        // Parent 0 skips the containment test; only the GUID test follows.
        if (parentId != 0) {
            std::string parentPath;
            if (!view->GetPathForDir(parentId, parentPath)) {
                result->SetConsistencyError("on version [%llu], can't build path for parent path [%ld]", versionId,
                                            static_cast<long>(parentId));
                parentPath.clear();
            }
            // The container is the text before the last delimiter: "/a/b" gives "/a", and "/a"
            // gives the root "/" because the delimiter stands at index 0.
            const size_t last = path.rfind(delimiter);
            const std::string container =
                last == std::string::npos ? std::string() : last == 0 ? std::string(1, delimiter) : path.substr(0, last);
            // The comparison is exact, so a parent path differing only in case is reported even in
            // a case-insensitive view.
            if (last == std::string::npos || container != parentPath) {
                result->SetConsistencyError(
                    "on version [%llu], node [%ld] is not contained in parent's path [%ld] - (%s not in %s)", versionId,
                    static_cast<long>(nodeId), static_cast<long>(parentId), path.c_str(), parentPath.c_str());
            }
        }
    } else {
        std::string baseName;
        err = view->GetPathAndBaseName(parentId, nameId, delimiter, path, baseName);
        if (err.IsError()) {
            result->SetConsistencyError("on version [%llu], can't build path for file node [%ld] and name [%ld]",
                                        versionId, static_cast<long>(nodeId), static_cast<long>(nameId));
            // Unlike the directory branch, a file whose path cannot be built ends the whole
            // validation with this error after reporting it.
            return err.Push(FX_LOC);
        }
        // The file path is passed through Utils::FixPath before hashing, so the GUID is computed
        // from that form rather than the raw joined path.
        path = Utils::FixPath(path, delimiter);
    }

    NodeTableCursor node = view->GetNodeTable().SearchByNodeId(nodeId, TTableEqual);
    // Without a node record there is no stored GUID to compare, so the rule passes silently.
    if (!node.IsOK()) return CKoError::Success();
    std::string text;
    // The GUID is built from the same path the node's stored GUID should come from, folding case
    // when the view is not case-sensitive.
    GetObjectGuid(path, !caseSensitive, delimiter, text);
    char guid[kGuidBytes] = {};
    (void)Utils::md5_str_to_bytes(text, guid);
    uint64_t length = 0;
    // All sixteen bytes: a zero byte ends nothing here.
    if (std::memcmp(guid, node.GetObjectGuid(length), kGuidBytes) != 0) {
        result->SetConsistencyError(
            "object [%s] can't be found or is not present in database, but is represented by version[%llu] and node "
            "[%ld]",
            path.c_str(), versionId, static_cast<long>(nodeId));
    }
    return CKoError::Success();
}

CKoError FSViewValidator::CheckStubInStubTable(const CTreeCursorBase& record, RuleResult* result) const {
    FSView* view = nullptr;
    CKoError err = GetView(&view);
    if (err.IsError()) return err.Push(FX_LOC);
    VersionTableCursor v(record);
    // Only versions carrying the stub flag must have a stub record; others pass untested.
    if (!Utils::TestBit(v.GetFlags(), Indexing::FSITEM_STUB)) return CKoError::Success();
    const uint64_t versionId = v.GetVersionId();
    if (!view->GetStubTable().SearchByVersionId(versionId, TTableEqual).IsOK()) {
        result->SetConsistencyError("stub entry not found for version [%llu]", static_cast<unsigned long long>(versionId));
    }
    return CKoError::Success();
}

CKoError FSViewValidator::CheckLocationInLocationTable(const CTreeCursorBase& record, RuleResult* result) const {
    FSView* view = nullptr;
    CKoError err = GetView(&view);
    if (err.IsError()) return err.Push(FX_LOC);
    VersionTableCursor v(record);
    const uint16_t idxFlags = v.GetIdxFlags();
    if (!Utils::TestBit(idxFlags, VersionIdxFlag::HAS_LOCATIONS)) return CKoError::Success();
    const uint64_t versionId = v.GetVersionId();
    // The search lands on the first location record at or above (version, 0, 0); it belongs to
    // this version only when its version id matches, otherwise it is a later version's record or
    // none.
    LocationTableCursor l = view->GetLocationTable().SearchByVersionAfileOffset(versionId, 0, 0, TTableGreaterOrEqual);
    if (!l.IsOK() || l.GetVersionId() != versionId) {
        result->SetConsistencyError("location entry not found for version[%llu] and afile [%lld] - flags [%ld]",
                                    static_cast<unsigned long long>(versionId), static_cast<long long>(v.GetAfileId()),
                                    static_cast<long>(idxFlags));
    }
    return CKoError::Success();
}

CKoError FSViewValidator::CheckVersionMetadata(const CTreeCursorBase& record, RuleResult* result) const {
    FSView* view = nullptr;
    CKoError err = GetView(&view);
    if (err.IsError()) return err.Push(FX_LOC);
    VersionTableCursor v(record);
    // Only versions flagged as having metadata need a metadata record.
    if (!Utils::TestBit(v.GetIdxFlags(), VersionIdxFlag::HAS_METADATA)) return CKoError::Success();
    const uint64_t versionId = v.GetVersionId();
    if (!view->GetMetaDataTable().SearchByVersionId(versionId, TTableEqual).IsOK()) {
        result->SetConsistencyError("metadata entry not found for version [%llu]",
                                    static_cast<unsigned long long>(versionId));
    }
    return CKoError::Success();
}

// Runs every registered rule through the base validator; a lock refusal thrown as
// std::runtime_error is returned as an error instead of escaping.
CKoError FSView::IsConsistent(bool stopOnError) try {
    LogAt(0, __PRETTY_FUNCTION__, "Starting deep consistency check process for FSView.");
    FSViewValidator validator(this);
    // When set, the validation stops at the first finding rather than reporting all of them.
    validator.SetStopOnError(stopOnError);
    return validator.Validate();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
