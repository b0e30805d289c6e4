// The frame of the structured-object view: construction, table lists,
// Create, Open (with the metadata table's move from its legacy name), Close
// and the seeding of a new cache's id counters.
#include "CTreeDatabase/TableView/TableView.h"

#include <algorithm>
#include <stdexcept>

#include "platform/base/ErrorCodes.h"
#include "platform/base/OxCriticalSection.h"
#include "platform/base/ProcessLocal.h"
#include "platform/file/CKoDirectory.h"
#include "platform/file/CKoPath.h"
#include "platform/file/DurableFile.h"
#include "platform/file/SafeFileOps.h"
#include "Utils/BitOps.h"

namespace I2 {

using namespace ErrorCode;

namespace {

constexpr uint32_t kCurrentVersion = 1;

const char* const kVersionTableName = "DBVersionTable";
const char* const kNodeTableName = "DBNodeTable";
const char* const kRelationsTableName = "DBRelationsTable";
const char* const kMetadataTableName = "DBMetadataTable";
const char* const kDirectoryTableName = "DBDirectoryTable";
const char* const kTreeTableName = "DBTreeTable";

// The two files of a table, data first: a move from the legacy name goes in
// this order, so an interrupted one leaves the data file moved and the index
// file behind.
const char* const kTableFileEndings[] = {".dat", ".idx"};

// Serialises every move of a metadata table from its legacy name in the
// process, so that two connections opening one old view move each file once
// and a reader never opens a file that is being moved away. A child takes
// one of its own (ProcessLocal.h): a thread of its parent may have held the
// parent's at the fork.
constinit ProcessLocal<OxCriticalSection> g_tableRenameLock;

OxCriticalSection& TableRenameLock() { return g_tableRenameLock.Get(); }

// Raises `largest` to get(cursor) when a search for the largest key of an
// index found one; a table without keys leaves it. Any other status means the
// index cannot be trusted to give the largest id: 2022.
template <class Cursor, class Get>
CKoError TakeLargest(const Cursor& cursor, Get get, uint64_t& largest, const char* table,
                     const char* engine = "CTree") {
    if (cursor.IsOK()) {
        largest = std::max<uint64_t>(largest, get(cursor));
        return CKoError::Success();
    }
    if (cursor.GetErrorCode() == TTableNoRecord) return CKoError::Success();
    return FXErrorUtil::ErrorErrNo(FX_LOC, kIndexCorrupted, "%s table index seems to be corrupted. %s error [%d].",
                                   table, engine, cursor.GetCTreeErrorCode());
}

}  // namespace

const char* const TableView::LEGACY_METADATA_TABLE_NAME = "DBMetaDataTable";

TableView::TableView(bool extended)
    : DbView(Indexing::TABLE_VIEW),
      m_tableList(extended ? std::vector<std::string>{kVersionTableName, kNodeTableName, kRelationsTableName,
                                                      kMetadataTableName, kDirectoryTableName}
                           : std::vector<std::string>{kTreeTableName, kMetadataTableName, kDirectoryTableName}),
      m_extended(extended) {
    m_currentVersion = kCurrentVersion;
}

TableView::~TableView() {
    if (m_isOpen) {
        (void)Close(false);
    }
}

CTreeTableBase* TableView::TableFor(const std::string& name) {
    if (name == kVersionTableName) return &m_versionTable;
    if (name == kNodeTableName) return &m_nodeTable;
    if (name == kRelationsTableName) return &m_relationsTable;
    if (name == kMetadataTableName) return &m_metadataTable;
    if (name == kDirectoryTableName) return &m_directoryTable;
    if (name == kTreeTableName) return &m_treeTable;
    return nullptr;
}

void TableView::CloseTables() {
    for (const std::string& name : m_tableList) {
        const int rc = TableFor(name)->Close();
        // Close has no error to give back; a table that was not open is no news.
        if (rc != 0 && rc != TTableNotOpen) {
            LogAt(-1, __PRETTY_FUNCTION__, "Closing table [%s/%s] failed, ret [%d]", m_path.c_str(), name.c_str(), rc);
        }
    }
}

CKoError TableView::Create(const std::string& path, DbViewProps& settings) try {
    // An existing path (it may be a whole database) is refused with 1004
    // before anything is made, since a failure below removes the view
    // directory with its contents.
    CKoError err = MakeViewDirectory(path);
    if (err.IsError()) return err.Push(FX_LOC);

    m_mode = DBMODE_WRITE;
    SetPath(path);
    m_cache = new TableViewCache(path);
    m_cache->SetDelimiter(settings.pathDelimiter);
    m_cache->SetIsCaseSensitive(settings.caseSensitive);

    err = WriteNewViewProps();
    for (size_t i = 0; !err.IsError() && i < m_tableList.size(); ++i) {
        const std::string& name = m_tableList[i];
        CTreeTableBase* table = TableFor(name);
        // Only the directory table compares texts; it keeps the view's rule.
        if (table == &m_directoryTable) table->SetIsCaseSensitive(settings.caseSensitive);
        if (table->Create(path + "/" + name, TTableAccessWrite) != 0) {
            err = FXErrorUtil::ErrorErrNo(FX_LOC, kGeneralFailure, "Can't create %s at location [%s] \n",
                                          name.c_str(), path.c_str());
        }
    }
    if (!err.IsError()) {
        m_isOpen = true;
        return err;
    }
    CloseTables();
    RemoveFailedView();
    return err;
} catch (const std::runtime_error& e) {
    return LockRefused(FX_LOC, e);
}

CKoError TableView::Open(const std::string& path, DbViewProps& settings, DBMODE mode, DbViewCache* cache) try {
    const bool writing = IsWritingMode(mode);
    CKoError err;
    if (mode == DBMODE_READ) {
        // A shared reader writes nothing, the view's directory included.
        bool exists = false;
        err = CKoPath::Exists(path, exists);
        if (err.IsError()) return err.Push(FX_LOC);
        if (!exists) {
            return FXErrorUtil::ErrorErrNo(FX_LOC, kNotFound, "View directory [%s] does not exist", path.c_str());
        }
    } else {
        err = CKoDirectory::Create(path, true);
        if (err.IsError()) return err.Push(FX_LOC);
    }
    m_mode = mode;
    SetPath(path);

    Indexing::DbViewProps props;
    err = ReadOrCreateViewProps(props, writing);
    if (err.IsError()) return err.Push(FX_LOC);
    err = RequireCurrentVersion("TableView", props.view_version());
    if (err.IsError()) return err.Push(FX_LOC);

    std::vector<std::pair<std::string, CTreeTableBase*>> tables;
    for (const std::string& name : m_tableList) tables.emplace_back(name, TableFor(name));
    // Mode 3 reads, yet its tables are opened as a writer's: hosts write in
    // it, and the store would refuse them.
    const int access = mode == DBMODE_READ ? TTableAccessRead : TTableAccessWrite;
    bool legacy = false;
    for (const char* ending : kTableFileEndings) {
        legacy = legacy || CKoPath::Exists(path + "/" + LEGACY_METADATA_TABLE_NAME + ending);
    }
    if (legacy) {
        OxCriticalSectionLock lock(TableRenameLock());
        std::string metadataName;
        err = LocateMetadataTable(mode != DBMODE_READ, metadataName);
        if (err.IsError()) return err.Push(FX_LOC);
        for (auto& table : tables) {
            if (table.second == &m_metadataTable) table.first = metadataName;
        }
        err = OpenTables(tables, access);
    } else {
        err = OpenTables(tables, access);
    }
    if (err.IsError()) return err.Push(FX_LOC);

    // A cache of another view kind is ignored (and not ours to delete).
    if (auto* shared = dynamic_cast<TableViewCache*>(cache)) {
        m_cache = shared;
    } else {
        m_cache = new TableViewCache(path, !writing);
        m_cache->SetIsCaseSensitive(settings.caseSensitive);
        m_cache->SetDelimiter(settings.pathDelimiter);
        err = SeedCache(*m_cache);
        if (err.IsError()) {
            CloseTables();
            return err.Push(FX_LOC);
        }
    }
    m_isOpen = true;
    return CKoError::Success();
} catch (const std::runtime_error& e) {
    CloseTables();
    return LockRefused(FX_LOC, e);
}

CKoError TableView::LocateMetadataTable(bool mayRename, std::string& name) {
    name = kMetadataTableName;
    auto file = [&](const char* table, const char* ending) { return m_path + "/" + table + ending; };
    if (mayRename) {
        bool moved = false;
        for (const char* ending : kTableFileEndings) {
            const std::string from = file(LEGACY_METADATA_TABLE_NAME, ending);
            const std::string to = file(kMetadataTableName, ending);
            if (!CKoPath::Exists(from)) continue;
            CKoError err = Utils::safeRename(from, to);
            if (!err.IsError()) {
                moved = true;
                continue;
            }
            // Another process may have moved it meanwhile: then it is done.
            if (CKoPath::Exists(to) && !CKoPath::Exists(from)) continue;
            // The index file never moves without its data file, so a pair is
            // never made of two tables' files. The open below reports what is
            // missing.
            LogAt(-1, __PRETTY_FUNCTION__, "%s", err.AsString().c_str());
            break;
        }
        if (moved) {
            // The open goes on either way; an unsynced move only risks being
            // redone after a machine crash.
            CKoError err = Utils::SyncDirectory(m_path);
            if (err.IsError()) LogAt(-1, __PRETTY_FUNCTION__, "%s", err.AsString().c_str());
        }
        return CKoError::Success();
    }
    bool current[2], old[2];
    for (int i = 0; i < 2; ++i) {
        current[i] = CKoPath::Exists(file(kMetadataTableName, kTableFileEndings[i]));
        old[i] = CKoPath::Exists(file(LEGACY_METADATA_TABLE_NAME, kTableFileEndings[i]));
    }
    if (!current[0] && !current[1]) {
        name = LEGACY_METADATA_TABLE_NAME;
    } else if (current[0] != current[1] && (old[0] || old[1])) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kFileMissing,
                                       "Metadata table of [%s] lies partly under its old name [%s]: a writing open "
                                       "finishes moving it",
                                       m_path.c_str(), LEGACY_METADATA_TABLE_NAME);
    }
    return CKoError::Success();
}

