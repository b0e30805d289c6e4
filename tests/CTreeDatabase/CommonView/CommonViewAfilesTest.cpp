// Archive-file records of the job view: the host's archive-file information
// per command, records made from items, the state list and the selections.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "platform/base/ErrorCodes.h"

namespace I2 {
namespace {

using Test::AfileRow;
using Test::ImageRow;

class CommonViewAfilesTest : public Test::CommonViewFixture {
protected:
    // Builds the host's archive-file message. An absent `validOffset` leaves the field unset,
    // which inserts treat as "no offset" unless the command says none is expected.
    static Indexing::IdxAfileInfo Info(uint32_t number, uint32_t realmSet, uint32_t flags,
                                       std::optional<uint64_t> validOffset, uint32_t created = 77,
                                       uint32_t group = 5) {
        Indexing::IdxAfileInfo info;
        info.set_archive_group(group);
        info.set_realm_set_number(realmSet);
        info.set_afile_number(number);
        info.set_creation_time(created);
        if (validOffset) info.set_valid_offset(*validOffset);
        info.set_flags(flags);
        return info;
    }
};

// A record that cannot be read is not an absent one: the look-ups report the
// store's code, and look-up-or-create adds nothing and draws no id.
TEST_F(CommonViewAfilesTest, UnreadableRecordIsNeitherAbsentNorAdded) {
    // The high bit is set, so the error text must print the value unsigned: 0x89ABCDEF appears as
    // 2309737967.
    constexpr uint64_t kNumber = 0x89ABCDEF;
    AddImage({1, 100, 1, 0x2, ImageFlag::IN_PROGRESS});
    AddAfile({1, kNumber, 1, 1});
    AddAfile({2, 500, 1, 1});
    // Makes the record holding kNumber's 8 bytes unreadable in the table's data file; the record
    // with number 500 stays intact.
    I2::Test::CutRecord(m_dir.file("common/ArchiveFileTable.dat"), std::string(reinterpret_cast<const char*>(&kNumber), 8),
                    8);
    // The count taken before the calls shows later that no record was added.
    const uint64_t records = m_view.GetArchiveFileTable()->GetRecordCount();
    // The cast keeps the value, since kNumber fits in 32 bits.
    Indexing::IdxAfileInfo info = Info(static_cast<uint32_t>(kNumber), 1, 0x20, 4096);

    struct Case {
        const char* name;
        std::function<CKoError(uint32_t& id)> call;
    };
    const std::vector<Case> cases = {
        {"GetAfileId", [&](uint32_t& id) { return m_view.GetAfileId(kNumber, 1, id); }},
        {"GetOrCreateAfileId", [&](uint32_t& id) { return m_view.GetOrCreateAfileId(kNumber, 1, 1, id); }},
        {"HandleArchiveFile",
         [&](uint32_t& id) {
             // HandleArchiveFile returns no id, so `id` is set to 0 here and only the error code
             // and message are checked for this call.
             id = 0;  // gives no id
             return m_view.HandleArchiveFile(1, &info, Indexing::IDX_CMD_AFILE_MERGE_FLAGS);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting at 9 shows that the look-ups reset `id` to 0 when they fail.
        uint32_t id = 9;
        CKoError err = c.call(id);
        EXPECT_EQ(ErrorCode::kDamagedRecord, err.GetErrNo()) << err.AsString();
        EXPECT_NE(std::string::npos, err.GetMessage().find("Failed to read archive file number[2309737967]"))
            << err.GetMessage();
        EXPECT_EQ(0u, id);
    }
    EXPECT_EQ(records, m_view.GetArchiveFileTable()->GetRecordCount());
    uint32_t next = 0;
    ASSERT_FALSE(Cache().GetNewAfileId(next).IsError());
    // Ids 1 and 2 are taken, so a next id of 3 shows the failed create drew none.
    EXPECT_EQ(3u, next) << "no id was drawn for the unreadable record";
    // The rest of the table still answers, absent numbers as before.
    uint32_t id = 0;
    ASSERT_FALSE(m_view.GetAfileId(500, 1, id).IsError());
    EXPECT_EQ(2u, id);
    // An absent number still gives kInvalidArgument, which stays distinct from the damaged
    // record's kDamagedRecord.
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.GetAfileId(501, 1, id).GetErrNo());
}

TEST_F(CommonViewAfilesTest, LookupAndCreateFromItems) {
    uint32_t id = 9;
    CKoError err = m_view.GetAfileId(400, 1, id);
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
    EXPECT_EQ("Failed to find archive file number[400], realmset number [1]", err.GetMessage());
    EXPECT_EQ(0u, id);

    // Creating a record marks it UNCONFIRMED, with the given image id and zero flags, until the
    // host's information arrives.
    ASSERT_FALSE(m_view.GetOrCreateAfileId(400, 1, 3, id).IsError());
    EXPECT_EQ(1u, id);
    AfileRow row = Afile(1);
    EXPECT_EQ(AfileIdxFlag::UNCONFIRMED, row.idxFlags);
    EXPECT_EQ(3u, row.imageId);
    EXPECT_EQ(0u, row.flags);
    ASSERT_FALSE(m_view.GetOrCreateAfileId(400, 1, 4, id).IsError());
    EXPECT_EQ(1u, id);
    // The realm set is part of the key, so (400, 2) gets a new id, 2.
    ASSERT_FALSE(m_view.GetOrCreateAfileId(400, 2, 4, id).IsError());
    EXPECT_EQ(2u, id);  // the second call for (400, 1) drew nothing
    ASSERT_FALSE(m_view.GetAfileId(400, 2, id).IsError());
    EXPECT_EQ(2u, id);
    EXPECT_EQ(400u, m_view.GetAfileNumberForAfileId(2));
    // Id 0 matches no record and gives number 0.
    EXPECT_EQ(0u, m_view.GetAfileNumberForAfileId(0));

    // The host's information then confirms it.
    Indexing::IdxAfileInfo info = Info(400, 1, 0, 4096);
    // The host's information for an existing record clears UNCONFIRMED and stores the offset; the
    // image id stays 3.
    ASSERT_FALSE(m_view.HandleArchiveFile(3, &info, Indexing::IDX_CMD_NONE).IsError());
    EXPECT_EQ(0u, Afile(1).idxFlags);
    EXPECT_EQ(4096u, Afile(1).validOffset);
    EXPECT_EQ(3u, Afile(1).imageId);
}

TEST_F(CommonViewAfilesTest, ConcurrentCreatesOfOneKeyGiveOneRecord) {
    constexpr int kThreads = 4, kKeys = 30;
    std::vector<std::vector<uint32_t>> got(kThreads, std::vector<uint32_t>(kKeys, 0));
    // Each thread opens its own view on one shared cache and creates the same 30 keys. A failed
    // call leaves 0 in `got`, which would break the equality below.
    I2::Test::RunConnections(m_dir.file("common"), m_view.GetCache(), kThreads, [&](CommonView& view, int t) {
        for (int k = 0; k < kKeys; ++k) {
            uint32_t id = 0;
            if (!view.GetOrCreateAfileId(1000 + k, 1, 1, id).IsError()) got[t][k] = id;
        }
    });
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[0], got[t]);
    // One record per key, however many threads raced for it.
    EXPECT_EQ(uint64_t(kKeys), m_view.GetArchiveFileTable()->GetRecordCount());
}

// One row per (stored record, message, command): the record afterwards.
TEST_F(CommonViewAfilesTest, HandleArchiveFileCommands) {
    struct Stored {
        uint32_t flags;
        uint16_t idxFlags;
        uint64_t validOffset;
    };
    struct Case {
        const char* name;
        std::optional<Stored> stored;  // created at 9, image 1
        uint32_t msgFlags;
        std::optional<uint64_t> msgOffset;
        Indexing::IdxCmdType command;
        uint32_t wantFlags;
        uint64_t wantOffset;
        uint16_t wantIdxFlags;
        uint64_t wantCreated;
    };
    const uint16_t U = AfileIdxFlag::UNCONFIRMED;
    // Traces: an insert without an offset sets 0x4000 (0x2 becomes 0x4002) unless no offset is
    // expected. A smaller offset writes nothing. A larger offset stores 50, clears 0x4000 and
    // UNCONFIRMED, and keeps the stored flags and creation time. Replace turns 0x61E2 with message
    // 0x10 into 0x40F0, keeping 0x40E0 and taking the message's creation time. Merge ORs: 0x2002 |
    // 0x10 = 0x2012.
    const std::vector<Case> cases = {
        {"insert without offset", std::nullopt, 0x2, std::nullopt, Indexing::IDX_CMD_NONE, 0x4002, 0, 0, 77},
        {"insert without offset, none expected", std::nullopt, 0x2, std::nullopt,
         Indexing::IDX_CMD_AFILE_NO_OFFSET_EXPECTED, 0x2, 0, 0, 77},
        {"insert with offset", std::nullopt, 0x2, 64, Indexing::IDX_CMD_NONE, 0x2, 64, 0, 77},
        {"smaller offset: nothing written", Stored{0x2, U, 100}, 0x10, 50, Indexing::IDX_CMD_NONE, 0x2, 100, U, 9},
        {"larger offset raises and clears no-offset", Stored{0x4002, U, 0}, 0x10, 50, Indexing::IDX_CMD_NONE, 0x2, 50,
         0, 9},
        {"command 4 clears no-offset", Stored{0x4002, 0, 0}, 0, std::nullopt,
         Indexing::IDX_CMD_AFILE_NO_OFFSET_EXPECTED, 0x2, 0, 0, 9},
        {"command 3 replaces, keeps host state bits", Stored{0x61E2, U, 10}, 0x10, std::nullopt,
         Indexing::IDX_CMD_AFILE_REPLACE, 0x40F0, 10, 0, 77},
        {"command 3 with an offset clears no-offset", Stored{0x4000, 0, 0}, 0x2, 8, Indexing::IDX_CMD_AFILE_REPLACE,
         0x2, 8, 0, 77},
        {"command 7 merges", Stored{0x2002, U, 10}, 0x10, std::nullopt, Indexing::IDX_CMD_AFILE_MERGE_FLAGS, 0x2012,
         10, 0, 9},
    };
    uint32_t number = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new number per case keeps each case's record apart from the others.
        ++number;
        if (c.stored) {
            // The new record takes the id after the highest one seen so far, created at 9 under
            // image 1.
            AddAfile({m_lastAfile + 1, number, 1, 1, c.stored->flags, c.stored->idxFlags, c.stored->validOffset, 9});
        }
        const uint64_t records = m_view.GetArchiveFileTable()->GetRecordCount();
        Indexing::IdxAfileInfo info = Info(number, 1, c.msgFlags, c.msgOffset);
        CKoError err = m_view.HandleArchiveFile(1, &info, c.command);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        uint32_t id = 0;
        ASSERT_FALSE(m_view.GetAfileId(number, 1, id).IsError());
        AfileRow row = Afile(id);
        EXPECT_EQ(c.wantFlags, row.flags);
        EXPECT_EQ(c.wantOffset, row.validOffset);
        EXPECT_EQ(c.wantIdxFlags, row.idxFlags);
        EXPECT_EQ(c.wantCreated, row.creationTime);
        EXPECT_EQ(1u, row.imageId);
        // The table grows by one only in the cases without a stored record.
        EXPECT_EQ(records + (c.stored ? 0 : 1), m_view.GetArchiveFileTable()->GetRecordCount());
        m_lastAfile = std::max(m_lastAfile, id);
    }
}

TEST_F(CommonViewAfilesTest, InsertThatMeetsATakenIdIsAnError) {
    // A cache whose counter lags behind the table: the drawn id is taken.
    AddAfile({1, 600, 1, 1});
    // Setting the cache's last id to 0 makes the next drawn id 1, which the record for 600 already
    // holds, so the insert must fail rather than overwrite it.
    Cache().SetLastAfileId(0);
    Indexing::IdxAfileInfo info = Info(601, 1, 0, 10);
    CKoError err = m_view.HandleArchiveFile(1, &info, Indexing::IDX_CMD_NONE);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
    uint32_t id = 0;
    // The counter is reset again so that the create also draws the taken id 1.
    Cache().SetLastAfileId(0);
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.GetOrCreateAfileId(602, 1, 1, id).GetErrNo());
    EXPECT_EQ(1u, m_view.GetArchiveFileTable()->GetRecordCount());

