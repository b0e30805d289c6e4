// Record store against raw LMDB and SQLite on a table shaped like the version
// table: 104-byte records, a unique 8-byte index, a duplicates 12-byte index
// and a unique 16-byte index. Then threads on one table: adds from 1 to 8
// threads, and adds while 8 threads read.
//
//   I2_BENCH_SCALE=N   N x 100,000 records (the full run uses 10: 1 million)
//   I2_BENCH_DIR       where the files go (default: the current directory)
//
// Every figure is printed after the Google Benchmark report as
// "name: value unit", ratios as "name: 1.23x".
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/recstore/CTreeCursorBase.h"
#include "platform/recstore/CTreeIndex.h"
#include "platform/recstore/CTreeTableBase.h"
#include "platform/recstore/LmdbEnv.h"

using namespace I2;

namespace {

// Sum of the seventeen field lengths in VersionLikeTable: 2+2+5*4+6*8+4+4+8+16 = 104.
// OffsetsMatchSchema checks this before any benchmark runs.
constexpr uint32_t kRecordLength = 104;

// Unset, non-numeric and below-1 values all give scale 1, since atol returns 0 for text, so the
// least is 100,000 records; "10" gives 1,000,000.
uint64_t Records() {
    const char* scale = std::getenv("I2_BENCH_SCALE");
    long n = scale != nullptr ? std::atol(scale) : 1;
    return uint64_t(n < 1 ? 1 : n) * 100000;
}

std::string Dir() {
    const char* dir = std::getenv("I2_BENCH_DIR");
    return dir != nullptr ? dir : ".";
}

// Deterministic hash: the same n always yields the same record, so every contender and every round
// stores identical data.
uint64_t Mix(uint64_t x) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Writes the low `width` bytes of v most significant first, so memcmp order of keys equals numeric
// order. For example, v = 0x0102 with width 4 gives 00 00 01 02. Bytes above `width` are dropped.
void PutBE(uint8_t* p, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

// Record n (1-based): VersionId n, NodeId spread over n/4 nodes, OrderBy n,
// a GUID from a hash of n.
struct Record {
    // The full record image as stored; the fields below are copies kept for building the
    // baselines' keys.
    uint8_t bytes[kRecordLength];
    uint64_t versionId;
    uint32_t nodeId;
    uint64_t orderBy;
    uint8_t guid[16];
};
// Field offsets in the record (see VersionLikeTable's field list).
constexpr uint32_t kOffNodeId = 16, kOffVersionId = 24, kOffOrderBy = 32, kOffGuid = 88;

// Fills the image with hash noise, then writes the four key fields at their offsets in native byte
// order. NodeId lies in 0..Records()/4: with 100,000 records that is 25,001 nodes, about four
// records each, which gives the node-and-order index its duplicates.
Record MakeRecord(uint64_t n) {
    Record r {};
    for (uint32_t i = 0; i < kRecordLength; ++i) r.bytes[i] = uint8_t(Mix(n * 131 + i));
    r.bytes[0] = r.bytes[1] = 0;
    r.versionId = n;
    r.nodeId = uint32_t(Mix(n) % (Records() / 4 + 1));
    r.orderBy = n;
    uint64_t g1 = Mix(n ^ 0xABCDEF), g2 = Mix(g1);
    std::memcpy(r.guid, &g1, 8);
    std::memcpy(r.guid + 8, &g2, 8);
    std::memcpy(r.bytes + kOffNodeId, &r.nodeId, 4);
    std::memcpy(r.bytes + kOffVersionId, &r.versionId, 8);
    std::memcpy(r.bytes + kOffOrderBy, &r.orderBy, 8);
    std::memcpy(r.bytes + kOffGuid, r.guid, 16);
    return r;
}

// Describes one table version only: the three list getters return null and a zero count for any
// version but 1, and GetTableProperties then leaves p untouched.
class VersionLikeTable : public CTreeTableBase {
public:
    uint32_t GetCurrentTableVersion() override { return 1; }
    const FieldDef_t* GetFields(uint32_t version, uint32_t& count) override {
        static const FieldDef_t fields_v1[] = {
            {"Spare", 0x29, 0, 2},     {"IdxFlags", 0x29, 0, 2},  {"NameId", 0x3b, 0, 4},
            {"BirthImage", 0x3b, 0, 4}, {"DeathImage", 0x3b, 0, 4}, {"NodeId", 0x3b, 0, 4},
            {"ParentId", 0x3b, 0, 4},  {"VersionId", 0xef, 0, 8}, {"OrderBy", 0xef, 0, 8},
            {"AppSize", 0xef, 0, 8},   {"SizeOnDisk", 0xef, 0, 8}, {"ModTime", 0xef, 0, 8},
            {"ChangeTime", 0xef, 0, 8}, {"Flags", 0x3b, 0, 4},    {"AfileId", 0x3b, 0, 4},
            {"Offset", 0xef, 0, 8},    {"VersionGuid", 0x90, 0, 16}};
        if (version != 1) return count = 0, nullptr;
        // Seventeen entries; their lengths must add up to kRecordLength and place NodeId,
        // VersionId, OrderBy and VersionGuid at the kOff offsets.
        return count = 17, fields_v1;
    }
    const IndexDef_t* GetIndices(uint32_t version, uint32_t& count) override {
        static const IndexDef_t idx_v1[] = {{"VersionIdIdx", 8, {}, 0, {}, 1, 0, {}},
                                            {"NodeOrderByIdx", 12, {}, 1, {}, 2, 1, {}},
                                            {"VersionGuidIdx", 16, {}, 0, {}, 1, 3, {}}};
        if (version != 1) return count = 0, nullptr;
        return count = 3, idx_v1;
    }
    const SegmentDef_t* GetSegments(uint32_t version, uint32_t& count) override {
        static const SegmentDef_t segs_v1[] = {{7, 8, 1, 0}, {5, 4, 1, 0}, {8, 8, 1, 0}, {16, 16, 0, 0}};
        if (version != 1) return count = 0, nullptr;
        return count = 4, segs_v1;
    }
    void GetTableProperties(uint32_t version, TableProperties& p) override {
        if (version != 1) return;
        p.fixedRecordLength = kRecordLength;
        p.hasVariablePart = false;
    }
    // Copies the whole image into the table's write buffer; in every use here AddRecord follows at
    // once on the same table object.
    void SetWriter(const Record& r) { std::memcpy(GetWriteBuffer()->data, r.bytes, kRecordLength); }
};

// What a table's cursor getter does: validate when needed, read the field.
uint64_t CursorVersionId(CTreeCursorBase& c) {
    // A cursor that reports itself invalid is validated first; the value then comes from the
    // table's read buffer at kOffVersionId, not from the cursor.
    if (c.IsInValid()) c.Validate(false);
    uint64_t v;
    std::memcpy(&v, c.GetTable()->GetReadBuffer()->data + kOffVersionId, 8);
    return v;
}

// Report prints from this map after all runs; a benchmark that was skipped or filtered out leaves
// its keys absent, and Report's has() checks skip those groups.
std::map<std::string, double> g_figures;  // name -> value, filled by the runs

using Clock = std::chrono::steady_clock;

// Page faults (minor and major) of this process so far.
uint64_t PageFaults() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Counts the whole process, so faults from any thread in the timed window are included.
    return uint64_t(usage.ru_minflt) + uint64_t(usage.ru_majflt);
}
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void Unlink(const std::string& path) {
    // Removes the path itself and the companion files that the store, LMDB or SQLite may leave.
    // Failures, such as a missing file, are ignored.
    for (const char* ext : {"", ".dat", ".idx", "-lock", "-wal", "-shm"}) ::unlink((path + ext).c_str());
}

// ---- raw LMDB, the same four puts per record ----
struct RawLmdb {
    MDB_env* env = nullptr;
    // rec holds the records; idx[0..2] hold the three indexes in VersionLikeTable's order.
    MDB_dbi rec = 0, idx[3] = {};
    bool Open(const std::string& path, unsigned flags) {
        Unlink(path);
        mdb_env_create(&env);
        mdb_env_set_maxdbs(env, 8);
        // The map is set once, large enough for every record, so it does not grow during a run:
        // 1,000,000 records give 2,000,000,000 bytes plus 256 MiB.
        mdb_env_set_mapsize(env, size_t(Records()) * 2000 + (size_t(256) << 20));
        // MDB_NOSUBDIR makes path a file rather than a directory; MDB_NOLOCK skips LMDB's lock
        // table, so only one process may use the file.
        if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | flags, 0644) != 0) return false;
        MDB_txn* txn;
        mdb_txn_begin(env, nullptr, 0, &txn);
        // MDB_INTEGERKEY keys are native-order integers compared as numbers.
        mdb_dbi_open(txn, "rec", MDB_CREATE | MDB_INTEGERKEY, &rec);
        for (int i = 0; i < 3; ++i) mdb_dbi_open(txn, ("i" + std::to_string(i)).c_str(), MDB_CREATE, &idx[i]);
        return mdb_txn_commit(txn) == 0;
    }
    void Close() {
        if (env) mdb_env_close(env);
        env = nullptr;
    }
    // Four puts inside one write transaction per record. If any put fails, the whole transaction
    // is aborted, so no half-written record stays.
    bool Add(const Record& r) {
        MDB_txn* txn;
        if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) return false;
        uint64_t id = r.versionId;
        uint8_t k0[8], k1[20];
        PutBE(k0, r.versionId, 8);
        PutBE(k1, r.nodeId, 4);
        PutBE(k1 + 4, r.orderBy, 8);
        // k1 is the 12-byte NodeId and OrderBy image followed by the big-endian record id. This
        // makes each entry a distinct key even when node and order repeat, and its value stays
        // empty.
        PutBE(k1 + 12, id, 8);
        MDB_val vid{8, &id}, none{0, nullptr};
        MDB_val a{8, k0}, b{20, k1}, c{16, const_cast<uint8_t*>(r.guid)}, rk{8, &id},
            rv{kRecordLength, const_cast<uint8_t*>(r.bytes)};
        // NOOVERWRITE turns a repeated VersionId or GUID into a failure, as a unique index
        // requires.
        int rc = mdb_put(txn, idx[0], &a, &vid, MDB_NOOVERWRITE);
        if (rc == 0) rc = mdb_put(txn, idx[2], &c, &vid, MDB_NOOVERWRITE);
        if (rc == 0) rc = mdb_put(txn, idx[1], &b, &none, 0);
        // MDB_APPEND needs each id above the last one stored; records arrive with rising
        // versionId, so this holds and LMDB skips the search for a place.
        if (rc == 0) rc = mdb_put(txn, rec, &rk, &rv, MDB_APPEND);
        if (rc != 0) {
            mdb_txn_abort(txn);
            return false;
        }
        return mdb_txn_commit(txn) == 0;
    }
};

