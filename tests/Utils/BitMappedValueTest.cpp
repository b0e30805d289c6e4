/*
 * Checks a bitmap of ids from 0 to a largest id. Its size is largest plus one, setId and resetId
 * ignore ids outside it, and getValidIds lists the set ids joined by the given separator. A bitmap
 * of size 0, however it is made, answers true for every id asked. A copy and an assigned bitmap
 * get storage of their own.
 */
#include "Utils/BitMappedValue.h"

#include <gtest/gtest.h>

namespace I2::Utils {
namespace {

TEST(BitMappedValueTest, EmptyBitmapAdmitsEveryId) {
    // Default construction, initialize(0, true) and reset(0) each give the size-0 bitmap.
    BitMappedValue empties[3];
    empties[1].initialize(0, true);
    empties[2].reset(0);
    for (BitMappedValue& b : empties) {
        EXPECT_EQ(0u, b.getMaxSize());
        EXPECT_EQ(0u, b.getCount());
        for (uint64_t id : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 40, ~uint64_t{0}}) EXPECT_TRUE(b.isIdSet(id));
        b.setId(3);  // nothing to set
        EXPECT_EQ(0u, b.getMaxSize());
        EXPECT_EQ("", b.getValidIds(' '));
    }
}

TEST(BitMappedValueTest, SizeIsLargestIdPlusOne) {
    BitMappedValue b(5);
    EXPECT_EQ(6u, b.getMaxSize());
    EXPECT_FALSE(b.isIdSet(5));
    EXPECT_FALSE(b.isIdSet(6));
    // The size is 6 (ids 0 to 5), so id 6 is out of range and setId leaves it clear.
    b.setId(6);  // beyond the size: ignored
    b.setId(5);
    b.setId(0);
    EXPECT_EQ(6u, b.getMaxSize());
    EXPECT_FALSE(b.isIdSet(6));
    EXPECT_TRUE(b.isIdSet(5));
    EXPECT_EQ(2u, b.getCount());
    EXPECT_EQ("0 5", b.getValidIds(' '));
    b.resetId(5);
    b.resetId(99);
    EXPECT_EQ("0", b.getValidIds(','));
    // initialize with true sets every id up to 5, so the count becomes 6.
    b.initialize(5, true);
    EXPECT_EQ(6u, b.getCount());
    EXPECT_EQ("0,1,2,3,4,5", b.getValidIds(','));
}

TEST(BitMappedValueTest, CountsAcrossWordsAndCopiesAreDeep) {
    struct Case {
        uint64_t largest;
        uint64_t allSetCount;
    };
    // Each pair is a largest id and the count after setting all ids. 63 and 64 fall on either side
    // of a 64-id boundary, and the test name ties that boundary to words.
    const Case cases[] = {{63, 64}, {64, 65}, {127, 128}, {1000, 1001}};
    for (const Case& c : cases) {
        BitMappedValue b;
        b.initialize(c.largest, true);
        EXPECT_EQ(c.allSetCount, b.getCount()) << c.largest;
        EXPECT_TRUE(b.isIdSet(c.largest));
        EXPECT_FALSE(b.isIdSet(c.largest + 1));
    }
    BitMappedValue a(200);
    a.setId(130);
    // Changes after the copy stay on their own side: copy keeps 130, which a then clears, and a
    // never sees 7.
    BitMappedValue copy(a);
    copy.setId(7);
    a.resetId(130);
    EXPECT_TRUE(copy.isIdSet(130));
    EXPECT_FALSE(a.isIdSet(7));
    EXPECT_EQ("7 130", copy.getValidIds(' '));
    a = copy;
    EXPECT_EQ(2u, a.getCount());
}

}  // namespace
}  // namespace I2::Utils
