// A child process adds records and reports each acknowledged one; the parent
// kills it with SIGKILL at random points, reopens the table, and checks that
// every acknowledged record is there and that every index agrees with the
// records. Likewise with several threads of the child adding at once (their
// adds share transactions), and for a bulk load killed before its rebuild.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/recstore/TestTables.h"
#include "support/TestSupport.h"

namespace I2::Test {
namespace {

// The child: adds records with ids from `first` on, writing each id to `out`
// once AddRecord has returned. Never returns.
[[noreturn]] void AddUntilKilled(const std::string& path, uint32_t first, int out) {
    TestTable t;
    if (t.Open(path, TTableAccessWrite) != 0) _exit(2);
    for (uint32_t id = first;; ++id) {
        t.GetWriter()->SetValues(1, id, id % 13, id, GuidOf(id), std::string(id % 50, 'r'));
        if (t.AddRecord() != 0) _exit(3);
        // Every tenth record also updates an older one, moving its keys.
        if (id % 10 == 0) {
            TestTableCursor c = t.SearchById(id - 5, 0);
            if (c.IsOK()) {
                c.SetGroup(c.GetGroup() + 100);
                c.SetSerial(c.GetSerial() + 1);
                if (c.UpdateRecord() != 0) _exit(4);
            }
        }
        if (write(out, &id, sizeof id) != sizeof id) _exit(5);
    }
}

// Forks a child running `child` (given the write end of a pipe; it never
// returns) that reports values of type T through the pipe, passes each
// report to `seen`, and kills the child with SIGKILL once `wanted` have come:
// it is then somewhere inside its next operation. Reports sent before the
// kill landed are passed on too.
template <typename T>
void RunUntilKilled(const std::function<void(int)>& child, uint32_t wanted, const std::function<void(T)>& seen) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        child(pipeFds[1]);
        _exit(6);
    }
    close(pipeFds[1]);
    T value {};
    for (uint32_t got = 0; got < wanted && read(pipeFds[0], &value, sizeof value) == sizeof value; ++got) seen(value);
    kill(pid, SIGKILL);
    while (read(pipeFds[0], &value, sizeof value) == sizeof value) seen(value);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child failed with " << WEXITSTATUS(status);
}

// The child of the threaded case: `threads` threads, each with a table
// object of its own, add records with ids first + w, first + w + threads,
// ..., each writing the id to `out` once AddRecord has returned. Never
// returns.
[[noreturn]] void AddInThreadsUntilKilled(const std::string& path, uint32_t first, uint32_t threads, int out) {
    std::vector<std::thread> workers;
    for (uint32_t w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            TestTable t;
            if (t.Open(path, TTableAccessWrite) != 0) _exit(2);
            for (uint32_t id = first + w;; id += threads) {
                t.GetWriter()->SetValues(1, id, id % 13, id, GuidOf(id), std::string(id % 50, 'r'));
                if (t.AddRecord() != 0) _exit(3);
                if (write(out, &id, sizeof id) != sizeof id) _exit(5);
            }
        });
    }
    for (std::thread& w : workers) w.join();
    _exit(6);
}

// Every acknowledged record is in the table at `path`, every record is whole,
// and every index finds each record under its own keys and holds nothing else.
void ExpectAcknowledgedAndIndexesAgree(const std::string& path, const std::set<uint32_t>& acknowledged) {
    TestTable t;
    ASSERT_EQ(t.Open(path, TTableAccessRead), 0);
    uint64_t count = t.GetRecordCount();
    EXPECT_GE(count, acknowledged.size());
    std::set<uint32_t> stored;
    for (TestTableCursor c = t.Scan(TCursorForward); c.IsOK(); c++) {
        uint32_t id = c.GetId();
        stored.insert(id);
        uint32_t group = c.GetGroup();
        uint64_t serial = c.GetSerial();
        EXPECT_EQ(c.GetName(), std::string(id % 50, 'r'));
        // Each index finds this very record under the record's own keys.
        EXPECT_EQ(t.SearchByGuid(GuidOf(id), 0).GetId(), id);
        TestTableCursor g = t.SearchByGroupSerial(group, serial, 0);
        bool found = false;
        for (; g.IsOK() && g.GetGroup() == group && g.GetSerial() == serial; g++) found = found || g.GetId() == id;
        EXPECT_TRUE(found) << id;
        c.Validate(true);
    }
    EXPECT_EQ(stored.size(), count);
    for (uint32_t id : acknowledged) EXPECT_TRUE(stored.count(id)) << "lost acknowledged record " << id;
    // No index holds an entry without a record.
    for (int index = 0; index < 3; ++index) EXPECT_EQ(IndexEntries(t, index), count) << "index " << index;
}

