// How table files grow and what opening them does to them: a writer's file
// stays close to its data and fully reserved, a reader changes nothing, a
// writer's reader table lives in a lock file that has no name, a writer may
// join readers of the same file in one process, and a file that cannot grow
// is an error for the add, never a signal.
#include "platform/recstore/LmdbEnv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/recstore/TestTables.h"
#include "support/TestSupport.h"

namespace I2::Test {
namespace {

struct stat StatOf(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st;
}

// Bytes up to and including the last page the table's file uses, as LMDB
// itself reports them.
size_t UsedBytes(const std::string& file) {
    MDB_env* env = nullptr;
    EXPECT_EQ(mdb_env_create(&env), 0);
    EXPECT_EQ(mdb_env_open(env, file.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0600), 0);
    MDB_envinfo info {};
    MDB_stat st {};
    mdb_env_info(env, &info);
    mdb_env_stat(env, &st);
    mdb_env_close(env);
    return (info.me_last_pgno + 1) * st.ms_psize;
}

int Add(TestTable& t, uint32_t id, size_t textLength = 600) {
    t.GetWriter()->SetValues(0, id, id % 7, id, GuidOf(id), std::string(textLength, char('a' + id % 26)));
    return t.AddRecord();
}

uint32_t Count(TestTable& t) {
    uint32_t n = 0;
    for (TestTableCursor c = t.Scan(TCursorForward); c.IsOK(); c++) ++n;
    return n;
}

TEST(LmdbEnv, GrowingFileStaysCloseToItsDataAndReserved) {
    TempDir dir;
    const std::string path = dir.file("Grow"), dat = path + ".dat";
    TestTable t;
    ASSERT_EQ(t.Create(path, TTableAccessWrite), 0);
    uint32_t id = 0;
    for (uint32_t target : {50u, 2000u, 20000u, 60000u}) {
        while (id < target) ASSERT_EQ(Add(t, ++id), 0);
        ASSERT_EQ(t.Close(), 0);
        SCOPED_TRACE(target);
        struct stat st = StatOf(dat);
        const size_t used = UsedBytes(dat);
        // Never a sparse file the size of a map, never much beyond its data:
        // half as much again, what is kept ahead (16 MiB) and a step.
        EXPECT_GE(size_t(st.st_blocks) * 512, size_t(st.st_size));
        EXPECT_LE(size_t(st.st_size), used + used / 2 + (size_t(17) << 20));
        ASSERT_EQ(t.Open(path, TTableAccessWrite), 0);
        EXPECT_EQ(Count(t), id);
    }
    EXPECT_EQ(t.SearchById(id, TTableEqual).GetName(), std::string(600, char('a' + id % 26)));
}

// Pages the file uses after `updates` rewrites of its records, with a
// handle that read once before them and holds still until they are done, or
// without one.
size_t UsedAfterRewrites(bool idleReader, uint32_t updates) {
    TempDir dir;
    const std::string path = dir.file("Idle");
    TestTable writer, reader;
    EXPECT_EQ(writer.Create(path, TTableAccessWrite), 0);
    for (uint32_t id = 1; id <= 200; ++id) EXPECT_EQ(Add(writer, id), 0);
    if (idleReader) {
        EXPECT_EQ(reader.Open(path, TTableAccessRead), 0);
        EXPECT_EQ(reader.SearchById(1, TTableEqual).GetId(), 1u);
    }
    for (uint32_t u = 1; u <= updates; ++u) {
        TestTableCursor c = writer.SearchById(1 + u * 7919 % 200, TTableEqual);
        c.SetSerial(u);
        EXPECT_EQ(c.UpdateRecord(), 0);
    }
    if (idleReader) {
        EXPECT_EQ(reader.SearchById(1 + updates * 7919 % 200, TTableEqual).GetSerial(), updates);
    }
    EXPECT_EQ(reader.Close(), 0);
    EXPECT_EQ(writer.Close(), 0);
    return UsedBytes(path + ".dat");
}

TEST(LmdbEnv, AnIdleReaderDoesNotMakeTheFileGrow) {
    // A snapshot kept by a handle that stays idle would keep every page the
    // rewrites free from reuse: the file would grow with every rewrite.
    const size_t alone = UsedAfterRewrites(false, 4000);
    const size_t beside = UsedAfterRewrites(true, 4000);
    EXPECT_LE(beside, 2 * alone) << "alone " << alone << " bytes, beside an idle reader " << beside;
}

// Pages the file uses after its indexes are rebuilt (each dropped and written
// again, a commit each), beside a handle that read once before and holds
// still until the rebuild is done, or without one.
size_t UsedAfterRebuild(bool idleReader, uint32_t records) {
    TempDir dir;
    const std::string path = dir.file("Rebuilt");
    TestTable writer, reader;
    EXPECT_EQ(writer.Create(path, TTableAccessWrite), 0);
    EXPECT_EQ(writer.SuspendIndexing(), 0);
    for (uint32_t id = 1; id <= records; ++id) EXPECT_EQ(Add(writer, id, 40), 0);
    EXPECT_EQ(writer.ResumeIndexingAndRebuild(), 0);
    // The writer lets go of idle snapshots every few commits: the reader
    // reads right after it did, so that only the rebuild's frees can make
    // it let go before the rebuild is done.
    static std::atomic<int> letGos{0};
    RecStore::Testing::SetHook([](RecStore::Testing::Point point) {
        if (point == RecStore::Testing::Point::kLetGo) letGos.fetch_add(1);
        return 0;
    });
    for (const int before = letGos.load(); letGos.load() == before;) EXPECT_EQ(Add(writer, ++records, 40), 0);
    RecStore::Testing::SetHook(nullptr);
    if (idleReader) {
        EXPECT_EQ(reader.Open(path, TTableAccessRead), 0);
        EXPECT_EQ(reader.SearchById(1, TTableEqual).GetId(), 1u);
    }
    EXPECT_EQ(writer.SuspendIndexing(), 0);
    EXPECT_EQ(writer.ResumeIndexingAndRebuild(), 0);
    if (idleReader) {
        EXPECT_EQ(reader.SearchById(records, TTableEqual).GetId(), records);
    }
    EXPECT_EQ(reader.Close(), 0);
    EXPECT_EQ(writer.Close(), 0);
    return UsedBytes(path + ".dat");
}

TEST(LmdbEnv, AnIdleReaderDoesNotKeepARebuiltIndexsPages) {
    // One commit frees a whole index: a snapshot older than it would keep
    // those pages from the next index's rebuild, and the file would grow by
    // them. The writer lets go of idle snapshots once 1 MiB was freed.
    const size_t alone = UsedAfterRebuild(false, 100000);
    const size_t beside = UsedAfterRebuild(true, 100000);
    EXPECT_LE(beside, alone + (size_t(1) << 20)) << "alone " << alone << " bytes, beside an idle reader " << beside;
}

TEST(LmdbEnv, ReadOnlyOpenChangesNothing) {
    TempDir dir;
    const std::string path = dir.file("Ro"), dat = path + ".dat";
    {
        TestTable t;
        ASSERT_EQ(t.Create(path, TTableAccessWrite), 0);
        for (uint32_t id = 1; id <= 300; ++id) ASSERT_EQ(Add(t, id), 0);
    }
    RecStore::EnvRegistry::Forget(dat);  // opened afresh, as another process would
    ASSERT_EQ(::chmod(dat.c_str(), 0400), 0);
    // An old modification time: any write would set it to now.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dat.c_str(), old, 0), 0);
    const struct stat before = StatOf(dat);
    for (int access : {int(TTableAccessRead), int(TTableAccessReadNoWriters)}) {
        TestTable t;
        ASSERT_EQ(t.Open(path, access), 0);
        EXPECT_EQ(Count(t), 300u);
        EXPECT_EQ(t.SearchById(150, TTableEqual).GetId(), 150u);
        ASSERT_EQ(t.Close(), 0);
        RecStore::EnvRegistry::Forget(dat);
    }
    const struct stat after = StatOf(dat);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST(LmdbEnv, AWritersReaderTableHasNoNameAnywhere) {
    TempDir dir;
    const std::string path = dir.file("Locks");
    TestTable writer, reader;
    ASSERT_EQ(writer.Create(path, TTableAccessWrite), 0);
    ASSERT_EQ(reader.Open(path, TTableAccessRead), 0);
    ASSERT_EQ(Add(writer, 1), 0);
    ASSERT_EQ(reader.SearchById(1, TTableEqual).GetId(), 1u);
    // The table's directory holds the table's two files and nothing else.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"Locks.dat", "Locks.idx"}));
    // The lock file is open, and was unlinked once LMDB had opened it. LMDB
    // writes its reader slots through a map of it: every block is reserved,
    // so that a full memory file system is an error at open, not a signal
    // in some later reader.
    size_t locks = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string name = std::filesystem::read_symlink(fd.path(), ec).string();
        if (ec || name.find("i2index-opening.") == std::string::npos) continue;
        ++locks;
        EXPECT_NE(name.find(" (deleted)"), std::string::npos) << name;
        struct stat st {};
        ASSERT_EQ(::stat(fd.path().c_str(), &st), 0);
        EXPECT_GE(size_t(st.st_blocks) * 512, size_t(st.st_size)) << name;
    }
    EXPECT_GE(locks, 1u);
}

TEST(LmdbEnv, WriterJoinsReadersOfTheSameFile) {
    TempDir dir;
    const std::string path = dir.file("Join");
    {
        TestTable t;
        ASSERT_EQ(t.Create(path, TTableAccessWrite), 0);
        for (uint32_t id = 1; id <= 100; ++id) ASSERT_EQ(Add(t, id), 0);
    }
    RecStore::EnvRegistry::Forget(path + ".dat");
    // The readers come first and hold the file read only.
    TestTable reader, indexReader;
    ASSERT_EQ(reader.Open(path, TTableAccessRead), 0);
    ASSERT_EQ(indexReader.Open(path, TTableAccessRead), 0);
    TestTableCursor walk = reader.Scan(TCursorForward);
    TestTableCursor byGroup = indexReader.ScanBy(1, TCursorForward);
    for (int i = 0; i < 10; ++i) {
        walk++;
        byGroup++;
    }
    ASSERT_EQ(walk.GetId(), 11u);
    // A writer joins them and grows the file far past what they mapped.
    TestTable writer;
    ASSERT_EQ(writer.Open(path, TTableAccessWrite), 0);
    for (uint32_t id = 101; id <= 20000; ++id) ASSERT_EQ(Add(writer, id, 1000), 0);
    // The readers' walks go on, into the records added meanwhile.
    uint32_t walked = 11;
    for (walk++; walk.IsOK(); walk++) EXPECT_EQ(walk.GetId(), ++walked);
    EXPECT_EQ(walked, 20000u);
    uint32_t indexed = 11;
    for (byGroup++; byGroup.IsOK(); byGroup++) ++indexed;
    EXPECT_EQ(indexed, 20000u);
    EXPECT_EQ(reader.SearchById(19999, TTableEqual).GetName(), std::string(1000, char('a' + 19999 % 26)));
    TestTable late;
    ASSERT_EQ(late.Open(path, TTableAccessRead), 0);
    EXPECT_EQ(late.GetRecordCount(), 20000u);
    ASSERT_EQ(writer.Close(), 0);
    EXPECT_EQ(Count(reader), 20000u);
}

TEST(LmdbEnv, FileThatCannotGrowFailsTheAddNotTheProcess) {
    TempDir dir;
    const std::string path = dir.file("Full");
    {
        TestTable t;
        ASSERT_EQ(t.Create(path, TTableAccessWrite), 0);
        ASSERT_EQ(Add(t, 1), 0);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file size limit stands for a full disk: growing the file fails.
        ::close(fds[0]);
        TestTable t;
        if (t.Open(path, TTableAccessWrite) != 0) _exit(2);
        ::signal(SIGXFSZ, SIG_IGN);
        struct stat st {};
        ::stat((path + ".dat").c_str(), &st);
        struct rlimit limit {rlim_t(st.st_size) + (rlim_t(4) << 20), rlim_t(st.st_size) + (rlim_t(4) << 20)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        uint32_t id = 1;
        int rc = 0;
        while (id < 100000 && (rc = Add(t, id + 1, 2000)) == 0) {
            ++id;
            if (::write(fds[1], &id, sizeof id) != sizeof id) _exit(4);
        }
        _exit(rc == TTableIoError ? 0 : 5);
    }
    ::close(fds[1]);
    uint32_t id = 0, last = 1;
    while (::read(fds[0], &id, sizeof id) == sizeof id) last = id;
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(last, 1u);
    EXPECT_LT(last, 100000u);
    // Every add that returned is there.
    TestTable t;
    ASSERT_EQ(t.Open(path, TTableAccessWrite), 0);
    EXPECT_EQ(Count(t), last);
    EXPECT_EQ(Add(t, last + 1), 0);
}

}  // namespace
}  // namespace I2::Test
