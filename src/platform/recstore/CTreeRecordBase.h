#pragma once
// Record buffers, record positions, the store's enums and schema lists, and
// the base of every record-layout class.
#include <cstdint>
#include <cstring>

#include "platform/base/ErrorCodes.h"

namespace I2 {

// Blocks for record buffers: 8-byte aligned, freed with the matching call.
void* allocate_8byte_aligned_memory(uint32_t size);
void free_8byte_aligned_memory(void* block);  // null ignored

// One record buffer. Plain data: whoever owns the block frees it with
// free_8byte_aligned_memory; copies share the block.
struct ctree_buffer_t {
    char* data = nullptr;
    uint32_t used = 0;      // bytes of the record held
    uint32_t capacity = 0;  // bytes allocated

    // Grows the block to n bytes (keeping its contents); never shrinks. 0.
    int realloc_buffer(uint32_t n);
};

// A 64-bit position of a key-index value; both halves 0 means "none".
struct record_offset_t {
    uint32_t low = 0;
    uint32_t high = 0;

    record_offset_t() = default;
    explicit record_offset_t(uint64_t value)
        : low(static_cast<uint32_t>(value)), high(static_cast<uint32_t>(value >> 32)) {}
    bool isValid() const { return low != 0 || high != 0; }
    uint64_t value() const { return (static_cast<uint64_t>(high) << 32) | low; }
};

enum TCursorDirection : int { TCursorForward = 0, TCursorBackward = 1 };
enum TTableScanOp : int { TTableScanFirst = 0, TTableScanLast = 1 };
enum TTableComparator : int {
    TTableEqual = 0,
    TTableGreater = 1,
    TTableGreaterOrEqual = 2,
    TTableLess = 3,
    TTableLessOrEqual = 4,
};

// How a table file is opened: 0 and 3 read only, anything else for writing.
enum TTableAccessEnum : int {
    TTableAccessRead = 0,
    TTableAccessWrite = 1,
    TTableAccessExclusive = 2,
    TTableAccessReadNoWriters = 3,
};

// Result codes of the store's table operations and cursor statuses: the
// store's names for codes of the library's one list (ErrorCodes.h).
enum TTableError : uint32_t {
    TTableOk = 0,
    TTableDuplicateKey = ErrorCode::kDuplicateKey,
    TTableNoRecord = ErrorCode::kNoRecord,
    TTableNeedsUpgrade = ErrorCode::kTableNeedsUpgrade,
    TTableFileMissing = ErrorCode::kFileMissing,
    TTableFileDamaged = ErrorCode::kFileDamaged,
    TTableVersionTooNew = ErrorCode::kVersionTooNew,
    TTableReadOnly = ErrorCode::kReadOnly,
    TTableInUse = ErrorCode::kInUse,
    TTableNotOpen = ErrorCode::kNotOpen,
    TTableIoError = ErrorCode::kIoError,
    TTableDamagedRecord = ErrorCode::kDamagedRecord,
    TTableExists = ErrorCode::kExists,
    TTableQuit = ErrorCode::kUpgradeQuit,
    TTableBadArgument = ErrorCode::kBadArgument,
    TTableIndexSuspended = ErrorCode::kIndexSuspended,
};

// Field type codes of the schema lists.
enum : uint16_t {
    FIELD_TYPE_UINT16 = 0x29,
    FIELD_TYPE_UINT32 = 0x3b,
    FIELD_TYPE_UINT64 = 0xef,
    FIELD_TYPE_BYTES16 = 0x90,
    FIELD_TYPE_STRING = 0x92,  // NUL-terminated, variable part
    FIELD_TYPE_BLOB = 0xaa,    // uint32 length then bytes, variable part
};

// One field of a record, in record order. Fixed fields are packed without
// padding; at most one variable field (length 0), and it is the last.
struct FieldDef_t {
    const char* name;
    uint16_t type;
    uint16_t reserved;
    uint32_t length;
};

// One index; its number is its position in the list.
struct IndexDef_t {
    const char* name;
    uint16_t keyLength;  // sum of its segments' lengths
    uint16_t reserved1[3];
    uint16_t duplicates;  // 1: equal keys allowed; 0: unique
    uint16_t reserved2[2];
    uint16_t segmentCount;
    uint16_t firstSegment;  // position of its first segment in the segment list
    uint8_t reserved3[6];
};

// One key segment: a whole fixed field.
struct SegmentDef_t {
    uint16_t field;   // position in the field list
    uint16_t length;  // the field's width
    uint8_t mode;     // accepted and kept; every segment is ordered by its key image
    uint8_t reserved;
};

struct TableProperties {
    uint32_t fixedRecordLength = 0;
    bool hasVariablePart = false;
};

// Base of the record layouts: a view of one record buffer.
class CTreeRecordBase {
public:
    CTreeRecordBase() = default;
    void Setbuffer(ctree_buffer_t* buffer) { m_buffer = buffer; }
    ctree_buffer_t* Getbuffer() const { return m_buffer; }

protected:
    // Native-order field access at a byte offset of the fixed part.
    template <typename T>
    T ReadAt(uint32_t offset) const {
        T value;
        std::memcpy(&value, m_buffer->data + offset, sizeof(T));
        return value;
    }
    template <typename T>
    void WriteAt(uint32_t offset, T value) {
        std::memcpy(m_buffer->data + offset, &value, sizeof(T));
    }

    ctree_buffer_t* m_buffer = nullptr;
};

}  // namespace I2
