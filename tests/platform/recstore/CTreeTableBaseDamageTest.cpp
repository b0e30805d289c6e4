// Table files damaged behind the store's back, and names planted where the
// store creates its files. A damaged file gives an error code or correct
// answers, never a crash, a hang or an allocation the file cannot back, and
// once a handle has answered "damaged", nothing reads its pages again; a
// planted name is refused or replaced, never written through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/FixedWidth.h"
#include "platform/recstore/TestTables.h"
#include "support/TestSupport.h"
#include "support/ZeroedPages.h"

namespace I2::Test {
namespace {

constexpr uint32_t kRecords = 300;
constexpr size_t kPage = 4096;

// Record i (ids 1..kRecords, also the store's record ids): a name of its own
// and, every 50th record, one long enough to need pages of its own.
std::string NameOf(uint32_t i) {
    char head[16];
    std::snprintf(head, sizeof head, "rec%04u-", i);
    return head + std::string(i % 50 == 0 ? 6000 : i % 40, 'a' + char(i % 26));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The last used page as the newer meta page names it (LMDB's header).
size_t UsedBytes(const std::string& file) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data());
    const unsigned char* meta = GetLE64(p + kPage + 144) > GetLE64(p + 144) ? p + kPage : p;
    return size_t(GetLE64(meta + 136) + 1) * kPage;
}

// Where record `id`'s leaf nodes start: its 8-byte header (data size in the
// first four bytes), the 8-byte record id, then the record. Pages freed by
// later commits may still hold older copies: every one is found.
std::vector<size_t> NodesOf(const std::string& file, uint32_t id) {
    std::vector<size_t> nodes;
    const std::string text = NameOf(id) + '\0';
    for (size_t at = file.find(text); at != std::string::npos; at = file.find(text, at + 1)) {
        const size_t node = at - TestRecV1::kFixed - 16;
        if (GetLE64(file.data() + node + 8) == id) nodes.push_back(node);
    }
    EXPECT_FALSE(nodes.empty());
    return nodes;
}

// Walks of every kind over the table at `path`, opened read only. Returns
// "" when every answer is an error code or correct; otherwise what was
// wrong. `damaged` is the record whose own answer may be anything.
std::string CheckAnswers(const std::string& path, uint32_t damaged, bool mustOpen) {
    std::ostringstream wrong;
    TestTable t;
    int rc = t.Open(path, TTableAccessRead);
    if (rc != 0) {
        if (mustOpen || rc < int(TTableFileMissing) || rc > int(TTableIndexSuspended)) wrong << "open gave " << rc;
        return wrong.str();
    }
    auto check = [&](TestTableCursor& c, const char* walk) {
        uint32_t id = c.GetId();
        if (id == damaged) return;
        if (id < 1 || id > kRecords || c.GetName() != NameOf(id) || c.GetGroup() != id % 7 ||
            c.GetSerial() != id * 3ull || c.GetGuid() != GuidOf(id)) {
            wrong << walk << ": wrong record " << id << "; ";
        }
    };
    auto walk = [&](TestTableCursor c, const char* name) {
        size_t seen = 0;
        for (size_t steps = 0; steps < 4 * kRecords && c.GetErrorCode() != TTableNoRecord; ++steps, c++) {
            if (c.IsOK()) {
                check(c, name);
                ++seen;
            } else if (c.GetErrorCode() != TTableDamagedRecord && c.GetErrorCode() != TTableFileDamaged &&
                       c.GetErrorCode() != TTableIoError) {
                wrong << name << ": code " << c.GetErrorCode() << "; ";
                break;
            }
        }
        if (seen > kRecords) wrong << name << ": " << seen << " records; ";
        // Without damage to this record the walk answers every other one.
        if (damaged == 0 && seen != kRecords) wrong << name << ": " << seen << " records; ";
    };
    walk(t.Scan(TCursorForward), "forward");
    walk(t.Scan(TCursorBackward), "backward");
    for (int index = 0; index < 3; ++index) walk(t.ScanBy(index, TCursorForward), "index");
    for (uint32_t id = 1; id <= kRecords; ++id) {
        TestTableCursor c = t.SearchById(id, 0);
        if (c.IsOK()) check(c, "lookup");
    }
    return wrong.str();
}

// Runs the check in a child: a crash or a hang fails it instead of the
// test program. Outside the sanitizers (whose shadow memory needs the
// address space) the child may not map more than a little over what the
// file backs, so an allocation sized by damaged bytes fails it too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string CheckInChild(const std::string& path, uint32_t damaged, bool mustOpen) {
    return RunInChild([&] {
        if (!kSanitized) {
            struct rlimit limit {};
            limit.rlim_cur = limit.rlim_max = rlim_t(2) << 30;
            setrlimit(RLIMIT_AS, &limit);
        }
        return CheckAnswers(path, damaged, mustOpen);
    });
}

struct DamagedTable {
    TempDir dir;
    std::string path = dir.file("T");
    std::string dat = path + ".dat";
    std::string pristine;

