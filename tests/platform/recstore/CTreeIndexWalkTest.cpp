// Key walks over a key index: stepping on across commits, batch inserts, a
// damaged index whose keys come out of order, and one that lost a page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/ErrorCodes.h"
#include "platform/recstore/CTreeIndex.h"
#include "support/TestSupport.h"
#include "support/ZeroedPages.h"

namespace I2::Test {
namespace {

// 8-byte text keys: byte order is the order of n.
std::string Key(int n) {
    char text[16];
    std::snprintf(text, sizeof(text), "key%05d", n);
    return text;
}

struct Walk {
    std::vector<std::string> keys;
    int code = 0;  // the error that ended the walk, or 0
};

Walk WalkAll(CTreeIndex& index, bool forward) {
    Walk walk;
    char key[9] = {};
    record_offset_t at;
    CKoError err = forward ? index.FrsKey(key, at) : index.LstKey(key, at);
    while (!err.IsError() && at.isValid() && walk.keys.size() < 1000) {
        walk.keys.emplace_back(key, 8);
        err = forward ? index.NxtKey(key, at) : index.PrvKey(key, at);
    }
    walk.code = err.GetErrNo();
    return walk;
}

TEST(CTreeIndexWalk, StepsOnAcrossCommitsOfAnotherHandle) {
    TempDir dir;
    const std::string path = dir.file("t.idx");
    CTreeIndex writer;
    ASSERT_FALSE(writer.Create(path, 8).IsError());
    for (int n : {10, 20, 30, 40})
        ASSERT_FALSE(writer.InsertKey(Key(n).data(), record_offset_t(uint64_t(n))).IsError());

    CTreeIndex reader;
    ASSERT_FALSE(reader.Open(path, 0).IsError());
    char key[9] = {};
    record_offset_t at;
    std::vector<std::string> seen;
    ASSERT_FALSE(reader.FrsKey(key, at).IsError());
    seen.emplace_back(key, 8);
    ASSERT_FALSE(reader.NxtKey(key, at).IsError());
    seen.emplace_back(key, 8);
    // Commits behind and ahead of the walk's place: it goes on from where it
    // stood and meets only the key ahead.
    ASSERT_FALSE(writer.InsertKey(Key(15).data(), record_offset_t(uint64_t(15))).IsError());
    ASSERT_FALSE(writer.InsertKey(Key(25).data(), record_offset_t(uint64_t(25))).IsError());
    for (;;) {
        ASSERT_FALSE(reader.NxtKey(key, at).IsError());
        if (!at.isValid())
            break;
        seen.emplace_back(key, 8);
        EXPECT_EQ(at.value(), uint64_t(std::stoi(std::string(key + 3, 5))));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{Key(10), Key(20), Key(25), Key(30), Key(40)}));
}

TEST(CTreeIndexWalk, BatchInsertIsAllOrNothing) {
    TempDir dir;
    CTreeIndex index;
    ASSERT_FALSE(index.Create(dir.file("t.idx"), 8).IsError());
    auto batch = [](std::initializer_list<int> keys, std::vector<record_offset_t>& offsets) {
        std::string images;
        for (int n : keys) {
            images += Key(n);
            offsets.emplace_back(uint64_t(n));
        }
        return std::vector<char>(images.begin(), images.end());
    };
    std::vector<record_offset_t> offsets;
    const std::vector<char> first = batch({30, 10, 20}, offsets);
    ASSERT_FALSE(index.InsertKeys(first, offsets).IsError());
    offsets.clear();
    const std::vector<char> clash = batch({5, 20, 50}, offsets);
    EXPECT_EQ(int(TTableDuplicateKey), index.InsertKeys(clash, offsets).GetErrNo());
    EXPECT_EQ(WalkAll(index, true).keys, (std::vector<std::string>{Key(10), Key(20), Key(30)}));
    offsets.assign(1, record_offset_t());
    EXPECT_EQ(ErrorCode::kInvalidArgument, index.InsertKeys(std::vector<char>(8, 'k'), offsets).GetErrNo()) << "invalid offset";
    offsets.clear();
    EXPECT_EQ(ErrorCode::kInvalidArgument, index.InsertKeys(std::vector<char>(8, 'k'), offsets).GetErrNo()) << "keys without offsets";
}

// One key rewritten in the file to a smaller one: the walks meet a key out of
// order and stop with "damaged term index" instead of looping.
TEST(CTreeIndexWalk, KeyOutOfOrderIsDamage) {
    TempDir dir;
    const std::string path = dir.file("t.idx");
    {
        CTreeIndex index;
        ASSERT_FALSE(index.Create(path, 8).IsError());
        for (int n = 1; n <= 200; ++n)
            ASSERT_FALSE(index.InsertKey(Key(n).data(), record_offset_t(uint64_t(1000 + n))).IsError());
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    size_t at = 0;
    int replaced = 0;
    while ((at = bytes.find(Key(150), at)) != std::string::npos) {
        bytes.replace(at, 8, Key(50));
        ++replaced;
    }
    ASSERT_GT(replaced, 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));

    CTreeIndex index;
    ASSERT_FALSE(index.Open(path, 0).IsError());
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        const Walk walk = WalkAll(index, forward);
        EXPECT_EQ(ErrorCode::kInvalidArgument, walk.code);
        EXPECT_LT(walk.keys.size(), 200u);
    }
}

// A writer on an index file with a zeroed page: a walk, look-ups, a count
// and an insert. Once one has answered a damage code, every later one
// answers 2031.
TEST(CTreeIndexWalk, AfterTheFirstDamageCodeEveryCallAnswers2031) {
    constexpr int kKeys = 2000;
    TempDir dir;
    const std::string path = dir.file("t.idx");
    {
        CTreeIndex index;
        ASSERT_FALSE(index.Create(path, 8).IsError());
        std::string images;
        std::vector<record_offset_t> offsets;
        for (int n = 1; n <= kKeys; ++n) {
            images += Key(n);
            offsets.emplace_back(uint64_t(n));
        }
        ASSERT_FALSE(index.InsertKeys(std::vector<char>(images.begin(), images.end()), offsets).IsError());
    }
    const std::vector<LmdbPage> pages = SamplePages(path);
    ASSERT_EQ(std::count_if(pages.begin(), pages.end(), [](const LmdbPage& page) { return !page.leaf; }), 1);
    const ZeroedPageRuns runs = ZeroEachPage(dir.path(), "t.idx", pages, [&](DamageAnswers& answers) {
        CTreeIndex index;
        CKoError err = index.Open(path, 1);
        answers.Answer("open", err.GetErrNo());
        if (err.IsError()) return;
        const Walk walk = WalkAll(index, true);
        answers.Answer("walk", walk.code);
        char key[9] = {};
        record_offset_t at;
        for (int n = 1; n <= kKeys; n += 7) {
            answers.Answer("look-up of " + std::to_string(n), index.Lookup(Key(n).data(), key, at, TTableEqual).GetErrNo());
        }
        uint64_t count = 0;
        answers.Answer("count", index.KeyCount(count).GetErrNo());
        answers.Answer("insert", index.InsertKey(Key(kKeys + 1).data(), record_offset_t(uint64_t(kKeys + 1))).GetErrNo());
    });
    EXPECT_GE(runs.found, 2u);
}

}  // namespace
}  // namespace I2::Test
