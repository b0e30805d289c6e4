#pragma once
// Appends to a file through a memory buffer, starting at the file's position
// when attached. The file is not owned and must outlive the writer.
//
// A failed write leaves the buffered bytes in place and the file position
// where it was, so Flush can be retried without duplicating data.
//
// A child process's copy writes nothing: the buffered bytes, the file and
// its position (which the child's descriptor shares) are its parent's. Its
// destructor only frees the buffer, and a write to the file fails with
// kInUse.
#include <cstdint>

#include "platform/base/CKoError.h"
#include "platform/base/ThisProcess.h"
#include "platform/file/CKoFile.h"

namespace I2 {

class SeqBufferedFileWriter {
public:
    SeqBufferedFileWriter() = default;
    // Flushes (a failure is dropped: call Flush first to see it), then frees
    // the buffer; a child's copy only frees it.
    ~SeqBufferedFileWriter();
    SeqBufferedFileWriter(const SeqBufferedFileWriter&) = delete;
    SeqBufferedFileWriter& operator=(const SeqBufferedFileWriter&) = delete;

    // Attaches an open file and a buffer of bufferSize bytes; writing starts at
    // the file's current position. A writer already attached is flushed first.
    CKoError Initialize(CKoFile* file, uint32_t bufferSize);
    // Appends n bytes.
    CKoError Write(const void* data, uint64_t n);
    // Reserves the next n bytes of the output and returns them for the caller
    // to fill; null when n exceeds the buffer or buffered bytes could not be
    // written out to make room.
    char* GetWriteBuffer(uint32_t n);
    // Writes the buffered bytes to the file (not made durable).
    CKoError WriteToDisk();
    // WriteToDisk, then the file's Flush. Without a file: success.
    CKoError Flush();

    uint32_t getUnwrittenSize() const { return m_unwritten; }
    // The absolute file offset of the next byte.
    uint64_t GetFileWriterPosition() const { return m_bytesWritten + m_unwritten; }

private:
    const MakerProcess m_maker;
    CKoFile* m_file = nullptr;
    char* m_buffer = nullptr;  // from malloc, released with free
    uint32_t m_unwritten = 0;
    uint32_t m_bufferSize = 0;
    uint64_t m_bytesWritten = 0;  // file offset of the first buffered byte
};

}  // namespace I2
