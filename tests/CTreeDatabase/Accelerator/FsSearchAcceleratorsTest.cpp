// Key rules of the file-system accelerator kinds, read back from the files
// the engine wrote.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/FsSearchAccelerators.h"
#include "CTreeDatabase/ResultSet.h"
#include "Utils/ByteOrder.h"
#include "platform/base/ErrorCodes.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// The 8 bytes host_value_to_netorder_bytes makes from v. This is the form numeric keys are
// expected to take when read back from the files.
std::string Number(uint64_t v) {
    char image[8];
    host_value_to_netorder_bytes(v, image);
    return std::string(image, 8);
}

// The 10-byte key that MakeKey builds from a prefix and a value. It is the expected form for the
// prefix and file-type accelerators.
std::string Prefixed(uint16_t prefix, uint64_t value) {
    char image[10];
    PrefixNumKeySearchAccelerator::MakeKey(prefix, value, image);
    return std::string(image, 10);
}

// Every key on disk with its ids; text keys without their zero fill.
std::map<std::string, std::set<uint64_t>> StoredKeys(SearchAccelerator& accel) {
    // Text-token keys are read as C strings, which drops the zero fill after the token. Numeric
    // keys are read as exactly GetKeyLength bytes, because they can hold zero bytes. operator[]
    // merges ids if one key is reported more than once.
    std::map<std::string, std::set<uint64_t>> keys;
    const bool text = accel.GetType() == ACCEL_TEXT_TOKENS;
    const uint32_t length = accel.GetKeyLength();
    CKoError err = accel.ForEachEntry(
        [&](const char* key, ResultSet& ids, void*) {
            std::set<uint64_t>& out = keys[text ? std::string(key) : std::string(key, length)];
            for (ResultSetIterator it = ids.iterator(), end = ids.end(); it != end; ++it)
                out.insert(*it);
            return CKoError::Success();
        },
        nullptr);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return keys;
}

// One accelerator of each kind, all created in a single temp directory. All gives the list used to
// create them and later to flush and read each one.
struct Kinds {
    Kinds() {
        for (SearchAccelerator* a : All())
            EXPECT_FALSE(a->Create(dir.path()).IsError());
    }
    std::vector<SearchAccelerator*> All() {
        return {&fname, &extn, &afile, &parent, &size, &mtime, &deltime, &prefix, &fileType, &addTime};
    }

    AccelTest::ScopedAccelMaxMem limit{"-1"};  // nothing reaches the files before the flush
    I2::Test::TempDir dir;
    FnameSearchAccelerator fname;
    ExtnSearchAccelerator extn;
    AfileSearchAccelerator afile;
    ParentSearchAccelerator parent;
    SizeSearchAccelerator size;
    ModTimeSearchAccelerator mtime;
    DelTimeSearchAccelerator deltime;
    PrefixNumKeySearchAccelerator prefix;
    FileTypeAccelerator fileType;
    // Built with a granularity of 60. The add-time case stores 119 under key 1, since 119 / 60 =
    // 1.
    AddTimeSearchAccelerator addTime{"addtime", 60};
};

