/*
 * Drives SeqBufferedFileReader, which returns pointers to records of a requested size taken from a
 * buffer it refills from a CKoFile, starting at the file's current position. Read reports the
 * record's length through got and sets stop on a short final piece or when nothing is left. Before
 * Initialize, or when a record is larger than the buffer, it returns null with stop set.
 */
#include "platform/idxsrvutil/SeqBufferedFileReader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace I2 {
namespace {

TEST(SeqBufferedFileReaderTest, HandsOutRecordsAcrossRefillsAndStopsAtTheEnd) {
    I2::Test::TempDir dir;
    CKoFile file;
    ASSERT_FALSE(file.Open(dir.file("r"), 0x42, 0600).IsError());
    std::string content;
    // Ten 5-byte records make 50 bytes; the tail brings the file to 52.
    for (int i = 0; i < 10; ++i) content += "rec" + std::to_string(i) + "-";  // 5 bytes each
    content += "xy";  // a short tail
    ASSERT_FALSE(file.Write(content.data(), content.size(), nullptr).IsError());
    ASSERT_FALSE(file.Seek(5, 0, nullptr).IsError());  // start at the second record

    SeqBufferedFileReader reader;
    // With a 12-byte buffer, records straddle refills: the first refill holds two records and 2
    // bytes of the third.
    ASSERT_FALSE(reader.Initialize(&file, 12).IsError());  // not a multiple of the record size
    std::string seen;
    uint32_t got = 0;
    bool stop = false;
    int records = 0;
    for (;;) {
        const char* p = reader.Read(5, &got, &stop);
        ASSERT_NE(nullptr, p);
        seen.append(p, got);
        if (stop) break;
        ++records;
    }
    // Starting at offset 5, records 1 to 9 fill 45 bytes. The 2-byte tail then arrives with stop
    // set, so it is not counted, and the position ends at 52.
    EXPECT_EQ(9, records);
    EXPECT_EQ(2u, got);
    EXPECT_EQ(content.substr(5), seen);
    EXPECT_FALSE(reader.GetLastError().IsError());
    EXPECT_EQ(content.size(), reader.GetPosition());

    // Past the end, Read still returns a pointer, but with got 0 and stop set.
    const char* p = reader.Read(5, &got, &stop);  // past the end
    EXPECT_NE(nullptr, p);
    EXPECT_EQ(0u, got);
    EXPECT_TRUE(stop);
}

TEST(SeqBufferedFileReaderTest, ExactEndIsNotAStopAndOversizedReadIsRefused) {
    I2::Test::TempDir dir;
    CKoFile file;
    ASSERT_FALSE(file.Open(dir.file("r"), 0x42, 0600).IsError());
    ASSERT_FALSE(file.Write("abcdefgh", 8, nullptr).IsError());
    ASSERT_FALSE(file.Seek(0, 0, nullptr).IsError());
    SeqBufferedFileReader reader;
    uint32_t got = 0;
    bool stop = false;
    EXPECT_EQ(nullptr, reader.Read(1, &got, &stop));  // no file yet
    EXPECT_TRUE(stop);
    ASSERT_FALSE(reader.Initialize(&file, 4).IsError());
    // The record is larger than the 4-byte buffer. It is refused with EINVAL, and the reads that
    // follow still start at offset 0.
    EXPECT_EQ(nullptr, reader.Read(5, &got, &stop));
    EXPECT_TRUE(stop);
    EXPECT_EQ(EINVAL, reader.GetLastError().GetErrNo());
    // The second record ends exactly at the end of the file, yet stop stays false. Only the
    // following Read, with nothing left, sets it.
    for (const char* expected : {"abcd", "efgh"}) {
        const char* p = reader.Read(4, &got, &stop);
        EXPECT_FALSE(stop);
        EXPECT_EQ(expected, std::string(p, got));
    }
    reader.Read(4, &got, &stop);
    EXPECT_TRUE(stop);
    EXPECT_EQ(0u, got);
}

}  // namespace
}  // namespace I2
