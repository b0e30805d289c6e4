#include "CTreeDatabase/CTreeDb.h"

#include <cerrno>

#include <boost/scoped_ptr.hpp>

#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/DbPropsFile.h"
#include "platform/recstore/CTreeTableBase.h"

namespace I2 {

namespace {

constexpr int kGeneralFailure = 1001;
constexpr int kQuitRequested = 1003;

}  // namespace

// ---- DbViewCache -----------------------------------------------------------

DbViewCache::DbViewCache(const std::string& path) : m_path(path) {}

DbViewCache::~DbViewCache() = default;

// ---- DbView ----------------------------------------------------------------

DbView::DbView(Indexing::DbViewType viewType) : m_viewType(viewType) {}

DbView::~DbView() = default;

BackupJobInfo* DbView::GetBackupJobInfo() const { return dynamic_cast<BackupJobInfo*>(m_jobInfo); }

CKoError DbView::IsConsistent(bool) { return CKoError::Success(); }

CKoError DbView::GetTableRef(const std::string& name, CTreeTableBase** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Table [%s] reference not found", name.c_str());
}

CKoError DbView::ReadOrCreateViewProps(Indexing::DbViewProps& props) {
    CKoError err = Utils::ReadDbViewPropsFromDisk(m_path, props);
    if (!err.IsError()) {
        return err;
    }
    if (err.GetErrNo() != ENOENT) {
        return err.Push(FX_LOC);
    }
    props.Clear();
    props.set_view_type(m_viewType);
    props.set_view_version(1);
    err = Utils::DumpDbViewPropsToDisk(m_path, props);
    return err.IsError() ? err.Push(FX_LOC) : err;
}

CKoError DbView::Upgrade(const std::string& path, bool* quit) {
    Indexing::DbViewProps props;
    CKoError err = Utils::ReadDbViewPropsFromDisk(path, props);
    if (err.IsError()) {
        return err.Push(FX_LOC);
    }
    const uint32_t stored = props.view_version();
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
    err = Utils::DumpDbViewPropsToDisk(path, props);
    return err.IsError() ? err.Push(FX_LOC) : err;
}

CKoError DbView::UpgradeTables(const std::string& path, uint32_t fromVersion, bool* quit) {
    for (const std::string& name : GetTableList(fromVersion)) {
        if (quit != nullptr && *quit) {
            m_log.Debug(m_log.getDebugLevel() > 1 ? __PRETTY_FUNCTION__ : "",
                        "Quit Flag set, Aborting upgrade of [%s]", path.c_str());
            return FXErrorUtil::ErrorErrNo(FX_LOC, kQuitRequested, "Quit Flag set");
        }
        const std::string tablePath = path + "/" + name;
        boost::scoped_ptr<CTreeTableBase> oldTable(GetTableObj(name));
        boost::scoped_ptr<CTreeTableBase> newTable(GetTableObj(name));
        if (!oldTable || !newTable) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to get Table object for table name [%s]",
                                           name.c_str());
        }
        if (oldTable->Upgrade(tablePath, newTable.get(), quit) != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Failed to upgrade table [%s]", name.c_str());
        }
    }
    return CKoError::Success();
}

}  // namespace I2