CKoError TableView::SeedCache(TableViewCache& cache) {
    uint64_t node = 1;
    uint64_t version = 0;
    auto nodeOf = [](const auto& c) { return uint64_t(c.GetNodeId()); };
    auto versionOf = [](const auto& c) { return c.GetVersionId(); };
    CKoError err;
    if (m_extended) {
        // A folder made by the parent walk has a directory row and no node
        // row, and a version row may name a node whose row is gone: every
        // table that holds node ids is asked, so no id is handed out twice.
        err = TakeLargest(m_nodeTable.SearchByNodeId(UINT32_MAX, TTableLessOrEqual), nodeOf, node, "DBNode");
    }
    if (!err.IsError()) {
        err = TakeLargest(m_directoryTable.SearchByNodeId(UINT32_MAX, TTableLessOrEqual), nodeOf, node,
                          "DBDirectory");
    }
    if (m_extended) {
        if (!err.IsError()) {
            err = TakeLargest(m_versionTable.SearchByNodeOrderBy(UINT32_MAX, UINT64_MAX, TTableLessOrEqual), nodeOf,
                              node, "DB version");
        }
        if (!err.IsError()) {
            err = TakeLargest(m_versionTable.SearchByVersionId(UINT64_MAX, TTableLessOrEqual), versionOf, version,
                              "DB version");
        }
    } else {
        if (!err.IsError()) {
            err = TakeLargest(m_treeTable.SearchByVersion(UINT64_MAX, TTableLessOrEqual), versionOf, version,
                              "DBTree");
        }
        if (!err.IsError()) {
            err = TakeLargest(m_treeTable.SearchByNode(UINT32_MAX, TTableLessOrEqual), nodeOf, node, "DBTree",
                              "ctree");
        }
    }
    if (err.IsError()) return err.Push(FX_LOC);
    cache.SetLastNodeId(static_cast<NODETYPE>(node));
    cache.SetLastVersionId(version);
    return CKoError::Success();
}

