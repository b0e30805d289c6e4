// A child process adds records and reports each acknowledged one; the parent
// kills it with SIGKILL at random points, reopens the table, and checks that
// every acknowledged record is there and that every index agrees with the
// records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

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
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            AddUntilKilled(path, next, pipeFds[1]);
        }
        close(pipeFds[1]);
        // Kill after a random number of acknowledgements: the child is then
        // somewhere inside its next add or update.
        uint32_t wanted = 20 + random() % 300, got = 0, id = 0;
        while (got < wanted && read(pipeFds[0], &id, sizeof id) == sizeof id) {
            acknowledged.insert(id);
            next = id + 1;
            ++got;
        }
        kill(child, SIGKILL);
        while (read(pipeFds[0], &id, sizeof id) == sizeof id) {  // acknowledged before the kill landed
            acknowledged.insert(id);
            next = id + 1;
        }
        close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child failed with " << WEXITSTATUS(status);
        next += 1;  // the add the kill interrupted may have committed
    }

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
    for (int index = 0; index < 3; ++index) {
        uint64_t entries = 0;
        for (TestTableCursor c = t.ScanBy(index, TCursorForward); c.IsOK(); c++) ++entries;
        EXPECT_EQ(entries, count) << "index " << index;
    }
}

}  // namespace
}  // namespace I2::Test
