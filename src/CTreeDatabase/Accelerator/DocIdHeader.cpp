#include "CTreeDatabase/Accelerator/DocIdHeader.h"

#include "Utils/ByteOrder.h"

namespace I2 {

namespace {

// Both records share one image: u32 at 0, u32 at 4, u64 at 8, u64 at 16.
void Encode(uint32_t a, uint32_t b, uint64_t c, uint64_t d, char* out) {
    host_value_to_netorder_bytes(a, out);
    host_value_to_netorder_bytes(b, out + 4);
    host_value_to_netorder_bytes(c, out + 8);
    host_value_to_netorder_bytes(d, out + 16);
}

void Decode(const char* in, uint32_t& a, uint32_t& b, uint64_t& c, uint64_t& d) {
    netorder_bytes_to_host_value(in, a);
    netorder_bytes_to_host_value(in + 4, b);
    netorder_bytes_to_host_value(in + 8, c);
    netorder_bytes_to_host_value(in + 16, d);
}

}  // namespace

void DocIdHeader::Normalize(char* out) const {
    Encode(m_magic, m_payloadBytes, m_prevBlock, m_idCount, out);
}

void DocIdHeader::DeNormalize(const char* in) {
    Decode(in, m_magic, m_payloadBytes, m_prevBlock, m_idCount);
}

void DocIdOffsetRec::Normalize(char* out) const {
    Encode(m_magic, m_freeBytes, m_newestBlock, m_totalIds, out);
}

void DocIdOffsetRec::DeNormalize(const char* in) {
    Decode(in, m_magic, m_freeBytes, m_newestBlock, m_totalIds);
}

}  // namespace I2
