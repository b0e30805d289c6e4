/*
 * Implements the shared machinery of every view: opening a set of tables with rollback, reading
 * and writing the view-properties message, making the view directory, and driving upgrades. The
 * protected helpers serve the subclasses' Create and Open, with RemoveFailedView undoing a create
 * that failed. Upgrade reads the stored version and converts every table of that version through
 * UpgradeTables. It then runs the subclass step only for older versions and stores the new version
 * last. Errors travel as CKoError values, and Push adds each caller's location.
 */
#include "CTreeDatabase/CTreeDb.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>

#include <boost/scoped_ptr.hpp>

#include "platform/base/ErrorCodes.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxsrvutil/IndexingJobInfo.h"
#include "platform/idxutil/DbPropsFile.h"
#include "platform/recstore/CTreeTableBase.h"
#include "platform/recstore/LmdbEnv.h"

namespace I2 {

using namespace ErrorCode;

// ---- DbViewCache -----------------------------------------------------------

DbViewCache::DbViewCache(const std::string& path) : m_path(path) {}

DbViewCache::~DbViewCache() = default;

// ---- DbView ----------------------------------------------------------------

DbView::DbView(Indexing::DbViewType viewType) : m_viewType(viewType) {}

DbView::~DbView() = default;

// dynamic_cast yields null both when no job object is attached and when the attached one is not a
// BackupJobInfo.
BackupJobInfo* DbView::GetBackupJobInfo() const { return dynamic_cast<BackupJobInfo*>(m_jobInfo); }

CKoError DbView::IsConsistent(bool) { return CKoError::Success(); }

CKoError DbView::GetTableRef(const std::string& name, CTreeTableBase** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    // Always an error, for any name: the base holds no table references, and *out is cleared first
    // when a pointer is given.
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Table [%s] reference not found", name.c_str());
}

void DbView::LogAt(int level, const char* function, const char* format, ...) const {
    // Filtered before the arguments are touched, and the function name is passed only above debug
    // level 1, an empty string otherwise.
    if (m_log.getDebugLevel() < level) return;
    va_list args;
    va_start(args, format);
    m_log.VDebug(m_log.getDebugLevel() > 1 ? function : "", format, args);
    va_end(args);
}

CKoError DbView::WriteNewViewProps() const { return WriteNewViewProps(Indexing::DbViewProps()); }

CKoError DbView::WriteNewViewProps(Indexing::DbViewProps props) const {
    // props is taken by value, so the caller's message is left unchanged, and type and version are
    // always overwritten here.
    props.set_view_type(m_viewType);
    props.set_view_version(m_currentVersion);
    return Utils::DumpDbViewPropsToDisk(m_path, props).Push(FX_LOC);
}

void DbView::RemoveFailedView() const {
    // The store keeps the files the create made and closed open for a quick
    // reopening: removed, they would hold their descriptors and disk space,
    // with no name left to let go of them by.
    std::error_code ec;
    // Iterator errors end the walk through ec instead of throwing, and the directory removal below
    // still runs.
    for (std::filesystem::recursive_directory_iterator it(m_path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // A file whose type cannot be read (kind set) is skipped and not forgotten.
        if (it->is_regular_file(kind)) RecStore::EnvRegistry::Forget(it->path().string());
    }
    CKoError removed = CKoDirectory::Remove(m_path, true, false);
    if (removed.IsError()) {
        LogAt(-1, __PRETTY_FUNCTION__, "Can't remove [%s] after a failed create: %s", m_path.c_str(),
              removed.AsString().c_str());
    }
}

CKoError DbView::KnownFiles(const std::vector<std::string>& names, std::vector<std::string>& files) {
    if (names.empty()) return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Known files list is empty");
    files = names;
    return CKoError::Success();
}

CKoError DbView::LockRefused(const FXCodeLocation& where, const std::exception& refusal) {
    return FXErrorUtil::ErrorErrNo(where, kGeneralFailure, "%s", refusal.what());
}

CKoError DbView::RefuseNulByte(const FXCodeLocation& where, const char* what, const std::string& text) {
    // find returns the earliest NUL; e.g. a 4-byte text with NUL at index 2 reports [2] of [4],
    // while c_str() in the message prints only the part before it.
    const size_t nul = text.find('\0');
    if (nul == std::string::npos) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(where, kInvalidArgument, "The %s [%s] holds a NUL byte at [%zu] of its [%zu] bytes",
                                   what, text.c_str(), nul, text.size());
}

int DbView::TableAccess(DBMODE mode) {
    switch (mode) {
    case DBMODE_READ:
        return TTableAccessRead;
    case DBMODE_READ_NO_WRITER:
        return TTableAccessReadNoWriters;
    // DBMODE_WRITE, DBMODE_EXCLUSIVE and any out-of-range value all map to write access.
    default:
        return TTableAccessWrite;
    }
}

CKoError DbView::MakeViewDirectory(const std::string& path) {
    // Trailing slashes are trimmed, though a lone "/" is kept, so mkdir names the leaf; e.g.
    // "/db/v1/" gives parent "/db" and leaf "/db/v1".
    std::string leaf = path;
    while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
    const size_t slash = leaf.find_last_of('/');
    // A slash at index 0 means the parent is the root, and no slash means a leaf in the working
    // directory; neither case creates a parent.
    if (slash != std::string::npos && slash != 0) {
        CKoError err = CKoDirectory::Create(leaf.substr(0, slash), true);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    // A view holds the names of an organisation's files: owner only.
    if (::mkdir(leaf.c_str(), 0700) != 0) {
        // errno is saved at once, because building the error below may call functions that change
        // it.
        const int e = errno;
        if (e == EEXIST) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kViewExists, "View already exists at path [%s]", path.c_str());
        }
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Can't create directory [%s]: %s", path.c_str(), strerror(e));
    }
    return CKoError::Success();
}

CKoError DbView::RequireCurrentVersion(const char* viewName, uint32_t stored) const {
    // Only an older stored version fails here; a newer one passes, and ReadOrCreateViewProps
    // refuses it to writers.
    if (stored >= m_currentVersion) return CKoError::Success();
    LogAt(0, __PRETTY_FUNCTION__, "%s at [%s] requires upgrade as it's version [%u]is less than current version [%u]",
          viewName, m_path.c_str(), stored, m_currentVersion);
    return FXErrorUtil::ErrorErrNo(FX_LOC, kRequiresUpgrade,
                                   "%s at [%s] requires upgrade as it's version [%u]is less than current version [%u]",
                                   viewName, m_path.c_str(), stored, m_currentVersion);
}

bool DbView::QuitRequested() const { return m_jobInfo != nullptr && m_jobInfo->ShouldQuitJob(); }

CKoError DbView::ReadOrCreateViewProps(Indexing::DbViewProps& props, bool mayWrite) {
    CKoError err = Utils::ReadDbViewPropsFromDisk(m_path, props);
    if (err.IsError()) {
        if (err.GetErrNo() != ENOENT) return err.Push(FX_LOC);
        props.Clear();
        props.set_view_type(m_viewType);
        // Version 1, not m_currentVersion, so a view without the file then fails
        // RequireCurrentVersion whenever the code's version is above 1.
        props.set_view_version(1);
        if (!mayWrite) return CKoError::Success();
        return Utils::DumpDbViewPropsToDisk(m_path, props).Push(FX_LOC);
    }
    const uint32_t stored = props.view_version();
    // For a reader, a newer stored version passes, with props still holding that stored version.
    if (mayWrite && stored > m_currentVersion) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kVersionTooNew,
                                       "View at [%s] has version [%u], newer than this code's version [%u]: it can "
                                       "be opened for reading only",
                                       m_path.c_str(), stored, m_currentVersion);
    }
    return CKoError::Success();
}

