// FSView: the view's lifecycle (create, open, close, upgrade) and its table
// set.
#include "CTreeDatabase/FSView/FSView.h"

#include <limits>
#include <stdexcept>

#include "CTreeDatabase/ConfigKeys.h"
#include "platform/base/ErrorCodes.h"
#include "platform/base/ForkGuard.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxutil/ConfigLoader.h"

namespace I2 {

using namespace ErrorCode;

namespace {

constexpr uint32_t kCurrentVersion = 2;
// The view version that added the FSExtentTable.
constexpr uint32_t kExtentTableVersion = 2;

const char kNodeTable[] = "NodeTable";
const char kDirectoryTable[] = "DirectoryTable";
const char kVersionTable[] = "VersionTable";
const char kLocationTable[] = "LocationTable";
const char kMetadataTable[] = "MetadataTable";
const char kStubTable[] = "StubTable";
const char kFSExtentTable[] = "FSExtentTable";

// Create's failure message of each table; the placeholder takes the view
// directory.
const char* CreateFailureFormat(const std::string& name) {
    if (name == kNodeTable) return "Can't create Tree Table at location [%s]\n";
    if (name == kDirectoryTable) return "Can't create Directory Table at location [%s]\n";
    if (name == kVersionTable) return "Can't create Version Table at location [%s] \n";
    if (name == kLocationTable) return "Can't create Location Table at location [%s] \n";
    if (name == kMetadataTable) return "Can't create Meta Data Table at location [%s] \n";
    if (name == kStubTable) return "Can't create Stub Table at location [%s] to open\n";
    return "Can't create FS Extent Table at location [%s] \n";
}

const char kNotSet[] = "NotSet";

}  // namespace

const std::vector<std::string> FSView::m_knownFiles = {kNodeTable,     kDirectoryTable, kVersionTable, kLocationTable,
                                                       kMetadataTable, kStubTable,      kFSExtentTable};

constinit ProcessMutex FSView::m_regenListLock;
std::string FSView::m_regkeyListAppGUIDsForRegenVGuids = kNotSet;
const bool FSView::m_regenListHeldAcrossFork = HoldAcrossFork(m_regenListLock);

FSView::FSView() : DbView(Indexing::FS_VIEW) {
    m_currentVersion = kCurrentVersion;
    if (GetRegenVGuidsList() != kNotSet) return;
    // An absent key leaves the preset, so the next view reads again.
    std::string value = kNotSet;
    (void)Utils::ConfigLoader().GetProperty(CONFIGID_REGEN_VGUIDS_FOR_OLD_ISSUES, "", value);
    MutexLock lock(m_regenListLock);
    if (m_regkeyListAppGUIDsForRegenVGuids == kNotSet) m_regkeyListAppGUIDsForRegenVGuids = value;
}

FSView::~FSView() {
    if (m_isOpen) {
        // Close always succeeds.
        (void)Close(false);
    }
}

std::string FSView::GetRegenVGuidsList() {
    MutexLock lock(m_regenListLock);
    return m_regkeyListAppGUIDsForRegenVGuids;
}

void FSView::setComponentViewId(const std::string& componentId, const std::string& viewId) {
    m_componentId = componentId;
    m_viewId = viewId;
}

bool FSView::IsFolder(VersionTableCursor& version) { return (version.GetFlags() & (1u << Indexing::FSITEM_DIRECTORY)) != 0; }

// ---- Table set -------------------------------------------------------------

CTreeTableBase* FSView::TableFor(const std::string& name) {
    if (name == kNodeTable) return &m_nodeTable;
    if (name == kDirectoryTable) return &m_directoryTable;
    if (name == kVersionTable) return &m_versionTable;
    if (name == kLocationTable) return &m_locationTable;
    if (name == kMetadataTable) return &m_metaDataTable;
    if (name == kStubTable) return &m_stubTable;
    if (name == kFSExtentTable) return &m_fsExtentTable;
    return nullptr;
}

void FSView::CloseTables() {
    // Closing a table that is not open reports an error worth nothing here.
    for (CTreeTableBase* table : {static_cast<CTreeTableBase*>(&m_nodeTable), static_cast<CTreeTableBase*>(&m_directoryTable),
                                  static_cast<CTreeTableBase*>(&m_versionTable), static_cast<CTreeTableBase*>(&m_stubTable),
                                  static_cast<CTreeTableBase*>(&m_fsExtentTable), static_cast<CTreeTableBase*>(&m_locationTable),
                                  static_cast<CTreeTableBase*>(&m_metaDataTable)}) {
        (void)table->Close();
    }
    (void)m_tagHandler.Close();
}

CKoError FSView::GetKnownFiles(std::vector<std::string>& files) { return KnownFiles(m_knownFiles, files).Push(FX_LOC); }

std::vector<std::string> FSView::GetTableList(uint32_t version) {
    if (version == 1) {
        return {kNodeTable, kDirectoryTable, kVersionTable, kLocationTable, kMetadataTable, kStubTable};
    }
    if (version == kExtentTableVersion) {
        return {kNodeTable, kDirectoryTable, kVersionTable, kLocationTable, kMetadataTable, kFSExtentTable, kStubTable};
    }
    return {};
}

CTreeTableBase* FSView::GetTableObj(const std::string& name) {
    if (name == kNodeTable) return new NodeTable();
    if (name == kDirectoryTable) return new DirectoryTable();
    if (name == kVersionTable) return new VersionTable();
    if (name == kLocationTable) return new LocationTable();
    if (name == kMetadataTable) return new MetaDataTable();
    if (name == kStubTable) return new StubTable();
    if (name == kFSExtentTable) return new FSExtentTable();
    return nullptr;
}

CKoError FSView::GetTableRef(const std::string& name, CTreeTableBase** out) {
    CTreeTableBase* table = TableFor(name);
    if (table == nullptr) {
        // The base's answer, without its clearing of the caller's pointer:
        // a caller may keep a table it found before.
        CTreeTableBase* ignored = nullptr;
        return DbView::GetTableRef(name, &ignored).Push(FX_LOC);
    }
    *out = table;
    return CKoError::Success();
}

// ---- Create ----------------------------------------------------------------

CKoError FSView::Create(const std::string& path, DbViewProps& settings) {
    // An existing path may hold anything, a whole database included: only a
    // directory this call makes is ever removed.
    CKoError err = MakeViewDirectory(path);
    if (err.IsError()) return err.Push(FX_LOC);

    m_mode = DBMODE_WRITE;
    // A cache held before stays with whoever registered it.
    m_cache = new FSViewCache(path);
    m_cache->SetDelimiter(settings.pathDelimiter);
    m_cache->SetIsCaseSensitive(settings.caseSensitive);
    SetPath(path);
    try {
        // Without the marker a crash before the first flush would leave the
        // accelerators behind the tables unnoticed.
        err = m_cache->MarkDirty();
        m_cache->DisableFileNameAccelerator(settings.fileNameAccelDisabled);
        if (!err.IsError()) err = CreateContents(path, settings);
    } catch (const std::runtime_error& e) {
        err = LockRefused(FX_LOC, e);
    }
    if (!err.IsError()) {
        m_isOpen = true;
        return err;
    }
    (void)Close(true);
    RemoveFailedView();
    return err.Push(FX_LOC);
}

CKoError FSView::CreateContents(const std::string& path, const DbViewProps& settings) {
    Indexing::DbViewProps props;
    props.set_case_sensitive(settings.caseSensitive);
    props.set_path_delimiter(static_cast<unsigned char>(settings.pathDelimiter));
    CKoError err = WriteNewViewProps(props);
    if (err.IsError()) return err.Push(FX_LOC);

    for (const std::string& name : m_knownFiles) {
        CTreeTableBase* table = TableFor(name);
        if (table == &m_nodeTable || table == &m_directoryTable) table->SetIsCaseSensitive(settings.caseSensitive);
        if (table->Create(path + "/" + name, TTableAccessWrite) != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, CreateFailureFormat(name), path.c_str());
        }
        if (table == &m_nodeTable) m_cache->SetLastNodeId(0);
        if (table == &m_versionTable) m_cache->SetLastVersionId(0);
    }

