// Adding and flushing: the exact bytes a flush writes, the cache limit, what
// a damaged file does to a flush, and searches while ids are added and
// flushed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/DocIdHeader.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"
#include "platform/base/EvDebug.h"
#include "platform/base/ErrorCodes.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

using AccelTest::Block;
using AccelTest::Bytes;
using AccelTest::Cat;
using AccelTest::Record24;
using AccelTest::Word;

const Bytes kFooter = Word(0xDEADCAFE);

std::string TextImage(const std::string& token, uint32_t keyLength) {
    std::string image = token.substr(0, keyLength);
    image.resize(keyLength, '\0');
    return image;
}

std::string NumericImage(uint64_t key) {
    char image[8];
    host_value_to_netorder_bytes(key, image);
    return std::string(image, 8);
}

// What the files hold for one key.
struct StoredKey {
    bool found = false;
    int64_t recordAt = 0;
    DocIdOffsetRec record;
    std::set<uint64_t> ids;
};

// The write cache's counters, read under its lock as a flush reads them.
struct CacheState {
    uint64_t memory;
    uint64_t keys;
    bool buckets;
};

CacheState CacheOf(SearchAccelerator& accel) {
    TermMap& cache = accel.GetTermMap();
    MutexLock lock(cache.GetLock());
    return {cache.MemoryConsumedNoLock(), cache.GetKeyCount(), cache.HasMap()};
}

StoredKey ReadKey(SearchAccelerator& accel, const std::string& image) {
    StoredKey key;
    CTreeIndex index;
    CKoFile offsets;
    CKoFile ids;
    CKoError err = accel.Open(index, offsets, ids, TTableAccessRead);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    record_offset_t at;
    EXPECT_FALSE(index.Lookup(image.data(), nullptr, at, TTableEqual).IsError());
    if (!at.isValid())
        return key;
    key.found = true;
    key.recordAt = CKoFileOffset(at);
    char bytes[24];
    uint64_t got = 0;
    EXPECT_FALSE(AccelIo::ReadAt(offsets, key.recordAt, bytes, 24, got).IsError());
    key.record.DeNormalize(bytes);
    ResultSet set;
    err = SearchAccelerator::FetchDocIds(ids, static_cast<int64_t>(key.record.m_newestBlock), set);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    for (auto it = set.begin(); it != set.end(); ++it)
        key.ids.insert(*it);
    return key;
}

std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
    std::vector<uint64_t> ids;
    for (uint64_t id = first; id <= last; ++id)
        ids.push_back(id);
    return ids;
}

std::set<uint64_t> IdSet(uint64_t first, uint64_t last) {
    const std::vector<uint64_t> ids = Range(first, last);
    return std::set<uint64_t>(ids.begin(), ids.end());
}

class FlushTest : public ::testing::Test {
protected:
    // Explicit flushes only, unless a test sets its own limit.
    AccelTest::ScopedAccelMaxMem noAutoFlush{"-1"};
    I2::Test::TempDir dir;

    std::string IdsPath() const { return dir.file("t_docids.dat"); }
    std::string OffsetsPath() const { return dir.file("t_docidoffsets.dat"); }

    void AddTokens(SearchAccelerator& accel, const std::string& token, const std::vector<uint64_t>& ids) {
        for (uint64_t id : ids)
            ASSERT_FALSE(accel.AddToken(token, id).IsError());
    }
};

