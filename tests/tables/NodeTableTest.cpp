/*
 * Runs one set of typed tests against both node tables. Each holds flags, a node id and a 16-byte
 * object GUID, with a unique index on the id and another on the GUID. Each test gets a fresh
 * writable file in a temporary directory. The cases cover the schema, the key images, round trips
 * by either key, an update that moves a record in the GUID index, refused duplicates and searches
 * at the edges of the key range.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tables/DBNodeTable.h"
#include "tables/NodeTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::Guid;
using I2::Test::KeyImage;

// Both node tables share one design; every case runs on each.
template <class T> class NodeTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("NodeTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    // Returns AddRecord's code; SetValues here gives no error to check.
    int Add(uint16_t flags, uint32_t node, const Guid& guid) {
        table.GetWriter()->SetValues(flags, node, guid.data());
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    T table;
};

using NodeTables = ::testing::Types<NodeTable, DBNodeTable>;
TYPED_TEST_SUITE(NodeTableTest, NodeTables);

TYPED_TEST(NodeTableTest, SchemaOfEachVersion) {
    uint32_t n = 0;
    // Version 0 has four fields with the GUID fourth, two unique indices with 4- and 16-byte keys
    // and a 24-byte fixed record. Version 1 does not exist, so its indices come back null with a
    // count of 0.
    const FieldDef_t* fields = this->table.GetFields(0, n);
    ASSERT_EQ(4u, n);
    EXPECT_EQ(std::string("ObjectGuid"), fields[3].name);
    EXPECT_EQ(FIELD_TYPE_BYTES16, fields[3].type);
    const IndexDef_t* idx = this->table.GetIndices(0, n);
    ASSERT_EQ(2u, n);
    EXPECT_EQ(4, idx[0].keyLength);
    EXPECT_EQ(16, idx[1].keyLength);
    EXPECT_EQ(0, idx[0].duplicates + idx[1].duplicates);
    TableProperties props;
    this->table.GetTableProperties(0, props);
    EXPECT_EQ(24u, props.fixedRecordLength);
    EXPECT_EQ(nullptr, this->table.GetIndices(1, n));
    EXPECT_EQ(0u, n);
}

TYPED_TEST(NodeTableTest, KeyImagesOfEachSearch) {
    Guid g(0x10);
    struct Case {
        const char* name;
        std::string got;
        const char* image;
    };
    // Unique keys carry no tail, only the value and a trailing zero byte. A GUID shorter than 16
    // bytes is padded with zeros and a longer one is cut to 16.
    const std::vector<Case> cases = {
        {"node id", KeyImage(this->table, 0, TTableLessOrEqual, {0xFFFFFFFFu}), "ffffffff00"},
        {"whole guid", KeyImage(this->table, 1, TTableEqual, {{g.data(), 16}}), "101112131415161718191a1b1c1d1e1f00"},
        {"short guid", KeyImage(this->table, 1, TTableEqual, {{g.data(), 2}}), "1011000000000000000000000000000000"},
        {"long guid", KeyImage(this->table, 1, TTableEqual, {{g.data(), 40}}), "101112131415161718191a1b1c1d1e1f00"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.image, c.got) << c.name;
}

TYPED_TEST(NodeTableTest, ValuesRoundTripBothWays) {
    Guid g(0x20);
    ASSERT_EQ(0, this->Add(3, 5, g));
    auto byId = this->table.SearchByNodeId(5, TTableEqual);
    ASSERT_TRUE(byId.IsOK());
    EXPECT_EQ(3, byId.GetFlags());
    EXPECT_EQ(5u, byId.GetNodeId());
    EXPECT_EQ(5u, byId.GetNodeIdFromNodeIdKey());
    uint64_t length = 0;
    EXPECT_EQ(g.hex(), I2::Test::Hex(byId.GetObjectGuid(length), 16));
    EXPECT_EQ(16u, length);
    EXPECT_EQ("(3, 5, " + g.hex() + ", )", byId.ToString());

    auto byGuid = this->table.SearchByObjectGuid(g.data(), 16, TTableEqual);
    ASSERT_TRUE(byGuid.IsOK());
    EXPECT_EQ(5u, byGuid.GetNodeId());

    Guid other(0x60);
    // Setting a new GUID and updating moves the record in the GUID index: the old GUID is no
    // longer found and the new one is.
    byGuid.SetObjectGuid(other.data());
    byGuid.SetFlags(0);
    ASSERT_EQ(0, byGuid.UpdateRecord());
    EXPECT_FALSE(this->table.SearchByObjectGuid(g.data(), 16, TTableEqual).IsOK());
    auto moved = this->table.SearchByObjectGuid(other.data(), 16, TTableEqual);
    ASSERT_TRUE(moved.IsOK());
    EXPECT_EQ("(0, 5, " + other.hex() + ", )", moved.ToString());
}

TYPED_TEST(NodeTableTest, ZeroRecordPrintsLikeThis) {
    char zero[16] = {};
    this->table.GetWriter()->SetValues(0, 5, zero);
    ASSERT_EQ(0, this->table.AddRecord());
    auto c = this->table.Scan(TCursorForward);
    ASSERT_TRUE(c.IsOK());
    EXPECT_EQ("(0, 5, 00000000000000000000000000000000, )", c.ToString());
}

TYPED_TEST(NodeTableTest, EachIdAndGuidHasOneNode) {
    ASSERT_EQ(0, this->Add(0, 1, Guid(1)));
    // AddRecord returns 2 when either unique key is already stored, and the first record stays as
    // it was.
    EXPECT_EQ(2, this->Add(0, 2, Guid(1)));  // stored GUID
    EXPECT_EQ(2, this->Add(0, 1, Guid(9)));  // stored node id
    EXPECT_EQ(1u, this->table.GetRecordCount());
    auto c = this->table.SearchByNodeId(1, TTableEqual);
    uint64_t length = 0;
    EXPECT_EQ(Guid(1).hex(), I2::Test::Hex(c.GetObjectGuid(length), 16));
}

TYPED_TEST(NodeTableTest, LargestNodeId) {
    // On an empty table a LessOrEqual search from the largest id finds nothing.
    EXPECT_FALSE(this->table.SearchByNodeId(0xFFFFFFFF, TTableLessOrEqual).IsOK());
    // Each GUID starts at id*16, so ids 4, 9 and 2 get GUIDs starting 0x40, 0x90 and 0x20.
    for (uint32_t id : {4u, 9u, 2u}) ASSERT_EQ(0, this->Add(0, id, Guid(static_cast<unsigned char>(id * 16))));
    auto c = this->table.SearchByNodeId(0xFFFFFFFF, TTableLessOrEqual);
    ASSERT_TRUE(c.IsOK());
    EXPECT_EQ(9u, c.GetNodeId());
    // A short GUID prefix finds the first GUID at or above it.
    Guid g(0x40);
    // The single byte 0x40 is padded to 40 00 00..., which sorts just below node 4's GUID 40 41
    // 42..., so GreaterOrEqual lands on node 4.
    auto prefix = this->table.SearchByObjectGuid(g.data(), 1, TTableGreaterOrEqual);
    ASSERT_TRUE(prefix.IsOK());
    EXPECT_EQ(4u, prefix.GetNodeId());
}

}  // namespace
}  // namespace I2
