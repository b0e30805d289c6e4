// Id-list files: random id streams against a plain model under the three
// kinds of memory limit, the commit cases, file modes, and damaged files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/FsSearchAcceleratorsIdList.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/ErrorCodes.h"
#include "platform/file/CKoPath.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

using AccelTest::Bytes;

std::set<uint64_t> Ids(ResultSet& set) {
    std::set<uint64_t> ids;
    for (ResultSetIterator it = set.iterator(), end = set.end(); it != end; ++it)
        ids.insert(*it);
    return ids;
}

// The list's ids through a reader of its own, as a host reads them.
CKoError Fetch(const std::string& dir, const std::string& name, bool singleFile, std::set<uint64_t>& ids) {
    OrderedNodeList reader(name, singleFile);
    EXPECT_FALSE(reader.Initialize(dir).IsError());
    ResultSet result;
    CKoError err = reader.Fetch(0, 0, result);
    ids = Ids(result);
    return err;
}

// The ids of one list file; a failing fetch fails the test.
std::set<uint64_t> Fetched(DocIdListFile& list, const std::string& path) {
    ResultSet result;
    CKoError err = list.Fetch(path, 1, 2, result);  // the two numbers change nothing
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return Ids(result);
}

uint64_t HeaderCount(const std::string& path) {
    const Bytes bytes = AccelTest::ReadAll(path);
    uint64_t count = 0;
    for (int i = 8; i < 16; ++i)
        count = count << 8 | bytes.at(static_cast<size_t>(i));
    return count;
}

// Ids with repeats (immediate and later), decreasing runs, 0 and very large
// values, as a host may add them.
std::vector<uint64_t> RandomStream(std::mt19937_64& rng, size_t n) {
    std::vector<uint64_t> ids;
    uint64_t last = 1;
    for (size_t i = 0; i < n; ++i) {
        switch (rng() % 8) {
            case 0: ids.push_back(last); break;                         // repeat
            case 1: ids.push_back(last > 5 ? last - rng() % 5 : 3); break;  // going down
            case 2: ids.push_back(rng()); break;                        // anywhere in 64 bits
            case 3: ids.push_back(0); break;
            default: ids.push_back(last + 1 + rng() % 300); break;      // ascending
        }
        last = ids.back() == 0 ? last : ids.back();
    }
    return ids;
}

TEST(FsSearchAcceleratorsIdListTest, RandomStreamsAgainstAModel) {
    struct Limit {
        const char* value;
        size_t ids;  // every add writes a block at limit 0: keep that stream short
    };
    std::mt19937_64 rng(20240519);
    for (const Limit limit : {Limit{"0", 600}, Limit{"-1", 20000}, Limit{"67108864", 20000}}) {
        for (const bool singleFile : {true, false}) {
            SCOPED_TRACE(std::string("limit ") + limit.value + (singleFile ? ", one file" : ", two files"));
            AccelTest::ScopedAccelMaxMem max(limit.value);
            I2::Test::TempDir dir;
            std::set<uint64_t> model;
            {
                OrderedNodeList list("nodes", singleFile);
                ASSERT_FALSE(list.Create(dir.path()).IsError());
                const std::vector<uint64_t> ids = RandomStream(rng, limit.ids);
                for (size_t i = 0; i < ids.size(); ++i) {
                    ASSERT_FALSE(list.Add(ids[i]).IsError());
                    if (ids[i] != 0)
                        model.insert(ids[i]);
                    // Explicit dumps in between make several blocks.
                    if (i % 5000 == 4999) {
                        ASSERT_FALSE(list.dumpDocBlocksToFile(list.WriteFilePath()).IsError());
                    }
                }
                if (singleFile) {
                    // One file is read while it is written.
                    std::set<uint64_t> early;
                    ASSERT_FALSE(Fetch(dir.path(), "nodes", true, early).IsError());
                    EXPECT_TRUE(std::includes(model.begin(), model.end(), early.begin(), early.end()));
                }
            }  // the destructor commits
            std::set<uint64_t> fetched;
            CKoError err = Fetch(dir.path(), "nodes", singleFile, fetched);
            ASSERT_FALSE(err.IsError()) << err.AsString();
            EXPECT_EQ(model, fetched);
            EXPECT_EQ(singleFile, CKoPath::Exists(dir.file("nodes.dat")));
            EXPECT_FALSE(CKoPath::Exists(dir.file("nodes_write.dat")));
        }
    }
}

