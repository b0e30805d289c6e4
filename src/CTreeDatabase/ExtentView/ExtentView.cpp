// ExtentView: the view's lifecycle (create, open, close, upgrade) and its
// per-database cache (record-id counter, accelerator, extent bitmaps).
#include "CTreeDatabase/ExtentView/ExtentView.h"

#include <limits>
#include <memory>
#include <stdexcept>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "Utils/BitMappedValue.h"
#include "platform/base/ErrorCodes.h"
#include "platform/file/CKoDirectory.h"
#include "platform/file/CKoPath.h"
#include "platform/idxsrvutil/IndexDirManager.h"

namespace I2 {

using namespace ErrorCode;

namespace {

constexpr uint32_t kCurrentVersion = 4;
// The view versions that introduced the accelerator and MetaDataTable.
constexpr uint32_t kAcceleratorVersion = 3;
constexpr uint32_t kMetaDataVersion = 4;

const char* const kExtentTableName = "ExtentTable";
const char* const kMetaDataTableName = "MetaDataTable";
const char* const kAcceleratorDirName = "Accelerators";

std::string AcceleratorDirectory(const std::string& view) {
    return std::string(CKoPath::Append(view, kAcceleratorDirName));
}

CKoError CannotCreateTable(const FXCodeLocation& where, const char* table, const std::string& view) {
    return FXErrorUtil::ErrorErrNo(where, kGeneralFailure, "Can't create %s at location [%s] \n", table,
                                   view.c_str());
}

}  // namespace

// ---- ExtentTypeAccelerator -------------------------------------------------

ExtentTypeAccelerator::ExtentTypeAccelerator() : SearchAccelerator("extentType", ACCEL_NUMERIC_IDS, 8, 0xFFFF) {}

// ---- ExtentViewCache -------------------------------------------------------

ExtentViewCache::ExtentViewCache(const std::string& path) : DbViewCache(path) {
    m_extentTypeAccelerator.Initialize(AcceleratorDirectory(path));
}

ExtentViewCache::~ExtentViewCache() = default;

uint64_t ExtentViewCache::GetNewExtentRecId() {
    OxCriticalSectionLock lock(m_recIdLock);
    return ++m_lastExtentRecId;
}

uint64_t ExtentViewCache::GetLastExtentRecId() const {
    OxCriticalSectionLock lock(m_recIdLock);
    return m_lastExtentRecId;
}

void ExtentViewCache::SetLastExtentRecId(uint64_t id) {
    OxCriticalSectionLock lock(m_recIdLock);
    m_lastExtentRecId = id;
}

std::string ExtentViewCache::BitmapDirectory() const { return std::string(CKoPath::Append(GetPath(), RUNTIME_DIR)); }

CKoError ExtentViewCache::FlushAccelerators() try {
    CKoError err = m_extentTypeAccelerator.Flush();
    if (err.IsError()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, " Count not flush accelerators [%s]",
                                       err.AsString().c_str());
    }
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, " Count not flush accelerators [%s]", e.what());
}

CKoError ExtentViewCache::FlushExtentBitmapCache() {
    // The dump is the validator's, which keeps no maker of its own: the test
    // stands at its one caller.
    if (m_maker.Inherited()) return CKoError::Success();
    return m_extentValidator.DumpBitmapToDisk(BitmapDirectory()).Push(FX_LOC);
}

CKoError ExtentViewCache::LoadExtentBitmapFromDisk() { return m_extentValidator.ReadBitmapFromDisk(BitmapDirectory()); }

CKoError ExtentViewCache::Flush() {
    CKoError err = FlushAccelerators();
    if (err.IsError()) return err.Push(FX_LOC);
    return FlushExtentBitmapCache().Push(FX_LOC);
}

void ExtentViewCache::HandleJobFailure() {}

// ---- ExtentView: lifecycle -------------------------------------------------

const std::vector<std::string> ExtentView::m_knownFiles = {kExtentTableName, kMetaDataTableName};

ExtentView::ExtentView() : DbView(Indexing::EXTENT_VIEW) { m_currentVersion = kCurrentVersion; }

ExtentView::~ExtentView() {
    if (m_isOpen) {
        // Nothing is left to report a failed flush to.
        (void)Close(false);
    }
}

