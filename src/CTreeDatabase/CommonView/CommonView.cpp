#include "CTreeDatabase/CommonView/CommonView.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "pathmatch/TPathMatch.h"
#include "platform/file/CKoDirectory.h"
#include "platform/file/CKoPath.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/CRC32.h"
#include "platform/idxutil/DbPropsFile.h"
#include "platform/idxutil/MatchString.h"

namespace I2 {

namespace {

constexpr int kGeneralFailure = 1001;
constexpr int kLookupFailure = 1005;
constexpr int kViewExists = 1004;
constexpr int kRequiresUpgrade = 1008;
constexpr int kInvalidArgument = 22;
constexpr uint32_t kCurrentVersion = 1;
constexpr uint32_t kLargestKey = 0xFFFFFFFF;

const char* const kSIMetaDataTableName = "SIMetaDataTable";
const char* const kArchiveFileTableName = "ArchiveFileTable";
const char* const kImageTableName = "ImageTable";

int TableAccess(DBMODE mode) {
    switch (mode) {
    case DBMODE_READ:
        return TTableAccessRead;
    case DBMODE_READ_NO_WRITER:
        return TTableAccessReadNoWriters;
    default:
        return TTableAccessWrite;
    }
}

// Makes the view directory itself with one mkdir, so that of two creators of
// one path exactly one proceeds and the other's clean-up can never remove
// what the first made. Missing parents are made as needed.
CKoError MakeViewDirectory(const std::string& path) {
    std::string leaf = path;
    while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
    const size_t slash = leaf.find_last_of('/');
    if (slash != std::string::npos && slash != 0) {
        CKoError err = CKoDirectory::Create(leaf.substr(0, slash), true);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    if (::mkdir(leaf.c_str(), 0777) != 0) {
        const int e = errno;
        if (e == EEXIST) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kViewExists, "View already exists at path [%s]", path.c_str());
        }
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Can't create directory [%s]: %s", path.c_str(), strerror(e));
    }
    return CKoError::Success();
}

}  // namespace

const std::vector<std::string> CommonView::m_knownFiles = {kSIMetaDataTableName, kArchiveFileTableName,
                                                           kImageTableName};

CommonView::CommonView() : DbView(Indexing::COMMON_VIEW) { m_currentVersion = kCurrentVersion; }

CommonView::~CommonView() {
    if (m_isOpen) {
        Close(false);
    }
}

CTreeTableBase* CommonView::TableFor(const std::string& name) {
    if (name == kSIMetaDataTableName) return &m_siTable;
    if (name == kArchiveFileTableName) return &m_afileTable;
    if (name == kImageTableName) return &m_imageTable;
    return nullptr;
}

void CommonView::LogAt(int level, const char* function, const char* format, ...) const {
    if (m_log.getDebugLevel() < level) return;
    va_list args;
    va_start(args, format);
    m_log.VDebug(LogFn(m_log, function), format, args);
    va_end(args);
}

uint32_t CommonView::JobAppType() const {
    const BackupJobInfo* job = GetBackupJobInfo();
    return job != nullptr ? job->GetAppType() : 0;
}

ArchiveFileTableCursor CommonView::LastAfile() { return m_afileTable.SearchByAfileId(kLargestKey, TTableLessOrEqual); }

ImageTableCursor CommonView::LastImageRecord() { return m_imageTable.SearchByImageId(kLargestKey, TTableLessOrEqual); }

CKoError CommonView::LargestAfileId(uint32_t& id, bool& found) {
    id = 0;
    ArchiveFileTableCursor last = LastAfile();
    found = last.IsOK();
    if (found) {
        id = last.GetAfileId();
    } else if (last.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kLookupFailure, "ERROR: unable to lookup in afile. ctree error [%d]",
                                       last.GetCTreeErrorCode());
    }
    return CKoError::Success();
}

CKoError CommonView::LargestImageId(uint32_t& id) {
    id = 0;
    ImageTableCursor last = LastImageRecord();
    if (last.IsOK()) {
        id = last.GetImageId();
    } else if (last.GetErrorCode() != TTableNoRecord) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kLookupFailure, "ERROR: unable to lookup in Image Table. ctree error [%d]",
                                       last.GetCTreeErrorCode());
    }
    return CKoError::Success();
}

bool CommonView::QuitRequested() const {
    const IndexingJobInfo* job = GetJobInfo();
    return job != nullptr && job->ShouldQuitJob();
}