// The header counts ids as the cache counts them: an immediate repeat is
// not counted, a repeat after a dump is.
TEST(FsSearchAcceleratorsIdListTest, HeaderCountsTheCachedIds) {
    AccelTest::ScopedAccelMaxMem max("-1");
    I2::Test::TempDir dir;
    const std::string path = dir.file("list");
    DocIdListFile list;
    ASSERT_FALSE(list.Create(path).IsError());
    for (uint64_t id : {5, 5, 3, 9, 9})
        ASSERT_FALSE(list.Add(path, id).IsError());
    ASSERT_FALSE(list.dumpDocBlocksToFile(path).IsError());
    EXPECT_EQ(3u, HeaderCount(path));
    ASSERT_FALSE(list.Add(path, 9).IsError());
    ASSERT_FALSE(list.dumpDocBlocksToFile(path).IsError());
    EXPECT_EQ(4u, HeaderCount(path));
    EXPECT_EQ((std::set<uint64_t>{3, 5, 9}), Fetched(list, path));
}

TEST(FsSearchAcceleratorsIdListTest, CreateAndEmptyLists) {
    AccelTest::ScopedAccelMaxMem max("-1");
    I2::Test::TempDir dir;
    const std::string path = dir.file("list");
    DocIdListFile list;
    ASSERT_FALSE(list.Create(path).IsError());
    // A dump with nothing added writes nothing.
    ASSERT_FALSE(list.dumpDocBlocksToFile(path).IsError());
    EXPECT_EQ(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}),
              AccelTest::ReadAll(path));
    EXPECT_TRUE(Fetched(list, path).empty());

    ASSERT_FALSE(list.Add(path, 7).IsError());
    ASSERT_FALSE(list.dumpDocBlocksToFile(path).IsError());
    const size_t size = AccelTest::ReadAll(path).size();
    // Create again: an empty list, the old block left in place.
    ASSERT_FALSE(list.Create(path).IsError());
    EXPECT_EQ(size, AccelTest::ReadAll(path).size());
    EXPECT_TRUE(Fetched(list, path).empty());
    EXPECT_EQ(0u, HeaderCount(path));
}

TEST(FsSearchAcceleratorsIdListTest, FailedDumpKeepsTheIds) {
    AccelTest::ScopedAccelMaxMem max("-1");
    I2::Test::TempDir dir;
    const std::string path = dir.file("list");
    DocIdListFile list;
    for (uint64_t id : {4, 2, 8})
        ASSERT_FALSE(list.Add(path, id).IsError());
    EXPECT_EQ(ENOENT, list.dumpDocBlocksToFile(path).GetErrNo());  // a dump never creates the file
    ASSERT_FALSE(list.Create(path).IsError());
    ASSERT_FALSE(list.dumpDocBlocksToFile(path).IsError());
    EXPECT_EQ((std::set<uint64_t>{2, 4, 8}), Fetched(list, path));
}

// A dump past 4 GiB of ids is refused rather than written under a cut
// length, which would misplace every later block.
TEST(FsSearchAcceleratorsIdListTest, ABlockLengthIsNeverCut) {
    DocIdHeader block;
    ASSERT_TRUE(block.SetPayloadBytes(UINT32_MAX));
    EXPECT_EQ(UINT32_MAX, block.m_payloadBytes);
    EXPECT_FALSE(block.SetPayloadBytes(uint64_t{1} << 32));
    EXPECT_EQ(UINT32_MAX, block.m_payloadBytes);
}

