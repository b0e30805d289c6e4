#include "CTreeDatabase/CommonView/CommonView.h"

#include <stdexcept>

#include "pathmatch/TPathMatch.h"
#include "platform/base/ErrorCodes.h"
#include "platform/file/CKoPath.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/CRC32.h"
#include "platform/idxutil/DbPropsFile.h"
#include "platform/idxutil/MatchString.h"

namespace I2 {

using namespace ErrorCode;

namespace {

constexpr uint32_t kCurrentVersion = 1;
constexpr uint32_t kLargestKey = 0xFFFFFFFF;

const char* const kSIMetaDataTableName = "SIMetaDataTable";
const char* const kArchiveFileTableName = "ArchiveFileTable";
const char* const kImageTableName = "ImageTable";

}  // namespace

const std::vector<std::string> CommonView::m_knownFiles = {kSIMetaDataTableName, kArchiveFileTableName,
                                                           kImageTableName};

CommonView::CommonView() : DbView(Indexing::COMMON_VIEW) { m_currentVersion = kCurrentVersion; }

CommonView::~CommonView() {
    if (m_isOpen) {
        (void)Close(false);  // a destructor has no one to report to
    }
}

CTreeTableBase* CommonView::TableFor(const std::string& name) {
    if (name == kSIMetaDataTableName) return &m_siTable;
    if (name == kArchiveFileTableName) return &m_afileTable;
    if (name == kImageTableName) return &m_imageTable;
    return nullptr;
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
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "ERROR: unable to lookup in afile. ctree error [%d]",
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
        return FXErrorUtil::ErrorErrNo(FX_LOC, kCopyLookupFailure, "ERROR: unable to lookup in Image Table. ctree error [%d]",
                                       last.GetCTreeErrorCode());
    }
    return CKoError::Success();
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

    err = WriteNewViewProps();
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
    // exist), so it all goes.
    for (const std::string& name : m_knownFiles) {
        TableFor(name)->Close();
    }
    RemoveFailedView();
    // Nobody else has seen the cache yet.
    m_cache = nullptr;
    delete cache;
    return err;
}

CKoError CommonView::Open(const std::string& path, DbViewProps&, DBMODE mode, DbViewCache* cache) {
    m_mode = mode;
    SetPath(path);

    Indexing::DbViewProps props;
    CKoError err = ReadOrCreateViewProps(props, IsWritingMode(mode));
    if (err.IsError()) return err.Push(FX_LOC);

    err = RequireCurrentVersion("CommonView", props.view_version());
    if (err.IsError()) return err.Push(FX_LOC);

    std::vector<std::pair<std::string, CTreeTableBase*>> tables;
    for (const std::string& name : m_knownFiles) tables.emplace_back(name, TableFor(name));
    err = OpenTables(tables);
    if (err.IsError()) return err.Push(FX_LOC);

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
    if (m_cache != nullptr) {
        if (deleteCache) {
            delete m_cache;
            m_cache = nullptr;
        } else if (!m_cache->Inherited()) {
            // The host may put another directory in place of this one once
            // its views are closed; names must then come from its tables.
            // A child's copy keeps them: a thread of the parent may have
            // held their lock at the fork.
            try {
                m_cache->ClearNames();
            } catch (const std::runtime_error& e) {
                LogAt(-1, __PRETTY_FUNCTION__, "Name cache of [%s] not cleared: %s", m_path.c_str(), e.what());
            }
        }
    }
    m_isOpen = false;
    return CKoError::Success();
}

CKoError CommonView::GetKnownFiles(std::vector<std::string>& files) {
    return KnownFiles(m_knownFiles, files).Push(FX_LOC);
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
        return FXErrorUtil::ErrorErrNo(FX_LOC, kLargestIdUnreadable, "Unable to get the max image id");
    }
    id = last.GetImageId();
    return CKoError::Success();
}