TEST_F(FlushTest, FirstBatchThenAnAppendIntoThePadding) {
    SearchAccelerator accel("t", ACCEL_TEXT_TOKENS, 8, 0xFF);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    AddTokens(accel, "abc", Range(1, 9));  // 0 and nine deltas of 1: 10 bytes
    ASSERT_FALSE(accel.Flush().IsError());

    const Bytes firstPayload = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(AccelTest::ReadAll(IdsPath()), Cat({Word(1), Block(firstPayload, 0, 9, 14), kFooter}));
    EXPECT_EQ(AccelTest::ReadAll(OffsetsPath()), Cat({Word(1), Record24(0xDEADBEEF, 14, 4, 9), kFooter}));
    StoredKey key = ReadKey(accel, TextImage("abc", 8));
    EXPECT_TRUE(key.found);
    EXPECT_EQ(key.recordAt, 4);
    EXPECT_EQ(CacheOf(accel).memory, 0u);

    // 13 bytes fit the 14 bytes of padding.
    AddTokens(accel, "abc", Range(10, 21));
    ASSERT_FALSE(accel.Flush().IsError());
    Bytes payload = firstPayload;
    const Bytes second = {0, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    payload.insert(payload.end(), second.begin(), second.end());
    EXPECT_EQ(AccelTest::ReadAll(IdsPath()), Cat({Word(1), Block(payload, 0, 21, 1), kFooter}));
    EXPECT_EQ(AccelTest::ReadAll(OffsetsPath()), Cat({Word(1), Record24(0xDEADBEEF, 1, 4, 21), kFooter}));
    EXPECT_EQ(ReadKey(accel, TextImage("abc", 8)).ids, IdSet(1, 21));
}

TEST_F(FlushTest, AppendIntoThePaddingOfALargeBlock) {
    SearchAccelerator accel("t", ACCEL_NUMERIC_IDS, 8, 0xFF);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    std::vector<uint64_t> ids = Range(1, 5000);  // payload 5001 bytes, padding 15
    ASSERT_FALSE(accel.AddDocIds(4, ids).IsError());
    ASSERT_FALSE(accel.Flush().IsError());
    ASSERT_FALSE(accel.Add(4, 9000).IsError());   // 0 and a 2-byte id: 3 bytes
    ASSERT_FALSE(accel.Flush().IsError());

    const Bytes file = AccelTest::ReadAll(IdsPath());
    ASSERT_EQ(file.size(), 4u + 24 + 5001 + 15 + 4);
    EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 28), Record24(0xDEADBEEF, 5004, 0, 5001));
    EXPECT_EQ(Bytes(file.begin() + 28 + 5001, file.begin() + 28 + 5004), (Bytes{0, 0xA8, 0x46}));
    EXPECT_EQ(AccelTest::ReadAll(OffsetsPath()), Cat({Word(1), Record24(0xDEADBEEF, 12, 4, 5001), kFooter}));
    std::set<uint64_t> expected = IdSet(1, 5000);
    expected.insert(9000);
    EXPECT_EQ(ReadKey(accel, NumericImage(4)).ids, expected);
}

TEST_F(FlushTest, TwoCachedTokensWithOneKeyImageShareTheirChain) {
    // Tokens past the key length hash apart but cut to the same image: the
    // second finds the record the first wrote in the same flush.
    SearchAccelerator accel("t", ACCEL_TEXT_TOKENS, 8, 0xFFFF);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    ASSERT_NE(compute_hash(std::string("abcdefghX")) & 0xFFFF, compute_hash(std::string("abcdefghYZ")) & 0xFFFF);
    AddTokens(accel, "abcdefghX", {1, 3});
    AddTokens(accel, "abcdefghYZ", {2});
    EXPECT_EQ(CacheOf(accel).keys, 2u);
    ASSERT_FALSE(accel.Flush().IsError());
    StoredKey key = ReadKey(accel, "abcdefgh");
    EXPECT_EQ(key.ids, (std::set<uint64_t>{1, 2, 3}));
    EXPECT_EQ(key.record.m_totalIds, 3u);
    EXPECT_EQ(accel.GetNumKeys(), 1u);
    EXPECT_EQ(AccelTest::ReadAll(OffsetsPath()).size(), 4u + 24 + 4);
}

