/*
 * Compile turns one table version's field, index and segment lists into a TableSchema, checking
 * them and laying the fixed fields end to end so each gets an offset; on failure it returns false
 * and puts a reason in why. Descriptor serializes the compiled schema with a trailing FNV-1a
 * checksum, and DescriptorVersion checks such bytes and reads back only their version. BuildKey
 * and RecordIntact read raw records through the offsets and widths Compile stored, so they rely on
 * a successful Compile.
 */
#include "platform/recstore/TableSchema.h"

#include <cstring>

#include "platform/base/FixedWidth.h"
#include "platform/recstore/CTreeTableBase.h"

namespace I2::RecStore {

namespace {

// Eight bytes with no terminating NUL, so sizeof kMagic is 8 both when writing and when comparing.
constexpr char kMagic[8] = {'I', '2', 'R', 'S', 'T', 'B', 'L', '1'};

// 32-bit FNV-1a: start from its offset basis, then for each byte XOR it in and multiply by the FNV
// prime, wrapping modulo 2^32.
uint32_t Fnv1a(const char* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<uint8_t>(p[i]);
        h *= 16777619u;
    }
    return h;
}

// Returns 0 for every type not listed, string and blob included, and Compile treats 0 as "not a
// fixed field".
uint32_t FixedWidth(uint16_t type) {
    switch (type) {
        case FIELD_TYPE_UINT16: return 2;
        case FIELD_TYPE_UINT32: return 4;
        case FIELD_TYPE_UINT64: return 8;
        case FIELD_TYPE_BYTES16: return 16;
        default: return 0;
    }
}

}  // namespace

// The schema is reset first, so a failed call leaves whatever was filled before the failing check,
// not the previous schema.
bool TableSchema::Compile(CTreeTableBase& table, uint32_t ver, std::string& why) {
    *this = TableSchema();
    version = ver;
    uint32_t fieldCount = 0, indexCount = 0, segmentCount = 0;
    const FieldDef_t* fieldDefs = table.GetFields(ver, fieldCount);
    const IndexDef_t* indexDefs = table.GetIndices(ver, indexCount);
    const SegmentDef_t* segmentDefs = table.GetSegments(ver, segmentCount);
    if (fieldDefs == nullptr || fieldCount == 0) {
        why = "no field list for version " + std::to_string(ver);
        return false;
    }
    for (uint32_t i = 0; i < fieldCount; ++i) {
        const FieldDef_t& f = fieldDefs[i];
        // The offset is the running fixedLength, so fields sit end to end in list order with no
        // padding; widths 2, 2, 4 give offsets 0, 2, 4. A variable field also takes the current
        // fixedLength and keeps width 0.
        FieldInfo info{f.name ? f.name : "", f.type, fixedLength, 0};
        if (f.type == FIELD_TYPE_STRING || f.type == FIELD_TYPE_BLOB) {
            // Only the last field may be variable, so the variable part always starts at
            // fixedLength.
            if (i + 1 != fieldCount) {
                why = "variable field " + info.name + " is not the last";
                return false;
            }
            varType = f.type;
        } else {
            uint32_t width = FixedWidth(f.type);
            // The declared length must equal the type's own width, so a UINT32 declared 8 long is
            // rejected.
            if (width == 0 || f.length != width) {
                why = "field " + info.name + " has an unknown type or a wrong length";
                return false;
            }
            info.width = width;
            fixedLength += width;
        }
        fields.push_back(info);
    }
    if (indexCount > 0 && (indexDefs == nullptr || segmentDefs == nullptr)) {
        why = "index list without segments";
        return false;
    }
    for (uint32_t i = 0; i < indexCount; ++i) {
        const IndexDef_t& d = indexDefs[i];
        IndexInfo idx;
        idx.duplicates = d.duplicates != 0;
        uint32_t keyLength = 0;
        // firstSegment is widened before the sum so the check runs in 32 bits; first 1 with count
        // 2 needs at least 3 segments.
        if (d.segmentCount == 0 || uint32_t(d.firstSegment) + d.segmentCount > segmentCount) {
            why = "index " + std::to_string(i) + " names segments outside the list";
            return false;
        }
        for (uint32_t s = d.firstSegment; s < uint32_t(d.firstSegment) + d.segmentCount; ++s) {
            const SegmentDef_t& seg = segmentDefs[s];
            // A segment must cover exactly one whole fixed field; width 0 rules out the variable
            // field and the length compare rules out part of a field.
            if (seg.field >= fields.size() || fields[seg.field].width == 0 ||
                seg.length != fields[seg.field].width) {
                why = "index " + std::to_string(i) + " has a segment that is not a whole fixed field";
                return false;
            }
            const FieldInfo& field = fields[seg.field];
            idx.segments.push_back({field.offset, uint16_t(field.width), field.type});
            keyLength += field.width;
        }
        // The declared key length must equal the summed segment widths and stay within
        // kMaxKeyLength.
        if (keyLength != d.keyLength || keyLength > kMaxKeyLength) {
            why = "index " + std::to_string(i) + " key length does not match its segments";
            return false;
        }
        idx.keyLength = uint16_t(keyLength);
        indexes.push_back(std::move(idx));
    }
    return true;
}

