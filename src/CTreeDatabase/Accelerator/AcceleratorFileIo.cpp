/*
 * Positioned access to the accelerator's data files, where each helper wraps one CKoFile call and
 * pushes its location onto any error. WriteAt seeks and then writes, and reports EIO when fewer
 * bytes were written than asked. AppendBuffer keeps appended bytes in memory from file offset
 * m_start and writes them there once about a mebibyte has gathered or when asked to.
 */
#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"

#include <cerrno>

namespace I2 {
namespace AccelIo {

CKoError SeekTo(CKoFile& file, int64_t offset) {
    CKoError err = file.Seek(offset, 0, nullptr);
    return err.Push(FX_LOC);
}

CKoError ReadAt(CKoFile& file, int64_t offset, void* buffer, uint64_t n, uint64_t& got) {
    // Cleared first, so a failed read reports no bytes.
    got = 0;
    CKoError err = file.ReadAt(offset, buffer, n, &got);
    return err.Push(FX_LOC);
}

CKoError WriteAt(CKoFile& file, int64_t offset, const void* data, uint64_t n) {
    CKoError err = SeekTo(file, offset);
    if (err.IsError())
        return err.Push(FX_LOC);
    uint64_t written = 0;
    err = file.Write(data, n, &written);
    if (err.IsError())
        return err.Push(FX_LOC);
    if (written != n)
        return FXErrorUtil::ErrorErrNo(FX_LOC, EIO, "Short write of [%llu] of [%llu] bytes at offset [%lld] in [%s]",
                                       static_cast<unsigned long long>(written), static_cast<unsigned long long>(n),
                                       static_cast<long long>(offset), file.GetName().c_str());
    return CKoError::Success();
}

CKoError FileSize(CKoFile& file, int64_t& size) {
    CKoError err = file.Size(&size);
    return err.Push(FX_LOC);
}

AppendBuffer::AppendBuffer(CKoFile& file, int64_t end, bool hasFooter)
    : m_file(file), m_start(end), m_footerCleared(!hasFooter) {}

CKoError AppendBuffer::Append(const void* data, uint64_t n) {
    if (!m_footerCleared) {
        static const char zeros[4] = {};
        // The zeros go at m_start, the same place the first drain writes, so buffered bytes later
        // overwrite them.
        CKoError err = WriteAt(m_file, m_start, zeros, sizeof(zeros));
        if (err.IsError())
            return err.Push(FX_LOC);
        m_footerCleared = true;
    }
    const char* p = static_cast<const char*>(data);
    m_bytes.insert(m_bytes.end(), p, p + n);
    // Checked after the insert, so one drain can exceed DRAIN_BYTES: 1048000 buffered plus 600
    // appended drains 1048600 bytes at once.
    if (m_bytes.size() >= DRAIN_BYTES)
        return Drain();
    return CKoError::Success();
}

CKoError AppendBuffer::Drain() {
    if (m_bytes.empty())
        return CKoError::Success();
    CKoError err = WriteAt(m_file, m_start, m_bytes.data(), m_bytes.size());
    if (err.IsError())
        return err.Push(FX_LOC);
    // Advanced only after a successful write; on failure the bytes stay buffered and End() is
    // unchanged.
    m_start += static_cast<int64_t>(m_bytes.size());
    m_bytes.clear();
    return CKoError::Success();
}

CKoError AppendBuffer::DrainIfOverlaps(int64_t offset, uint64_t n) {
    // Compares with m_start, not End(): offset 100, n 10, m_start 105 drains, while a range ending
    // at or below m_start touches only written bytes.
    if (offset + static_cast<int64_t>(n) > m_start)
        return Drain();
    return CKoError::Success();
}

}  // namespace AccelIo
}  // namespace I2
