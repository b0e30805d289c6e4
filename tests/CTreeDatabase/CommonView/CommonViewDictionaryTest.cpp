// The name dictionary of the job view: case rules, kinds, hash collisions,
// pattern fetch, id look-ups, and concurrent adds from several connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "pathmatch/TPathMatch.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxutil/CRC32.h"
#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// Two texts whose CRC-32 values agree in their low 28 bits.
const char* const kCollidingA = "file1150901.txt";
// Both texts are checked by an ASSERT at the start of CollidingTextsKeepTheirOwnIds, so if either
// text or the hash changes so that they stop colliding, that test stops at once instead of passing
// without testing a collision.
const char* const kCollidingB = "file2000400.txt";

// Each test gets a fresh view created in its own temporary directory, so ids start at 1 and the
// name table starts empty in every test.
class DictionaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        DbViewProps settings;
        ASSERT_FALSE(m_view.Create(m_dir.file("common"), settings).IsError());
    }
    // TearDown always closes the view. A test that closes the view itself must open it again
    // before it returns, as RefusedCacheLockIsAnError does.
    void TearDown() override { EXPECT_FALSE(m_view.Close(true).IsError()); }

    // Casts the view's cache to CommonViewCache, so this is only valid while the view was opened
    // with a cache of that type.
    CommonViewCache& Cache() { return *static_cast<CommonViewCache*>(m_view.GetCache()); }

    // The id starts at 99, so a call that fails without writing its output shows as 99 and not as
    // a real id. An error only records a non-fatal failure, and the id is returned anyway. With
    // create left at true the text is added when it is missing.
    uint32_t Id(SIMetaKeyType kind, const std::string& text, bool caseSensitive, bool create = true) {
        uint32_t id = 99;
        CKoError err = m_view.GenerateUniqueId(kind, text, caseSensitive, id, create);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return id;
    }

    I2::Test::TempDir m_dir;
    CommonView m_view;
};

// Ids come from one counter shared by all kinds and start at 1. A repeated text of the same kind
// and case rule gets its old id back. Under the case-sensitive rule, "Readme" and "README" are two
// names. The empty text is a valid name and gets an id as well.
TEST_F(DictionaryTest, OneIdPerTextKindAndCaseRule) {
    EXPECT_EQ(1u, Id(SI_KEY_BASE_NAME, "Readme", true));
    EXPECT_EQ(1u, Id(SI_KEY_BASE_NAME, "Readme", true));
    EXPECT_EQ(2u, Id(SI_KEY_BASE_NAME, "README", true));
    // The same text under another kind gets a new id (3, not 1), so the kind is part of the key.
    // Under the case-insensitive rule the next two spellings fold onto id 3.
    EXPECT_EQ(3u, Id(SI_KEY_USER_NAME, "Readme", false));
    EXPECT_EQ(3u, Id(SI_KEY_USER_NAME, "README", false));
    EXPECT_EQ(3u, Id(SI_KEY_USER_NAME, "rEADME", false));
    // "readme" folds like the user name stored as id 3, but it is a group name, so it gets id 4.
    EXPECT_EQ(4u, Id(SI_KEY_GROUP_NAME, "readme", false));
    EXPECT_EQ(5u, Id(SI_KEY_ACE_SID, "Readme", true));
    EXPECT_EQ(6u, Id(SI_KEY_TAG, "readme", false));
    EXPECT_EQ(7u, Id(SI_KEY_BASE_NAME, "", true));
    EXPECT_EQ(7u, Id(SI_KEY_BASE_NAME, "", true));
    // The record count equals the last id issued, so repeated look-ups added no records.
    EXPECT_EQ(7u, m_view.GetSIMetaDataTable()->GetRecordCount());

    SIMetaDataTableCursor user = m_view.GetSIMetaDataTable()->SearchById(3, TTableEqual);
    ASSERT_TRUE(user.IsOK());
    // The stored hash is the low 28 bits of the CRC-32 of the case-folded text, ORed with the
    // kind. For a user name that kind is 0x20000000, so the top nibble of the hash is 2.
    EXPECT_EQ((Utils::GetCRC32("readme", false) & 0x0FFFFFFF) | 0x20000000u, user.GetValueHash());
    // Folding affects only the hash and the match. The stored text keeps the spelling of the first
    // add.
    EXPECT_STREQ("Readme", user.GetValue());  // stored as first given
}

