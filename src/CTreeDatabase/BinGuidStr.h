#pragma once
// A GUID in its stored form: 16 raw bytes, ordered bytewise. Application
// GUIDs of jobs and the object and version GUIDs of the other views are kept
// and keyed this way; the text form (32 hexadecimal digits) exists only at
// the edges, through Utils::md5_bytes_to_str and the text constructor.
#include <cstdint>
#include <string>

namespace I2 {

struct BinGuidStr_t {
    BinGuidStr_t();
    // 16 raw bytes (a record's GUID field), not text.
    explicit BinGuidStr_t(const char* bytes);
    // Host text: hyphens anywhere are dropped, then exactly 32 hexadecimal
    // digits (either case) give the 16 bytes. Any other text leaves all
    // bytes zero; a non-empty one is logged, since it means a GUID was lost.
    explicit BinGuidStr_t(std::string text);
    BinGuidStr_t(const BinGuidStr_t&) = default;
    BinGuidStr_t& operator=(const BinGuidStr_t&) = default;
    // 16 raw bytes, as the pointer constructor.
    BinGuidStr_t& operator=(const char* bytes);

    // Bytewise as unsigned bytes, first difference decides.
    bool operator<(const BinGuidStr_t& other) const;
    bool operator==(const BinGuidStr_t& other) const;
    // The 16 stored bytes equal the 16 bytes at `bytes`.
    bool operator==(const char* bytes) const;

    const char* data() const { return reinterpret_cast<const char*>(guid); }

    uint8_t guid[16];
};

}  // namespace I2