CKoError DbView::OpenTables(const std::vector<std::pair<std::string, CTreeTableBase*>>& tables) {
    return OpenTables(tables, TableAccess(m_mode));
}

CKoError DbView::OpenTables(const std::vector<std::pair<std::string, CTreeTableBase*>>& tables, int access) {
    CKoError err;
    // At a break, opened is the index of the failed table, so the rollback closes exactly the
    // tables before it; e.g. a failure on the third closes the first two.
    size_t opened = 0;
    for (; opened < tables.size(); ++opened) {
        const std::string tablePath = m_path + "/" + tables[opened].first;
        const int rc = tables[opened].second->Open(tablePath, access);
        // Tested before the generic case so this code maps to kRequiresUpgrade instead of being
        // passed on as the store's raw code.
        if (rc == TTableNeedsUpgrade) {
            err = FXErrorUtil::ErrorErrNo(FX_LOC, kRequiresUpgrade, "table [%s] requires upgrade", tablePath.c_str());
            break;
        }
        if (rc != 0) {
            err = FXErrorUtil::ErrorErrNo(FX_LOC, rc, "Can't open table [%s], ret [%d]", tablePath.c_str(), rc);
            break;
        }
    }
    if (err.IsError()) {
        // The close result adds nothing to the open failure being reported.
        for (size_t i = 0; i < opened; ++i) tables[i].second->Close();
    }
    return err;
}

CKoError DbView::Upgrade(const std::string& path, bool* quit) {
    Indexing::DbViewProps props;
    // Unlike ReadOrCreateViewProps, a missing properties file is an error here; it is not read as
    // version 1.
    CKoError err = Utils::ReadDbViewPropsFromDisk(path, props);
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    const uint32_t stored = props.view_version();
    // Runs even when the stored version is current; e.g. stored 2, current 3: version 2's tables
    // convert, the view step runs from 2, then 3 is written.
    err = UpgradeTables(path, stored, quit);
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    if (stored >= m_currentVersion) {
        return CKoError::Success();
    }
    err = Upgrade(path, stored, quit);
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    // Stored last: until here a failed upgrade can simply be run again.
    props.set_view_version(m_currentVersion);
    return Utils::DumpDbViewPropsToDisk(path, props).Push(FX_LOC);
}

CKoError DbView::UpgradeTables(const std::string& path, uint32_t fromVersion, bool* quit) {
    for (const std::string& name : GetTableList(fromVersion)) {
        // Checked before each table and also passed into the store's conversion; tables already
        // converted stay so, and the version is not written, so a rerun repeats the whole loop.
        if (quit != nullptr && *quit) {
            m_log.Debug(m_log.getDebugLevel() > 1 ? __PRETTY_FUNCTION__ : "",
                        "Quit Flag set, Aborting upgrade of [%s]", path.c_str());
            return FXErrorUtil::ErrorErrNo(FX_LOC, kQuitRequested, "Quit Flag set");
        }
        const std::string tablePath = path + "/" + name;
        // Two objects of one type: Upgrade is called on the first and the second is passed to it.
        // scoped_ptr deletes both on every return, the early error returns included.
        boost::scoped_ptr<CTreeTableBase> oldTable(GetTableObj(name));
        boost::scoped_ptr<CTreeTableBase> newTable(GetTableObj(name));
        if (!oldTable || !newTable) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to get Table object for table name [%s]",
                                           name.c_str());
        }
        // The store's return code is dropped, and any non-zero result becomes kGeneralFailure
        // naming the table.
        if (oldTable->Upgrade(tablePath, newTable.get(), quit) != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to upgrade table [%s]", name.c_str());
        }
    }
    return CKoError::Success();
}

}  // namespace I2
