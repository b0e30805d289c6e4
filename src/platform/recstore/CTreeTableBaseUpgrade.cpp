// Table upgrade by copy, record by record through the table's hook.
#include <lmdb.h>

#include <cerrno>
#include <cstring>

#include "platform/base/FixedWidth.h"
#include "platform/recstore/CTreeTableBaseImpl.h"

namespace I2 {

namespace {

constexpr int kQuitTestInterval = 1024;

}  // namespace

int CTreeTableBase::Upgrade(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    newRecord.realloc_buffer(oldRecord.used);
    std::memcpy(newRecord.data, oldRecord.data, oldRecord.used);
    newRecord.used = oldRecord.used;
    return 0;
}

int CTreeTableBase::Upgrade(const std::string& path, CTreeTableBase* newTable, bool* quit) {
    if (newTable == nullptr || newTable == this || IsOpen() || newTable->IsOpen()) {
        return Fail(TTableBadArgument, EINVAL, "upgrade needs two closed table objects");
    }
    int rc = OpenFile(path, TTableAccessRead, true);
    if (rc != TTableOk) return rc;
    const std::string tmp = path + ".upgrade";
    // What a crashed earlier attempt left: a whole copy, or only its
    // descriptor copy when the crash came after the replace moved the data
    // file (the table is then current). Failing here shows at Create.
    (void)RemoveTable(tmp);
    if (m_version == GetCurrentTableVersion()) {
        Close();
        return TTableOk;
    }
    auto fail = [&](int code) {
        if (newTable->IsOpen()) {
            // Nothing of the copy is kept: skip the rebuild Close would do.
            newTable->m_impl->suspended = false;
            newTable->m_impl->pendingBytes.clear();
            newTable->m_impl->pendingEnds.clear();
            newTable->m_impl->collected.Drop();
            newTable->Close();
        }
        Close();
        (void)RemoveTable(tmp);  // the failure being returned is the one that matters
        return code;
    };
    rc = newTable->Create(tmp, TTableAccessWrite);
    if (rc != TTableOk) {
        m_lastError = newTable->GetLastError();
        return fail(rc);
    }
    newTable->OverrideWriteBuffer(nullptr);
    rc = newTable->SuspendIndexing();
    if (rc != TTableOk) return fail(rc);
    Impl& im = *m_impl;
    ctree_buffer_t& out = newTable->m_writeBuffer;
    const uint32_t newFixed = newTable->m_impl->schema.fixedLength;
    CTreeCursorBase position;  // stands in for the record being copied
    position.m_table = this;
    uint64_t copied = 0;
    Impl::ReadEnd end{im};
    RecStore::ReadScope pages(im.env->gate, im.Slot());
    MDB_cursor* cur = nullptr;
    rc = im.BeginRead();
    if (rc == 0) rc = im.Cursor(0, cur);
    MDB_val k, v;
    if (rc == 0) rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
    for (; rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        if (copied++ % kQuitTestInterval == 0 && quit != nullptr && *quit) {
            pages.Release();
            Fail(TTableQuit, 0, "upgrade of [" + path + "] stopped by its quit flag");
            return fail(TTableQuit);
        }
        if (k.mv_size != 8) {
            pages.Release();
            return fail(Damage(MDB_CORRUPTED, "malformed key in [" + path + "]"));
        }
        position.m_recordId = GetLE64(k.mv_data);
        int r = LoadRecord(position, v.mv_data, v.mv_size);
        if (r != TTableOk) {
            pages.Release();
            return fail(r);
        }
        out.realloc_buffer(newFixed + 1);
        std::memset(out.data, 0, newFixed);
        out.used = 0;
        if (Upgrade(m_readBuffer, out) != 0) {
            pages.Release();
            Fail(TTableBadArgument, 0, "record upgrade hook failed");
            return fail(TTableBadArgument);
        }
        r = newTable->AddRecord();
        if (r != TTableOk) {
            pages.Release();
            m_lastError = newTable->GetLastError();
            return fail(r);
        }
    }
    pages.Release();
    if (rc != MDB_NOTFOUND) return fail(ReadFailure(rc, "upgrade read failed: " + RecStore::EngineText(rc)));
    if (quit != nullptr && *quit) {
        Fail(TTableQuit, 0, "upgrade of [" + path + "] stopped by its quit flag");
        return fail(TTableQuit);
    }
    rc = newTable->ResumeIndexingAndRebuild();
    if (rc != TTableOk) {
        m_lastError = newTable->GetLastError();
        return fail(rc);
    }
    rc = newTable->Close();  // syncs the new file
    if (rc != TTableOk) return fail(rc);
    Close();
    CKoError err = ReplaceTable(path, tmp);
    if (err.IsError()) {
        m_lastError = err;
        (void)RemoveTable(tmp);  // the failure being returned is the one that matters
        return TTableIoError;
    }
    return TTableOk;
}

}  // namespace I2