// SQLite with the same records and indexes: WAL, synchronous off, a prepared
// insert, one transaction per row.
struct Sqlite {
    sqlite3* db = nullptr;
    sqlite3_stmt *ins = nullptr, *begin = nullptr, *commit = nullptr;
    bool Open(const std::string& path) {
        Unlink(path);
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
        // WAL with synchronous off means SQLite does not flush to disk at commit, like the LMDB
        // NOSYNC runs.
        const char* schema =
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
            "CREATE TABLE v(rid INTEGER PRIMARY KEY, versionid INTEGER, nodeid INTEGER, orderby INTEGER,"
            " guid BLOB, rec BLOB);"
            "CREATE UNIQUE INDEX v_id ON v(versionid); CREATE INDEX v_node ON v(nodeid, orderby);"
            "CREATE UNIQUE INDEX v_guid ON v(guid);";
        // The chain stops at the first failing step and Open returns false; the three statements
        // are prepared once and reused for every row.
        return sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db, "INSERT INTO v VALUES(?,?,?,?,?,?)", -1, &ins, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr) == SQLITE_OK;
    }
    bool Add(const Record& r) {
        // BEGIN and COMMIT are stepped around each row, so every insert is its own transaction, as
        // in the LMDB and store runs.
        sqlite3_step(begin);
        sqlite3_reset(begin);
        // rid and versionid both get the VersionId, so the row key follows record order.
        sqlite3_bind_int64(ins, 1, int64_t(r.versionId));
        sqlite3_bind_int64(ins, 2, int64_t(r.versionId));
        sqlite3_bind_int64(ins, 3, r.nodeId);
        sqlite3_bind_int64(ins, 4, int64_t(r.orderBy));
        // SQLITE_STATIC tells SQLite not to copy the blobs, so r must stay alive until the step
        // below, which it does.
        sqlite3_bind_blob(ins, 5, r.guid, 16, SQLITE_STATIC);
        sqlite3_bind_blob(ins, 6, r.bytes, kRecordLength, SQLITE_STATIC);
        bool ok = sqlite3_step(ins) == SQLITE_DONE;
        // A statement must be reset before it can be stepped again for the next row.
        sqlite3_reset(ins);
        ok = ok && sqlite3_step(commit) == SQLITE_DONE;
        sqlite3_reset(commit);
        return ok;
    }
    void Close() {
        // Statements are finalized before the handle closes, because sqlite3_close refuses to
        // close while prepared statements remain.
        sqlite3_finalize(ins);
        sqlite3_finalize(begin);
        sqlite3_finalize(commit);
        sqlite3_close(db);
    }
};

