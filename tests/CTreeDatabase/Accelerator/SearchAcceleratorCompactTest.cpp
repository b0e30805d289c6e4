// The three compactions against a reference model, their block layouts and
// their handling of damaged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "CTreeDatabase/Accelerator/ChainMap.h"
#include "CTreeDatabase/Accelerator/CompactTestUtil.h"
#include "Utils/BitMappedValue.h"
#include "platform/file/CKoPath.h"
#include "platform/file/CKoDirectory.h"
#include "platform/base/ErrorCodes.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

using namespace AccelTest;

// Block calls Compact with no key bitmap, Chain calls ChainCompact, and KeyByKey calls Compact
// with a bitmap.
enum class Way { Block, Chain, KeyByKey };

const char* WayName(Way w) {
    return w == Way::Block ? "block" : w == Way::Chain ? "chain" : "key by key";
}

// Returns count ids starting at `from`, in steps of `step`. For example, Range(1601, 700, 3) gives
// 1601, 1604, ..., 3698.
std::vector<uint64_t> Range(uint64_t from, uint64_t count, uint64_t step = 1) {
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < count; ++i)
        ids.push_back(from + i * step);
    return ids;
}

class CompactTest : public ::testing::Test {
protected:
    std::string OldDir() { return dir.path(); }
    // Creates the "new" subdirectory on first use. Tests remove it after each way, so the next
    // call makes it afresh.
    std::string NewDir() {
        const std::string d = dir.file("new");
        if (!CKoPath::Exists(d)) {
            EXPECT_EQ(::mkdir(d.c_str(), 0700), 0);
        }
        return d;
    }

    // Creates the target accelerator and runs one way of compacting.
    CKoError Run(Way way, const ResultSet& removed, const Utils::BitMappedValue* bitmap = nullptr,
                 ACCELERATOR_TYPE type = ACCEL_NUMERIC_IDS, uint32_t keyLength = 8) {
        // Create makes the target files in the new directory before compaction. Without them both
        // compactions fail and write nothing. The target object lives until the return, so it
        // lasts through the compaction.
        SearchAccelerator target("acc", type, keyLength, 0);
        CKoError err = target.Create(NewDir());
        EXPECT_FALSE(err.IsError()) << err.AsString();
        SearchAccelerator old("acc", type, keyLength, 0);
        old.Initialize(OldDir());
        // Passed when a KeyByKey caller gives no bitmap, so a non-null pointer alone picks that
        // path. The model test expects every key that keeps ids to survive with it.
        static const Utils::BitMappedValue everyKey;
        switch (way) {
        case Way::Block:
            return old.Compact(removed, NewDir(), nullptr);
        case Way::Chain:
            return old.ChainCompact(removed, NewDir());
        default:
            return old.Compact(removed, NewDir(), bitmap != nullptr ? bitmap : &everyKey);
        }
    }

    std::string NewIdsPath() { return NewDir() + "/acc_docids.dat"; }
    std::string OldIdsPath() { return OldDir() + "/acc_docids.dat"; }

    I2::Test::TempDir dir;
};

// Number of blocks in the chain whose newest block is at `at`.
size_t ChainLength(const Bytes& ids, uint64_t at) {
    // Follows the chain backward from `at`, counting blocks until it reaches the previous offset
    // 0. Each link must point to an earlier offset than the block holding it.
    size_t n = 0;
    while (at != 0) {
        ++n;
        uint64_t prev = 0;
        // Each header starts with a 4-byte magic and a 4-byte payload length, so the 8-byte
        // big-endian previous offset sits at bytes 8 to 15.
        for (int i = 0; i < 8; ++i)
            prev = (prev << 8) | ids[at + 8 + i];
        EXPECT_LT(prev, at);
        at = prev;
    }
    return n;
}

