/*
 * Checks CKoFile's open, read, write, seek, tell, size, end-of-file, flush, close and copy
 * behaviour on files in a TempDir. Every call returns a CKoError, and the tests require that each
 * error carries the right errno and mentions the file's name. The object keeps its name after
 * Close and after a failed Open. Copy is checked on a multi-megabyte file for exact content and
 * mode 0600. It is also checked for replacing a symbolic link at the target name without touching
 * what the link points to, and for refusing to copy a file onto itself.
 */
#include "platform/file/CKoFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace I2 {
namespace {

// Reads at most 64 KiB, so longer files come back cut short. Failures are only recorded with
// EXPECT, and the bytes read so far are still returned.
std::string ReadAll(const std::string& path) {
    CKoFile f;
    EXPECT_FALSE(f.Open(path, O_RDONLY, 0).IsError());
    std::string out(1 << 16, '\0');
    uint64_t got = 0;
    EXPECT_FALSE(f.Read(out.data(), out.size(), &got).IsError());
    out.resize(got);
    return out;
}

TEST(CKoFileTest, WriteSeekReadTellSizeEof) {
    I2::Test::TempDir dir;
    CKoFile f;
    EXPECT_FALSE(f.IsValid());
    ASSERT_FALSE(f.Open(dir.file("a"), 0x42, 0600).IsError());
    EXPECT_TRUE(f.IsValid());
    // The name given to Open is kept and is still reported after Close, as checked further down.
    EXPECT_EQ(dir.file("a"), f.GetName());
    uint64_t written = 0;
    ASSERT_FALSE(f.Write("hello world", 11, &written).IsError());
    EXPECT_EQ(11u, written);

    // Both values start at -1, so a call that reports success without storing a result cannot pass
    // the checks.
    CKoFile::offset pos = -1, size = -1;
    ASSERT_FALSE(f.Tell(&pos).IsError());
    ASSERT_FALSE(f.Size(&size).IsError());
    EXPECT_EQ(11, pos);
    EXPECT_EQ(11, size);
    // After 11 bytes are written the position equals the size, so IsEOF reports true.
    bool eof = false;
    ASSERT_FALSE(f.IsEOF(&eof).IsError());
    EXPECT_TRUE(eof);

    // Origin 2 counts from the end: 11 - 5 = 6, the first byte of "world".
    ASSERT_FALSE(f.Seek(-5, 2, &pos).IsError());
    EXPECT_EQ(6, pos);
    char buf[32] = {};
    uint64_t got = 0;
    ASSERT_FALSE(f.Read(buf, sizeof buf, &got).IsError());  // short read at the end is no error
    EXPECT_EQ(5u, got);
    EXPECT_EQ("world", std::string(buf, got));
    // A read at the end of the file succeeds and reports zero bytes.
    ASSERT_FALSE(f.Read(buf, sizeof buf, &got).IsError());
    EXPECT_EQ(0u, got);

    // Origin 0 counts from the start, and a null result pointer is accepted.
    ASSERT_FALSE(f.Seek(0, 0, nullptr).IsError());
    ASSERT_FALSE(f.IsEOF(&eof).IsError());
    EXPECT_FALSE(eof);
    ASSERT_FALSE(f.Flush().IsError());
    ASSERT_FALSE(f.Close().IsError());
    EXPECT_FALSE(f.IsValid());
    EXPECT_EQ(dir.file("a"), f.GetName());
    EXPECT_EQ("hello world", ReadAll(dir.file("a")));
}

TEST(CKoFileTest, CreateWithoutTruncationKeepsContent) {
    I2::Test::TempDir dir;
    {
        CKoFile f;
        ASSERT_FALSE(f.Open(dir.file("m"), 0x41, 0644).IsError());
        ASSERT_FALSE(f.Write("abc", 3, nullptr).IsError());
    }
    CKoFile f;
    // The second open uses the same flags as the first and does not truncate, so the three bytes
    // written earlier remain.
    ASSERT_FALSE(f.Open(dir.file("m"), 0x41, 0644).IsError());  // existing file opened unchanged
    EXPECT_FALSE(f.Close().IsError());
    EXPECT_EQ("abc", ReadAll(dir.file("m")));
    // Four-argument form: read-only with mode 0400 and no options.
    CKoFile r;
    ASSERT_FALSE(r.Open(dir.file("m"), 0, 0400, 0).IsError());
    // The same open with 7 as the last argument must fail.
    EXPECT_TRUE(r.Open(dir.file("m"), 0, 0400, 7).IsError());
}

// Each entry's call runs while the array is being built, in the order listed. The loop then checks
// that every result is an error with the expected errno and a message containing the expected
// path.
TEST(CKoFileTest, ErrorsCarryErrnoAndFileName) {
    I2::Test::TempDir dir;
    struct Case {
        const char* name;
        CKoError err;
        int errNo;
        std::string mentions;
    };
    CKoFile closed;
    // This open fails because the file does not exist. The object keeps the name, which the EBADF
    // case below expects to see in the error text.
    ASSERT_TRUE(closed.Open(dir.file("never"), O_RDONLY, 0).IsError());  // fails, name kept
    CKoFile readOnly;
    {
        CKoFile w;
        EXPECT_FALSE(w.Open(dir.file("ro"), 0x41, 0600).IsError());
    }
    EXPECT_FALSE(readOnly.Open(dir.file("ro"), O_RDONLY, 0).IsError());
    char buf[4];
    uint64_t n = 0;
    CKoFile::offset pos = 0;
    const Case cases[] = {
        {"missing file", CKoFile().Open(dir.file("missing"), O_RDONLY, 0), ENOENT, dir.file("missing")},
        {"missing directory", CKoFile().Open(dir.file("no/such"), 0x42, 0600), ENOENT, dir.file("no/such")},
        {"exclusive create of existing", CKoFile().Open(dir.file("ro"), O_CREAT | O_EXCL | O_RDWR, 0600), EEXIST,
         dir.file("ro")},
        {"read when not open", closed.Read(buf, 4, &n), EBADF, dir.file("never")},
        {"write to read-only", readOnly.Write("x", 1, &n), EBADF, dir.file("ro")},
        {"seek before start", readOnly.Seek(-1, 0, &pos), EINVAL, dir.file("ro")},
        {"bad origin", readOnly.Seek(0, 9, &pos), EINVAL, dir.file("ro")},
        {"copy of missing", CKoFile::Copy(dir.file("missing"), dir.file("copy")), ENOENT, dir.file("missing")},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.err.IsError()) << c.name;
        EXPECT_EQ(c.errNo, c.err.GetErrNo()) << c.name;
        EXPECT_NE(std::string::npos, c.err.AsString().find(c.mentions)) << c.name << ": " << c.err.AsString();
    }
}

