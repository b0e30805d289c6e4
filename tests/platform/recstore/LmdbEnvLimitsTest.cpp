// The record store at its limits: a file that outgrows its map while it is
// read, a file that cannot grow under a group of writers, a commit that runs
// out of file, a sync that fails or takes its time, a commit seen through one
// handle and not yet through another, more handles than reader slots and a
// full memory file system. Each is an error code or goes unnoticed by the
// caller; none is a signal, a success that is not one, or a healthy file
// taken for damaged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/recstore/CTreeIndex.h"
#include "platform/recstore/LmdbEnv.h"
#include "platform/recstore/TestTables.h"
#include "support/TestSupport.h"

namespace I2::Test {
namespace {

using RecStore::Testing::Point;

// Hooks are plain functions: what they wait for lives here.
std::atomic<int> g_lookups{0};
std::atomic<int> g_remaps{0};
std::atomic<bool> g_inside{false};
std::atomic<bool> g_release{false};

struct HookReset {
    HookReset() {
        g_lookups = 0;
        g_remaps = 0;
        g_inside = false;
        g_release = false;
    }
    ~HookReset() {
        RecStore::Testing::SetHook(nullptr);
        RecStore::Testing::SetMinReservation(0);
    }
};

int Add(TestTable& t, uint32_t id, size_t textLength = 100) {
    t.GetWriter()->SetValues(0, id, id % 7, 0, GuidOf(id), std::string(textLength, char('a' + id % 26)));
    return t.AddRecord();
}

TEST(LmdbEnvLimits, AFileOutgrowingItsMapWhileReadIsNeverTakenForDamaged) {
    HookReset reset;
    // A small reservation: the file outgrows its map a few times over.
    RecStore::Testing::SetMinReservation(size_t(1) << 20);
    // Each time reads come back in after a re-map, every reader reads once
    // more before the writer goes on.
    constexpr int kReaders = 4;
    RecStore::Testing::SetHook([](Point point) {
        if (point != Point::kReadsResumed) return 0;
        g_remaps.fetch_add(1);
        const int before = g_lookups.load();
        WaitFor([&] { return g_lookups.load() >= before + 2 * kReaders; });
        return 0;
    });
    TempDir dir;
    const std::string path = dir.file("Grow");
    TestTable writer;
    ASSERT_EQ(writer.Create(path, TTableAccessWrite), 0);
    ASSERT_EQ(Add(writer, 1), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            TestTable t;
            if (t.Open(path, TTableAccessRead) != 0) {
                failed.fetch_add(1);
                return;
            }
            while (!stop.load()) {
                TestTableCursor c = t.SearchById(1, TTableEqual);
                if (!c.IsOK() || c.GetId() != 1) failed.fetch_add(1);
                g_lookups.fetch_add(1);
            }
        });
    }
    int refused = 0;
    for (uint32_t id = 2; id <= 400; ++id) refused += Add(writer, id, 16 << 10) != 0 ? 1 : 0;
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_GE(g_remaps.load(), 2);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(writer.GetRecordCount(), 400u);
}

TEST(LmdbEnvLimits, NoHandleServesWhatACommitSeenElsewhereReplaced) {
    HookReset reset;
    TempDir dir;
    const std::string path = dir.file("Seen");
    TestTable writer, walker, prober, looker;
    ASSERT_EQ(writer.Create(path, TTableAccessWrite), 0);
    for (uint32_t id = 1; id <= 50; ++id) ASSERT_EQ(Add(writer, id), 0);
    ASSERT_EQ(walker.Open(path, TTableAccessRead), 0);
    ASSERT_EQ(prober.Open(path, TTableAccessRead), 0);
    ASSERT_EQ(looker.Open(path, TTableAccessRead), 0);
    // A walk that has read ahead past record 3, and a look-up that read it.
    TestTableCursor walk = walker.Scan(TCursorForward);
    walk++;
    ASSERT_EQ(walk.GetId(), 2u);
    ASSERT_EQ(looker.SearchById(3, TTableEqual).GetSerial(), 0u);
    // The writer stops right after LMDB published its change of record 3.
    RecStore::Testing::SetHook([](Point point) {
        if (point != Point::kCommitted) return 0;
        g_inside = true;
        WaitFor([] { return g_release.load(); });
        return 0;
    });
    std::thread update([&] {
        TestTableCursor c = writer.SearchById(3, TTableEqual);
        c.SetSerial(7);
        EXPECT_EQ(c.UpdateRecord(), 0);
    });
    ASSERT_TRUE(WaitFor([] { return g_inside.load(); }));
    // Seen through one handle, the change is what every other one reads.
    EXPECT_EQ(prober.SearchById(3, TTableEqual).GetSerial(), 7u);
    walk++;
    EXPECT_EQ(walk.GetId(), 3u);
    EXPECT_EQ(walk.GetSerial(), 7u);
    EXPECT_EQ(looker.SearchById(3, TTableEqual).GetSerial(), 7u);
    g_release = true;
    update.join();
}