// One record per transaction, every contender adding the same records. The
// machine is shared, so the contenders take turns in rounds of n/10 records
// and each keeps its best round.
void BM_AddOnePerTransaction(benchmark::State& state) {
    // Example: 100,000 records give 10 rounds of 10,000. All records are built before timing, so
    // MakeRecord's cost is in no figure.
    const uint64_t n = Records();
    const uint64_t rounds = 10, perRound = n / rounds;
    std::vector<Record> records(n);
    for (uint64_t i = 0; i < n; ++i) records[i] = MakeRecord(i + 1);
    const std::string rawPath = Dir() + "/raw.lmdb", rawWmPath = Dir() + "/raw_wm.lmdb",
                      storePath = Dir() + "/store_add", sqlitePath = Dir() + "/sqlite.db";
    for (auto _ : state) {
        RawLmdb raw, rawWm;
        Sqlite sql;
        Unlink(storePath);
        VersionLikeTable t;
        // Each contender writes its own file, so they compete for the machine but not for data.
        if (!raw.Open(rawPath, MDB_NOSYNC) || !rawWm.Open(rawWmPath, MDB_WRITEMAP | MDB_NOSYNC) ||
            !sql.Open(sqlitePath) || t.Create(storePath, TTableAccessWrite) != 0) {
            return state.SkipWithError("open failed");
        }
        std::map<std::string, double> best, faults;
        // Times one contender over one slice of perRound records, in microseconds per record. Any
        // failed add ends the slice with false and no figure. Page faults are summed over all
        // rounds, but only the fastest round's time is kept.
        auto timed = [&](const char* name, uint64_t from, auto&& add) {
            uint64_t faultsBefore = PageFaults();
            auto start = Clock::now();
            for (uint64_t i = from; i < from + perRound; ++i) {
                if (!add(records[i])) return false;
            }
            // Example: 0.25 s for 10,000 records gives 25 us per record.
            double us = Seconds(start) * 1e6 / double(perRound);
            faults[name] += double(PageFaults() - faultsBefore);
            if (!best.count(name) || us < best[name]) best[name] = us;
            return true;
        };
        // Round r hands every contender the same slice r*perRound .. (r+1)*perRound-1, one
        // contender after another, so all meet the machine in nearly the same state. Records thus
        // go in with rising ids, as RawLmdb::Add's MDB_APPEND needs.
        for (uint64_t r = 0; r < rounds; ++r) {
            uint64_t from = r * perRound;
            bool ok = timed("store_add", from, [&](const Record& rec) {
                t.SetWriter(rec);
                return t.AddRecord() == 0;
            });
            ok = ok && timed("raw_lmdb_add_writemap_nosync", from, [&](const Record& rec) { return rawWm.Add(rec); });
            ok = ok && timed("raw_lmdb_add_nosync", from, [&](const Record& rec) { return raw.Add(rec); });
            ok = ok && timed("sqlite_add", from, [&](const Record& rec) { return sql.Add(rec); });
            // A single failed add ends the benchmark without figures.
            if (!ok) return state.SkipWithError("add failed");
        }
        // Only each contender's best round becomes a figure.
        for (auto& [name, us] : best) g_figures[name] = us;
        // Every contender added all n records: faults per million adds.
        for (auto& [name, count] : faults) g_figures[name + "_faults"] = count * 1e6 / double(rounds * perRound);
        // The store's Close is timed apart from the adds, as store_close_sync_ms.
        auto sync = Clock::now();
        t.Close();
        g_figures["store_close_sync_ms"] = Seconds(sync) * 1e3;
        raw.Close();
        rawWm.Close();
        sql.Close();
        // Durable-at-commit flags cost a disk flush each: a small sample says enough.
        for (auto [name, flags] : {std::pair{"raw_lmdb_add_nometasync", unsigned(MDB_NOMETASYNC)},
                                   std::pair{"raw_lmdb_add_sync", 0u}}) {
            // rawPath is reused, but Open unlinks it first, so each flag setting starts on an
            // empty file; the time for the first 200 records is divided by 200.
            RawLmdb slow;
            if (!slow.Open(rawPath, flags)) return state.SkipWithError("open failed");
            const uint64_t sample = 200;
            auto start = Clock::now();
            for (uint64_t i = 0; i < sample; ++i) slow.Add(records[i]);
            g_figures[name] = Seconds(start) * 1e6 / double(sample);
            slow.Close();
        }
    }
    // Files are removed once, after every iteration has closed its handles.
    for (const std::string& p : {rawPath, rawWmPath, storePath, sqlitePath}) Unlink(p);
}

