/*
 * Implements the untemplated half of the table framework. It writes and reads a record's variable
 * part in a store buffer, renders a record as text, answers the record store's schema questions
 * from a TableDefinition, and starts scans and searches on a cursor. ReserveRecord must succeed
 * before WriteVarPart, because it sizes the buffer and checks the length that WriteVarPart narrows
 * to 32 bits. PatchString and PatchBlob re-point a loaded record's variable part. A search builds
 * a key image and hands it to LookUp, a scan calls ScanByIndex, and either way the store's status
 * is left on the cursor rather than returned.
 */
#include "tables/TableFramework.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "platform/base/FixedWidth.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/Md5Text.h"

namespace I2 {

namespace {

using ErrorCode::kInvalidArgument;
using ErrorCode::kOutOfMemory;

// Big-endian image of v at a segment's width.
void PutBigEndian(uint64_t v, uint32_t width, char* out) {
    // Width is a segment length; for example, 258 at width 2 becomes the bytes 01 02.
    switch (width) {
        case 2:
            PutBE16(out, static_cast<uint16_t>(v));
            break;
        case 4:
            PutBE32(out, static_cast<uint32_t>(v));
            break;
        default:
            PutBE64(out, v);
            break;
    }
}

uint64_t GetBigEndian(const char* in, uint32_t width) {
    switch (width) {
        case 2:
            return GetBE16(in);
        case 4:
            return GetBE32(in);
        default:
            return GetBE64(in);
    }
}

// Record fields are packed without padding, so they are copied out rather than read through a
// possibly misaligned pointer.
uint64_t GetNative(const char* in, uint32_t width) {
    switch (width) {
        case 2: {
            uint16_t v;
            memcpy(&v, in, 2);
            return v;
        }
        case 4: {
            uint32_t v;
            memcpy(&v, in, 4);
            return v;
        }
        default: {
            uint64_t v;
            memcpy(&v, in, 8);
            return v;
        }
    }
}

// Bytes a variable part takes besides its data: the text's NUL, or the blob's
// length word.
uint32_t VarOverhead(TableVarPart kind) {
    return kind == TableVarPart::None ? 0 : kind == TableVarPart::String ? 1 : 4;
}

}  // namespace

// ---------------------------------------------------------------------------
// Variable parts.

namespace TableImpl {

CKoError ReserveRecord(ctree_buffer_t* buffer, uint32_t fixedLength, TableVarPart kind, const char* bytes,
                       uint64_t length) {
    // A null pointer with length 0 is accepted and yields an empty variable part.
    if (bytes == nullptr && length != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument, "No data given for %" PRIu64 " bytes", length);
    }
    const uint32_t overhead = VarOverhead(kind);
    // A longer record would be cut or wrap its 32-bit length: refuse it whole.
    if (length > std::numeric_limits<uint32_t>::max() - fixedLength - overhead) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kInvalidArgument,
                                       "Variable part of %" PRIu64 " bytes does not fit a record", length);
    }
    const uint32_t recordLength = fixedLength + overhead + static_cast<uint32_t>(length);
    // Only the capacity grows here; the record length in used is set later by WriteVarPart.
    if (buffer->realloc_buffer(recordLength) != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, kOutOfMemory, "Cannot grow a record buffer to %u bytes", recordLength);
    }
    return CKoError::Success();
}

void WriteVarPart(ctree_buffer_t* buffer, uint32_t fixedLength, TableVarPart kind, const char* bytes, uint64_t length) {
    char* at = buffer->data + fixedLength;
    if (kind == TableVarPart::Blob) {
        // Narrowing cannot lose bits, since ReserveRecord already bounded length.
        auto stored = static_cast<uint32_t>(length);
        memcpy(at, &stored, 4);
        at += 4;
    }
    // Skipped at 0 so that a null pointer is never passed to memcpy.
    if (length != 0) memcpy(at, bytes, length);
    // The NUL is written here rather than taken from the caller's text.
    if (kind == TableVarPart::String) at[length] = '\0';
    // For example, a 20-byte fixed part and the string "abc" give 20 + 1 + 3 = 24.
    buffer->used = fixedLength + VarOverhead(kind) + static_cast<uint32_t>(length);
}

const char* PatchString(ctree_buffer_t* buffer, uint32_t fixedLength, bool& damaged) {
    damaged = false;
    // At or below the fixed length there is no room even for a NUL; a missing buffer returns ""
    // undamaged, while a present but short one is damaged.
    if (buffer == nullptr || buffer->data == nullptr || buffer->used <= fixedLength) {
        damaged = buffer != nullptr && buffer->data != nullptr;
        return "";
    }
    const char* text = buffer->data + fixedLength;
    uint32_t room = buffer->used - fixedLength;
    if (memchr(text, '\0', room) != nullptr) return text;
    // No terminator inside the record: end the text at the record's end.
    damaged = true;
    // One extra byte past the record holds the terminator, and used is left as it was, so the
    // record's length does not change; if growing fails, the text is "" but still marked damaged.
    if (buffer->realloc_buffer(buffer->used + 1) != 0) return "";
    buffer->data[buffer->used] = '\0';
    return buffer->data + fixedLength;
}

