// Decoders that take bytes from outside: delta-varint id lists read from
// accelerator files, and GUID texts from the host. Each must stay inside the
// bytes it is given, and what it accepts must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Utils/Varint.h"
#include "platform/idxutil/Md5Text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size heap copy, so that ASan sees any read past the end.
    std::vector<char> bytes(data, data + size);
    char* begin = bytes.data();
    char* end = begin + size;

    char* p = begin;
    uint64_t running = 0;
    size_t values = 0;
    while (p != nullptr) {
        char* before = p;
        I2::GetDeltaVarint(&p, end, &running);
        if (p != nullptr && (p <= before || p > end || p - before > 11)) abort();
        ++values;
    }
    if (values > size + 1) abort();

    if (size > 0) {
        uint64_t v = 0;
        int n = I2::GetVarint(begin, end, &v);
        if (n < 0 || n > 11 || static_cast<size_t>(n) > size) abort();
        if (n > 0 && n <= 10 && (static_cast<unsigned char>(begin[n - 1]) & 0x80) == 0) {
            // A well-formed varint re-encodes to a value that reads back the same.
            char again[16];
            int m = I2::PutVarint(again, v);
            uint64_t w = 0;
            if (I2::GetVarint(again, again + m, &w) != m || w != v) abort();
        }
    }

    unsigned char guid[18];
    memset(guid, 0xAA, sizeof guid);
    std::string text(begin, size);
    bool valid = I2::Utils::md5_str_to_bytes(text, guid + 1);
    if (guid[0] != 0xAA || guid[17] != 0xAA) abort();
    if (valid) {
        char back[33] = {};
        I2::Utils::md5_bytes_to_str(guid + 1, back);
        for (size_t i = 0; i < 32; ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c + ('a' - 'A'));
            if (c != back[i]) abort();
        }
    }
    return 0;
}