    // A read-only view refuses updates to existing records, and a null message is refused too;
    // both give kInvalidArgument.
    ReopenReadOnly();
    Indexing::IdxAfileInfo update = Info(600, 1, 0, 99);
    err = m_view.HandleArchiveFile(1, &update, Indexing::IDX_CMD_NONE);
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.HandleArchiveFile(1, nullptr, Indexing::IDX_CMD_NONE).GetErrNo());
}

TEST_F(CommonViewAfilesTest, StateListForAging) {
    Indexing::AfileTobackupSetGUID request;
    ASSERT_FALSE(m_view.GetAfileNumList(&request).IsError());
    EXPECT_EQ(0, request.afiles_size());
    // A null request is rejected, while an empty table answers with an empty list.
    EXPECT_EQ(ErrorCode::kInvalidArgument, m_view.GetAfileNumList(nullptr).GetErrNo());

    AddImage({1, 1, 1, 0x2, 0x4});
    AddImage({2, 2, 1, 0x2, 0x2});  // still being played back
    // The 64-bit number is reported as 0x11, so only its low 32 bits reach the list.
    AddAfile({1, 0x100000011ull, 3, 1, AfileFlag::INVALID | AfileFlag::AGED});
    AddAfile({2, 12, 3, 1, AfileFlag::AGED});
    AddAfile({3, 13, 3, 2});
    AddAfile({4, 14, 3, 1});
    // Entries already in the request stay at the front, so the four new ones are read from index
    // 1.
    request.add_afiles()->set_status(9);  // entries already there stay
    ASSERT_FALSE(m_view.GetAfileNumList(&request).IsError());
    ASSERT_EQ(5, request.afiles_size());
    // Status per record: INVALID with AGED gives 0, AGED alone gives 2, a record of the image
    // still being played back gives 0, and a plain one gives 1.
    const int want[][3] = {{3, 0x11, 0}, {3, 12, 2}, {3, 13, 0}, {3, 14, 1}};
    for (int i = 0; i < 4; ++i) {
        const Indexing::AgedAfile& e = request.afiles(i + 1);
        EXPECT_EQ(want[i][0], e.realm_set_number());
        EXPECT_EQ(want[i][1], e.afile_number());
        EXPECT_EQ(want[i][2], e.status());
    }
}