TEST_F(FlushTest, BatchAsLongAsThePaddingGetsANewBlock) {
    SearchAccelerator accel("t", ACCEL_TEXT_TOKENS, 8, 0xFF);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    AddTokens(accel, "abc", Range(1, 9));
    ASSERT_FALSE(accel.Flush().IsError());
    AddTokens(accel, "abc", Range(10, 22));  // 14 bytes
    ASSERT_FALSE(accel.Flush().IsError());

    const Bytes first = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const Bytes second = {0, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(AccelTest::ReadAll(IdsPath()),
              Cat({Word(1), Block(first, 0, 9, 14), Block(second, 4, 13, 10), kFooter}));
    EXPECT_EQ(AccelTest::ReadAll(OffsetsPath()), Cat({Word(1), Record24(0xDEADBEEF, 10, 52, 22), kFooter}));
    EXPECT_EQ(ReadKey(accel, TextImage("abc", 8)).ids, IdSet(1, 22));
}

TEST_F(FlushTest, PaddingFollowsThePayloadLength) {
    SearchAccelerator accel("t", ACCEL_NUMERIC_IDS, 8, 0xFF);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    std::vector<uint64_t> none;
    ASSERT_FALSE(accel.AddDocIds(3, none).IsError());  // payload: the single byte 0
    for (uint64_t id : Range(1, 22))                   // 23 bytes
        ASSERT_FALSE(accel.Add(5, id).IsError());
    for (uint64_t id : Range(1, 23))                   // 24 bytes
        ASSERT_FALSE(accel.Add(6, id).IsError());
    ASSERT_FALSE(accel.Flush().IsError());

    // Keys go out in bucket order: 3, 5, 6.
    Bytes p23(23, 1), p24(24, 1);
    p23[0] = 0;
    p24[0] = 0;
    EXPECT_EQ(AccelTest::ReadAll(IdsPath()),
              Cat({Word(1), Block({0}, 0, 0, 23), Block(p23, 0, 22, 1), Block(p24, 0, 23, 24), kFooter}));
    EXPECT_EQ(AccelTest::ReadAll(OffsetsPath()),
              Cat({Word(1), Record24(0xDEADBEEF, 23, 4, 0), Record24(0xDEADBEEF, 1, 52, 22),
                   Record24(0xDEADBEEF, 24, 100, 23), kFooter}));
    EXPECT_TRUE(ReadKey(accel, NumericImage(3)).found);
    EXPECT_TRUE(ReadKey(accel, NumericImage(3)).ids.empty());

    // A batch can never take the last padding byte.
    ASSERT_FALSE(accel.Add(5, 100).IsError());
    ASSERT_FALSE(accel.Flush().IsError());
    StoredKey five = ReadKey(accel, NumericImage(5));
    EXPECT_EQ(five.record.m_newestBlock, 100u + 72);  // a new block after key 6's
    EXPECT_EQ(five.ids.size(), 23u);
}

TEST_F(FlushTest, OtherVersionsGetNoFooter) {
    SearchAccelerator accel("t", ACCEL_NUMERIC_IDS, 8, 0xFF);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    AccelTest::WriteAll(IdsPath(), Word(2));
    AccelTest::WriteAll(OffsetsPath(), Word(2));
    ASSERT_FALSE(accel.Add(7, 7).IsError());
    ASSERT_FALSE(accel.Flush().IsError());
    EXPECT_EQ(AccelTest::ReadAll(IdsPath()), Cat({Word(2), Block({0, 7}, 0, 1, 22)}));
    EXPECT_EQ(AccelTest::ReadAll(OffsetsPath()), Cat({Word(2), Record24(0xDEADBEEF, 22, 4, 1)}));
    EXPECT_EQ(ReadKey(accel, NumericImage(7)).ids, std::set<uint64_t>{7});
}

TEST_F(FlushTest, TextAddCutsTheTextIntoTokens) {
    SearchAccelerator accel("t", ACCEL_TEXT_TOKENS, 24, 0xFFFF);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    ASSERT_FALSE(accel.Add(std::string("Report 2024.PDF"), 7).IsError());
    ASSERT_FALSE(accel.Add(std::string("..."), 8).IsError());
    ASSERT_FALSE(accel.AddToken("", 9).IsError());
    EXPECT_EQ(CacheOf(accel).keys, 3u);
    ASSERT_FALSE(accel.Flush().IsError());
    for (const char* token : {"report", "2024", "pdf"})
        EXPECT_EQ(ReadKey(accel, TextImage(token, 24)).ids, std::set<uint64_t>{7}) << token;

    SearchAccelerator prefixed("p", ACCEL_PREFIXED_NUMBERS, 10, 0xFFFF);
    ASSERT_FALSE(prefixed.Create(dir.path()).IsError());
    const char key[10] = {0, 3, 0, 0, 0, 0, 0, 0, 0x4E, 0x20};
    ASSERT_FALSE(prefixed.AddPrefixKeyToken(key, 11).IsError());
    ASSERT_FALSE(prefixed.Flush().IsError());
    EXPECT_EQ(ReadKey(prefixed, std::string(key, 10)).ids, std::set<uint64_t>{11});
}

TEST(FlushLimitTest, LimitZeroWritesThroughAndNegativeWaitsForFlush) {
    I2::Test::TempDir dir;
    {
        SearchAccelerator accel("t", ACCEL_NUMERIC_IDS, 8, 0xFF);  // ACCEL_MAX_MEM absent
        ASSERT_FALSE(accel.Create(dir.path()).IsError());
        for (uint64_t id : {1, 2, 3}) {
            ASSERT_FALSE(accel.Add(9, id).IsError());
            EXPECT_EQ(CacheOf(accel).memory, 0u);
            EXPECT_EQ(ReadKey(accel, NumericImage(9)).ids.count(id), 1u);
        }
        EXPECT_TRUE(CacheOf(accel).buckets);  // single adds keep the buckets
        std::vector<uint64_t> ids{4, 5};
        ASSERT_FALSE(accel.AddDocIds(9, ids).IsError());
        EXPECT_FALSE(CacheOf(accel).buckets);  // list adds force the flush
        EXPECT_EQ(ReadKey(accel, NumericImage(9)).ids, (std::set<uint64_t>{1, 2, 3, 4, 5}));
    }
    {
        AccelTest::ScopedAccelMaxMem limit("-1");
        SearchAccelerator accel("u", ACCEL_NUMERIC_IDS, 8, 0xFF);
        ASSERT_FALSE(accel.Create(dir.path()).IsError());
        const Bytes before = AccelTest::ReadAll(dir.file("u_docids.dat"));
        for (uint64_t id = 1; id < 2000; ++id)
            ASSERT_FALSE(accel.Add(id % 50, id).IsError());
        EXPECT_EQ(AccelTest::ReadAll(dir.file("u_docids.dat")), before);
        EXPECT_GT(CacheOf(accel).memory, 0u);
        ASSERT_FALSE(accel.Flush().IsError());
        EXPECT_EQ(CacheOf(accel).memory, 0u);
        EXPECT_EQ(ReadKey(accel, NumericImage(7)).ids.size(), 40u);
        ASSERT_FALSE(accel.Flush().IsError());  // a second forced flush finds nothing
    }
}

class DamagedFlushTest : public FlushTest {
protected:
    // One key (7 -> 1..9) on disk; a second batch for it waiting in the cache.
    void SetUp() override {
        ASSERT_FALSE(accel.Create(dir.path()).IsError());
        for (uint64_t id : Range(1, 9))
            ASSERT_FALSE(accel.Add(7, id).IsError());
        ASSERT_FALSE(accel.Flush().IsError());
        ASSERT_FALSE(accel.Add(7, 20).IsError());
    }

    void ExpectFailureKeepsTheCache(const char* message) {
        const Bytes ids = AccelTest::ReadAll(IdsPath());
        CKoError err = accel.Flush();
        EXPECT_EQ(err.GetErrNo(), ErrorCode::kInvalidArgument) << err.AsString();
        EXPECT_NE(err.GetMessage().find(message), std::string::npos) << err.AsString();
        EXPECT_EQ(CacheOf(accel).keys, 1u);
        EXPECT_GT(CacheOf(accel).memory, 0u);
        EXPECT_EQ(AccelTest::ReadAll(IdsPath()), ids);  // nothing written over
        EXPECT_TRUE(accel.FilesFailed());
    }

    SearchAccelerator accel{"t", ACCEL_NUMERIC_IDS, 8, 0xFF};
};

TEST_F(DamagedFlushTest, RecordMagic) {
    AccelTest::Patch(OffsetsPath(), 4, Word(0x0BADBEEF));
    ExpectFailureKeepsTheCache("Header corrupted in DocId offset file at offset [4], Accelerator Version [1]");
}

TEST_F(DamagedFlushTest, BlockHeaderMagic) {
    AccelTest::Patch(IdsPath(), 4, Word(0x0BADBEEF));
    ExpectFailureKeepsTheCache("Header corrupted in DocId file at offset [4], Accelerator Version [1]");
}

TEST_F(DamagedFlushTest, RecordAndHeaderDisagree) {
    // Free bytes 20 with a 10-byte payload: 24 + 10 + 20 is no whole number of
    // 24-byte units, so the padding is not where the record says.
    AccelTest::Patch(OffsetsPath(), 8, Word(20));
    ExpectFailureKeepsTheCache("does not fit its record");
}

TEST_F(DamagedFlushTest, FreeBytesBeyondOneUnit) {
    AccelTest::Patch(OffsetsPath(), 8, Word(38));  // 24 + 10 + 38 = 72, but no padding is that long
    ExpectFailureKeepsTheCache("does not fit its record");
}

TEST_F(DamagedFlushTest, BlockPastTheFileEnd) {
    // Payload grown to 34 with free bytes 14: the block would end past the footer.
    AccelTest::Patch(IdsPath(), 8, Word(34));
    ExpectFailureKeepsTheCache("does not fit its record");
}

TEST_F(DamagedFlushTest, NewestBlockOutsideTheFile) {
    AccelTest::Patch(OffsetsPath(), 12, Cat({Word(0), Word(4000)}));
    ExpectFailureKeepsTheCache("Header corrupted in DocId file at offset [4000]");
}

TEST_F(DamagedFlushTest, RecordOutsideTheFileIsReportedAsDamage) {
    // The term index names a record past the offsets file's end.
    AccelTest::WriteAll(OffsetsPath(), Cat({Word(1), kFooter}));
    ExpectFailureKeepsTheCache("Header corrupted in DocId offset file at offset [4]");
}

TEST_F(DamagedFlushTest, MissingFooterStopsTheFlushAtOpen) {
    AccelTest::Patch(IdsPath(), AccelTest::ReadAll(IdsPath()).size() - 4, Word(0));
    ExpectFailureKeepsTheCache("Footer magic number missing in docId file");
}

TEST(FlushDestructorTest, FailedFinalFlushIsLogged) {
    I2::Test::TempDir dir;
    const std::string log = dir.file("log.txt");
    ASSERT_FALSE(EvDebug::SetLogFile(log).IsError());
    {
        AccelTest::ScopedAccelMaxMem limit("-1");
        SearchAccelerator accel("t", ACCEL_NUMERIC_IDS, 8, 0xFF);
        ASSERT_FALSE(accel.Create(dir.path()).IsError());
        ASSERT_FALSE(accel.Add(1, 1).IsError());
        ASSERT_EQ(std::remove(dir.file("t_docids.dat").c_str()), 0);
    }
    ASSERT_FALSE(EvDebug::SetLogFile("").IsError());
    const Bytes text = AccelTest::ReadAll(log);
    EXPECT_NE(std::string(text.begin(), text.end()).find("Final flush of accelerator"), std::string::npos);
}

// Random id streams, with descents, repeats and id 0, through add -> flush ->
// FetchDocIds, against a plain model, under several cache limits.
TEST(FlushRoundTripTest, RandomStreamsReadBackAsAdded) {
    // The pool takes memory in 64 KiB blocks, so limits below that write through.
    for (const char* limit : {"0", "70000", "200000", "-1"}) {
        SCOPED_TRACE(limit);
        I2::Test::TempDir dir;
        AccelTest::ScopedAccelMaxMem setting(limit);
        std::mt19937_64 rng(std::string(limit).size() * 7919 + 17);
        std::map<uint64_t, std::set<uint64_t>> model;
        std::map<uint64_t, uint64_t> last;
        {
            SearchAccelerator accel("r", ACCEL_NUMERIC_IDS, 8, 0xF);  // few buckets: long bucket lists
            ASSERT_FALSE(accel.Create(dir.path()).IsError());
            // Write-through opens the files at every add: a shorter stream.
            const int ops = std::string(limit) == "0" ? 500 : 6000;
            for (int op = 0; op < ops; ++op) {
                // A skewed key choice: a few keys get most ids.
                const uint64_t key = (rng() % 3 == 0) ? rng() % 200 : rng() % 6;
                uint64_t id;
                const int kind = static_cast<int>(rng() % 20);
                if (kind == 0)
                    id = 0;                                // counted, never read back
                else if (kind <= 2)
                    id = last[key];                        // immediate repeat
                else if (kind <= 4)
                    id = 1 + rng() % (last[key] + 1);      // descent: a reset
                else if (kind == 5)
                    id = last[key] + (uint64_t{1} << (rng() % 60));  // long varint
                else
                    id = last[key] + 1 + rng() % 300;
                if (kind == 6) {
                    std::vector<uint64_t> ids{id, id + 5, id + 2, id + 2};
                    ASSERT_FALSE(accel.AddDocIds(key, ids).IsError());
                    for (uint64_t v : ids)
                        model[key].insert(v);
                    id = ids.back();
                } else {
                    ASSERT_FALSE(accel.Add(key, id).IsError());
                    model[key];
                    if (id != 0)
                        model[key].insert(id);
                }
                last[key] = id;
                if (rng() % 500 == 0) {
                    ASSERT_FALSE(accel.Flush().IsError());
                }
            }
        }  // the destructor writes what is left
        SearchAccelerator reader("r", ACCEL_NUMERIC_IDS, 8, 0xF);
        reader.Initialize(dir.path());
        ASSERT_FALSE(reader.isCorrupt(false).IsError());
        EXPECT_EQ(reader.GetNumKeys(), model.size());
        for (const auto& [key, ids] : model) {
            StoredKey stored = ReadKey(reader, NumericImage(key));
            ASSERT_TRUE(stored.found) << key;
            ASSERT_EQ(stored.ids, ids) << key;
            EXPECT_GE(stored.record.m_freeBytes, 1u);
            EXPECT_LE(stored.record.m_freeBytes, 24u);
            EXPECT_EQ((stored.record.m_newestBlock - 4) % 24, 0u);
        }
    }
}

}  // namespace
}  // namespace I2