TEST(CTreeTableBaseCrash, KilledWritersLoseNothingAcknowledged) {
    TempDir dir;
    std::string path = dir.file("Crash");
    {
        TestTable t;
        ASSERT_EQ(t.Create(path, TTableAccessWrite), 0);
    }
    std::mt19937 random(12345);
    std::set<uint32_t> acknowledged;
    uint32_t next = 1;
    for (int round = 0; round < 6; ++round) {
        // Kill after a random number of acknowledgements.
        RunUntilKilled<uint32_t>([&](int out) { AddUntilKilled(path, next, out); }, 20 + random() % 300,
                                 [&](uint32_t id) {
                                     acknowledged.insert(id);
                                     next = id + 1;
                                 });
        next += 1;  // the add the kill interrupted may have committed
    }
    ExpectAcknowledgedAndIndexesAgree(path, acknowledged);
}

TEST(CTreeTableBaseCrash, KilledWritersInThreadsLoseNothingAcknowledged) {
    TempDir dir;
    std::string path = dir.file("Crash");
    {
        TestTable t;
        ASSERT_EQ(t.Create(path, TTableAccessWrite), 0);
    }
    constexpr uint32_t kThreads = 4;
    std::mt19937 random(6789);
    std::set<uint32_t> acknowledged;
    uint32_t next = 1;
    for (int round = 0; round < 5; ++round) {
        uint32_t highest = next;
        RunUntilKilled<uint32_t>([&](int out) { AddInThreadsUntilKilled(path, next, kThreads, out); },
                                 50 + random() % 600, [&](uint32_t id) {
                                     acknowledged.insert(id);
                                     highest = std::max(highest, id);
                                 });
        // Each thread's interrupted add may have committed, one step past
        // its last acknowledged one.
        next = highest + kThreads + 1;
    }
    ExpectAcknowledgedAndIndexesAgree(path, acknowledged);
}

// The child of a bulk load: adds records with ids from `first` on with
// indexing suspended and, each time a batch is written (a count writes the
// waiting adds), reports how many records the table holds. Never returns;
// the rebuild never runs.
[[noreturn]] void BulkLoadUntilKilled(const std::string& path, uint32_t first, int out) {
    TestTable t;
    if (t.Open(path, TTableAccessWrite) != 0 || t.SuspendIndexing() != 0) _exit(2);
    for (uint32_t id = first;; ++id) {
        t.GetWriter()->SetValues(1, id, id % 13, id, GuidOf(id), std::string(id % 50, 'b'));
        if (t.AddRecord() != 0) _exit(3);
        if (id % 500 == 0) {
            uint64_t count = t.GetRecordCount();
            if (count == ~uint64_t(0)) _exit(4);
            if (write(out, &count, sizeof count) != sizeof count) _exit(5);
        }
    }
}

// Every record of the table is ids 1..count in order, and every index finds
// each of them under its own keys and holds nothing else.
void ExpectWholeTable(TestTable& t, uint64_t count) {
    EXPECT_EQ(t.GetRecordCount(), count);
    uint32_t expected = 1;
    for (TestTableCursor c = t.Scan(TCursorForward); c.IsOK(); c++, ++expected) {
        ASSERT_EQ(c.GetId(), expected);
        EXPECT_EQ(c.GetName(), std::string(expected % 50, 'b'));
    }
    EXPECT_EQ(expected, count + 1);
    for (uint32_t id = 1; id <= count; id += 97) {
        EXPECT_EQ(t.SearchById(id, 0).GetId(), id);
        EXPECT_EQ(t.SearchByGuid(GuidOf(id), 0).GetId(), id);
        EXPECT_EQ(t.SearchByGroupSerial(id % 13, id, 0).GetId(), id);
    }
    for (int index = 0; index < 3; ++index) EXPECT_EQ(IndexEntries(t, index), count) << "index " << index;
}

TEST(CTreeTableBaseCrash, KilledBulkLoadIsRebuiltByTheNextWritingOpen) {
    TempDir dir;
    std::string path = dir.file("Bulk");
    {
        TestTable t;
        ASSERT_EQ(t.Create(path, TTableAccessWrite), 0);
    }
    std::mt19937 random(4242);
    uint64_t reported = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The first round loads an empty table, the later ones add to records.
        RunUntilKilled<uint64_t>([&](int out) { BulkLoadUntilKilled(path, uint32_t(reported + 1), out); },
                                 1 + random() % 4, [&](uint64_t count) { reported = count; });
        ASSERT_GT(reported, 0u);

        TestTable t;
        // Read modes cannot rebuild: the table stays refused until a writer opens it.
        EXPECT_EQ(t.Open(path, TTableAccessRead), TTableFileDamaged);
        ASSERT_EQ(t.Open(path, TTableAccessWrite), 0) << t.GetLastError().AsString();
        // Records written by a batch the kill interrupted may be there too.
        const uint64_t stored = t.GetRecordCount();
        EXPECT_GE(stored, reported);
        reported = stored;
        ExpectWholeTable(t, reported);
        ASSERT_EQ(t.Close(), 0);
        ASSERT_EQ(t.Open(path, TTableAccessRead), 0);
        ExpectWholeTable(t, reported);
        ASSERT_EQ(t.Close(), 0);
    }
}

}  // namespace
}  // namespace I2::Test
