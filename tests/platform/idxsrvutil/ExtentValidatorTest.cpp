/*
 * Tests ExtentValidator's per-key extent bitmaps, each saved as a "<key>.evprops" file under
 * EVCache, and HVBBitMap's run-length payload. SetExtentBit marks a bitmap as changed only when a
 * new bit is set. DumpBitmapToDisk writes only the changed bitmaps, and ReadBitmapFromDisk merges
 * every valid file into what is in memory. A damaged file or a bad payload fails the whole read
 * with kInvalidArgument, and nothing is loaded. The tests also check that bits set during
 * concurrent dumps are kept and how GetIdsFromPath splits index paths.
 */
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/ExtentValidator.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/idxutil/CheckedFile.h"
#include "platform/idxutil/FileBytesTestHelper.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// Counts entries whose names do not start with a dot. A directory that cannot be opened counts as
// 0.
size_t FileCount(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Builds a payload: a little-endian 32-bit run count followed by each run's start and end.
// Runs({{3, 3}}) gives 12 bytes, with 1 in the first word and 3 in the next two. countOverride
// replaces the count so that the cases below can give a count that does not match the runs.
std::string Runs(std::vector<std::pair<uint32_t, uint32_t>> runs, int64_t countOverride = -1) {
    std::string out;
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(countOverride >= 0 ? static_cast<uint32_t>(countOverride) : static_cast<uint32_t>(runs.size()));
    for (auto [a, b] : runs) {
        put(a);
        put(b);
    }
    return out;
}

TEST(ExtentValidatorTest, BitmapsRoundTripThroughTheirFiles) {
    I2::Test::TempDir dir;
    ExtentValidator v;
    for (uint32_t e = 100; e < 5000; ++e) v.SetExtentBit(1, e);  // one long run
    for (uint32_t e : {0u, 2u, 4u, 0xFFFFFFFFu}) v.SetExtentBit(2, e);
    // Three keys have bits set, so the dump writes three files.
    v.SetExtentBit(0xFFFFFFFFu, 7);
    CKoError err = v.DumpBitmapToDisk(dir.path());
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(3u, FileCount(dir.file("EVCache")));

    ExtentValidator back;
    err = back.ReadBitmapFromDisk(dir.path());
    ASSERT_FALSE(err.IsError()) << err.AsString();
    for (uint32_t e : {100u, 2500u, 4999u}) EXPECT_TRUE(back.IsExtentBitSet(1, e)) << e;
    for (uint32_t e : {99u, 5000u}) EXPECT_FALSE(back.IsExtentBitSet(1, e)) << e;
    for (uint32_t e : {0u, 2u, 4u, 0xFFFFFFFFu}) EXPECT_TRUE(back.IsExtentBitSet(2, e)) << e;
    for (uint32_t e : {1u, 3u, 5u}) EXPECT_FALSE(back.IsExtentBitSet(2, e)) << e;
    EXPECT_TRUE(back.IsExtentBitSet(0xFFFFFFFFu, 7));
    EXPECT_FALSE(back.IsExtentBitSet(3, 7));

    // Reading adds to what is in memory; bits set before the read stay.
    ExtentValidator merged;
    merged.SetExtentBit(1, 6000);
    ASSERT_FALSE(merged.ReadBitmapFromDisk(dir.path()).IsError());
    EXPECT_TRUE(merged.IsExtentBitSet(1, 6000));
    EXPECT_TRUE(merged.IsExtentBitSet(1, 100));
}

TEST(ExtentValidatorTest, LongRunsEncodeAsRuns) {
    // Up to the last extent id, and a run of about a billion extents, which
    // must not be walked bit by bit.
    for (const std::string& payload : {Runs({{0, 5}, {7, 0x3d000009}, {0xFFFFFFF0u, 0xFFFFFFFFu}}),
                                       Runs({{1, 5}, {9, 0x40000908}}), Runs({{0, 0xFFFFFFFFu}}),
                                       Runs({{3, 3}, {5, 5}}), Runs({})}) {
        HVBBitMap bitmap;
        ASSERT_FALSE(bitmap.Decode(payload).IsError());
        EXPECT_EQ(payload, bitmap.Encode());
    }
    HVBBitMap bitmap;
    ASSERT_FALSE(bitmap.Decode(Runs({{0, 5}, {7, 0x3d000009}, {0xFFFFFFF0u, 0xFFFFFFFFu}})).IsError());
    // The runs hold 6 extents (0 to 5), 0x3d000009 - 7 + 1 extents, and 16 extents (0xFFFFFFF0 to
    // 0xFFFFFFFF).
    EXPECT_EQ(6u + (0x3d000009u - 7u + 1u) + 16u, bitmap.Count());
    // 6 lies in the gap between the first two runs.
    EXPECT_FALSE(bitmap.IsBitSet(6));
    EXPECT_EQ("ExtentBitmap", bitmap.GetKind());
}

TEST(ExtentValidatorTest, NothingStoredYetReadsAsEmpty) {
    I2::Test::TempDir dir;
    ExtentValidator v;
    // A missing directory and a directory with no EVCache both read as empty and succeed.
    EXPECT_FALSE(v.ReadBitmapFromDisk(dir.file("missing")).IsError());
    EXPECT_FALSE(v.ReadBitmapFromDisk(dir.path()).IsError());
    // A dump with nothing set creates nothing.
    ASSERT_FALSE(v.DumpBitmapToDisk(dir.file("runtime")).IsError());
    EXPECT_EQ(0u, FileCount(dir.path()));
}

TEST(ExtentValidatorTest, OnlyChangedBitmapsAreWrittenAgain) {
    I2::Test::TempDir dir;
    ExtentValidator v;
    v.SetExtentBit(1, 1);
    v.SetExtentBit(2, 1);
    ASSERT_FALSE(v.DumpBitmapToDisk(dir.path()).IsError());
    const std::string f1 = dir.file("EVCache/1.evprops"), f2 = dir.file("EVCache/2.evprops");
    // Deleting both files shows which ones the next dump writes again.
    unlink(f1.c_str());
    unlink(f2.c_str());
    // Bit 1 of key 2 is already set, so only setting bit 9 marks key 2 as changed; key 1 stays
    // clean and its file is not recreated.
    v.SetExtentBit(2, 1);  // already set: no change
    v.SetExtentBit(2, 9);
    ASSERT_FALSE(v.DumpBitmapToDisk(dir.path()).IsError());
    EXPECT_NE(0, access(f1.c_str(), F_OK));  // unchanged since it was written
    EXPECT_EQ(0, access(f2.c_str(), F_OK));
}

TEST(ExtentValidatorTest, DamagedFilesAreRefusedAndNothingIsTaken) {
    I2::Test::TempDir dir;
    ExtentValidator writer;
    writer.SetExtentBit(1, 10);
    for (uint32_t e = 0; e < 100; e += 3) writer.SetExtentBit(2, e);
    ASSERT_FALSE(writer.DumpBitmapToDisk(dir.path()).IsError());
    const std::string file = dir.file("EVCache/2.evprops");
    const std::string good = I2::Test::ReadFileBytes(file);
    std::string flipped = good;
    // Flips one bit in the third-to-last byte of the good file.
    flipped[good.size() - 3] ^= 0x40;

    struct Case {
        const char* name;
        std::string fileBytes;  // written as they are
        std::string payload;    // or, when fileBytes is empty, sealed as a valid checked file
    };
    // Each case replaces key 2's file. The first two are raw bytes; the rest are well-sealed
    // checked files whose payload is malformed.
    std::vector<Case> cases = {
        {"truncated", good.substr(0, good.size() - 4), ""},
        {"payload byte flipped", flipped, ""},
        {"empty payload", "", std::string()},
        {"run count beyond the payload", "", Runs({{1, 2}}, 2)},
        {"run count of 2^32 - 1", "", Runs({{1, 2}}, 0xFFFFFFFF)},
        {"run ends before it starts", "", Runs({{5, 4}})},
        {"runs overlap", "", Runs({{1, 5}, {5, 9}})},
        {"runs out of order", "", Runs({{10, 12}, {1, 2}})},
        {"trailing byte", "", Runs({{1, 2}}) + "x"},
    };
    for (const Case& c : cases) {
        if (!c.fileBytes.empty()) {
            I2::Test::WriteFileBytes(file, c.fileBytes);
        } else {
            ASSERT_FALSE(Utils::WriteCheckedFile(file, "I2EXTBMP", c.payload).IsError()) << c.name;
        }
        ExtentValidator reader;
        CKoError err = reader.ReadBitmapFromDisk(dir.path());
        EXPECT_TRUE(err.IsError()) << c.name;
        EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo()) << c.name;
        // Key 1's file is valid, but a failed read loads none of the files.
        EXPECT_FALSE(reader.IsExtentBitSet(1, 10)) << c.name;  // the good file is not taken either
    }

    // Names that are not bitmap files are passed over.
    I2::Test::WriteFileBytes(file, good);
    // Names with a suffix, a non-numeric key, a leading zero, a key above 32 bits or no key at all
    // are passed over, and the read succeeds with key 2 loaded.
    for (const char* stray : {"2.evprops.tmp.1.1", "x.evprops", "02.evprops", "4294967296.evprops", "evprops"}) {
        I2::Test::WriteFileBytes(dir.file(std::string("EVCache/") + stray), "junk");
    }
    ExtentValidator reader;
    CKoError err = reader.ReadBitmapFromDisk(dir.path());
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // Key 2 holds the multiples of 3 below 100, so 99 is set and 98 is not.
    EXPECT_TRUE(reader.IsExtentBitSet(2, 99));
    EXPECT_FALSE(reader.IsExtentBitSet(2, 98));
}

