/*
 * Runs the same typed tests on both metadata tables, which store a variable-length byte value
 * under an 8-byte version id. A stored record is the 8-byte id, a 4-byte length and the value, so
 * it is 12 bytes longer than the value. The cases check the key image, round trips of awkward
 * values, text output for parseable and unparseable values, rekeying, and how a record decoder
 * bounds a length that runs past the buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/msg/IdxMetadata.pb.h"
#include "platform/msg/XRMessageBase.h"
#include "support/TestSupport.h"
#include "tables/DBMetaDataTable.h"
#include "tables/MetaDataTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::KeyImage;

// Reports a serialization error without stopping the test and returns the bytes as a string,
// embedded zeros included.
std::string Serialized(const IdxMetadata::IdxMetaData& message) {
    BinaryBuffer buffer;
    CKoError err = SerializeBinary(message, buffer);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return std::string(buffer.getBuffer(), buffer.getBufferSize());
}

// Both metadata tables share one design; every case runs on each.
template <class T> class MetaDataTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("MetadataTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    int Add(uint64_t id, const std::string& value) {
        CKoError err = table.GetWriter()->SetValues(id, value.data(), value.size());
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return table.AddRecord();
    }
    std::string ValueOf(uint64_t id) {
        auto c = table.SearchByVersionId(id, TTableEqual);
        if (!c.IsOK()) return "<none>";
        uint64_t length = 0;
        const char* bytes = c.GetValue(length);
        return std::string(bytes, length);
    }

    I2::Test::TempDir dir;
    T table;
};

using MetaDataTables = ::testing::Types<MetaDataTable, DBMetaDataTable>;
TYPED_TEST_SUITE(MetaDataTableTest, MetaDataTables);

TYPED_TEST(MetaDataTableTest, SchemaAndKeyImage) {
    I2::Test::ExpectHistory(this->table, {{0, 2, 1, 1, 8, true}});
    EXPECT_EQ("010203040506070800", KeyImage(this->table, 0, TTableEqual, {0x0102030405060708ull}));
    EXPECT_EQ("ffffffffffffffff00", KeyImage(this->table, 0, TTableLessOrEqual, {~0ull}));
}

TYPED_TEST(MetaDataTableTest, ValuesRoundTripWithTheirLength) {
    // The cases are a value with embedded zero and ff bytes, an empty value, and a 70000-byte
    // value whose length needs more than 16 bits.
    std::string binary("\x00\x01\xff\x00z", 5);
    uint64_t id = 1;
    for (const std::string& value : {binary, std::string(), std::string(70000, 'm')}) {
        ASSERT_EQ(0, this->Add(id, value));
        auto c = this->table.SearchByVersionId(id, TTableEqual);
        ASSERT_TRUE(c.IsOK());
        EXPECT_EQ(12u + value.size(), this->table.GetReadBuffer()->used);
        EXPECT_EQ(value, this->ValueOf(id));
        EXPECT_EQ(id, c.GetVersionId());
        EXPECT_EQ(id, c.GetVersionIdFromVersionIdKey());
        ++id;
    }
    // A duplicate id is refused with 2, and the first value stays unchanged.
    EXPECT_EQ(2, this->Add(1, "again"));
    EXPECT_EQ(binary, this->ValueOf(1));
}

TYPED_TEST(MetaDataTableTest, TextFormParsesTheMessage) {
    IdxMetadata::IdxMetaData full;
    full.mutable_attributes()->set_change_time(1234);
    struct Case {
        const char* name;
        std::string value;
        uint64_t id;
        std::string text;
    };
    // When a value does not parse as the message, ToString prints it as empty text between the
    // commas.
    const std::vector<Case> cases = {
        {"empty message", Serialized(IdxMetadata::IdxMetaData()), 7, "(7, , )"},
        {"filled message", Serialized(full), 8, "(8, " + SerializeText(full) + ", )"},
        {"not a message", std::string("\xff\xff\xff", 3), 9, "(9, , )"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, this->Add(c.id, c.value));
        EXPECT_EQ(c.text, this->table.SearchByVersionId(c.id, TTableEqual).ToString()) << c.name;
    }
    EXPECT_NE(std::string::npos, SerializeText(full).find("1234"));
}

TYPED_TEST(MetaDataTableTest, RekeyingMovesTheValue) {
    ASSERT_EQ(0, this->Add(5, "five"));
    ASSERT_EQ(0, this->Add(6, "six"));
    auto c = this->table.SearchByVersionId(5, TTableEqual);
    auto other = this->table.SearchByVersionId(6, TTableEqual);  // replaces the shared read buffer
    ASSERT_TRUE(c.IsOK() && other.IsOK());
    c.SetVersionId(50);
    ASSERT_EQ(0, c.UpdateRecord());
    EXPECT_EQ("<none>", this->ValueOf(5));
    EXPECT_EQ("five", this->ValueOf(50));
    EXPECT_EQ("six", this->ValueOf(6));

    // Rewriting through the cursor replaces the whole value.
    auto again = this->table.SearchByVersionId(6, TTableEqual);
    ASSERT_FALSE(again.SetValues(6, "sixty", 5).IsError());
    ASSERT_EQ(0, again.UpdateRecord());
    EXPECT_EQ("sixty", this->ValueOf(6));
}

// The hand-built record holds eight zero id bytes, a length word claiming 1000, and only four
// value bytes.
TEST(MetaDataRecordTest, LengthBeyondTheRecordIsBoundedAndReported) {
    ctree_buffer_t buffer;
    buffer.realloc_buffer(16);
    memset(buffer.data, 0, 8);
    const uint32_t claimed = 1000;
    memcpy(buffer.data + 8, &claimed, 4);
    memcpy(buffer.data + 12, "abcd", 4);
    buffer.used = 16;
    MetaDataTableRecV0 rec;
    rec.Setbuffer(&buffer);
    uint64_t length = 99;
    // Before Patch the decoder gives no value and sets the length to 0.
    EXPECT_EQ(nullptr, rec.GetValue(length));  // not patched yet
    EXPECT_EQ(0u, length);
    rec.Patch();
    EXPECT_TRUE(rec.IsDamaged());
    // After Patch the record is marked damaged, and the value is cut to the four bytes the buffer
    // holds.
    const char* bytes = rec.GetValue(length);
    EXPECT_EQ("abcd", std::string(bytes, length));

    // With 10 bytes used, the length word at bytes 8 to 11 no longer fits, so no value is
    // returned.
    buffer.used = 10;  // no room for the length word
    rec.Patch();
    EXPECT_TRUE(rec.IsDamaged());
    EXPECT_EQ(nullptr, rec.GetValue(length));
    free_8byte_aligned_memory(buffer.data);
}

}  // namespace
}  // namespace I2