const char* PatchBlob(ctree_buffer_t* buffer, uint32_t fixedLength, uint64_t& length, bool& damaged) {
    damaged = false;
    length = 0;
    if (buffer == nullptr || buffer->data == nullptr) return nullptr;
    // Too short to hold the 4-byte length word.
    if (buffer->used < fixedLength + 4) {
        damaged = true;
        return nullptr;
    }
    uint32_t stored = 0;
    memcpy(&stored, buffer->data + fixedLength, 4);
    uint32_t room = buffer->used - fixedLength - 4;
    // For example, used 30 and fixedLength 20 leave room 6, so a stored length of 10 is cut to 6
    // and marked damaged.
    if (stored > room) {
        damaged = true;
        stored = room;
    }
    length = stored;
    return buffer->data + fixedLength + 4;
}

std::string RecordText(const TableVersionDef& def, const char* record, const char* text, const char* blob,
                       uint64_t blobLength, BlobText blobText) {
    std::string out = "(";
    uint32_t offset = 0;
    // The offset advances over every field, Spare included; a variable field has length 0, so it
    // adds nothing.
    for (uint32_t i = 0; i < def.fieldCount; ++i) {
        const FieldDef_t& f = def.fields[i];
        // Spare is skipped only as the first field, matching HasSpare.
        bool spare = i == 0 && std::string_view(f.name) == "Spare";
        if (!spare) {
            switch (f.type) {
                case FIELD_TYPE_UINT16:
                case FIELD_TYPE_UINT32:
                case FIELD_TYPE_UINT64:
                    // An integer's width comes from its field length, read in machine order as the
                    // record stores it.
                    out += std::to_string(GetNative(record + offset, f.length));
                    break;
                case FIELD_TYPE_BYTES16: {
                    // Zero-filled, with room for the text form of the 16 bytes and its terminator.
                    char hex[33] = {};
                    Utils::md5_bytes_to_str(record + offset, hex);
                    out += hex;
                    break;
                }
                case FIELD_TYPE_STRING:
                    out += text != nullptr ? text : "";
                    break;
                case FIELD_TYPE_BLOB:
                    if (blobText != nullptr)
                        blobText(out, blob, blobLength);
                    else
                        out += std::to_string(blobLength);
                    break;
                default:
                    break;
            }
            // The separator follows every printed field, the last too; flags 5 alone would give
            // "(5, )".
            out += ", ";
        }
        offset += f.length;
    }
    out += ")";
    return out;
}

}  // namespace TableImpl

// ---------------------------------------------------------------------------
// Schema answers.

int SchemaTable::Upgrade(ctree_buffer_t& oldRecord, ctree_buffer_t& newRecord) {
    uint32_t version = GetVersion();
    // A version this table never had, or the current one, has no mapping:
    // refusing it keeps the store from writing records that were never filled.
    if (version >= m_def.versionCount || m_def.versions[version].upgrade == nullptr) return TTableBadArgument;
    const TableVersionDef& from = m_def.versions[version];
    // A record shorter than its version's fixed part is refused before the mapping reads any
    // field.
    if (oldRecord.data == nullptr || oldRecord.used < from.fixedLength) return TTableDamagedRecord;
    return from.upgrade(oldRecord, newRecord);
}

uint32_t SchemaTable::GetCurrentTableVersion() { return m_def.CurrentVersion(); }

namespace {

// One schema list of a version, or none for a version the table never had.
template <class T>
const T* ListOf(const TableDefinition& def, uint32_t version, uint32_t& count, const T* TableVersionDef::*list,
                uint32_t TableVersionDef::*size) {
    // A version past the history gives a count of 0 and null.
    if (version >= def.versionCount) {
        count = 0;
        return nullptr;
    }
    count = def.versions[version].*size;
    return def.versions[version].*list;
}

}  // namespace

const FieldDef_t* SchemaTable::GetFields(uint32_t version, uint32_t& count) {
    return ListOf(m_def, version, count, &TableVersionDef::fields, &TableVersionDef::fieldCount);
}

const IndexDef_t* SchemaTable::GetIndices(uint32_t version, uint32_t& count) {
    return ListOf(m_def, version, count, &TableVersionDef::indices, &TableVersionDef::indexCount);
}

