// The directory-tree cache file: exact layout, round trip, and what a load
// does with expired, damaged and short files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "CTreeDatabase/DirTreeCache.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// Fixed time for every test; trees stamped with it count as fresh.
constexpr time_t kNow = 1'700'000'000;
// Atomic so the cache can read the clock from any thread while a test sets it.
std::atomic<time_t> g_now{kNow};
time_t TestClock() { return g_now.load(); }

// Builds file images field by field, in native order, as the layout says.
class Bytes {
public:
    // Appends the characters without any terminator.
    Bytes& Text(const std::string& s) {
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        return *this;
    }
    template <class T>
    Bytes& Int(T value) {
        const char* p = reinterpret_cast<const char*>(&value);
        m_bytes.insert(m_bytes.end(), p, p + sizeof value);
        return *this;
    }
    Bytes& Header(uint64_t lastVersionId, uint32_t trees) {
        // A 32-character marker followed by an 8-byte last version id and a 4-byte tree count: 44
        // bytes.
        return Text("2b3ca3e7-3076-4b14-a212-dcd6680b").Int(lastVersionId).Int(trees);
    }
    // 16 bytes per tree: 4-byte image, 8-byte stamp, 4-byte record count.
    Bytes& Tree(uint32_t image, int64_t touched, uint32_t records) { return Int(image).Int(touched).Int(records); }
    // 18 bytes per record: two 4-byte ids, an 8-byte size and two one-byte flags.
    Bytes& Record(uint32_t node, uint32_t parent, int64_t size, char bringIn, char revive) {
        return Int(node).Int(parent).Int(size).Int(bringIn).Int(revive);
    }
    // A 32-character closing marker.
    Bytes& Footer() { return Text("ba55e75f-8654-420f-805b-c105bb41"); }
    const std::vector<char>& Get() const { return m_bytes; }

private:
    std::vector<char> m_bytes;
};

// Writes past `bytes` of any file fail with EFBIG while it lives.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored so that a write past the limit fails with EFBIG instead of ending the
    // process; only the soft limit is lowered.
    explicit FileSizeLimit(rlim_t bytes) {
        m_handler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        struct rlimit limit = m_old;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    // Puts back the old limit and handler, so later tests can write freely.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        signal(SIGXFSZ, m_handler);
    }

private:
    struct rlimit m_old {};
    sighandler_t m_handler;
};

class DirTreeCacheFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the clock in use before the test, so TearDown can put it back.
        m_previous = DirTree::SetClock(&TestClock);
        // Resets the time in case an earlier test changed it.
        g_now = kNow;
        // Damaged loads log at level 0; keep those lines out of the test output.
        ASSERT_FALSE(EvDebug::SetLogFile(m_logDir.file("log.txt")).IsError());
    }
    void TearDown() override {
        DirTree::SetClock(m_previous);
        (void)EvDebug::SetLogFile("");
    }
    std::string LogText() const {
        std::ifstream in(m_logDir.file("log.txt"));
        // Whole log file as text; empty if it does not exist.
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    // The cache file name inside the test directory, as Serialize writes it and UnSerialize reads
    // it.
    std::string CacheFile() const { return m_dir.file("dirTreeCache"); }
    std::vector<char> ReadCacheFile() const {
        std::ifstream in(CacheFile(), std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }
    // Truncates, so a shorter image fully replaces an earlier one.
    void WriteCacheFile(const std::vector<char>& bytes) const {
        std::ofstream out(CacheFile(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    bool CacheFileExists() const { return std::filesystem::exists(CacheFile()); }

    // Image 9: records 2 (parent 0) and 5 (parent 2), +40 from 5 with
    // bring-in, +2 from 2 with revive.
    void FillExample(DirTreeCache& cache) {
        // The node arguments go in as image, node, parent; the last argument is true each time.
        ASSERT_FALSE(cache.AddNode(9, 2, 0, true).IsError());
        ASSERT_FALSE(cache.AddNode(9, 5, 2, true).IsError());
        ASSERT_FALSE(cache.PropagateToParent(9, 5, PropagateToParentProps_t(40, true, false)).IsError());
        ASSERT_FALSE(cache.PropagateToParent(9, 2, PropagateToParentProps_t(2, false, true)).IsError());
    }
    // 44 header + 16 tree + 2 × 18 records + 32 footer = 128 bytes. Record 2 is 42 because it gets
    // its own 2 plus 40 from record 5; it carries both flags, bring-in from record 5 and revive
    // from its own propagation.
    std::vector<char> ExampleBytes(uint64_t lastVersionId) const {
        return Bytes()
            .Header(lastVersionId, 1)
            .Tree(9, kNow, 2)
            .Record(2, 0, 42, '1', '1')
            .Record(5, 2, 40, '1', '0')
            .Footer()
            .Get();
    }

    I2::Test::TempDir m_dir;
    I2::Test::TempDir m_logDir;
    DirTree::Clock m_previous = nullptr;
};

TEST_F(DirTreeCacheFileTest, WritesTheExactLayoutAndLoadsItBack) {
    DirTreeCache cache;
    FillExample(cache);
    ASSERT_FALSE(cache.Serialize(m_dir.path(), 0x0102030405060708ull).IsError());
    std::vector<char> bytes = ReadCacheFile();
    EXPECT_EQ(bytes.size(), 128u);
    EXPECT_EQ(bytes, ExampleBytes(0x0102030405060708ull));
    // Written privately, and no temporary file stays behind.
    struct stat st{};
    ASSERT_EQ(stat(CacheFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the cache file is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.path()), {}), 1);

    DirTreeCache loaded;
    ASSERT_FALSE(loaded.UnSerialize(m_dir.path()).IsError());
    // A normal load deletes the file once it has been read.
    EXPECT_FALSE(CacheFileExists());
    EXPECT_EQ(loaded.GetLastSeenVersionId(), 0x0102030405060708ull);
    DirTree* tree = nullptr;
    ASSERT_FALSE(loaded.GetTree(9, tree, false).IsError());
    EXPECT_EQ(tree->GetNumRecords(), 2u);
    EXPECT_EQ(loaded.GetParentNodeId(9, 5), 2u);
    EXPECT_EQ(loaded.GetParentNodeId(9, 2), 0u);
    EXPECT_EQ(loaded.GetSize(9, 2), 42);
    EXPECT_EQ(loaded.GetSize(9, 5), 40);
    EXPECT_TRUE(tree->FindDirTreeRecordUnSafe(5)->ShouldBringInImage());
    EXPECT_FALSE(tree->FindDirTreeRecordUnSafe(5)->ShouldReviveIfDeleted());
    EXPECT_TRUE(tree->FindDirTreeRecordUnSafe(2)->ShouldReviveIfDeleted());
    // Links are rebuilt by the next propagation.
    ASSERT_FALSE(loaded.PropagateToParent(9, 5, PropagateToParentProps_t(1, false, false)).IsError());
    EXPECT_EQ(loaded.GetSize(9, 2), 43);

    // The file served its one load.
    DirTreeCache again;
    CKoError err = again.UnSerialize(m_dir.path());
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrNo(), ENOENT);
}

// Once every tree has gone (committed, removed), a file of an earlier flush
// must not bring them back at the next load.
TEST_F(DirTreeCacheFileTest, EmptyCacheRemovesAnEarlierFile) {
    DirTreeCache empty;
    std::string sub = m_dir.file("runtime");
    // An empty cache writes no file and does not create a missing directory.
    ASSERT_FALSE(empty.Serialize(sub, 5).IsError());
    EXPECT_FALSE(std::filesystem::exists(sub));

    WriteCacheFile(ExampleBytes(77));
    // An empty cache also deletes a file left by an earlier flush.
    ASSERT_FALSE(empty.Serialize(m_dir.path(), 5).IsError());
    EXPECT_FALSE(CacheFileExists());

    DirTreeCache cache;
    FillExample(cache);
    ASSERT_FALSE(cache.Serialize(m_dir.path(), 6).IsError());
    ASSERT_FALSE(cache.RemoveTreeFromCache(9).IsError());
    ASSERT_FALSE(cache.Serialize(m_dir.path(), 7).IsError());
    EXPECT_FALSE(CacheFileExists());
}

// A reader that must write nothing loads the file and leaves it, whatever it
// held.
TEST_F(DirTreeCacheFileTest, LoadCanKeepTheFile) {
    WriteCacheFile(ExampleBytes(77));
    for (int round = 0; round < 2; ++round) {
        DirTreeCache cache;
        // The true argument keeps the file: it reads the same before and after each of two loads.
        ASSERT_FALSE(cache.UnSerialize(m_dir.path(), true).IsError());
        EXPECT_EQ(cache.GetLastSeenVersionId(), 77u);
        EXPECT_EQ(cache.GetSize(9, 2), 42);
        EXPECT_EQ(ReadCacheFile(), ExampleBytes(77));
    }
    std::vector<char> damaged = ExampleBytes(77);
    // Even a damaged file is left alone when kept, while the cache stays empty.
    damaged.back() = 'X';
    WriteCacheFile(damaged);
    DirTreeCache cache;
    ASSERT_FALSE(cache.UnSerialize(m_dir.path(), true).IsError());
    EXPECT_FALSE(cache.NodeExists(9, 2));
    EXPECT_EQ(ReadCacheFile(), damaged);
}

TEST_F(DirTreeCacheFileTest, TreeWithoutRecordsRoundTrips) {
    DirTreeCache cache;
    DirTree* tree = nullptr;
    // The true argument creates tree 3 with no records.
    ASSERT_FALSE(cache.GetTree(3, tree, true).IsError());
    ASSERT_FALSE(cache.Serialize(m_dir.path(), 1).IsError());
    // Header, one 16-byte tree with a count of 0, and the footer, with no record bytes.
    EXPECT_EQ(ReadCacheFile(), Bytes().Header(1, 1).Tree(3, kNow, 0).Footer().Get());
    DirTreeCache loaded;
    ASSERT_FALSE(loaded.UnSerialize(m_dir.path()).IsError());
    ASSERT_FALSE(loaded.GetTree(3, tree, false).IsError());
    EXPECT_EQ(tree->GetNumRecords(), 0u);
}

TEST_F(DirTreeCacheFileTest, TreesOlderThanThreeDaysAreDroppedAtLoad) {
    // 259200 s is three days: tree 1 is one second past that and is dropped, tree 2 is exactly
    // three days old and kept, tree 3 is fresh.
    WriteCacheFile(Bytes()
                       .Header(8, 3)
                       .Tree(1, kNow - 259201, 1)
                       .Record(4, 0, 10, '0', '0')
                       .Tree(2, kNow - 259200, 1)
                       .Record(4, 0, 20, '0', '0')
                       .Tree(3, kNow, 1)
                       .Record(4, 0, 30, '0', '0')
                       .Footer()
                       .Get());
    DirTreeCache cache;
    ASSERT_FALSE(cache.UnSerialize(m_dir.path()).IsError());
    EXPECT_FALSE(cache.NodeExists(1, 4));
    EXPECT_TRUE(cache.NodeExists(2, 4));
    EXPECT_TRUE(cache.NodeExists(3, 4));
    EXPECT_EQ(cache.GetLastSeenVersionId(), 8u);
    // Tree 2 is past a day old: kept, but its sizes read as 0.
    EXPECT_EQ(cache.GetSize(4, nullptr), 30);
}

// Stamps come from the file: the extremes of the range must compare, not
// overflow (a far-future tree is kept, a far-past one dropped).
TEST_F(DirTreeCacheFileTest, ExtremeStampsCompareWithoutOverflow) {
    WriteCacheFile(Bytes()
                       .Header(8, 2)
                       .Tree(1, std::numeric_limits<int64_t>::max() - 2560, 1)
                       .Record(4, 0, 10, '0', '0')
                       .Tree(2, std::numeric_limits<int64_t>::min(), 1)
                       .Record(4, 0, 20, '0', '0')
                       .Footer()
                       .Get());
    DirTreeCache cache;
    ASSERT_FALSE(cache.UnSerialize(m_dir.path()).IsError());
    EXPECT_TRUE(cache.NodeExists(1, 4));
    EXPECT_FALSE(cache.NodeExists(2, 4));
    EXPECT_EQ(cache.GetSize(4, nullptr), 10);
}

// Every damaged file is deleted, leaves the cache empty and still loads
// "successfully".
TEST_F(DirTreeCacheFileTest, DamagedFilesLeaveTheCacheEmpty) {
    std::vector<char> good = ExampleBytes(99);
    struct Case {
        std::string name;
        std::vector<char> bytes;
    };
    std::vector<Case> cases;
    std::vector<char> header = good;
    header[0] = 'X';
    cases.push_back({"header mismatch", header});
    std::vector<char> footer = good;
    footer.back() = 'X';
    cases.push_back({"footer mismatch", footer});
    // A record whose parent is itself is treated as damage.
    cases.push_back({"own parent", Bytes().Header(99, 1).Tree(9, kNow, 1).Record(6, 6, 1, '0', '0').Footer().Get()});
    // The header promises two trees but the file holds one.
    cases.push_back({"more trees than the file holds", Bytes().Header(99, 2).Tree(9, kNow, 0).Footer().Get()});
    // The record count is far larger than the bytes that follow.
    cases.push_back({"record count beyond the file",
                     Bytes().Header(99, 1).Tree(9, kNow, 0x7FFFFFFF).Record(6, 0, 1, '0', '0').Footer().Get()});
    // Every proper prefix of a good file, from empty up to one byte short.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        cases.push_back({"cut at " + std::to_string(cut), std::vector<char>(good.begin(), good.begin() + long(cut))});
    }
    for (const Case& c : cases) {
        DirTreeCache cache;
        // A node present before the load shows that a failed load still empties what the cache
        // held.
        ASSERT_FALSE(cache.AddNode(1, 1, 0, true).IsError());
        WriteCacheFile(c.bytes);
        CKoError err = cache.UnSerialize(m_dir.path());
        EXPECT_FALSE(err.IsError()) << c.name << ": " << err.AsString();
        EXPECT_FALSE(CacheFileExists()) << c.name;
        EXPECT_EQ(cache.GetLastSeenVersionId(), 0u) << c.name;
        EXPECT_FALSE(cache.NodeExists(9, 2)) << c.name;
        EXPECT_FALSE(cache.NodeExists(1, 1)) << c.name;
        EXPECT_FALSE(cache.NodeExists(9, 6)) << c.name;
    }
}

TEST_F(DirTreeCacheFileTest, LoadFailureIsLoggedAtLevelZero) {
    // Level 0 is enough for the load failure line to reach the log.
    EvDebug::SetDebugLevel(0);
    WriteCacheFile(Bytes().Text("not a cache file at all, no header here").Get());
    DirTreeCache cache;
    // The load itself reports success; the failure appears only in the log.
    EXPECT_FALSE(cache.UnSerialize(m_dir.path()).IsError());
    std::string text = LogText();
    EXPECT_NE(text.find("Unable to Unserialize DirTreeCache from file [" + CacheFile() + "]"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Header Mismatch"), std::string::npos) << text;
}

TEST_F(DirTreeCacheFileTest, MissingFileEmptiesTheCacheAndReportsTheOpenFailure) {
    DirTreeCache cache;
    FillExample(cache);
    // No file was written, so the load fails with the errno of the open and still drops the trees
    // it held.
    CKoError err = cache.UnSerialize(m_dir.path());
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrNo(), ENOENT);
    EXPECT_FALSE(cache.NodeExists(9, 2));
}

TEST_F(DirTreeCacheFileTest, FlagBytesOtherThanOneReadAsClear) {
    // Only '1' sets a flag: '0' and 'x' both read as clear.
    WriteCacheFile(Bytes().Header(1, 1).Tree(9, kNow, 1).Record(2, 0, 0, '0', 'x').Footer().Get());
    DirTreeCache cache;
    ASSERT_FALSE(cache.UnSerialize(m_dir.path()).IsError());
    DirTree* tree = nullptr;
    ASSERT_FALSE(cache.GetTree(9, tree, false).IsError());
    EXPECT_FALSE(tree->FindDirTreeRecordUnSafe(2)->ShouldBringInImage());
    EXPECT_FALSE(tree->FindDirTreeRecordUnSafe(2)->ShouldReviveIfDeleted());
}

TEST_F(DirTreeCacheFileTest, SmallCacheReplacesALargerFileWhole) {
    DirTreeCache large;
    // 50 images of 20 nodes each, a file far larger than the example.
    for (uint32_t image = 1; image <= 50; ++image) {
        for (uint32_t node = 1; node <= 20; ++node) {
            ASSERT_FALSE(large.AddNode(image, node, node - 1, true).IsError());
        }
    }
    ASSERT_FALSE(large.Serialize(m_dir.path(), 1000).IsError());
    DirTreeCache small;
    FillExample(small);
    ASSERT_FALSE(small.Serialize(m_dir.path(), 3).IsError());
    // The truncating write leaves no tail of the larger file.
    EXPECT_EQ(ReadCacheFile(), ExampleBytes(3));
    DirTreeCache loaded;
    ASSERT_FALSE(loaded.UnSerialize(m_dir.path()).IsError());
    EXPECT_EQ(loaded.GetLastSeenVersionId(), 3u);
    EXPECT_FALSE(loaded.NodeExists(1, 1));
    EXPECT_EQ(loaded.GetSize(9, 2), 42);
}

TEST_F(DirTreeCacheFileTest, FailedWriteKeepsThePreviousFile) {
    WriteCacheFile(ExampleBytes(11));
    DirTreeCache cache;
    ASSERT_FALSE(cache.AddNode(4, 1, 0, true).IsError());
    {
        // The new file (110 bytes) cannot grow past 100 bytes.
        FileSizeLimit limit(100);
        CKoError err = cache.Serialize(m_dir.path(), 12);
        // The write fails with EFBIG; the old 128-byte file still reads the same and no temporary
        // file stays.
        EXPECT_EQ(err.GetErrNo(), EFBIG) << err.AsString();
    }
    EXPECT_EQ(ReadCacheFile(), ExampleBytes(11));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.path()), {}), 1);

    // A directory that cannot be made fails the write too.
    std::ofstream(m_dir.file("plain")) << "x";
    EXPECT_TRUE(cache.Serialize(m_dir.file("plain"), 12).IsError());
}

TEST_F(DirTreeCacheFileTest, ResetAndRemoveDropsTreesAndFile) {
    DirTreeCache cache;
    FillExample(cache);
    ASSERT_FALSE(cache.Serialize(m_dir.path(), 4).IsError());
    // Clears the trees and deletes the file in one call.
    cache.ResetAndRemove(m_dir.path());
    EXPECT_FALSE(CacheFileExists());
    EXPECT_FALSE(cache.NodeExists(9, 2));
    cache.ResetAndRemove(m_dir.path());  // nothing left to remove: still fine
}

}  // namespace
}  // namespace I2
