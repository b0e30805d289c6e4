/*
 * Tests SeqBufferedFileWriter, which gathers bytes in a fixed-size buffer in front of a CKoFile
 * and writes them out on WriteToDisk, Flush, destruction, or before a write too large for the
 * buffer. GetFileWriterPosition counts from the file's position at Initialize and includes bytes
 * still buffered and space reserved with GetWriteBuffer. The tests cover use without a file, the
 * order in which buffered and direct writes land, and writing at destruction. They also check that
 * a forked child's copy writes nothing of its parent's, and that a failed or partial write keeps
 * the buffered bytes and the position so a retry writes them once.
 */
#include "platform/idxsrvutil/SeqBufferedFileWriter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/base/ErrorCodes.h"

#include "support/TestSupport.h"

namespace I2 {
namespace {

// Reads up to 1 MiB through a fresh CKoFile and returns exactly the bytes read; a longer file
// would be cut off.
std::string Contents(const std::string& path) {
    CKoFile f;
    EXPECT_FALSE(f.Open(path, O_RDONLY, 0).IsError());
    std::string out(1 << 20, '\0');
    uint64_t got = 0;
    EXPECT_FALSE(f.Read(out.data(), out.size(), &got).IsError());
    out.resize(got);
    return out;
}

TEST(SeqBufferedFileWriterTest, WithoutFileFlushSucceedsAndNothingIsHandedOut) {
    SeqBufferedFileWriter writer;
    EXPECT_FALSE(writer.Flush().IsError());
    EXPECT_FALSE(writer.WriteToDisk().IsError());
    EXPECT_EQ(nullptr, writer.GetWriteBuffer(1));
    EXPECT_TRUE(writer.Write("x", 1).IsError());
    EXPECT_EQ(0u, writer.GetFileWriterPosition());
    CKoFile notOpen;
    // Initialize refuses both an unopened file and a null pointer with EINVAL.
    EXPECT_EQ(EINVAL, writer.Initialize(&notOpen, 16).GetErrNo());
    EXPECT_EQ(EINVAL, writer.Initialize(nullptr, 16).GetErrNo());
}

TEST(SeqBufferedFileWriterTest, PositionCountsWrittenAndBufferedBytes) {
    I2::Test::TempDir dir;
    CKoFile file;
    ASSERT_FALSE(file.Open(dir.file("w"), 0x42, 0600).IsError());
    // After this write the file position is 10, which is where the writer's position starts.
    ASSERT_FALSE(file.Write("0123456789", 10, nullptr).IsError());  // 10 bytes already in the file
    SeqBufferedFileWriter writer;
    ASSERT_FALSE(writer.Initialize(&file, 8).IsError());
    EXPECT_EQ(10u, writer.GetFileWriterPosition());
    ASSERT_FALSE(writer.Write("abcde", 5).IsError());
    // The 5 bytes fit the 8-byte buffer, so they stay unwritten while the position already reads
    // 15.
    EXPECT_EQ(5u, writer.getUnwrittenSize());
    EXPECT_EQ(15u, writer.GetFileWriterPosition());

    ASSERT_FALSE(writer.WriteToDisk().IsError());
    EXPECT_EQ(0u, writer.getUnwrittenSize());
    EXPECT_EQ(15u, writer.GetFileWriterPosition());
    ASSERT_FALSE(writer.WriteToDisk().IsError());  // nothing unwritten: nothing written
    CKoFile::offset size = 0;
    EXPECT_FALSE(file.Size(&size).IsError());
    EXPECT_EQ(15, size);

    // The 4 reserved bytes count in the position at once (15 + 4 = 19), before the caller fills
    // them.
    char* reserved = writer.GetWriteBuffer(4);
    ASSERT_NE(nullptr, reserved);
    memcpy(reserved, "WXYZ", 4);
    EXPECT_EQ(19u, writer.GetFileWriterPosition());
    // A reservation of 9 exceeds the 8-byte buffer; it returns null and leaves the position at 19.
    EXPECT_EQ(nullptr, writer.GetWriteBuffer(9));  // larger than the buffer
    // The expected content shows the buffered "WXYZ" goes out before these 20 bytes, which bypass
    // the buffer. The position becomes 19 + 20 = 39, then 45 after the 6-byte tail.
    ASSERT_FALSE(writer.Write("0123456789ABCDEFGHIJ", 20).IsError());  // larger than the buffer: direct
    char* tail = writer.GetWriteBuffer(6);
    ASSERT_NE(nullptr, tail);
    memcpy(tail, "tail!!", 6);
    EXPECT_EQ(45u, writer.GetFileWriterPosition());
    ASSERT_FALSE(writer.Flush().IsError());
    // 10 existing bytes, "abcde", "WXYZ", 20 direct bytes and "tail!!" make 45.
    EXPECT_EQ("0123456789abcdeWXYZ0123456789ABCDEFGHIJtail!!", Contents(dir.file("w")));
}

TEST(SeqBufferedFileWriterTest, DestructorWritesWhatIsBuffered) {
    I2::Test::TempDir dir;
    CKoFile file;
    ASSERT_FALSE(file.Open(dir.file("d"), 0x42, 0600).IsError());
    {
        SeqBufferedFileWriter writer;
        ASSERT_FALSE(writer.Initialize(&file, 1024).IsError());
        // 100 writes of 10 bytes total 1000, which fits the 1024-byte buffer. Nothing reaches the
        // file until the writer is destroyed at the end of the block.
        for (int i = 0; i < 100; ++i) ASSERT_FALSE(writer.Write("0123456789", 10).IsError());
    }
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "0123456789";
    EXPECT_EQ(expected, Contents(dir.file("d")));
}

// A child's copy of a writer with bytes buffered writes none of them, at
// its destruction or when asked to: they, the file and its position (which
// the child's descriptor shares) are the parent's, whose own later writes
// and flush land once, in order.
TEST(SeqBufferedFileWriterTest, AChildsCopyWritesNothingOfItsParents) {
    // Each case runs inChild in a forked child holding a copy of the parent's writer and compares
    // the string it returns.
    const struct {
        const char* name;
        std::function<std::string(SeqBufferedFileWriter*&)> inChild;
        std::string expected;
    } cases[] = {
        {"destroyed",
         [](SeqBufferedFileWriter*& writer) {
             // Deleting and nulling the pointer affects only the child's memory; the parent's
             // writer is still used afterwards.
             delete writer;
             writer = nullptr;
             return std::string("destroyed");
         },
         "destroyed"},
        {"flushed", [](SeqBufferedFileWriter*& writer) { return std::to_string(writer->Flush().GetErrNo()); },
         std::to_string(ErrorCode::kInUse)},
        {"written past its buffer",
         [](SeqBufferedFileWriter*& writer) { return std::to_string(writer->Write(std::string(64, 'c').data(), 64).GetErrNo()); },
         std::to_string(ErrorCode::kInUse)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        I2::Test::TempDir dir;
        CKoFile file;
        ASSERT_FALSE(file.Open(dir.file("d"), O_RDWR | O_CREAT, 0600).IsError());
        auto* writer = new SeqBufferedFileWriter();
        ASSERT_FALSE(writer->Initialize(&file, 32).IsError());
        // 40 bytes exceed the 32-byte buffer and go straight to disk, so the next 20 are the only
        // ones buffered.
        ASSERT_FALSE(writer->Write(std::string(40, 'a').data(), 40).IsError());  // 40 written, 0 buffered
        ASSERT_FALSE(writer->Write(std::string(20, 'b').data(), 20).IsError());  // 20 buffered
        EXPECT_EQ(I2::Test::RunInChild([&] { return c.inChild(writer); }, I2::Test::ChildBy::kFork, 10),
                  c.expected);
        // Only the 40 'a's are on disk, so the child wrote none of the buffered 'b's.
        EXPECT_EQ(std::string(40, 'a'), Contents(dir.file("d")));
        ASSERT_FALSE(writer->Write("z", 1).IsError());
        ASSERT_FALSE(writer->Flush().IsError());
        delete writer;
        // The parent's own later write and flush put the 'b's and then "z" into the file once, in
        // order.
        EXPECT_EQ(std::string(40, 'a') + std::string(20, 'b') + "z", Contents(dir.file("d")));
    }
}

TEST(SeqBufferedFileWriterTest, FailedWriteKeepsBytesAndPosition) {
    I2::Test::TempDir dir;
    {
        CKoFile f;
        // Creates the file empty so it can be reopened read-only below.
        ASSERT_FALSE(f.Open(dir.file("r"), 0x41, 0600).IsError());
    }
    CKoFile readOnly;
    ASSERT_FALSE(readOnly.Open(dir.file("r"), O_RDONLY, 0).IsError());
    SeqBufferedFileWriter writer;
    ASSERT_FALSE(writer.Initialize(&readOnly, 16).IsError());
    ASSERT_FALSE(writer.Write("abc", 3).IsError());
    // Initialize and the buffered Write succeed on the read-only file; only Flush reaches the disk
    // and fails with EBADF. Its message names the file's path.
    CKoError err = writer.Flush();
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(EBADF, err.GetErrNo());
    EXPECT_NE(std::string::npos, err.AsString().find(dir.file("r")));
    // The 3 bytes stay buffered and counted in the position after the failure.
    EXPECT_EQ(3u, writer.getUnwrittenSize());
    EXPECT_EQ(3u, writer.GetFileWriterPosition());
}

// A write cut short (here by the file-size limit) must not leave its partial
// bytes in front of the retried ones.
TEST(SeqBufferedFileWriterTest, RetryAfterPartialWriteDoesNotDuplicateBytes) {
    I2::Test::TempDir dir;
    const std::string path = dir.file("partial");
    // The limit is lowered and SIGXFSZ ignored in a forked child so the test process is
    // unaffected. The child reports the step that failed through exit codes 10 to 15.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        rlim_t hard = limit.rlim_max;
        CKoFile file;
        SeqBufferedFileWriter writer;
        if (file.Open(path, 0x42, 0600).IsError() || writer.Initialize(&file, 64).IsError()) _exit(10);
        std::string first(60, 'a'), second(60, 'b');
        if (writer.Write(first.data(), 60).IsError() || writer.WriteToDisk().IsError()) _exit(11);
        limit.rlim_cur = 100;
        setrlimit(RLIMIT_FSIZE, &limit);
        // The 60 'b's fit the 64-byte buffer, so nothing is written yet.
        if (writer.Write(second.data(), 60).IsError()) _exit(12);
        if (!writer.Flush().IsError()) _exit(13);  // only 40 of the 60 fit
        // After the failed flush, all 60 bytes still count as unwritten and the position stays
        // 120.
        if (writer.getUnwrittenSize() != 60 || writer.GetFileWriterPosition() != 120) _exit(14);
        limit.rlim_cur = hard;
        setrlimit(RLIMIT_FSIZE, &limit);
        // With the limit restored, the retry must write the 60 'b's from offset 60, over the
        // partial 40, so the file ends at 120 bytes.
        if (writer.Flush().IsError()) _exit(15);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(std::string(60, 'a') + std::string(60, 'b'), Contents(path));
}

}  // namespace
}  // namespace I2
