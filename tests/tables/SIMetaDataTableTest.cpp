/*
 * Tests the metadata table, whose records hold an id, a hash of the text and the text itself as a
 * variable part. The id has a unique index and the hash an index that allows duplicates. Each test
 * creates the table in a temporary directory. The cases cover the schema, key images, texts of
 * several lengths, walking the texts that share one hash, and cursors that keep their own record
 * when the read buffer is reused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tables/SIMetaDataTable.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::KeyImage;

class SIMetaDataTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, table.Create(dir.file("SIMetaDataTable"), TTableAccessWrite)); }
    void TearDown() override { table.Close(); }

    int Add(uint32_t id, uint32_t hash, const std::string& text) {
        CKoError err = table.GetWriter()->SetValues(id, hash, text.c_str(), text.size());
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return table.AddRecord();
    }

    I2::Test::TempDir dir;
    SIMetaDataTable table;
};

TEST_F(SIMetaDataTableTest, SchemaOfEachVersion) {
    // Version 0 has three fields, two indices on two segments, 8 fixed bytes and a variable part.
    I2::Test::ExpectHistory(table, {{0, 3, 2, 2, 8, true}});
    uint32_t n = 0;
    const IndexDef_t* idx = table.GetIndices(0, n);
    EXPECT_EQ(0, idx[0].duplicates);
    EXPECT_EQ(1, idx[1].duplicates);
}

TEST_F(SIMetaDataTableTest, KeyImagesOfEachSearch) {
    struct Case {
        const char* name;
        std::string got;
        const char* image;
    };
    // The hash index allows duplicates, so its key carries 8 more bytes after the hash. They are
    // zero for GreaterOrEqual and ff for Less, which puts the search below or above every record
    // of that hash.
    const std::vector<Case> cases = {
        {"id", KeyImage(table, 0, TTableLessOrEqual, {0xFFFFFFFFu}), "ffffffff00"},
        {"hash upwards", KeyImage(table, 1, TTableGreaterOrEqual, {0x01020304u}), "01020304000000000000000000"},
        {"hash downwards", KeyImage(table, 1, TTableLess, {0x01020304u}), "01020304ffffffffffffffff00"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.image, c.got) << c.name;
}

TEST_F(SIMetaDataTableTest, TextsRoundTripWithTheirLength) {
    uint32_t id = 1;
    for (const std::string& text : {std::string("report.docx"), std::string(), std::string(3000, 'n')}) {
        ASSERT_EQ(0, Add(id, 77, text));
        SIMetaDataTableCursor c = table.SearchById(id, TTableEqual);
        ASSERT_TRUE(c.IsOK());
        EXPECT_EQ(text, c.GetValue());
        // The record read is 8 fixed bytes, the text and its terminating zero: 20 bytes for
        // "report.docx", 9 for the empty text and 3009 for the 3000-character one.
        EXPECT_EQ(8u + text.size() + 1, table.GetReadBuffer()->used);
        EXPECT_EQ(id, c.GetId());
        EXPECT_EQ(77u, c.GetValueHash());
        EXPECT_EQ(id, c.GetIdFromIdKey());
        EXPECT_EQ("(" + std::to_string(id) + ", 77, " + text + ", )", c.ToString());
        ++id;
    }
}

TEST_F(SIMetaDataTableTest, TextsSharingAHashAreWalkedInTurn) {
    ASSERT_EQ(0, Add(1, 5, "alpha"));
    ASSERT_EQ(0, Add(2, 6, "beta"));
    ASSERT_EQ(0, Add(3, 5, "gamma"));
    EXPECT_EQ(2, Add(3, 9, "delta"));  // the id is taken
    std::vector<std::string> found;
    // The loop stops at the first record of another hash, and here the two records of hash 5 come
    // back in the order they were added.
    for (SIMetaDataTableCursor c = table.SearchByValueHash(5, TTableGreaterOrEqual); c.IsOK() && c.GetValueHash() == 5;
         c++) {
        EXPECT_EQ(5u, c.GetValueHashFromValueHashKey());
        found.push_back(c.GetValue());
    }
    EXPECT_EQ((std::vector<std::string>{"alpha", "gamma"}), found);
}

TEST_F(SIMetaDataTableTest, CursorRereadsItsOwnText) {
    ASSERT_EQ(0, Add(1, 5, "first"));
    ASSERT_EQ(0, Add(2, 5, "second"));
    SIMetaDataTableCursor a = table.SearchById(1, TTableEqual);
    SIMetaDataTableCursor b = table.SearchById(2, TTableEqual);  // replaces the shared read buffer
    ASSERT_TRUE(a.IsOK() && b.IsOK());
    // a's text is read back correctly even though b's search ran after a's.
    EXPECT_STREQ("first", a.GetValue());
    EXPECT_STREQ("second", b.GetValue());

    // Re-keying through the cursor keeps the text.
    a.SetId(10);
    // The record moves in the id index, so id 10 finds it and id 1 no longer does.
    ASSERT_EQ(0, a.UpdateRecord());
    SIMetaDataTableCursor moved = table.SearchById(10, TTableEqual);
    ASSERT_TRUE(moved.IsOK());
    EXPECT_STREQ("first", moved.GetValue());
    EXPECT_FALSE(table.SearchById(1, TTableEqual).IsOK());
}

}  // namespace
}  // namespace I2
