// Directory pattern search of the structured-object view: from the pattern's
// longest wildcard-free prefix down, level by level, reading only the
// children of the directories matched so far.
#include <stack>
#include <stdexcept>

#include "CTreeDatabase/TableView/TableView.h"
#include "Utils/RegExChars.h"
#include "pathmatch/TPathMatch.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/PathUtil.h"

namespace I2 {

using namespace ErrorCode;

CKoError TableView::FindMatchingDirectories(const std::string& pattern, std::vector<NODETYPE>& nodeIds,
                                            char delimiter) try {
    const char* fn = __PRETTY_FUNCTION__;
    LogAt(2, fn, "Searching for regex path [%s]", pattern.c_str());

    // Components below the prefix; the one nearest the prefix on top. The
    // last component is always one, wildcard or not.
    std::stack<std::string> components;
    std::string prefix = pattern;
    for (;;) {
        std::string parent;
        std::string base;
        // A first component below the root leaves the root ("/") as the
        // prefix, a directory of its own.
        Utils::SplitParentFolder(prefix, delimiter, parent, base);
        components.push(base);
        prefix = parent;
        if (HasRegEx(prefix) == std::string::npos) break;
    }
    LogAt(2, fn, "Found no regex path [%s]", prefix.c_str());

    std::string parent;
    std::string base;
    // A view written before the root folder existed keeps top folders under
    // parent 0, beside the root and any volume ("C:"); below the root those
    // count whose paths lie right under it.
    const bool atRoot = prefix.size() == 1 && prefix[0] == delimiter;
    auto isChild = [&](NODETYPE candidate, const char* directory) {
        if (candidate != 0) return true;
        Utils::SplitParentFolder(directory, delimiter, parent, base);
        return parent == prefix;
    };
    std::vector<NODETYPE> candidates;
    if (const NODETYPE start = DBDirectoryExists(prefix); start != 0) candidates.push_back(start);
    if (atRoot) {
        DBDirectoryTableCursor c = m_directoryTable.SearchByParentNodeId(0, TTableGreaterOrEqual);
        for (; c.IsOK() && c.GetParentNodeId() == 0; c++) {
            if (isChild(0, c.GetDirectory())) {
                candidates.push_back(0);
                break;
            }
        }
    }
    if (candidates.empty()) return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "No matching directories found");

    std::vector<NODETYPE> next;
    for (; !components.empty(); components.pop()) {
        next.clear();
        // One matcher per level. Each component meets one base name, so no
        // wildcard reaches across a delimiter.
        TPathMatch matcher;
        matcher.caseInsensitive();
        // A refused pattern matches nothing, which is this level's answer.
        (void)matcher.initialize(components.top().c_str(), true, false);
        for (const NODETYPE candidate : candidates) {
            DBDirectoryTableCursor c = m_directoryTable.SearchByParentNodeId(candidate, TTableGreaterOrEqual);
            for (; c.IsOK() && c.GetParentNodeId() == candidate; c++) {
                if (!isChild(candidate, c.GetDirectory())) continue;
                Utils::SplitParentBaseName(c.GetDirectory(), delimiter, parent, base);
                if (!matcher.match(base.c_str())) continue;
                next.push_back(c.GetNodeId());
                LogAt(2, fn, "Matched sub path [%s] [%d]", c.GetDirectory(), static_cast<int>(c.GetNodeId()));
            }
            // A child list cut short by a read error is taken as it stands.
            if (!c.IsOK() && c.GetErrorCode() != TTableNoRecord) {
                LogAt(-1, fn, "Children of directory [%u] read up to table error [%u], ctree error [%d]", candidate,
                      c.GetErrorCode(), c.GetCTreeErrorCode());
            }
        }
        candidates.swap(next);
    }
    nodeIds.insert(nodeIds.end(), candidates.begin(), candidates.end());
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

}  // namespace I2