TEST(LmdbEnvLimits, ASyncReturnsOnlyOnceItsCommitsAreOnDiskAndReportsItsFailure) {
    HookReset reset;
    TempDir dir;
    const std::string path = dir.file("Sync");
    TestTable first, second;
    ASSERT_EQ(first.Create(path, TTableAccessWrite), 0);
    ASSERT_EQ(second.Open(path, TTableAccessWrite), 0);
    ASSERT_EQ(Add(first, 1), 0);
    ASSERT_EQ(Add(second, 2), 0);
    // The first sync takes its time, then fails as a disk would.
    RecStore::Testing::SetHook([](Point point) {
        if (point != Point::kSync || g_inside.exchange(true)) return 0;
        WaitFor([] { return g_release.load(); });
        return EIO;
    });
    int firstResult = -1;
    std::thread one([&] { firstResult = first.Sync(); });
    ASSERT_TRUE(WaitFor([] { return g_inside.load(); }));
    // A second handle's sync, of commits that only the first one's covers.
    std::atomic<bool> returned{false};
    int secondResult = -1;
    std::thread two([&] {
        secondResult = second.Sync();
        returned = true;
    });
    EXPECT_FALSE(WaitFor([&] { return returned.load(); }, std::chrono::milliseconds(200)))
        << "a sync returned while the sync that covers its commits was still writing";
    g_release = true;
    one.join();
    two.join();
    EXPECT_EQ(firstResult, TTableIoError);
    EXPECT_EQ(secondResult, TTableIoError);
    // The pages that sync could not write may be lost: no later sync or
    // close of the file's handles says otherwise.
    ASSERT_EQ(Add(second, 3), 0);
    EXPECT_EQ(second.Sync(), TTableIoError);
    EXPECT_EQ(second.Close(), TTableIoError);
    EXPECT_EQ(first.Close(), TTableIoError);
    // Opened again, the file syncs afresh, with everything acknowledged.
    RecStore::Testing::SetHook(nullptr);
    TestTable again;
    ASSERT_EQ(again.Open(path, TTableAccessWrite), 0);
    EXPECT_EQ(again.GetRecordCount(), 3u);
    ASSERT_EQ(Add(again, 4), 0);
    EXPECT_EQ(again.Close(), 0);
}

