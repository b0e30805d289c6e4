#pragma once
// A read-only file with a read cache: one window of the file kept in memory,
// refilled from the file when a read falls outside it. Reads larger than the
// cache go to the file directly.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/CKoError.h"
#include "platform/file/CKoFile.h"

namespace I2 {

class TCachedCKoFileReader {
public:
    explicit TCachedCKoFileReader(uint32_t cacheSize);
    ~TCachedCKoFileReader() = default;  // the file closes with its object
    TCachedCKoFileReader(const TCachedCKoFileReader&) = delete;
    TCachedCKoFileReader& operator=(const TCachedCKoFileReader&) = delete;

    // As CKoFile::Open; the position starts at 0 and the cache empty.
    CKoError Open(const std::string& name, int flags, int mode, int options);
    CKoError Close();

    // Up to n bytes from the position; fewer only at the end of the file, or
    // none after setEOF.
    CKoError Read(void* buffer, uint64_t n, uint64_t* got);
    // whence 0 from the start, 1 from the position, 2 from the end; clears setEOF.
    CKoError Seek(CKoFile::offset off, int whence, CKoFile::offset* newPosition);
    CKoError Tell(CKoFile::offset* position) const;
    CKoError Size(CKoFile::offset* size);
    // True after setEOF or when the position is at or past the end of the file.
    CKoError IsEOF(bool* flag);
    // Marks the reader as at its end until the next Seek.
    void setEOF() { m_eof = true; }
    bool IsValid() const { return m_file.IsValid(); }
    const std::string& GetName() const { return m_file.GetName(); }

private:
    CKoError Fill(CKoFile::offset at);

    CKoFile m_file;
    std::vector<char> m_cache;      // capacity = cache size
    CKoFile::offset m_cacheStart = 0;  // file offset of m_cache[0]
    uint64_t m_cacheValid = 0;      // bytes of m_cache holding file data
    CKoFile::offset m_position = 0;
    bool m_eof = false;
};

}  // namespace I2