// Field names and field offsets are not written; segments carry their offsets. With no fields or
// indexes the result is the 24-byte header plus 4 checksum bytes.
std::string TableSchema::Descriptor() const {
    std::string out(kMagic, sizeof kMagic);
    AppendLE32(out, version);
    AppendLE32(out, fixedLength);
    AppendLE16(out, varType);
    AppendLE16(out, uint16_t(fields.size()));
    AppendLE16(out, uint16_t(indexes.size()));
    AppendLE16(out, 0);
    for (const FieldInfo& f : fields) {
        AppendLE16(out, f.type);
        AppendLE32(out, f.width);
    }
    for (const IndexInfo& idx : indexes) {
        AppendLE16(out, idx.keyLength);
        AppendLE16(out, idx.duplicates ? 1 : 0);
        AppendLE16(out, uint16_t(idx.segments.size()));
        for (const SegmentInfo& s : idx.segments) {
            AppendLE32(out, s.offset);
            AppendLE16(out, s.width);
            AppendLE16(out, s.type);
        }
    }
    // The checksum covers every byte from the magic through the last segment.
    AppendLE32(out, Fnv1a(out.data(), out.size()));
    return out;
}

bool TableSchema::DescriptorVersion(const std::string& bytes, uint32_t& ver) {
    // 28 is the 24-byte header plus the checksum; counts and lists are never parsed here.
    if (bytes.size() < 28 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
    if (GetLE32(bytes.data() + bytes.size() - 4) != Fnv1a(bytes.data(), bytes.size() - 4)) return false;
    ver = GetLE32(bytes.data() + 8);
    return true;
}

// Segments are written back to back into key, which must hold keyLength bytes; index must be below
// indexes.size().
void TableSchema::BuildKey(size_t index, const char* record, uint8_t* key) const {
    for (const SegmentInfo& s : indexes[index].segments) {
        const char* field = record + s.offset;
        switch (s.type) {
            // Integers are read in host order and written big-endian so a byte-wise compare
            // follows numeric order; UINT32 258 becomes 00 00 01 02.
            case FIELD_TYPE_UINT16: {
                uint16_t v;
                std::memcpy(&v, field, 2);
                PutBE16(key, v);
                break;
            }
            case FIELD_TYPE_UINT32: {
                uint32_t v;
                std::memcpy(&v, field, 4);
                PutBE32(key, v);
                break;
            }
            case FIELD_TYPE_UINT64: {
                uint64_t v;
                std::memcpy(&v, field, 8);
                PutBE64(key, v);
                break;
            }
            default:
                std::memcpy(key, field, s.width);
                break;
        }
        key += s.width;
    }
}

bool TableSchema::RecordIntact(const char* record, uint32_t length) const {
    if (length < fixedLength) return false;
    // A blob part starts with a 4-byte host-order length that must fit in the bytes after it;
    // fixedLength 48 and length 60 leave 8, so a stored 8 passes and 9 fails.
    if (varType == FIELD_TYPE_BLOB) {
        if (length - fixedLength < 4) return false;
        uint32_t blob;
        std::memcpy(&blob, record + fixedLength, 4);
        return uint64_t(blob) <= uint64_t(length - fixedLength - 4);
    }
    // A string part must have at least one byte and hold a NUL, so an empty variable part fails.
    if (varType == FIELD_TYPE_STRING) {
        return length > fixedLength &&
               std::memchr(record + fixedLength, 0, length - fixedLength) != nullptr;
    }
    // With no variable field, any length of at least fixedLength passes, trailing bytes included.
    return true;
}

}  // namespace I2::RecStore
