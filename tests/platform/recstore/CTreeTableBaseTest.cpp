#include "platform/recstore/CTreeTableBase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/recstore/TestTables.h"
#include "support/TestSupport.h"

namespace I2::Test {
namespace {

// Ids 10, 20, ...; groups repeat in runs: group = (i / 3) + 1 for i = 0..n-1.
struct Fixture {
    TempDir dir;
    std::string path = dir.file("T");
    TestTable table;

    explicit Fixture(int records = 0) {
        EXPECT_EQ(table.Create(path, TTableAccessWrite), 0);
        for (int i = 0; i < records; ++i) EXPECT_EQ(Add(uint32_t(10 * (i + 1)), uint32_t(i / 3 + 1), 7), 0);
    }
    int Add(uint32_t id, uint32_t group, uint64_t serial, uint64_t guid = 0, const std::string& name = "") {
        table.GetWriter()->SetValues(0, id, group, serial, GuidOf(guid ? guid : id),
                                     name.empty() ? "n" + std::to_string(id) : name);
        return table.AddRecord();
    }
};

std::vector<uint32_t> Walk(TestTableCursor c, size_t limit = 100) {
    std::vector<uint32_t> ids;
    while (c.IsOK() && ids.size() < limit) {
        ids.push_back(c.GetId());
        c++;
    }
    return ids;
}

TEST(CTreeTableBase, CreateOpenCodes) {
    TempDir dir;
    std::string path = dir.file("T");
    TestTable t;
    EXPECT_EQ(t.Open(path, TTableAccessWrite), TTableFileMissing);
    ASSERT_EQ(t.Create(path, TTableAccessWrite), 0);
    struct stat st {};
    EXPECT_EQ(::stat((path + ".dat").c_str(), &st), 0);
    EXPECT_EQ(::stat((path + ".idx").c_str(), &st), 0);
    ASSERT_EQ(t.Close(), 0);
    TestTable again;
    EXPECT_EQ(again.Create(path, TTableAccessWrite), TTableExists);

    // Read-only handles refuse every write with their own code.
    for (int access : {int(TTableAccessRead), int(TTableAccessReadNoWriters)}) {
        TestTable ro;
        ASSERT_EQ(ro.Open(path, access), 0);
        ro.GetWriter()->SetValues(0, 1, 1, 1, GuidOf(1), "x");
        EXPECT_EQ(ro.AddRecord(), TTableReadOnly);
        EXPECT_EQ(ro.SuspendIndexing(), TTableReadOnly);
        EXPECT_EQ(ro.GetRecordCount(), 0u);
        EXPECT_NE(ro.GetLastError().AsString().find("read only"), std::string::npos);
    }

    // A missing half is a missing file.
    ASSERT_EQ(::rename((path + ".idx").c_str(), (path + ".moved").c_str()), 0);
    EXPECT_EQ(t.Open(path, TTableAccessWrite), TTableFileMissing);
    ASSERT_EQ(::rename((path + ".moved").c_str(), (path + ".idx").c_str()), 0);
    EXPECT_EQ(t.Open(path, TTableAccessWrite), 0);
}

TEST(CTreeTableBase, DamagedFilesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dat)> damage;
    };
    std::vector<Case> cases = {
        {"truncated to nothing", [](const std::string& dat) { ASSERT_EQ(::truncate(dat.c_str(), 0), 0); }},
        {"not an environment",
         [](const std::string& dat) {
             std::ofstream(dat, std::ios::trunc) << std::string(20000, 'x');
         }},
        {"garbage meta pages",
         [](const std::string& dat) {
             int fd = ::open(dat.c_str(), O_WRONLY);
             std::string junk(8192, '\x5a');
             ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
             ::close(fd);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(3);
        ASSERT_EQ(f.table.Close(), 0);
        c.damage(f.path + ".dat");
        TestTable t;
        int rc = t.Open(f.path, TTableAccessWrite);
        EXPECT_NE(rc, 0);
        EXPECT_NE(rc, TTableNeedsUpgrade);
        EXPECT_FALSE(t.IsOpen());
    }
}

TEST(CTreeTableBase, ComparatorsOnUniqueIndex) {
    Fixture f(5);  // ids 10..50
    struct Case {
        uint32_t key;
        int cmp;
        std::vector<uint32_t> walk;  // ids from the landing record on, in the cursor's direction
    };
    std::vector<Case> cases = {
        {30, 0, {30, 40, 50}}, {31, 0, {}},           {30, 1, {40, 50}},     {31, 1, {40, 50}},
        {50, 1, {}},           {30, 2, {30, 40, 50}}, {31, 2, {40, 50}},     {51, 2, {}},
        {30, 3, {20, 10}},     {31, 3, {30, 20, 10}}, {10, 3, {}},           {30, 4, {30, 20, 10}},
        {31, 4, {30, 20, 10}}, {9, 4, {}},            {99, 4, {50, 40, 30, 20, 10}}, {0, 2, {10, 20, 30, 40, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.key) + " cmp " + std::to_string(c.cmp));
        TestTableCursor cur = f.table.SearchById(c.key, c.cmp);
        EXPECT_EQ(Walk(cur), c.walk);
        if (c.walk.empty()) {
            EXPECT_EQ(cur.GetErrorCode(), TTableNoRecord);
        }
    }
}

TEST(CTreeTableBase, ComparatorsOnDuplicatesIndexAreStrict) {
    Fixture f;
    // Group 5 holds three equal keys (serial 1), added as ids 1, 2, 3; then
    // group 5 serial 2 (id 4) and group 7 serial 1 (id 5); group 3 (id 6).
    for (uint32_t id : {1, 2, 3}) ASSERT_EQ(f.Add(id, 5, 1), 0);
    ASSERT_EQ(f.Add(4, 5, 2), 0);
    ASSERT_EQ(f.Add(5, 7, 1), 0);
    ASSERT_EQ(f.Add(6, 3, 1), 0);
    struct Case {
        uint32_t group;
        uint64_t serial;
        int cmp;
        std::vector<uint32_t> walk;
    };
    std::vector<Case> cases = {
        {5, 1, 0, {1, 2, 3, 4, 5}},  // the first of the equal run, then on in add order
        {5, 1, 1, {4, 5}},           // strictly above: every equal key passed over
        {5, 1, 2, {1, 2, 3, 4, 5}},
        {5, 1, 3, {6}},              // strictly below: none of the equal run
        {5, 1, 4, {3, 2, 1, 6}},     // the last duplicate, walking down
        {5, 0, 0, {}},
        {5, 0, 1, {1, 2, 3, 4, 5}},
        {7, 1, 1, {}},
        {3, 1, 3, {}},
        {9, 0, 4, {5, 4, 3, 2, 1, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.group) + "/" + std::to_string(c.serial) + " cmp " + std::to_string(c.cmp));
        EXPECT_EQ(Walk(f.table.SearchByGroupSerial(c.group, c.serial, c.cmp)), c.walk);
    }
    // The key buffer holds the landing record's key image.
    TestTableCursor c = f.table.SearchByGroupSerial(5, 2, 0);
    ASSERT_TRUE(c.IsOK());
    const uint8_t* k = reinterpret_cast<const uint8_t*>(f.table.GetKeyBuffer()->data);
    EXPECT_EQ(std::vector<uint8_t>(k, k + 12), (std::vector<uint8_t>{0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST(CTreeTableBase, EmptyTableGivesNoRecord) {
    Fixture f;
    for (int cmp = 0; cmp <= 4; ++cmp) {
        EXPECT_EQ(f.table.SearchById(5, cmp).GetErrorCode(), TTableNoRecord);
        EXPECT_EQ(f.table.SearchByGroupSerial(5, 5, cmp).GetErrorCode(), TTableNoRecord);
    }
    EXPECT_EQ(f.table.Scan(TCursorForward).GetErrorCode(), TTableNoRecord);
    EXPECT_EQ(f.table.ScanBy(1, TCursorBackward).GetErrorCode(), TTableNoRecord);
    EXPECT_EQ(f.table.GetRecordCount(), 0u);
}

TEST(CTreeTableBase, ScansInRecordAndIndexOrder) {
    Fixture f;
    for (uint32_t id : {30, 10, 20}) ASSERT_EQ(f.Add(id, 100 - id, 0), 0);
    EXPECT_EQ(Walk(f.table.Scan(TCursorForward)), (std::vector<uint32_t>{30, 10, 20}));
    EXPECT_EQ(Walk(f.table.Scan(TCursorBackward)), (std::vector<uint32_t>{20, 10, 30}));
    EXPECT_EQ(Walk(f.table.ScanBy(0, TCursorForward)), (std::vector<uint32_t>{10, 20, 30}));
    EXPECT_EQ(Walk(f.table.ScanBy(1, TCursorForward)), (std::vector<uint32_t>{30, 20, 10}));
    TestTableCursor c = f.table.ScanBy(0, TCursorBackward);
    EXPECT_EQ(c.GetIdFromIdKey(), 30u);
    c++;
    EXPECT_EQ(c.GetIdFromIdKey(), 20u);
    EXPECT_EQ(f.table.GetRecordCount(), 3u);
    std::string hex;
    char byte[3];
    for (unsigned char ch : GuidOf(30)) std::snprintf(byte, sizeof byte, "%02x", ch), hex += byte;
    EXPECT_EQ(f.table.BaseScan(TCursorForward).ToString(), "(0, 30, 70, 0, " + hex + ", n30, )");
}

TEST(CTreeTableBase, DuplicateRefusalWritesNothing) {
    Fixture f;
    ASSERT_EQ(f.Add(1, 1, 1, 100), 0);
    ASSERT_EQ(f.Add(2, 1, 1, 200), 0);
    struct Case {
        const char* name;
        uint32_t id;
        uint64_t guid;
    };
    for (Case c : {Case{"id taken", 1, 300}, Case{"guid taken", 3, 200}, Case{"both taken", 2, 100}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.Add(c.id, 1, 1, c.guid), TTableDuplicateKey);
        EXPECT_EQ(f.table.GetLastEngineCode(), 2);
        EXPECT_EQ(f.table.GetRecordCount(), 2u);
        // No stray entry in the other indexes either.
        EXPECT_EQ(Walk(f.table.ScanBy(1, TCursorForward)), (std::vector<uint32_t>{1, 2}));
        EXPECT_EQ(Walk(f.table.ScanBy(2, TCursorForward)).size(), 2u);
        EXPECT_EQ(Walk(f.table.ScanBy(0, TCursorForward)), (std::vector<uint32_t>{1, 2}));
    }
    EXPECT_EQ(f.Add(3, 1, 1, 300), 0);
}

TEST(CTreeTableBase, UpdateRecordRekeysAndRefusesCollisions) {
    Fixture f(6);  // ids 10..60, groups 1,1,1,2,2,2
    TestTableCursor c = f.table.SearchById(20, 0);
    ASSERT_TRUE(c.IsOK());
    c.SetGroup(9);
    c.SetSerial(4);
    c.SetGuid(GuidOf(777));
    ASSERT_EQ(c.UpdateRecord(), 0);
    EXPECT_EQ(Walk(f.table.SearchByGroupSerial(9, 4, 0)), (std::vector<uint32_t>{20}));
    EXPECT_EQ(Walk(f.table.SearchByGroupSerial(1, 7, 0)), (std::vector<uint32_t>{10, 30, 40, 50, 60, 20}));
    EXPECT_EQ(f.table.SearchByGuid(GuidOf(20), 0).GetErrorCode(), TTableNoRecord);
    EXPECT_EQ(f.table.SearchByGuid(GuidOf(777), 0).GetId(), 20u);
    // The updated cursor still walks its (unchanged) id index.
    c++;
    EXPECT_EQ(c.GetId(), 30u);

    // Collision on a unique index: engine code 2 and nothing changes.
    TestTableCursor d = f.table.SearchById(40, 0);
    d.SetGroup(8);
    d.SetGuid(GuidOf(10));
    EXPECT_NE(d.UpdateRecord(), 0);
    EXPECT_EQ(d.GetCTreeErrorCode(), 2);
    TestTableCursor check = f.table.SearchById(40, 0);
    EXPECT_EQ(check.GetGroup(), 2u);
    EXPECT_EQ(check.GetGuid(), GuidOf(40));
    EXPECT_EQ(f.table.SearchByGroupSerial(8, 7, 0).GetErrorCode(), TTableNoRecord);
    EXPECT_EQ(f.table.SearchByGuid(GuidOf(10), 0).GetId(), 10u);

    // Changing the id (the cursor's own index) moves the entry.
    TestTableCursor e = f.table.SearchById(50, 0);
    e.SetId(55);
    ASSERT_EQ(e.UpdateRecord(), 0);
    EXPECT_EQ(Walk(f.table.ScanBy(0, TCursorForward)), (std::vector<uint32_t>{10, 20, 30, 40, 55, 60}));
    e++;
    EXPECT_EQ(e.GetId(), 55u);  // stepped from its old key, 50, to the next one
    // A record-order cursor keeps walking after updates of its records.
    TestTableCursor s = f.table.Scan(TCursorForward);
    s.SetFlags(3);
    ASSERT_EQ(s.UpdateRecord(), 0);
    s++;
    EXPECT_EQ(s.GetId(), 20u);
}

TEST(CTreeTableBase, CursorsShareTheReadBufferAndValidate) {
    Fixture f(4);
    TestTableCursor a = f.table.SearchById(10, 0);
    TestTableCursor b = f.table.SearchById(30, 0);
    EXPECT_TRUE(a.IsInValid());
    EXPECT_FALSE(b.IsInValid());
    EXPECT_EQ(a.GetId(), 10u);  // a getter validates
    EXPECT_TRUE(b.IsInValid());
    EXPECT_EQ(b.GetName(), "n30");
    // Validate brings back the latest stored contents and the key.
    TestTableCursor writer = f.table.SearchById(10, 0);
    writer.SetFlags(42);
    ASSERT_EQ(writer.UpdateRecord(), 0);
    EXPECT_EQ(b.GetId(), 30u);
    ASSERT_EQ(a.Validate(true), 0);
    EXPECT_EQ(a.GetFlags(), 42);
    EXPECT_EQ(a.GetIdFromIdKey(), 10u);
    // Each cursor steps from its own place.
    a++;
    b++;
    EXPECT_EQ(a.GetId(), 20u);
    EXPECT_EQ(b.GetId(), 40u);
    // A copy is an independent cursor at the same place.
    TestTableCursor copy = a;
    copy++;
    EXPECT_EQ(copy.GetId(), 30u);
    EXPECT_EQ(a.GetId(), 20u);
    // Updating through a cursor whose record was pushed out is refused
    // instead of writing another record's contents.
    TestTableCursor stale = f.table.SearchById(10, 0);
    TestTableCursor other = f.table.SearchById(20, 0);
    EXPECT_EQ(stale.UpdateRecord(), TTableBadArgument);
    EXPECT_EQ(f.table.SearchById(10, 0).GetName(), "n10");
    (void)other;
}

TEST(CTreeTableBase, ModifyContextOverrideAndKeyOnlySteps) {
    Fixture f(5);
    // ModifyRecord replaces the record of the last lookup, re-keying it.
    ASSERT_TRUE(f.table.SearchById(30, 0).IsOK());
    f.table.GetWriter()->SetValues(1, 31, 6, 1, GuidOf(31), "modified");
    ASSERT_EQ(f.table.ModifyRecord(), 0);
    EXPECT_EQ(f.table.SearchById(30, 0).GetErrorCode(), TTableNoRecord);
    EXPECT_EQ(f.table.SearchById(31, 0).GetName(), "modified");
    ASSERT_TRUE(f.table.SearchById(40, 0).IsOK());
    f.table.GetWriter()->SetValues(1, 10, 6, 1, GuidOf(99), "clash");
    EXPECT_EQ(f.table.ModifyRecord(), TTableDuplicateKey);
    EXPECT_EQ(f.table.SearchById(40, 0).GetName(), "n40");
    EXPECT_EQ(f.table.GetRecordCount(), 5u);
    // After a lookup that found nothing there is nothing to replace.
    ASSERT_FALSE(f.table.SearchById(41, 0).IsOK());
    f.table.GetWriter()->SetValues(1, 41, 6, 1, GuidOf(41), "nowhere");
    EXPECT_EQ(f.table.ModifyRecord(), TTableNoRecord);
    EXPECT_EQ(f.table.SearchById(40, 0).GetName(), "n40");

    // Save/RestoreContext keep a cursor's place across other lookups.
    TestTableCursor c = f.table.SearchById(20, 0);
    ASSERT_EQ(f.table.SaveContext(&c), 0);
    EXPECT_EQ(f.table.SearchById(50, 0).GetId(), 50u);
    ASSERT_EQ(f.table.RestoreContext(&c), 0);
    EXPECT_FALSE(c.IsInValid());
    EXPECT_EQ(c.GetIdFromIdKey(), 20u);
    c++;
    EXPECT_EQ(c.GetId(), 31u);
    EXPECT_NE(f.table.RestoreContext(&c), 0);  // nothing saved any more

    // OverrideWriteBuffer: adds take the record from another buffer.
    TestTable dest;
    ASSERT_EQ(dest.Create(f.dir.file("D"), TTableAccessWrite), 0);
    dest.OverrideWriteBuffer(f.table.GetReadBuffer());
    for (TestTableCursor s = f.table.Scan(TCursorForward); s.IsOK(); s++) ASSERT_EQ(dest.AddRecord(), 0);
    dest.OverrideWriteBuffer(nullptr);
    EXPECT_EQ(Walk(dest.ScanBy(0, TCursorForward)), (std::vector<uint32_t>{10, 20, 31, 40, 50}));

    // Key-only steps leave the read buffer alone until FetchDataRecord.
    TestTableCursor k = f.table.ScanBy(0, TCursorForward);
    TestTableCursor holder = f.table.SearchById(50, 0);
    k.SetKeyScanOnly(true);
    k++;
    EXPECT_EQ(k.GetIdFromIdKey(), 20u);
    EXPECT_FALSE(holder.IsInValid());
    ASSERT_EQ(k.FetchDataRecord(), 0);
    EXPECT_EQ(k.GetName(), "n20");
}

TEST(CTreeTableBase, BulkLoadAndRebuild) {
    Fixture f;
    ASSERT_EQ(f.table.SuspendIndexing(), 0);
    const uint32_t n = 70000;  // more than one bulk transaction
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(f.Add(n - i, i % 7, i, 0, "b"), 0);
    EXPECT_EQ(f.table.SearchById(5, 0).GetErrorCode(), TTableIndexSuspended);
    EXPECT_EQ(f.table.GetRecordCount(), n);
    ASSERT_EQ(f.table.ResumeIndexingAndRebuild(), 0);
    EXPECT_EQ(f.table.SearchById(1, 0).GetSerial(), n - 1);
    EXPECT_EQ(Walk(f.table.ScanBy(0, TCursorForward), 3), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(Walk(f.table.SearchByGroupSerial(3, 0, 2), 2), (std::vector<uint32_t>{n - 3, n - 10}));
    uint64_t entries = 0;
    for (TestTableCursor c = f.table.ScanBy(2, TCursorForward); c.IsOK(); c++) ++entries;
    EXPECT_EQ(entries, n);

    // A unique index that would hold a key twice fails the rebuild; the file
    // then refuses to open as a whole table.
    ASSERT_EQ(f.table.SuspendIndexing(), 0);
    ASSERT_EQ(f.Add(n + 1, 0, 0, 5, "dup guid"), 0);
    EXPECT_EQ(f.table.ResumeIndexingAndRebuild(), TTableDuplicateKey);
    f.table.Close();
    TestTable reopened;
    EXPECT_EQ(reopened.Open(f.path, TTableAccessWrite), TTableFileDamaged);
}

// After a bulk load every index walks in key order, equal duplicate keys in
// record order, whether the rebuild used the entries kept while adding (empty
// table) or read the records back (records there before, or added meanwhile
// through another table object). Guids share their first 8 bytes in runs, so
// the order past them matters.
TEST(CTreeTableBase, BulkLoadIndexesAgreeWithRecords) {
    enum Case { kEmpty, kPrefilled, kOtherWriter };
    for (Case kase : {kEmpty, kPrefilled, kOtherWriter}) {
        SCOPED_TRACE(int(kase));
        Fixture f(kase == kPrefilled ? 30 : 0);  // ids 10..300
        TestTable other;
        if (kase == kOtherWriter) {
            ASSERT_EQ(other.Open(f.path, TTableAccessWrite), 0);
        }
        struct Rec {
            uint32_t id, group;
            uint64_t serial;
            std::string guid;
        };
        std::map<uint32_t, Rec> model;
        for (uint32_t i = 0; i < 30 && kase == kPrefilled; ++i) {
            uint32_t id = 10 * (i + 1);
            model[id] = Rec{id, i / 3 + 1, 7, GuidOf(id)};
        }
        ASSERT_EQ(f.table.SuspendIndexing(), 0);
        const uint32_t n = 3000;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t id = 1000 + (i * 7919) % n;  // every id once, scrambled
            std::string guid(16, '\0');
            PutBE(reinterpret_cast<uint8_t*>(guid.data()), id % 5, 8);
            PutBE(reinterpret_cast<uint8_t*>(guid.data()) + 8, uint64_t(id) * 0x9E3779B97F4A7C15ull, 8);
            Rec r{id, id % 4, uint64_t(id % 3), guid};
            model[id] = r;
            if (kase == kOtherWriter && i == n / 2) {
                other.GetWriter()->SetValues(0, 1, 9, 0, GuidOf(1), "other");
                ASSERT_EQ(other.AddRecord(), 0);
                model[1] = Rec{1, 9, 0, GuidOf(1)};
            }
            f.table.GetWriter()->SetValues(0, r.id, r.group, r.serial, r.guid, "b");
            ASSERT_EQ(f.table.AddRecord(), 0);
        }
        ASSERT_EQ(f.table.ResumeIndexingAndRebuild(), 0);

        std::map<uint32_t, size_t> rank;  // id -> position in record order
        for (uint32_t id : Walk(f.table.Scan(TCursorForward), 100000)) rank[id] = rank.size();
        ASSERT_EQ(rank.size(), model.size());
        std::vector<Rec> recs;
        for (auto& [id, r] : model) recs.push_back(r);
        auto ids = [](const std::vector<Rec>& v) {
            std::vector<uint32_t> out;
            for (const Rec& r : v) out.push_back(r.id);
            return out;
        };
        std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.id < b.id; });
        EXPECT_EQ(Walk(f.table.ScanBy(0, TCursorForward), 100000), ids(recs));
        std::sort(recs.begin(), recs.end(), [&](const Rec& a, const Rec& b) {
            return std::tie(a.group, a.serial, rank[a.id]) < std::tie(b.group, b.serial, rank[b.id]);
        });
        EXPECT_EQ(Walk(f.table.ScanBy(1, TCursorForward), 100000), ids(recs));
        std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.guid < b.guid; });
        EXPECT_EQ(Walk(f.table.ScanBy(2, TCursorForward), 100000), ids(recs));
        if (kase == kOtherWriter) {
            EXPECT_EQ(other.Close(), 0);
        }
    }
}

// Writes a version-0 table of `n` records at `path`.
void MakeV0Table(const std::string& path, uint32_t n) {
    TestTableV0 old;
    ASSERT_EQ(old.Create(path, TTableAccessWrite), 0);
    for (uint32_t i = 1; i <= n; ++i) {
        old.GetWriter()->SetValues(uint16_t(i % 3), i, i % 4, "old" + std::to_string(i));
        ASSERT_EQ(old.AddRecord(), 0);
    }
    ASSERT_EQ(old.Close(), 0);
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CTreeTableBase, UpgradeByCopy) {
    TempDir dir;
    std::string path = dir.file("U");
    MakeV0Table(path, 3000);
    TestTable probe;
    EXPECT_EQ(probe.Open(path, TTableAccessWrite), TTableNeedsUpgrade);
    EXPECT_FALSE(probe.IsOpen());

    // Quit half-way: fails and leaves the old files as they were.
    std::string dat = FileBytes(path + ".dat"), idx = FileBytes(path + ".idx");
    {
        bool quit = false;
        TestTable oldObj, newObj;
        oldObj.quitFlag = &quit;
        oldObj.quitAfter = 1500;
        EXPECT_EQ(oldObj.Upgrade(path, &newObj, &quit), TTableQuit);
        EXPECT_EQ(FileBytes(path + ".dat"), dat);
        EXPECT_EQ(FileBytes(path + ".idx"), idx);
        struct stat st {};
        EXPECT_NE(::stat((path + ".upgrade.dat").c_str(), &st), 0);
    }
    {
        bool quit = false;
        TestTable oldObj, newObj;
        ASSERT_EQ(oldObj.Upgrade(path, &newObj, &quit), 0);
    }
    TestTable t;
    ASSERT_EQ(t.Open(path, TTableAccessWrite), 0);
    EXPECT_EQ(t.GetVersion(), 1u);
    EXPECT_EQ(t.GetRecordCount(), 3000u);
    TestTableCursor c = t.SearchById(1234, 0);
    EXPECT_EQ(c.GetSerial(), 12340u);
    EXPECT_EQ(c.GetGuid(), GuidOf(1234));
    EXPECT_EQ(c.GetName(), "old1234");
    EXPECT_EQ(t.SearchByGuid(GuidOf(77), 0).GetId(), 77u);
    EXPECT_EQ(Walk(t.SearchByGroupSerial(2, 0, 2), 2), (std::vector<uint32_t>{2, 6}));
    ASSERT_EQ(t.Close(), 0);

    // A current file is left untouched and succeeds; the descriptor copy
    // that a replace cut short after moving the data file left under the
    // temporary name goes.
    dat = FileBytes(path + ".dat");
    std::ofstream(path + ".upgrade.idx", std::ios::binary) << FileBytes(path + ".idx");
    {
        bool quit = false;
        TestTable oldObj, newObj;
        EXPECT_EQ(oldObj.Upgrade(path, &newObj, &quit), 0);
        EXPECT_EQ(oldObj.upgraded, 0u);
    }
    EXPECT_EQ(FileBytes(path + ".dat"), dat);
    struct stat st {};
    EXPECT_NE(::stat((path + ".upgrade.idx").c_str(), &st), 0);

    // A file newer than the class is refused, by Open and by Upgrade.
    TestTableV0 older;
    EXPECT_EQ(older.Open(path, TTableAccessRead), TTableVersionTooNew);
    bool quit = false;
    TestTableV0 olderNew;
    EXPECT_NE(older.Upgrade(path, &olderNew, &quit), 0);
    EXPECT_EQ(FileBytes(path + ".dat"), dat);
}

TEST(CTreeTableBase, StoreFilesArePrivateWhateverTheUmask) {
    for (mode_t mask : {mode_t(0), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        const mode_t before = ::umask(mask);
        MakeV0Table(dir.file("U"), 10);
        bool quit = false;
        TestTable oldObj, newObj, fresh;
        const int upgraded = oldObj.Upgrade(dir.file("U"), &newObj, &quit);
        const int created = fresh.Create(dir.file("T"), TTableAccessWrite);
        ::umask(before);
        ASSERT_EQ(upgraded, 0);
        ASSERT_EQ(created, 0);
        ASSERT_EQ(fresh.Close(), 0);
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            struct stat st {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
            ++files;
        }
        EXPECT_EQ(files, 4u);  // the upgraded table's two files and the new one's
    }
}

TEST(CTreeTableBase, RemoveAndReplace) {
    TempDir dir;
    std::string a = dir.file("A"), b = dir.file("B");
    {
        Fixture unused;
        TestTable ta, tb;
        ASSERT_EQ(ta.Create(a, TTableAccessWrite), 0);
        ASSERT_EQ(tb.Create(b, TTableAccessWrite), 0);
        tb.GetWriter()->SetValues(0, 5, 5, 5, GuidOf(5), "from b");
        ASSERT_EQ(tb.AddRecord(), 0);
        // Open tables are neither replaced nor removed.
        EXPECT_TRUE(CTreeTableBase::ReplaceTable(a, b).IsError());
        EXPECT_TRUE(CTreeTableBase::RemoveTable(a).IsError());
    }
    EXPECT_TRUE(CTreeTableBase::ReplaceTable(a, dir.file("none")).IsError());
    ASSERT_FALSE(CTreeTableBase::ReplaceTable(a, b).IsError());
    struct stat st {};
    EXPECT_NE(::stat((b + ".dat").c_str(), &st), 0);
    {
        TestTable t;
        ASSERT_EQ(t.Open(a, TTableAccessRead), 0);
        EXPECT_EQ(t.SearchById(5, 0).GetName(), "from b");
    }
    ASSERT_FALSE(CTreeTableBase::RemoveTable(a).IsError());
    EXPECT_NE(::stat((a + ".dat").c_str(), &st), 0);
    EXPECT_NE(::stat((a + ".idx").c_str(), &st), 0);
}

TEST(CTreeTableBase, WriterAndReaderObjectsInTwoThreads) {
    Fixture f;
    const uint32_t n = 2000;
    std::atomic<uint32_t> acknowledged{0};
    std::atomic<bool> failed{false};
    std::thread reader([&] {
        TestTable t;
        if (t.Open(f.path, TTableAccessRead) != 0) return void(failed = true);
        uint32_t seen = 0;
        while (seen < n && !failed) {
            uint32_t ack = acknowledged.load();
            // Everything acknowledged is visible, whole, and in every index.
            if (ack > seen) {
                TestTableCursor c = t.SearchById(ack, 0);
                TestTableCursor g = t.SearchByGuid(GuidOf(ack), 0);
                if (!c.IsOK() || c.GetName() != "name" + std::to_string(ack) || c.GetSerial() != ack * 3ull ||
                    !g.IsOK()) {
                    failed = true;
                }
                seen = ack;
            }
            for (TestTableCursor s = t.Scan(TCursorBackward); s.IsOK(); s++) {
                if (s.GetName() != "name" + std::to_string(s.GetId())) failed = true;
                break;
            }
        }
    });
    TestTable w;
    ASSERT_EQ(w.Open(f.path, TTableAccessWrite), 0);
    for (uint32_t i = 1; i <= n && !failed; ++i) {
        w.GetWriter()->SetValues(0, i, i % 10, i * 3ull, GuidOf(i), "name" + std::to_string(i));
        ASSERT_EQ(w.AddRecord(), 0);
        acknowledged = i;
    }
    reader.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(f.table.GetRecordCount(), n);  // the first object sees the second's adds
}

// Runs `child` in a forked process; true when it exits with 0.
bool InChild(const std::function<bool()>& child) {
    pid_t pid = fork();
    if (pid == 0) _exit(child() ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CTreeTableBase, SecondProcessCannotOpenForWriting) {
    Fixture f(1);
    EXPECT_TRUE(InChild([&] {
        TestTable t;
        return t.Open(f.path, TTableAccessWrite) == TTableInUse && t.Open(f.path, TTableAccessRead) == TTableInUse;
    }));
    // Once closed here, the other process may write; this process then sees
    // its records (the environment kept for reuse notices the change).
    ASSERT_EQ(f.table.Close(), 0);
    EXPECT_TRUE(InChild([&] {
        TestTable t;
        t.GetWriter()->SetValues(0, 99, 9, 9, GuidOf(99), "from the child");
        return t.Open(f.path, TTableAccessWrite) == 0 && t.AddRecord() == 0 && t.Close() == 0;
    }));
    ASSERT_EQ(f.table.Open(f.path, TTableAccessWrite), 0);
    EXPECT_EQ(f.table.SearchById(99, 0).GetName(), "from the child");
    EXPECT_EQ(f.Add(100, 1, 1), 0);
    EXPECT_EQ(f.table.GetRecordCount(), 3u);
}

TEST(CTreeTableBase, DamagedVariablePartIsReportedNotRead) {
    Fixture f(3);
    ASSERT_EQ(f.table.Close(), 0);
    // Cut record 2's text short of its NUL, behind the store's back.
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, 8);
    ASSERT_EQ(mdb_env_open(env, (f.path + ".dat").c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0644), 0);
    MDB_txn* txn = nullptr;
    MDB_dbi rec;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, "rec", MDB_INTEGERKEY, &rec), 0);
    uint64_t id = 2;
    std::string bad(TestRecV1::kFixed + 3, 'z');
    MDB_val k{8, &id}, v{bad.size(), bad.data()};
    ASSERT_EQ(mdb_put(txn, rec, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);

    TestTable t;
    ASSERT_EQ(t.Open(f.path, TTableAccessWrite), 0);
    TestTableCursor c = t.Scan(TCursorForward);
    EXPECT_EQ(c.GetId(), 10u);
    c++;
    EXPECT_EQ(c.GetErrorCode(), TTableDamagedRecord);
    c++;  // a walk can go past the damaged record
    EXPECT_EQ(c.GetId(), 30u);
}

TEST(CTreeTableBase, FileSizeFollowsTheData) {
    Fixture f(100);
    ASSERT_EQ(f.table.Close(), 0);
    struct stat st {};
    ASSERT_EQ(::stat((f.path + ".dat").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 1 << 20);
    EXPECT_GE(st.st_blocks * 512, st.st_size / 2);  // not a sparse map-sized file
}

}  // namespace
}  // namespace I2::Test

namespace I2::Test {
namespace {

TEST(CTreeTableBase, LongWalksSeeChangesMadeDuringThem) {
    Fixture f(600);
    for (int index : {-1, 0, 1}) {
        SCOPED_TRACE(index);
        TestTableCursor walker = index < 0 ? f.table.Scan(TCursorForward) : f.table.ScanBy(index, TCursorForward);
        TestTableCursor other = f.table.ScanBy(0, TCursorBackward);
        // Interleaved walks of two cursors on one table stay independent.
        for (int i = 0; i < 100; ++i) {
            walker++;
            other++;
        }
        EXPECT_EQ(walker.GetId(), 1010u);
        EXPECT_EQ(other.GetId(), 5000u);
        // A record ahead of the walk changes through another object; the
        // walk then shows the new contents.
        TestTable second;
        ASSERT_EQ(second.Open(f.path, TTableAccessWrite), 0);
        TestTableCursor ahead = second.SearchById(1030, 0);
        ahead.SetFlags(uint16_t(50 + index));
        ASSERT_EQ(ahead.UpdateRecord(), 0);
        walker++;
        walker++;
        EXPECT_EQ(walker.GetId(), 1030u);
        EXPECT_EQ(walker.GetFlags(), 50 + index);
        uint32_t steps = 0;
        for (; walker.IsOK(); walker++) ++steps;
        EXPECT_EQ(steps, 600u - 102u);
    }
}

}  // namespace
}  // namespace I2::Test