CKoError CommonView::GetMaxAFile(uint32_t& id) {
    ArchiveFileTableCursor last = LastAfile();
    if (!last.IsOK()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kLargestIdUnreadable, "Unable to get the max afile id");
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

// A dictionary cursor that stopped for another reason than "no record": the
// table could not be read, which must never pass for an absent text.
CKoError DictionaryUnreadable(const FXCodeLocation& where, const SIMetaDataTableCursor& c, const char* what) {
    return FXErrorUtil::ErrorErrNo(where, static_cast<int>(c.GetErrorCode()),
                                   "Failed to read SiMetadata table while %s, table error [%u] ctree error [%d]", what,
                                   c.GetErrorCode(), c.GetCTreeErrorCode());
}

// Whether a walk by ValueHash over [from, bound) that stopped on `c` saw
// every record of its range: it ran out of records, or the record it cannot
// read is filed under a hash past the range (its index key still reads), so
// the damage is another text's.
bool WalkSawItsRange(const SIMetaDataTableCursor& c, uint64_t bound) {
    if (c.GetErrorCode() == TTableNoRecord) return true;
    return c.GetErrorCode() == TTableDamagedRecord && c.GetValueHashFromValueHashKey() >= bound;
}

}  // namespace

CKoError CommonView::CheckUniqueIdText(SIMetaKeyType kind, std::string_view text) {
    // The stored text ends at its first NUL: such a name would be stored cut
    // short, never match its own record, and add another one at every call.
    if (const size_t nul = text.find('\0'); nul != std::string::npos) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "Name of key [%d] contains a NUL byte at [%zu] of its [%zu] bytes",
                                       static_cast<int>(kind), nul, text.size());
    }
    return CKoError::Success();
}

CKoError CommonView::GenerateUniqueId(SIMetaKeyType kind, const std::string& text, bool caseSensitive,
                                      uint32_t& outId, bool create) try {
    outId = 0;
    CKoError refused = CheckUniqueIdText(kind, text);
    if (refused.IsError()) return refused.Push(FX_LOC);
    if (m_cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "Job view at [%s] is not open", m_path.c_str());
    }
    if (m_cache->FindNameId(kind, caseSensitive, text, outId)) return CKoError::Success();

    // Held across the look-up and the add, so that two connections adding
    // one text get one record: the second finds the first's.
    OxCriticalSectionLock lock(m_cache->GetSingleInstanceIdGenLock());
    const uint32_t hash = ValueHash(kind, text, caseSensitive);
    SIMetaDataTableCursor c = m_siTable.SearchByValueHash(hash, TTableGreaterOrEqual);
    for (; c.IsOK() && c.GetValueHash() == hash; c++) {
        if (Utils::MatchString(c.GetValue(), text, caseSensitive)) {
            outId = c.GetId();
            m_cache->RememberName(kind, caseSensitive, c.GetValue(), outId);
            return CKoError::Success();
        }
    }
    // Any other stop may have hidden the text's record: adding it again
    // would give the text a second id.
    if (!c.IsOK() && !WalkSawItsRange(c, uint64_t(hash) + 1)) {
        return DictionaryUnreadable(FX_LOC, c, "looking up a name");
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
    m_cache->RememberName(kind, caseSensitive, text, outId);
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError CommonView::FetchMatchingIds(uint32_t from, uint32_t to, TPathMatch* matcher, std::vector<uint64_t>& ids) {
    if (matcher == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No matcher given");
    }
    SIMetaDataTableCursor c = m_siTable.SearchByValueHash(from, TTableGreaterOrEqual);
    for (; c.IsOK() && c.GetValueHash() < to; c++) {
        if (matcher->match(c.GetValue())) {
            ids.push_back(c.GetId());
        }
    }
    if (!c.IsOK() && !WalkSawItsRange(c, to)) {
        return DictionaryUnreadable(FX_LOC, c, "matching names");
    }
    return CKoError::Success();
}

const char* CommonView::GetSIValueForId(uint32_t id) {
    CKoError err;
    const char* text = GetSIValueForId(id, err);
    if (err.IsError()) LogAt(-1, __PRETTY_FUNCTION__, "%s", err.AsString().c_str());
    return text;
}

const char* CommonView::GetSIValueForId(uint32_t id, CKoError& err) try {
    err = CKoError::Success();
    if (m_cache != nullptr && m_cache->FindNameText(id, m_siValue)) return m_siValue.c_str();
    SIMetaDataTableCursor c = m_siTable.SearchById(id, TTableEqual);
    if (!c.IsOK()) {
        if (c.GetErrorCode() != TTableNoRecord) err = DictionaryUnreadable(FX_LOC, c, "reading the text of an id");
        return nullptr;
    }
    m_siValue = c.GetValue();
    if (m_cache != nullptr) m_cache->RememberNameText(id, m_siValue);
    return m_siValue.c_str();
} catch (const std::runtime_error& e) {
    err = LockRefused(FX_LOC, e);
    return nullptr;
}

}  // namespace I2
