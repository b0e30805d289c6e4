#include "Utils/Varint.h"

namespace I2 {

namespace {

// Both readers share this walk; `limit` is how many bytes may be looked at.
int ReadVarint(const unsigned char* p, long limit, uint64_t* v) {
    uint64_t value = 0;
    uint64_t weight = 1;
    int i = 0;
    while (i < limit && (p[i] & 0x80) && i <= 9) {
        value += (p[i] & 0x7F) * weight;
        weight <<= 7;
        ++i;
    }
    if (i >= limit) return 0;
    // The last byte is taken whole; past the tenth its weight has wrapped to 0.
    value += p[i] * weight;
    *v = value;
    return i + 1;
}

}  // namespace

int VarintLen(uint64_t v) {
    int n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

int PutVarint(char* buf, uint64_t v) {
    unsigned char* out = reinterpret_cast<unsigned char*>(buf);
    int n = 0;
    do {
        out[n++] = static_cast<unsigned char>((v & 0x7F) | 0x80);
        v >>= 7;
    } while (v != 0);
    out[n - 1] &= 0x7F;
    return n;
}

int GetVarint(const char* p, uint64_t* v) {
    return ReadVarint(reinterpret_cast<const unsigned char*>(p), 11, v);
}

int GetVarint(const char* p, const char* end, uint64_t* v) {
    if (p >= end) return 0;
    return ReadVarint(reinterpret_cast<const unsigned char*>(p), static_cast<long>(end - p), v);
}

void GetDeltaVarint(char** p, char* end, uint64_t* v) {
    if (*p == nullptr || *p >= end) {
        *p = nullptr;
        return;
    }
    uint64_t delta = 0;
    int n = GetVarint(*p, end, &delta);
    if (n == 0) {
        *p = nullptr;
        return;
    }
    *p += n;
    *v += delta;
}

}  // namespace I2
