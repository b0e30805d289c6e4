#pragma once
// What the structured-object views of one database share: the node and
// version id counters, the view's case rule and delimiter, and the per-job
// directory trees with their cache file (runtime/dirTreeCache).
#include <cstdint>
#include <string>

#include "CTreeDatabase/CTreeDb.h"
#include "CTreeDatabase/DirTreeCache.h"
#include "platform/base/OxCriticalSection.h"
#include "platform/base/ThreadAnnotations.h"

namespace I2 {

class TableViewCache : public DbViewCache {
public:
    // Loads the directory trees of `path`'s cache file; an absent or damaged
    // file leaves them empty. The file is removed after the load unless
    // `keepTreeFile`: a reader, which writes nothing, keeps it, since only a
    // writing connection's flush would save the trees again.
    explicit TableViewCache(const std::string& path, bool keepTreeFile = false);
    // Writes nothing.
    ~TableViewCache() override;

    // Saves the directory trees (FlushDirTreCache).
    CKoError Flush() override;
    void HandleJobFailure() override;

    // Draw the next id. Node id 1 is never drawn: the first is 2; the first
    // version id is 1.
    NODETYPE GetNewNodeId();
    VERSIONTYPE GetNewVersionId();
    // Seeding by the view that made the cache, before it is shared.
    NODETYPE GetLastNodeId();
    void SetLastNodeId(NODETYPE id);
    void SetLastVersionId(VERSIONTYPE id);

    // Set once by the view that makes the cache, before it is shared.
    bool GetIsCaseSensitive() const { return m_caseSensitive; }
    void SetIsCaseSensitive(bool caseSensitive) { m_caseSensitive = caseSensitive; }
    char GetDelimiter() const { return m_delimiter; }
    void SetDelimiter(char delimiter) { m_delimiter = delimiter; }

    DirTreeCache* GetDirTreeCache() { return &m_dirTreeCache; }
    // Replaces the cache file with the trees and the last version id; in a
    // forked child's copy nothing.
    CKoError FlushDirTreCache();

private:
    std::string TreeFileDirectory() const;

    OxCriticalSection m_idLock;
    VERSIONTYPE m_lastVersionId GUARDED_BY(m_idLock) = 0;  // largest version id drawn or found
    NODETYPE m_lastNodeId GUARDED_BY(m_idLock) = 1;        // largest node id drawn or found
    DirTreeCache m_dirTreeCache;  // guards itself
    bool m_caseSensitive = true;
    char m_delimiter = '/';
};

}  // namespace I2
