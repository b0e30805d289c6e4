#pragma once
// What the file-system ingestion benchmarks share: a job view with the jobs'
// images and archive files beside a file-system view, one item through the
// host's two entries, a job's commit, and the same rows loaded into SQLite.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewCache.h"
#include "CTreeDatabase/FSView/FSView.h"
#include "Utils/DirectoryHash.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/idxutil/Md5Text.h"
#include "platform/recstore/LmdbEnv.h"
#include "support/FSJobGenerator.h"

namespace I2::Bench::FSIngest {

inline const std::string kAppGuid = "0123456789abcdef0123456789abcdef";

// The archive file of job `image`.
constexpr uint32_t AfileOf(uint32_t image) { return 10 + image; }

// A job view with `images` jobs and their archive files, and a file-system
// view linked to it, in a directory of its own (removed with the object).
struct Views {
    Views(const std::string& dir, uint32_t images) : path(dir) {
        (void)CKoDirectory::Remove(path, true, false);
        DbViewProps settings;
        if (jobs.Create(path + "/common", settings).IsError()) Fail("job view");
        char guid[16];
        if (!Utils::md5_str_to_bytes(kAppGuid, guid)) Fail("app guid");
        for (uint32_t i = 1; i <= images; ++i) {
            jobs.GetImageTable()->GetWriter()->SetValues(0, 0x4, i, 100 + i, 1600000000 + i * 1000,
                                                         1600000000 + i * 1000 + 100, guid, 7);
            if (jobs.GetImageTable()->AddRecord() != 0) Fail("image");
            jobs.GetArchiveFileTable()->GetWriter()->SetValues(0, AfileOf(i), 100 * i, 0, 0, 0, 7, i, 0);
            if (jobs.GetArchiveFileTable()->AddRecord() != 0) Fail("archive file");
        }
        auto* cache = static_cast<CommonViewCache*>(jobs.GetCache());
        cache->SetLastImageId(images);
        cache->SetLastAfileId(AfileOf(images));
        job.SetAppGUID(kAppGuid);
        view.SetCommonView(&jobs);
        view.SetJobInfo(&job);
        if (view.Create(path + "/fs", settings).IsError()) Fail("create");
    }
    ~Views() {
        (void)view.Close(true);
        (void)jobs.Close(true);
        // The store keeps closed files mapped for a quick reopening: let go
        // of them, or the removed files would keep their memory and disk.
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
            if (entry.is_regular_file()) RecStore::EnvRegistry::Forget(entry.path().string());
        }
        (void)CKoDirectory::Remove(path, true, false);
    }
    std::string path;
    CommonView jobs;
    BackupJobInfo job;
    FSView view;
};

// One item through the host's two entries, as job `image`.
inline void IngestItem(FSView& view, const Test::FSJobItem& b, Indexing::IdxItem& item, uint32_t image) {
    auto& s = const_cast<Test::FSJobItem&>(b);  // the entry takes references it does not change
    uint32_t node = 0, parent = 0;
    bool isNew = false;
    const uint32_t backupTime = static_cast<uint32_t>(item.fs_item().order_by());
    CKoError err = view.AddNode(image, AfileOf(image), backupTime, s.path, s.parentPath, s.baseName, s.objectGuid,
                                s.parentObjectGuid, '/', true, b.isDirectory, node, parent, isNew);
    if (err.IsError()) Fail("AddNode", err);
    err = view.AddVersionWithNodeLock(image, AfileOf(image), node, parent, b.baseName, &item, false, false, false);
    if (err.IsError()) Fail("AddVersionWithNodeLock", err);
}

// The host's commit of job `image`.
inline void CommitJob(FSView& view, uint32_t image) {
    std::vector<unsigned int> afiles;
    for (uint32_t i = 1; i <= image; ++i) afiles.push_back(AfileOf(i));
    CKoError err = view.UpdateParentPropertiesOnJobCommit(image, 0, afiles, '/', true, false);
    if (err.IsError()) Fail("commit", err);
}

