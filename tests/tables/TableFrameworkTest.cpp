/*
 * Builds two small layouts on the table framework and tests the records, cursors and tables made
 * from them. One layout holds a spare field and an integer; the other has a blob as its variable
 * part. Compile-time checks fix the blob layout's fixed length, variable part, field offset and
 * settable fields. The tests cover printing, the minimal empty blob, how a stored blob length is
 * bounded by the record, refusal of lengths that do not fit, a blob round trip through the store,
 * and an upgrade hook that refuses when it has nothing to map.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "support/TestSupport.h"
#include "tables/TableFramework.h"
#include "tables/TableTestUtil.h"
#include "tables/TagTable.h"

namespace I2 {
namespace {

using namespace TableLayout;

// A layout of Spare and one integer, the smallest text form there is.
struct TinyLayout {
    enum : uint16_t { Spare, Value };
    static constexpr FieldDef_t fields[] = {Field("Spare", FIELD_TYPE_UINT16), Field("Value", FIELD_TYPE_UINT32)};
    static constexpr SegmentDef_t segs[] = {Segment(fields, Value)};
    static constexpr IndexDef_t idx[] = {Index("ValueIdx", segs, 0, 1, UNIQUE)};
};

// A layout with a blob, to exercise the blob variable part.
struct BlobLayout {
    enum : uint16_t { Spare, Id, Data };
    static constexpr FieldDef_t fields[] = {Field("Spare", FIELD_TYPE_UINT32), Field("Id", FIELD_TYPE_UINT64),
                                            Field("Data", FIELD_TYPE_BLOB)};
    static constexpr SegmentDef_t segs[] = {Segment(fields, Id)};
    static constexpr IndexDef_t idx[] = {Index("IdIdx", segs, 0, 1, UNIQUE)};
};
// 4 bytes of Spare and 8 of Id make 12 fixed bytes. Id sits after Spare at offset 4 and is the
// only fixed field the caller sets.
static_assert(FixedLength<BlobLayout>() == 12 && VarPartOf<BlobLayout>() == TableVarPart::Blob);
static_assert(FieldOffset<BlobLayout>(BlobLayout::Id) == 4 && SettableFixedFields<BlobLayout>() == 1);

class TinyRec : public TableRecord<TableVarPart::None> {
public:
    // Only Value is passed; the caller never sets Spare.
    void SetValues(uint32_t v) { Assign<TinyLayout>(v); }
};

class BlobRec : public TableRecord<TableVarPart::Blob> {
public:
    uint64_t GetId() const { return Get<BlobLayout, BlobLayout::Id>(); }
    const char* GetData(uint64_t& length) const { return GetBlob(length); }
    // BlobTooLongForTheRecordIsRefused expects an error here, with the buffer unchanged, for a
    // length the record cannot hold or for a null pointer with a non-zero length.
    CKoError SetValues(uint64_t id, const char* bytes, uint64_t length) {
        return Assign<BlobLayout>(id, bytes, length);
    }
    void Patch() { PatchLayout<BlobLayout>(); }
};

// Each definition has a single version, built from its layout.
constexpr TableVersionDef kTinyVersions[] = {DescribeVersion<TinyLayout>()};
constexpr TableDefinition kTiny(kTinyVersions);
constexpr TableVersionDef kBlobVersions[] = {DescribeVersion<BlobLayout>()};
constexpr TableDefinition kBlob(kBlobVersions);

class TinyTable : public RecordTable<TinyRec, TableCursor<TinyRec>> {
public:
    TinyTable() : RecordTable(kTiny) {}
};

class BlobCursor : public TableCursor<BlobRec> {
public:
    uint64_t GetId() const { return Get<BlobLayout, BlobLayout::Id>(); }
    const char* GetData(uint64_t& length) const { return GetBlob(length); }
};

class BlobTable : public RecordTable<BlobRec, BlobCursor> {
public:
    BlobTable() : RecordTable(kBlob) {}
    // An Equal search on index 0, the unique Id index.
    BlobCursor SearchById(uint64_t id) { return SearchIndex(0, TTableEqual, {id}); }
};

// A buffer the test owns, released with it.
struct Buffer : ctree_buffer_t {
    // Frees the buffer's data when the test's Buffer goes out of scope.
    ~Buffer() { free_8byte_aligned_memory(data); }
};

TEST(TableFrameworkTest, SpareAndOneIntegerPrint) {
    I2::Test::TempDir dir;
    TinyTable table;
    ASSERT_EQ(0, table.Create(dir.file("Tiny"), TTableAccessWrite));
    table.GetWriter()->SetValues(5);
    ASSERT_EQ(0, table.AddRecord());
    auto c = table.Scan(TCursorForward);
    ASSERT_TRUE(c.IsOK());
    // Spare is not printed, so 5 is the only value shown.
    EXPECT_EQ("(5, )", c.ToString());
    table.Close();
}

TEST(TableFrameworkTest, EmptyVariablePartsHaveTheirMinimalLength) {
    Buffer b;
    BlobRec rec;
    rec.Setbuffer(&b);
    ASSERT_FALSE(rec.SetValues(7, nullptr, 0).IsError());
    // An empty blob still stores its 4-byte length word after the 12 fixed bytes, and that word
    // holds 0.
    EXPECT_EQ(12u + 4u, b.used);
    uint32_t stored = 99;
    memcpy(&stored, b.data + 12, 4);
    EXPECT_EQ(0u, stored);
    EXPECT_EQ(0u, static_cast<uint32_t>(b.data[0] | b.data[1] | b.data[2] | b.data[3]));  // Spare
}

TEST(TableFrameworkTest, BlobLengthIsBoundedByTheRecord) {
    struct Case {
        const char* name;
        uint32_t used;          // record length in the buffer
        uint32_t storedLength;  // the length word
        uint64_t expected;
        bool damaged;
    };
    // Each case writes the length word at offset 12 and sets the record length; blob data starts
    // at offset 16. With 22 bytes used, 6 remain, so a stored 1000 is cut to 6 and the record is
    // marked damaged. 14 bytes do not hold a whole length word, which gives 0.
    const Case cases[] = {
        {"whole", 12 + 4 + 6, 6, 6, false},
        {"length beyond the record", 12 + 4 + 6, 1000, 6, true},
        {"length word cut", 12 + 2, 6, 0, true},
        {"empty blob", 12 + 4, 0, 0, false},
    };
    for (const Case& c : cases) {
        Buffer b;
        b.realloc_buffer(64);
        // 'z' fills every byte a wrong length would reach.
        memset(b.data, 'z', 64);
        memcpy(b.data + 12, &c.storedLength, 4);
        b.used = c.used;
        BlobRec rec;
        rec.Setbuffer(&b);
        rec.Patch();
        uint64_t length = 99;
        const char* data = rec.GetData(length);
        EXPECT_EQ(c.expected, length) << c.name;
        EXPECT_EQ(c.damaged, rec.IsDamaged()) << c.name;
        if (length != 0) {
            EXPECT_EQ(b.data + 16, data) << c.name;
        }
    }
}

TEST(TableFrameworkTest, BlobTooLongForTheRecordIsRefused) {
    Buffer b;
    BlobRec rec;
    rec.Setbuffer(&b);
    ASSERT_FALSE(rec.SetValues(1, "abc", 3).IsError());
    const std::string before(b.data, b.used);
    // 4294967295 - 15 = 4294967280 is the smallest length for which the 16 bytes before the blob
    // plus the blob reach 2^32. The larger lengths exceed 32 bits outright.
    for (uint64_t length : {uint64_t{std::numeric_limits<uint32_t>::max()} - 15, uint64_t{1} << 33, ~uint64_t{0}}) {
        CKoError err = rec.SetValues(2, "abc", length);
        EXPECT_TRUE(err.IsError()) << length;
        EXPECT_EQ(before, std::string(b.data, b.used)) << length;
    }
    EXPECT_TRUE(rec.SetValues(2, nullptr, 5).IsError());
    EXPECT_EQ(before, std::string(b.data, b.used));
}

TEST(TableFrameworkTest, BlobRoundTripsThroughTheStore) {
    I2::Test::TempDir dir;
    BlobTable table;
    ASSERT_EQ(0, table.Create(dir.file("Blob"), TTableAccessWrite));
    // The payload holds a zero byte, so it round-trips only by its length, not as a C string.
    const std::string payload("\x01\x00\x02zz", 5);
    ASSERT_FALSE(table.GetWriter()->SetValues(3, payload.data(), payload.size()).IsError());
    ASSERT_EQ(0, table.AddRecord());
    // An empty string with length 0 stores an empty blob.
    ASSERT_FALSE(table.GetWriter()->SetValues(4, "", 0).IsError());
    ASSERT_EQ(0, table.AddRecord());

    BlobCursor c = table.SearchById(3);
    ASSERT_TRUE(c.IsOK());
    uint64_t length = 0;
    const char* data = c.GetData(length);
    EXPECT_EQ(payload, std::string(data, length));
    EXPECT_EQ(3u, c.GetId());
    EXPECT_EQ("(3, 5, )", c.ToString());  // without a printer of its own a blob shows its length
    BlobCursor empty = table.SearchById(4);
    ASSERT_TRUE(empty.IsOK());
    empty.GetData(length);
    EXPECT_EQ(0u, length);
    table.Close();
}

TEST(TableFrameworkTest, UpgradeHookRefusesVersionsWithoutAMapping) {
    // The tag table has a single version: any record handed to its hook is
    // refused rather than left unwritten behind a success.
    TagTable table;
    Buffer in, out;
    in.realloc_buffer(12);
    in.used = 12;
    EXPECT_NE(0, table.Upgrade(in, out));
    // On refusal nothing is written to out.
    EXPECT_EQ(0u, out.used);
}

}  // namespace
}  // namespace I2