CTreeTableBase* ExtentView::TableFor(const std::string& name) {
    if (name == kExtentTableName) return &m_extentTable;
    if (name == kMetaDataTableName) return &m_metaDataTable;
    return nullptr;
}

void ExtentView::CloseTables() {
    // Closing a table that is not open reports an error worth nothing here.
    (void)m_extentTable.Close();
    (void)m_metaDataTable.Close();
}

CKoError ExtentView::Create(const std::string& path, DbViewProps&) {
    // A path that names no component could be created but never opened.
    DbIdentifier ids;
    CKoError err = GetIdsFromPath(path, ids, 2);
    if (err.IsError()) return err.Push(FX_LOC);
    // An existing path (1004) may be a whole database: the clean-up below
    // removes only a directory this call made.
    err = MakeViewDirectory(path);
    if (err.IsError()) return err.Push(FX_LOC);

    m_mode = DBMODE_WRITE;
    SetPath(path);
    m_componentName = ids.componentName;
    auto cache = std::make_unique<ExtentViewCache>(path);
    m_cache = cache.get();
    err = CreateContents(path);
    if (!err.IsError()) {
        cache.release();  // the host's from here, through GetCache
        m_isOpen = true;
        return err;
    }

    // Everything under the path was made by this call, so it all goes.
    CloseTables();
    RemoveFailedView();
    m_cache = nullptr;  // nobody else has seen it
    return err;
}

CKoError ExtentView::CreateContents(const std::string& path) {
    CKoError err = WriteNewViewProps();
    if (err.IsError()) return err.Push(FX_LOC);
    for (const std::string& name : m_knownFiles) {
        if (TableFor(name)->Create(path + "/" + name, TTableAccessWrite) != 0) {
            return CannotCreateTable(FX_LOC, name.c_str(), path);
        }
    }
    const std::string accelerators = AcceleratorDirectory(path);
    err = CKoDirectory::Create(accelerators, true);
    if (err.IsError()) return err.Push(FX_LOC);
    return m_cache->GetExtentTypeAccelerator()->Create(accelerators).Push(FX_LOC);
}

CKoError ExtentView::Open(const std::string& path, DbViewProps&, DBMODE mode, DbViewCache* cache) {
    m_mode = mode;
    SetPath(path);

    Indexing::DbViewProps props;
    CKoError err = ReadOrCreateViewProps(props, IsWritingMode(mode));
    if (err.IsError()) return err.Push(FX_LOC);
    err = RequireCurrentVersion("ExtentView", props.view_version());
    if (err.IsError()) return err.Push(FX_LOC);
    DbIdentifier ids;
    err = GetIdsFromPath(path, ids, 2);
    if (err.IsError()) return err.Push(FX_LOC);

    std::vector<std::pair<std::string, CTreeTableBase*>> tables;
    for (const std::string& name : m_knownFiles) tables.emplace_back(name, TableFor(name));
    err = OpenTables(tables);
    if (err.IsError()) return err.Push(FX_LOC);

    // A cache of another view kind is ignored (and not ours to delete). A
    // shared cache is live already: its counter may be ahead of the table
    // and its bitmaps hold what is not yet written.
    if (auto* shared = dynamic_cast<ExtentViewCache*>(cache)) {
        m_cache = shared;
    } else {
        err = MakeCache(path);
        if (err.IsError()) {
            CloseTables();
            return err.Push(FX_LOC);
        }
    }
    m_componentName = ids.componentName;
    m_isOpen = true;
    return CKoError::Success();
}

CKoError ExtentView::MakeCache(const std::string& path) {
    auto cache = std::make_unique<ExtentViewCache>(path);
    ExtentTableCursor last = m_extentTable.SearchById(std::numeric_limits<uint64_t>::max(), TTableLessOrEqual);
    if (last.IsOK()) {
        cache->SetLastExtentRecId(last.GetId());
    } else if (last.GetErrorCode() != TTableNoRecord) {
        // A counter started below the ids in use would hand them out again.
        LogAt(0, __PRETTY_FUNCTION__, "Error while getting max Extent RecID. Error code [%d]",
              last.GetCTreeErrorCode());
        return FXErrorUtil::ErrorErrNo(FX_LOC, kIndexCorrupted, "Error while getting max Extent RecID. Error code [%d]",
                                       last.GetCTreeErrorCode());
    }
    CKoError err = cache->LoadExtentBitmapFromDisk();
    if (err.IsError()) return err.Push(FX_LOC);
    m_cache = cache.release();
    return CKoError::Success();
}

