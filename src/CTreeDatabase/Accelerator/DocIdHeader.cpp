/*
 * Converts the block header and the key record to and from one 24-byte big-endian image. Decode
 * adds a length and magic check over the plain DeNormalize that readers of stored records use.
 */
#include "CTreeDatabase/Accelerator/DocIdHeader.h"

#include "Utils/ByteOrder.h"

namespace I2 {

namespace {

// Both records share one image: u32 at 0, u32 at 4, u64 at 8, u64 at 16.
void EncodeImage(uint32_t a, uint32_t b, uint64_t c, uint64_t d, char* out) {
    host_value_to_netorder_bytes(a, out);
    host_value_to_netorder_bytes(b, out + 4);
    host_value_to_netorder_bytes(c, out + 8);
    host_value_to_netorder_bytes(d, out + 16);
}

void DecodeImage(const char* in, uint32_t& a, uint32_t& b, uint64_t& c, uint64_t& d) {
    netorder_bytes_to_host_value(in, a);
    netorder_bytes_to_host_value(in + 4, b);
    netorder_bytes_to_host_value(in + 8, c);
    netorder_bytes_to_host_value(in + 16, d);
}

// Both images are 24 bytes.
constexpr uint64_t IMAGE_BYTES = 24;

template <typename Record>
bool DecodeChecked(Record& record, const char* in, uint64_t length) {
    // The length is checked before any byte is read, so a short buffer is never decoded. The magic
    // is checked afterwards, so a false return still leaves the fields overwritten.
    if (length < IMAGE_BYTES)
        return false;
    record.DeNormalize(in);
    return record.m_magic == DOCID_RECORD_MAGIC;
}

}  // namespace

bool DocIdHeader::SetPayloadBytes(uint64_t bytes) {
    // E.g. 2^32 bytes returns false; 2^32 - 1 is stored.
    if (bytes > UINT32_MAX)
        return false;
    m_payloadBytes = static_cast<uint32_t>(bytes);
    return true;
}

bool DocIdHeader::Decode(const char* in, uint64_t length) {
    return DecodeChecked(*this, in, length);
}

bool DocIdOffsetRec::Decode(const char* in, uint64_t length) {
    return DecodeChecked(*this, in, length);
}

void DocIdHeader::Normalize(char* out) const {
    EncodeImage(m_magic, m_payloadBytes, m_prevBlock, m_idCount, out);
}

void DocIdHeader::DeNormalize(const char* in) {
    DecodeImage(in, m_magic, m_payloadBytes, m_prevBlock, m_idCount);
}

void DocIdOffsetRec::Normalize(char* out) const {
    // The record's magic, free bytes, newest block and total ids take the slots of the header's
    // magic, payload bytes, previous block and id count.
    EncodeImage(m_magic, m_freeBytes, m_newestBlock, m_totalIds, out);
}

void DocIdOffsetRec::DeNormalize(const char* in) {
    DecodeImage(in, m_magic, m_freeBytes, m_newestBlock, m_totalIds);
}

}  // namespace I2