TEST(CKoFileTest, CopyDuplicatesContentIntoAPrivateFile) {
    I2::Test::TempDir dir;
    // 3 MiB of bytes that follow i * 31 + 7 truncated to char, so a copy that shifted or repeated
    // blocks would not match.
    std::string content(3 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    {
        CKoFile f;
        ASSERT_FALSE(f.Open(dir.file("src"), 0x41, 0640).IsError());
        ASSERT_FALSE(f.Write(content.data(), content.size(), nullptr).IsError());
    }
    ASSERT_FALSE(CKoFile::Copy(dir.file("src"), dir.file("dst")).IsError());
    CKoFile f;
    ASSERT_FALSE(f.Open(dir.file("dst"), O_RDONLY, 0).IsError());
    // The buffer is one byte longer than the content, so a copy that came out too long would show
    // up as got being greater than the source size.
    std::string copy(content.size() + 1, '\0');
    uint64_t got = 0;
    ASSERT_FALSE(f.Read(copy.data(), copy.size(), &got).IsError());
    copy.resize(got);
    EXPECT_TRUE(copy == content);
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("dst").c_str(), &st));
    // The source was created 0640, but the copy is 0600.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // A link at the target's name is replaced, its target left alone.
    {
        CKoFile victim;
        ASSERT_FALSE(victim.Open(dir.file("victim"), 0x41, 0600).IsError());
        ASSERT_FALSE(victim.Write("precious", 8, nullptr).IsError());
    }
    ASSERT_EQ(0, symlink(dir.file("victim").c_str(), dir.file("linked").c_str()));
    ASSERT_FALSE(CKoFile::Copy(dir.file("src"), dir.file("linked")).IsError());
    // lstat looks at the name itself, which must now be a regular file of the full source size
    // rather than the link.
    ASSERT_EQ(0, lstat(dir.file("linked").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(static_cast<off_t>(content.size()), st.st_size);
    // The link's old target still holds its 8 bytes.
    ASSERT_EQ(0, stat(dir.file("victim").c_str(), &st));
    EXPECT_EQ(8, st.st_size);

    // Onto itself under another spelling: refused, and the data survives.
    CKoError err = CKoFile::Copy(dir.file("src"), dir.file("./src"));
    EXPECT_EQ(EINVAL, err.GetErrNo());
    // stat returns 0 on success, so this passes only while src still exists.
    ASSERT_FALSE(stat(dir.file("src").c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(content.size()), st.st_size);
}

}  // namespace
}  // namespace I2
