/*
 * Wraps an owned CKoFile with a single cache window and a logical position, m_position, kept apart
 * from the file's own offset. Read copies from the window while the position lies inside it. When
 * it does not, Fill refills the window at the position, and requests at least a cache long go
 * straight to the file. Seek only moves m_position, asking the file its size for origin 2. setEOF
 * makes reads return nothing until the next Seek.
 */
#include "platform/idxsrvutil/TCachedCKoFileReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/ErrorCodes.h"

namespace I2 {

// The cache is at least one byte even when 0 is asked for.
TCachedCKoFileReader::TCachedCKoFileReader(uint32_t cacheSize) : m_cache(std::max<uint32_t>(cacheSize, 1)) {}

CKoError TCachedCKoFileReader::Open(const std::string& name, int flags, int mode, int options) {
    m_cacheStart = 0;
    m_cacheValid = 0;
    m_position = 0;
    m_eof = false;
    CKoError err = m_file.Open(name, flags, mode, options);
    if (err.IsError()) return err.Push(FX_LOC);
    return err;
}

CKoError TCachedCKoFileReader::Close() {
    m_cacheValid = 0;
    CKoError err = m_file.Close();
    if (err.IsError()) return err.Push(FX_LOC);
    return err;
}

CKoError TCachedCKoFileReader::Fill(CKoFile::offset at) {
    // Emptied first so that a failed seek or read leaves no stale bytes labelled with the new
    // start.
    m_cacheValid = 0;
    m_cacheStart = at;
    CKoError err = m_file.Seek(at, 0, nullptr);
    if (err.IsError()) return err.Push(FX_LOC);
    uint64_t got = 0;
    err = m_file.Read(m_cache.data(), m_cache.size(), &got);
    if (err.IsError()) return err.Push(FX_LOC);
    m_cacheValid = got;
    return err;
}

CKoError TCachedCKoFileReader::Read(void* buffer, uint64_t n, uint64_t* got) {
    if (got) *got = 0;
    if (!m_file.IsValid()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, EBADF, "File [%s] is not open", m_file.GetName().c_str());
    }
    if (m_eof) return CKoError::Success();
    char* out = static_cast<char*>(buffer);
    uint64_t done = 0;
    while (done < n) {
        // This is negative when the position lies before the window. Example: a window starting at
        // 100 holding 50 bytes, position 120: inCache is 20 and up to 30 bytes are copied.
        CKoFile::offset inCache = m_position - m_cacheStart;
        if (inCache >= 0 && static_cast<uint64_t>(inCache) < m_cacheValid) {
            uint64_t step = std::min<uint64_t>(n - done, m_cacheValid - static_cast<uint64_t>(inCache));
            memcpy(out + done, m_cache.data() + inCache, step);
            done += step;
            m_position += static_cast<CKoFile::offset>(step);
            continue;
        }
        // Only one direct read is made and the loop ends, so its count, possibly short, is what
        // the caller gets; the cache is left untouched.
        if (n - done >= m_cache.size()) {
            // Too big to be worth caching: read it where it lies.
            CKoError err = m_file.Seek(m_position, 0, nullptr);
            uint64_t direct = 0;
            if (!err.IsError()) err = m_file.Read(out + done, n - done, &direct);
            if (err.IsError()) return err.Push(FX_LOC);
            done += direct;
            m_position += static_cast<CKoFile::offset>(direct);
            break;
        }
        CKoError err = Fill(m_position);
        if (err.IsError()) return err.Push(FX_LOC);
        // A refill yielding nothing means the position is at or past the end, so the bytes
        // gathered so far are returned.
        if (m_cacheValid == 0) break;  // end of file
    }
    if (got) *got = done;
    return CKoError::Success();
}

CKoError TCachedCKoFileReader::Seek(CKoFile::offset off, int whence, CKoFile::offset* newPosition) {
    if (!m_file.IsValid()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, EBADF, "File [%s] is not open", m_file.GetName().c_str());
    }
    CKoFile::offset base = 0;
    if (whence == 1) {
        base = m_position;
    } else if (whence == 2) {
        CKoError err = m_file.Size(&base);
        if (err.IsError()) return err.Push(FX_LOC);
    } else if (whence != 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Bad seek origin %d for file [%s]", whence,
                                       m_file.GetName().c_str());
    }
    // Only a target before 0 is rejected; a target past the end is allowed and later reads return
    // 0 bytes.
    if (base + off < 0) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Cannot seek before the start of file [%s]",
                                       m_file.GetName().c_str());
    }
    m_position = base + off;
    m_eof = false;
    if (newPosition) *newPosition = m_position;
    return CKoError::Success();
}

CKoError TCachedCKoFileReader::Tell(CKoFile::offset* position) const {
    if (!m_file.IsValid()) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, EBADF, "File [%s] is not open", m_file.GetName().c_str());
    }
    if (position) *position = m_position;
    return CKoError::Success();
}

CKoError TCachedCKoFileReader::Size(CKoFile::offset* size) {
    CKoError err = m_file.Size(size);
    if (err.IsError()) return err.Push(FX_LOC);
    return err;
}

CKoError TCachedCKoFileReader::IsEOF(bool* flag) {
    if (m_eof) {
        if (flag) *flag = true;
        return CKoError::Success();
    }
    CKoFile::offset size = 0;
    CKoError err = Size(&size);
    if (err.IsError()) return err.Push(FX_LOC);
    // Compares the position with the size the file reports at this call.
    if (flag) *flag = m_position >= size;
    return err;
}

}  // namespace I2