TEST(ExtentValidatorTest, BitsSetDuringDumpsAreNotLost) {
    I2::Test::TempDir dir;
    ExtentValidator v;
    constexpr uint32_t kPerThread = 20000;
    std::vector<std::thread> setters;
    for (uint32_t t = 0; t < 4; ++t) {
        setters.emplace_back([&v, t] {
            // The four threads set separate id ranges, t * 20000 + e, spread over keys 0, 1 and 2,
            // while the dumper runs 20 dumps.
            for (uint32_t e = 0; e < kPerThread; ++e) v.SetExtentBit(e % 3, t * kPerThread + e);
        });
    }
    std::thread dumper([&] {
        for (int i = 0; i < 20; ++i) EXPECT_FALSE(v.DumpBitmapToDisk(dir.path()).IsError());
    });
    for (std::thread& s : setters) s.join();
    dumper.join();
    // This last dump after all threads have joined must catch any bit set after the final
    // concurrent dump.
    ASSERT_FALSE(v.DumpBitmapToDisk(dir.path()).IsError());

    ExtentValidator back;
    ASSERT_FALSE(back.ReadBitmapFromDisk(dir.path()).IsError());
    size_t missing = 0;
    for (uint32_t t = 0; t < 4; ++t) {
        for (uint32_t e = 0; e < kPerThread; ++e) missing += !back.IsExtentBitSet(e % 3, t * kPerThread + e);
    }
    EXPECT_EQ(0u, missing);
}