// No version of any table has a C index.
const void* SchemaTable::GetCIndex(uint32_t, uint32_t& count) {
    count = 0;
    return nullptr;
}

const SegmentDef_t* SchemaTable::GetSegments(uint32_t version, uint32_t& count) {
    return ListOf(m_def, version, count, &TableVersionDef::segments, &TableVersionDef::segmentCount);
}

void SchemaTable::GetTableProperties(uint32_t version, TableProperties& properties) {
    // For an unknown version, properties are left as the caller set them.
    if (version >= m_def.versionCount) return;
    properties.fixedRecordLength = m_def.versions[version].fixedLength;
    properties.hasVariablePart = m_def.versions[version].varPart != TableVarPart::None;
}

// ---------------------------------------------------------------------------
// Scans, searches and key decoding.

uint32_t SchemaTable::BuildKeyImage(uint32_t index, TTableComparator comparator, std::initializer_list<KeyPart> parts,
                                    char* image) const {
    const TableVersionDef& def = m_def.Current();
    const IndexDef_t& x = def.indices[index];
    const bool downwards = comparator == TTableLess || comparator == TTableLessOrEqual;
    // For GuidIdx this is 16 + 0 + 1 = 17; an index with 12 key bytes and duplicates gives 12 + 8
    // + 1 = 21.
    uint32_t length = x.keyLength + (x.duplicates ? 8u : 0u) + 1u;
    memset(image, 0, length);
    image[0] = ' ';
    uint32_t offset = 0;
    const KeyPart* part = parts.begin();
    // Fewer parts than segments leave the trailing segments zero; extra parts are ignored.
    for (uint32_t s = 0; s < x.segmentCount && part != parts.end(); ++s, ++part) {
        const SegmentDef_t& seg = def.segments[x.firstSegment + s];
        if (part->isBytes) {
            // A bytes part longer than its segment is cut; a shorter one keeps the zeros from the
            // memset as padding.
            uint64_t n = part->length < seg.length ? part->length : seg.length;
            if (n != 0) memcpy(image + offset, part->bytes, n);
        } else {
            PutBigEndian(part->value, seg.length, image + offset);
        }
        offset += seg.length;
    }
    // The suffix fill depends only on the comparator: 0xFF for Less and LessOrEqual, 0x00
    // otherwise.
    if (x.duplicates) memset(image + x.keyLength, downwards ? 0xFF : 0x00, 8);
    return length;
}

uint64_t SchemaTable::KeySegmentValue(uint32_t index, uint32_t segment) {
    const TableVersionDef& def = m_def.Current();
    const IndexDef_t& x = def.indices[index];
    uint32_t offset = 0;
    // For example, segment 2 after segments of widths 4 and 8 starts at offset 12.
    for (uint32_t s = 0; s < segment; ++s) offset += def.segments[x.firstSegment + s].length;
    uint32_t width = def.segments[x.firstSegment + segment].length;
    const ctree_buffer_t* key = GetKeyBuffer();
    // A missing or short key buffer yields 0, which cannot be told apart from a stored 0.
    if (key == nullptr || key->data == nullptr || key->used < offset + width) return 0;
    return GetBigEndian(key->data + offset, width);
}

void SchemaTable::StartScan(CTreeCursorBase& cursor, int32_t index, TCursorDirection direction) {
    // Scan passes -1 for physical order; only an index scan clears the variable-length-index flag.
    if (index >= 0) cursor.SetHasVarLenIdx(false);
    cursor.SetIndexNum(index);
    cursor.SetTable(this);
    cursor.SetDirection(direction);
    // Forward starts at the first entry, backward at the last.
    int status = ScanByIndex(cursor, index, direction == TCursorForward ? TTableScanFirst : TTableScanLast);
    cursor.SetErrorCode(status);
}

void SchemaTable::StartSearch(CTreeCursorBase& cursor, uint32_t index, TTableComparator comparator,
                              std::initializer_list<KeyPart> parts) {
    // IsWellFormed rejects any index whose image would exceed this size, so BuildKeyImage cannot
    // overrun it.
    char image[TABLE_MAX_KEY_IMAGE];
    BuildKeyImage(index, comparator, parts, image);
    // This uses the same comparators that BuildKeyImage treated as downwards.
    if (comparator == TTableLess || comparator == TTableLessOrEqual) cursor.FlipDirection();
    cursor.SetHasVarLenIdx(false);
    cursor.SetIndexNum(static_cast<int32_t>(index));
    cursor.SetTable(this);
    // The status is kept on the cursor, so callers check the returned cursor rather than a return
    // value.
    int status = LookUp(cursor, static_cast<int32_t>(index), comparator, image);
    cursor.SetErrorCode(status);
}

}  // namespace I2
