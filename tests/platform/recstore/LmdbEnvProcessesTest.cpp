// The record store beside other processes: a forked child that inherited
// open handles, and other processes opening tables at the same time (the
// directories their opens make for a moment, in whatever pid namespace they
// run). A child's use of what it inherited never reaches its parent's
// reads, locks or files; one process's open never undoes another's, and
// what a killed one left is removed.
//
// Two LMDB calls are wrapped here (this program's definitions come first
// for the library's calls), so that a test can hold a thread inside one:
// a read inside its snapshot, or the writer inside its reset of an idle
// handle's snapshot. Unarmed, each passes straight through.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/recstore/CTreeIndex.h"
#include "platform/recstore/LmdbEnv.h"
#include "platform/recstore/TestTables.h"
#include "support/TestSupport.h"

namespace I2::Test {
namespace {

// The thread whose next call of a wrapped function waits, inside it, until
// released; what it waits in is published in g_held.
std::atomic<std::thread::id> g_holdCursorGet{};
std::atomic<std::thread::id> g_holdReset{};
std::atomic<std::thread::id> g_holdOpening{};  // through the store's own test hook
std::atomic<bool> g_held{false};
std::atomic<bool> g_release{false};

// Waits inside the wrapped call when `armed` names this thread (once).
void HoldIfArmed(std::atomic<std::thread::id>& armed) {
    std::thread::id me = std::this_thread::get_id();
    if (armed.load() != me || !armed.compare_exchange_strong(me, std::thread::id())) return;
    g_held = true;
    WaitFor([] { return g_release.load(); }, std::chrono::milliseconds(30000));
}

struct Arms {
    Arms() {
        g_held = false;
        g_release = false;
    }
    ~Arms() {
        g_holdCursorGet = std::thread::id();
        g_holdReset = std::thread::id();
        g_holdOpening = std::thread::id();
        g_release = true;
    }
};

int Add(TestTable& t, uint32_t id) {
    t.GetWriter()->SetValues(0, id, id % 7, 0, GuidOf(id), std::string(200, char('a' + id % 26)));
    return t.AddRecord();
}

int Rewrite(TestTable& t, uint32_t id, uint64_t serial) {
    TestTableCursor c = t.SearchById(id, TTableEqual);
    if (!c.IsOK()) return -1;
    c.SetSerial(serial);
    return c.UpdateRecord();
}

std::string KeyOf(uint32_t n) {
    std::string key(8, '\0');
    PutBE(reinterpret_cast<uint8_t*>(key.data()), n, 8);
    return key;
}

}  // namespace
}  // namespace I2::Test

extern "C" int mdb_cursor_get(MDB_cursor* cursor, MDB_val* key, MDB_val* data, MDB_cursor_op op) {
    static const auto real = reinterpret_cast<int (*)(MDB_cursor*, MDB_val*, MDB_val*, MDB_cursor_op)>(
        ::dlsym(RTLD_NEXT, "mdb_cursor_get"));
    I2::Test::HoldIfArmed(I2::Test::g_holdCursorGet);
    return real(cursor, key, data, op);
}

extern "C" void mdb_txn_reset(MDB_txn* txn) {
    static const auto real = reinterpret_cast<void (*)(MDB_txn*)>(::dlsym(RTLD_NEXT, "mdb_txn_reset"));
    I2::Test::HoldIfArmed(I2::Test::g_holdReset);
    real(txn);
}