// The same rows (node, directory, version, metadata, location) in SQLite,
// with the same unique and ordering indexes, per item the same look-ups and
// adds. WAL, synchronous off: the record store does not sync per commit
// either. Transactions are the caller's (Begin, Commit).
struct Sqlite {
    explicit Sqlite(const std::string& f) : file(f) {
        Remove();
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) Fail("sqlite open");
        Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
             "CREATE TABLE node(nodeId INTEGER PRIMARY KEY, guid BLOB NOT NULL UNIQUE);"
             "CREATE TABLE directory(nodeId INTEGER PRIMARY KEY, parentId INTEGER, hash INTEGER, path TEXT);"
             "CREATE INDEX directory_parent ON directory(parentId);"
             "CREATE INDEX directory_hash ON directory(hash);"
             "CREATE TABLE version(versionId INTEGER PRIMARY KEY, nodeId INTEGER, parentId INTEGER, orderBy INTEGER,"
             " guid BLOB NOT NULL UNIQUE, nameId INTEGER, birth INTEGER, death INTEGER, appSize INTEGER,"
             " sizeOnDisk INTEGER, modTime INTEGER, changeTime INTEGER, flags INTEGER, idxFlags INTEGER,"
             " afileId INTEGER, offset INTEGER);"
             "CREATE INDEX version_node ON version(nodeId, orderBy);"
             "CREATE TABLE metadata(versionId INTEGER, value BLOB);"
             "CREATE INDEX metadata_version ON metadata(versionId);"
             "CREATE TABLE location(versionId INTEGER, afileId INTEGER, offset INTEGER, flags INTEGER);"
             "CREATE UNIQUE INDEX location_key ON location(versionId, afileId, offset);");
        Prepare("SELECT nodeId FROM node WHERE guid = ?", findNode);
        Prepare("SELECT nodeId FROM directory WHERE hash = ? AND path = ?", findDir);
        Prepare("INSERT INTO node(guid) VALUES(?)", addNode);
        Prepare("INSERT INTO directory VALUES(?, ?, ?, ?)", addDir);
        Prepare("INSERT INTO version(nodeId, parentId, orderBy, guid, nameId, birth, death, appSize, sizeOnDisk,"
                " modTime, changeTime, flags, idxFlags, afileId, offset)"
                " VALUES(?, ?, ?, ?, 0, ?, 0, ?, ?, ?, ?, ?, 0, ?, ?)",
                addVersion);
        Prepare("INSERT INTO metadata VALUES(?, ?)", addMetadata);
    }
    ~Sqlite() {
        for (sqlite3_stmt* s : {findNode, findDir, addNode, addDir, addVersion, addMetadata}) sqlite3_finalize(s);
        sqlite3_close(db);
        Remove();
    }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    void Remove() {
        for (const char* suffix : {"", "-wal", "-shm"}) std::remove((file + suffix).c_str());
    }
    void Exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
    }
    void Prepare(const char* sql, sqlite3_stmt*& s) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) Fail(sqlite3_errmsg(db));
    }
    void Begin() { Exec("BEGIN"); }
    void Commit() { Exec("COMMIT"); }
    // Steps a statement to its end; the first row's first column, or 0.
    int64_t Step(sqlite3_stmt* s) {
        int64_t value = 0;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) value = sqlite3_column_int64(s, 0);
        if (rc != SQLITE_DONE) Fail(sqlite3_errmsg(db));
        sqlite3_reset(s);
        return value;
    }
    // One item of job `image`: its node (found or added, a folder's directory
    // row with it), its version and its metadata.
    void Add(const Test::FSJobItem& b, const Indexing::IdxItem& item, uint32_t image) {
        const Indexing::FSItem& fs = item.fs_item();
        char guid[16];
        if (!Utils::md5_str_to_bytes(b.objectGuid, guid)) Fail("sqlite: guid");
        sqlite3_bind_blob(findNode, 1, guid, 16, SQLITE_STATIC);
        int64_t node = Step(findNode);
        int64_t parent = 0;
        if (!b.parentPath.empty()) {
            sqlite3_bind_int64(findDir, 1, Utils::GetHashForDirectory(b.parentPath, true));
            sqlite3_bind_text(findDir, 2, b.parentPath.c_str(), static_cast<int>(b.parentPath.size()), SQLITE_STATIC);
            parent = Step(findDir);
            if (parent == 0) Fail("sqlite: parent");
        }
        if (node == 0) {
            sqlite3_bind_blob(addNode, 1, guid, 16, SQLITE_STATIC);
            Step(addNode);
            node = sqlite3_last_insert_rowid(db);
            if (b.isDirectory) {
                sqlite3_bind_int64(addDir, 1, node);
                sqlite3_bind_int64(addDir, 2, parent);
                sqlite3_bind_int64(addDir, 3, Utils::GetHashForDirectory(b.path, true));
                sqlite3_bind_text(addDir, 4, b.path.c_str(), static_cast<int>(b.path.size()), SQLITE_STATIC);
                Step(addDir);
            }
        }
        char versionGuid[16];
        if (!Utils::md5_str_to_bytes(fs.version_guid(), versionGuid)) Fail("sqlite: version guid");
        const int64_t values[] = {node,     parent,        fs.order_by(), 0,          image,          fs.app_size(),
                                  fs.size_on_disk(), fs.mtime(), fs.ctime(), fs.flags(), AfileOf(image), fs.data_offset()};
        for (int i = 0; i < 12; ++i) {
            if (i == 3) {
                sqlite3_bind_blob(addVersion, 4, versionGuid, 16, SQLITE_STATIC);
            } else {
                sqlite3_bind_int64(addVersion, i + 1, values[i]);
            }
        }
        Step(addVersion);
        if (item.has_metadata()) {
            const std::string bytes = item.metadata().SerializeAsString();
            sqlite3_bind_int64(addMetadata, 1, sqlite3_last_insert_rowid(db));
            sqlite3_bind_blob(addMetadata, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            Step(addMetadata);
        }
    }

    std::string file;
    sqlite3* db = nullptr;
    sqlite3_stmt* findNode = nullptr;
    sqlite3_stmt* findDir = nullptr;
    sqlite3_stmt* addNode = nullptr;
    sqlite3_stmt* addDir = nullptr;
    sqlite3_stmt* addVersion = nullptr;
    sqlite3_stmt* addMetadata = nullptr;
};

}  // namespace I2::Bench::FSIngest