TEST(FsSearchAcceleratorsIdListTest, Commits) {
    AccelTest::ScopedAccelMaxMem max("-1");
    I2::Test::TempDir dir;
    const mode_t old = ::umask(0);  // the files are private whatever the umask
    OrderedNodeList list("n", false);
    std::set<uint64_t> ids;
    // Before any commit there is nothing to read.
    EXPECT_EQ(ENOENT, Fetch(dir.path(), "n", false, ids).GetErrNo());

    ASSERT_FALSE(list.Create(dir.path()).IsError());
    ASSERT_FALSE(list.Add(11).IsError());
    ASSERT_FALSE(list.Add(12).IsError());
    struct stat st {};
    ASSERT_EQ(0, ::stat(dir.file("n_write.dat").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // The first commit: no read file yet.
    ASSERT_FALSE(list.FlushAndCommit().IsError());
    EXPECT_FALSE(CKoPath::Exists(dir.file("n_write.dat")));
    ASSERT_EQ(0, ::stat(dir.file("n_read.dat").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_FALSE(Fetch(dir.path(), "n", false, ids).IsError());
    EXPECT_EQ((std::set<uint64_t>{11, 12}), ids);

    // A second commit finds no write file: the read file stays.
    const Bytes committed = AccelTest::ReadAll(dir.file("n_read.dat"));
    ASSERT_FALSE(list.FlushAndCommit().IsError());
    EXPECT_EQ(committed, AccelTest::ReadAll(dir.file("n_read.dat")));

    // A new cycle replaces the list readers see only at its commit; the
    // reader that fetched meanwhile leaves the write file to its writer.
    ASSERT_FALSE(list.Create(dir.path()).IsError());
    ASSERT_FALSE(list.Add(13).IsError());
    ASSERT_FALSE(list.dumpDocBlocksToFile(list.WriteFilePath()).IsError());
    ASSERT_FALSE(Fetch(dir.path(), "n", false, ids).IsError());
    EXPECT_EQ((std::set<uint64_t>{11, 12}), ids);
    EXPECT_TRUE(CKoPath::Exists(dir.file("n_write.dat")));
    ASSERT_FALSE(list.Add(14).IsError());
    ASSERT_FALSE(list.FlushAndCommit().IsError());
    ASSERT_FALSE(Fetch(dir.path(), "n", false, ids).IsError());
    EXPECT_EQ((std::set<uint64_t>{13, 14}), ids);

    // Single file: made 0600 too.
    OrderedNodeList single("s", true);
    ASSERT_FALSE(single.Create(dir.path()).IsError());
    ASSERT_EQ(0, ::stat(dir.file("s.dat").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ::umask(old);
}

// Readers in the writer's process, fetching, committing and going away while
// the writer adds: none of them publishes the unfinished list or takes the
// write file from the writer, whose list is whole after its own commit.
TEST(FsSearchAcceleratorsIdListTest, ReadersLeaveTheWritersListAlone) {
    for (const char* limit : {"0", "-1"}) {  // every add dumps; only commits dump
        SCOPED_TRACE(std::string("limit ") + limit);
        AccelTest::ScopedAccelMaxMem max(limit);
        I2::Test::TempDir dir;
        {
            OrderedNodeList first("n", false);
            ASSERT_FALSE(first.Create(dir.path()).IsError());
            ASSERT_FALSE(first.Add(1).IsError());
            ASSERT_FALSE(first.FlushAndCommit().IsError());
        }
        OrderedNodeList writer("n", false);
        ASSERT_FALSE(writer.Create(dir.path()).IsError());
        std::set<uint64_t> added;
        for (uint64_t id = 100; id < 130; ++id) {
            ASSERT_FALSE(writer.Add(id).IsError()) << id;
            added.insert(id);
            if (id % 10 != 5)
                continue;
            std::set<uint64_t> seen;
            ASSERT_FALSE(Fetch(dir.path(), "n", false, seen).IsError());
            EXPECT_EQ((std::set<uint64_t>{1}), seen) << "the unfinished list was published";
            OrderedNodeList reader("n", false);
            ASSERT_FALSE(reader.Initialize(dir.path()).IsError());
            ASSERT_FALSE(reader.FlushAndCommit().IsError());
            EXPECT_TRUE(CKoPath::Exists(writer.WriteFilePath()));
        }
        CKoError err = writer.FlushAndCommit();
        ASSERT_FALSE(err.IsError()) << err.AsString();
        std::set<uint64_t> committed;
        ASSERT_FALSE(Fetch(dir.path(), "n", false, committed).IsError());
        EXPECT_EQ(added, committed);
    }
}

// A list of three blocks, its bytes, and its ids.
struct GoodList {
    GoodList() {
        AccelTest::ScopedAccelMaxMem max("-1");
        DocIdListFile list;
        EXPECT_FALSE(list.Create(path).IsError());
        for (uint64_t id : {3, 1000, 70000})
            EXPECT_FALSE(list.Add(path, id).IsError());
        EXPECT_FALSE(list.dumpDocBlocksToFile(path).IsError());
        for (uint64_t id : {uint64_t{1} << 40, uint64_t{5}, uint64_t{6}})
            EXPECT_FALSE(list.Add(path, id).IsError());
        EXPECT_FALSE(list.dumpDocBlocksToFile(path).IsError());
        EXPECT_FALSE(list.Add(path, 42).IsError());
        EXPECT_FALSE(list.dumpDocBlocksToFile(path).IsError());
        bytes = AccelTest::ReadAll(path);
    }
    // Fetches `damaged` written in place of the list: success or 22.
    CKoError FetchOf(const Bytes& damaged, std::set<uint64_t>* ids = nullptr) {
        AccelTest::WriteAll(path, damaged);
        DocIdListFile reader;
        ResultSet result;
        CKoError err = reader.Fetch(path, 0, 0, result);
        if (ids != nullptr)
            *ids = Ids(result);
        return err;
    }

    I2::Test::TempDir dir;
    std::string path = dir.file("list");
    Bytes bytes;
};

TEST(FsSearchAcceleratorsIdListTest, DamagedFilesGive22) {
    GoodList good;
    std::set<uint64_t> ids;
    ASSERT_FALSE(good.FetchOf(good.bytes, &ids).IsError());
    ASSERT_EQ((std::set<uint64_t>{3, 5, 6, 42, 1000, 70000, uint64_t{1} << 40}), ids);

    // Every cut: the newest block is the file's last, so any cut damages it.
    for (size_t size = 0; size < good.bytes.size(); ++size) {
        const Bytes cut(good.bytes.begin(), good.bytes.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_EQ(ErrorCode::kInvalidArgument, good.FetchOf(cut).GetErrNo()) << "cut at " << size;
    }
    // Every byte flipped: a wrong answer cannot always be seen (the format
    // has no checksum), but the reader must end with success or 22.
    for (size_t at = 0; at < good.bytes.size(); ++at) {
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            Bytes flipped = good.bytes;
            flipped[at] ^= mask;
            const CKoError err = good.FetchOf(flipped);
            EXPECT_TRUE(!err.IsError() || err.GetErrNo() == ErrorCode::kInvalidArgument)
                << "byte " << at << " ^ " << int(mask) << ": " << err.AsString();
        }
    }
    // Named cases: a previous block that is not below its own, a payload
    // length past the end, a huge payload length, a varint cut by the end.
    struct Case {
        const char* name;
        size_t at;
        Bytes patch;
    };
    const size_t newest = good.bytes.size() - 24 - 2;  // block of 42: varints 0 and 42
    Bytes self;
    AccelTest::PutBE(self, newest, 8);
    const std::vector<Case> cases = {
        {"previous offset points forward", newest + 8, {0, 0, 0, 0, 0, 0, 0x10, 0}},
        {"previous offset points at itself", newest + 8, self},
        {"payload past the end", newest + 4, {0, 0, 0, 3}},
        {"huge payload", newest + 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"varint cut by the payload end", newest + 24 + 1, {0x80}},
        {"newest offset inside the header", 0, {0, 0, 0, 0, 0, 0, 0, 8}},
        {"newest offset far past the end", 0, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"no magic", newest, {0xDE, 0xAD, 0xBE, 0xEE}},
    };
    for (const Case& c : cases) {
        Bytes damaged = good.bytes;
        std::copy(c.patch.begin(), c.patch.end(), damaged.begin() + static_cast<std::ptrdiff_t>(c.at));
        EXPECT_EQ(ErrorCode::kInvalidArgument, good.FetchOf(damaged).GetErrNo()) << c.name;
    }
}

// Random damage of every kind at once, a bounded number of times.
TEST(FsSearchAcceleratorsIdListTest, MutatedFilesNeverCrashTheReader) {
    GoodList good;
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        Bytes damaged = good.bytes;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !damaged.empty(); ++e) {
            const size_t at = rng() % damaged.size();
            switch (rng() % 4) {
                case 0: damaged[at] = static_cast<uint8_t>(rng()); break;
                case 1: damaged.resize(at); break;
                case 2: damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
                default: damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(at)); break;
            }
        }
        const CKoError err = good.FetchOf(damaged);
        ASSERT_TRUE(!err.IsError() || err.GetErrNo() == ErrorCode::kInvalidArgument) << err.AsString();
    }
}

}  // namespace
}  // namespace I2