CKoError ExtentView::Close(bool deleteCache) {
    CloseTables();
    CKoError err;
    if (m_cache != nullptr) {
        // A reader adds nothing, and must not write what writers left in a
        // shared cache: their flush does.
        if (IsWritingMode(m_mode)) err = m_cache->FlushAccelerators();
        if (deleteCache) {
            delete m_cache;
            m_cache = nullptr;
        }
    }
    m_isOpen = false;
    return err;
}

CKoError ExtentView::GetKnownFiles(std::vector<std::string>& files) { return KnownFiles(m_knownFiles, files); }

CKoError ExtentView::IsCorrupt() { return CKoError::Success(); }

std::vector<std::string> ExtentView::GetTableList(uint32_t version) {
    if (version < kMetaDataVersion) return {kExtentTableName};
    if (version == kCurrentVersion) return m_knownFiles;
    // A newer view's files are not this code's to convert.
    return {};
}

CTreeTableBase* ExtentView::GetTableObj(const std::string& name) {
    if (name == kExtentTableName) return new ExtentTable();
    if (name == kMetaDataTableName) return new MetaDataTable();
    return nullptr;
}

CKoError ExtentView::Upgrade(const std::string& path, uint32_t fromVersion, bool*) {
    if (fromVersion < kAcceleratorVersion) {
        const std::string accelerators = AcceleratorDirectory(path);
        CKoError err = CKoDirectory::Create(accelerators, true);
        if (err.IsError()) return err.Push(FX_LOC);
        ExtentTypeAccelerator accelerator;
        accelerator.Initialize(accelerators);
        const std::string files[] = {accelerator.TermIndexPath(), accelerator.DocIdsPath(),
                                     accelerator.DocOffsetsPath()};
        int present = 0;
        for (const std::string& file : files) present += CKoPath::Exists(file) ? 1 : 0;
        if (present != 3) {
            // Only an interrupted run of this step can have left some of
            // them: a view of this version has no accelerator, and none of
            // it opens before the upgrade is stored. They hold no id.
            err = accelerator.Delete(accelerators);
            if (err.IsError()) return err.Push(FX_LOC);
            err = accelerator.Create(accelerators);
            if (err.IsError()) return err.Push(FX_LOC);
        }
    }
    if (fromVersion < kMetaDataVersion) {
        const std::string table = path + "/" + kMetaDataTableName;
        // The store writes the index file last, so a table whose index file
        // exists was made whole by an earlier run.
        if (!CKoPath::Exists(table + ".idx")) {
            if (CKoPath::Exists(table + ".dat")) {
                CKoError err = CTreeTableBase::RemoveTable(table);
                if (err.IsError()) return err.Push(FX_LOC);
            }
            MetaDataTable metadata;
            if (metadata.Create(table, TTableAccessWrite) != 0) {
                return CannotCreateTable(FX_LOC, kMetaDataTableName, path);
            }
            const int rc = metadata.Close();
            if (rc != 0) {
                return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "Can't close %s at location [%s], rc [%d]",
                                               kMetaDataTableName, path.c_str(), rc);
            }
        }
    }
    return CKoError::Success();
}

// ---- ExtentView: archive-file validity -------------------------------------

bool ExtentView::HasValidLocation(ExtentTableCursor& row, const Utils::BitMappedValue* afileFilter) {
    if (!row.IsOK() || m_commonView == nullptr) return false;
    const uint32_t afileId = row.GetAfileId();
    const uint64_t offset = row.GetOffset();
    if (afileFilter != nullptr && !afileFilter->isIdSet(afileId)) return false;
    ArchiveFileTableCursor afile = m_commonView->GetArchiveFileTable()->SearchByAfileId(afileId, TTableEqual);
    if (!afile.IsOK()) return false;
    return offset <= afile.GetValidOffset() && (afile.GetFlags() & AfileFlag::INVALID) == 0 &&
           (afile.GetIdxFlags() & AfileIdxFlag::PRUNE_MARK) == 0 && (afile.GetFlags() & AfileFlag::NO_VALID_OFFSET) == 0;
}

}  // namespace I2
