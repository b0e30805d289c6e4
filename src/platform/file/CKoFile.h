#pragma once
// A file opened by name with POSIX flags and permission bits.
//
// Every failing call returns a CKoError whose error number is the POSIX errno
// and whose message names the file. Files are opened close-on-exec. Reads and
// writes move the file position; a short read at the end of the file is not an
// error.
#include <cstdint>
#include <string>

#include "platform/base/CKoError.h"

namespace I2 {

class CKoFile {
public:
    using offset = int64_t;  // signed 64-bit file offset

    CKoFile() = default;
    ~CKoFile();  // closes an open file; a close error is dropped
    CKoFile(const CKoFile&) = delete;
    CKoFile& operator=(const CKoFile&) = delete;

    // flags: POSIX open flags (0 read-only, 0x41 write-only|create, 0x42
    // read-write|create, ...); mode: permission bits for a created file, of
    // which only the owner's read and write bits are kept (the library's
    // files are private). An already open file is closed first.
    CKoError Open(const std::string& name, int flags, int mode);
    // The same; callers of the four-argument form pass 0 as `options`, the
    // only value there is.
    CKoError Open(const std::string& name, int flags, int mode, int options);

    // Reads up to n bytes; *got is how many came (fewer only at the end).
    CKoError Read(void* buffer, uint64_t n, uint64_t* got);
    // Reads up to n bytes at `at` without moving the file position, so one
    // open file serves readers that do not share a position.
    CKoError ReadAt(offset at, void* buffer, uint64_t n, uint64_t* got);
    // Writes all n bytes; *written (may be null) is how many reached the file,
    // also when the call fails part-way.
    CKoError Write(const void* data, uint64_t n, uint64_t* written);
    // whence: 0 from the start, 1 from the current position, 2 from the end.
    CKoError Seek(offset off, int whence, offset* newPosition);
    CKoError Tell(offset* position);
    CKoError Size(offset* size);
    // True when the position is at or past the end of the file.
    CKoError IsEOF(bool* flag);
    // Makes the written data durable (fdatasync).
    CKoError Flush();
    CKoError Close();

    // Takes over an open descriptor (closing any file open before) and the
    // name it was opened with.
    void Adopt(int fd, const std::string& name);

    bool IsValid() const { return m_fd >= 0; }
    // The name given to Open (kept after Close).
    const std::string& GetName() const { return m_name; }

    // Copies the contents of `source` into `target`, which is created or
    // replaced whole and durably (Utils::ReplaceFileDurably), mode 0600; a
    // link at the target's name is replaced, never written through. A failed
    // copy leaves an existing target unchanged; a target that is the source
    // itself is refused (EINVAL).
    static CKoError Copy(const std::string& source, const std::string& target);

private:
    CKoError NotOpen(const FXCodeLocation& location) const;

    int m_fd = -1;
    std::string m_name;
};

}  // namespace I2
