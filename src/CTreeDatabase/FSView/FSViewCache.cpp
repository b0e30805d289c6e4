#include "CTreeDatabase/FSView/FSViewCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include "Utils/DirectoryHash.h"
#include "platform/base/ErrorCodes.h"
#include "platform/file/CKoPath.h"
#include "platform/file/DurableFile.h"
#include "platform/file/SafeFileOps.h"
#include "platform/idxsrvutil/IndexDirManager.h"
#include "platform/idxutil/MatchString.h"
#include "tables/DirectoryTable.h"

namespace I2 {

using namespace ErrorCode;

namespace {

// Per directory-map entry: the path's bytes plus this, and per node-map entry
// the second figure.
constexpr uint64_t kDirectoryEntryCharge = 44;
constexpr uint64_t kNodeEntryCharge = 8;

// The nine names in flush order; a name's position is its rebuilding bit.
constexpr const char* kFlushOrder[] = {FSAccelName::MTIME,         FSAccelName::FNAME,    FSAccelName::EXTN,
                                       FSAccelName::SIZE,          FSAccelName::IMAGE,    FSAccelName::PARENT,
                                       FSAccelName::PREFIXNUMKEYS, FSAccelName::FILETYPE, FSAccelName::DELTIME};

uint32_t RebuildingBit(const std::string& name) {
    for (uint32_t i = 0; i < std::size(kFlushOrder); ++i)
        if (name == kFlushOrder[i]) return 1u << i;
    return 0;
}

}  // namespace

FSViewCache::FSViewCache(const std::string& path) : DbViewCache(path) {
    // Without a usable file the trees start empty, which only costs folder
    // sizes not yet applied; the view opens either way.
    (void)m_dirTreeCache.UnSerialize(TreeFileDirectory(), true);
}

FSViewCache::~FSViewCache() {
    // Reached in a child's copy only when it is destroyed in place, not
    // deleted: it flushes nothing there, nor takes the cache lock.
    if (m_maker.Inherited()) return;
    std::vector<std::string> failed;
    // Each failure is logged by the flush; nobody is left to tell.
    (void)FlushAccelerators(failed);
}

std::string FSViewCache::AcceleratorDirectory(const std::string& viewPath) {
    return std::string(CKoPath::Append(viewPath, FS_ACCELERATOR_DIR));
}

std::string FSViewCache::MarkerPath() const { return std::string(CKoPath::Append(GetPath(), FS_DIRTY_MARKER)); }

std::string FSViewCache::TreeFileDirectory() const { return std::string(CKoPath::Append(GetPath(), RUNTIME_DIR)); }

CKoError FSViewCache::Flush() try {
    CKoError err = FlushDirTreCache();
    if (err.IsError()) return err.Push(FX_LOC);
    std::vector<std::string> failed;
    return FlushAccelerators(failed).Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return DbView::LockRefused(FX_LOC, e);
}

void FSViewCache::HandleJobFailure() {
    // The sizes of a child's copy are the parent's, never written from it.
    if (m_maker.Inherited()) return;
    // Resetting sizes cannot fail.
    (void)ClearCachedFolderSizes();
}

// ---- Id counters -----------------------------------------------------------

NODETYPE FSViewCache::GetNewNodeId() {
    OxCriticalSectionLock lock(m_lock);
    return ++m_lastNodeId;
}

VERSIONTYPE FSViewCache::GetNewVersionId() {
    OxCriticalSectionLock lock(m_lock);
    return ++m_lastVersionId;
}

NODETYPE FSViewCache::GetLastNodeId() const {
    OxCriticalSectionLock lock(m_lock);
    return m_lastNodeId;
}

void FSViewCache::SetLastNodeId(NODETYPE id) {
    OxCriticalSectionLock lock(m_lock);
    m_lastNodeId = id;
}

VERSIONTYPE FSViewCache::GetLastVersionId() const {
    OxCriticalSectionLock lock(m_lock);
    return m_lastVersionId;
}

void FSViewCache::SetLastVersionId(VERSIONTYPE id) {
    OxCriticalSectionLock lock(m_lock);
    m_lastVersionId = id;
}

// ---- Dirty marker ----------------------------------------------------------

CKoError FSViewCache::CheckDirty(bool& dirty) try {
    OxCriticalSectionLock lock(m_lock);
    if (!m_dirty) {
        bool exists = false;
        CKoError err = CKoPath::Exists(MarkerPath(), exists);
        if (err.IsError()) {
            m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "Can't tell whether [%s] exists, taken as present: %s",
                        MarkerPath().c_str(), err.AsString().c_str());
            exists = true;
        }
        m_dirty = exists;
    }
    dirty = m_dirty;
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return DbView::LockRefused(FX_LOC, e);
}

