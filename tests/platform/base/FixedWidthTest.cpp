/*
 * Tests the byte-order helpers. Put writes, Get reads and Append appends 16-, 32- and 64-bit
 * values in big- or little-endian order. Static asserts check GetLE32, PutBE64 and the 64-bit
 * getters at compile time. The runtime table checks each width and order at an unaligned address,
 * reading through both char and void pointers, and checks that neighbouring bytes stay untouched.
 */
#include "platform/base/FixedWidth.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace I2 {
namespace {

// Usable in constant expressions: a format's constants can be checked when
// the program is compiled.
constexpr uint32_t kMagicLE = [] {
    const char bytes[4] = {'I', '2', 'R', 'S'};
    return GetLE32(bytes);
}();
// Little-endian puts the first byte, 'I' (0x49), in the lowest position, so the hex constant reads
// the characters in reverse.
static_assert(kMagicLE == 0x53523249u);
static_assert([] {
    unsigned char b[8] = {};
    PutBE64(b, 0x0102030405060708ull);
    // The same eight bytes read big-endian give back the value written, and read little-endian
    // give it byte-reversed.
    return b[0] == 1 && b[7] == 8 && GetBE64(b) == 0x0102030405060708ull && GetLE64(b) == 0x0807060504030201ull;
}());

TEST(FixedWidthTest, EachWidthAndOrderLaysOutItsBytes) {
    struct Case {
        const char* name;
        uint64_t value;
        int width;
        bool big;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"be16", 0x0102, 2, true, std::string("\x01\x02", 2)},
        {"le16", 0x0102, 2, false, std::string("\x02\x01", 2)},
        {"be32", 0x01020304, 4, true, std::string("\x01\x02\x03\x04", 4)},
        {"le32", 0x01020304, 4, false, std::string("\x04\x03\x02\x01", 4)},
        {"be64", 0x0102030405060708ull, 8, true, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {"le64", 0x0102030405060708ull, 8, false, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)},
        {"be64 top bit", 0x8000000000000001ull, 8, true, std::string("\x80\0\0\0\0\0\0\x01", 8)},
        {"le32 all bits", 0xFFFFFFFFu, 4, false, std::string("\xFF\xFF\xFF\xFF", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written one byte past an aligned start: no alignment is assumed.
        std::array<char, 16> buffer{};
        // Offset 1 keeps the field off the array's aligned start and leaves buffer[0] as a guard
        // byte.
        char* at = buffer.data() + 1;
        std::string appended;
        uint64_t back = 0;
        // Multiplying the width by +1 or -1 gives one switch key per width and order. For example,
        // little-endian 32-bit becomes -4.
        switch (c.width * (c.big ? 1 : -1)) {
            case 2: PutBE16(at, uint16_t(c.value)); back = GetBE16(at); AppendBE16(appended, uint16_t(c.value)); break;
            case -2: PutLE16(at, uint16_t(c.value)); back = GetLE16(at); AppendLE16(appended, uint16_t(c.value)); break;
            case 4: PutBE32(at, uint32_t(c.value)); back = GetBE32(at); AppendBE32(appended, uint32_t(c.value)); break;
            case -4: PutLE32(at, uint32_t(c.value)); back = GetLE32(at); AppendLE32(appended, uint32_t(c.value)); break;
            case 8: PutBE64(at, c.value); back = GetBE64(at); AppendBE64(appended, c.value); break;
            case -8: PutLE64(at, c.value); back = GetLE64(at); AppendLE64(appended, c.value); break;
        }
        EXPECT_EQ(std::string(at, size_t(c.width)), c.bytes);
        EXPECT_EQ(appended, c.bytes);
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(buffer[0], 0);  // nothing written outside the field
        // The byte just past the field, at offset width+1, must still be zero. For width 4 that is
        // buffer[5].
        EXPECT_EQ(buffer[size_t(c.width) + 1], 0);
        // Through an untyped pointer, as an engine hands values out.
        const void* untyped = at;
        uint64_t viaVoid = c.width == 2 ? (c.big ? GetBE16(untyped) : GetLE16(untyped))
                           : c.width == 4 ? (c.big ? GetBE32(untyped) : GetLE32(untyped))
                                          : (c.big ? GetBE64(untyped) : GetLE64(untyped));
        EXPECT_EQ(viaVoid, c.value);
    }
}

}  // namespace
}  // namespace I2
