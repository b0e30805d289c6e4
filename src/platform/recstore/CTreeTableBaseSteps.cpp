// Cursor positioning and stepping: landing on an entry, loading its record,
// and walks served from a read-ahead batch.
#include <lmdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/FixedWidth.h"
#include "platform/recstore/CTreeTableBaseImpl.h"

namespace I2 {

using RecStore::LmdbEnv;
using RecStore::TableSchema;
using RecStore::Val;

namespace {
// A step reads a few entries ahead; a walk that keeps stepping reads more.
constexpr size_t kFirstBatch = 4;
constexpr size_t kMaxBatch = 256;
}

int CTreeTableBase::LoadRecord(CTreeCursorBase& c, const void* record, size_t length) {
    if (!m_impl->RecordSound(m_impl->read.Txn(), Val(record, length))) {
        c.m_valid = false;
        c.m_hasReadVarPart = false;
        c.m_engineCode = MDB_CORRUPTED;
        return int(c.m_errorCode = Fail(TTableDamagedRecord, MDB_CORRUPTED,
                                        "record " + std::to_string(c.m_recordId) + " of [" + m_impl->path +
                                            "] is damaged: its lengths do not fit the stored value"));
    }
    return TakeRecord(c, record, uint32_t(length));
}

int CTreeTableBase::TakeRecord(CTreeCursorBase& c, const void* record, uint32_t length) {
    if (length + 1 > m_readBuffer.capacity) m_readBuffer.realloc_buffer(length + 1);
    std::memcpy(m_readBuffer.data, record, length);
    m_readBuffer.data[length] = 0;
    m_readBuffer.used = length;
    c.m_readStamp = ++m_readStamp;
    c.m_valid = true;
    c.m_hasReadVarPart = true;
    c.m_errorCode = TTableOk;
    c.m_engineCode = 0;
    c.Patch();
    return TTableOk;
}

int CTreeTableBase::Land(CTreeCursorBase& c, size_t slot, const void* key, size_t keyLength, const void* value,
                         size_t valueLength) {
    Impl& im = *m_impl;
    c.m_positioned = true;
    if (slot == 0 ? keyLength != 8 : !im.Held(im.read.Txn(), Val(key, keyLength))) {
        // No key to go on from: the walk stops here.
        c.m_positioned = false;
        c.m_valid = false;
        return int(c.m_errorCode = Fail(TTableFileDamaged, MDB_CORRUPTED, "malformed key in [" + im.path + "]"));
    }
    if (slot == 0) {
        c.m_recordId = GetLE64(key);
        c.SetKey(nullptr, 0);
    } else {
        const RecStore::IndexInfo& idx = im.schema.indexes[slot - 1];
        c.SetKey(key, keyLength);
        if (keyLength < idx.StoredLength() || (!idx.duplicates && valueLength != 8)) {
            c.m_valid = false;
            return int(c.m_errorCode = Fail(TTableFileDamaged, MDB_CORRUPTED, "malformed index entry in [" + im.path + "]"));
        }
        c.m_recordId = idx.duplicates ? GetBE64(static_cast<const char*>(key) + idx.keyLength) : GetLE64(value);
        m_keyBuffer.realloc_buffer(uint32_t(keyLength));
        std::memcpy(m_keyBuffer.data, key, keyLength);
        m_keyBuffer.used = idx.keyLength;
    }
    im.hasLast = true;
    im.lastRecordId = c.m_recordId;
    if (slot != 0) {
        if (c.m_keyOnly) {
            c.m_valid = false;
            c.m_hasReadVarPart = false;
            c.m_engineCode = 0;
            return int(c.m_errorCode = TTableOk);
        }
        MDB_val k = Val(&c.m_recordId, 8), v;
        int rc = mdb_get(im.read.Txn(), im.recDbi, &k, &v);
        if (rc != 0) {
            c.m_valid = false;
            c.m_engineCode = rc;
            // An index entry and its record are committed together and read
            // here in one snapshot: a record missing is damage as well.
            return int(c.m_errorCode = Damage(rc, "index entry of [" + im.path + "] names a record it cannot read: " +
                                                      RecStore::EngineText(rc)));
        }
        value = v.mv_data;
        valueLength = v.mv_size;
    }
    return LoadRecord(c, value, valueLength);
}

int CTreeTableBase::CursorFailure(CTreeCursorBase& c, int rc, const char* what) {
    c.m_engineCode = rc;
    if (rc == MDB_NOTFOUND) return int(c.m_errorCode = TTableNoRecord);
    return int(c.m_errorCode = ReadFailure(rc, std::string(what) + " failed: " + RecStore::EngineText(rc)));
}

// Puts the cursor on the batch entry at `pos`: copies of its key and record,
// which were checked whole when the batch was read.
int CTreeTableBase::ServeBatchEntry(CTreeCursorBase& c) {
    Impl& im = *m_impl;
    const Impl::Batch& b = im.batch;
    const Impl::BatchEntry& e = b.entries[b.pos];
    c.m_positioned = true;
    c.m_recordId = e.recordId;
    im.hasLast = true;
    im.lastRecordId = e.recordId;
    if (b.slot == 0) {
        c.m_keyLength = 0;
    } else {
        const char* key = b.bytes.data() + e.keyOffset;
        c.SetKey(key, e.keyLength);
        if (e.keyLength > m_keyBuffer.capacity) m_keyBuffer.realloc_buffer(e.keyLength);
        std::memcpy(m_keyBuffer.data, key, e.keyLength);
        m_keyBuffer.used = im.schema.indexes[b.slot - 1].keyLength;
        if (b.keyOnly) {
            c.m_valid = false;
            c.m_hasReadVarPart = false;
            c.m_engineCode = 0;
            return int(c.m_errorCode = TTableOk);
        }
    }
    return TakeRecord(c, b.bytes.data() + e.recordOffset, e.recordLength);
}

// Defined here rather than with the rest of the cursor: a record-order
// walk's next record is usually in the table's read-ahead batch and still
// current (no commit since it was read; this object's own unwritten bulk
// adds would come after it), and serving it should cost little more than
// copying it.
int CTreeCursorBase::GetNext() {
    if (m_table == nullptr) return int(m_errorCode = TTableNotOpen);
    CTreeTableBase& t = *m_table;
    CTreeTableBase::Impl& im = *t.m_impl;
    CTreeTableBase::Impl::Batch& b = im.batch;
    if (m_index < 0 && b.slot == 0 && b.pos + 1 < b.count && b.entries[b.pos].recordId == m_recordId &&
        m_positioned && b.forward == (m_direction == TCursorForward) && im.pendingEnds.empty() &&
        im.env->Unchanged(b.generation)) {
        ++b.pos;
        return t.ServeBatchEntry(*this);
    }
    return t.StepCursor(*this);
}

int CTreeTableBase::StepCursor(CTreeCursorBase& c) {
    Impl& im = *m_impl;
    Impl::Batch& b = im.batch;
    const size_t slot = size_t(c.m_index + 1);
    const bool forward = c.m_direction == TCursorForward;
    const bool keyOnly = slot != 0 && c.m_keyOnly;
    auto isCursorAt = [&](const Impl::BatchEntry& e) {
        if (e.recordId != c.m_recordId) return false;
        return slot == 0 || (e.keyLength == c.KeySize() &&
                             std::memcmp(b.bytes.data() + e.keyOffset, c.KeyData(), e.keyLength) == 0);
    };
    // The walk's next entry is usually in the batch, still current: no
    // commit happened since it was read (this object's own unwritten bulk
    // adds come after every record it holds).
    const bool sameWalk = b.pos < b.count && c.m_positioned && b.slot == slot && b.forward == forward &&
                          b.keyOnly == keyOnly && isCursorAt(b.entries[b.pos]);
    if (sameWalk && b.pos + 1 < b.count && (slot != 0 || im.pendingEnds.empty()) &&
        im.env->Unchanged(b.generation)) {
        ++b.pos;
        return ServeBatchEntry(c);
    }

    if (!IsOpen()) return int(c.m_errorCode = TTableNotOpen);
    if (!c.m_positioned) return int(c.m_errorCode = TTableNoRecord);
    if (c.m_index >= 0 && im.suspended) return int(c.m_errorCode = TTableIndexSuspended);
    if (c.m_index < 0 && !im.pendingEnds.empty()) {
        const int flushed = FlushPending();
        if (flushed != TTableOk) return int(c.m_errorCode = flushed);
    }
    // A walk that used up its batch reads a larger one next time.
    b.target = sameWalk && b.pos + 1 == b.count ? std::min(b.target * 2, kMaxBatch) : kFirstBatch;

    MDB_val saved = slot == 0 ? Val(&c.m_recordId, 8) : Val(c.KeyData(), c.KeySize());
    auto atSaved = [&](const MDB_val& k) {
        return k.mv_size == saved.mv_size && std::memcmp(k.mv_data, saved.mv_data, saved.mv_size) == 0;
    };
    Impl::ReadEnd end{im};
    RecStore::ReadScope pages(im.env->gate, im.Slot());
    MDB_cursor* cur = nullptr;
    int rc = im.BeginRead();
    if (rc == 0) rc = im.Cursor(slot, cur);
    MDB_val k, v;
    if (rc == 0) {
        // The shared LMDB cursor is usually still where this cursor left it;
        // otherwise seek back to the stored key, which may have moved away.
        if (mdb_cursor_get(cur, &k, &v, MDB_GET_CURRENT) == 0 && atSaved(k)) {
            rc = mdb_cursor_get(cur, &k, &v, forward ? MDB_NEXT : MDB_PREV);
        } else {
            k = saved;
            rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
            if (forward) {
                if (rc == 0 && atSaved(k)) rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
            } else if (rc == 0) {
                rc = mdb_cursor_get(cur, &k, &v, MDB_PREV);
            } else if (rc == MDB_NOTFOUND) {
                rc = mdb_cursor_get(cur, &k, &v, MDB_LAST);
            }
        }
    }
    if (rc != 0) {
        b.Clear();
        return CursorFailure(c, rc, "step");
    }
    // Copy this entry and the next ones; a malformed later entry only ends
    // the batch early (the step that reaches it reports it). LMDB's finding
    // of a damaged page fails this step at once: LMDB has failed the whole
    // read transaction, and the damage must be marked before anything else
    // reads the pages.
    b.slot = slot;
    b.forward = forward;
    b.keyOnly = keyOnly;
    b.generation = im.read.Generation();
    b.used = 0;
    b.count = 0;
    b.pos = 0;
    if (b.entries.size() < b.target) b.entries.resize(kMaxBatch);
    const TableSchema& schema = im.schema;
    const RecStore::IndexInfo* idx = slot == 0 ? nullptr : &schema.indexes[slot - 1];
    while (rc == 0 && b.count < b.target) {
        Impl::BatchEntry& e = b.entries[b.count];
        MDB_val record = v;
        if (slot == 0) {
            if (k.mv_size != 8) break;
            e.recordId = GetLE64(k.mv_data);
            e.keyOffset = uint32_t(b.used);
            e.keyLength = 0;
        } else {
            if (!im.Held(im.read.Txn(), k) || k.mv_size < idx->StoredLength() || (!idx->duplicates && v.mv_size != 8)) break;
            e.recordId = idx->duplicates ? GetBE64(static_cast<const char*>(k.mv_data) + idx->keyLength) : GetLE64(v.mv_data);
            record = Val(nullptr, 0);
            if (!keyOnly) {
                MDB_val rk = Val(&e.recordId, 8);
                const int got = mdb_get(im.read.Txn(), im.recDbi, &rk, &record);
                if (got != 0) {
                    if (RecStore::IsReadDamage(got)) rc = got;
                    break;
                }
            }
            e.keyLength = uint32_t(k.mv_size);
            e.keyOffset = b.Append(k.mv_data, k.mv_size);
        }
        if (!keyOnly && !im.RecordSound(im.read.Txn(), record)) break;
        e.recordLength = uint32_t(record.mv_size);
        e.recordOffset = b.Append(record.mv_data, record.mv_size);
        ++b.count;
        rc = mdb_cursor_get(cur, &k, &v, forward ? MDB_NEXT : MDB_PREV);
    }
    if (RecStore::IsReadDamage(rc)) {
        b.Clear();
        return CursorFailure(c, rc, "step");
    }
    if (b.count == 0) {
        // The first entry itself is malformed: let Land report it.
        rc = mdb_cursor_get(cur, &k, &v, MDB_GET_CURRENT);
        b.Clear();
        if (rc != 0) return CursorFailure(c, rc, "step");
        return Land(c, slot, k.mv_data, k.mv_size, v.mv_data, v.mv_size);
    }
    pages.Release();
    return ServeBatchEntry(c);
}

int CTreeTableBase::ValidateCursor(CTreeCursorBase& c) {
    if (!IsOpen()) return int(c.m_errorCode = TTableNotOpen);
    if (!c.m_positioned) return int(c.m_errorCode = TTableNoRecord);
    Impl& im = *m_impl;
    const int flushed = FlushPending();
    if (flushed != TTableOk) return int(c.m_errorCode = flushed);
    Impl::ReadEnd end{im};
    RecStore::ReadScope pages(im.env->gate, im.Slot());
    int rc = im.BeginRead();
    MDB_val k = Val(&c.m_recordId, 8), v;
    if (rc == 0) rc = mdb_get(im.read.Txn(), im.recDbi, &k, &v);
    if (rc != 0) {
        c.m_valid = false;
        return CursorFailure(c, rc, "read");
    }
    if (c.m_index >= 0 && size_t(c.m_index) < im.schema.indexes.size()) {
        m_keyBuffer.realloc_buffer(uint32_t(c.KeySize()));
        std::memcpy(m_keyBuffer.data, c.KeyData(), c.KeySize());
        m_keyBuffer.used = im.schema.indexes[size_t(c.m_index)].keyLength;
    }
    return LoadRecord(c, v.mv_data, v.mv_size);
}

}  // namespace I2
