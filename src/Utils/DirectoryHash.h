#pragma once
// The hash key under which views store a directory's path.
#include <cstdint>
#include <string>

namespace I2::Utils {

// GetCRC32 of the path with the case flag passed through: with caseSensitive
// false, paths that differ only in ASCII letter case hash alike.
uint32_t GetHashForDirectory(const std::string& path, bool caseSensitive);

}  // namespace I2::Utils
