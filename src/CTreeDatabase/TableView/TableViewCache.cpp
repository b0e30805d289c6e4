#include "CTreeDatabase/TableView/TableViewCache.h"

#include "platform/file/CKoPath.h"
#include "platform/idxsrvutil/IndexDirManager.h"

namespace I2 {

TableViewCache::TableViewCache(const std::string& path, bool keepTreeFile) : DbViewCache(path) {
    // Without a usable file the trees start empty, which only costs folder
    // sizes not yet propagated; the view opens either way.
    (void)m_dirTreeCache.UnSerialize(TreeFileDirectory(), keepTreeFile);
}

TableViewCache::~TableViewCache() = default;

std::string TableViewCache::TreeFileDirectory() const { return CKoPath::Append(GetPath(), RUNTIME_DIR); }

CKoError TableViewCache::Flush() { return FlushDirTreCache().Push(FX_LOC); }

void TableViewCache::HandleJobFailure() {}

NODETYPE TableViewCache::GetNewNodeId() {
    OxCriticalSectionLock lock(m_idLock);
    return ++m_lastNodeId;
}

VERSIONTYPE TableViewCache::GetNewVersionId() {
    OxCriticalSectionLock lock(m_idLock);
    return ++m_lastVersionId;
}

NODETYPE TableViewCache::GetLastNodeId() {
    OxCriticalSectionLock lock(m_idLock);
    return m_lastNodeId;
}

void TableViewCache::SetLastNodeId(NODETYPE id) {
    OxCriticalSectionLock lock(m_idLock);
    m_lastNodeId = id;
}

void TableViewCache::SetLastVersionId(VERSIONTYPE id) {
    OxCriticalSectionLock lock(m_idLock);
    m_lastVersionId = id;
}

CKoError TableViewCache::FlushDirTreCache() {
    if (m_maker.Inherited()) return CKoError::Success();
    VERSIONTYPE lastVersionId = 0;
    {
        OxCriticalSectionLock lock(m_idLock);
        lastVersionId = m_lastVersionId;
    }
    // The trees guard themselves; the id lock is not held across the write.
    return m_dirTreeCache.Serialize(TreeFileDirectory(), lastVersionId);
}

}  // namespace I2