    m_tagHandler.SetLocation(path);
    err = m_tagHandler.Create(true);
    if (err.IsError()) return err.Push(FX_LOC);

    const std::string accelerators = FSViewCache::AcceleratorDirectory(path);
    err = CKoDirectory::Create(accelerators, true);
    if (err.IsError()) return err.Push(FX_LOC);
    FSViewCache& c = *m_cache;
    for (SearchAccelerator* accelerator :
         {static_cast<SearchAccelerator*>(&c.GetModifiedTimeAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetSizeAccelerator()), static_cast<SearchAccelerator*>(&c.GetFileNameAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetArchiveFileAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetParentAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetExtensionAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetPrefixNumKeyAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetPrefixImageIdNumKeyFileTypeAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetDeletedTimeAccelerator())}) {
        if (accelerator == &c.GetFileNameAccelerator() && settings.fileNameAccelDisabled) continue;
        err = accelerator->Create(accelerators);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    c.GetTagAccelerator().Initialize(path);
    return CKoError::Success();
}

// ---- Open and close --------------------------------------------------------

CKoError FSView::Open(const std::string& path, DbViewProps& settings, DBMODE mode, DbViewCache* cache) try {
    m_mode = mode;
    SetPath(path);
    const bool writing = IsWritingMode(mode);

    // A recomputation stopped during its swap is finished before anything
    // reads the tables or the settings it changes.
    CKoError err = CheckPendingRecompute(writing);
    if (err.IsError()) return err.Push(FX_LOC);
    Indexing::DbViewProps props;
    err = ReadOrCreateViewProps(props, writing);
    if (err.IsError()) return err.Push(FX_LOC);
    err = RequireCurrentVersion("FSView", props.view_version());
    if (err.IsError()) return err.Push(FX_LOC);
    DbViewProps effective;
    err = ResolveSettings(props, settings, effective);
    if (err.IsError()) return err.Push(FX_LOC);

    std::vector<std::pair<std::string, CTreeTableBase*>> tables;
    for (const std::string& name : m_knownFiles) tables.emplace_back(name, TableFor(name));
    err = OpenTables(tables);
    if (err.IsError()) return err.Push(FX_LOC);
    m_tagHandler.SetLocation(path);
    err = m_tagHandler.Open(TableAccess(mode) == TTableAccessRead);
    if (err.IsError()) {
        CloseTables();
        return err.Push(FX_LOC);
    }

    // A cache of another view kind is not ours to use (nor to delete).
    if (auto* shared = dynamic_cast<FSViewCache*>(cache)) {
        m_cache = shared;
    } else {
        m_cache = new FSViewCache(path);
        err = PrepareBuiltCache(effective);
    }
    // A crash after the writer's first writes must make the next open
    // rebuild; each change makes the marker again after a flush removed it.
    if (!err.IsError() && writing) err = m_cache->MarkDirty();
    if (err.IsError()) {
        CloseTables();
        return err.Push(FX_LOC);
    }
    m_isOpen = true;
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    CloseTables();
    return LockRefused(FX_LOC, e);
}

CKoError FSView::ResolveSettings(const Indexing::DbViewProps& stored, const DbViewProps& given,
                                 DbViewProps& effective) {
    effective = given;
    // Views made before the settings were stored cannot be checked.
    if (!stored.has_case_sensitive() && !stored.has_path_delimiter()) return CKoError::Success();
    const bool storedCase = stored.has_case_sensitive() ? stored.case_sensitive() : given.caseSensitive;
    const char storedDelimiter =
        stored.has_path_delimiter() ? static_cast<char>(stored.path_delimiter()) : given.pathDelimiter;
    if (storedCase == given.caseSensitive && storedDelimiter == given.pathDelimiter) return CKoError::Success();
    // Hashes, GUIDs and paths already stored follow the stored rule: a writer
    // with another rule would file new entries that no look-up finds again.
    if (IsWritingMode(m_mode)) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "FSView at [%s] was created case-sensitive [%d] with delimiter [%c]; it can't "
                                       "be written case-sensitive [%d] with delimiter [%c]",
                                       m_path.c_str(), storedCase ? 1 : 0, storedDelimiter, given.caseSensitive ? 1 : 0,
                                       given.pathDelimiter);
    }
    LogAt(0, __PRETTY_FUNCTION__,
          "FSView at [%s] was created case-sensitive [%d] with delimiter [%c], opened case-sensitive [%d] with "
          "delimiter [%c]: reading with the stored settings",
          m_path.c_str(), storedCase ? 1 : 0, storedDelimiter, given.caseSensitive ? 1 : 0, given.pathDelimiter);
    effective.caseSensitive = storedCase;
    effective.pathDelimiter = storedDelimiter;
    return CKoError::Success();
}