CKoError FSViewCache::MarkDirty() try {
    OxCriticalSectionLock lock(m_lock);
    return MarkDirtyLocked();
} catch (const std::runtime_error& e) {
    return DbView::LockRefused(FX_LOC, e);
}

CKoError FSViewCache::MarkDirtyLocked() {
    m_writer = true;
    if (m_dirty) return CKoError::Success();
    int fd = -1;
    CKoError err = Utils::CreateNewFile(MarkerPath(), O_WRONLY, fd);
    if (err.IsError() && err.GetErrNo() != EEXIST) return err.Push(FX_LOC);
    if (fd >= 0) ::close(fd);
    // The table writes it guards may reach the disk before a marker that
    // only the page cache holds.
    err = Utils::SyncParentDirectory(MarkerPath());
    if (err.IsError()) return err.Push(FX_LOC);
    m_dirty = true;
    return CKoError::Success();
}

std::array<SearchAccelerator*, 9> FSViewCache::InFlushOrder() {
    static_assert(std::size(kFlushOrder) == 9);
    return {&m_mtime, &m_fname, &m_extn, &m_size, &m_image, &m_parent, &m_prefixNumKeys, &m_fileType, &m_deltime};
}

bool FSViewCache::AnyFilesFailed() {
    for (const SearchAccelerator* accelerator : InFlushOrder()) {
        // A disabled "fname" has no files and no rebuild to lower its flag.
        if (accelerator == &m_fname && m_fileNameAccelDisabled) continue;
        if (accelerator->FilesFailed()) return true;
    }
    return false;
}

CKoError FSViewCache::KeepMarkerForFailedFiles() try {
    if (!AnyFilesFailed()) return CKoError::Success();
    OxCriticalSectionLock lock(m_lock);
    // A cache that only readers used writes nothing: the failure lives on
    // in memory for as long as the cache does.
    if (!m_writer) return CKoError::Success();
    return MarkDirtyLocked().Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return DbView::LockRefused(FX_LOC, e);
}

CKoError FSViewCache::KeepMarkerForStrayKeys() try {
    OxCriticalSectionLock lock(m_lock);
    m_strayKeys = true;
    return MarkDirtyLocked().Push(FX_LOC);
} catch (const std::runtime_error& e) {
    return DbView::LockRefused(FX_LOC, e);
}

CKoError FSViewCache::ClearDirty() {
    // The parent's write caches may hold keys its files lack yet.
    if (m_maker.Inherited()) return CKoError::Success();
    return ClearDirtyIfQuietSince(QuietPoint()).Push(FX_LOC);
}

uint64_t FSViewCache::QuietPoint() const {
    OxCriticalSectionLock lock(m_lock);
    return m_changesOpen == 0 ? m_changesBegun : kNotQuiet;
}

