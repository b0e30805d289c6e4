/*
 * Runs each case on both directory tables, which share one design: a 12-byte fixed part of three
 * 32-bit ids (node, parent and directory hash) followed by the path as a terminated string. A
 * typed fixture creates each table in a temporary directory. The cases check the schema, the key
 * bytes, and the round trip of paths from empty to 5000 characters. They also cover walks over
 * duplicate hashes and parents, an update that must keep the path, the refusal of path lengths
 * that would overflow the record, and how Patch reports a record whose path is cut or missing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/base/ErrorCodes.h"
#include "support/TestSupport.h"
#include "tables/DBDirectoryTable.h"
#include "tables/DirectoryTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::KeyImage;

// Both directory tables share one design; every case runs on each.
template <class T> class DirectoryTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("DirectoryTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    // SetValues takes the path with its length; a refusal is logged, and AddRecord's code is
    // returned.
    int Add(uint32_t node, uint32_t parent, uint32_t hash, const std::string& path) {
        CKoError err = table.GetWriter()->SetValues(node, parent, hash, path.c_str(), path.size());
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    T table;
};

using DirectoryTables = ::testing::Types<DirectoryTable, DBDirectoryTable>;
TYPED_TEST_SUITE(DirectoryTableTest, DirectoryTables);

TYPED_TEST(DirectoryTableTest, SchemaOfEachVersion) {
    uint32_t n = 0;
    const FieldDef_t* fields = this->table.GetFields(0, n);
    ASSERT_EQ(4u, n);
    // The path is field 3, a string with length 0 in its definition, carried in the variable part.
    EXPECT_EQ(FIELD_TYPE_STRING, fields[3].type);
    EXPECT_EQ(0u, fields[3].length);
    const IndexDef_t* idx = this->table.GetIndices(0, n);
    ASSERT_EQ(3u, n);
    // The node id is unique; parent and hash may repeat.
    EXPECT_EQ(0, idx[0].duplicates);
    EXPECT_EQ(1, idx[1].duplicates);
    EXPECT_EQ(1, idx[2].duplicates);
    TableProperties props;
    this->table.GetTableProperties(0, props);
    EXPECT_EQ(12u, props.fixedRecordLength);
    EXPECT_TRUE(props.hasVariablePart);
}

TYPED_TEST(DirectoryTableTest, KeyImagesOfEachSearch) {
    struct Case {
        const char* name;
        std::string got;
        const char* image;
    };
    // The node id key is its 4 bytes followed by the final 00. The two duplicate indices add eight
    // bytes: 00 for an upward search and ff for a downward one.
    const std::vector<Case> cases = {
        {"node id", KeyImage(this->table, 0, TTableEqual, {0x0A0B0C0Du}), "0a0b0c0d00"},
        {"parent upwards", KeyImage(this->table, 1, TTableGreaterOrEqual, {7u}),
         "00000007"
         "0000000000000000"
         "00"},
        {"parent downwards", KeyImage(this->table, 1, TTableLessOrEqual, {7u}),
         "00000007"
         "ffffffffffffffff"
         "00"},
        {"hash downwards", KeyImage(this->table, 2, TTableLessOrEqual, {0xDEADBEEFu}),
         "deadbeef"
         "ffffffffffffffff"
         "00"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.image, c.got) << c.name;
}

TYPED_TEST(DirectoryTableTest, PathRoundTripsWithItsLength) {
    struct Case {
        std::string path;
    };
    uint32_t node = 1;
    // A path, the empty path and a path of 5000 characters, each under its own node id.
    for (const Case& c : {Case{"/data/projects/a"}, Case{""}, Case{std::string(5000, 'x')}}) {
        ASSERT_EQ(0, this->Add(node, 0, 1234, c.path));
        auto cur = this->table.SearchByNodeId(node, TTableEqual);
        ASSERT_TRUE(cur.IsOK());
        EXPECT_EQ(c.path, cur.GetDirectory());
        // The buffer holds the fixed 12 bytes, the path and its terminator: 29 bytes for
        // /data/projects/a, 13 for the empty path.
        EXPECT_EQ(12u + c.path.size() + 1, this->table.GetReadBuffer()->used);
        EXPECT_EQ(node, cur.GetNodeId());
        EXPECT_EQ(0u, cur.GetParentNodeId());
        EXPECT_EQ(1234u, cur.GetDirectoryHash());
        EXPECT_EQ(node, cur.GetNodeIdFromNodeIdKey());
        EXPECT_FALSE(cur.IsDamaged());
        // An empty path prints as nothing between two commas.
        EXPECT_EQ("(" + std::to_string(node) + ", 0, 1234, " + c.path + ", )", cur.ToString());
        ++node;
    }
}

TYPED_TEST(DirectoryTableTest, PathsSharingAHashAreBothFound) {
    ASSERT_EQ(0, this->Add(1, 0, 42, "/a"));
    ASSERT_EQ(0, this->Add(2, 0, 7, "/b"));
    ASSERT_EQ(0, this->Add(3, 0, 42, "/c"));
    std::vector<std::string> upwards, downwards;
    // Upward, the walk meets /a then /c, in the order they were added, and skips hash 7; downward
    // it meets them in reverse.
    for (auto c = this->table.SearchByDirectoryHash(42, TTableGreaterOrEqual); c.IsOK() && c.GetDirectoryHash() == 42;
         c++) {
        EXPECT_EQ(42u, c.GetDirectoryHashFromDirectoryHashKey());
        upwards.push_back(c.GetDirectory());
    }
    for (auto c = this->table.SearchByDirectoryHash(42, TTableLessOrEqual); c.IsOK() && c.GetDirectoryHash() == 42;
         c++) {
        downwards.push_back(c.GetDirectory());
    }
    EXPECT_EQ((std::vector<std::string>{"/a", "/c"}), upwards);
    EXPECT_EQ((std::vector<std::string>{"/c", "/a"}), downwards);
}

TYPED_TEST(DirectoryTableTest, SubFoldersByParent) {
    ASSERT_EQ(0, this->Add(10, 1, 0, "/p/x"));
    ASSERT_EQ(0, this->Add(11, 2, 0, "/q/y"));
    ASSERT_EQ(0, this->Add(12, 1, 0, "/p/z"));
    auto first = this->table.SearchByParentNodeId(1, TTableGreaterOrEqual);
    ASSERT_TRUE(first.IsOK());
    EXPECT_EQ(10u, first.GetNodeId());
    EXPECT_EQ(1u, first.GetParentNodeIdFromParentNodeIdKey());
    auto last = this->table.SearchByParentNodeId(1, TTableLessOrEqual);
    ASSERT_TRUE(last.IsOK());
    // The downward search lands on the last child of parent 1, node 12, and ++ moves on to node
    // 10, passing over node 11 of parent 2.
    EXPECT_EQ(12u, last.GetNodeId());
    last++;
    ASSERT_TRUE(last.IsOK());
    EXPECT_EQ(10u, last.GetNodeId());
    // Parent 5 has none: the search lands elsewhere and the caller's test ends the walk.
    auto none = this->table.SearchByParentNodeId(5, TTableGreaterOrEqual);
    EXPECT_TRUE(!none.IsOK() || none.GetParentNodeId() != 5);
}

TYPED_TEST(DirectoryTableTest, MovingAFolderKeepsItsPath) {
    ASSERT_EQ(0, this->Add(1, 0, 5, "/keep/me"));
    ASSERT_EQ(0, this->Add(2, 0, 6, "/other"));
    auto moved = this->table.SearchByNodeId(1, TTableEqual);
    auto other = this->table.SearchByNodeId(2, TTableEqual);  // replaces the shared read buffer
    ASSERT_TRUE(moved.IsOK() && other.IsOK());
    // Although the buffer now holds node 2, UpdateRecord on moved must write node 1 with its own
    // path; the search below checks this.
    moved.SetParentNodeId(9);
    ASSERT_EQ(0, moved.UpdateRecord());
    auto again = this->table.SearchByParentNodeId(9, TTableEqual);
    ASSERT_TRUE(again.IsOK());
    EXPECT_EQ(1u, again.GetNodeId());
    EXPECT_STREQ("/keep/me", again.GetDirectory());
}

TYPED_TEST(DirectoryTableTest, PathTooLongForTheRecordIsRefused) {
    auto* writer = this->table.GetWriter();
    // A valid record is set first, so the checks below can see that a refused call leaves the
    // buffer as it was.
    ASSERT_FALSE(writer->SetValues(1, 2, 3, "/a", 2).IsError());
    const ctree_buffer_t* buffer = this->table.GetWriteBuffer();
    const std::string before(buffer->data, buffer->used);
    // 12 + length + 1 would wrap a 32-bit record length; nothing is read or written.
    for (uint64_t length : {uint64_t{std::numeric_limits<uint32_t>::max()} - 12,
                            uint64_t{std::numeric_limits<uint32_t>::max()}, uint64_t{1} << 40}) {
        CKoError err = writer->SetValues(7, 8, 9, "/a", length);
        ASSERT_TRUE(err.IsError()) << length;
        EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
        EXPECT_EQ(before, std::string(buffer->data, buffer->used)) << "the record stays whole";
    }
    // A null path with a nonzero length is refused as well and leaves the buffer unchanged.
    EXPECT_TRUE(writer->SetValues(7, 8, 9, nullptr, 4).IsError());
    EXPECT_EQ(before, std::string(buffer->data, buffer->used));
}

TEST(DirectoryRecordTest, PathRunningPastTheRecordIsCutAndReported) {
    // A 16-byte buffer built by hand: 12 zero bytes of fixed part, then the path abcd running to
    // the record's end.
    ctree_buffer_t buffer;
    buffer.realloc_buffer(16);
    memset(buffer.data, 0, 12);
    memcpy(buffer.data + 12, "abcd", 4);  // no terminator inside the record
    buffer.used = 16;
    DirectoryTableRecV0 rec;
    rec.Setbuffer(&buffer);
    // Patch reads the buffer as it stands, so it is called again after each change below.
    rec.Patch();
    EXPECT_TRUE(rec.IsDamaged());
    // With no terminator, the path is cut at the record's end and the record is reported damaged.
    EXPECT_STREQ("abcd", rec.GetDirectory());

    buffer.used = 10;  // shorter than the fixed part
    rec.Patch();
    EXPECT_TRUE(rec.IsDamaged());
    // Fewer bytes than the fixed part leave no path at all: the path reads as an empty string and
    // the record is damaged.
    EXPECT_STREQ("", rec.GetDirectory());

    buffer.data[15] = '\0';
    buffer.used = 16;
    rec.Patch();
    EXPECT_FALSE(rec.IsDamaged());
    // The terminator at byte 15 ends the path after abc, and the record is whole.
    EXPECT_STREQ("abc", rec.GetDirectory());
    // The buffer's memory is released by hand at the end.
    free_8byte_aligned_memory(buffer.data);
}

}  // namespace
}  // namespace I2