// One version per case, added through the kind's own add (or as the case
// says); after one flush each case's version must sit under exactly its keys.
TEST(FsSearchAcceleratorsTest, KeysOfEveryKindAfterFlush) {
    Kinds k;
    struct Case {
        const char* name;
        SearchAccelerator* accel;
        std::function<CKoError(VERSIONTYPE)> add;
        std::set<std::string> keys;
    };
    std::vector<uint64_t> afileIds = {9, 3, 7};
    // Each case lists the keys its version must end up under. Sizes go in buckets of 131072, so
    // 131071 gives 0 and 2^40 / 2^17 = 8388608. Modification times are in days of 86400 and
    // deletion times in hours of 3600. The prefix accelerator turns access, creation and change
    // times into days, but keeps user ids and SIDs as given.
    const std::vector<Case> cases = {
        {"size just below a bucket", &k.size, [&](VERSIONTYPE v) { return k.size.Add(131071, v); }, {Number(0)}},
        {"size one bucket", &k.size, [&](VERSIONTYPE v) { return k.size.Add(131072, v); }, {Number(1)}},
        {"size 0", &k.size, [&](VERSIONTYPE v) { return k.size.Add(0, v); }, {Number(0)}},
        {"size of 2^40", &k.size, [&](VERSIONTYPE v) { return k.size.Add(uint64_t{1} << 40, v); }, {Number(8388608)}},
        // The engine's add of the same signature takes the value as the key.
        {"size through the engine", &k.size,
         [&](VERSIONTYPE v) { return static_cast<SearchAccelerator&>(k.size).Add(200000, v); }, {Number(200000)}},
        {"mtime last second of day 0", &k.mtime, [&](VERSIONTYPE v) { return k.mtime.Add(86399, v); }, {Number(0)}},
        {"mtime day 1", &k.mtime, [&](VERSIONTYPE v) { return k.mtime.Add(86400, v); }, {Number(1)}},
        {"mtime largest time", &k.mtime, [&](VERSIONTYPE v) { return k.mtime.Add(0xFFFFFFFFu, v); },
         {Number(0xFFFFFFFFu / 86400)}},
        {"deltime hour 0", &k.deltime, [&](VERSIONTYPE v) { return k.deltime.Add(3599, v); }, {Number(0)}},
        {"deltime hour 1", &k.deltime, [&](VERSIONTYPE v) { return k.deltime.Add(3600, v); }, {Number(1)}},
        {"add time of a given granularity", &k.addTime, [&](VERSIONTYPE v) { return k.addTime.Add(119, v); },
         {Number(1)}},
        {"access time in days", &k.prefix,
         [&](VERSIONTYPE v) { return k.prefix.Add(KEY_PREFIX::ACCESS_TIME, 172800, v); },
         {Prefixed(KEY_PREFIX::ACCESS_TIME, 2)}},
        {"creation time in days", &k.prefix,
         [&](VERSIONTYPE v) { return k.prefix.Add(KEY_PREFIX::CREATE_TIME, 3 * 86400 + 86399, v); },
         {Prefixed(KEY_PREFIX::CREATE_TIME, 3)}},
        {"change time in days", &k.prefix,
         [&](VERSIONTYPE v) { return k.prefix.Add(KEY_PREFIX::CHANGE_TIME, 86400, v); },
         {Prefixed(KEY_PREFIX::CHANGE_TIME, 1)}},
        {"user id unchanged", &k.prefix, [&](VERSIONTYPE v) { return k.prefix.Add(KEY_PREFIX::USER_ID, 172800, v); },
         {Prefixed(KEY_PREFIX::USER_ID, 172800)}},
        {"denied SID unchanged", &k.prefix,
         [&](VERSIONTYPE v) { return k.prefix.Add(KEY_PREFIX::ACL_DENIED, 0xFFFFFFFFFFull, v); },
         {Prefixed(KEY_PREFIX::ACL_DENIED, 0xFFFFFFFFFFull)}},
        {"mount point", &k.prefix,
         [&](VERSIONTYPE v) { return k.prefix.Add(KEY_PREFIX::MOUNT_POINT, MOUNT_POINT_KEY, v); },
         {Prefixed(KEY_PREFIX::MOUNT_POINT, 0)}},
        {"file-type override: no day conversion", &k.fileType,
         [&](VERSIONTYPE v) {
             // Calling the add through a PrefixNumKeySearchAccelerator reference still gives a key
             // that keeps 172800 as given. So the file-type accelerator's add does not turn this
             // time into days.
             PrefixNumKeySearchAccelerator& asPrefixed = k.fileType;
             return asPrefixed.Add(KEY_PREFIX::CREATE_TIME, 172800, v);
         },
         {Prefixed(3, 172800)}},
        {"file type of flags 10 and 31", &k.fileType,
         [&](VERSIONTYPE v) {
             // Bit 0 is set too, but only bits 10 and 31 give keys. Each key takes the flag's bit
             // number as its prefix and the image number as its value.
             const uint32_t image = 7, flags = (1u << 10) | (1u << 31) | 1u;
             return k.fileType.Add(image, flags, v);
         },
         {Prefixed(10, 7), Prefixed(31, 7)}},
        {"file type of flag 28", &k.fileType,
         [&](VERSIONTYPE v) {
             const uint32_t image = 0xFFFFFFFF, flags = 1u << 28;
             return k.fileType.Add(image, flags, v);
         },
         {Prefixed(28, 0xFFFFFFFF)}},
        {"file type of none of 10, 28, 31", &k.fileType,
         [&](VERSIONTYPE v) {
             // Every bit except 10, 28 and 31 is set. The add stores no key, matching the false
             // that CanAddToFileTypeAccelerator gives for the same word.
             const uint32_t image = 7, flags = ~((1u << 10) | (1u << 28) | (1u << 31));
             return k.fileType.Add(image, flags, v);
         },
         {}},
        {"name tokens", &k.fname, [&](VERSIONTYPE v) { return k.fname.Add("Annual Report.PDF", v); },
         {"annual", "report", "pdf"}},
        {"name of 30 letters", &k.fname,
         [&](VERSIONTYPE v) { return k.fname.Add("ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", v); },
         {"abcdefghijklmnopqrstuvwx"}},
        {"name with identifier bytes", &k.fname, [&](VERSIONTYPE v) { return k.fname.Add("$Mft_2 \xc3\xa9t\xc3\xa9", v); },
         {"$mft_2", "\xc3\xa9t\xc3\xa9"}},
        {"name of separators only", &k.fname, [&](VERSIONTYPE v) { return k.fname.Add(" .-+ ", v); }, {}},
        {"empty name", &k.fname, [&](VERSIONTYPE v) { return k.fname.Add("", v); }, {}},
        {"long extension", &k.extn, [&](VERSIONTYPE v) { return k.extn.Add("javascript", v); }, {"javascri"}},
        {"two-part extension", &k.extn, [&](VERSIONTYPE v) { return k.extn.Add("tar.GZ", v); }, {"tar", "gz"}},
        {"extension '.'", &k.extn, [&](VERSIONTYPE v) { return k.extn.Add(".", v); }, {}},
        {"archive file", &k.afile, [&](VERSIONTYPE v) { return k.afile.Add(uint64_t{5}, v); }, {Number(5)}},
        {"parent", &k.parent, [&](VERSIONTYPE v) { return k.parent.Add(uint64_t{0xFFFFFFFF}, v); },
         {Number(0xFFFFFFFF)}},
    };

    std::map<SearchAccelerator*, std::map<std::string, std::set<uint64_t>>> expected;
    // The pre-increment gives the first case 101 and each later case its own version. This lets
    // the expected map gather, per accelerator and key, exactly the versions added there.
    VERSIONTYPE version = 100;
    for (const Case& c : cases) {
        CKoError err = c.add(++version);
        EXPECT_FALSE(err.IsError()) << c.name << ": " << err.AsString();
        for (const std::string& key : c.keys)
            expected[c.accel][key].insert(version);
    }
    // Many versions of one archive file at once, in the caller's order.
    ASSERT_FALSE(k.afile.AddDocIds(12, afileIds).IsError());
    EXPECT_EQ((std::vector<uint64_t>{3, 7, 9}), afileIds);
    expected[&k.afile][Number(12)] = {3, 7, 9};

    // Under a limit of "-1" the keys are only in the cache until this Flush. StoredKeys then reads
    // what the flush wrote, and it must equal the expected keys exactly, with no extra keys or
    // ids.
    for (SearchAccelerator* a : k.All()) {
        ASSERT_FALSE(a->Flush().IsError()) << a->getName();
        EXPECT_EQ(expected[a], StoredKeys(*a)) << a->getName();
    }
}

