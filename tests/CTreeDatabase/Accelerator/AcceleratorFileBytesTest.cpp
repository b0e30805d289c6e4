// The bytes an accelerator writes are its file format: a fixed sequence of
// adds, flushes and compactions must leave exactly the data files it always
// left. The checksums below were taken from files written by this sequence;
// a change of code that moves any of them changes the format.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/SearchAccelerator.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/BitMappedValue.h"
#include "Utils/ByteOrder.h"
#include "platform/file/CKoDirectory.h"
#include "platform/idxutil/CRC32.h"
#include "platform/recstore/CTreeIndex.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// A small deterministic generator, so the input never depends on the library.
struct Lcg {
    uint64_t state;
    uint64_t Next(uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    }
};

const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "report", "annual", "photo", "img",
                              "backup", "data", "x", "zz", "abcdefghijklmnopqrstuvwxyz", "final", "draft",
                              "v2", "copy", "old", "new", "tmp"};

std::string PrefixedKey(uint16_t prefix, uint64_t value) {
    char image[10];
    host_value_to_netorder_bytes(prefix, image);
    host_value_to_netorder_bytes(value, image + 2);
    return std::string(image, sizeof(image));
}

// Three rounds of postings; each round ends with a flush. Later rounds add a
// little to existing keys (written into the padding), a lot to some (new
// blocks), ids out of order to some (resets, and the re-sort of lists with
// many of them) and new keys.
void Fill(SearchAccelerator& text, SearchAccelerator& num, SearchAccelerator& pre) {
    Lcg rng{42};
    uint64_t nextId = 1;
    for (int round = 0; round < 3; ++round) {
        const int postings = round == 0 ? 3000 : (round == 1 ? 200 : 1500);
        for (int i = 0; i < postings; ++i) {
            const uint64_t id = rng.Next(4) == 0 ? rng.Next(nextId) + 1 : nextId++;
            const size_t words = sizeof(kWords) / sizeof(kWords[0]) - (round == 0 ? 4 : 0);
            ASSERT_FALSE(text.AddToken(kWords[rng.Next(words)], id).IsError());
            ASSERT_FALSE(num.Add(rng.Next(round == 2 ? 260 : 200), id).IsError());
            // Two draws, so sequenced: as arguments of one call their order
            // would be the compiler's. The checksums below were taken with
            // the value drawn first.
            const uint64_t value = rng.Next(40);
            const auto prefix = static_cast<uint16_t>(rng.Next(3));
            ASSERT_FALSE(pre.AddPrefixKeyToken(PrefixedKey(prefix, value).data(), id).IsError());
        }
        for (SearchAccelerator* a : {&text, &num, &pre})
            ASSERT_FALSE(a->Flush().IsError());
    }
}

uint32_t FileCrc(const std::string& path) {
    const AccelTest::Bytes bytes = AccelTest::ReadAll(path);
    return Utils::GetCRC32(bytes.data(), bytes.size(), true);
}

// The term index's content: every key image with the record offset it names.
uint32_t IndexCrc(const std::string& path) {
    CTreeIndex index;
    EXPECT_FALSE(index.Open(path, 0).IsError());
    std::vector<char> key(index.GetKeyLength() + 1, 0);
    std::string all;
    record_offset_t at;
    CKoError err = index.FrsKey(key.data(), at);
    while (!err.IsError() && at.isValid()) {
        all.append(key.data(), index.GetKeyLength());
        all += std::to_string(CKoFileOffset(at)) + ";";
        err = index.NxtKey(key.data(), at);
    }
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return Utils::GetCRC32(all, true);
}

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", v);
    return text;
}

TEST(AcceleratorFileBytesTest, FixedInputWritesTheSameBytes) {
    AccelTest::ScopedAccelMaxMem limit("-1");
    I2::Test::TempDir dir;
    SearchAccelerator text("name", ACCEL_TEXT_TOKENS, 24, 0xFF);
    SearchAccelerator num("num", ACCEL_NUMERIC_IDS, 8, 0xFFF);
    SearchAccelerator pre("pre", ACCEL_PREFIXED_NUMBERS, 10, 0xFF);
    for (SearchAccelerator* a : {&text, &num, &pre})
        ASSERT_FALSE(a->Create(dir.path()).IsError());
    Fill(text, num, pre);

    // The three compactions of the numeric accelerator, each into its own
    // directory, dropping every seventh id.
    ResultSet removed;
    for (uint64_t id = 7; id < 6000; id += 7)
        removed.Add(id);
    Utils::BitMappedValue keyBitmap(300);
    keyBitmap.reset(300);
    for (uint64_t key = 0; key < 260; key += 2)
        keyBitmap.setId(key);
    const struct {
        const char* dir;
        int how;
    } compactions[] = {{"bykey", 0}, {"block", 1}, {"chain", 2}};
    std::vector<SearchAccelerator*> compacted;
    std::vector<std::unique_ptr<SearchAccelerator>> owners;
    for (const auto& c : compactions) {
        const std::string target = dir.file(c.dir);
        ASSERT_FALSE(CKoDirectory::Create(target, true).IsError());
        owners.push_back(std::make_unique<SearchAccelerator>("num", ACCEL_NUMERIC_IDS, 8, 0xFFF));
        ASSERT_FALSE(owners.back()->Create(target).IsError());
        CKoError err = c.how == 0   ? num.Compact(removed, target, &keyBitmap)
                       : c.how == 1 ? num.BlockCompact(removed, target)
                                    : num.ChainCompact(removed, target);
        ASSERT_FALSE(err.IsError()) << c.dir << ": " << err.AsString();
    }

    std::vector<std::pair<std::string, std::string>> got;
    for (SearchAccelerator* a : {&text, &num, &pre}) {
        got.emplace_back(a->getName() + " ids", Hex(FileCrc(a->DocIdsPath())));
        got.emplace_back(a->getName() + " records", Hex(FileCrc(a->DocOffsetsPath())));
        got.emplace_back(a->getName() + " index", Hex(IndexCrc(a->TermIndexPath())));
    }
    for (size_t i = 0; i < owners.size(); ++i) {
        const std::string name = compactions[i].dir;
        got.emplace_back(name + " ids", Hex(FileCrc(owners[i]->DocIdsPath())));
        got.emplace_back(name + " records", Hex(FileCrc(owners[i]->DocOffsetsPath())));
        got.emplace_back(name + " index", Hex(IndexCrc(owners[i]->TermIndexPath())));
    }

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"name ids", "a3ce8401"},
        {"name records", "68de062d"},
        {"name index", "2fc7971e"},
        {"num ids", "3b682c49"},
        {"num records", "8b4a71aa"},
        {"num index", "0d68bb1b"},
        {"pre ids", "e35704ee"},
        {"pre records", "790059fe"},
        {"pre index", "e6058127"},
        {"bykey ids", "3d6ec0d2"},
        {"bykey records", "cf6d6684"},
        {"bykey index", "3152dd41"},
        {"block ids", "d64e32c6"},
        {"block records", "f5470d40"},
        {"block index", "0d68bb1b"},
        {"chain ids", "367c2f70"},
        {"chain records", "3bcd100f"},
        {"chain index", "0d68bb1b"},
    };
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(expected[i], got[i]);
}

}  // namespace
}  // namespace I2