CKoError FSViewCache::ClearDirtyIfQuietSince(uint64_t quiet) try {
    OxCriticalSectionLock lock(m_lock);
    if (!m_dirty) return CKoError::Success();
    // A half-filled accelerator, one whose files failed, keys under an id no
    // version took, or keys that may not be in the files yet.
    if (m_rebuilding != 0 || m_strayKeys || AnyFilesFailed() || quiet == kNotQuiet || m_changesOpen != 0 ||
        m_changesBegun != quiet) {
        return CKoError::Success();
    }
    bool exists = false;
    CKoError err = CKoPath::Exists(MarkerPath(), exists);
    if (err.IsError()) return err.Push(FX_LOC);
    if (exists) {
        err = Utils::safeRemove(MarkerPath());
        if (err.IsError()) return err.Push(FX_LOC);
    }
    m_dirty = false;
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return DbView::LockRefused(FX_LOC, e);
}

// ---- Table changes ---------------------------------------------------------

CKoError FSViewCache::TableChange::Begin(FSViewCache& cache) {
    OxCriticalSectionLock lock(cache.m_lock);
    CKoError err = cache.MarkDirtyLocked();
    if (err.IsError()) return err.Push(FX_LOC);
    ++cache.m_changesBegun;
    ++cache.m_changesOpen;
    m_cache = &cache;
    return CKoError::Success();
}

void FSViewCache::TableChange::End() {
    if (m_cache == nullptr) return;
    {
        OxCriticalSectionLock lock(m_cache->m_lock);
        --m_cache->m_changesOpen;
    }
    m_cache = nullptr;
}

// ---- Flushes ---------------------------------------------------------------

CKoError FSViewCache::FlushAccelerators(std::vector<std::string>& failed, const std::vector<std::string>& rebuilt) {
    if (m_maker.Inherited()) return CKoError::Success();
    const std::array<SearchAccelerator*, 9> inOrder = InFlushOrder();
    // Taken before the first accelerator is written: a change begun after it
    // may have fed one already written.
    const uint64_t quiet = QuietPoint();
    const size_t failedBefore = failed.size();
    bool anyFailed = false;
    for (size_t i = 0; i < std::size(inOrder); ++i) {
        // A disabled "fname" is flushed too: its write cache is empty, and
        // flushing an empty cache touches no file.
        CKoError err = inOrder[i]->Flush();
        if (!err.IsError()) continue;
        anyFailed = true;
        // The last two lines carry a fixed label instead of the signature.
        const char* label = i >= 7 ? "FlushAccelerators" : LogFn(m_log, __PRETTY_FUNCTION__);
        m_log.Debug(label, "%s", err.AsString().c_str());
        failed.push_back(kFlushOrder[i]);
    }
    for (const std::string& name : rebuilt) {
        if (std::find(failed.begin() + static_cast<std::ptrdiff_t>(failedBefore), failed.end(), name) == failed.end()) {
            SetRebuilding(name, false);
        }
    }
    CKoError kept = KeepMarkerForFailedFiles();
    if (kept.IsError()) {
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "Can't make the dirty marker again: %s",
                    kept.AsString().c_str());
    }
    if (anyFailed) return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Error while flushing accelerators");
    CKoError cleared = ClearDirtyIfQuietSince(quiet);
    if (cleared.IsError()) {
        // The marker stays, so the next open that builds its own cache
        // rebuilds: costly, never wrong.
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "Can't remove the dirty marker: %s",
                    cleared.AsString().c_str());
    }
    return CKoError::Success();
}

CKoError FSViewCache::FlushDirTreCache() {
    if (m_maker.Inherited()) return CKoError::Success();
    // The trees guard themselves; the cache lock is not held across the write.
    return m_dirTreeCache.Serialize(TreeFileDirectory(), GetLastVersionId());
}

// ---- Directory cache -------------------------------------------------------

void FSViewCache::ClearCacheIfOverBudget() {
    if (m_usage.load(std::memory_order_relaxed) >= m_budget) (void)ClearCache();
}

