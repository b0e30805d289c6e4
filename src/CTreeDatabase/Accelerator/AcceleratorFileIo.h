#pragma once
// Positioned reads and writes on the accelerator's data files, and the
// append buffer the flush writes new blocks and records through.
#include <cstdint>
#include <vector>

#include "platform/base/CKoError.h"
#include "platform/file/CKoFile.h"

namespace I2 {
namespace AccelIo {

CKoError SeekTo(CKoFile& file, int64_t offset);
// Reads up to n bytes at offset without moving the file position; `got`
// tells how many came (fewer at the end of the file, which is no error here:
// callers decide what a short read means).
CKoError ReadAt(CKoFile& file, int64_t offset, void* buffer, uint64_t n, uint64_t& got);
// Writes all n bytes at offset; a short write is an error.
CKoError WriteAt(CKoFile& file, int64_t offset, const void* data, uint64_t n);
CKoError FileSize(CKoFile& file, int64_t& size);

// Collects the bytes a flush appends at a file's end and writes them in large
// pieces. The first append first overwrites the footer position (version-1
// files), so a flush that dies before its buffer reaches the file still leaves
// a file without footer, which the next open reports, and never a footer in
// front of term-index entries that point past it.
class AppendBuffer {
public:
    AppendBuffer(CKoFile& file, int64_t end, bool hasFooter);

    // File offset of the next byte appended.
    int64_t End() const { return m_start + static_cast<int64_t>(m_bytes.size()); }
    CKoError Append(const void* data, uint64_t n);
    // Writes out what is buffered.
    CKoError Drain();
    // Drains when the range [offset, offset + n) reaches into the buffer, so
    // that positioned reads and writes there see the appended bytes.
    CKoError DrainIfOverlaps(int64_t offset, uint64_t n);

private:
    static constexpr size_t DRAIN_BYTES = 1 << 20;

    CKoFile& m_file;
    int64_t m_start;  // file offset of m_bytes[0]
    std::vector<char> m_bytes;
    bool m_footerCleared;
};

}  // namespace AccelIo
}  // namespace I2