namespace I2 {
namespace {

// Adders, flushers and file readers at once: the cache lock is always taken
// before the file lock, so nothing deadlocks, and every id arrives.
TEST(FlushConcurrencyTest, AddsFlushesAndReadersTogether) {
    I2::Test::TempDir dir;
    AccelTest::ScopedAccelMaxMem limit("100000");
    SearchAccelerator accel("c", ACCEL_NUMERIC_IDS, 8, 0xFF);
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    constexpr uint64_t kThreads = 3;
    constexpr uint64_t kIdsPerThread = 3000;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t i = 1; i <= kIdsPerThread; ++i) {
                if (accel.Add(i % 7, t * kIdsPerThread + i).IsError())
                    ++failures;
                if (i % 1000 == 0 && accel.Flush().IsError())
                    ++failures;
            }
        });
    }
    std::thread reader([&] {
        while (!done.load()) {
            if (accel.isCorrupt(false).IsError())
                ++failures;
            (void)accel.GetNumKeys();
            (void)accel.GetDocIdEndOffset();
        }
    });
    for (auto& th : threads)
        th.join();
    done = true;
    reader.join();
    ASSERT_FALSE(accel.Flush().IsError());
    EXPECT_EQ(failures.load(), 0);

    std::set<uint64_t> all;
    for (uint64_t key = 0; key < 7; ++key) {
        const std::set<uint64_t> ids = ReadKey(accel, NumericImage(key)).ids;
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), kThreads * kIdsPerThread);
}

}  // namespace
}  // namespace I2