namespace I2::Test {
namespace {

// A child that inherited a writer, a reader keeping its snapshot and a key
// index, and uses or closes them (as a child that exits through exit(), or
// cleans up before exec, does): what it can do fails as "in use", its
// closes return at once, and the parent goes on as if no child had run. Its
// reader, held inside the very snapshot the child's copy names, reads that
// snapshot while the writer rewrites the records many times over; the
// file's lock is still the parent's; every record and key reads back.
TEST(LmdbEnvProcesses, AChildsUseOfInheritedHandlesLeavesItsParentWhole) {
    Arms arms;
    TempDir dir;
    const std::string path = dir.file("Forked"), keys = dir.file("Keys.idx");
    TestTable writer, reader;
    ASSERT_EQ(writer.Create(path, TTableAccessWrite), 0);
    for (uint32_t id = 1; id <= 200; ++id) ASSERT_EQ(Add(writer, id), 0);
    ASSERT_EQ(reader.Open(path, TTableAccessRead), 0);
    CTreeIndex index, indexReader;
    ASSERT_FALSE(index.Create(keys, 8).IsError());
    for (uint32_t n = 1; n <= 50; ++n) {
        ASSERT_FALSE(index.InsertKey(KeyOf(n).data(), record_offset_t(uint64_t(n))).IsError());
    }
    ASSERT_FALSE(indexReader.Open(keys, 0).IsError());
    // Both readers keep their snapshots.
    ASSERT_EQ(reader.SearchById(1, TTableEqual).GetSerial(), 0u);
    record_offset_t found;
    ASSERT_FALSE(indexReader.Lookup(KeyOf(7).data(), nullptr, found, 0).IsError());
    ASSERT_EQ(found.low, 7u);

    const std::string child = RunInChild([&]() -> std::string {
        ::alarm(20);  // a close that hangs is the fault
        std::string out;
        const bool read = reader.SearchById(1, TTableEqual).IsOK();
        out += "read " + std::to_string(read ? 0 : reader.GetLastError().GetErrNo()) + "; ";
        out += "add " + std::to_string(Add(writer, 1000)) + "; ";
        out += "index read " + std::to_string(indexReader.Lookup(KeyOf(7).data(), nullptr, found, 0).GetErrNo()) + "; ";
        out += "index insert " +
               std::to_string(index.InsertKey(KeyOf(1000).data(), record_offset_t(uint64_t(1000))).GetErrNo()) + "; ";
        out += "closes " + std::to_string(reader.Close()) + " " + std::to_string(writer.Close()) + " " +
               std::to_string(indexReader.Close().GetErrNo()) + " " + std::to_string(index.Close().GetErrNo());
        return out;
    });
    const std::string inUse = std::to_string(TTableInUse);
    EXPECT_EQ(child, "read " + inUse + "; add " + inUse + "; index read " + inUse + "; index insert " + inUse +
                         "; closes 0 0 0 0");

    // The reader, held inside its snapshot while the writer rewrites.
    uint64_t serial = 99;
    int error = -1;
    std::thread held([&] {
        g_holdCursorGet = std::this_thread::get_id();
        TestTableCursor c = reader.SearchById(1, TTableEqual);
        serial = c.IsOK() ? c.GetSerial() : 99;
        error = reader.GetLastError().GetErrNo();
    });
    ASSERT_TRUE(WaitFor([] { return g_held.load(); }));
    for (uint64_t round = 1; round <= 10; ++round) {
        for (uint32_t id = 1; id <= 200; ++id) ASSERT_EQ(Rewrite(writer, id, round), 0);
    }
    g_release = true;
    held.join();
    EXPECT_EQ(serial, 0u) << "error " << error;
    EXPECT_EQ(reader.SearchById(1, TTableEqual).GetSerial(), 10u);
    EXPECT_EQ(reader.GetRecordCount(), 200u);
    ASSERT_FALSE(indexReader.Lookup(KeyOf(7).data(), nullptr, found, 0).IsError());
    EXPECT_EQ(found.low, 7u);
    ASSERT_FALSE(index.Lookup(KeyOf(1000).data(), nullptr, found, 0).IsError());
    EXPECT_FALSE(found.isValid()) << "the child's insert reached the file";

    // The file's lock is still held: another process cannot open it to write.
    const std::string other = RunInChild([&]() -> std::string {
        TestTable t;
        return std::to_string(t.Open(path, TTableAccessWrite));
    });
    EXPECT_EQ(other, inUse);
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_EQ(reader.Close(), 0);
}

// A fork while the writer lets go of an idle handle's snapshot: the child's
// copy of that handle is in the middle of being let go, by a thread the
// child does not have. Its close returns at once.
TEST(LmdbEnvProcesses, AChildForkedWhileTheWriterLetsGoOfASnapshotClosesAtOnce) {
    Arms arms;
    TempDir dir;
    const std::string path = dir.file("LetGo");
    TestTable writer, reader;
    ASSERT_EQ(writer.Create(path, TTableAccessWrite), 0);
    ASSERT_EQ(Add(writer, 1), 0);
    ASSERT_EQ(reader.Open(path, TTableAccessRead), 0);
    ASSERT_EQ(reader.SearchById(1, TTableEqual).GetId(), 1u);
    // Adds only: the writer's own handle keeps no snapshot, so the resets it
    // makes are those of idle handles.
    std::thread adding([&] {
        g_holdReset = std::this_thread::get_id();
        for (uint32_t id = 2; id <= 40; ++id) EXPECT_EQ(Add(writer, id), 0);
    });
    ASSERT_TRUE(WaitFor([] { return g_held.load(); }));
    const std::string child = RunInChild([&]() -> std::string {
        ::alarm(10);
        return "closed " + std::to_string(reader.Close());
    });
    g_release = true;
    adding.join();
    EXPECT_EQ(child, "closed 0");
    EXPECT_EQ(reader.SearchById(40, TTableEqual).GetId(), 40u);
    EXPECT_EQ(reader.GetRecordCount(), 40u);
}

// A child made without fork()'s handlers, by _Fork() (as in a signal
// handler) or by the clone system call itself, is told from its parent all
// the same, and so is one in a new pid namespace of a host that is pid 1 of
// its own (a container's first process), where both are pid 1: a table the
// child creates is its own to write, and the handle it inherited, one
// keeping its snapshot, is its parent's, which its read and close leave
// alone. The parent then renews that very snapshot. What both saw comes
// back as one line, so that it can come from a host in a namespace.
std::string ParentAndChild(ChildBy by) {
    TempDir dir;
    const std::string path = dir.file("Parents"), own = dir.file("Childs");
    TestTable writer, reader;
    if (writer.Create(path, TTableAccessWrite) != 0) return "no table";
    for (uint32_t id = 1; id <= 20; ++id) {
        if (Add(writer, id) != 0) return "no add";
    }
    if (reader.Open(path, TTableAccessRead) != 0 || reader.SearchById(1, TTableEqual).GetSerial() != 0) {
        return "no read";  // the reader now keeps its snapshot
    }
    std::string out = RunInChild(
        [&]() -> std::string {
            std::string seen;
            const bool read = reader.SearchById(1, TTableEqual).IsOK();
            seen += "inherited read " + std::to_string(read ? 0 : reader.GetLastError().GetErrNo()) + "; ";
            TestTable mine;
            seen += "create " + std::to_string(mine.Create(own, TTableAccessWrite)) + "; ";
            seen += "add " + std::to_string(Add(mine, 7)) + "; ";
            seen += "read " + std::to_string(mine.SearchById(7, TTableEqual).GetId()) + "; ";
            seen += "closes " + std::to_string(mine.Close()) + " " + std::to_string(reader.Close());
            return seen;
        },
        by);

    // A commit, and the reader renews first: no other handle's begin has
    // taken the slot in the meantime.
    if (Add(writer, 21) != 0) return out + " | no add";
    const uint32_t renewed = reader.SearchById(21, TTableEqual).GetId();
    out += " | parent reads " + std::to_string(renewed);
    if (renewed != 21) out += " (error " + std::to_string(reader.GetLastError().GetErrNo()) + ")";
    out += ", counts " + std::to_string(reader.GetRecordCount());
    TestTable mine;
    out += "; child's table opens " + std::to_string(mine.Open(own, TTableAccessRead));
    out += ", reads " + std::to_string(mine.SearchById(7, TTableEqual).GetId());
    return out;
}

TEST(LmdbEnvProcesses, AChildIsToldFromItsParentHoweverItWasMade) {
    const std::string expected = "inherited read " + std::to_string(TTableInUse) +
                                 "; create 0; add 0; read 7; closes 0 0 | parent reads 21, counts 21; "
                                 "child's table opens 0, reads 7";
    for (const auto& c : kEveryChildBy) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParentAndChild(c.by), expected);
    }

