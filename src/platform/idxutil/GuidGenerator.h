#pragma once
// Name-based GUIDs: the same inputs always give the same GUID, different
// inputs practically never share one. Each is written as 32 lower-case
// hexadecimal digits without hyphens.
#include <cstdint>
#include <string>

namespace I2 {

// The object GUID of a path: what a node of that path is known by.
// ignoreCase folds ASCII letters, so paths that differ only in case agree.
void GetObjectGuid(const std::string& path, bool ignoreCase, char delimiter, std::string& guid);

// A version GUID from what describes one version of an item. The application
// GUID text is taken without hyphens and case; `variant` tells apart GUIDs
// that must differ although everything else is equal (0 for none).
void GetVersionGuid(const std::string& path, const std::string& appGuid, uint64_t mtime, uint64_t ctime,
                    uint64_t size, uint32_t flags, bool ignoreCase, char delimiter, std::string& guid,
                    uint32_t variant);

}  // namespace I2