// The check must be true exactly when at least one of bits 10, 28 and 31 is set. The zero word and
// the word with every other bit set are the false cases.
TEST(FsSearchAcceleratorsTest, FileTypeFlagTest) {
    struct Case {
        uint32_t flags;
        bool expected;
    };
    const std::vector<Case> cases = {
        {0, false}, {1u << 10, true}, {1u << 28, true}, {1u << 31, true},
        {~((1u << 10) | (1u << 28) | (1u << 31)), false}, {0xFFFFFFFF, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, FileTypeAccelerator::CanAddToFileTypeAccelerator(c.flags)) << std::hex << c.flags;
}

// A granularity of 0 makes Add fail with kInvalidArgument. Nothing reaches the cache, so a cache
// search for key 0 succeeds and finds nothing.
TEST(FsSearchAcceleratorsTest, AddTimeWithoutGranularityFails) {
    AccelTest::ScopedAccelMaxMem limit{"-1"};
    AddTimeSearchAccelerator none("none", 0);
    CKoError err = none.Add(100, 1);
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
    ResultSet cached;
    EXPECT_FALSE(none.SearchInCache(uint64_t{0}, cached).IsError());
    EXPECT_TRUE(cached.Empty());
}

// A failing write of the cache ends a multi-key add: the keys before the
// failure stay added, none after it is, and the kind's own location is on
// the error.
TEST(FsSearchAcceleratorsTest, FailedAddKeepsEarlierKeys) {
    AccelTest::ScopedAccelMaxMem limit{"0"};  // every add writes the cache
    I2::Test::TempDir dir;
    FnameSearchAccelerator fname;
    FileTypeAccelerator fileType;
    fname.Initialize(dir.path());  // no files there: the write fails
    fileType.Initialize(dir.path());

    struct Case {
        SearchAccelerator* accel;
        std::function<CKoError()> add;
        const char* where;
        std::vector<std::string> kept;
        std::vector<std::string> notAdded;
    };
    // Bits 10 and 28 give two keys. The first, under prefix 10, must stay in the cache, and the
    // second must never be added.
    const uint32_t image = 4, flags = (1u << 10) | (1u << 28);
    const std::vector<Case> cases = {
        {&fname, [&] { return fname.Add("first second", 42); }, "FnameSearchAccelerator::Add", {"first"},
         {"second"}},
        {&fileType, [&] { return fileType.Add(image, flags, VERSIONTYPE{42}); }, "FileTypeAccelerator::Add",
         {Prefixed(10, 4)}, {Prefixed(28, 4)}},
    };
    for (const Case& c : cases) {
        CKoError err = c.add();
        ASSERT_TRUE(err.IsError()) << c.where;
        bool pushed = false;
        // The error must carry a location whose signature names the accelerator's own Add, and not
        // only the engine's.
        for (const FXCodeLocation& at : err.GetLocations())
            pushed = pushed || std::string(at.signature).find(c.where) != std::string::npos;
        EXPECT_TRUE(pushed) << c.where << ": " << err.AsString();
        auto cached = [&](const std::string& key) {
            ResultSet ids;
            // Text accelerators are looked up in the cache by token string, and the others by the
            // raw prefix-key bytes.
            CKoError found = c.accel->GetType() == ACCEL_TEXT_TOKENS ? c.accel->SearchTokenInCache(key, ids)
                                                                     : c.accel->SearchPrefixTokenInCache(key.data(), ids);
            EXPECT_FALSE(found.IsError());
            return ids;
        };
        for (const std::string& key : c.kept)
            EXPECT_TRUE(cached(key).IsPresent(42)) << c.where;
        for (const std::string& key : c.notAdded)
            EXPECT_TRUE(cached(key).Empty()) << c.where;
        // Let the destructor's flush find files.
        ASSERT_FALSE(c.accel->Create(dir.path()).IsError());
    }
}

}  // namespace
}  // namespace I2
