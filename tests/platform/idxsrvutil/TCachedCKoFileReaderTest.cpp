/*
 * Tests TCachedCKoFileReader, which reads a file through a cache whose size is given to its
 * constructor. Every read is compared against a known 1000-byte file written in SetUp, and Tell
 * must always match the bytes consumed. The tests also cover Size, the IsEOF mark set by setEOF
 * and cleared by Seek, a Seek before the start, and a reader whose Open failed.
 */
#include "platform/idxsrvutil/TCachedCKoFileReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/TestSupport.h"

namespace I2 {
namespace {

class TCachedCKoFileReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The varying pattern makes a read from the wrong offset show up as a mismatch; the cast
        // wraps values above 127.
        for (int i = 0; i < 1000; ++i) m_content.push_back(static_cast<char>(i * 7 + i / 256));
        CKoFile f;
        ASSERT_FALSE(f.Open(m_dir.file("spill"), 0x41, 0600).IsError());
        ASSERT_FALSE(f.Write(m_content.data(), m_content.size(), nullptr).IsError());
    }
    I2::Test::TempDir m_dir;
    std::string m_content;
};

TEST_F(TCachedCKoFileReaderTest, ReadsMatchTheFileWhereverTheyFall) {
    // A 64-byte cache lets the steps fall inside the window, across its edge and beyond its size.
    TCachedCKoFileReader reader(64);
    EXPECT_FALSE(reader.IsValid());
    ASSERT_FALSE(reader.Open(m_dir.file("spill"), 0, 0x100, 0).IsError());
    EXPECT_TRUE(reader.IsValid());
    struct Step {
        CKoFile::offset seek;  // -1: read on from where the last read ended
        uint64_t n;
    };
    // Inside the window, across its edge, bigger than the cache, backwards,
    // and over the end of the file.
    const Step steps[] = {{0, 8}, {-1, 50}, {-1, 20}, {-1, 200}, {10, 3}, {990, 20}, {400, 64}};
    CKoFile::offset pos = 0;
    for (const Step& s : steps) {
        if (s.seek >= 0) {
            ASSERT_FALSE(reader.Seek(s.seek, 0, &pos).IsError());
        }
        std::string buf(s.n, '\0');
        uint64_t got = 0;
        ASSERT_FALSE(reader.Read(buf.data(), s.n, &got).IsError());
        // At 990, a 20-byte read expects 1000 − 990 = 10 bytes.
        uint64_t expectedGot = std::min<uint64_t>(s.n, m_content.size() - static_cast<uint64_t>(pos));
        ASSERT_EQ(expectedGot, got) << "at " << pos;
        EXPECT_EQ(0, memcmp(m_content.data() + pos, buf.data(), got)) << "at " << pos;
        pos += static_cast<CKoFile::offset>(got);
        CKoFile::offset tell = -1;
        ASSERT_FALSE(reader.Tell(&tell).IsError());
        EXPECT_EQ(pos, tell);
    }
}

TEST_F(TCachedCKoFileReaderTest, EndOfFileFromPositionAndFromSetEOF) {
    TCachedCKoFileReader reader(1048576);
    ASSERT_FALSE(reader.Open(m_dir.file("spill"), 0, 0400, 0).IsError());
    CKoFile::offset size = 0, pos = 0;
    ASSERT_FALSE(reader.Size(&size).IsError());
    EXPECT_EQ(1000, size);
    bool eof = true;
    ASSERT_FALSE(reader.IsEOF(&eof).IsError());
    EXPECT_FALSE(eof);
    // The mark makes IsEOF true at position 0 and makes Read return 0 bytes without an error.
    reader.setEOF();
    ASSERT_FALSE(reader.IsEOF(&eof).IsError());
    EXPECT_TRUE(eof);
    char b[4];
    uint64_t got = 9;
    ASSERT_FALSE(reader.Read(b, 4, &got).IsError());
    EXPECT_EQ(0u, got);
    ASSERT_FALSE(reader.Seek(-8, 2, &pos).IsError());  // a seek clears the mark
    // Whence 2 counts from the end: 1000 − 8 = 992.
    EXPECT_EQ(992, pos);
    ASSERT_FALSE(reader.IsEOF(&eof).IsError());
    EXPECT_FALSE(eof);
    // 992 − 2000 would be negative, so the seek is refused with EINVAL.
    EXPECT_EQ(EINVAL, reader.Seek(-2000, 1, &pos).GetErrNo());

    TCachedCKoFileReader missing(16);
    CKoError err = missing.Open(m_dir.file("nope"), 0, 0400, 0);
    EXPECT_EQ(ENOENT, err.GetErrNo());
    // After a failed Open, Read fails with EBADF.
    EXPECT_EQ(EBADF, missing.Read(b, 4, &got).GetErrNo());
}

}  // namespace
}  // namespace I2