namespace I2 {
namespace {

// The ids added under key k, in order: ascending, but every seventh one
// smaller than the one before (a reset in the cached list); all distinct,
// and each names its key and its place.
constexpr uint64_t kKeyBase = 1000000;

uint64_t IdOf(size_t k, uint64_t n) {
    return (k + 1) * kKeyBase + (n % 7 == 0 ? n : 2 * n);
}

// The place of `id` among key k's ids, or 0 when it is none of them.
uint64_t PlaceOf(size_t k, uint64_t id) {
    if (id <= (k + 1) * kKeyBase)
        return 0;
    const uint64_t r = id - (k + 1) * kKeyBase;
    const uint64_t n = r % 7 == 0 ? r : r / 2;
    return n != 0 && n < kKeyBase / 2 && IdOf(k, n) == id ? n : 0;
}

// One thread adds ids under a few keys of a text and a numeric accelerator,
// flushing one or the other every few rounds; others
// search both, cache and files, in a loop. Every answer must hold every id
// whose add had returned when the search began, nothing torn, and never
// fewer ids for a key than an earlier answer: the ids found for a key are
// always exactly its first m ids.
TEST(FlushConcurrencyTest, SearchesDuringAddsAndFlushesFindEveryAcknowledgedId) {
    I2::Test::TempDir dir;
    AccelTest::ScopedAccelMaxMem noAutoFlush("-1");
    SearchAccelerator text("t", ACCEL_TEXT_TOKENS, 8, 0xFF);
    SearchAccelerator numeric("n", ACCEL_BUCKETED_NUMBERS, 8, 0xFF);
    ASSERT_FALSE(text.Create(dir.path()).IsError());
    ASSERT_FALSE(numeric.Create(dir.path()).IsError());
    const std::vector<std::string> tokens = {"alpha", "alpine", "beta", "gamma"};
    const std::vector<uint64_t> keys = {10, 11, 12, 500};
    constexpr uint64_t kRounds = 4000;

    // acked[k]: how many of key k's ids both accelerators have taken.
    std::vector<std::atomic<uint64_t>> acked(tokens.size());
    std::atomic<bool> done{false};
    std::atomic<uint64_t> searches{0};
    std::mutex failureLock;
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failureLock);
        if (failures.size() < 10)
            failures.push_back(what);
    };

