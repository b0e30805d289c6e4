// The accelerator object: hashing, offsets, tokenizing, the cache limit and
// the lifecycle of its three files.
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/AcceleratorFileIo.h"
#include "CTreeDatabase/Accelerator/Statistics.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/ErrorCodes.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

using AccelTest::Bytes;
using AccelTest::Cat;
using AccelTest::Word;

TEST(SearchAcceleratorTest, KeyHash) {
    // The hash is h = 5*h + byte over unsigned bytes. For "abc": 97, then 5*97+98 = 583, then
    // 5*583+99 = 3014.
    EXPECT_EQ(compute_hash(std::string("abc")), 3014u);
    EXPECT_EQ(compute_hash(std::string()), 0u);
    // 0x80 contributes 128, not a negative value, which shows each byte is read as unsigned.
    EXPECT_EQ(compute_hash("\x80", 1), 128u);
    EXPECT_EQ(compute_hash("\xFF\x01", 2), 5u * 255 + 1);
    EXPECT_EQ(compute_hash(std::string("a\0b", 3)), (5u * 97) * 5 + 98);  // no stop at zero bytes
    // 32-bit wrap-around.
    const std::string longKey(40, '\xFF');
    // The reference hash is computed in a uint32_t, so it wraps modulo 2^32 the same way the real
    // one must.
    uint32_t h = 0;
    for (char c : longKey)
        h = 5 * h + static_cast<unsigned char>(c);
    EXPECT_EQ(compute_hash(longKey), h);
}

TEST(SearchAcceleratorTest, OffsetConversions) {
    // 2^32 + 4 splits into low 4 and high 1, and converting back gives the same offset.
    const int64_t offset = (int64_t{1} << 32) + 4;
    record_offset_t r = RecordOffset(offset);
    EXPECT_EQ(r.low, 4u);
    EXPECT_EQ(r.high, 1u);
    EXPECT_EQ(CKoFileOffset(r), offset);
    // An offset of 0 is not a valid record offset. Offset 28, the second record after the 4-byte
    // header, is valid.
    EXPECT_FALSE(RecordOffset(0).isValid());
    EXPECT_EQ(CKoFileOffset(RecordOffset(28)), 28);
}