    SCOPED_TRACE("the clone system call into a new pid namespace, from a host that is pid 1");
    std::string out, refused;
    if (!RunAsPidOne([] { return "pid " + std::to_string(::getpid()) + ": " + ParentAndChild(ChildBy::kRawCloneNewPid); },
                     out, refused)) {
        GTEST_SKIP() << "this machine makes no pid namespace here (" << refused << ")";
    }
    EXPECT_EQ(out, "pid 1: " + expected);
}

// A child made while another thread of its parent is inside the registry
// of open files, in the middle of a writable open (and so holding the
// registry's lock), creates, writes and reads a table of its own at once:
// the registry and its lock are the process's own, and a child starts with
// its own, however it was made.
TEST(LmdbEnvProcesses, AChildsFirstOpenWaitsOnNoThreadOfItsParent) {
    RecStore::Testing::SetHook([](RecStore::Testing::Point point) {
        if (point == RecStore::Testing::Point::kOpening) HoldIfArmed(g_holdOpening);
        return 0;
    });
    for (const auto& c : kEveryChildBy) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Arms arms;
        std::thread opener([&] {
            g_holdOpening = std::this_thread::get_id();
            TestTable parents;
            (void)parents.Create(dir.file("Parents"), TTableAccessWrite);
        });
        ASSERT_TRUE(WaitFor([] { return g_held.load(); }));
        const std::string child = RunInChild(
            [&]() -> std::string {
                TestTable mine;
                std::string out = "create " + std::to_string(mine.Create(dir.file("Childs"), TTableAccessWrite));
                out += "; add " + std::to_string(Add(mine, 7));
                out += "; read " + std::to_string(mine.SearchById(7, TTableEqual).GetId());
                return out + "; close " + std::to_string(mine.Close());
            },
            c.by, 10);
        g_release = true;
        opener.join();
        EXPECT_EQ(child, "create 0; add 0; read 7; close 0");
    }
    RecStore::Testing::SetHook(nullptr);
}