CKoError TableView::Close(bool deleteCache) {
    CloseTables();
    if (deleteCache) {
        delete m_cache;
        m_cache = nullptr;
    }
    m_isOpen = false;
    return CKoError::Success();
}

CKoError TableView::GetKnownFiles(std::vector<std::string>& files) { return KnownFiles(m_tableList, files); }

CKoError TableView::IsCorrupt() { return CKoError::Success(); }

CKoError TableView::Upgrade(const std::string&, uint32_t, bool*) { return CKoError::Success(); }

std::vector<std::string> TableView::GetTableList(uint32_t version) {
    // The upgrade driver converts every listed file, so the list names only
    // tables this flavour holds.
    if (version == 1) return m_tableList;
    return {};
}

CTreeTableBase* TableView::GetTableObj(const std::string& name) {
    if (name == kVersionTableName) return new DBVersionTable();
    if (name == kNodeTableName) return new DBNodeTable();
    if (name == kRelationsTableName) return new DBRelationsTable();
    if (name == kMetadataTableName) return new DBMetaDataTable();
    if (name == kDirectoryTableName) return new DBDirectoryTable();
    if (name == kTreeTableName) return new DBTreeTable();
    return nullptr;
}

bool TableView::IsFolder(DBVersionTableCursor& cursor) { return Utils::TestBit(cursor.GetFlags(), 0); }

}  // namespace I2