    DamagedTable() {
        TestTable t;
        EXPECT_EQ(t.Create(path, TTableAccessWrite), 0);
        for (uint32_t i = 1; i <= kRecords; ++i) {
            t.GetWriter()->SetValues(0, i, i % 7, i * 3ull, GuidOf(i), NameOf(i));
            EXPECT_EQ(t.AddRecord(), 0);
        }
        EXPECT_EQ(t.Close(), 0);
        pristine = ReadFile(dat);
    }
};

TEST(CTreeTableBaseDamage, DamagedFilesGiveCodesOrCorrectAnswers) {
    DamagedTable table;
    const std::string& file = table.pristine;
    const size_t used = UsedBytes(file);
    ASSERT_GT(used, 8 * kPage);
    ASSERT_LE(used, file.size());
    const uint32_t victim = 42;
    const std::vector<size_t> nodes = NodesOf(file, victim);
    const uint32_t size = GetLE32(file.data() + nodes[0]);
    ASSERT_EQ(size, TestRecV1::kFixed + NameOf(victim).size() + 1);

    struct Case {
        std::string name;
        std::function<void(std::string&)> damage;
        uint32_t damaged;  // the record whose answer may be anything (0: none may)
        bool mustOpen;
    };
    std::vector<Case> cases;
    // Cut short: at the meta pages, inside the trees, one page short of the
    // last used one; a cut past it loses nothing.
    for (size_t at : {size_t(100), kPage + 200, 2 * kPage, used / 3, used / 2, used - kPage, used - 1}) {
        cases.push_back({"cut at " + std::to_string(at), [at](std::string& f) { f.resize(at); }, 0, false});
    }
    cases.push_back({"cut past the last used page", [used](std::string& f) { f.resize(used); }, 0, true});
    // The record's stored length rewritten (the data size in its node).
    for (uint32_t length : {0u, TestRecV1::kFixed - 1, size - 1, size + 1000, 0x10000000u, 0xFFFFFFFFu}) {
        cases.push_back({"length " + std::to_string(length),
                         [&nodes, length](std::string& f) {
                             for (size_t node : nodes) PutLE32(f.data() + node, length);
                         },
                         victim, true});
    }
    // A byte of the record's body flipped: the text's end, and inside it.
    for (size_t at : {size_t(size - 1), size_t(TestRecV1::kFixed + 2)}) {
        cases.push_back({"body byte " + std::to_string(at) + " flipped",
                         [&nodes, at](std::string& f) {
                             for (size_t node : nodes) f[node + 16 + at] ^= 0x5A;
                         },
                         victim, true});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = file;
        c.damage(damaged);
        WriteFile(table.dat, damaged);
        EXPECT_EQ(CheckInChild(table.path, c.damaged, c.mustOpen), "");
        // A read-only open writes, grows and reserves nothing.
        EXPECT_EQ(ReadFile(table.dat), damaged);
    }
}

// Record `id` looked up through index `index`.
TestTableCursor LookUp(TestTable& t, int index, uint32_t id) {
    if (index == 0) return t.SearchById(id, 0);
    if (index == 1) return t.SearchByGroupSerial(id % 7, id * 3ull, 0);
    return t.SearchByGuid(GuidOf(id), 0);
}

// Where the look-ups of a table opened read only first meet damage: "" when
// none does, else "found", then whatever went wrong after it. Once a handle
// has answered a damage code, nothing reads the file's pages any more: every
// operation of every handle answers 2031 (walks across a zeroed page abort
// inside LMDB), no new handle opens, and the file opens again once the last
// handle has closed.
std::string AfterTheFirstDamage(const std::string& path) {
    std::ostringstream wrong;
    TestTable t, other;
    if (t.Open(path, TTableAccessRead) != 0 || other.Open(path, TTableAccessRead) != 0) return "";
    int first = 0, firstIndex = 0;
    uint32_t firstId = 0;
    for (int index = 0; index < 3 && first == 0; ++index) {
        for (uint32_t id = 1; id <= kRecords && first == 0; ++id) {
            TestTableCursor c = LookUp(t, index, id);
            if (c.IsOK() || c.GetErrorCode() == TTableNoRecord) continue;
            first = c.GetErrorCode();
            firstIndex = index;
            firstId = id;
        }
    }
    // A record of damaged lengths is read no further; the walks go on past it.
    if (first == 0 || first == TTableDamagedRecord) return "";
    wrong << "found";
    if (first != TTableFileDamaged) wrong << "; first damage answered " << first;
    for (TestTable* handle : {&t, &other}) {
        const char* who = handle == &t ? "; " : "; other handle: ";
        for (int index = -1; index < 3; ++index) {
            for (TCursorDirection direction : {TCursorForward, TCursorBackward}) {
                TestTableCursor c = index < 0 ? handle->Scan(direction) : handle->ScanBy(index, direction);
                size_t seen = 0;
                for (; c.IsOK() && seen < 4 * kRecords; c++) ++seen;
                if (seen != 0 || c.GetErrorCode() != TTableFileDamaged) {
                    wrong << who << "walk " << index << " gave " << c.GetErrorCode() << " after " << seen << " records";
                }
            }
        }
        for (int index = 0; index < 3; ++index) {
            const int code = LookUp(*handle, index, 1).GetErrorCode();
            if (code != TTableFileDamaged) wrong << who << "look-up " << index << " gave " << code;
        }
        if (handle->GetRecordCount() != ~uint64_t(0)) wrong << who << "a count";
    }
    TestTable late;
    const int opened = late.Open(path, TTableAccessRead);
    if (opened != TTableFileDamaged) wrong << "; a new handle opened with " << opened;
    EXPECT_EQ(t.Close(), 0);
    EXPECT_EQ(other.Close(), 0);
    // Closed and opened again, the file is read afresh, and the look-up
    // that met the damage meets it again.
    TestTable again;
    if (again.Open(path, TTableAccessRead) != 0) {
        wrong << "; no reopen";
    } else if (LookUp(again, firstIndex, firstId).GetErrorCode() != TTableFileDamaged) {
        wrong << "; the reopened file gave " << LookUp(again, firstIndex, firstId).GetErrorCode();
    }
    return wrong.str();
}

TEST(CTreeTableBaseDamage, AfterTheFirstDamageCodeEveryOperationAnswers2031) {
    DamagedTable table;
    const size_t used = UsedBytes(table.pristine);
    size_t found = 0;
    // Every page but the two meta pages, zeroed in turn.
    for (size_t page = 2; page < used / kPage; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        std::string damaged = table.pristine;
        std::fill_n(damaged.begin() + ptrdiff_t(page * kPage), kPage, '\0');
        WriteFile(table.dat, damaged);
        std::string wrong = RunInChild([&] { return AfterTheFirstDamage(table.path); });
        if (wrong.rfind("found", 0) == 0) {
            ++found;
            wrong.erase(0, 5);
        }
        EXPECT_EQ(wrong, "");
    }
    // The look-ups meet the damage on the pages of every tree.
    EXPECT_GE(found, 10u);
}

// Handles in several threads on one file, looking records up while one of
// them meets the damage: each answers right records until it answers 2031,
// and 2031 from then on; once they are done, every handle's walk answers
// 2031 without reading a page.
TEST(CTreeTableBaseDamage, HandlesInSeveralThreadsShareTheDamage) {
    DamagedTable table;
    const size_t used = UsedBytes(table.pristine);
    // A page whose loss a look-up by GUID meets cleanly, tried in a child.
    std::string damaged;
    for (size_t page = 2; page < used / kPage && damaged.empty(); ++page) {
        std::string candidate = table.pristine;
        std::fill_n(candidate.begin() + ptrdiff_t(page * kPage), kPage, '\0');
        WriteFile(table.dat, candidate);
        const std::string met = RunInChild([&] {
            TestTable t;
            if (t.Open(table.path, TTableAccessRead) != 0) return std::string();
            for (uint32_t id = 1; id <= kRecords; ++id) {
                const int code = LookUp(t, 2, id).GetErrorCode();
                if (code != TTableOk) return std::string(code == TTableFileDamaged ? "met" : "");
            }
            return std::string();
        });
        if (met == "met") damaged = candidate;
    }
    ASSERT_FALSE(damaged.empty());
    WriteFile(table.dat, damaged);

    constexpr size_t kThreads = 4;
    std::vector<std::unique_ptr<TestTable>> handles;
    for (size_t i = 0; i < kThreads; ++i) {
        handles.push_back(std::make_unique<TestTable>());
        ASSERT_EQ(handles.back()->Open(table.path, TTableAccessRead), 0);
    }
    std::barrier start(kThreads);
    std::vector<std::string> wrong(kThreads);
    std::vector<int> damagedAnswers(kThreads, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            TestTable& t = *handles[i];
            start.arrive_and_wait();
            // Each thread its own order, so that they meet the page at
            // different times.
            for (uint32_t n = 0; n < kRecords; ++n) {
                const uint32_t id = 1 + (n * 7 + uint32_t(i) * 97) % kRecords;
                TestTableCursor c = LookUp(t, 2, id);
                if (c.GetErrorCode() == TTableFileDamaged) {
                    ++damagedAnswers[i];
                } else if (damagedAnswers[i] > 0) {
                    wrong[i] = "code " + std::to_string(c.GetErrorCode()) + " after 2031";
                    break;
                } else if (!c.IsOK() || c.GetId() != id) {
                    wrong[i] = "look-up of " + std::to_string(id) + " gave " + std::to_string(c.GetErrorCode());
                    break;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < kThreads; ++i) {
        SCOPED_TRACE("thread " + std::to_string(i));
        EXPECT_EQ(wrong[i], "");
        EXPECT_GT(damagedAnswers[i], 0);
        EXPECT_EQ(handles[i]->Scan(TCursorForward).GetErrorCode(), TTableFileDamaged);
        EXPECT_EQ(handles[i]->ScanBy(2, TCursorForward).GetErrorCode(), TTableFileDamaged);
    }
}

// A writer whose first operations walk the table, through each index (each
// entry's record read as the walk reads ahead), then in record order, then
// counts, looks up, adds, rewrites a record and loads in bulk. Each answer
// goes to `answers`.
void RunWriter(const std::string& path, DamageAnswers& answers) {
    TestTable t;
    const int opened = t.Open(path, TTableAccessWrite);
    answers.Answer("open", opened);
    if (opened != 0) return;
    for (int index : {0, 1, 2, -1}) {
        TestTableCursor c = index < 0 ? t.Scan(TCursorBackward) : t.ScanBy(index, TCursorForward);
        for (size_t seen = 0; c.IsOK() && seen <= kRecords; c++) ++seen;
        answers.Answer("walk " + std::to_string(index), int(c.GetErrorCode()));
    }
    answers.Answer("count", t.GetRecordCount() == ~uint64_t(0) ? t.GetLastError().GetErrNo() : 0);
    for (uint32_t id = 1; id <= kRecords; ++id) {
        TestTableCursor c = LookUp(t, 2, id);
        answers.Answer("look-up of " + std::to_string(id), c.IsOK() ? 0 : int(c.GetErrorCode()));
    }
    const uint32_t added = kRecords + 1;
    t.GetWriter()->SetValues(0, added, added % 7, added * 3ull, GuidOf(added), NameOf(added));
    answers.Answer("add", t.AddRecord());
    TestTableCursor c = t.SearchById(1, 0);
    if (c.IsOK()) {
        c.SetFlags(1);
        answers.Answer("rewrite", c.UpdateRecord());
    } else {
        answers.Answer("look-up before the rewrite", int(c.GetErrorCode()));
    }
    const int suspended = t.SuspendIndexing();
    answers.Answer("suspend", suspended);
    for (uint32_t id = added + 1; id <= added + 10; ++id) {
        t.GetWriter()->SetValues(0, id, id % 7, id * 3ull, GuidOf(id), NameOf(id));
        answers.Answer("bulk add", t.AddRecord());
    }
    // Without a bulk load under way there is nothing to rebuild.
    if (suspended == 0) answers.Answer("rebuild", t.ResumeIndexingAndRebuild());
}

TEST(CTreeTableBaseDamage, AWriterGets2031AfterTheFirstDamageCode) {
    DamagedTable table;
    const std::vector<LmdbPage> pages = SamplePages(table.dat);
    // The records span branch and leaf pages.
    ASSERT_GE(std::count_if(pages.begin(), pages.end(), [](const LmdbPage& page) { return !page.leaf; }), 1);
    const ZeroedPageRuns runs =
        ZeroEachPage(table.dir.path(), "T.dat", pages, [&](DamageAnswers& answers) { RunWriter(table.path, answers); });
    EXPECT_GE(runs.found, 4u);
}

TEST(CTreeTableBaseDamage, DamagedLengthIsReportedAndTheWalkGoesOn) {
    DamagedTable table;
    std::string file = table.pristine;
    const uint32_t victim = 42;
    for (size_t node : NodesOf(file, victim)) PutLE32(file.data() + node, 0x10000000u);
    WriteFile(table.dat, file);
    TestTable t;
    ASSERT_EQ(t.Open(table.path, TTableAccessRead), 0);
    TestTableCursor c = t.SearchById(victim - 1, 0);
    ASSERT_TRUE(c.IsOK());
    c++;
    EXPECT_EQ(c.GetErrorCode(), TTableDamagedRecord);
    c++;
    EXPECT_EQ(c.GetId(), victim + 1);
    TestTableCursor scan = t.Scan(TCursorForward);
    for (uint32_t id = 1; id < victim; ++id, scan++) ASSERT_EQ(scan.GetId(), id);
    EXPECT_EQ(scan.GetErrorCode(), TTableDamagedRecord);
    scan++;
    EXPECT_EQ(scan.GetId(), victim + 1);
}

// A symbolic link to a file outside the table, with the victim's content.
struct Planted {
    TempDir outside;
    std::string victim = outside.file("victim");
    explicit Planted() { WriteFile(victim, "precious"); }
    void At(const std::string& name) const { ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0); }
    bool Untouched() const { return ReadFile(victim) == "precious"; }
};

TEST(CTreeTableBaseDamage, PlantedLinksAreNeverWrittenThrough) {
    for (const char* suffix : {".dat", ".idx"}) {
        SCOPED_TRACE(suffix);
        TempDir dir;
        Planted planted;
        const std::string path = dir.file("T");
        planted.At(path + suffix);
        TestTable t;
        EXPECT_EQ(t.Create(path, TTableAccessWrite), TTableExists);
        EXPECT_TRUE(planted.Untouched());
        ::unlink((path + suffix).c_str());
        // A link to nowhere is an existing name too, and creates nothing.
        ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), (path + suffix).c_str()), 0);
        EXPECT_EQ(t.Create(path, TTableAccessWrite), TTableExists);
        struct stat st {};
        EXPECT_NE(::stat(dir.file("nowhere").c_str(), &st), 0);
    }
    {
        // The temporary name the descriptor copy once used.
        TempDir dir;
        Planted planted;
        const std::string path = dir.file("T");
        planted.At(path + ".idx.tmp");
        TestTable t;
        EXPECT_EQ(t.Create(path, TTableAccessWrite), 0);
        EXPECT_TRUE(planted.Untouched());
        ASSERT_EQ(t.Close(), 0);
        // A copy replaced by a link is rewritten by a writing open: the link
        // is replaced, its target left alone.
        ::unlink((path + ".idx").c_str());
        planted.At(path + ".idx");
        ASSERT_EQ(t.Open(path, TTableAccessWrite), 0);
        EXPECT_TRUE(planted.Untouched());
        struct stat st {};
        ASSERT_EQ(::lstat((path + ".idx").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

}  // namespace
}  // namespace I2::Test
