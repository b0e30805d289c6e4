#pragma once
// Small files replaced whole and checked when read back: the properties files
// and the extent bitmaps.
//
// A write replaces the file whole and durably (Utils::ReplaceFileDurably), so
// a reader (or a crash) sees either the old or the new content, never a torn
// one; the file is private to its owner (0600). Every file carries its kind and a
// checksum, so damage is told apart from a file that is simply missing:
// a missing file is error ENOENT, a damaged one error 22, anything the system
// refuses (permissions, I/O) its own error number.
#include <cstdint>
#include <string>

#include "platform/base/CKoError.h"

namespace I2::Utils {

// kind: exactly 8 characters naming what the payload is.
CKoError WriteCheckedFile(const std::string& path, const char* kind, const std::string& payload);
CKoError ReadCheckedFile(const std::string& path, const char* kind, uint64_t maxPayload, std::string& payload);

// The payload of a checked file's bytes, as read from `path` (named in errors).
CKoError OpenCheckedBytes(const std::string& bytes, const char* kind, const std::string& path, std::string& payload);

}  // namespace I2::Utils