TEST_F(DictionaryTest, CollidingTextsKeepTheirOwnIds) {
    ASSERT_EQ(Utils::GetCRC32(kCollidingA, true) & 0x0FFFFFFF, Utils::GetCRC32(kCollidingB, true) & 0x0FFFFFFF);
    const uint32_t a = Id(SI_KEY_BASE_NAME, kCollidingA, true);
    const uint32_t b = Id(SI_KEY_BASE_NAME, kCollidingB, true);
    EXPECT_NE(a, b);
    // A look-up with create=false finds each text's own id even though the hashes are equal, so
    // matching compares the stored text and not only the hash.
    EXPECT_EQ(a, Id(SI_KEY_BASE_NAME, kCollidingA, true, false));
    EXPECT_EQ(b, Id(SI_KEY_BASE_NAME, kCollidingB, true, false));
    SIMetaDataTableCursor ca = m_view.GetSIMetaDataTable()->SearchById(a, TTableEqual);
    const uint32_t hashA = ca.GetValueHash();
    // Both records carry the same hash, so the hash column alone does not identify a record.
    EXPECT_EQ(hashA, m_view.GetSIMetaDataTable()->SearchById(b, TTableEqual).GetValueHash());
}

TEST_F(DictionaryTest, UnknownTextWithoutCreate) {
    Id(SI_KEY_USER_NAME, "alice", false);
    uint32_t id = 99;
    // "alice" exists only as a user name, so a base-name look-up without create fails. The key in
    // the message is 268435456 (0x10000000), the same value NameWithNulIsRefused shows for base
    // names.
    CKoError err = m_view.GenerateUniqueId(SI_KEY_BASE_NAME, "alice", false, id, false);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ("Failed to find record in SiMetadata table, key [268435456] name [alice]", err.GetMessage());
    // A failed look-up sets the output to 0 (it was 99), and the count below shows nothing was
    // added.
    EXPECT_EQ(0u, id);
    EXPECT_EQ(1u, m_view.GetSIMetaDataTable()->GetRecordCount());
}

TEST_F(DictionaryTest, TextOfAnId) {
    const uint32_t id = Id(SI_KEY_TAG, "urgent", false);
    EXPECT_STREQ("urgent", m_view.GetSIValueForId(id));
    // Id 0 and an id never issued both give nullptr.
    EXPECT_EQ(nullptr, m_view.GetSIValueForId(0));
    EXPECT_EQ(nullptr, m_view.GetSIValueForId(id + 1));
}

TEST_F(DictionaryTest, FetchMatchingIdsStaysInsideTheRange) {
    const std::vector<std::string> users = {"alice", "bob", "carol", "alfred"};
    std::vector<uint64_t> userIds;
    for (const std::string& u : users) userIds.push_back(Id(SI_KEY_USER_NAME, u, false));
    Id(SI_KEY_GROUP_NAME, "admins", false);
    Id(SI_KEY_BASE_NAME, "alpha", true);

    struct Case {
        const char* pattern;
        uint32_t from, to;
        std::vector<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"*", 0x20000000, 0x30000000, userIds},
        {"al*", 0x20000000, 0x30000000, {userIds[0], userIds[3]}},
        {"a*", 0x10000000, 0x40000000, {userIds[0], userIds[3], 5, 6}},
        {"*", 0x20000000, 0x20000000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        TPathMatch matcher;
        ASSERT_EQ(0, matcher.initialize(c.pattern, true, false));
        // The vector is seeded with 777 to show that FetchMatchingIds appends to it. The 777 must
        // still be first and is removed before the comparison.
        std::vector<uint64_t> ids = {777};  // appended to, never cleared
        ASSERT_FALSE(m_view.FetchMatchingIds(c.from, c.to, &matcher, ids).IsError());
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(777u, ids.front());
        ids.erase(ids.begin());
        // The order of the results is not part of the contract, so both sides are sorted before
        // they are compared.
        std::sort(ids.begin(), ids.end());
        std::vector<uint64_t> expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, ids);
    }
}

