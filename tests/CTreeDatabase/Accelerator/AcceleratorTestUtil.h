#pragma once
// Helpers shared by the accelerator tests: byte images of records and blocks,
// whole-file reads and writes, and a scoped ACCEL_MAX_MEM setting.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CTreeDatabase/ConfigKeys.h"
#include "platform/idxutil/ConfigLoader.h"

namespace I2::AccelTest {

using Bytes = std::vector<uint8_t>;

inline void PutBE(Bytes& out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes Word(uint32_t v) {
    Bytes b;
    PutBE(b, v, 4);
    return b;
}

// A 24-byte record or block header: u32, u32, u64, u64 big-endian.
inline Bytes Record24(uint32_t magic, uint32_t second, uint64_t third, uint64_t fourth) {
    Bytes b;
    PutBE(b, magic, 4);
    PutBE(b, second, 4);
    PutBE(b, third, 8);
    PutBE(b, fourth, 8);
    return b;
}

// A whole block: header, payload and the padding that follows it.
inline Bytes Block(const Bytes& payload, uint64_t prev, uint64_t idCount, uint32_t padding) {
    Bytes b = Record24(0xDEADBEEF, static_cast<uint32_t>(payload.size()), prev, idCount);
    b.insert(b.end(), payload.begin(), payload.end());
    b.insert(b.end(), padding, 0);
    return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites bytes at `offset` of an existing file.
inline void Patch(const std::string& path, size_t offset, const Bytes& bytes) {
    Bytes all = ReadAll(path);
    std::copy(bytes.begin(), bytes.end(), all.begin() + static_cast<std::ptrdiff_t>(offset));
    WriteAll(path, all);
}

// Sets ACCEL_MAX_MEM for the accelerators constructed in its lifetime.
class ScopedAccelMaxMem {
public:
    explicit ScopedAccelMaxMem(const std::string& value) {
        Utils::ConfigLoader::SetProperty(CONFIGID_ACCEL_MAX_MEM, value);
    }
    ~ScopedAccelMaxMem() { Utils::ConfigLoader::RemoveProperty(CONFIGID_ACCEL_MAX_MEM); }
};

}  // namespace I2::AccelTest
