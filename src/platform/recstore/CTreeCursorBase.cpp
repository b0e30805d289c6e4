/*
 * Keeps a cursor's validity, stored key and error state against its table. A cursor counts as
 * valid only while the table's read stamp still equals the one it recorded, and Validate hands it
 * back to the table to reload. ToString prints the record in the table's shared read buffer,
 * walking the current version's field list.
 */
#include "platform/recstore/CTreeCursorBase.h"

#include <cstdio>

#include "platform/recstore/CTreeTableBase.h"

namespace I2 {

void CTreeCursorBase::SetValid(bool valid) {
    m_valid = valid;
    // Invalidating also forgets that the variable part was read, so a later check must reload it.
    if (!valid) m_hasReadVarPart = false;
}

void CTreeCursorBase::SetKey(const void* key, size_t length) {
    m_keyLength = uint32_t(length);
    // Keys up to 40 bytes go inline and 41 or more to the heap; KeyData chooses by m_keyLength, so
    // a stale heap copy left by a longer earlier key is never read.
    if (length <= kInlineKey) {
        // A zero length skips the copy, so a null key with length 0 is accepted.
        if (length > 0) std::memcpy(m_keyInline, key, length);
    } else {
        m_keyHeap.assign(static_cast<const char*>(key), length);
    }
}

bool CTreeCursorBase::IsInValid() const {
    // Stale when marked invalid, tableless, or when the table's read stamp moved since this cursor
    // loaded its record.
    return !m_valid || m_table == nullptr || m_table->ReadStamp() != m_readStamp;
}

int CTreeCursorBase::Validate(bool /*readVarPart: records are always read whole*/) {
    // Without a table the cursor records TTableNotOpen as its own error and returns it.
    if (m_table == nullptr) return int(m_errorCode = TTableNotOpen);
    return m_table->ValidateCursor(*this);
}

std::string CTreeCursorBase::ToString() {
    if (m_table == nullptr || !IsOK()) return "()";
    // A stale cursor is reloaded first so the shared read buffer holds its record; any failure
    // prints as "()".
    if (IsInValid() && Validate(true) != TTableOk) return "()";
    uint32_t count = 0;
    const FieldDef_t* fields = m_table->GetFields(m_table->GetVersion(), count);
    const ctree_buffer_t& buffer = *m_table->GetReadBuffer();
    std::string text = "(";
    // Fields lie packed in declaration order: a UINT16 of length 2 followed by a UINT32 puts the
    // UINT32 at offset 2.
    uint32_t offset = 0;
    char number[32];
    for (uint32_t i = 0; fields != nullptr && i < count; ++i) {
        const FieldDef_t& f = fields[i];
        const char* at = buffer.data + offset;
        // Spare fields are skipped in the text but their length still advances the offset.
        bool spare = f.name != nullptr && std::string(f.name) == "Spare";
        switch (f.type) {
            case FIELD_TYPE_UINT16: {
                uint16_t v;
                // Copying into a local avoids unaligned reads from the packed buffer.
                std::memcpy(&v, at, 2);
                std::snprintf(number, sizeof number, "%u", unsigned(v));
                break;
            }
            case FIELD_TYPE_UINT32: {
                uint32_t v;
                std::memcpy(&v, at, 4);
                std::snprintf(number, sizeof number, "%u", v);
                break;
            }
            case FIELD_TYPE_UINT64: {
                uint64_t v;
                std::memcpy(&v, at, 8);
                std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(v));
                break;
            }
            default:
                // Other types leave number empty; the bytes, string and blob branches below write
                // their own text.
                number[0] = 0;
                break;
        }
        if (!spare) {
            if (f.type == FIELD_TYPE_BYTES16) {
                // A BYTES16 field prints as 32 lowercase hex digits, reusing the number buffer for
                // each byte.
                for (int b = 0; b < 16; ++b) {
                    std::snprintf(number, sizeof number, "%02x", static_cast<unsigned>(static_cast<uint8_t>(at[b])));
                    text += number;
                }
            } else if (f.type == FIELD_TYPE_STRING) {
                // The store checked at read time that a NUL ends the record.
                text += at;
            } else if (f.type == FIELD_TYPE_BLOB) {
                // A blob is a 4-byte length then its bytes, so length 2 with bytes 0xAB 0x01
                // prints "ab01".
                uint32_t length;
                std::memcpy(&length, at, 4);
                for (uint32_t b = 0; b < length; ++b) {
                    std::snprintf(number, sizeof number, "%02x", static_cast<unsigned>(static_cast<uint8_t>(at[4 + b])));
                    text += number;
                }
            } else {
                text += number;
            }
            text += ", ";
        }
        // The offset moves by the field's declared length, not by how much text it printed.
        offset += f.length;
    }
    return text + ")";
}

}  // namespace I2
