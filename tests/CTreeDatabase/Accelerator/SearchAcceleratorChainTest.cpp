// Reading id chains from the document-id file, sound and damaged.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>

#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/ErrorCodes.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

using AccelTest::Block;
using AccelTest::Bytes;
using AccelTest::Cat;
using AccelTest::Word;

// Copies the ids in the set's own iteration order. Every expected vector below is ascending, so
// the comparisons rely on that order and not on the order the ids were decoded.
std::vector<uint64_t> Members(ResultSet& set) {
    std::vector<uint64_t> ids;
    for (auto it = set.begin(); it != set.end(); ++it)
        ids.push_back(*it);
    return ids;
}

class ChainTest : public ::testing::Test {
protected:
    // Writes the document-id file and opens it read-only.
    CKoFile& Open(const Bytes& content) {
        // Each call writes the same path and reopens the single `file` member, so a caller must
        // close it before calling Open again.
        path = dir.file("x_docids.dat");
        AccelTest::WriteAll(path, content);
        CKoError err = file.Open(path, O_RDONLY, 0);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return file;
    }

    I2::Test::TempDir dir;
    std::string path;
    CKoFile file;
};

TEST_F(ChainTest, DecodesBlocksNewestFirst) {
    // In each payload a 0 byte starts a batch, the varint after it is an absolute id, and later
    // ones are deltas. So {0, 5, 2, 0, 3} gives 5, 7, then 3, expected back as 3, 5, 7. For the
    // two-byte case, 0x81 0x01 is 1 + 1 * 128 = 129.
    const struct {
        const char* name;
        Bytes payload;
        std::vector<uint64_t> ids;
    } cases[] = {
        {"runs with a reset", {0, 5, 2, 0, 3}, {3, 5, 7}},
        {"same id in two batches", {0, 5, 0, 5}, {5}},
        {"empty payload", {}, {}},
        {"two-byte delta", {0, 0x81, 0x01}, {129}},
        {"eleven-byte varint as the value reader takes it",
         {0, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x85}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is the version word, one block whose header names no previous block, then the
        // footer. The padding 24 - size % 24 makes payload plus padding a multiple of 24, so the
        // empty payload gets a full 24 bytes.
        CKoFile& f = Open(Cat({Word(1), Block(c.payload, 0, 0, 24 - c.payload.size() % 24), Word(0xDEADCAFE)}));
        ResultSet ids;
        // Offset 4 is the first block, right after the 4-byte version word.
        CKoError err = SearchAccelerator::FetchDocIds(f, 4, ids);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        EXPECT_EQ(Members(ids), c.ids);
        // Closes `file` so the next case's Open can reopen it.
        EXPECT_FALSE(file.Close().IsError());
    }
}

TEST_F(ChainTest, FollowsPreviousBlocksAndStopsAtZero) {
    // Block at 4 (older) holds 1, 2; block at 28 (newer) holds 9 and names 4.
    const Bytes older = Block({0, 1, 1}, 0, 2, 21);
    // The older block is 24 + 3 + 21 = 48 bytes, so the newer one starts at 52, the offset passed
    // below. Its previous offset of 4 links back to the older block.
    const Bytes newer = Block({0, 9}, 4, 1, 22);
    CKoFile& f = Open(Cat({Word(1), older, newer, Word(0xDEADCAFE)}));
    ResultSet ids;
    ASSERT_FALSE(SearchAccelerator::FetchDocIds(f, 4 + 48, ids).IsError());
    EXPECT_EQ(Members(ids), (std::vector<uint64_t>{1, 2, 9}));

    ResultSet none;
    // A newest-block offset of 0 ends the chain at once, so nothing is read and the set stays
    // empty without an error.
    ASSERT_FALSE(SearchAccelerator::FetchDocIds(f, 0, none).IsError());
    EXPECT_TRUE(none.Empty());
}

TEST_F(ChainTest, DamagedChainsFailWithoutCrashing) {
    const Bytes good = Block({0, 1, 1}, 0, 2, 21);
    Bytes hugePayload = good;
    hugePayload[4] = 0xFF;  // payload length 0xFF000003: far past the file's end
    // The final 0x80 has its continuation bit set, so the varint needs a byte the payload does not
    // have.
    Bytes truncatedVarint = Block({0, 5, 0x80}, 0, 2, 21);
    Bytes selfLoop = Block({0, 7}, 4, 1, 22);
    // selfLoop names its own offset 4. forwardLink at 4 names 52, where `good` follows this
    // 48-byte block. Both links fail with kGeneralFailure, unlike the format errors.
    Bytes forwardLink = Block({0, 7}, 52, 1, 22);
    Bytes badMagic = good;
    badMagic[0] = 0;
    const struct {
        const char* name;
        Bytes content;
        int64_t offset;
        int code;
    } cases[] = {
        {"header magic", Cat({Word(1), badMagic}), 4, ErrorCode::kInvalidArgument},
        {"payload past the file end", Cat({Word(1), hugePayload}), 4, ErrorCode::kInvalidArgument},
        {"varint cut by the payload end", Cat({Word(1), truncatedVarint}), 4, ErrorCode::kInvalidArgument},
        {"offset inside the version word", Cat({Word(1), good}), 2, ErrorCode::kInvalidArgument},
        {"offset past the file end", Cat({Word(1), good}), 4000, ErrorCode::kInvalidArgument},
        {"header cut by the file end", Cat({Word(1), Bytes(good.begin(), good.begin() + 20)}), 4, ErrorCode::kInvalidArgument},
        {"block names itself", Cat({Word(1), selfLoop}), 4, ErrorCode::kGeneralFailure},
        {"block names a later block", Cat({Word(1), forwardLink, good}), 4, ErrorCode::kGeneralFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CKoFile& f = Open(c.content);
        ResultSet ids;
        CKoError err = SearchAccelerator::FetchDocIds(f, c.offset, ids);
        EXPECT_TRUE(err.IsError());
        EXPECT_EQ(err.GetErrNo(), c.code) << err.AsString();

        // No block holds the filter id 1000, so ReturnOnFirstMatching must walk the whole chain.
        // It meets the same damage and must report the same code as FetchDocIds, leaving found
        // false.
        SearchAccelerator accel("x", ACCEL_NUMERIC_IDS, 8, 0xFF);
        ResultSet filter;
        filter.Add(1000);
        bool found = false;
        err = accel.ReturnOnFirstMatching(f, c.offset, filter, found);
        EXPECT_EQ(err.GetErrNo(), c.code) << err.AsString();
        EXPECT_FALSE(found);
        EXPECT_FALSE(file.Close().IsError());
    }
}

TEST_F(ChainTest, LoopStillKeepsTheIdsReadBeforeIt) {
    // The block at 4 names itself. Its id 7 is decoded before the repeated offset is seen, and it
    // stays in the set after the error.
    CKoFile& f = Open(Cat({Word(1), Block({0, 7}, 4, 1, 22)}));
    ResultSet ids;
    EXPECT_EQ(SearchAccelerator::FetchDocIds(f, 4, ids).GetErrNo(), ErrorCode::kGeneralFailure);
    EXPECT_EQ(Members(ids), (std::vector<uint64_t>{7}));
}

TEST_F(ChainTest, FirstMatchingStopsAtTheFirstHit) {
    // Newest block at 52 holds 9; its previous block at 4 is damaged, so a
    // walk that goes on past a hit in the newest block fails.
    Bytes damaged = Block({0, 1, 1}, 0, 2, 21);
    damaged[0] = 0;
    CKoFile& f = Open(Cat({Word(1), damaged, Block({0, 9}, 4, 1, 22)}));
    SearchAccelerator accel("x", ACCEL_NUMERIC_IDS, 8, 0xFF);

    ResultSet hit;
    hit.Add(9);
    bool found = false;
    // 9 is in the newest block, so the walk returns before it reads the damaged block at 4.
    ASSERT_FALSE(accel.ReturnOnFirstMatching(f, 52, hit, found).IsError());
    EXPECT_TRUE(found);

    ResultSet miss;
    miss.Add(10);
    found = false;
    // 10 is not in the newest block, so the walk reads the block at 4 and fails on its zeroed
    // magic byte.
    EXPECT_EQ(accel.ReturnOnFirstMatching(f, 52, miss, found).GetErrNo(), ErrorCode::kInvalidArgument);
    EXPECT_FALSE(found);
}

TEST_F(ChainTest, FirstMatchingWithEmptyFilterLeavesTheFlag) {
    CKoFile& f = Open(Cat({Word(1), Block({0, 1, 1}, 0, 2, 21), Block({0, 9}, 4, 1, 22)}));
    SearchAccelerator accel("x", ACCEL_NUMERIC_IDS, 8, 0xFF);
    ResultSet empty;
    // An empty filter can match nothing. The call succeeds and leaves found as it was, whether it
    // started true or false.
    for (bool initial : {false, true}) {
        bool found = initial;
        ASSERT_FALSE(accel.ReturnOnFirstMatching(f, 52, empty, found).IsError());
        EXPECT_EQ(found, initial);
    }
}

}  // namespace
}  // namespace I2