// A forked child that waits until its pipe closes, holding copies of the
// parent's descriptors meanwhile.
struct WaitingChild {
    pid_t pid = -1;
    int go = -1;

    WaitingChild() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[1]);
            ::alarm(30);
            char byte;
            (void)::read(fds[0], &byte, 1);
            _exit(0);
        }
        ::close(fds[0]);
        go = fds[1];
    }
    ~WaitingChild() {
        if (go >= 0) ::close(go);
        if (pid > 0) (void)::waitpid(pid, nullptr, 0);
    }
};

// A file whose sync failed is not kept open idle: its last close drops it.
// Its lock goes with it, although a forked child still holds a copy of the
// descriptor it was taken through (a lock belongs to what the descriptors
// share): the parent opens the file again at once, while the child lives.
TEST(LmdbEnvProcesses, ADroppedFilesLockDoesNotLiveOnInAChild) {
    TempDir dir;
    const std::string path = dir.file("Dropped");
    TestTable t;
    ASSERT_EQ(t.Create(path, TTableAccessWrite), 0);
    ASSERT_EQ(Add(t, 1), 0);
    WaitingChild child;
    ASSERT_GT(child.pid, 0);
    RecStore::Testing::SetHook(
        [](RecStore::Testing::Point point) { return point == RecStore::Testing::Point::kSync ? EIO : 0; });
    EXPECT_EQ(t.Close(), TTableIoError);
    RecStore::Testing::SetHook(nullptr);
    TestTable again;
    ASSERT_EQ(again.Open(path, TTableAccessWrite), 0);
    EXPECT_EQ(again.SearchById(1, TTableEqual).GetId(), 1u);
    EXPECT_EQ(again.Close(), 0);
}

// The opening directories of this user's processes that exist now.
std::set<std::string> OpeningDirectories() {
    std::set<std::string> found;
    for (const char* root : {"/dev/shm", "/tmp"}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("i2index-opening.", 0) == 0) found.insert(entry.path().string());
        }
    }
    return found;
}

// The opening directory of process `pid`, or "".
std::string OpeningDirectoryOf(pid_t pid) {
    for (const std::string& d : OpeningDirectories()) {
        if (d.find("/i2index-opening." + std::to_string(pid) + ".") != std::string::npos) return d;
    }
    return "";
}

int g_stoppedFd = -1, g_goFd = -1;

// A child stopped inside the open of a writable table (its names made,
// LMDB not yet given them), until Go(): then it finishes the open and ends,
// 0 when the open succeeded.
struct StoppedOpener {
    pid_t pid = -1;
    int go = -1;