TEST(SearchAcceleratorTest, Tokenize) {
    const struct {
        const char* text;
        uint32_t keyLength;
        std::vector<std::string> tokens;
    } cases[] = {
        {"Hello World.TXT", 24, {"hello", "world", "txt"}},
        {"my-file_v2$", 24, {"my", "file_v2$"}},
        {"abcdefghij", 8, {"abcdefgh"}},
        {"abcdefghij klm", 8, {"abcdefgh", "klm"}},
        {"", 24, {}},
        {"...", 24, {}},
        {"Report 2024.PDF", 24, {"report", "2024", "pdf"}},
        {"caf\xC3\xA9 \xC3\x89T\xC3\x89", 24, {"caf\xC3\xA9", "\xC3\x89t\xC3\x89"}},
        {"a@b[c]d{e}f`g^h|i~j", 24, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
        {"*x?y", 24, {"x", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SearchAccelerator accel("fname", ACCEL_TEXT_TOKENS, c.keyLength, 0xFFFF);
        std::vector<std::string> tokens;
        accel.Tokenize(c.text, tokens);
        EXPECT_EQ(tokens, c.tokens);
    }
    SearchAccelerator accel("fname", ACCEL_TEXT_TOKENS, 24, 0xFFFF);
    std::vector<std::string> tokens{"kept"};
    // With nullptr, nothing is added and the existing entry stays.
    accel.Tokenize(nullptr, tokens);
    EXPECT_EQ(tokens, std::vector<std::string>{"kept"});  // appends, never clears
}

TEST(SearchAcceleratorTest, TokenizeRegex) {
    const struct {
        const char* pattern;
        uint32_t keyLength;
        std::vector<std::string> tokens;
    } cases[] = {
        {"*abc*def", 24, {"*abc*", "*def"}},
        {"abc*", 24, {"abc*"}},
        {"*", 24, {"*"}},
        {"a*?b", 24, {"a*", "?b"}},
        {"[ab]c", 24, {"[ab", "c"}},
        {"ab*cd", 3, {"ab*", "*cd"}},
        {"Foo*.TXT", 24, {"foo*", "txt"}},
        {"**a", 24, {"**", "*a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        SearchAccelerator accel("fname", ACCEL_TEXT_TOKENS, c.keyLength, 0xFFFF);
        std::vector<std::string> tokens;
        accel.TokenizeRegex(c.pattern, tokens);
        EXPECT_EQ(tokens, c.tokens);
    }
}

TEST(SearchAcceleratorTest, CacheLimitComesFromTheConfiguration) {
    {
        SearchAccelerator accel("size", ACCEL_BUCKETED_NUMBERS, 8, 0xFFF);
        // Without the setting the limit is 0, so the cache writes through. The bucket mask is the
        // constructor's argument unchanged.
        EXPECT_EQ(accel.GetCacheLimit(), 0u);  // absent: write through
        EXPECT_EQ(accel.GetBucketMask(), 0xFFFu);
    }
    const struct {
        const char* setting;
        uint64_t limit;
    } cases[] = {{"0", 0}, {"67108864", 67108864}, {"-1", ~uint64_t{0}}, {"-2", ~uint64_t{0} - 1}};
    for (const auto& c : cases) {
        // The setting is read when the accelerator is built, so it must be in scope before the
        // constructor runs.
        AccelTest::ScopedAccelMaxMem setting(c.setting);
        SearchAccelerator accel("size", ACCEL_BUCKETED_NUMBERS, 8, 0xFFF);
        EXPECT_EQ(accel.GetCacheLimit(), c.limit) << c.setting;
    }
}

TEST(SearchAcceleratorTest, FlushOfAnEmptyCacheTouchesNoFile) {
    SearchAccelerator accel("image", ACCEL_NUMERIC_IDS, 8, 0xFF);
    // Create was never called. A second Flush of the empty cache also succeeds.
    EXPECT_FALSE(accel.Flush().IsError());  // no directory set, nothing opened
    EXPECT_FALSE(accel.Flush().IsError());
}

class LifecycleTest : public ::testing::Test {
protected:
    I2::Test::TempDir dir;
    SearchAccelerator accel{"fname", ACCEL_TEXT_TOKENS, 24, 0xFFFF};

    // Opens into local index and file objects that go away on return. Only the accelerator's own
    // state, such as version, end offsets and key count, survives the call.
    CKoError OpenFiles() {
        CTreeIndex index;
        CKoFile offsets;
        CKoFile ids;
        return accel.Open(index, offsets, ids, TTableAccessRead);
    }
};

TEST_F(LifecycleTest, CreateWritesTwoEightByteFilesPrivately) {
    // With umask 0, the modes checked below show exactly what Create requested. The old mask is
    // restored right after.
    const mode_t umaskBefore = umask(0);  // the modes hold whatever the umask
    CKoError created = accel.Create(dir.path());
    umask(umaskBefore);
    ASSERT_FALSE(created.IsError()) << created.AsString();
    // A fresh file is 8 bytes: version word 1 followed by the footer word.
    const Bytes fresh = {0, 0, 0, 1, 0xDE, 0xAD, 0xCA, 0xFE};
    EXPECT_EQ(AccelTest::ReadAll(dir.file("fname_docids.dat")), fresh);
    EXPECT_EQ(AccelTest::ReadAll(dir.file("fname_docidoffsets.dat")), fresh);
    for (const char* name : {"fname_terms.idx", "fname_docids.dat", "fname_docidoffsets.dat"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    ASSERT_FALSE(OpenFiles().IsError());
    EXPECT_EQ(accel.GetFileVersion(), 1u);
    // Both end offsets are 4, just after the version word, because the footer is not counted.
    EXPECT_EQ(accel.GetDocIdEndOffset(), 4);
    EXPECT_EQ(accel.GetDocOffsetEndOffset(), 4);
    EXPECT_EQ(accel.GetNumKeys(), 0u);
    EXPECT_FALSE(accel.isCorrupt(false).IsError());
    EXPECT_FALSE(accel.isCorrupt(true).IsError());
}

TEST_F(LifecycleTest, OpenDerivesKeyCountAndChecksFooters) {
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    const std::string offsets = dir.file("fname_docidoffsets.dat");
    const std::string ids = dir.file("fname_docids.dat");
    // 4 + 72 + 4 bytes: the version, three 24-byte records and the footer. This gives 3 keys, with
    // the records ending at 76.
    const Bytes threeRecords = Cat({Word(1), Bytes(72, 0), Word(0xDEADCAFE)});
    AccelTest::WriteAll(offsets, threeRecords);
    ASSERT_FALSE(OpenFiles().IsError());
    EXPECT_EQ(accel.GetNumKeys(), 3u);
    EXPECT_EQ(accel.GetDocOffsetEndOffset(), 76);

    // The offsets file is tested first.
    AccelTest::WriteAll(offsets, Cat({Word(1), Bytes(72, 0), Word(0xDEADCAFF)}));
    // The docids file now ends in 0 instead of its footer word, but isCorrupt(false) reports the
    // offsets file's footer first.
    AccelTest::WriteAll(ids, Cat({Word(1), Word(0)}));
    CKoError err = accel.isCorrupt(false);
    EXPECT_EQ(err.GetErrNo(), ErrorCode::kInvalidArgument);
    EXPECT_NE(err.GetMessage().find("Footer magic number missing in doc offset file of Accelerator"), std::string::npos);
    EXPECT_NE(err.GetMessage().find("fname_docids.dat"), std::string::npos);

    AccelTest::WriteAll(offsets, threeRecords);
    // With the offsets file restored, the check reaches the docids file and reports its missing
    // footer.
    err = accel.isCorrupt(true);
    EXPECT_EQ(err.GetErrNo(), ErrorCode::kInvalidArgument);
    EXPECT_NE(err.GetMessage().find("Footer magic number missing in docId file of Accelerator"), std::string::npos);

    // Files cut short of a footer.
    AccelTest::WriteAll(ids, Word(1));
    EXPECT_EQ(accel.isCorrupt(false).GetErrNo(), ErrorCode::kInvalidArgument);
    AccelTest::WriteAll(offsets, Bytes{0, 0});
    EXPECT_TRUE(accel.isCorrupt(false).IsError());
}

TEST_F(LifecycleTest, OtherVersionWordsOpenWithoutFooters) {
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    // With version word 2, no footer is expected, so each end offset is the file size: 4+48 = 52
    // and 4+30 = 34.
    AccelTest::WriteAll(dir.file("fname_docidoffsets.dat"), Cat({Word(2), Bytes(48, 0)}));
    AccelTest::WriteAll(dir.file("fname_docids.dat"), Cat({Word(2), Bytes(30, 0)}));
    ASSERT_FALSE(OpenFiles().IsError());
    EXPECT_EQ(accel.GetFileVersion(), 2u);
    EXPECT_EQ(accel.GetDocOffsetEndOffset(), 52);
    EXPECT_EQ(accel.GetDocIdEndOffset(), 34);
    EXPECT_EQ(accel.GetNumKeys(), 2u);  // 52 / 24
}

TEST_F(LifecycleTest, DeleteAndReCreate) {
    // Deleting when nothing has been created is not an error.
    EXPECT_FALSE(accel.Delete(dir.path()).IsError());  // nothing there
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    AccelTest::WriteAll(dir.file("fname_docids.dat"), Cat({Word(1), Bytes(24, 1), Word(0xDEADCAFE)}));
    // ReCreate truncates the grown docids file back to the fresh 8 bytes.
    ASSERT_FALSE(accel.ReCreate(dir.path()).IsError());
    EXPECT_EQ(AccelTest::ReadAll(dir.file("fname_docids.dat")).size(), 8u);
    EXPECT_FALSE(accel.isCorrupt(false).IsError());

    ASSERT_FALSE(accel.Delete(dir.path()).IsError());
    for (const char* name : {"fname_terms.idx", "fname_docids.dat", "fname_docidoffsets.dat"})
        EXPECT_TRUE(AccelTest::ReadAll(dir.file(name)).empty() && access(dir.file(name).c_str(), F_OK) != 0) << name;
    EXPECT_TRUE(accel.isCorrupt(false).IsError());
}

// Removing the files lets go of them at once, whether the store keeps the
// term index idle (closed after a flush, kept by a search) or a handle of
// another object holds it until it closes: none keeps a removed file's disk
// space.
TEST_F(LifecycleTest, RemovedFilesAreLetGo) {
    AccelTest::ScopedAccelMaxMem noAutoFlush{"-1"};
    const std::vector<std::string> none;
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    // The string form of Add tokenizes the text, which is why searching "alpha" finds id 1.
    ASSERT_FALSE(accel.Add("alpha beta", 1).IsError());
    ASSERT_FALSE(accel.Flush().IsError());
    ResultSet found;
    // This search leaves the term index open, so ReCreate must let go of it.
    ASSERT_FALSE(accel.Search(std::string("alpha"), found).IsError());
    ASSERT_TRUE(found.IsPresent(1));
    ASSERT_FALSE(accel.ReCreate(dir.path()).IsError());
    EXPECT_EQ(none, I2::Test::RemovedFilesHeldOpen(dir.path())) << "after ReCreate";
    ASSERT_FALSE(accel.Add("gamma", 2).IsError());
    ASSERT_FALSE(accel.Flush().IsError());
    {
        CTreeIndex held;
        // This handle belongs to another object and keeps the term index open while Delete removes
        // it. The check after the block runs only once that handle has closed.
        ASSERT_FALSE(held.Open(accel.TermIndexPath(), TTableAccessRead).IsError());
        ASSERT_FALSE(accel.Delete(dir.path()).IsError());
    }
    EXPECT_EQ(none, I2::Test::RemovedFilesHeldOpen(dir.path())) << "after Delete";
}

// FilesFailed goes up when the files fail a flush, a search or a walk, and
// only then, and comes down when they are made again.
TEST(SearchAcceleratorFailedFilesTest, RaisedByTheFilesOnly) {
    AccelTest::ScopedAccelMaxMem noAutoFlush{"-1"};
    // noKeys accepts every entry. refusingKeys ends the walk with an error on the first entry.
    const auto noKeys = [](const char*, ResultSet&, void*) { return CKoError::Success(); };
    const auto refusingKeys = [](const char*, ResultSet&, void*) {
        return FXErrorUtil::ErrorErrNo(FX_LOC, ErrorCode::kGeneralFailure, "enough");
    };
    const auto searchFor = [](auto key) {
        return [key](SearchAccelerator& a) {
            ResultSet ids;
            return a.Search(key, ids);
        };
    };
    struct Case {
        const char* name;
        // Patch overwrites bytes 4 to 7 of the file. A leading "-" means the file is removed
        // instead.
        const char* file;  // damaged: its first unit's magic overwritten, or removed ("-" before the name)
        std::function<CKoError(SearchAccelerator&)> call;
        bool fails;
        bool raised;
    };
    const Case cases[] = {
        {"a flush into a damaged key record", "t_docidoffsets.dat",
         [](SearchAccelerator& a) {
             // The cache limit is at its maximum, so Add only caches. The explicit Flush is what
             // writes into the damaged record.
             CKoError err = a.Add(7, 20);
             return err.IsError() ? err : a.Flush();
         },
         true, true},
        {"a search of a damaged chain", "t_docids.dat", searchFor(uint64_t{7}), true, true},
        {"a walk over a damaged key record", "t_docidoffsets.dat",
         [&](SearchAccelerator& a) { return a.ForEachEntry(noKeys, nullptr); }, true, true},
        {"a search of files that do not open", "-t_docidoffsets.dat", searchFor(uint64_t{8}), true, true},
        {"a key shorter than the key length", "t_docidoffsets.dat", searchFor(std::string("ab")), true, false},
        {"a walk its callback ends", nullptr,
         [&](SearchAccelerator& a) { return a.ForEachEntry(refusingKeys, nullptr); }, true, false},
        {"a search of a key the files do not hold", "t_docidoffsets.dat", searchFor(uint64_t{8}), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I2::Test::TempDir dir;
        SearchAccelerator accel("t", ACCEL_NUMERIC_IDS, 8, 0xFF);
        ASSERT_FALSE(accel.Create(dir.path()).IsError());
        // Key 7 gets ids 1 to 3, and the flush writes them before anything is damaged.
        for (uint64_t id = 1; id <= 3; ++id)
            ASSERT_FALSE(accel.Add(7, id).IsError());
        ASSERT_FALSE(accel.Flush().IsError());
        if (c.file != nullptr && c.file[0] == '-')
            ASSERT_EQ(0, std::remove(dir.file(c.file + 1).c_str()));
        else if (c.file != nullptr)
            AccelTest::Patch(dir.file(c.file), 4, Word(0x0BADBEEF));
        EXPECT_EQ(c.fails, c.call(accel).IsError());
        EXPECT_EQ(c.raised, accel.FilesFailed());
        // Making the files again brings FilesFailed back down, ready for the next case.
        ASSERT_FALSE(accel.ReCreate(dir.path()).IsError());
        EXPECT_FALSE(accel.FilesFailed());
    }
}

// A link planted at any of the three names makes Create fail; the file it
// points to is never written through.
TEST_F(LifecycleTest, CreateRefusesAPlantedLink) {
    for (const char* name : {"fname_terms.idx", "fname_docids.dat", "fname_docidoffsets.dat"}) {
        SCOPED_TRACE(name);
        // Each name gets its own directory, so only one link exists at a time.
        I2::Test::TempDir here;
        const std::string target = here.file("target");
        AccelTest::WriteAll(target, Bytes{'k', 'e', 'e', 'p'});
        ASSERT_EQ(symlink(target.c_str(), here.file(name).c_str()), 0);
        EXPECT_TRUE(accel.Create(here.path()).IsError());
        // The target still holds its original four bytes after the failed Create.
        EXPECT_EQ(AccelTest::ReadAll(target), (Bytes{'k', 'e', 'e', 'p'}));
    }
}

// A lock guard that cannot take the accelerator's lock throws; maintenance
// turns that into 1001 with the reason, and no exception leaves it.
TEST(SearchAcceleratorLockTest, RefusedLockIsAnErrorOfMaintenance) {
    struct RefusingLock : Utils::RWLock {
        // Both lock calls refuse, so every guarded entry point below meets a refused lock.
        bool LockRead(int) override { return false; }
        bool LockWrite(int) override { return false; }
    };
    struct Refused : SearchAccelerator {
        Refused() : SearchAccelerator("r", ACCEL_NUMERIC_IDS, 8, 0xFF, std::make_unique<RefusingLock>()) {}
        ~Refused() override {
            // The cache is emptied so destruction does not try a flush that would meet the refused
            // lock.
            GetTermMap().Clear(true);  // nothing left for the final flush
        }
    };
    I2::Test::TempDir dir;
    Refused accel;
    ASSERT_FALSE(accel.Create(dir.path()).IsError());
    const ResultSet none;
    Statistics stats;
    std::vector<std::pair<uint64_t, uint64_t>> counts;
    const std::string write = "Write lock was not granted";
    const std::string read = "Read lock was not granted";
    const std::vector<std::pair<std::string, std::function<CKoError()>>> calls = {
        {write, [&] { return accel.Add(1, 2); }},  // ACCEL_MAX_MEM unset: the add flushes
        {write, [&] { return accel.Flush(); }},
        {write, [&] { return accel.dumpTermsToDisk(true); }},
        {write, [&] { return accel.ReCreate(dir.path()); }},
        {read, [&] { return accel.isCorrupt(false); }},
        {read, [&] { return accel.BlockCompact(none, dir.path()); }},
        {read, [&] { return accel.ChainCompact(none, dir.path()); }},
        {read, [&] { return accel.GetStatistics(stats); }},
        {read, [&] { return accel.GetNumericKeysAndFrequencies(counts); }},
        {read, [&] { return accel.DumpToFile(dir.file("dump").c_str(), true); }},
    };
    for (const auto& [reason, call] : calls) {
        SCOPED_TRACE(reason);
        CKoError err;
        EXPECT_NO_THROW(err = call());
        EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
        EXPECT_EQ(reason, err.GetMessage());
    }
    // Every call stopped at the lock, so nothing counts as a file failure.
    EXPECT_FALSE(accel.FilesFailed());  // the files were never reached
}

TEST(SearchAcceleratorFileIoTest, FailedSeekIsAnError) {
    I2::Test::TempDir dir;
    CKoFile file;
    ASSERT_FALSE(file.Open(dir.file("f"), O_RDWR | O_CREAT, 0600).IsError());
    const char byte = 1;
    // Offset -24 cannot be reached by a seek, so both the write and the read return an error.
    EXPECT_TRUE(AccelIo::WriteAt(file, -24, &byte, 1).IsError());
    uint64_t got = 0;
    char in = 0;
    EXPECT_TRUE(AccelIo::ReadAt(file, -24, &in, 1, got).IsError());
}

}  // namespace
}  // namespace I2
