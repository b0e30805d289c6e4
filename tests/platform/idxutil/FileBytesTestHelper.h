#pragma once
// Whole-file reads and writes for tests that damage files on purpose.
#include <fstream>
#include <iterator>
#include <string>

namespace I2::Test {

inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace I2::Test
