// Damaged id payloads read alike by the search, block compaction and chain
// compaction: each gives the same ids or the same error code.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/CompactTestUtil.h"
#include "platform/file/CKoDirectory.h"
#include "platform/base/ErrorCodes.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

using namespace AccelTest;

constexpr uint64_t kKey = 1;
const std::string kDamaged = "error " + std::to_string(ErrorCode::kInvalidArgument);
const std::string kLoop = "error " + std::to_string(ErrorCode::kGeneralFailure);

Bytes Repeat(uint8_t byte, size_t n) {
    return Bytes(n, byte);
}

// A one-key numeric accelerator whose id file is `blocks` as given; the
// key's record names the block at `newest`.
void WriteOneKey(const std::string& dir, const Bytes& blocks, uint64_t newest) {
    SearchAccelerator accel("acc", ACCEL_NUMERIC_IDS, 8, 0);
    ASSERT_FALSE(accel.Create(dir).IsError());
    WriteAll(accel.DocIdsPath(), Cat({Word(1), blocks, Word(0xDEADCAFE)}));
    WriteAll(accel.DocOffsetsPath(), Cat({Word(1), Record24(0xDEADBEEF, 1, newest, 1), Word(0xDEADCAFE)}));
    CTreeIndex index;
    ASSERT_FALSE(index.Open(accel.TermIndexPath(), TTableAccessWrite).IsError());
    const Bytes image = KeyImage(kKey);
    ASSERT_FALSE(index.InsertKey(reinterpret_cast<const char*>(image.data()), RecordOffset(4)).IsError());
}

// The ids the search finds, or its error code.
std::string BySearch(const std::string& dir) {
    SearchAccelerator accel("acc", ACCEL_NUMERIC_IDS, 8, 0);
    accel.Initialize(dir);
    ResultSet ids;
    CKoError err = accel.Search(kKey, ids);
    return err.IsError() ? "error " + std::to_string(err.GetErrNo()) : ids.String();
}

// The ids a compaction leaves under the key, or its error code.
std::string ByCompaction(const std::string& dir, const std::string& target, bool chain) {
    EXPECT_FALSE(CKoDirectory::Create(target, true).IsError());
    SearchAccelerator fresh("acc", ACCEL_NUMERIC_IDS, 8, 0);
    EXPECT_FALSE(fresh.Create(target).IsError());
    SearchAccelerator accel("acc", ACCEL_NUMERIC_IDS, 8, 0);
    accel.Initialize(dir);
    const ResultSet none;
    CKoError err = chain ? accel.ChainCompact(none, target) : accel.BlockCompact(none, target);
    if (err.IsError())
        return "error " + std::to_string(err.GetErrNo());
    return BySearch(target);
}

TEST(DocIdPayloadTest, DamagedPayloadsReadAlikeEverywhere) {
    const Bytes cut = {0, 5, 0x80};
    // Ten bytes with the high bit set and an eleventh: one varint of value
    // 0, then the deltas 1 and 5.
    const Bytes overLong = Cat({{0}, Repeat(0x80, 11), {0x01, 0x05}});
    const Bytes overLongCut = Cat({{0}, Repeat(0x80, 12)});
    Bytes pastEnd = Block({0, 5}, 0, 1, 22);
    pastEnd[4] = 0x10;  // payload length 0x10000002: far past the file's end
    const struct {
        const char* name;
        Bytes blocks;
        uint64_t newest;
        std::string expected;
    } cases[] = {
        {"sound chain", Cat({Block({0, 1, 1}, 0, 2, 21), Block({0, 9}, 4, 1, 22)}), 52, "{1,2,9}"},
        {"varint cut by the payload end", Block(cut, 0, 1, 21), 4, kDamaged},
        {"over-long varint", Block(overLong, 0, 2, 24 - overLong.size() % 24), 4, "{1,6}"},
        {"over-long varint cut by the payload end", Block(overLongCut, 0, 1, 24 - overLongCut.size() % 24), 4,
         kDamaged},
        {"payload length past the file end", pastEnd, 4, kDamaged},
        {"block names itself", Block({0, 7}, 4, 1, 22), 4, kLoop},
        {"block names a later block", Cat({Block({0, 7}, 52, 1, 22), Block({0, 9}, 0, 1, 22)}), 4, kLoop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        I2::Test::TempDir dir;
        WriteOneKey(dir.path(), c.blocks, c.newest);
        EXPECT_EQ(c.expected, BySearch(dir.path()));
        EXPECT_EQ(c.expected, ByCompaction(dir.path(), dir.file("block"), false)) << "block compaction";
        EXPECT_EQ(c.expected, ByCompaction(dir.path(), dir.file("chain"), true)) << "chain compaction";
    }
}

}  // namespace
}  // namespace I2