CKoError CommonView::Create(const std::string& path, DbViewProps&) {
    // An existing path may be a whole database: refuse it before anything is
    // made, since a failure below removes the view directory with its contents.
    bool exists = false;
    CKoError err = CKoPath::Exists(path, exists);
    if (err.IsError()) return err.Push(FX_LOC);
    if (exists) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kViewExists, "View already exists at path [%s]", path.c_str());
    }
    err = MakeViewDirectory(path);
    if (err.IsError()) return err.Push(FX_LOC);

    m_mode = DBMODE_WRITE;
    SetPath(path);
    CommonViewCache* cache = new CommonViewCache(path);
    m_cache = cache;

    Indexing::DbViewProps props;
    props.set_view_type(m_viewType);
    props.set_view_version(m_currentVersion);
    err = Utils::DumpDbViewPropsToDisk(path, props);
    if (err.IsError()) {
        err.Push(FX_LOC);
    } else {
        for (const std::string& name : m_knownFiles) {
            if (TableFor(name)->Create(path + "/" + name, TTableAccessWrite) != 0) {
                err = FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Can't create %s at location [%s] \n",
                                              name.c_str(), path.c_str());
                break;
            }
        }
    }
    if (!err.IsError()) {
        m_isOpen = true;
        return err;
    }

    // Everything under the path was made by this call (the path did not
    // exist), so it all goes. Removal is best effort: the error that stopped
    // the create is the one worth reporting.
    for (const std::string& name : m_knownFiles) {
        TableFor(name)->Close();
    }
    CKoError removed = CKoDirectory::Remove(path, true, false);
    if (removed.IsError() && m_log.getDebugLevel() >= 0) {
        m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__), "Can't remove [%s] after a failed create: %s", path.c_str(),
                    removed.AsString().c_str());
    }
    // Nobody else has seen the cache yet.
    m_cache = nullptr;
    delete cache;
    return err;
}

CKoError CommonView::Open(const std::string& path, DbViewProps&, DBMODE mode, DbViewCache* cache) {
    m_mode = mode;
    const int access = TableAccess(mode);
    SetPath(path);

    Indexing::DbViewProps props;
    CKoError err = ReadOrCreateViewProps(props);
    if (err.IsError()) return err.Push(FX_LOC);

    const uint32_t stored = props.view_version();
    if (stored < m_currentVersion) {
        if (m_log.getDebugLevel() >= 0) {
            m_log.Debug(LogFn(m_log, __PRETTY_FUNCTION__),
                        "CommonView at [%s] requires upgrade as it's version [%u]is less than current version[%u]",
                        path.c_str(), stored, m_currentVersion);
        }
        return FXErrorUtil::ErrorErrNo(
            FX_LOC, kRequiresUpgrade,
            "CommonView at [%s] requires upgrade as it's version [%u]is less than current version [%u]", path.c_str(),
            stored, m_currentVersion);
    }

    for (const std::string& name : m_knownFiles) {
        const std::string tablePath = path + "/" + name;
        const int rc = TableFor(name)->Open(tablePath, access);
        if (rc == TTableNeedsUpgrade) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kRequiresUpgrade, "table [%s] requires upgrade", tablePath.c_str());
        }
        if (rc != 0) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, rc, "Can't open table [%s], ret [%d]", tablePath.c_str(), rc);
        }
    }

    // A cache of another view kind is ignored (and not ours to delete).
    if (auto* shared = dynamic_cast<CommonViewCache*>(cache)) {
        m_cache = shared;
    } else {
        m_cache = new CommonViewCache(path);
        SeedCache(*m_cache);
    }
    m_isOpen = true;
    return CKoError::Success();
}

void CommonView::SeedCache(CommonViewCache& cache) {
    // A failed look-up leaves the counter at 0 and the open goes on, as it
    // always has; it is logged because ids would then start over.
    const char* fn = LogFn(m_log, "CommonView::Open");
    {
        ImageTableCursor last = m_imageTable.SearchByImageId(kLargestKey, TTableLessOrEqual);
        if (last.IsOK()) {
            cache.SetLastImageId(last.GetImageId());
        } else if (last.GetErrorCode() != TTableNoRecord && m_log.getDebugLevel() >= 0) {
            m_log.Debug(fn, "Can't find last imageId. CTREE Error code [%d]", last.GetCTreeErrorCode());
        }
    }
    {
        ArchiveFileTableCursor last = m_afileTable.SearchByAfileId(kLargestKey, TTableLessOrEqual);
        if (last.IsOK()) {
            cache.SetLastAfileId(last.GetAfileId());
        } else if (last.GetErrorCode() != TTableNoRecord && m_log.getDebugLevel() >= 0) {
            m_log.Debug(fn, "Can't find last afileId. CTREE Error code [%d]", last.GetCTreeErrorCode());
        }
    }
    {
        SIMetaDataTableCursor last = m_siTable.SearchById(kLargestKey, TTableLessOrEqual);
        if (last.IsOK()) {
            cache.SetLastSingleInstancedId(last.GetId());
        } else if (last.GetErrorCode() != TTableNoRecord && m_log.getDebugLevel() >= 0) {
            m_log.Debug(fn, "Can't find last single instance id. CTREE Error code [%d]", last.GetCTreeErrorCode());
        }
    }
}