TEST(ExtentValidatorTest, GetIdsFromPath) {
    struct Case {
        const char* path;
        uint32_t type;
        bool ok;
        DbIdentifier want;
    };
    // Each expected DbIdentifier lists pathType, indexRoot, clientName, databaseName,
    // componentName, viewId and databasePath. With type 2 the last segment "fsview_2" splits into
    // view "fsview" and component "2", and a segment without an underscore becomes the component.
    // Type 1 stops at the database, and type 3 is refused.
    std::vector<Case> cases = {
        {"/idx/client1/db7/fsview_2", 2, true, {2, "/idx", "client1", "db7", "2", "fsview", "/idx/client1/db7"}},
        {"/idx/client1/db7/ExtentView/", 2, true, {2, "/idx", "client1", "db7", "ExtentView", "", "/idx/client1/db7"}},
        {"/idx//client1/db7", 1, true, {1, "/idx", "client1", "db7", "", "", "/idx/client1/db7"}},
        {"db7/v_c", 2, true, {2, "", "", "db7", "c", "v", "db7"}},
        {"/db7", 1, true, {1, "", "", "db7", "", "", "/db7"}},
        {"/view_1", 2, false, {}},
        {"view_1", 2, false, {}},
        {"", 1, false, {}},
        {"/", 1, false, {}},
        {"/idx/c/db", 3, false, {}},
    };
    for (const Case& c : cases) {
        DbIdentifier ids;
        // The sentinel shows that a failed parse leaves the output untouched.
        ids.clientName = "untouched";
        CKoError err = GetIdsFromPath(c.path, ids, c.type);
        ASSERT_EQ(!c.ok, err.IsError()) << c.path;
        if (!c.ok) {
            EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo()) << c.path;
            EXPECT_EQ("untouched", ids.clientName) << c.path;
            continue;
        }
        EXPECT_EQ(c.want.pathType, ids.pathType) << c.path;
        EXPECT_EQ(c.want.indexRoot, ids.indexRoot) << c.path;
        EXPECT_EQ(c.want.clientName, ids.clientName) << c.path;
        EXPECT_EQ(c.want.databaseName, ids.databaseName) << c.path;
        EXPECT_EQ(c.want.componentName, ids.componentName) << c.path;
        EXPECT_EQ(c.want.viewId, ids.viewId) << c.path;
        EXPECT_EQ(c.want.databasePath, ids.databasePath) << c.path;
    }
}

}  // namespace
}  // namespace I2
