#pragma once
// The record store's table: one table file pair, its indexes, its three
// record buffers and the services its cursors use.
//
// A table object is used by one thread at a time together with its cursors
// (the owner serialises that); several table objects on one file may live in
// several threads, and each sees every operation another has returned from.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/CKoError.h"
#include "platform/recstore/CTreeRecordBase.h"

namespace I2 {

class CTreeCursorBase;

class CTreeTableBase {
public:
    CTreeTableBase();
    // Closes an open table.
    virtual ~CTreeTableBase();
    CTreeTableBase(const CTreeTableBase&) = delete;
    CTreeTableBase& operator=(const CTreeTableBase&) = delete;

    // Per-record upgrade hook: turn a record of GetVersion()'s layout into one
    // of the current layout. This base copies the record unchanged. 0 = done.
    virtual int Upgrade(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord);
    // Table upgrade by copy: every record of the table at `path` goes through
    // this object's hook into `newTable` under a temporary name, which then
    // replaces the old files. A file already at the current version is left
    // alone (0); a newer one fails; `quit` is tested as records go.
    virtual int Upgrade(const std::string& path, CTreeTableBase* newTable, bool* quit);
    virtual uint32_t GetCurrentTableVersion() = 0;
    // Schema lists of one on-disk version; count 0 and null for others.
    virtual const FieldDef_t* GetFields(uint32_t version, uint32_t& count) = 0;
    virtual const IndexDef_t* GetIndices(uint32_t version, uint32_t& count) = 0;
    virtual const void* GetCIndex(uint32_t version, uint32_t& count);
    virtual const SegmentDef_t* GetSegments(uint32_t version, uint32_t& count) = 0;
    virtual void GetTableProperties(uint32_t version, TableProperties& properties) = 0;

    // Files P.dat and P.idx. Create fails when either exists; Open gives 2021
    // when the file's version is below the current one. Access 0 and 3 open
    // read only. Results are TTableError values.
    int Create(const std::string& path, int access);
    int Open(const std::string& path, int access);
    // Makes every change durable and lets go of the files. 0, or the sync error.
    int Close();
    bool IsOpen() const;
    // Makes everything committed on this table's file durable on disk.
    int Sync();

    // Adds the write buffer's record (or the overriding buffer's) with all
    // its index entries at once: 0, or 2 when a unique index holds one of its
    // keys (nothing written).
    int AddRecord();
    // Replaces the record of the last lookup or step with the write buffer.
    int ModifyRecord();
    // Exact. A table that cannot be read answers all bits set
    // (UINT64_MAX), never a count: callers test for it before using one.
    uint64_t GetRecordCount();

    // Cursor positioning: LookUp on index `index` (the key image holds the
    // index's key, and for a duplicates index 8 more bytes that are ignored);
    // ScanByIndex to the first or last record (index -1: record order).
    int LookUp(CTreeCursorBase& cursor, int index, int comparator, const void* keyImage);
    int ScanByIndex(CTreeCursorBase& cursor, int index, int op);
    CTreeCursorBase BaseScan(TCursorDirection direction);

    int SaveContext(CTreeCursorBase* cursor);
    int RestoreContext(CTreeCursorBase* cursor);
    // AddRecord takes its record from `buffer` until called with null.
    void OverrideWriteBuffer(ctree_buffer_t* buffer);

    // Bulk load: later adds of this object only append records, in large
    // transactions; ResumeIndexingAndRebuild rebuilds every index and fails
    // with 2 when a unique index would hold a key twice.
    int SuspendIndexing();
    int ResumeIndexingAndRebuild();

    static CKoError RemoveTable(const std::string& path);
    // Puts the closed table at `newTablePath` in place of the one at
    // `tablePath`. The data file moves first: once it has, the new table is
    // in place, also when the call fails or is cut short after it, and at
    // most its descriptor copy is left under the new name.
    static CKoError ReplaceTable(const std::string& tablePath, const std::string& newTablePath);

    ctree_buffer_t* GetReadBuffer() { return &m_readBuffer; }
    ctree_buffer_t* GetWriteBuffer() { return &m_writeBuffer; }
    ctree_buffer_t* GetKeyBuffer() { return &m_keyBuffer; }
    // The on-disk version of the open file.
    uint32_t GetVersion() const { return m_version; }
    void SetIsCaseSensitive(bool caseSensitive) { m_caseSensitive = caseSensitive; }
    bool IsCaseSensitive() const { return m_caseSensitive; }
    // The engine's code behind the last failure (2 after a unique collision).
    int32_t GetLastEngineCode() const { return m_lastEngine; }
    // Details of the last failure other than "no record".
    const CKoError& GetLastError() const { return m_lastError; }
    // Moves on with every commit to the table's file made in this process (0
    // while closed): a walk that finds the same value before and after it
    // read one committed state, not a mix of several.
    uint64_t GetCommitGeneration() const;

private:
    friend class CTreeCursorBase;
    struct Impl;

    // Cursor services.
    int StepCursor(CTreeCursorBase& cursor);
    int ServeBatchEntry(CTreeCursorBase& cursor);
    int ValidateCursor(CTreeCursorBase& cursor);
    int UpdateCursorRecord(CTreeCursorBase& cursor);
    uint64_t ReadStamp() const { return m_readStamp; }

    int OpenFile(const std::string& path, int access, bool allowOlder);
    int AddPending(const char* record, uint32_t length);
    int FlushPending();
    // Puts `cursor` on the entry (key, value) of slot 0 (records) or 1 + n
    // (index n) and loads its record; the page lock is held shared.
    int Land(CTreeCursorBase& cursor, size_t slot, const void* key, size_t keyLength, const void* value,
             size_t valueLength);
    int LoadRecord(CTreeCursorBase& cursor, const void* record, size_t length);
    // Copies a record already checked whole into the read buffer and marks
    // `cursor` valid on it.
    int TakeRecord(CTreeCursorBase& cursor, const void* record, uint32_t length);
    int BuildIndex(size_t index);
    // Records a failure and returns its code. An I/O or damage failure whose
    // engine code is LMDB's (or this store's) finding of a damaged page
    // (RecStore::IsDamage) is the file's damage (see Damage).
    int Fail(int code, int engine, const std::string& message);
    // Damage of the file found by this handle: marked for every handle on
    // the file (LmdbEnv::Damaged), so that nothing reads its pages again,
    // and answered TTableFileDamaged.
    int Damage(int engine, const std::string& message);
    // A failure of an LMDB call in the read transaction: damage when
    // RecStore::IsReadDamage says so, else an I/O error.
    int ReadFailure(int engine, const std::string& message);
    // A cursor operation's LMDB failure: 2002 for "not found", else as
    // ReadFailure.
    int CursorFailure(CTreeCursorBase& cursor, int rc, const char* what);

    std::unique_ptr<Impl> m_impl;
    ctree_buffer_t m_readBuffer;
    ctree_buffer_t m_writeBuffer;
    ctree_buffer_t m_keyBuffer;
    ctree_buffer_t* m_override = nullptr;
    // Bumped whenever the read buffer gets another record: a cursor whose
    // stamp differs no longer has its record there.
    uint64_t m_readStamp = 1;
    uint32_t m_version = 0;
    bool m_caseSensitive = true;
    int32_t m_lastEngine = 0;
    CKoError m_lastError;
};

}  // namespace I2