    // Checks the ids of the keys in `which` within one answer, against the
    // acknowledged counts read before the search and the counts this searcher
    // saw last.
    auto check = [&](const char* search, const ResultSet& answer, const std::vector<size_t>& which,
                     const std::vector<uint64_t>& before, std::vector<uint64_t>& seen) {
        std::vector<uint64_t> count(tokens.size(), 0);
        std::vector<uint64_t> highest(tokens.size(), 0);
        (void)answer.ForEachId([&](uint64_t id) {
            for (size_t k : which) {
                if (const uint64_t n = PlaceOf(k, id)) {
                    ++count[k];
                    highest[k] = std::max(highest[k], n);
                    return true;
                }
            }
            fail(std::string(search) + ": id " + std::to_string(id) + " was never added under its keys");
            return true;
        });
        for (size_t k : which) {
            const std::string key = std::string(search) + " key " + std::to_string(k) + ": ";
            if (highest[k] != count[k])
                fail(key + std::to_string(count[k]) + " ids up to place " + std::to_string(highest[k]));
            if (count[k] < before[k])
                fail(key + std::to_string(count[k]) + " ids, " + std::to_string(before[k]) + " acknowledged");
            if (count[k] < seen[k])
                fail(key + std::to_string(count[k]) + " ids after " + std::to_string(seen[k]));
            seen[k] = count[k];
        }
    };
    auto acknowledged = [&] {
        std::vector<uint64_t> counts;
        for (auto& a : acked)
            counts.push_back(a.load(std::memory_order_acquire));
        return counts;
    };