// Suspend, add, rebuild into `path`; returns records per second.
// The records are made before the clock starts when there are few enough.
double BulkLoad(const std::string& path, uint64_t n) {
    Unlink(path);
    VersionLikeTable t;
    if (t.Create(path, TTableAccessWrite) != 0) return -1;
    // Records are made ahead only when n fits the usual count. BM_Open's ten-times load builds
    // each record inside the timed loop instead, so its time includes MakeRecord.
    std::vector<Record> made(n <= Records() ? n : 0);
    for (uint64_t i = 0; i < made.size(); ++i) made[i] = MakeRecord(i + 1);
    // The clock starts before SuspendIndexing, so the rate covers suspending, adding and
    // rebuilding.
    auto start = Clock::now();
    if (t.SuspendIndexing() != 0) return -1;
    for (uint64_t i = 1; i <= n; ++i) {
        t.SetWriter(made.empty() ? MakeRecord(i) : made[i - 1]);
        if (t.AddRecord() != 0) return -1;
    }
    // Every BulkLoad call overwrites these two figures, including the calls from BM_ReadPaths and
    // BM_Open; BM_BulkLoad copies them away at once.
    g_figures["bulk_add_phase_s"] = Seconds(start);
    auto rebuild = Clock::now();
    if (t.ResumeIndexingAndRebuild() != 0) return -1;
    g_figures["bulk_rebuild_phase_s"] = Seconds(rebuild);
    // Example: 1,000,000 records in 2.5 s give 400,000 records per second. Close falls outside the
    // timed span, and -1 reports any failure.
    double rate = double(n) / Seconds(start);
    return t.Close() == 0 ? rate : -1;
}

// Raw LMDB doing what a bulk load must: append the records in large
// transactions, then per index collect (key image, record id), sort, append.
double RawBulkLoad(const std::string& path, uint64_t n) {
    // All records are made before Open and before the clock.
    std::vector<Record> made(n);
    for (uint64_t i = 0; i < n; ++i) made[i] = MakeRecord(i + 1);
    RawLmdb raw;
    if (!raw.Open(path, MDB_WRITEMAP | MDB_NOSYNC)) return -1;
    auto start = Clock::now();
    // 65,536 records per transaction, appended through a cursor with ids 1..n in order, so
    // MDB_APPEND always holds.
    const uint64_t chunk = 65536;
    for (uint64_t from = 0; from < n; from += chunk) {
        MDB_txn* txn;
        mdb_txn_begin(raw.env, nullptr, 0, &txn);
        MDB_cursor* c;
        mdb_cursor_open(txn, raw.rec, &c);
        for (uint64_t i = from; i < std::min(n, from + chunk); ++i) {
            uint64_t id = i + 1;
            MDB_val k{8, &id}, v{kRecordLength, made[i].bytes};
            if (mdb_cursor_put(c, &k, &v, MDB_APPEND) != 0) return -1;
        }
        mdb_cursor_close(c);
        if (mdb_txn_commit(txn) != 0) return -1;
    }
    const uint32_t lengths[3] = {8, 12, 16};
    for (int index = 0; index < 3; ++index) {
        // Each entry is the key image followed by the big-endian record id, so 16, 20 and 24 bytes
        // for the three indexes.
        const size_t stride = lengths[index] + 8;
        std::vector<uint8_t> entries(n * stride);
        MDB_txn* txn;
        // The records are read back from the file, as a load from stored records must do; aborting
        // this read-only transaction only ends it.
        mdb_txn_begin(raw.env, nullptr, MDB_RDONLY, &txn);
        MDB_cursor* c;
        mdb_cursor_open(txn, raw.rec, &c);
        MDB_val k, v;
        size_t count = 0;
        for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
            const uint8_t* r = static_cast<const uint8_t*>(v.mv_data);
            uint8_t* e = entries.data() + count++ * stride;
            uint64_t id;
            std::memcpy(&id, k.mv_data, 8);
            if (index == 0) {
                uint64_t vid;
                std::memcpy(&vid, r + kOffVersionId, 8);
                PutBE(e, vid, 8);
            } else if (index == 1) {
                uint32_t node;
                uint64_t order;
                std::memcpy(&node, r + kOffNodeId, 4);
                std::memcpy(&order, r + kOffOrderBy, 8);
                PutBE(e, node, 4);
                PutBE(e + 4, order, 8);
            } else {
                std::memcpy(e, r + kOffGuid, 16);
            }
            PutBE(e + lengths[index], id, 8);
        }
        mdb_cursor_close(c);
        mdb_txn_abort(txn);
        // Sorting an index array moves 4-byte values instead of whole entries. memcmp over the
        // full stride orders equal keys by record id, which gives the ascending order MDB_APPEND
        // needs.
        std::vector<uint32_t> order(count);
        for (size_t i = 0; i < count; ++i) order[i] = uint32_t(i);
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            return std::memcmp(entries.data() + size_t(a) * stride, entries.data() + size_t(b) * stride, stride) < 0;
        });
        // 262,144 entries per write transaction.
        for (uint64_t from = 0; from < count; from += 262144) {
            mdb_txn_begin(raw.env, nullptr, 0, &txn);
            mdb_cursor_open(txn, raw.idx[index], &c);
            for (uint64_t i = from; i < std::min<uint64_t>(count, from + 262144); ++i) {
                uint8_t* e = entries.data() + size_t(order[i]) * stride;
                // Index 1 stores the whole 20-byte entry as its key with an empty value, as
                // RawLmdb::Add does. The unique indexes keep the key image as the key and the 8 id
                // bytes as the value.
                MDB_val key{index == 1 ? stride : lengths[index], e}, val{size_t(index == 1 ? 0 : 8), e + lengths[index]};
                if (mdb_cursor_put(c, &key, &val, MDB_APPEND) != 0) return -1;
            }
            mdb_cursor_close(c);
            if (mdb_txn_commit(txn) != 0) return -1;
        }
    }
    // Close and Unlink fall outside the timed span.
    double rate = double(n) / Seconds(start);
    raw.Close();
    Unlink(path);
    return rate;
}

void BM_BulkLoad(benchmark::State& state) {
    for (auto _ : state) {
        // The phase times are copied right after the store's load, before the later BulkLoad calls
        // in BM_ReadPaths and BM_Open overwrite the bulk_* keys.
        g_figures["store_bulk_load"] = BulkLoad(Dir() + "/store_bulk", Records());
        g_figures["raw_bulk_load"] = RawBulkLoad(Dir() + "/raw_bulk.lmdb", Records());
        g_figures["bl_add"] = g_figures["bulk_add_phase_s"];
        g_figures["bl_rebuild"] = g_figures["bulk_rebuild_phase_s"];
    }
}

// The shortest of `passes` runs of `body`, in seconds: the machine is shared.
template <typename Body>
double Best(int passes, Body&& body) {
    // Example: passes of 0.52, 0.48 and 0.50 s return 0.48.
    double best = 1e300;
    for (int i = 0; i < passes; ++i) {
        auto start = Clock::now();
        body();
        best = std::min(best, Seconds(start));
    }
    return best;
}

