#pragma once
// Reads a file front to back through a memory buffer, handing out pointers
// into the buffer. The file is not owned and must outlive the reader.
#include <cstdint>

#include "platform/base/CKoError.h"
#include "platform/file/CKoFile.h"

namespace I2 {

class SeqBufferedFileReader {
public:
    SeqBufferedFileReader() = default;
    ~SeqBufferedFileReader();
    SeqBufferedFileReader(const SeqBufferedFileReader&) = delete;
    SeqBufferedFileReader& operator=(const SeqBufferedFileReader&) = delete;

    // Attaches an open file and a buffer of bufferSize bytes; reading starts
    // at the file's current position.
    CKoError Initialize(CKoFile* file, uint32_t bufferSize);

    // A pointer to the next n bytes, valid until the next call. When fewer
    // than n bytes remain, *got says how many the pointer holds and *stop is
    // set. A read error also sets *stop, with *got 0 and the error kept in
    // GetLastError(); so does n larger than the buffer (EINVAL).
    const char* Read(uint32_t n, uint32_t* got, bool* stop);

    // Success, or the error that stopped the last Read.
    const CKoError& GetLastError() const { return m_lastError; }
    // The file offset of the next byte Read hands out.
    uint64_t GetPosition() const { return m_fileOffset - (m_valid - m_next); }

private:
    CKoFile* m_file = nullptr;
    char* m_buffer = nullptr;  // from malloc, released with free
    bool m_atEnd = false;      // the file gave no more bytes
    uint64_t m_fileOffset = 0;  // file offset just past the buffered bytes
    uint32_t m_bufferSize = 0;
    uint32_t m_valid = 0;  // bytes of the buffer that hold file data
    uint32_t m_next = 0;   // index of the next byte to hand out
    CKoError m_lastError;
};

}  // namespace I2