TEST_F(CommonViewAfilesTest, FiltersOfOneJob) {
    AfileFilter filter;
    // With no archive-file records, both filter calls report kNotFound.
    EXPECT_EQ(ErrorCode::kNotFound, m_view.GetAfileFilterForImage(1, filter).GetErrNo());
    std::vector<uint64_t> numbers;
    EXPECT_EQ(ErrorCode::kNotFound, m_view.GetAfileFilterFromValidAfiles(1, 1, numbers, filter).GetErrNo());

    AddAfile({1, 101, 1, 1});
    AddAfile({2, 102, 1, 1, AfileFlag::INVALID});
    AddAfile({3, 103, 1, 1, 0, AfileIdxFlag::PRUNE_MARK});
    AddAfile({4, 104, 1, 2});
    AddAfile({6, 106, 1, 1});
    ASSERT_FALSE(m_view.GetAfileFilterForImage(1, filter).IsError());
    // Only ids 1 and 6 pass: 2 is invalid, 3 is prune-marked and 4 belongs to image 2. The bitmap
    // size is the highest id plus one, 6 + 1 = 7.
    EXPECT_EQ(7u, filter.validAfiles.getMaxSize());
    EXPECT_EQ("1,6", filter.validAfiles.getValidIds(','));
    // Once records exist, an image with none gives an empty filter rather than an error, and the
    // size stays 7.
    ASSERT_FALSE(m_view.GetAfileFilterForImage(9, filter).IsError());
    EXPECT_EQ(0u, filter.validAfiles.getCount());
    EXPECT_EQ(7u, filter.validAfiles.getMaxSize());

    struct Case {
        const char* name;
        std::vector<uint64_t> numbers;
        uint32_t realmSet;
        int code;
        const char* ids;
    } const cases[] = {
        {"empty list", {}, 1, 0, ""},
        {"named ones, unknown skipped", {106, 999, 101}, 1, 0, "1,6"},
        {"other realm set counts as unknown", {101}, 2, 0, ""},
        {"another job's", {101, 104}, 1, ErrorCode::kGeneralFailure, "1"},
        {"invalid", {102}, 1, ErrorCode::kGeneralFailure, ""},
        {"prune-marked", {103}, 1, ErrorCode::kGeneralFailure, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is copied so each call gets its own vector built from the case's numbers.
        std::vector<uint64_t> list = c.numbers;
        CKoError err = m_view.GetAfileFilterFromValidAfiles(1, c.realmSet, list, filter);
        EXPECT_EQ(c.code, err.GetErrNo()) << err.AsString();
        EXPECT_EQ(c.ids, filter.validAfiles.getValidIds(','));
    }
}

TEST_F(CommonViewAfilesTest, LatestCycleAndImageInfo) {
    // Application 0x11: full at 100, incremental at 200, invalid at 300.
    AddImage({1, 1, 1, 0x2, 0x4, 100, 0, 0x11});
    AddImage({2, 2, 1, 0x4, 0x4, 200, 0, 0x11});
    AddImage({3, 3, 1, 0x4, 0x5, 300, 0, 0x11});
    AddImage({4, 4, 1, 0x2, 0x4, 50, 0, 0x11});  // the cycle before
    // Application 0x22: no full image, one of Type 0x1.
    AddImage({5, 5, 1, 0x4, 0x4, 10, 0, 0x22});
    AddImage({6, 6, 1, 0x5, 0x4, 20, 0, 0x22});
    // Each image i gets archive file i; file 7 is invalid and must never be selected.
    for (uint32_t i = 1; i <= 6; ++i) AddAfile({i, 100 + i, 1, i});
    AddAfile({7, 107, 1, 2, AfileFlag::INVALID});

    std::set<uint32_t> ids = {99};
    ASSERT_FALSE(m_view.GetLatestCycleAfileId(0, ids, false).IsError());
    // Results are added to the set, so 99 stays. For 0x11 the latest cycle is the full image at
    // 100 and the incremental at 200 (files 1 and 2): image 3 is invalid and image 4 came before.
    // For 0x22, which has no full image, files 5 and 6 are both chosen.
    EXPECT_EQ((std::set<uint32_t>{1, 2, 5, 6, 99}), ids);
    ids.clear();
    ASSERT_FALSE(m_view.GetLatestCycleAfileId(0, ids, true).IsError());
    // With the flag set, the file of the Type 0x5 image (6) is left out.
    EXPECT_EQ((std::set<uint32_t>{1, 2, 5}), ids);
    // The given image counts as the newest of its application.
    ids.clear();
    ASSERT_FALSE(m_view.GetLatestCycleAfileId(4, ids, true).IsError());
    // Given image 4, the cycle for 0x11 ends there, so only its file 4 is chosen, plus file 5 from
    // 0x22.
    EXPECT_EQ((std::set<uint32_t>{4, 5}), ids);

    int image = -1, type = -1, start = -1;
    m_view.GetImageInfoForAFileId(2, image, type, start);
    EXPECT_EQ(2, image);
    EXPECT_EQ(0x4, type);
    EXPECT_EQ(200, start);
    // An unknown id sets all three outputs to 0 instead of leaving the old values.
    m_view.GetImageInfoForAFileId(42, image, type, start);
    EXPECT_EQ(0, image);
    EXPECT_EQ(0, type);
    EXPECT_EQ(0, start);
}

}  // namespace
}  // namespace I2