uint64_t RecordVersionId(const void* record) {
    uint8_t copy[kRecordLength];
    std::memcpy(copy, record, kRecordLength);  // what a reader that keeps the record does
    // Without this the compiler drops the copy and reads 8 bytes: the store,
    // which must copy every record into its read buffer, would be measured
    // against a reader that copies nothing.
    benchmark::DoNotOptimize(copy);
    // VersionId sits at kOffVersionId in native byte order, as MakeRecord wrote it.
    uint64_t vid;
    std::memcpy(&vid, copy + kOffVersionId, 8);
    return vid;
}

// Decodes the big-endian record id in bytes 12..19 of a 20-byte node-and-order key, the layout
// RawLmdb and RawBulkLoad write. For example, a last byte of 0x2A with the other seven zero gives
// 42. The key must hold at least 20 bytes.
uint64_t DupRecordId(const MDB_val& key) {
    uint64_t id = 0;
    for (int b = 12; b < 20; ++b) id = id << 8 | static_cast<const uint8_t*>(key.mv_data)[b];
    return id;
}

// Lookups and scans on a bulk-loaded table, through the store and then
// through raw LMDB on the very same file inside one read transaction.
void BM_ReadPaths(benchmark::State& state) {
    const uint64_t n = Records();
    const std::string storePath = Dir() + "/store_bulk";
    const int lookupPasses = 3, scanPasses = 5;
    for (auto _ : state) {
        // Each iteration loads a new table; the raw side then reads the very file the store wrote.
        if (BulkLoad(storePath, n) < 0) return state.SkipWithError("bulk load failed");
        std::vector<uint64_t> ids(n), nodes(n);
        for (uint64_t i = 0; i < n; ++i) {
            // Look-up targets are drawn once for both sides. The ids lie in 1..n and all exist.
            // The nodes lie in 0..n/4, the NodeId range MakeRecord uses, so some drawn nodes may
            // hold no record.
            ids[i] = Mix(i) % n + 1;
            nodes[i] = Mix(i + n) % (n / 4 + 1);
        }
        // Every read adds to sum, which goes to DoNotOptimize at the end, so no read can be
        // dropped.
        uint64_t sum = 0;
        RecStore::EnvRegistry::Forget(storePath + ".dat");  // read as a table opened afresh, like raw below
        {
            VersionLikeTable t;
            if (t.Open(storePath, TTableAccessRead) != 0) return state.SkipWithError("open failed");
            auto lookupEq = [&] {
                for (uint64_t id : ids) {
                    uint8_t key[8 + 1] = {' '};
                    PutBE(key, id, 8);
                    // A fresh cursor per look-up, bound to index 0; the look-up's result code is
                    // set on it before CursorVersionId reads through it.
                    CTreeCursorBase c;
                    c.SetIndexNum(0);
                    c.SetTable(&t);
                    c.SetErrorCode(t.LookUp(c, 0, TTableEqual, key));
                    sum += CursorVersionId(c);
                }
            };
            auto lookupLe = [&] {  // the newest version of a node
                for (uint64_t node : nodes) {
                    // The largest key possible for the node: OrderBy and the trailing record id
                    // are all ones, so less-or-equal lands on the node's entry with the highest
                    // OrderBy.
                    uint8_t key[12 + 8 + 1] = {' '};
                    PutBE(key, node, 4);
                    PutBE(key + 4, ~uint64_t(0), 8);
                    std::memset(key + 12, 0xFF, 8);
                    CTreeCursorBase c;
                    c.FlipDirection();
                    c.SetIndexNum(1);
                    c.SetTable(&t);
                    c.SetErrorCode(t.LookUp(c, 1, TTableLessOrEqual, key));
                    // Counted only when the look-up succeeded, since a drawn node may hold no
                    // record.
                    if (c.IsOK()) sum += CursorVersionId(c);
                }
            };
            auto scan = [&] {
                for (CTreeCursorBase c = t.BaseScan(TCursorForward); c.IsOK(); c.GetNext()) sum += CursorVersionId(c);
            };
            auto indexScan = [&] {
                CTreeCursorBase c;
                c.SetIndexNum(1);
                c.SetTable(&t);
                // Index scan in NodeId and OrderBy order, reading each record through the index.
                for (c.SetErrorCode(t.ScanByIndex(c, 1, TTableScanFirst)); c.IsOK(); c.GetNext()) {
                    sum += CursorVersionId(c);
                }
            };
            scan();  // every page touched once before timing, on both sides
            indexScan();
            // Look-ups are reported as microseconds each and scans as records per second, so a
            // lower figure is better only for look-ups.
            g_figures["store_lookup_eq"] = Best(lookupPasses, lookupEq) * 1e6 / double(n);
            g_figures["store_lookup_le"] = Best(lookupPasses, lookupLe) * 1e6 / double(n);
            g_figures["store_scan"] = double(n) / Best(scanPasses, scan);
            g_figures["store_index_scan"] = double(n) / Best(scanPasses, indexScan);
        }
        // Drops the store's cached environment again before LMDB opens the file itself.
        RecStore::EnvRegistry::Forget(storePath + ".dat");

        MDB_env* env = nullptr;
        mdb_env_create(&env);
        mdb_env_set_maxdbs(env, 8);
        // MDB_RDONLY on the store's data file: the raw side writes nothing.
        if (mdb_env_open(env, (storePath + ".dat").c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0644) != 0) {
            return state.SkipWithError("raw open failed");
        }
        MDB_txn* txn;
        MDB_dbi rec, idx0, idx1;
        // One read transaction and three cursors serve every raw pass, so only the reads are
        // timed.
        mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
        // rec, i0 and i1 are the names RawLmdb gives its databases; the raw reads expect the
        // store's file to hold databases under these names.
        mdb_dbi_open(txn, "rec", MDB_INTEGERKEY, &rec);
        mdb_dbi_open(txn, "i0", 0, &idx0);
        mdb_dbi_open(txn, "i1", 0, &idx1);
        MDB_cursor *c0, *c1, *cr;
        mdb_cursor_open(txn, idx0, &c0);
        mdb_cursor_open(txn, idx1, &c1);
        mdb_cursor_open(txn, rec, &cr);
        auto lookupEq = [&] {
            for (uint64_t id : ids) {
                uint8_t key[8];
                PutBE(key, id, 8);
                MDB_val k{8, key}, v, rv;
                // SET_RANGE finds the first key at or above the id, and the memcmp keeps only an
                // exact match. The index value is then used unchanged as the record key.
                if (mdb_cursor_get(c0, &k, &v, MDB_SET_RANGE) == 0 && std::memcmp(k.mv_data, key, 8) == 0) {
                    MDB_val rk{8, v.mv_data};
                    if (mdb_get(txn, rec, &rk, &rv) == 0) sum += RecordVersionId(rv.mv_data);
                }
            }
        };
        auto lookupLe = [&] {
            for (uint64_t node : nodes) {
                uint8_t key[20];
                PutBE(key, node, 4);
                std::memset(key + 4, 0xFF, 16);
                MDB_val k{20, key}, v, rv;
                // SET_RANGE finds the first key above node|FF..FF, which belongs to a later node,
                // and PREV steps back to this node's last entry. When no key lies there, LAST
                // gives that entry. Example: with entries 7|5|id, 7|9|id and 8|1|id, node 7 lands
                // on 8|1 and then 7|9.
                int rc = mdb_cursor_get(c1, &k, &v, MDB_SET_RANGE);
                rc = rc == 0 ? mdb_cursor_get(c1, &k, &v, MDB_PREV) : mdb_cursor_get(c1, &k, &v, MDB_LAST);
                // Comparing the 4 node bytes keeps a neighbouring node's entry from being counted.
                if (rc == 0 && std::memcmp(k.mv_data, key, 4) == 0) {
                    uint64_t rid = DupRecordId(k);
                    MDB_val rk{8, &rid};
                    if (mdb_get(txn, rec, &rk, &rv) == 0) sum += RecordVersionId(rv.mv_data);
                }
            }
        };
        auto scan = [&] {
            MDB_val k, v;
            // The record database is keyed by id, so this walks records in id order.
            for (int rc = mdb_cursor_get(cr, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cr, &k, &v, MDB_NEXT)) {
                sum += RecordVersionId(v.mv_data);
            }
        };
        auto indexScan = [&] {
            MDB_val k, v;
            // Walks index 1 in key order and fetches each record by the id at the end of its key.
            for (int rc = mdb_cursor_get(c1, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c1, &k, &v, MDB_NEXT)) {
                uint64_t rid = DupRecordId(k);
                MDB_val rk{8, &rid}, rv;
                if (mdb_get(txn, rec, &rk, &rv) == 0) sum += RecordVersionId(rv.mv_data);
            }
        };
        // Warm-up, as on the store side.
        scan();
        indexScan();
        g_figures["raw_lmdb_lookup_eq"] = Best(lookupPasses, lookupEq) * 1e6 / double(n);
        g_figures["raw_lmdb_lookup_le"] = Best(lookupPasses, lookupLe) * 1e6 / double(n);
        g_figures["raw_lmdb_scan"] = double(n) / Best(scanPasses, scan);
        g_figures["raw_lmdb_index_scan"] = double(n) / Best(scanPasses, indexScan);
        // Cursors close before their transaction ends, and the environment closes last.
        mdb_cursor_close(cr);
        mdb_cursor_close(c0);
        mdb_cursor_close(c1);
        mdb_txn_abort(txn);
        mdb_env_close(env);
        benchmark::DoNotOptimize(sum);
    }
}

