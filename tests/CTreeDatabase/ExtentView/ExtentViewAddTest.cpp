// Extent ingestion and live updates: the row, metadata, accelerator terms
// and extent bits an item gives; the refusals that draw no record id; the
// flag and metadata updates of rows in a backup-time window.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "CTreeDatabase/ExtentView/ExtentViewTestUtil.h"
#include "tables/TableTestUtil.h"

namespace I2 {
namespace {

using I2::Test::AFILE_OTHER;
using I2::Test::AFILE_VALID;
using I2::Test::ExtentSpec;
using I2::Test::ExtentViewFixture;
using I2::Test::Row;

// 32 hexadecimal digits, the only length the add accepts. It is stored as the 16 bytes they spell.
const char kDigestText[] = "00112233445566778899AABBCCDDEEFF";

class ExtentAddTest : public ExtentViewFixture {
protected:
    // Flushes first, because accelerator terms are compared only after a flush. A flush failure is
    // recorded but the read still goes ahead.
    std::vector<uint64_t> Terms(uint64_t term) {
        EXPECT_FALSE(Cache().FlushAccelerators().IsError());
        return I2::Test::TermIds(*Cache().GetExtentTypeAccelerator(), term);
    }
    // Takes the item by value so that tests can pass a freshly built one. AddExtentNode works on
    // this copy.
    CKoError AddItem(Indexing::IdxItem item) { return m_view.AddExtentNode(&item); }
};

TEST_F(ExtentAddTest, ItemFieldsGiveRowMetadataAndTerms) {
    IdxMetadata::IdxMetaData withText;
    withText.mutable_extent_metadata()->set_metadata_text("blob");
    withText.mutable_file_identity()->set_file_id(12);
    IdxMetadata::IdxMetaData withoutText;
    withoutText.mutable_extent_metadata()->set_extent_marker(true);
    IdxMetadata::IdxMetaData without17;
    without17.mutable_file_identity()->set_file_id(12);

    const struct {
        const char* name;
        uint32_t typeBits;
        const IdxMetadata::IdxMetaData* metadata;
        uint16_t flags;
    } cases[] = {
        {"type bits 0", 0, nullptr, 0},
        {"type bit 0", 1, nullptr, 0x1},
        {"type bit 1", 2, nullptr, 0x2},
        {"type bits 0 and 1, other bits ignored", 0xFF, nullptr, 0x3},
        {"metadata text: the whole message is stored", 3, &withText, 0x8003},
        {"extent metadata without the text", 1, &withoutText, 0x1},
        {"metadata without extent metadata", 0, &without17, 0},
    };
    std::vector<uint64_t> term1, term2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses extent id 9 at time 500, so the cases differ only in type bits and
        // metadata.
        Indexing::IdxItem item = I2::Test::MakeItem(ExtentSpec{.extentId = 9, .backupTime = 500, .typeBits = c.typeBits});
        if (c.metadata != nullptr) *item.mutable_metadata() = *c.metadata;
        // The record id a successful add is expected to draw is one past the last one handed out.
        const uint64_t id = Cache().GetLastExtentRecId() + 1;
        CKoError err = m_view.AddExtentNode(&item);
        ASSERT_FALSE(err.IsError()) << err.AsString();
        const std::optional<Row> row = RowOf(id);
        ASSERT_TRUE(row.has_value());
        // The expected flags keep only type bits 0 and 1 (0xFF becomes 0x3), and add 0x8000 only
        // when the metadata carries text.
        EXPECT_EQ((Row{id, c.flags, 9, 500, AFILE_VALID, 10}), *row);
        const auto stored = I2::Test::StoredMetadata(*m_view.GetMetaDataTable(), id);
        // A metadata row exists exactly when bit 15 is set, and it holds the whole message, file
        // identity included.
        EXPECT_EQ((c.flags & 0x8000) != 0, stored.has_value());
        if (stored) {
            EXPECT_EQ(c.metadata->SerializeAsString(), stored->SerializeAsString());
        }
        // Gathers the ids whose flags carry bit 0 or bit 1, in insertion order, to match against
        // the type-1 and type-2 terms.
        if (c.flags & 1) term1.push_back(id);
        if (c.flags & 2) term2.push_back(id);
    }
    // Exactly the typed record ids, after a flush.
    EXPECT_EQ(term1, Terms(1));
    EXPECT_EQ(term2, Terms(2));
}

TEST_F(ExtentAddTest, OptionalFieldsAndDigest) {
    // Fields 5 to 7 absent.
    Indexing::IdxItem bare;
    // Only the extent id and the archive file number are set: no backup time, CRC or digest.
    bare.mutable_extent()->set_extent_id(3);
    bare.mutable_extent()->set_afile_number(I2::Test::AfileNumber(AFILE_VALID));
    ASSERT_FALSE(m_view.AddExtentNode(&bare).IsError());
    const uint64_t withDigest = Add(ExtentSpec{.crc = 0xC0FFEEu, .digest = kDigestText});

    ExtentTableCursor c = m_view.GetExtentTable()->SearchById(1, TTableEqual);
    ASSERT_TRUE(c.IsOK());
    // An absent backup time reads back as all ones, and an absent CRC and digest as zeros.
    EXPECT_EQ(~uint64_t(0), c.GetBackupTime());
    EXPECT_EQ(0u, c.GetCRC());
    uint64_t length = 0;
    EXPECT_EQ(std::string(16, '\0'), std::string(c.GetExtentCRC(length), 16));
    c = m_view.GetExtentTable()->SearchById(withDigest, TTableEqual);
    ASSERT_TRUE(c.IsOK());
    EXPECT_EQ(0xC0FFEEu, c.GetCRC());
    // The digest is kept as raw bytes and reads back in lowercase hex, whatever case it was given
    // in.
    EXPECT_EQ(I2::Test::Hex(c.GetExtentCRC(length), 16), "00112233445566778899aabbccddeeff");
}

TEST_F(ExtentAddTest, RefusalsDrawNoRecordId) {
    // A default-built job information, which the cases expect to be taken as not a backup.
    IndexingJobInfo notABackup;
    const struct {
        const char* name;
        std::function<void(Indexing::IdxItem&)> change;
        std::function<void()> before;
        int code;
        const char* messagePart;
    } cases[] = {
        {"item without an extent", [](Indexing::IdxItem& item) { item.clear_extent(); }, nullptr,
         ErrorCode::kInvalidArgument, "no extent"},
        {"digest of 31 digits",
         [](Indexing::IdxItem& item) { item.mutable_extent()->set_digest(std::string(kDigestText, 31)); }, nullptr,
         ErrorCode::kInvalidArgument, "not 32 hexadecimal digits"},
        {"digest with a non-digit",
         [](Indexing::IdxItem& item) { item.mutable_extent()->set_digest("g0112233445566778899aabbccddeeff"); },
         nullptr, ErrorCode::kInvalidArgument, "not 32 hexadecimal digits"},
        {"archive file the job view does not know",
         [](Indexing::IdxItem& item) { item.mutable_extent()->set_afile_number(999); }, nullptr,
         ErrorCode::kInvalidArgument, "Failed to find archive file number[999], realmset number [7]"},
        {"archive file of another realm set", nullptr, [this] { m_job.SetRealmSetNumber(8); },
         ErrorCode::kInvalidArgument, "Failed to find archive file number"},
        {"no job information", nullptr, [this] { m_view.SetJobInfo(nullptr); }, ErrorCode::kInvalidArgument,
         "no backup job information"},
        {"job information of a job that is not a backup", nullptr, [&] { m_view.SetJobInfo(&notABackup); },
         ErrorCode::kInvalidArgument, "no backup job information"},
        {"no job view", nullptr, [this] { m_view.SetCommonView(nullptr); }, ErrorCode::kInvalidArgument,
         "no job view"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Indexing::IdxItem item = I2::Test::MakeItem(ExtentSpec{.typeBits = 1, .metadataText = "m"});
        // A case either changes the item or changes the view's state before the add, never both.
        if (c.change) c.change(item);
        if (c.before) c.before();
        CKoError err = m_view.AddExtentNode(&item);
        EXPECT_EQ(c.code, err.GetErrNo()) << err.AsString();
        EXPECT_NE(std::string::npos, err.GetMessage().find(c.messagePart)) << err.GetMessage();
        // Each refusal happens before a record id is drawn, so the counter stays at 0 across every
        // case.
        EXPECT_EQ(0u, Cache().GetLastExtentRecId());
        // Puts back the realm set, the job information and the job view so that the next case
        // starts from the fixture's state.
        m_job.SetRealmSetNumber(I2::Test::kRealmSet);
        m_view.SetJobInfo(&m_job);
        m_view.SetCommonView(&m_common);
    }
    EXPECT_TRUE(I2::Test::AllRows(*m_view.GetExtentTable()).empty());
    EXPECT_TRUE(I2::Test::StoredMetadata(*m_view.GetMetaDataTable(), 1) == std::nullopt);
    uint64_t component = 0;
    // No refusal recorded a first extent id for the component named "comp". Only the successful
    // add below does, with id 1.
    EXPECT_FALSE(m_job.GetFirstExtentIdForComponent("comp", component));
    // The next add gets the first id.
    EXPECT_EQ(1u, Add(ExtentSpec{}));
    EXPECT_TRUE(m_job.GetFirstExtentIdForComponent("comp", component));
    EXPECT_EQ(1u, component);
}

TEST_F(ExtentAddTest, CollidingRecordIdIsAnErrorAndFilesNoTerm) {
    const uint64_t first = Add(ExtentSpec{.extentId = 1, .typeBits = 1});
    // Winds the counter back so that the next add draws an id that is already taken.
    Cache().SetLastExtentRecId(first - 1);  // the counter hands `first` out again
    CKoError err = AddItem(I2::Test::MakeItem(ExtentSpec{.extentId = 2, .typeBits = 2}));
    EXPECT_EQ(ErrorCode::kInvalidArgument, err.GetErrNo());
    // The text is matched as it stands, double space included.
    EXPECT_NE(std::string::npos, err.GetMessage().find("Failed to add extent id [2]  retCode [2] into the db"))
        << err.GetMessage();
    // The clash leaves the first row as it was and adds no type-2 term.
    EXPECT_EQ((Row{first, 0x1, 1, 100, AFILE_VALID, 10}), *RowOf(first));
    EXPECT_EQ(std::vector<uint64_t>{first}, Terms(1));
    EXPECT_TRUE(Terms(2).empty());
}

TEST_F(ExtentAddTest, ExtentBitsOnlyInValidationMode1) {
    for (uint32_t mode : {0u, 1u, 2u}) {
        SCOPED_TRACE(mode);
        m_job.SetExtentValidationMode(mode);
        Add(ExtentSpec{.extentId = 100 + mode, .afileId = AFILE_OTHER});
        // Only mode 1 sets the validator's bit for the archive file and extent id; modes 0 and 2
        // leave it clear.
        EXPECT_EQ(mode == 1, Cache().GetExtentValidator()->IsExtentBitSet(AFILE_OTHER, 100 + mode));
    }
}

// Rows of extent id 9 backed up at 100, 200 and 300, one of extent id 8 at
// 200, and two of extent id 9 past 2^32 seconds.
class LiveUpdateTest : public ExtentAddTest {
protected:
    // Times at and beyond 2^32 check that windows compare full 64-bit times.
    static constexpr uint64_t kFar = uint64_t(1) << 32;

    void SetUp() override {
        ExtentAddTest::SetUp();
        // m_rows holds the record ids in the order of their times.
        for (uint64_t time : {100u, 200u, 300u}) m_rows.push_back(Add(ExtentSpec{.extentId = 9, .backupTime = time}));
        m_other = Add(ExtentSpec{.extentId = 8, .backupTime = 200});
        m_far5 = Add(ExtentSpec{.extentId = 10, .backupTime = kFar + 5});
        m_far10 = Add(ExtentSpec{.extentId = 10, .backupTime = kFar + 10});
    }

    // One extent entry carries every id and its own window. With no bit, the request resets the
    // live-update bits.
    CKoError FlagUpdate(std::vector<uint32_t> extentIds, std::optional<uint32_t> bit, uint64_t start, uint64_t end) {
        Indexing::IdxLiveUpdateReq request;
        request.set_kind(Indexing::LIVE_UPDATE_EXTENT_FLAGS);
        Indexing::IdxLiveUpdateExtent* entry = request.add_extents();
        for (uint32_t id : extentIds) entry->add_extent_ids(id);
        if (bit) entry->set_flag_bit(*bit);
        entry->set_window_start(start);
        entry->set_window_end(end);
        return m_view.DoLiveUpdate(&request);
    }
    // Unlike the flag kind, the metadata kind takes its window on the request itself.
    CKoError MetadataUpdate(uint32_t extentId, const std::string& text, uint64_t start, uint64_t end) {
        Indexing::IdxLiveUpdateReq request;
        request.set_kind(Indexing::LIVE_UPDATE_EXTENT_METADATA);
        request.set_window_start(start);
        request.set_window_end(end);
        Indexing::IdxLiveUpdateExtentMetaData* entry = request.add_extent_metadata();
        entry->set_extent_id(extentId);
        entry->set_metadata_text(text);
        return m_view.DoLiveUpdate(&request);
    }
    uint16_t Flags(uint64_t recordId) { return RowOf(recordId)->flags; }
    std::string Text(uint64_t recordId) {
        auto stored = I2::Test::StoredMetadata(*m_view.GetMetaDataTable(), recordId);
        return stored ? stored->extent_metadata().metadata_text() : "<none>";
    }

    std::vector<uint64_t> m_rows;  // times 100, 200, 300
    uint64_t m_other = 0, m_far5 = 0, m_far10 = 0;
};

TEST_F(LiveUpdateTest, FlagWindowsPickTheNewestRowInside) {
    const struct {
        const char* name;
        uint32_t extentId;
        uint64_t start, end;
        // Windows include both ends: [100, 100] picks the row at 100. Of the rows inside a window,
        // only the newest changes, so [150, 350] picks 300 and leaves 200 alone. A window of 5 to
        // 10 does not match 2^32 + 5 or 2^32 + 10.
        int updated;  // index into the candidates below, -1 for none
    } cases[] = {
        {"window [150, 350]", 9, 150, 350, 2},
        {"window [100, 100]", 9, 100, 100, 0},
        {"window [0, max]", 9, 0, ~uint64_t(0), 2},
        {"window between the rows", 9, 201, 299, -1},
        {"window past 2^32", 10, kFar + 6, kFar + 100, 4},
        {"window of the low 32 bits of times past 2^32", 10, 5, 10, -1},
        {"extent id without rows", 11, 0, ~uint64_t(0), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint64_t> candidates = {m_rows[0], m_rows[1], m_rows[2], m_far5, m_far10};
        std::vector<uint16_t> before;
        for (uint64_t id : candidates) before.push_back(Flags(id));
        ASSERT_FALSE(FlagUpdate({c.extentId}, 5, c.start, c.end).IsError());
        for (size_t i = 0; i < candidates.size(); ++i) {
            // Flag bit 5 is 0x20. Every other row must keep the flags it had before the update.
            const uint16_t expected = int(i) == c.updated ? uint16_t(before[i] | 0x20) : before[i];
            EXPECT_EQ(expected, Flags(candidates[i])) << "row " << i;
        }
        EXPECT_EQ(0u, Flags(m_other));
        // A reset over the whole range for both extent ids clears bit 5 before the next case.
        ASSERT_FALSE(FlagUpdate({9, 10}, std::nullopt, 0, ~uint64_t(0)).IsError());  // back to 0
    }
}

TEST_F(LiveUpdateTest, SetAndResetKeepTypeAndMetadataBits) {
    const uint64_t id = Add(ExtentSpec{.extentId = 20, .backupTime = 50, .typeBits = 1, .metadataText = "m"});
    // 0x8001: bit 15 for the stored metadata and bit 0 for type bit 0.
    ASSERT_EQ(0x8001, Flags(id));
    // The type-2 term appears only once a live update sets bit 1.
    ASSERT_FALSE(FlagUpdate({20}, 4, 0, 100).IsError());
    EXPECT_EQ(0x8011, Flags(id));
    // Setting bit 1 gives 0x8013 and also files the record under the type-2 term.
    ASSERT_FALSE(FlagUpdate({20}, 1, 0, 100).IsError());
    EXPECT_EQ(0x8013, Flags(id));
    EXPECT_EQ(std::vector<uint64_t>{id}, Terms(2));
    // 16 is past the 16-bit flags, so the update succeeds and changes nothing.
    ASSERT_FALSE(FlagUpdate({20}, 16, 0, 100).IsError());  // no such bit
    EXPECT_EQ(0x8013, Flags(id));
    // A reset takes only the live-update bits; the terms stay.
    ASSERT_FALSE(FlagUpdate({20}, std::nullopt, 0, 100).IsError());
    // 0x8013 becomes 0x8003: bit 4 goes, while bits 0, 1 and 15 stay, including bit 1 although a
    // live update set it.
    EXPECT_EQ(0x8003, Flags(id));
    EXPECT_EQ(std::vector<uint64_t>{id}, Terms(1));
    EXPECT_EQ(std::vector<uint64_t>{id}, Terms(2));
    EXPECT_EQ("m", Text(id));
}

TEST_F(LiveUpdateTest, MetadataAddReplaceAndUnmarkedRow) {
    // Add: the newest row in the window gets a row and bit 15.
    ASSERT_FALSE(MetadataUpdate(9, "first", 150, 350).IsError());
    EXPECT_EQ("first", Text(m_rows[2]));
    // The row at 300 had flags 0 and now has only bit 15. The row at 200, inside the same window,
    // gets no metadata.
    EXPECT_EQ(0x8000, Flags(m_rows[2]));
    EXPECT_EQ("<none>", Text(m_rows[1]));
    // Replace: the text changes, the rest of the stored message stays.
    const uint64_t rich = Add(ExtentSpec{.extentId = 21, .backupTime = 50, .metadataText = "item"});
    Indexing::IdxItem item = I2::Test::MakeItem(ExtentSpec{.extentId = 22, .backupTime = 50, .metadataText = "item"});
    item.mutable_metadata()->mutable_file_identity()->set_file_id(77);
    ASSERT_FALSE(AddItem(item).IsError());
    // Adding through AddItem returns no id, so the id is read back from the counter.
    const uint64_t withIdentity = Cache().GetLastExtentRecId();
    // The window [0, 100] holds extent 22's row at time 50. Extent 21 is a different id, so its
    // text stays "item".
    ASSERT_FALSE(MetadataUpdate(22, "second", 0, 100).IsError());
    auto stored = I2::Test::StoredMetadata(*m_view.GetMetaDataTable(), withIdentity);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ("second", stored->extent_metadata().metadata_text());
    EXPECT_EQ(77, stored->file_identity().file_id());
    EXPECT_EQ("item", Text(rich));
    // A row whose mark was lost while its metadata row stayed.
    ExtentTableCursor c = m_view.GetExtentTable()->SearchById(rich, TTableEqual);
    // Clears bit 15 while the metadata row stays. The update below must still replace the text and
    // set the bit again.
    c.SetFlags(0);
    ASSERT_EQ(0, c.UpdateRecord());
    ASSERT_FALSE(MetadataUpdate(21, "third", 0, 100).IsError());
    EXPECT_EQ("third", Text(rich));
    EXPECT_EQ(0x8000, Flags(rich));
    // Outside every row's window nothing changes.
    ASSERT_FALSE(MetadataUpdate(21, "fourth", 51, 100).IsError());
    EXPECT_EQ("third", Text(rich));
}

TEST_F(LiveUpdateTest, OtherKindsChangeNothing) {
    const auto before = I2::Test::AllRows(*m_view.GetExtentTable());
    // Each request carries both a flag entry and a metadata entry, yet for these kinds the test
    // expects success with no row or metadata changed.
    for (uint32_t kind : {0u, 5u, 8u}) {
        Indexing::IdxLiveUpdateReq request;
        request.set_kind(kind);
        Indexing::IdxLiveUpdateExtent* entry = request.add_extents();
        entry->add_extent_ids(9);
        entry->set_flag_bit(3);
        entry->set_window_end(~uint64_t(0));
        Indexing::IdxLiveUpdateExtentMetaData* meta = request.add_extent_metadata();
        meta->set_extent_id(9);
        meta->set_metadata_text("x");
        request.set_window_end(~uint64_t(0));
        EXPECT_FALSE(m_view.DoLiveUpdate(&request).IsError()) << kind;
    }
    EXPECT_EQ(before, I2::Test::AllRows(*m_view.GetExtentTable()));
    EXPECT_EQ("<none>", Text(m_rows[2]));
}

TEST_F(LiveUpdateTest, UnreadableRowIsAnErrorNotAMiss) {
    Add(ExtentSpec{.extentId = 30, .backupTime = 50, .digest = kDigestText});
    // The table is closed so that its data file can be altered on disk, then reopened for writing.
    ASSERT_EQ(0, m_view.GetExtentTable()->Close());
    const std::string digest("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
    // Locates the stored record by its 16 digest bytes in the data file and damages it there.
    I2::Test::CutRecord(ViewPath() + "/ExtentTable.dat", digest, 44);
    ASSERT_EQ(0, m_view.GetExtentTable()->Open(ViewPath() + "/ExtentTable", TTableAccessWrite));
    // Both update kinds must report the damaged record, not pass over it as though no row matched.
    EXPECT_EQ(ErrorCode::kDamagedRecord, FlagUpdate({30}, 2, 0, 100).GetErrNo());
    EXPECT_EQ(ErrorCode::kDamagedRecord, MetadataUpdate(30, "x", 0, 100).GetErrNo());
}

}  // namespace
}  // namespace I2