CKoError CommonView::Close(bool deleteCache) {
    // Closing a table that is not open reports an error worth nothing here.
    m_siTable.Close();
    m_afileTable.Close();
    m_imageTable.Close();
    if (deleteCache && m_cache != nullptr) {
        delete m_cache;
        m_cache = nullptr;
    }
    m_isOpen = false;
    return CKoError::Success();
}

CKoError CommonView::GetKnownFiles(std::vector<std::string>& files) {
    if (m_knownFiles.empty()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Known files list is empty");
    }
    files = m_knownFiles;
    return CKoError::Success();
}

CKoError CommonView::IsCorrupt() { return CKoError::Success(); }

CKoError CommonView::Upgrade(const std::string&, uint32_t, bool*) { return CKoError::Success(); }

std::vector<std::string> CommonView::GetTableList(uint32_t version) {
    if (version == 1) {
        return {kSIMetaDataTableName, kArchiveFileTableName, kImageTableName};
    }
    return {};
}

CTreeTableBase* CommonView::GetTableObj(const std::string& name) {
    if (name == kSIMetaDataTableName) return new SIMetaDataTable();
    if (name == kArchiveFileTableName) return new ArchiveFileTable();
    if (name == kImageTableName) return new ImageTable();
    return nullptr;
}

CKoError CommonView::SplitTables(const std::string&, const Utils::BitMappedValue&, bool&) {
    return CKoError::Success();
}

OxCriticalSection* CommonView::GetAfileUpdateLock() {
    return m_cache != nullptr ? m_cache->GetAfileUpdateLock() : nullptr;
}

CKoError CommonView::GetMaxImage(uint32_t& id) {
    ImageTableCursor last = m_imageTable.SearchByImageId(kLargestKey, TTableLessOrEqual);
    if (!last.IsOK()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, -1, "Unable to get the max image id");
    }
    id = last.GetImageId();
    return CKoError::Success();
}

CKoError CommonView::GetMaxAFile(uint32_t& id) {
    ArchiveFileTableCursor last = LastAfile();
    if (!last.IsOK()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, -1, "Unable to get the max afile id");
    }
    id = last.GetAfileId();
    return CKoError::Success();
}

// ---- Name dictionary -------------------------------------------------------

namespace {

// The top four bits name the kind, so each kind has a hash range of its own.
uint32_t ValueHash(SIMetaKeyType kind, const std::string& text, bool caseSensitive) {
    return (Utils::GetCRC32(text, caseSensitive) & 0x0FFFFFFF) | kind;
}

}  // namespace

CKoError CommonView::GenerateUniqueId(SIMetaKeyType kind, const std::string& text, bool caseSensitive,
                                      uint32_t& outId, bool create) {
    outId = 0;
    if (m_cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Job view at [%s] is not open", m_path.c_str());
    }
    // Held across the look-up and the add, so that two connections adding
    // one text get one record: the second finds the first's.
    OxCriticalSectionLock lock(m_cache->GetSingleInstanceIdGenLock());
    const uint32_t hash = ValueHash(kind, text, caseSensitive);
    for (SIMetaDataTableCursor c = m_siTable.SearchByValueHash(hash, TTableGreaterOrEqual);
         c.IsOK() && c.GetValueHash() == hash; c++) {
        if (Utils::MatchString(c.GetValue(), text, caseSensitive)) {
            outId = c.GetId();
            return CKoError::Success();
        }
    }
    if (!create) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Failed to find record in SiMetadata table, key [%d] name [%s]",
                                       static_cast<int>(kind), text.c_str());
    }
    CKoError err = m_cache->GetNewSIId(outId);
    if (err.IsError()) return err.Push(FX_LOC);
    err = m_siTable.GetWriter()->SetValues(outId, hash, text.c_str(), text.size());
    if (err.IsError()) return err.Push(FX_LOC);
    const int rc = m_siTable.AddRecord();
    if (rc != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure,
                                       "Failed to add record in SiMetadata table, key [%d] name [%s] rc [%d]",
                                       static_cast<int>(kind), text.c_str(), rc);
    }
    return CKoError::Success();
}

CKoError CommonView::FetchMatchingIds(uint32_t from, uint32_t to, TPathMatch* matcher, std::vector<uint64_t>& ids) {
    if (matcher == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No matcher given");
    }
    for (SIMetaDataTableCursor c = m_siTable.SearchByValueHash(from, TTableGreaterOrEqual);
         c.IsOK() && c.GetValueHash() < to; c++) {
        if (matcher->match(c.GetValue())) {
            ids.push_back(c.GetId());
        }
    }
    return CKoError::Success();
}

const char* CommonView::GetSIValueForId(uint32_t id) {
    SIMetaDataTableCursor c = m_siTable.SearchById(id, TTableEqual);
    return c.IsOK() ? c.GetValue() : nullptr;
}

}  // namespace I2