// Open (and close) of a table, small and ten times larger: no rebuild at open.
void BM_Open(benchmark::State& state) {
    const uint64_t n = Records();
    std::string small = Dir() + "/store_small", large = Dir() + "/store_large";
    // Cold: the process holds nothing of the file (the registry's idle
    // environment is dropped first). Warm: a file closed a moment ago.
    auto timeOpen = [](const std::string& path, bool cold) {
        // The mean of 20 rounds, not the best, in microseconds, and each round includes Close. A
        // table that opens but reports no records counts as a failure (-1).
        const int rounds = 20;
        double total = 0;
        for (int i = 0; i < rounds; ++i) {
            if (cold) RecStore::EnvRegistry::Forget(path + ".dat");
            auto start = Clock::now();
            VersionLikeTable t;
            if (t.Open(path, TTableAccessRead) != 0 || t.GetRecordCount() == 0) return -1.0;
            t.Close();
            total += Seconds(start);
        }
        return total * 1e6 / rounds;
    };
    for (auto _ : state) {
        // Example: 100,000 records give a small table of 10,000 and a large one of 1,000,000; the
        // large one builds its records during the load (see BulkLoad).
        if (BulkLoad(small, n / 10) < 0 || BulkLoad(large, n * 10) < 0) return state.SkipWithError("load failed");
        g_figures["store_open_small"] = timeOpen(small, true);
        g_figures["store_open_large"] = timeOpen(large, true);
        g_figures["store_open_small_warm"] = timeOpen(small, false);
        g_figures["store_open_large_warm"] = timeOpen(large, false);
        // Kept so Report can print how many records the large table held.
        g_figures["large_records"] = double(n * 10);
        // The accelerator pattern: open, one lookup, close (warm).
        std::string keys = Dir() + "/keys.idx";
        ::unlink(keys.c_str());
        {
            CTreeIndex index;
            // 10,000 keys 1..10000, each with its own number as the offset; the index object goes
            // out of scope before the timed loop.
            if (index.Create(keys, 8).IsError()) return state.SkipWithError("key index create failed");
            for (uint64_t i = 1; i <= 10000; ++i) {
                uint8_t k[8];
                PutBE(k, i, 8);
                if (index.InsertKey(reinterpret_cast<char*>(k), record_offset_t(i)).IsError()) {
                    return state.SkipWithError("key insert failed");
                }
            }
        }
        const int rounds = 200;
        auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            CTreeIndex index;
            uint8_t k[8];
            // Keys spread over the whole range: i = 0 gives 1, i = 1 gives 38, i = 270 gives
            // 9,991.
            PutBE(k, uint64_t(i) * 37 % 10000 + 1, 8);
            record_offset_t off;
            if (index.Open(keys, 0).IsError() || index.Lookup(reinterpret_cast<char*>(k), nullptr, off, 0).IsError() ||
                index.Close().IsError()) {
                return state.SkipWithError("key look-up failed");
            }
        }
        // Mean microseconds for one open, look-up and close.
        g_figures["keyindex_open_lookup_close"] = Seconds(start) * 1e6 / rounds;
        ::unlink(keys.c_str());
    }
    Unlink(small);
    Unlink(large);
}

