// Bulk loads: adds that only append records, in large transactions, and
// the index rebuild that ends them.
#include <lmdb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "platform/base/FixedWidth.h"
#include "platform/recstore/CTreeTableBaseImpl.h"

namespace I2 {

using RecStore::kStaleKey;
using RecStore::LmdbEnv;
using RecStore::TableSchema;
using RecStore::Val;

namespace {

// Bulk adds are written in transactions of this many records (or bytes).
constexpr size_t kBulkRecords = 65536;
constexpr size_t kBulkBytes = size_t(32) << 20;
// Index rebuilds append this many entries (or kBulkBytes) per transaction:
// small enough to stay clear of LMDB's dirty-page spill and to keep the file
// close to its data, large enough to cost nothing.
constexpr size_t kRebuildChunk = 262144;
// Index entries a bulk load keeps in memory at most (all indexes together):
// about 7 million records of three indexes of 8 to 16 bytes. Larger loads
// read the records back, one index at a time.
constexpr size_t kCollectLimit = size_t(256) << 20;

}  // namespace

int CTreeTableBase::SuspendIndexing() {
    if (!IsOpen()) return Fail(TTableNotOpen, 0, "SuspendIndexing on a closed table");
    Impl& im = *m_impl;
    if (!im.writer) return Fail(TTableReadOnly, EACCES, "table [" + im.path + "] was opened read only");
    if (im.suspended) return TTableOk;
    // Marked on disk first: a file whose bulk load never finished must not
    // open as if its indexes were whole.
    bool empty = false;
    int rc = im.env->Write([&](MDB_txn* txn) {
        MDB_stat st {};
        int r = mdb_stat(txn, im.recDbi, &st);
        empty = r == 0 && st.ms_entries == 0;
        MDB_val k = Val(kStaleKey, sizeof kStaleKey - 1), v = Val("1", 1);
        return r != 0 ? r : mdb_put(txn, im.metaDbi, &k, &v, 0);
    });
    if (rc != 0) return Fail(TTableIoError, rc, "cannot suspend indexing: " + RecStore::EngineText(rc));
    im.suspended = true;
    im.collected.Drop();
    if (empty) {
        im.collected.on = true;
        im.collected.entries.resize(im.schema.indexes.size());
    }
    return TTableOk;
}

// A bulk add: the record waits with others for one large transaction, and a
// load into an empty table keeps its index entries for the rebuild.
int CTreeTableBase::AddPending(const char* record, uint32_t length) {
    Impl& im = *m_impl;
    const TableSchema& schema = im.schema;
    Impl::Collected& col = im.collected;
    if (col.on) {
        size_t bytes = 0;
        for (size_t i = 0; i < col.entries.size(); ++i) {
            std::vector<uint8_t>& e = col.entries[i];
            const size_t stride = schema.indexes[i].keyLength + 8u;
            if (e.size() < (col.rows + 1) * stride) e.resize(std::max(e.size() * 2, size_t(4096) * stride));
            schema.BuildKey(i, record, e.data() + col.rows * stride);
            bytes += e.size();
        }
        ++col.rows;
        if (bytes > kCollectLimit) col.Drop();
    }
    im.pendingBytes.insert(im.pendingBytes.end(), record, record + length);
    im.pendingEnds.push_back(uint32_t(im.pendingBytes.size()));
    if (im.pendingEnds.size() < kBulkRecords && im.pendingBytes.size() < kBulkBytes) return TTableOk;
    return FlushPending();
}

int CTreeTableBase::FlushPending() {
    Impl& im = *m_impl;
    if (im.pendingEnds.empty()) return TTableOk;
    int rc = im.env->Write([&](MDB_txn* txn) {
        im.env->AssertWriting();
        MDB_cursor* cur = nullptr;
        int r = mdb_cursor_open(txn, im.recDbi, &cur);
        uint32_t start = 0;
        Impl::Collected& col = im.collected;
        for (size_t n = 0; r == 0 && n < im.pendingEnds.size(); ++n) {
            uint64_t id = 0;
            r = NextRecordId(*im.env, txn, im.recDbi, id);
            if (r != 0) break;
            uint32_t end = im.pendingEnds[n];
            MDB_val k = Val(&id, 8), v = Val(im.pendingBytes.data() + start, end - start);
            r = mdb_cursor_put(cur, &k, &v, MDB_APPEND);
            if (r == 0) im.env->nextRecordId = id + 1;
            if (r == 0 && col.on) {
                for (size_t i = 0; i < col.entries.size(); ++i) {
                    const size_t keyLength = im.schema.indexes[i].keyLength;
                    PutBE64(col.entries[i].data() + (col.written + n) * (keyLength + 8) + keyLength, id);
                }
            }
            start = end;
        }
        if (cur != nullptr) mdb_cursor_close(cur);
        return r;
    }, im.pendingBytes.size() + 32 * im.pendingEnds.size());
    im.collected.written += im.pendingEnds.size();
    im.pendingBytes.clear();  // keeps the capacity for the next batch
    im.pendingEnds.clear();
    if (rc != 0) {
        im.collected.Drop();
        return Fail(TTableIoError, rc, "bulk add to [" + im.path + "] failed: " + RecStore::EngineText(rc));
    }
    return TTableOk;
}

namespace {

// The order of `count` index entries (`stride` bytes each, the key image
// first) by key image. The entries come in record order, so keeping equal
// keys in entry order sorts them by key image and record id. A radix sort
// on the first 8 key bytes (skipping the bytes every entry shares), then a
// comparison sort inside each run of equal prefixes: most keys differ early.
std::vector<uint32_t> SortedOrder(const uint8_t* entries, size_t count, size_t stride, size_t keyLength) {
    std::vector<uint32_t> order(count);
    auto entry = [&](size_t n) { return entries + n * stride; };
    bool sorted = true;
    for (size_t n = 1; n < count && sorted; ++n) sorted = std::memcmp(entry(n - 1), entry(n), keyLength) <= 0;
    if (sorted) {
        for (size_t n = 0; n < count; ++n) order[n] = uint32_t(n);
        return order;
    }
    struct Item {
        uint64_t prefix;
        uint32_t row;
    };
    const size_t prefixLength = std::min<size_t>(keyLength, 8);
    std::vector<Item> items(count), spare(count);
    std::vector<std::array<uint32_t, 256>> counts(8);
    for (auto& c : counts) c.fill(0);
    for (size_t n = 0; n < count; ++n) {
        uint8_t bytes[8] = {};
        std::memcpy(bytes, entry(n), prefixLength);
        uint64_t prefix = GetBE64(bytes);
        items[n] = Item{prefix, uint32_t(n)};
        for (int d = 0; d < 8; ++d) ++counts[size_t(d)][(prefix >> (8 * d)) & 0xFF];
    }
    for (int d = 0; d < 8; ++d) {  // least significant byte first; each pass keeps the order of equals
        std::array<uint32_t, 256>& c = counts[size_t(d)];
        if (std::find(c.begin(), c.end(), uint32_t(count)) != c.end()) continue;  // every entry shares it
        uint32_t at = 0;
        for (uint32_t& bucket : c) {
            uint32_t n = bucket;
            bucket = at;
            at += n;
        }
        for (const Item& item : items) spare[c[(item.prefix >> (8 * d)) & 0xFF]++] = item;
        items.swap(spare);
    }
    const size_t rest = keyLength - prefixLength;
    for (size_t from = 0; from < count;) {
        size_t to = from + 1;
        while (to < count && items[to].prefix == items[from].prefix) ++to;
        if (rest > 0 && to - from > 1) {
            std::sort(items.begin() + long(from), items.begin() + long(to), [&](const Item& a, const Item& b) {
                int c = std::memcmp(entry(a.row) + 8, entry(b.row) + 8, rest);
                return c < 0 || (c == 0 && a.row < b.row);
            });
        }
        from = to;
    }
    for (size_t n = 0; n < count; ++n) order[n] = items[n].row;
    return order;
}

}  // namespace

// Rebuilds index `i`: every entry (key image + big-endian record id), as a
// bulk load into an empty table kept them or else read from the records, is
// sorted, checked for a repeated unique key, then appended in chunks.
int CTreeTableBase::BuildIndex(size_t i) {
    Impl& im = *m_impl;
    const RecStore::IndexInfo& idx = im.schema.indexes[i];
    const size_t keyLength = idx.keyLength, stride = keyLength + 8;
    std::vector<uint8_t> entries;
    size_t count = 0;
    {
        Impl::ReadEnd end{im};
        RecStore::ReadScope pages(im.env->gate, im.Slot());
        MDB_cursor* cur = nullptr;
        int rc = im.BeginRead();
        if (rc == 0) rc = im.Cursor(0, cur);
        MDB_stat st {};
        if (rc == 0) rc = mdb_stat(im.read.Txn(), im.recDbi, &st);
        if (rc != 0) return ReadFailure(rc, "rebuild read failed: " + RecStore::EngineText(rc));
        Impl::Collected& col = im.collected;
        const bool useCollected = col.on && col.rows == col.written && col.rows == st.ms_entries &&
                                  i < col.entries.size() && col.entries[i].size() >= col.rows * stride;
        if (useCollected) {
            entries = std::move(col.entries[i]);
            count = col.rows;
        }
        MDB_val k, v;
        for (rc = useCollected ? MDB_NOTFOUND : mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0 && count < st.ms_entries;
             rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
            if (k.mv_size != 8 || !im.Held(im.read.Txn(), v) || v.mv_size < im.schema.fixedLength) {
                return Fail(TTableDamagedRecord, MDB_CORRUPTED,
                            "rebuild of [" + im.path + "]: a record is damaged or shorter than its fixed part");
            }
            // Grown as records are read: the count a damaged page gives is
            // never allocated up front.
            if (entries.size() < (count + 1) * stride) entries.resize(std::max(entries.size() * 2, size_t(4096) * stride));
            uint8_t* e = entries.data() + count * stride;
            im.schema.BuildKey(i, static_cast<const char*>(v.mv_data), e);
            PutBE64(e + keyLength, GetLE64(k.mv_data));
            ++count;
        }
        if (rc != 0 && rc != MDB_NOTFOUND) return ReadFailure(rc, "rebuild read failed: " + RecStore::EngineText(rc));
    }
    std::vector<uint32_t> order = SortedOrder(entries.data(), count, stride, keyLength);
    auto entry = [&](uint32_t n) { return entries.data() + size_t(n) * stride; };
    if (!idx.duplicates) {
        for (size_t n = 1; n < count; ++n) {
            if (std::memcmp(entry(order[n - 1]), entry(order[n]), keyLength) == 0) {
                return Fail(TTableDuplicateKey, TTableDuplicateKey,
                            "rebuild: unique index " + std::to_string(i) + " of [" + im.path + "] would hold a key twice");
            }
        }
    }
    MDB_dbi dbi = im.indexDbi[i];
    const size_t chunk = std::min(kRebuildChunk, kBulkBytes / (stride + 16));
    for (size_t start = 0; start == 0 || start < count; start += chunk) {
        size_t end = std::min(count, start + chunk);
        int rc = im.env->Write([&](MDB_txn* txn) {
            int r = 0;
            if (start == 0) r = mdb_drop(txn, dbi, 0);
            MDB_cursor* cur = nullptr;
            if (r == 0) r = mdb_cursor_open(txn, dbi, &cur);
            for (size_t n = start; r == 0 && n < end; ++n) {
                uint8_t* e = entry(order[n]);
                if (idx.duplicates) {
                    MDB_val k = Val(e, stride), v = Val(nullptr, 0);
                    r = mdb_cursor_put(cur, &k, &v, MDB_APPEND);
                } else {
                    uint64_t id = GetBE64(e + keyLength);
                    MDB_val k = Val(e, keyLength), v = Val(&id, 8);
                    r = mdb_cursor_put(cur, &k, &v, MDB_APPEND);
                }
            }
            if (cur != nullptr) mdb_cursor_close(cur);
            return r;
        }, (end - start) * (stride + 16));
        if (rc != 0) return Fail(TTableIoError, rc, "rebuild write failed: " + RecStore::EngineText(rc));
        if (count == 0) break;
    }
    return TTableOk;
}

int CTreeTableBase::ResumeIndexingAndRebuild() {
    if (!IsOpen()) return Fail(TTableNotOpen, 0, "ResumeIndexingAndRebuild on a closed table");
    Impl& im = *m_impl;
    if (!im.suspended) return TTableOk;
    int rc = FlushPending();
    for (size_t i = 0; rc == TTableOk && i < im.schema.indexes.size(); ++i) rc = BuildIndex(i);
    im.collected.Drop();
    // On failure the table stays suspended and marked: its indexes are not whole.
    if (rc != TTableOk) return rc;
    int engine = im.env->Write([&](MDB_txn* txn) {
        MDB_val k = Val(kStaleKey, sizeof kStaleKey - 1);
        int r = mdb_del(txn, im.metaDbi, &k, nullptr);
        return r == MDB_NOTFOUND ? 0 : r;
    });
    if (engine != 0) return Fail(TTableIoError, engine, "cannot finish the rebuild: " + RecStore::EngineText(engine));
    im.suspended = false;
    return TTableOk;
}

}  // namespace I2
