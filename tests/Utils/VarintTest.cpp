/*
 * Checks the variable-length integer coding. PutVarint writes seven value bits per byte, lowest
 * group first, with the high bit set while more bytes follow, and returns the byte count that
 * VarintLen predicts. GetVarint reads the value back with or without an end pointer; with one, it
 * returns 0 when the end cuts a value short. GetDeltaVarint walks a list of such values, adding
 * each one to a running total.
 */
#include "Utils/Varint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace I2 {
namespace {

TEST(VarintTest, EncodingVectors) {
    struct Case {
        uint64_t value;
        std::vector<unsigned char> bytes;
    };
    // 300 is 0x12C: its low seven bits, 0x2C, get the continuation bit to make 0xAC, and the
    // remaining 300 >> 7 = 2 follows as 0x02. Ten bytes are needed to cover 64 bits, so 2^63 and
    // the all-ones value take the longest form.
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {~uint64_t{0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        char buf[16] = {};
        int n = PutVarint(buf, c.value);
        ASSERT_EQ(static_cast<int>(c.bytes.size()), n) << c.value;
        EXPECT_EQ(n, VarintLen(c.value)) << c.value;
        EXPECT_EQ(0, memcmp(c.bytes.data(), buf, c.bytes.size())) << c.value;
        // back starts at 12345, so a read that left it unset would show.
        uint64_t back = 12345;
        EXPECT_EQ(n, GetVarint(buf, &back)) << c.value;
        EXPECT_EQ(c.value, back);
        back = 12345;
        EXPECT_EQ(n, GetVarint(buf, buf + n, &back)) << c.value;
        EXPECT_EQ(c.value, back);
        // Ending one byte short stops inside the value, and 0 means nothing was read.
        EXPECT_EQ(0, GetVarint(buf, buf + n - 1, &back)) << c.value;  // one byte short: truncated
    }
}

TEST(VarintTest, OverlongInputStopsAtElevenBytes) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        int consumed;
        uint64_t value;
    };
    // Reading stops after at most eleven bytes, whatever their high bits. In the tenth byte only
    // the lowest bit still fits, so 0x03 yields 2^63. The eleventh byte is consumed but adds
    // nothing, so ten 0x80 bytes followed by 0x05 read as 0.
    const Case cases[] = {
        {"eleven 0x80", std::vector<unsigned char>(11, 0x80), 11, 0},
        {"ten 0x80 then 0x05", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x05}, 11, 0},
        {"tenth byte taken whole", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x03}, 10,
         uint64_t{1} << 63},
        {"sixteen 0xFF", std::vector<unsigned char>(16, 0xFF), 11, ~uint64_t{0}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> padded = c.bytes;
        // Padding the input with 0xEE shows that the reader takes no byte past the count it
        // reports.
        padded.resize(32, 0xEE);  // bytes a reader must not take
        uint64_t v = 99;
        const char* p = reinterpret_cast<const char*>(padded.data());
        EXPECT_EQ(c.consumed, GetVarint(p, &v)) << c.name;
        EXPECT_EQ(c.value, v) << c.name;
        v = 99;
        // With the end set at the input's own length, the result must equal the unbounded read.
        EXPECT_EQ(c.consumed, GetVarint(p, p + c.bytes.size(), &v)) << c.name;
        EXPECT_EQ(c.value, v) << c.name;
    }
}

TEST(VarintTest, DeltaListReadsToEndAndStopsOnTruncation) {
    char buf[64];
    int n = 0;
    // The deltas 5, 0, 300 and 1 take 1+1+2+1 = 5 bytes.
    for (uint64_t delta : {5, 0, 300, 1}) n += PutVarint(buf + n, delta);
    char* p = buf;
    uint64_t running = 0;
    std::vector<uint64_t> seen;
    for (;;) {
        // At the end, or on a cut-off value, GetDeltaVarint sets p to null and leaves running
        // alone, which ends the loop.
        GetDeltaVarint(&p, buf + n, &running);
        if (p == nullptr) break;
        seen.push_back(running);
    }
    // The running sums are 5, 5+0, 5+300 and 305+1.
    EXPECT_EQ((std::vector<uint64_t>{5, 5, 305, 306}), seen);
    EXPECT_EQ(306u, running);  // the end leaves the running value alone

    p = buf + n;  // at the end at once
    running = 7;
    GetDeltaVarint(&p, buf + n, &running);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(7u, running);

    // 300 takes two bytes; an end between them is a truncated list, not a value.
    char two[2];
    PutVarint(two, 300);
    p = two;
    running = 1;
    GetDeltaVarint(&p, two + 1, &running);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(1u, running);
}

}  // namespace
}  // namespace I2