// Threads on one table file, each with a table object of its own: 1, 2, 4
// and 8 threads adding records one per transaction (the same records split
// between them), and one thread adding while 8 others look records up by
// index and step a few records on, in a loop. Each load on a new file, the
// best of three rounds.
struct ThreadsRun {
    // Zero seconds marks a failed run.
    double seconds = 0;
    // Look-ups completed by all readers together.
    uint64_t reads = 0;
};

ThreadsRun AddWithThreads(const std::vector<Record>& records, uint64_t preload, uint64_t toAdd, int writers,
                          int readers) {
    const std::string path = Dir() + "/store_threads";
    Unlink(path);
    // The main thread creates and preloads the file; writer 0 reuses this table object, and every
    // other thread opens its own.
    VersionLikeTable first;
    if (first.Create(path, TTableAccessWrite) != 0) return {};
    for (uint64_t i = 0; i < preload; ++i) {
        first.SetWriter(records[i]);
        if (first.AddRecord() != 0) return {};
    }
    // ready counts threads that have opened their table, and go releases them all at once so
    // opening stays outside the timed span. done stops the readers, and failed ends every loop.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, done{false}, failed{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            VersionLikeTable own;
            VersionLikeTable& t = w == 0 ? first : own;
            if (w != 0 && t.Open(path, TTableAccessWrite) != 0) failed = true;
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            // Writer w takes every writers-th record from preload + w. With 2 writers and preload
            // 100, writer 0 adds 100, 102, … and writer 1 adds 101, 103, …
            for (uint64_t i = preload + uint64_t(w); i < preload + toAdd && !failed; i += uint64_t(writers)) {
                t.SetWriter(records[i]);
                if (t.AddRecord() != 0) failed = true;
            }
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            VersionLikeTable t;
            if (t.Open(path, TTableAccessWrite) != 0) failed = true;
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            uint64_t mine = 0;
            for (uint64_t k = uint64_t(r) * 7919; !done.load() && !failed; ++k) {
                // Readers ask only for preloaded records, so every look-up must find its record;
                // preload must be above zero for the modulo.
                const Record& want = records[Mix(k) % preload];
                uint8_t key[8];
                PutBE(key, want.versionId, 8);
                CTreeCursorBase c;
                // A look-up that fails or returns another record's VersionId fails the run.
                if (t.LookUp(c, 0, 0, key) != 0 || CursorVersionId(c) != want.versionId) failed = true;
                // Steps at most three records on, stopping early at the end of the index.
                for (int step = 0; step < 3 && c.IsOK(); ++step) c.GetNext();
                ++mine;
            }
            reads.fetch_add(mine);
        });
    }
    while (ready.load() < writers + readers) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    // Timing stops when the last writer joins. Readers keep going until done is set below, so
    // their later look-ups also count against the writers' time.
    for (int i = 0; i < writers; ++i) threads[size_t(i)].join();
    ThreadsRun run{Seconds(start), 0};
    done = true;
    for (size_t i = size_t(writers); i < threads.size(); ++i) threads[i].join();
    run.reads = reads.load();
    // The run also fails unless the file holds exactly preload + toAdd records once every thread
    // has finished.
    if (failed || first.GetRecordCount() != preload + toAdd) run.seconds = 0;
    first.Close();
    Unlink(path);
    return run;
}

void BM_Threads(benchmark::State& state) {
    // Example: with 100,000 records, n = 50,000 and preload = 10,000. Writers alone add the other
    // 40,000, but among readers they add only 5,000.
    const uint64_t n = Records() / 2, preload = n / 5;
    std::vector<Record> records(n);
    for (uint64_t i = 0; i < n; ++i) records[i] = MakeRecord(i + 1);
    // Adds among readers are fewer: where readers hold the writer back, the
    // run would otherwise take minutes. Rates: records added, and look-ups,
    // per second of the fastest round.
    struct Rates {
        double adds = 0, reads = 0;
    };
    auto best = [&](int writers, int readers) {
        const uint64_t toAdd = readers == 0 ? n - preload : (n - preload) / 8;
        Rates fastest;
        for (int round = 0; round < 3; ++round) {
            const ThreadsRun run = AddWithThreads(records, preload, toAdd, writers, readers);
            // One failed round makes the whole setting return zero rates, which the caller reports
            // as an error.
            if (run.seconds == 0) return Rates();
            // The fastest round by add rate is kept together with the read rate of that same
            // round.
            if (double(toAdd) / run.seconds > fastest.adds) {
                fastest = Rates{double(toAdd) / run.seconds, double(run.reads) / run.seconds};
            }
        }
        return fastest;
    };
    for (auto _ : state) {
        const Rates one = best(1, 0), two = best(2, 0), four = best(4, 0), eight = best(8, 0),
                    withReaders = best(1, 8);
        if (one.adds == 0 || two.adds == 0 || four.adds == 0 || eight.adds == 0 || withReaders.adds == 0) {
            return state.SkipWithError("a threaded run failed");
        }
        g_figures["threads_add_1"] = one.adds;
        g_figures["threads_add_2"] = two.adds;
        g_figures["threads_add_4"] = four.adds;
        g_figures["threads_add_8"] = eight.adds;
        g_figures["threads_add_with_readers"] = withReaders.adds;
        g_figures["threads_reads"] = withReaders.reads;
    }
}

BENCHMARK(BM_AddOnePerTransaction)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Threads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkLoad)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPaths)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Iterations(1)->Unit(benchmark::kMillisecond);

void Print(const char* name, double value, const char* unit) { std::printf("%s: %.3f %s\n", name, value, unit); }
// A divisor of zero or below prints 0.00x instead of dividing.
void Ratio(const char* name, double a, double b) { std::printf("%s: %.2fx\n", name, b > 0 ? a / b : 0.0); }

