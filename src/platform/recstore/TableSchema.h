#pragma once
// A table version's schema lists turned into offsets, and the descriptor
// that records it on disk.
//
// Descriptor (the whole ".idx" file, and the "desc" entry of the data file's
// "meta" sub-database), all integers little-endian:
//   0   8  magic "I2RSTBL1"
//   8   4  table version
//   12  4  fixed record length
//   16  2  variable field type (0 none, 0x92 string, 0xaa blob)
//   18  2  field count F
//   20  2  index count I
//   22  2  0
//   24  F x (type u16, width u32)
//   ..  I x (key length u16, duplicates u16, segment count u16,
//            then per segment: offset u32, width u16, type u16)
//   end 4  FNV-1a 32 of every byte before it
// The descriptor inside the data file is the authority; the ".idx" file is
// its copy, refreshed when a writer finds it stale (see ReplaceTable).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/recstore/CTreeRecordBase.h"

namespace I2 {
class CTreeTableBase;
}

namespace I2::RecStore {

struct FieldInfo {
    std::string name;
    uint16_t type = 0;
    uint32_t offset = 0;
    uint32_t width = 0;  // 0 for the variable field
};

struct SegmentInfo {
    uint32_t offset = 0;  // in the record
    uint16_t width = 0;
    uint16_t type = 0;
};

struct IndexInfo {
    uint16_t keyLength = 0;  // user key; a duplicates index stores 8 more bytes
    bool duplicates = false;
    std::vector<SegmentInfo> segments;
    uint32_t StoredLength() const { return keyLength + (duplicates ? 8u : 0u); }
};

struct TableSchema {
    uint32_t version = 0;
    uint32_t fixedLength = 0;
    uint16_t varType = 0;
    std::vector<FieldInfo> fields;
    std::vector<IndexInfo> indexes;

    // Reads the table's lists for `version`; false with a reason when they
    // are missing or inconsistent.
    bool Compile(CTreeTableBase& table, uint32_t version, std::string& why);
    std::string Descriptor() const;
    // The version stored in a descriptor; false when it is not one.
    static bool DescriptorVersion(const std::string& bytes, uint32_t& version);

    // The user key image of index `index` of a record (keyLength bytes).
    void BuildKey(size_t index, const char* record, uint8_t* key) const;
    // Whether a record of `length` bytes holds its variable part whole.
    bool RecordIntact(const char* record, uint32_t length) const;
};

constexpr uint32_t kMaxKeyLength = 480;  // LMDB's limit is 511 with the 8-byte suffix

}  // namespace I2::RecStore