TEST_F(CompactTest, EveryWayMatchesTheModel) {
    // Chains of one block, of three, of more than 1,024 ids in several blocks,
    // one whose ids all go, and one with repeats and resets inside a block.
    const std::vector<KeyChain> keys = {
        {10, {{5, 9, 200}}},
        {20, {{1, 2, 3}, {300, 4}, {7000, 8}}},
        {30, {Range(1, 800), Range(801, 800), Range(1601, 700, 3)}},
        {40, {{3, 6}, {9}}},
        {50, {{5, 7, 3}, {7, 9, 7}}},
    };
    ResultSet removed;
    std::map<std::string, std::set<uint64_t>> model;
    // Every multiple of 3 is removed. Key 40 (3, 6, 9) therefore loses all its ids. Key 50's
    // repeated 7 and its drop from 7 to 3 exercise duplicates and resets.
    for (const KeyChain& k : keys) {
        std::set<uint64_t>& ids = model[KeyString(k.key)];
        for (const auto& block : k.blocks)
            for (uint64_t id : block) {
                if (id % 3 != 0)
                    ids.insert(id);
                else
                    removed.Add(id);
            }
    }
    for (Way way : {Way::Block, Way::Chain, Way::KeyByKey}) {
        SCOPED_TRACE(WayName(way));
        // Written afresh on each pass, because the end of the pass deletes the old accelerator.
        const BuiltAccel built = WriteAccel(OldDir(), "acc", keys);
        CKoError err = Run(way, removed);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        ReadBack back = ReadAccel(NewDir(), "acc", ACCEL_NUMERIC_IDS, 8);
        ASSERT_TRUE(back.opened);
        auto expected = model;
        // The key-by-key way drops a key left with no ids. The other ways keep each record at its
        // old offset, and key 40's record stays with 0 ids and 24 free bytes, one whole padding
        // unit.
        if (way == Way::KeyByKey) {
            expected.erase(KeyString(40));  // keys left without ids go
        } else {
            for (const auto& [key, at] : built.recordAt)
                EXPECT_EQ(back.recordAt[KeyString(key)], at) << "record of key " << key << " moved";
            EXPECT_EQ(back.records[KeyString(40)].m_totalIds, 0u);
            EXPECT_EQ(back.records[KeyString(40)].m_freeBytes, 24u);
        }
        EXPECT_EQ(back.ids, expected);
        const Bytes newIds = ReadAll(NewIdsPath());
        // The block and key-by-key ways merge each chain into one block. After removal, key 30's
        // older blocks exceed the chain way's 1,024-id limit, tested next, so that way keeps two
        // blocks.
        const size_t expectBlocks = way == Way::Chain ? 2 : 1;  // 1,066 ids wait before the end block
        EXPECT_EQ(ChainLength(newIds, back.records[KeyString(30)].m_newestBlock), expectBlocks);
        // Key 20's older blocks hold few ids, so every way merges them with the newest into one
        // block.
        EXPECT_EQ(ChainLength(newIds, back.records[KeyString(20)].m_newestBlock), 1u);
        // Leave the old accelerator and a new directory for the next way.
        ASSERT_FALSE(CKoDirectory::Remove(NewDir(), true, false).IsError());
        ASSERT_FALSE(SearchAccelerator("acc", ACCEL_NUMERIC_IDS, 8, 0).Delete(OldDir()).IsError());
    }
}