bool FSViewCache::CheckDirectoryInCache(NODETYPE& nodeId, const std::string& path, DirectoryTable& table) {
    const uint32_t hash = Utils::GetHashForDirectory(path, m_caseSensitive);
    {
        OxCriticalSectionLock lock(m_lock);
        auto it = m_directories.find(hash);
        if (it != m_directories.end() && Utils::MatchString(it->second.path, path, m_caseSensitive)) {
            nodeId = it->second.nodeId;
            return true;
        }
    }
    ClearCacheIfOverBudget();
    return FindDirectoryInTable(nodeId, hash, path, table);
}

bool FSViewCache::FindDirectoryInTable(NODETYPE& nodeId, uint32_t hash, const std::string& path,
                                       DirectoryTable& table) {
    // Downwards from the last record at or below the hash: every record of
    // the hash, whatever else shares it.
    for (DirectoryTableCursor c = table.SearchByDirectoryHash(hash, TTableLessOrEqual);
         c.IsOK() && c.GetDirectoryHash() == hash; c++) {
        if (Utils::MatchString(c.GetDirectory(), path, m_caseSensitive)) {
            nodeId = c.GetNodeId();
            AddUpdateDirectoryInCache(nodeId, hash, path);
            return true;
        }
    }
    return false;
}

bool FSViewCache::AddUpdateDirectoryInCache(NODETYPE nodeId, uint32_t hash, const std::string& path) {
    ClearCacheIfOverBudget();
    OxCriticalSectionLock lock(m_lock);
    m_directories.try_emplace(hash, nodeId, path);
    m_usage.fetch_add(path.size() + kDirectoryEntryCharge, std::memory_order_relaxed);
    m_nodes.try_emplace(nodeId, hash);
    m_usage.fetch_add(kNodeEntryCharge, std::memory_order_relaxed);
    return true;
}

bool FSViewCache::CheckNodeToPathInCache(NODETYPE nodeId, std::string& path, DirectoryTable& table) {
    {
        OxCriticalSectionLock lock(m_lock);
        auto node = m_nodes.find(nodeId);
        if (node != m_nodes.end()) {
            auto dir = m_directories.find(node->second);
            // After two paths met on one hash the entry may hold the other.
            if (dir != m_directories.end() && dir->second.nodeId == nodeId) {
                path = dir->second.path;
                return true;
            }
        }
    }
    ClearCacheIfOverBudget();
    DirectoryTableCursor c = table.SearchByNodeId(nodeId, TTableEqual);
    if (!c.IsOK()) return false;
    path = c.GetDirectory();
    AddUpdateDirectoryInCache(nodeId, c.GetDirectoryHash(), path);
    return true;
}

uint64_t FSViewCache::ClearCache() {
    OxCriticalSectionLock lock(m_lock);
    const uint64_t usage = m_usage.load(std::memory_order_relaxed);
    if (m_log.getDebugLevel() >= 3) {
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "Clearing Cache of size [%llu] KB",
                    static_cast<unsigned long long>(usage / 1024));
    }
    m_directories.clear();
    m_nodes.clear();
    m_usage.store(0, std::memory_order_relaxed);
    return usage;
}

CKoError FSViewCache::ClearCachedFolderSizes() {
    if (m_log.getDebugLevel() >= 6) m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "Clearing Cached folder sizes");
    return m_dirTreeCache.ResetSizes();
}

// ---- Rebuilding flags ------------------------------------------------------

void FSViewCache::SetRebuilding(const std::string& name, bool rebuilding) {
    const uint32_t bit = RebuildingBit(name);
    OxCriticalSectionLock lock(m_lock);
    m_rebuilding = rebuilding ? (m_rebuilding | bit) : (m_rebuilding & ~bit);
}

CKoError FSViewCache::CheckNotRebuilding(const std::string& name) const {
    const uint32_t bit = RebuildingBit(name);
    OxCriticalSectionLock lock(m_lock);
    if ((m_rebuilding & bit) == 0) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "accelerator [%s] is being rebuilt", name.c_str());
}

}  // namespace I2