    explicit StoppedOpener(const std::string& path) {
        int there[2], cont[2];
        if (::pipe(there) != 0 || ::pipe(cont) != 0) return;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(there[0]);
            ::close(cont[1]);
            g_stoppedFd = there[1];
            g_goFd = cont[0];
            ::alarm(60);
            RecStore::Testing::SetHook([](RecStore::Testing::Point point) {
                if (point == RecStore::Testing::Point::kOpening) {
                    const char byte = 1;
                    (void)::write(g_stoppedFd, &byte, 1);
                    char go = 0;
                    (void)::read(g_goFd, &go, 1);
                }
                return 0;
            });
            TestTable t;
            _exit(t.Create(path, TTableAccessWrite) == 0 ? 0 : 1);
        }
        ::close(there[1]);
        ::close(cont[0]);
        char byte = 0;
        if (child > 0 && ::read(there[0], &byte, 1) == 1) {
            pid = child;
            go = cont[1];
        } else {
            ::close(cont[1]);
        }
        ::close(there[0]);
    }
    // Lets the open go on; its result (-1: lost).
    int Go() {
        ::close(go);
        go = -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Kill() {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~StoppedOpener() {
        if (pid > 0) Kill();
        if (go >= 0) ::close(go);
    }
};

// This program run again as the next writer by the test below: it opens a
// table for writing and ends, before any test runs.
const bool g_nextWriter = [] {
    const char* path = ::getenv("I2_TEST_NEXT_WRITER");
    if (path == nullptr) return false;
    TestTable t;
    _exit(t.Create(path, TTableAccessWrite) == 0 ? 0 : 1);
}();

// Runs the next writer, a new program (this process may have opened tables
// before, and sweeps only at its first open and every few minutes), in a pid
// namespace of its own when asked: "" once it succeeded.
std::string RunNextWriter(const std::string& path, bool ownPidNamespace) {
    return RunInChild([&]() -> std::string {
        ::setenv("I2_TEST_NEXT_WRITER", path.c_str(), 1);
        if (ownPidNamespace && ::unshare(CLONE_NEWPID) != 0) {
            return "skip: this process cannot make a pid namespace of its own";
        }
        // The namespace is its children's: the writer runs in a child.
        const pid_t writer = ::fork();
        if (writer == 0) {
            const char* argv[] = {"/proc/self/exe", nullptr};
            ::execv(argv[0], const_cast<char* const*>(argv));
            _exit(3);
        }
        int status = 0;
        if (writer < 0 || ::waitpid(writer, &status, 0) != writer) return "no writer";
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the next writer failed";
    });
}

// The next process that opens a table for writing removes the directories of
// openers that were killed inside their open, and none of one that is still
// inside it, whatever pid namespace either runs in: what tells is the lock
// the opener holds on its lock file, not its process id (which in another
// namespace is another one, and which a dead opener's may have passed to a
// live process). The opener left alone then opens its table. A directory
// of the store's earlier form, which its live opener does not lock, is left
// to the processes that make that form.
TEST(LmdbEnvProcesses, TheNextWriterRemovesWhatKilledOpenersLeftAndNothingOfALiveOne) {
    struct Case {
        const char* name;
        bool ownPidNamespace;  // the next writer's
        bool pidReused;        // the killed opener's directory names a running process
    };
    const Case cases[] = {
        {"same pid namespace", false, false},
        {"the killed opener's process id in use again", false, true},
        {"the next writer in a pid namespace of its own", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        StoppedOpener killed(dir.file("Killed")), running(dir.file("Running"));
        ASSERT_GT(killed.pid, 0);
        ASSERT_GT(running.pid, 0);
        std::string killedDir = OpeningDirectoryOf(killed.pid);
        const std::string runningDir = OpeningDirectoryOf(running.pid);
        ASSERT_NE(killedDir, "");
        ASSERT_NE(runningDir, "");
        killed.Kill();
        if (c.pidReused) {
            // As if the dead opener's id had gone to this process.
            const std::string renamed = killedDir.substr(0, killedDir.rfind('/')) + "/i2index-opening." +
                                        std::to_string(::getpid()) + killedDir.substr(killedDir.rfind('.'));
            ASSERT_EQ(::rename(killedDir.c_str(), renamed.c_str()), 0);
            killedDir = renamed;
        }
        const std::string earlier = killedDir.substr(0, killedDir.rfind('/')) + "/i2index-open." +
                                    std::to_string(running.pid) + ".earlier";
        std::filesystem::create_directory(earlier);
        { std::ofstream(earlier + "/table-lock") << "unlocked"; }
        const std::string out = RunNextWriter(dir.file("Next"), c.ownPidNamespace);
        EXPECT_TRUE(std::filesystem::exists(earlier + "/table-lock")) << earlier;
        std::error_code ec;
        std::filesystem::remove_all(earlier, ec);
        if (out.rfind("skip:", 0) == 0) {
            std::filesystem::remove_all(killedDir, ec);
            GTEST_SKIP() << out;
        }
        EXPECT_EQ(out, "");
        EXPECT_FALSE(std::filesystem::exists(killedDir)) << killedDir;
        EXPECT_TRUE(std::filesystem::exists(runningDir)) << runningDir;
        EXPECT_EQ(running.Go(), 0) << "the open left alone failed";
        EXPECT_FALSE(std::filesystem::exists(runningDir)) << runningDir;
    }
}

}  // namespace
}  // namespace I2::Test
