#pragma once
// The two 24-byte on-disk records of an accelerator, as 24 big-endian bytes
// (layout in SearchAccelerator.h): the header of one id block in the
// document-id file and the record of one key in the document-offset file.
#include <cstdint>

namespace I2 {

// Marks a valid block header and a valid key record.
constexpr uint32_t DOCID_RECORD_MAGIC = 0xDEADBEEF;

struct DocIdHeader {
    uint32_t m_magic = DOCID_RECORD_MAGIC;
    uint32_t m_payloadBytes = 0;
    uint64_t m_prevBlock = 0;  // offset of the key's older block; 0 = none
    uint64_t m_idCount = 0;    // sum of the id counts of the batches in the block

    // Sets the payload length; false, the length unchanged, for one past
    // what the 32-bit field holds (a cut length would misplace every later
    // block of the file).
    bool SetPayloadBytes(uint64_t bytes);
    // Writes the 24-byte image at `out`.
    void Normalize(char* out) const;
    // Reads the 24-byte image at `in`.
    void DeNormalize(const char* in);
    // The decode step of every reader of stored headers: reads the image when
    // `length` bytes of it are there; false when fewer are, or when the magic
    // is wrong (not a block start, or damaged). The caller reports it.
    bool Decode(const char* in, uint64_t length);
};

struct DocIdOffsetRec {
    uint32_t m_magic = DOCID_RECORD_MAGIC;
    uint32_t m_freeBytes = 0;   // padding after the payload of the newest block
    uint64_t m_newestBlock = 0; // head of the key's id chain in the document-id file
    uint64_t m_totalIds = 0;    // sum of the id counts of the chain's blocks

    void Normalize(char* out) const;
    void DeNormalize(const char* in);
    // As DocIdHeader::Decode.
    bool Decode(const char* in, uint64_t length);
};

}  // namespace I2