// Six connections add the same 60 texts through one shared cache. Each text must end up with a
// single id, seen the same by every thread, and the table must hold exactly 60 records.
TEST_F(DictionaryTest, ConcurrentAddsOfOneTextGiveOneId) {
    auto* cache = static_cast<CommonViewCache*>(m_view.GetCache());
    constexpr int kThreads = 6;
    constexpr int kTexts = 60;
    std::vector<std::vector<uint32_t>> got(kThreads, std::vector<uint32_t>(kTexts, 0));
    // One connection per thread, sharing the database's cache.
    I2::Test::RunConnections(m_dir.file("common"), cache, kThreads, [&](CommonView& view, int t) {
        for (int i = 0; i < kTexts; ++i) {
            // The threads start at different texts and race on different records. For example,
            // thread 1 begins with n = 7 and thread 5 with n = 35, then wraps around through all
            // 60.
            const int n = (i + t * 7) % kTexts;  // each thread in its own order
            uint32_t id = 0;
            // A failed call leaves its slot at 0, and the count of zeros checked after the threads
            // finish catches that.
            if (!view.GenerateUniqueId(SI_KEY_BASE_NAME, "shared" + std::to_string(n), true, id, true).IsError())
                got[t][n] = id;
        }
    });
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[0], got[t]) << "thread " << t;
    std::vector<uint32_t> ids = got[0];
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(0u, std::count(ids.begin(), ids.end(), 0u));
    // On a sorted vector, unique returns end only when there are no duplicates, so no two texts
    // share an id.
    EXPECT_EQ(ids.end(), std::unique(ids.begin(), ids.end()));
    EXPECT_EQ(uint64_t(kTexts), m_view.GetSIMetaDataTable()->GetRecordCount());
}

