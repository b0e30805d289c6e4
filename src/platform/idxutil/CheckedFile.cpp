// Layout of a checked file (integers little-endian):
//
//   offset  width  content
//   0       8      kind, 8 characters chosen by the writer ("I2DBPROP", ...)
//   8       4      format version, 1
//   12      4      payload length n
//   16      8      FNV-1a 64-bit hash of the payload
//   24      n      payload
//
// The file is exactly 24 + n bytes long; anything else is damage.
#include "platform/idxutil/CheckedFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/FixedWidth.h"
#include "platform/base/ErrorCodes.h"
#include "platform/file/DurableFile.h"

namespace I2::Utils {

namespace {

constexpr size_t kHeaderSize = 24;
constexpr uint32_t kFormatVersion = 1;

// FNV-1a 64-bit with its standard offset basis and prime, over the payload bytes only.
uint64_t Fnv1a64(const std::string& bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

CKoError Damaged(const std::string& path, const char* what) {
    return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "File [%s] is damaged: %s", path.c_str(),
                                   what);
}

}  // namespace

CKoError WriteCheckedFile(const std::string& path, const char* kind, const std::string& payload) {
    // The header has exactly 8 bytes for the kind and 32 bits for the length, so other kind
    // lengths and payloads over 4 GiB are refused.
    if (strlen(kind) != 8 || payload.size() > UINT32_MAX) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kInvalidArgument, "Invalid content for file [%s]",
                                       path.c_str());
    }
    std::string bytes;
    bytes.reserve(kHeaderSize + payload.size());
    bytes.append(kind, 8);
    AppendLE32(bytes, kFormatVersion);
    AppendLE32(bytes, static_cast<uint32_t>(payload.size()));
    AppendLE64(bytes, Fnv1a64(payload));
    bytes += payload;

    // Header and payload go out together in one replacement, so the stored hash sits beside the
    // bytes it covers.
    CKoError err = ReplaceFileDurably(path, bytes);
    return err.Push(FX_LOC);
}

CKoError ReadCheckedFile(const std::string& path, const char* kind, uint64_t maxPayload, std::string& payload) {
    // Cleared first so every failing path leaves the payload empty.
    payload.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Failed to open file [%s]: %s", path.c_str(), strerror(e));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Failed to stat file [%s]: %s", path.c_str(), strerror(e));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Damaged(path, "not a regular file");
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < kHeaderSize) {
        ::close(fd);
        return Damaged(path, "shorter than its header");
    }
    // Checked before allocating, so the file's size cannot make the reader take more memory than
    // maxPayload allows. Example: with maxPayload 4096, a 5000-byte file (payload 4976) is
    // refused.
    if (size - kHeaderSize > maxPayload) {
        ::close(fd);
        return Damaged(path, "larger than such a file can be");
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return FXErrorUtil::ErrorErrNo(FX_LOC, e, "Failed to read file [%s]: %s", path.c_str(), strerror(e));
        }
        // The file ended before its stat size, as when it shrank meanwhile; the check below
        // reports that.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != bytes.size()) return Damaged(path, "shorter than its size");
    CKoError err = OpenCheckedBytes(bytes, kind, path, payload);
    return err.Push(FX_LOC);
}

CKoError OpenCheckedBytes(const std::string& bytes, const char* kind, const std::string& path, std::string& payload) {
    payload.clear();
    if (bytes.size() < kHeaderSize) return Damaged(path, "shorter than its header");
    // Kind is compared before version, length and hash, so a file of another kind is reported as
    // such even if otherwise damaged.
    if (memcmp(bytes.data(), kind, 8) != 0) return Damaged(path, "not a file of this kind");
    if (GetLE32(bytes.data() + 8) != kFormatVersion) return Damaged(path, "unknown format version");
    // Example: a 34-byte file must declare a payload length of 10.
    if (GetLE32(bytes.data() + 12) != bytes.size() - kHeaderSize) return Damaged(path, "length does not match its size");
    payload.assign(bytes, kHeaderSize, std::string::npos);
    // The payload is cleared on mismatch so the caller never keeps unchecked bytes.
    if (GetLE64(bytes.data() + 16) != Fnv1a64(payload)) {
        payload.clear();
        return Damaged(path, "checksum mismatch");
    }
    return CKoError::Success();
}

}  // namespace I2::Utils