TEST_F(CompactTest, ChainsWaitForTheirEndBlockUpTo1024Ids) {
    const struct {
        const char* name;
        uint64_t olderIds;
        size_t newBlocks;
    } cases[] = {{"1,024 waiting", 1024, 1}, {"1,025 waiting", 1025, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Blocks are listed oldest first, so {5000} is the newest block. The two older blocks hold
        // olderIds ids in all: 1,024 merge with the newest, while 1,025 force a separate block.
        WriteAccel(OldDir(), "acc", {{7, {Range(1, 500), Range(501, c.olderIds - 500), {5000}}}});
        ASSERT_FALSE(Run(Way::Chain, ResultSet()).IsError());
        ReadBack back = ReadAccel(NewDir(), "acc", ACCEL_NUMERIC_IDS, 8);
        const DocIdOffsetRec& record = back.records[KeyString(7)];
        EXPECT_EQ(ChainLength(ReadAll(NewIdsPath()), record.m_newestBlock), c.newBlocks);
        // The total counts the older ids plus the newest block's 5000.
        EXPECT_EQ(record.m_totalIds, c.olderIds + 1);
        EXPECT_EQ(back.ids[KeyString(7)].size(), c.olderIds + 1);
        ASSERT_FALSE(CKoDirectory::Remove(NewDir(), true, false).IsError());
        ASSERT_FALSE(SearchAccelerator("acc", ACCEL_NUMERIC_IDS, 8, 0).Delete(OldDir()).IsError());
    }
}

TEST_F(CompactTest, BlockCompactionWritesOneSortedBlockPerKey) {
    // Newest block 5, 7, reset, 3; older block 7, 9: one block 3, 5, 7, 9.
    WriteAccel(OldDir(), "acc", {{1, {{7, 9}, {5, 7, 3}}}});
    ASSERT_FALSE(Run(Way::Block, ResultSet()).IsError());
    // The payload starts with the smallest id, 3, as an absolute value with no leading 0, followed
    // by deltas 2, 2, 2. The repeated 7 is written once. 4 payload bytes plus 20 padding bytes
    // after the header make one 48-byte block.
    const Bytes expected = Cat({Word(1), Block({3, 2, 2, 2}, 0, 4, 20), Word(0xDEADCAFE)});
    EXPECT_EQ(ReadAll(NewIdsPath()), expected);
    const Bytes records = ReadAll(NewDir() + "/acc_docidoffsets.dat");
    // The record holds the magic, 20 free bytes, the newest block at 4, and 4 ids.
    EXPECT_EQ(records, Cat({Word(1), Record24(0xDEADBEEF, 20, 4, 4), Word(0xDEADCAFE)}));
}

TEST_F(CompactTest, KeyBitmapDropsNumericKeysOutsideIt) {
    WriteAccel(OldDir(), "acc", {{1, {{10, 11}}}, {2, {{12}}}, {3, {{13, 14}, {15}}}});
    Utils::BitMappedValue bitmap(3);
    bitmap.setId(1);
    // With ids 1 and 3 set, key 2 is dropped. Key 3's two blocks merge into one, without the
    // removed 14.
    bitmap.setId(3);
    ResultSet removed;
    removed.Add(14);
    ASSERT_FALSE(Run(Way::KeyByKey, removed, &bitmap).IsError());
    ReadBack back = ReadAccel(NewDir(), "acc", ACCEL_NUMERIC_IDS, 8);
    const std::map<std::string, std::set<uint64_t>> expected = {{KeyString(1), {10, 11}}, {KeyString(3), {13, 15}}};
    EXPECT_EQ(back.ids, expected);
    EXPECT_EQ(back.records[KeyString(3)].m_totalIds, 2u);
    EXPECT_EQ(ChainLength(ReadAll(NewIdsPath()), back.records[KeyString(3)].m_newestBlock), 1u);
}

TEST_F(CompactTest, KeyBitmapOnlySelectsTheRewriteForTextKeys) {
    {
        ScopedAccelMaxMem noAutoFlush("-1");
        SearchAccelerator text("acc", ACCEL_TEXT_TOKENS, 24, 0);
        ASSERT_FALSE(text.Create(OldDir()).IsError());
        ASSERT_FALSE(text.AddToken("alpha", 5).IsError());
        ASSERT_FALSE(text.AddToken("beta", 6).IsError());
        ASSERT_FALSE(text.AddToken("beta", 7).IsError());
    }
    Utils::BitMappedValue bitmap(1);  // admits only the value 1, which no key has
    ResultSet removed;
    removed.Add(5);
    // For text keys the bitmap filters nothing. "alpha" goes only because its single id 5 is
    // removed, while "beta" keeps 6 and 7.
    ASSERT_FALSE(Run(Way::KeyByKey, removed, &bitmap, ACCEL_TEXT_TOKENS, 24).IsError());
    ReadBack back = ReadAccel(NewDir(), "acc", ACCEL_TEXT_TOKENS, 24);
    // A text key is stored as its token padded with NUL bytes to the 24-byte key length.
    std::string beta(24, '\0');
    beta.replace(0, 4, "beta");
    const std::map<std::string, std::set<uint64_t>> expected = {{beta, {6, 7}}};
    EXPECT_EQ(back.ids, expected);
}

TEST_F(CompactTest, EmptyAcceleratorCompactsToEmptyFiles) {
    for (Way way : {Way::Block, Way::Chain, Way::KeyByKey}) {
        SCOPED_TRACE(WayName(way));
        WriteAccel(OldDir(), "acc", {});
        ASSERT_FALSE(Run(way, ResultSet()).IsError());
        ReadBack back = ReadAccel(NewDir(), "acc", ACCEL_NUMERIC_IDS, 8);
        EXPECT_TRUE(back.ids.empty());
        // An empty id file holds only the version word and the footer.
        EXPECT_EQ(ReadAll(NewIdsPath()), Cat({Word(1), Word(0xDEADCAFE)}));
        ASSERT_FALSE(CKoDirectory::Remove(NewDir(), true, false).IsError());
        ASSERT_FALSE(SearchAccelerator("acc", ACCEL_NUMERIC_IDS, 8, 0).Delete(OldDir()).IsError());
    }
}

TEST_F(CompactTest, DamagedIdFilesFailTheCompaction) {
    // Block at 4: key 1 (payload 3 bytes at 28..30); block at 52: key 2.
    const std::vector<KeyChain> keys = {{1, {{5, 6}}}, {2, {{7}, {8}}}};
    const struct {
        const char* name;
        size_t at;
        Bytes bytes;
        int blockCode;  // 0: the way succeeds
        int chainCode;
    } cases[] = {
        {"payload runs past the end", 4 + 4, Word(5000), ErrorCode::kInvalidArgument, ErrorCode::kInvalidArgument},
        {"bad magic", 4, Word(0xDEADBEEE), ErrorCode::kGeneralFailure, ErrorCode::kInvalidArgument},
        {"varint runs past the payload", 4 + 24 + 2, {0x80}, ErrorCode::kInvalidArgument, ErrorCode::kInvalidArgument},
        {"loop in a chain", 100 + 8, Cat({Word(0), Word(100)}), ErrorCode::kGeneralFailure, ErrorCode::kGeneralFailure},
    };
    for (const auto& c : cases) {
        for (Way way : {Way::Block, Way::Chain}) {
            const int code = way == Way::Block ? c.blockCode : c.chainCode;
            // A code of 0 marks a way that succeeds on that damage; such a pairing is skipped.
            if (code == 0)
                continue;
            SCOPED_TRACE(std::string(c.name) + ", " + WayName(way));
            // Each pass writes fresh files and patches them. It deletes both directories' files at
            // the end.
            WriteAccel(OldDir(), "acc", keys);
            Patch(OldIdsPath(), c.at, c.bytes);
            CKoError err = Run(way, ResultSet());
            EXPECT_EQ(err.GetErrNo(), code) << err.AsString();
            ASSERT_FALSE(CKoDirectory::Remove(NewDir(), true, false).IsError());
            ASSERT_FALSE(SearchAccelerator("acc", ACCEL_NUMERIC_IDS, 8, 0).Delete(OldDir()).IsError());
        }
    }
}

TEST_F(CompactTest, RecordsWithoutBlocksFailBlockCompaction) {
    WriteAccel(OldDir(), "acc", {{1, {{5}}}});
    // Only the version word and footer are left in the offsets file, yet the term index still
    // names key 1's record. Block compaction therefore finds no offsets and fails.
    WriteAll(OldDir() + "/acc_docidoffsets.dat", Cat({Word(1), Word(0xDEADCAFE)}));
    CKoError err = Run(Way::Block, ResultSet());
    EXPECT_EQ(err.GetErrNo(), ErrorCode::kGeneralFailure);
    EXPECT_NE(err.AsString().find("No valid offsets were found"), std::string::npos) << err.AsString();
}

TEST_F(CompactTest, BlockCompactionRefusesIdFilesAbove1000MiB) {
    WriteAccel(OldDir(), "acc", {{1, {{5}}}});
    // A sparse id file of 0x3E800001 bytes whose footer is in place.
    ASSERT_EQ(::truncate(OldIdsPath().c_str(), 0x3E800001 - 4), 0);
    int fd = ::open(OldIdsPath().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const Bytes footer = Word(0xDEADCAFE);
    ASSERT_EQ(::pwrite(fd, footer.data(), 4, 0x3E800001 - 4), 4);
    ::close(fd);
    CKoError err = Run(Way::Block, ResultSet());
    EXPECT_EQ(err.GetErrNo(), ErrorCode::kGeneralFailure);
    EXPECT_NE(err.AsString().find("Disabling block compaction as file is more than 1 GB"), std::string::npos);
    // The new id file keeps only the 8 bytes Create wrote: the version word and the footer.
    EXPECT_EQ(ReadAll(NewIdsPath()).size(), 8u) << "nothing written";
}

// The block-keeping ways put a copy of the old term index in place of the
// new one that Create made: the one removed holds no descriptor after.
TEST_F(CompactTest, NoWayHoldsARemovedFile) {
    for (Way way : {Way::Block, Way::Chain, Way::KeyByKey}) {
        SCOPED_TRACE(WayName(way));
        WriteAccel(OldDir(), "acc", {{10, {{5, 9}, {12}}}, {20, {{1, 2}}}});
        ResultSet removed;
        removed.Add(9);
        ASSERT_FALSE(Run(way, removed).IsError());
        // After Run, the process must hold no file under the temp directory that has been deleted.
        EXPECT_EQ(std::vector<std::string>(), I2::Test::RemovedFilesHeldOpen(dir.path()));
        EXPECT_FALSE(ReadAccel(NewDir(), "acc", ACCEL_NUMERIC_IDS, 8).ids.empty());
        // Deleting both accelerators lets the next way start from empty directories.
        for (const std::string& d : {NewDir(), OldDir()})
            ASSERT_FALSE(SearchAccelerator("acc", ACCEL_NUMERIC_IDS, 8, 0).Delete(d).IsError());
    }
}

TEST_F(CompactTest, WithoutCreatedTargetFilesNothingIsWritten) {
    WriteAccel(OldDir(), "acc", {{1, {{5}}}});
    SearchAccelerator old("acc", ACCEL_NUMERIC_IDS, 8, 0);
    old.Initialize(OldDir());
    // Create was never called on a target, so the new directory has no files. Both compactions
    // must fail without making an id file.
    EXPECT_TRUE(old.ChainCompact(ResultSet(), NewDir()).IsError());
    EXPECT_TRUE(old.BlockCompact(ResultSet(), NewDir()).IsError());
    EXPECT_FALSE(CKoPath::Exists(NewIdsPath()));
}

// Real adds over several flushes, with in-place appends, resets and repeats.
TEST_F(CompactTest, FlushedAcceleratorRoundTrips) {
    // With the limit -1 only the four explicit flushes write, so chains grow across flushes
    // through appends into padding and new blocks.
    ScopedAccelMaxMem noAutoFlush("-1");
    // The fixed seed gives the same adds and removals on every run.
    std::mt19937_64 rng(14);
    std::map<std::string, std::set<uint64_t>> all;
    {
        SearchAccelerator accel("acc", ACCEL_NUMERIC_IDS, 8, 0);
        ASSERT_FALSE(accel.Create(OldDir()).IsError());
        for (int round = 0; round < 4; ++round) {
            for (int i = 0; i < 3000; ++i) {
                const uint64_t key = rng() % 200;
                const uint64_t id = 1 + rng() % 100000;
                ASSERT_FALSE(accel.Add(key, id).IsError());
                all[KeyString(key)].insert(id);
            }
            ASSERT_FALSE(accel.Flush().IsError());
        }
    }
    ResultSet removed;
    // About 3 in 10 ids are removed. The choice draws on the same generator after the adds.
    for (uint64_t id = 1; id <= 100000; ++id)
        if (rng() % 10 < 3)
            removed.Add(id);
    // All three ways compact the same old accelerator; only the new directory is removed between
    // ways.
    for (Way way : {Way::Block, Way::Chain, Way::KeyByKey}) {
        SCOPED_TRACE(WayName(way));
        ASSERT_FALSE(Run(way, removed).IsError());
        ReadBack back = ReadAccel(NewDir(), "acc", ACCEL_NUMERIC_IDS, 8);
        std::map<std::string, std::set<uint64_t>> expected;
        for (const auto& [key, ids] : all) {
            std::set<uint64_t>& kept = expected[key];
            for (uint64_t id : ids) {
                if (!removed.IsPresent(id))
                    kept.insert(id);
            }
            // Only the key-by-key way drops keys whose ids were all removed.
            if (kept.empty() && way == Way::KeyByKey)
                expected.erase(key);
        }
        EXPECT_EQ(back.ids, expected);
        ASSERT_FALSE(CKoDirectory::Remove(NewDir(), true, false).IsError());
    }
}

// The cases show each block header must carry the magic. A huge payload length is stepped over
// without being read, so that file, which has no footer, still expects no error.
TEST(ParseDocIdFileTest, ChecksEveryHeader) {
    I2::Test::TempDir dir;
    const struct {
        const char* name;
        Bytes content;
        int code;
    } cases[] = {
        {"version and footer only", Cat({Word(1), Word(0xDEADCAFE)}), 0},
        {"two blocks", Cat({Word(1), Block({0, 5}, 0, 1, 22), Block({0, 9}, 4, 1, 22), Word(0xDEADCAFE)}), 0},
        {"huge payload length is skipped, not read", Cat({Word(1), Record24(0xDEADBEEF, 0xFFFFFFF0, 0, 0)}), 0},
        {"bad magic", Cat({Word(1), Block({0, 5}, 0, 1, 22), Record24(0xBADBAD, 0, 0, 0)}), 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("p_docids.dat");
        WriteAll(path, c.content);
        CKoFile file;
        ASSERT_FALSE(file.Open(path, O_RDONLY, 0).IsError());
        // Compared with the raw error number, which is 0 where parsing succeeds.
        CKoError err = ParseDocIdFile(file);
        EXPECT_EQ(err.GetErrNo(), c.code) << err.AsString();
    }
}

}  // namespace
}  // namespace I2