TEST(LmdbEnvLimits, AnAddIsRefusedForRoomOnlyWhenItAloneDoesNotFit) {
    TempDir dir;
    const std::string path = dir.file("Full");
    {
        TestTable t;
        ASSERT_EQ(t.Create(path, TTableAccessWrite), 0);
        ASSERT_EQ(Add(t, 1), 0);
    }
    const std::string out = RunInChild([&]() -> std::string {
        constexpr uint32_t kThreads = 8;
        std::vector<std::unique_ptr<TestTable>> tables;
        for (uint32_t w = 0; w < kThreads; ++w) {
            tables.push_back(std::make_unique<TestTable>());
            if (tables.back()->Open(path, TTableAccessWrite) != 0) return "open failed";
        }
        // A file size limit at the file's size stands for a full disk.
        ::signal(SIGXFSZ, SIG_IGN);
        struct stat st {};
        if (::stat((path + ".dat").c_str(), &st) != 0) return "no file";
        const struct rlimit limit {rlim_t(st.st_size), rlim_t(st.st_size)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no limit";
        std::atomic<bool> refused{false};
        std::atomic<int> laterSuccesses{0}, otherErrors{0}, adds{0};
        std::vector<std::thread> threads;
        for (uint32_t w = 0; w < kThreads; ++w) {
            threads.emplace_back([&, w] {
                TestTable& t = *tables[w];
                for (uint32_t k = 0; k < 100000; ++k) {
                    const bool after = refused.load();
                    const int rc = Add(t, 2 + k * kThreads + w);
                    if (rc == TTableOk) {
                        adds.fetch_add(1);
                        if (after) laterSuccesses.fetch_add(1);
                        continue;
                    }
                    if (rc != TTableIoError) otherErrors.fetch_add(1);
                    refused = true;
                    return;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        return "adds " + std::to_string(adds.load()) + ", refused " + std::to_string(refused.load()) +
               ", successes after a refusal " + std::to_string(laterSuccesses.load()) + ", other errors " +
               std::to_string(otherErrors.load());
    });
    SCOPED_TRACE(out);
    // Once an add alone no longer fits, none does: an add that succeeds after
    // a refusal shows that the refusal was for a group's room, not its own.
    EXPECT_NE(out.find("refused 1, successes after a refusal 0, other errors 0"), std::string::npos);
    EXPECT_EQ(out.find("adds 0,"), std::string::npos);
}

// LMDB's commit may itself run out of file (it allocates pages for the list
// of free pages), and then aborts the transaction: the group grows the file
// and runs again, as when a body ran out. Failed here by the test hook on
// every 7th commit, twelve times.
TEST(LmdbEnvLimits, ACommitThatRunsOutOfFileIsGrownAndRunAgain) {
    HookReset reset;
    static std::atomic<int> commits{0}, failed{0};
    commits = 0;
    failed = 0;
    RecStore::Testing::SetHook([](Point point) {
        if (point != Point::kCommit || commits.fetch_add(1) % 7 != 6 || failed.fetch_add(1) >= 12) return 0;
        return MDB_MAP_FULL;
    });
    TempDir dir;
    const std::string path = dir.file("CommitFull");
    constexpr uint32_t kThreads = 8, kAdds = 150;
    std::vector<std::unique_ptr<TestTable>> tables;
    for (uint32_t w = 0; w < kThreads; ++w) {
        tables.push_back(std::make_unique<TestTable>());
        ASSERT_EQ(w == 0 ? tables[w]->Create(path, TTableAccessWrite) : tables[w]->Open(path, TTableAccessWrite), 0);
    }
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < kThreads; ++w) {
        threads.emplace_back([&, w] {
            for (uint32_t k = 0; k < kAdds; ++k) refused += Add(*tables[w], 1 + k * kThreads + w) != 0 ? 1 : 0;
        });
    }
    for (std::thread& t : threads) t.join();
    RecStore::Testing::SetHook(nullptr);
    EXPECT_GE(failed.load(), 12);
    EXPECT_EQ(refused.load(), 0);
    for (uint32_t id = 1; id <= kThreads * kAdds; ++id) ASSERT_EQ(tables[0]->SearchById(id, TTableEqual).GetId(), id);
}

// More handles read one file than LMDB's reader table has slots for: the
// next open is refused for want of a slot, and the file stays sound.
TEST(LmdbEnvLimits, MoreReadersThanSlotsIsAResourceErrorNotDamage) {
    TempDir dir;
    const std::string path = dir.file("Many"), indexPath = dir.file("Many.key");
    TestTable writer;
    ASSERT_EQ(writer.Create(path, TTableAccessWrite), 0);
    ASSERT_EQ(Add(writer, 1), 0);
    CTreeIndex index;
    ASSERT_FALSE(index.Create(indexPath, 4).IsError());
    ASSERT_FALSE(index.InsertKey("abcd", record_offset_t(1)).IsError());
    constexpr size_t kMost = 5000;
    // Tables: each open handle reads once and keeps its slot.
    std::vector<std::unique_ptr<TestTable>> tables;
    int tableFailure = 0;
    std::string tableText;
    while (tables.size() < kMost) {
        auto t = std::make_unique<TestTable>();
        tableFailure = t->Open(path, TTableAccessRead);
        if (tableFailure != 0) {
            tableText = t->GetLastError().AsString();
            break;
        }
        if (!t->SearchById(1, TTableEqual).IsOK()) {
            tableFailure = -1;
            tableText = t->GetLastError().AsString();
            break;
        }
        tables.push_back(std::move(t));
    }
    EXPECT_EQ(tableFailure, TTableIoError) << tableText;
    EXPECT_NE(tableText.find("MDB_READERS_FULL"), std::string::npos) << tableText;
    EXPECT_GE(tables.size(), 4000u);
    EXPECT_TRUE(tables.front()->SearchById(1, TTableEqual).IsOK());
    EXPECT_EQ(Add(writer, 2), 0);
    tables.pop_back();
    TestTable late;
    EXPECT_EQ(late.Open(path, TTableAccessRead), 0);
    EXPECT_EQ(late.GetRecordCount(), 2u);
    tables.clear();
    // Key indexes alike.
    std::vector<std::unique_ptr<CTreeIndex>> indexes;
    CKoError indexFailure;
    while (indexes.size() < kMost) {
        auto i = std::make_unique<CTreeIndex>();
        indexFailure = i->Open(indexPath, TTableAccessRead);
        if (indexFailure.IsError()) break;
        record_offset_t offset;
        indexFailure = i->Lookup("abcd", nullptr, offset, TTableEqual);
        if (indexFailure.IsError() || !offset.isValid()) break;
        indexes.push_back(std::move(i));
    }
    EXPECT_EQ(indexFailure.GetErrNo(), TTableIoError) << indexFailure.AsString();
    EXPECT_NE(indexFailure.AsString().find("MDB_READERS_FULL"), std::string::npos) << indexFailure.AsString();
    indexes.pop_back();
    CTreeIndex lateIndex;
    EXPECT_FALSE(lateIndex.Open(indexPath, TTableAccessRead).IsError());
    record_offset_t offset;
    EXPECT_FALSE(index.Lookup("abcd", nullptr, offset, TTableEqual).IsError());
    EXPECT_TRUE(offset.isValid());
}

// Mounts a private memory file system of `bytes` at `where`, all but `free`
// bytes of it taken; false where this process cannot have mounts of its own.
bool MountFull(const char* where, size_t bytes, size_t free) {
    if (::mount("tmpfs", where, "tmpfs", 0, ("size=" + std::to_string(bytes) + ",mode=1777").c_str()) != 0) {
        return false;
    }
    const std::string filler = std::string(where) + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    for (size_t written = 0; written + free < bytes;) {
        const ssize_t n = ::write(fd, block.data(), std::min(block.size(), bytes - free - written));
        if (n <= 0) break;
        written += size_t(n);
    }
    ::close(fd);
    return true;
}

TEST(LmdbEnvLimits, AFullMemoryFileSystemIsAnErrorOrAFallBackNeverASignal) {
    struct Case {
        const char* name;
        size_t shmFree;    // bytes left free in /dev/shm
        bool tmpFull;      // /tmp full as well
        bool opens;        // the writable open succeeds (through /tmp)
    };
    const Case cases[] = {
        {"shared memory full", 0, false, true},
        {"one page of shared memory left", 4096, false, true},
        {"shared memory and /tmp full", 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string out = RunInChild([&]() -> std::string {
            // The table's directory, reached through a descriptor: a full
            // /tmp is mounted over the one it lies in.
            const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
            if (dirFd < 0) return "no directory";
            const std::string path = "/proc/self/fd/" + std::to_string(dirFd) + "/T";
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                !MountFull("/dev/shm", 64 << 10, c.shmFree) || (c.tmpFull && !MountFull("/tmp", 64 << 10, 0))) {
                return "skip: this process cannot mount a memory file system of its own";
            }
            TestTable writer;
            const int created = writer.Create(path, TTableAccessWrite);
            if (created != 0) return "create " + std::to_string(created) + ": " + writer.GetLastError().AsString();
            for (uint32_t id = 1; id <= 100; ++id) {
                if (Add(writer, id) != 0) return "add failed";
            }
            std::vector<std::unique_ptr<TestTable>> readers;
            for (int r = 0; r < 100; ++r) {
                readers.push_back(std::make_unique<TestTable>());
                if (readers.back()->Open(path, TTableAccessRead) != 0) return "reader open failed";
                if (readers.back()->SearchById(uint32_t(r + 1), TTableEqual).GetId() != uint32_t(r + 1)) {
                    return "reader read failed";
                }
            }
            return "opened";
        });
        if (out.rfind("skip:", 0) == 0) GTEST_SKIP() << out;
        if (c.opens) {
            EXPECT_EQ(out, "opened");
        } else {
            EXPECT_EQ(out.rfind("create " + std::to_string(TTableIoError) + ":", 0), 0u) << out;
            EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
        }
    }
}

}  // namespace
}  // namespace I2::Test