    std::vector<std::function<void(std::vector<uint64_t>&)>> searchers = {
        [&](std::vector<uint64_t>& seen) {
            for (size_t k = 0; k < tokens.size(); ++k) {
                const std::vector<uint64_t> before = acknowledged();
                ResultSet answer;
                if (text.Search(tokens[k], answer).IsError())
                    fail("token search failed");
                check("token", answer, {k}, before, seen);
            }
        },
        [&](std::vector<uint64_t>& seen) {
            const std::vector<uint64_t> before = acknowledged();
            ResultSet answer;
            if (text.PatternSearch("al*", '/', answer).IsError())
                fail("pattern search failed");
            check("pattern", answer, {0, 1}, before, seen);
        },
        [&](std::vector<uint64_t>& seen) {
            for (size_t k = 0; k < keys.size(); ++k) {
                const std::vector<uint64_t> before = acknowledged();
                ResultSet answer;
                if (numeric.Search(keys[k], answer).IsError())
                    fail("numeric search failed");
                check("numeric", answer, {k}, before, seen);
            }
        },
        [&](std::vector<uint64_t>& seen) {
            const std::vector<uint64_t> before = acknowledged();
            ResultSet exact;
            ResultSet boundary;
            if (numeric.RangeSearch(10, true, 12, false, exact, boundary).IsError())
                fail("range search failed");
            check("range exact", exact, {1, 2}, before, seen);
            check("range boundary", boundary, {0}, before, seen);
        },
    };

    std::vector<std::thread> threads;
    for (auto& search : searchers) {
        threads.emplace_back([&] {
            std::vector<uint64_t> seen(tokens.size(), 0);
            do {
                search(seen);
                searches.fetch_add(1);
            } while (!done.load());
        });
    }
    for (uint64_t n = 1; n <= kRounds; ++n) {
        for (size_t k = 0; k < tokens.size(); ++k) {
            if (text.AddToken(tokens[k], IdOf(k, n)).IsError() || numeric.Add(keys[k], IdOf(k, n)).IsError())
                fail("add failed");
            acked[k].store(n, std::memory_order_release);
        }
        if (n % 20 == 0 && (n % 40 == 0 ? text : numeric).Flush().IsError())
            fail("flush failed");
    }
    done = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_GE(searches.load(), searchers.size());
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace I2