void Report() {
    // f[key] inserts zero for a figure never set, so a group prints zeros for missing entries.
    auto& f = g_figures;
    auto has = [&](const char* k) { return f.count(k) != 0; };
    std::printf("records: %llu\n", static_cast<unsigned long long>(Records()));
    if (has("store_add")) {
        // The store is compared with the faster of the two raw NOSYNC runs, the one with fewer
        // microseconds per record.
        double best = std::min(f["raw_lmdb_add_nosync"], f["raw_lmdb_add_writemap_nosync"]);
        Print("store_add_one_per_txn", f["store_add"], "us/record");
        Print("raw_lmdb_add_writemap_nosync", f["raw_lmdb_add_writemap_nosync"], "us/record");
        Print("raw_lmdb_add_nosync", f["raw_lmdb_add_nosync"], "us/record");
        Print("raw_lmdb_add_nometasync", f["raw_lmdb_add_nometasync"], "us/record");
        Print("raw_lmdb_add_sync", f["raw_lmdb_add_sync"], "us/record");
        Ratio("store_add_vs_raw_lmdb_best", f["store_add"], best);
        // Map growth shows as page faults: the store against raw LMDB with
        // the same flags and a map set once, large enough for everything.
        Print("store_add_page_faults", f["store_add_faults"], "faults/1M adds");
        Print("raw_lmdb_add_writemap_page_faults", f["raw_lmdb_add_writemap_nosync_faults"], "faults/1M adds");
        Print("raw_lmdb_add_nosync_page_faults", f["raw_lmdb_add_nosync_faults"], "faults/1M adds");
        Ratio("store_add_page_faults_vs_raw", f["store_add_faults"], f["raw_lmdb_add_writemap_nosync_faults"]);
        Print("sqlite_add_one_per_txn", f["sqlite_add"], "us/record");
        Ratio("store_add_vs_sqlite", f["store_add"], f["sqlite_add"]);
        Print("store_close_sync", f["store_close_sync_ms"], "ms");
    }
    if (has("store_bulk_load")) {
        Print("store_bulk_load", f["store_bulk_load"] / 1e6, "M records/s");
        Print("raw_lmdb_bulk_load", f["raw_bulk_load"] / 1e6, "M records/s");
        // Time ratios pass the raw rate over the store rate: raw 2 M/s and store 1 M/s print
        // 2.00x, meaning the store takes twice as long.
        Ratio("store_bulk_load_time_vs_raw_lmdb", f["raw_bulk_load"], f["store_bulk_load"]);
        Print("store_bulk_load_add_phase", f["bl_add"] * 1e3, "ms");
        Print("store_bulk_load_rebuild_phase", f["bl_rebuild"] * 1e3, "ms");
    }
    if (has("store_lookup_eq")) {
        Print("store_lookup_cmp0", f["store_lookup_eq"], "us");
        Print("raw_lmdb_lookup_cmp0", f["raw_lmdb_lookup_eq"], "us");
        // Look-up ratios divide store time by raw time, so above 1 means the store is slower.
        Ratio("store_lookup_cmp0_vs_raw_lmdb", f["store_lookup_eq"], f["raw_lmdb_lookup_eq"]);
        Print("store_lookup_cmp4", f["store_lookup_le"], "us");
        Print("raw_lmdb_lookup_cmp4", f["raw_lmdb_lookup_le"], "us");
        Ratio("store_lookup_cmp4_vs_raw_lmdb", f["store_lookup_le"], f["raw_lmdb_lookup_le"]);
        Print("store_scan", f["store_scan"] / 1e6, "M records/s");
        Print("raw_lmdb_scan", f["raw_lmdb_scan"] / 1e6, "M records/s");
        Ratio("store_scan_time_vs_raw_lmdb", f["raw_lmdb_scan"], f["store_scan"]);
        Print("store_index_scan", f["store_index_scan"] / 1e6, "M records/s");
        Print("raw_lmdb_index_scan", f["raw_lmdb_index_scan"] / 1e6, "M records/s");
        Ratio("store_index_scan_time_vs_raw_lmdb", f["raw_lmdb_index_scan"], f["store_index_scan"]);
    }
    if (has("threads_add_1")) {
        Print("store_add_1_thread", f["threads_add_1"], "records/s");
        Ratio("store_add_2_threads_vs_1", f["threads_add_2"], f["threads_add_1"]);
        Ratio("store_add_4_threads_vs_1", f["threads_add_4"], f["threads_add_1"]);
        Ratio("store_add_8_threads_vs_1", f["threads_add_8"], f["threads_add_1"]);
        Print("store_add_with_8_readers", f["threads_add_with_readers"], "records/s");
        Ratio("store_add_with_8_readers_vs_alone", f["threads_add_with_readers"], f["threads_add_1"]);
        Print("store_lookups_per_s_while_adding", f["threads_reads"], "lookups/s");
    }
    if (has("store_open_small")) {
        Print("store_open_small_table_cold", f["store_open_small"], "us");
        Print("store_open_large_table_cold", f["store_open_large"], "us");
        Print("store_open_large_table_records", f["large_records"], "records");
        Ratio("store_open_large_vs_small_cold", f["store_open_large"], f["store_open_small"]);
        Print("store_open_small_table_warm", f["store_open_small_warm"], "us");
        Print("store_open_large_table_warm", f["store_open_large_warm"], "us");
        Print("keyindex_open_lookup_close", f["keyindex_open_lookup_close"], "us");
    }
}

// The raw baselines write keys from the offsets above; they must be the
// offsets the store derives from the field list.
bool OffsetsMatchSchema() {
    VersionLikeTable t;
    // Offsets are the running sum of field lengths in list order. NodeId follows 2+2+4+4+4 = 16
    // bytes, VersionGuid starts at 88, and the total must be 104.
    uint32_t count = 0, offset = 0;
    const FieldDef_t* fields = t.GetFields(1, count);
    std::map<std::string, uint32_t> at;
    for (uint32_t i = 0; i < count; ++i) {
        at[fields[i].name] = offset;
        offset += fields[i].length;
    }
    return offset == kRecordLength && at["NodeId"] == kOffNodeId && at["VersionId"] == kOffVersionId &&
           at["OrderBy"] == kOffOrderBy && at["VersionGuid"] == kOffGuid;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked first, so a schema change that moves a field stops the program before any file is
    // written.
    if (!OffsetsMatchSchema()) {
        std::fprintf(stderr, "field offsets do not match the schema\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after Shutdown and prints whatever figures the selected benchmarks left.
    Report();
    return 0;
}