// A record that cannot be read is not an absent one: every look-up reports
// the store's code, and look-up-or-create never adds a second record for the
// text.
TEST_F(DictionaryTest, UnreadableRecordIsNeitherAbsentNorAddedAgain) {
    const uint32_t victim = Id(SI_KEY_BASE_NAME, "victim-name.txt", true);
    const uint32_t other = Id(SI_KEY_USER_NAME, "someone", false);
    // Clearing the cache first forces every answer below to read the damaged record from the
    // table.
    Cache().ClearCache();  // the answers must come from the table
    I2::Test::CutRecord(m_dir.file("common/SIMetaDataTable.dat"), "victim-name.txt", 8);
    SIMetaDataTable* table = m_view.GetSIMetaDataTable();
    // The count is taken after the damage, so comparing against it later shows that no call added
    // a replacement record.
    const uint64_t records = table->GetRecordCount();

    struct Case {
        const char* name;
        std::function<CKoError()> call;
    };
    const std::vector<Case> cases = {
        {"look-up or create",
         [&] {
             uint32_t id = 7;
             CKoError err = m_view.GenerateUniqueId(SI_KEY_BASE_NAME, "victim-name.txt", true, id, true);
             // Even the create path sets the output to 0 (it was 7) when the record is unreadable.
             EXPECT_EQ(0u, id);
             return err;
         }},
        {"look-up only",
         [&] {
             uint32_t id = 7;
             return m_view.GenerateUniqueId(SI_KEY_BASE_NAME, "victim-name.txt", true, id, false);
         }},
        {"text of the id",
         [&] {
             CKoError err;
             EXPECT_EQ(nullptr, m_view.GetSIValueForId(victim, err));
             return err;
         }},
        {"pattern fetch",
         [&] {
             TPathMatch matcher;
             EXPECT_EQ(0, matcher.initialize("*", true, false));
             std::vector<uint64_t> ids;
             // The range covers base names only: from SI_KEY_BASE_NAME to 0x10000000 above it,
             // where the next kind starts.
             return m_view.FetchMatchingIds(SI_KEY_BASE_NAME, SI_KEY_BASE_NAME + 0x10000000u, &matcher, ids);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKoError err = c.call();
        EXPECT_EQ(ErrorCode::kDamagedRecord, err.GetErrNo()) << err.AsString();
        EXPECT_NE(std::string::npos, err.GetMessage().find("Failed to read SiMetadata table")) << err.GetMessage();
    }
    EXPECT_EQ(records, table->GetRecordCount());
    // Absent ids and readable records answer as before.
    CKoError err;
    // An id that was never issued gives nullptr with no error, which separates "absent" from
    // "unreadable".
    EXPECT_EQ(nullptr, m_view.GetSIValueForId(victim + 100, err));
    EXPECT_FALSE(err.IsError()) << err.AsString();
    // A record that was not damaged is still found, including through a case-folded spelling.
    EXPECT_EQ(other, Id(SI_KEY_USER_NAME, "SOMEONE", false, false));

    // A name filed just below the damaged one: its walk ends on the damaged
    // record, whose key shows it is another text's, so the name is absent.
    const auto hashOf = [](const std::string& t) { return (Utils::GetCRC32(t, true) & 0x0FFFFFFF) | SI_KEY_BASE_NAME; };
    std::string below;
    // Tries n0, n1, and so on until one hashes below "victim-name.txt".
    for (int i = 0; below.empty(); ++i) {
        const std::string t = "n" + std::to_string(i);
        if (hashOf(t) < hashOf("victim-name.txt")) below = t;
    }
    uint32_t id = 7;
    err = m_view.GenerateUniqueId(SI_KEY_BASE_NAME, below, true, id, false);
    // This name is reported as absent (kGeneralFailure), not damaged, and creating it succeeds and
    // adds exactly one record.
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo()) << err.AsString();
    EXPECT_NE(0u, Id(SI_KEY_BASE_NAME, below, true));
    EXPECT_EQ(records + 1, table->GetRecordCount());
}

// Answers are read through the cache: once a name has been answered, its
// record is not read again (a record cut under the view shows it) until a
// compaction or a close clears the cache.
TEST_F(DictionaryTest, AnswersComeFromTheCacheUntilCompactionOrClose) {
    struct Case {
        const char* name;
        std::function<void()> clear;
    };
    const std::vector<Case> cases = {
        {"compaction",
         [&] {
             Utils::BitMappedValue kept;
             bool changed = false;
             // Compact writes into a target directory, which is created before the call and
             // removed after it so the next case starts clean.
             std::filesystem::create_directories(m_dir.file("compacted"));
             EXPECT_FALSE(m_view.Compact(m_dir.file("compacted"), kept, Utils::BitMappedValue(), {}, changed, false)
                              .IsError());
             std::filesystem::remove_all(m_dir.file("compacted"));
         }},
        {"close of another connection",
         [&] {
             CommonView other;
             DbViewProps settings;
             // Opening and then closing a second connection on the same shared cache clears that
             // cache, as the zero memory usage checked afterwards shows.
             EXPECT_FALSE(other.Open(m_dir.file("common"), settings, DBMODE_READ, &Cache()).IsError());
             EXPECT_FALSE(other.Close(false).IsError());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own names, so the second pass cannot be answered from records left by
        // the first.
        const std::string base = std::string("cached-") + c.name + ".txt";
        const std::string user = std::string("User-") + c.name;
        const uint32_t baseId = Id(SI_KEY_BASE_NAME, base, true);
        const uint32_t userId = Id(SI_KEY_USER_NAME, user, false);
        // The records are damaged after they were answered once, so any later correct answer must
        // come from the cache.
        I2::Test::CutRecord(m_dir.file("common/SIMetaDataTable.dat"), base, 8);
        I2::Test::CutRecord(m_dir.file("common/SIMetaDataTable.dat"), user, 8);

        EXPECT_EQ(baseId, Id(SI_KEY_BASE_NAME, base, true, false));
        // A different spelling of the user name still hits the cached entry, because
        // case-insensitive names are cached folded.
        EXPECT_EQ(userId, Id(SI_KEY_USER_NAME, "user-" + std::string(c.name), false, false));  // folded alike
        EXPECT_STREQ(base.c_str(), m_view.GetSIValueForId(baseId));
        // A non-zero memory usage shows that entries were cached before the clear.
        EXPECT_GT(Cache().GetCacheMemoryUsage(), 0u);

        c.clear();
        EXPECT_EQ(0u, Cache().GetCacheMemoryUsage());
        uint32_t id = 0;
        // Once the cache is cleared, the same look-ups reach the damaged records and report
        // kDamagedRecord.
        EXPECT_EQ(ErrorCode::kDamagedRecord, m_view.GenerateUniqueId(SI_KEY_BASE_NAME, base, true, id, false).GetErrNo());
        EXPECT_EQ(ErrorCode::kDamagedRecord, m_view.GenerateUniqueId(SI_KEY_USER_NAME, user, false, id, false).GetErrNo());
        CKoError err;
        EXPECT_EQ(nullptr, m_view.GetSIValueForId(baseId, err));
        EXPECT_EQ(ErrorCode::kDamagedRecord, err.GetErrNo());
    }
}

// A refused lock of the name cache comes back as 1001 with its reason; no
// exception leaves the view.
TEST_F(DictionaryTest, RefusedCacheLockIsAnError) {
    // A lock that refuses every read and write request, used to test the refusal path.
    struct RefusingLock : Utils::RWLock {
        bool LockRead(int) override { return false; }
        bool LockWrite(int) override { return false; }
    };
    const uint32_t id = Id(SI_KEY_TAG, "urgent", false);
    // The fixture's view is closed so it can be reopened on a cache that uses the refusing lock.
    EXPECT_FALSE(m_view.Close(true).IsError());
    CommonViewCache refusing(m_dir.file("common"), std::make_unique<RefusingLock>());
    DbViewProps settings;
    ASSERT_FALSE(m_view.Open(m_dir.file("common"), settings, DBMODE_WRITE, &refusing).IsError());

    uint32_t got = 7;
    // Even with create=true the call fails at the read lock and adds nothing; the record count
    // checked below stays at 1.
    CKoError err = m_view.GenerateUniqueId(SI_KEY_TAG, "urgent", false, got, true);
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ("Read lock was not granted", err.GetMessage());
    // The overload that takes an error reports the refusal, while the overload without one only
    // returns nullptr.
    EXPECT_EQ(nullptr, m_view.GetSIValueForId(id, err));
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ(nullptr, m_view.GetSIValueForId(id));
    EXPECT_EQ(0u, refusing.ClearCache());
    EXPECT_EQ(1u, m_view.GetSIMetaDataTable()->GetRecordCount());
    EXPECT_FALSE(m_view.Close(false).IsError());
    // The fixture's TearDown closes again: give it a cache of its own.
    ASSERT_FALSE(m_view.Open(m_dir.file("common"), settings, DBMODE_WRITE, nullptr).IsError());
}

TEST_F(DictionaryTest, NameWithNulIsRefused) {
    // The text is built with an explicit length of 5, so the NUL at offset 2 stays inside the
    // string.
    const std::string text("ab\0cd", 5);
    for (const bool create : {true, false}) {
        uint32_t id = 7;
        CKoError err = m_view.GenerateUniqueId(SI_KEY_BASE_NAME, text, true, id, create);
        EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
        EXPECT_EQ("Name of key [268435456] contains a NUL byte at [2] of its [5] bytes", err.GetMessage());
        EXPECT_EQ(0u, id);
    }
    // Neither call stored anything, and the first real add still gets id 1, so the refused calls
    // used no id.
    EXPECT_EQ(0u, m_view.GetSIMetaDataTable()->GetRecordCount());
    EXPECT_EQ(1u, Id(SI_KEY_BASE_NAME, "ab", true)) << "the name cut at its NUL is another name";
}

TEST_F(DictionaryTest, ExhaustedCounterAddsNothing) {
    // The counter is set to its top value, so the next id, 0xFFFFFFFF + 1, does not fit in
    // uint32_t.
    static_cast<CommonViewCache*>(m_view.GetCache())->SetLastSingleInstancedId(0xFFFFFFFF);
    uint32_t id = 5;
    CKoError err = m_view.GenerateUniqueId(SI_KEY_TAG, "late", false, id, true);
    ASSERT_TRUE(err.IsError());
    // The failure sets the output to 0 (it was 5) and adds no record.
    EXPECT_EQ(0u, id);
    EXPECT_EQ(0u, m_view.GetSIMetaDataTable()->GetRecordCount());
}

}  // namespace
}  // namespace I2
