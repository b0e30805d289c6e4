/*
 * Collects appended bytes in a malloc'd buffer and writes them to the attached file at offset
 * m_bytesWritten. Write copies into the buffer when the data fits; otherwise it empties the buffer
 * to the file first. It then either buffers the data or, if the data is at least a buffer long,
 * writes it directly. GetWriteBuffer reserves room for the caller to fill in place. WriteToDisk is
 * the path that moves buffered bytes to the file, and Flush adds the file's own flush. m_maker
 * tells whether this object is a copy in a child process, and there file writes are refused.
 */
#include "platform/idxsrvutil/SeqBufferedFileWriter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/ErrorCodes.h"

namespace I2 {

namespace {

CKoError ParentsFile(const FXCodeLocation& location) {
    return FXErrorUtil::ErrorErrNo(location, ErrorCode::kInUse,
                                   "Buffered writer was made by another process: its file is that process's");
}

}  // namespace

SeqBufferedFileWriter::~SeqBufferedFileWriter() {
    // In a child, WriteToDisk would refuse anyway; skipping Flush also keeps the child from
    // flushing the parent's file.
    if (!m_maker.Inherited()) (void)Flush();  // the destructor has no one to tell
    free(m_buffer);
}

CKoError SeqBufferedFileWriter::Initialize(CKoFile* file, uint32_t bufferSize) {
    if (file == nullptr || !file->IsValid() || bufferSize == 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument,
                                       "Buffered writer needs an open file and a buffer (size %u)", bufferSize);
    }
    // Pending bytes go to the previously attached file before it is replaced; with no file yet
    // this returns success without doing anything.
    CKoError err = Flush();
    if (err.IsError()) return err.Push(FX_LOC);
    CKoFile::offset position = 0;
    err = file->Tell(&position);
    if (err.IsError()) return err.Push(FX_LOC);
    char* buffer = static_cast<char*>(malloc(bufferSize));
    if (buffer == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ENOMEM, "Cannot allocate %u bytes to write file [%s]", bufferSize,
                                       file->GetName().c_str());
    }
    free(m_buffer);
    m_buffer = buffer;
    m_bufferSize = bufferSize;
    m_file = file;
    m_unwritten = 0;
    m_bytesWritten = static_cast<uint64_t>(position);
    return CKoError::Success();
}

CKoError SeqBufferedFileWriter::WriteToDisk() {
    if (m_unwritten == 0) return CKoError::Success();
    if (m_file == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, EBADF, "Buffered writer has no file");
    }
    if (m_maker.Inherited()) return ParentsFile(FX_LOC);
    uint64_t written = 0;
    CKoError err = m_file->Write(m_buffer, m_unwritten, &written);
    if (err.IsError()) {
        // Put the file position back so that a retry rewrites the same bytes
        // at the same place instead of appending them after a partial write.
        if (written != 0) (void)m_file->Seek(static_cast<CKoFile::offset>(m_bytesWritten), 0, nullptr);
        return err.Push(FX_LOC);
    }
    // The offset advances and the buffer empties only on success; on failure m_unwritten stays, so
    // a retry resends the same bytes.
    m_bytesWritten += written;
    m_unwritten = 0;
    return err;
}

CKoError SeqBufferedFileWriter::Write(const void* data, uint64_t n) {
    if (m_file == nullptr) return FXErrorUtil::ErrorErrNo(FX_LOC, EBADF, "Buffered writer has no file");
    const char* in = static_cast<const char*>(data);
    // Example: buffer 16 with 10 unwritten takes n 6 in place; n 7 forces a write-out first.
    if (n <= static_cast<uint64_t>(m_bufferSize - m_unwritten)) {
        memcpy(m_buffer + m_unwritten, in, n);
        m_unwritten += static_cast<uint32_t>(n);
        return CKoError::Success();
    }
    CKoError err = WriteToDisk();
    if (err.IsError()) return err.Push(FX_LOC);
    // Checked here because WriteToDisk returns success before its own check when the buffer was
    // empty.
    if (m_maker.Inherited()) return ParentsFile(FX_LOC);
    if (n >= m_bufferSize) {
        // Larger than the buffer: straight to the file.
        uint64_t written = 0;
        err = m_file->Write(in, n, &written);
        if (err.IsError()) {
            if (written != 0) (void)m_file->Seek(static_cast<CKoFile::offset>(m_bytesWritten), 0, nullptr);
            return err.Push(FX_LOC);
        }
        m_bytesWritten += written;
        return err;
    }
    // Here n is smaller than the buffer, which WriteToDisk has just emptied, so it fits from
    // offset 0.
    memcpy(m_buffer, in, n);
    m_unwritten = static_cast<uint32_t>(n);
    return err;
}

char* SeqBufferedFileWriter::GetWriteBuffer(uint32_t n) {
    if (m_file == nullptr || n > m_bufferSize) return nullptr;
    // The n bytes count as unwritten at once, so the caller must fill all of them before the next
    // write or flush.
    if (n > m_bufferSize - m_unwritten && WriteToDisk().IsError()) return nullptr;
    char* out = m_buffer + m_unwritten;
    m_unwritten += n;
    return out;
}

CKoError SeqBufferedFileWriter::Flush() {
    if (m_file == nullptr) return CKoError::Success();
    CKoError err = WriteToDisk();
    if (err.IsError()) return err.Push(FX_LOC);
    err = m_file->Flush();
    if (err.IsError()) return err.Push(FX_LOC);
    return err;
}

}  // namespace I2
