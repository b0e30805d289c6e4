/*
 * Passes the path and the case flag to GetCRC32 unchanged.
 */
#include "Utils/DirectoryHash.h"

#include "platform/idxutil/CRC32.h"

namespace I2::Utils {

uint32_t GetHashForDirectory(const std::string& path, bool caseSensitive) { return GetCRC32(path, caseSensitive); }

}  // namespace I2::Utils