CKoError FSView::PrepareBuiltCache(const DbViewProps& settings) {
    FSViewCache& c = *m_cache;
    c.SetIsCaseSensitive(settings.caseSensitive);
    c.SetDelimiter(settings.pathDelimiter);
    c.DisableFileNameAccelerator(settings.fileNameAccelDisabled);

    bool dirty = false;
    (void)c.CheckDirty(dirty);  // never fails: doubt counts as dirty
    if (dirty) {
        LogAt(-1, __PRETTY_FUNCTION__, "Accelerators are out of sync at [%s], Rebuilding them", m_path.c_str());
        CKoError err = RebuildAllAccelerators();
        if (err.IsError()) return err.Push(FX_LOC);
        LogAt(-1, __PRETTY_FUNCTION__, "Accelerators are rebuilt, Clearing dirty flag at [%s]", m_path.c_str());
        // The rebuild's flush removed it already unless that removal failed;
        // a marker left only costs another rebuild.
        (void)c.ClearDirty();
    }

    NodeTableCursor lastNode = m_nodeTable.SearchByNodeId(std::numeric_limits<NODETYPE>::max(), TTableLessOrEqual);
    if (lastNode.IsOK()) {
        c.SetLastNodeId(lastNode.GetNodeId());
    } else if (lastNode.GetErrorCode() == TTableNoRecord) {
        c.SetLastNodeId(1);
    } else {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kIndexCorrupted, "Node table index seems to be corrupted. ctree error [%d].",
                                       lastNode.GetCTreeErrorCode());
    }
    VersionTableCursor lastVersion =
        m_versionTable.SearchByVersionId(std::numeric_limits<VERSIONTYPE>::max(), TTableLessOrEqual);
    if (lastVersion.IsOK()) {
        c.SetLastVersionId(lastVersion.GetVersionId());
    } else if (lastVersion.GetErrorCode() == TTableNoRecord) {
        c.SetLastVersionId(0);
    } else {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kIndexCorrupted,
                                       "version table index seems to be corrupted. ctree error [%d].",
                                       lastVersion.GetCTreeErrorCode());
    }

    c.GetTagAccelerator().Initialize(m_path);
    const std::string accelerators = FSViewCache::AcceleratorDirectory(m_path);
    for (SearchAccelerator* accelerator :
         {static_cast<SearchAccelerator*>(&c.GetModifiedTimeAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetSizeAccelerator()), static_cast<SearchAccelerator*>(&c.GetFileNameAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetExtensionAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetArchiveFileAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetParentAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetPrefixNumKeyAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetPrefixImageIdNumKeyFileTypeAccelerator()),
          static_cast<SearchAccelerator*>(&c.GetDeletedTimeAccelerator())}) {
        if (accelerator == &c.GetFileNameAccelerator() && settings.fileNameAccelDisabled && IsWritingMode(m_mode)) {
            // A reader leaves the files alone: its settings byte may simply be
            // wrong, and the files hold the view's names.
            (void)accelerator->Delete(accelerators);  // a file left costs only space
            continue;
        }
        accelerator->Initialize(accelerators);
    }
    // A flush cut short (or files the disk lost) leaves an accelerator that
    // fails every later flush of a writer; the marker may not tell, as after
    // a crash of the machine. A reader leaves the files alone and reports
    // the damaged term when it searches. Without the marker only the ends of
    // the files are checked; with it all were rebuilt above.
    if (IsWritingMode(m_mode) && !dirty) {
        CKoError err = IsCorrupt();
        if (err.IsError()) return err.Push(FX_LOC);
    }
    return CKoError::Success();
}

CKoError FSView::Close(bool deleteCache) {
    CloseTables();
    if (deleteCache) {
        delete m_cache;
        m_cache = nullptr;
    }
    m_isOpen = false;
    return CKoError::Success();
}

// ---- Upgrade ---------------------------------------------------------------

CKoError FSView::Upgrade(const std::string& path, uint32_t fromVersion, bool*) {
    if (fromVersion != 1 || m_currentVersion != kExtentTableVersion) return CKoError::Success();
    const std::string file = path + "/" + kFSExtentTable;
    FSExtentTable table;
    // One that exists and opens was made by an earlier run and may hold
    // extents already: kept.
    if (table.Open(file, TTableAccessWrite) != 0) {
        const int rc = table.Create(file, TTableAccessWrite);
        if (rc != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                           "Can't create FS Extent Table at location [%s], ret [%d]", path.c_str(), rc);
        }
    }
    // The driver replaces table files next, which fails while any is open.
    const int rc = table.Close();
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "Can't close FS Extent Table at location [%s], ret [%d]",
                                       path.c_str(), rc);
    }
    return CKoError::Success();
}

}  // namespace I2
