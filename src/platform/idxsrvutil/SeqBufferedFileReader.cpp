/*
 * Reads a file sequentially through one malloc'd buffer and hands out pointers into that buffer
 * instead of copying. Initialize must run first: it takes the file's current offset and resets the
 * cursor state. Read serves requests from the unread bytes between m_next and m_valid. When too
 * few remain, it moves that tail to the front and refills the rest from the file. Failures are
 * reported through *stop and kept in m_lastError.
 */
#include "platform/idxsrvutil/SeqBufferedFileReader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/ErrorCodes.h"

namespace I2 {

SeqBufferedFileReader::~SeqBufferedFileReader() { free(m_buffer); }

CKoError SeqBufferedFileReader::Initialize(CKoFile* file, uint32_t bufferSize) {
    if (file == nullptr || !file->IsValid() || bufferSize == 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                       "Buffered reader needs an open file and a buffer (size %u)", bufferSize);
    }
    CKoFile::offset position = 0;
    CKoError err = file->Tell(&position);
    if (err.IsError()) return err.Push(FX_LOC);
    char* buffer = static_cast<char*>(malloc(bufferSize));
    if (buffer == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ENOMEM, "Cannot allocate %u bytes to read file [%s]", bufferSize,
                                       file->GetName().c_str());
    }
    // The old buffer is freed only once the new one is allocated, so a failed Initialize leaves
    // the reader as it was.
    free(m_buffer);
    m_buffer = buffer;
    m_bufferSize = bufferSize;
    m_file = file;
    m_atEnd = false;
    m_fileOffset = static_cast<uint64_t>(position);
    m_valid = 0;
    m_next = 0;
    m_lastError = CKoError::Success();
    return err;
}

const char* SeqBufferedFileReader::Read(uint32_t n, uint32_t* got, bool* stop) {
    *got = 0;
    *stop = false;
    if (m_file == nullptr || n > m_bufferSize) {
        m_lastError = FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                              "Cannot read %u bytes through a buffer of %u", n, m_bufferSize);
        *stop = true;
        return nullptr;
    }
    // Example: buffer 8, m_valid 8, m_next 6, n 4: the 2-byte tail moves to the front and up to 6
    // more bytes are read.
    if (m_valid - m_next < n && !m_atEnd) {
        // Keep the unread tail, then fill the rest of the buffer from the file.
        uint32_t tail = m_valid - m_next;
        memmove(m_buffer, m_buffer + m_next, tail);
        m_valid = tail;
        m_next = 0;
        // The file may return fewer bytes than asked, so reading repeats until the buffer is full
        // or a zero-byte read marks the end.
        while (m_valid < m_bufferSize && !m_atEnd) {
            uint64_t read = 0;
            CKoError err = m_file->Read(m_buffer + m_valid, m_bufferSize - m_valid, &read);
            if (err.IsError()) {
                m_lastError = err.Push(FX_LOC);
                *stop = true;
                return nullptr;
            }
            if (read == 0) m_atEnd = true;
            m_valid += static_cast<uint32_t>(read);
            m_fileOffset += read;
        }
    }
    const char* out = m_buffer + m_next;
    uint32_t available = m_valid - m_next;
    if (available < n) {
        *got = available;
        *stop = true;
        // Consumes everything, so later calls return 0 bytes with *stop set.
        m_next = m_valid;
    } else {
        *got = n;
        m_next += n;
    }
    return out;
}

}  // namespace I2
