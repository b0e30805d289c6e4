#pragma once
// An extent view beside a job view in one database directory, with archive
// files in every state the extent view tells apart, a backup job, and
// helpers that build items and requests through the generated messages and
// read rows, metadata and accelerator terms back.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "CTreeDatabase/ExtentView/ExtentView.h"
#include "CTreeDatabase/ResultSet.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/msg/XRMessageBase.h"
#include "support/TestSupport.h"

namespace I2::Test {

constexpr uint32_t kRealmSet = 7;

// The archive files of the fixture: id, number (in realm set 7), state.
enum : uint32_t {
    AFILE_VALID = 1,          // number 100, valid offset 1000
    AFILE_INVALID = 2,        // number 101, Flags bit 13
    AFILE_NO_OFFSET = 3,      // number 102, Flags bit 14
    AFILE_PRUNE_MARKED = 4,   // number 103, IdxFlags prune mark
    AFILE_OTHER = 5,          // number 104, valid offset 5000
};
inline uint64_t AfileNumber(uint32_t afileId) { return 99 + afileId; }

struct ExtentSpec {
    uint32_t extentId = 1;
    uint32_t afileId = AFILE_VALID;
    uint64_t backupTime = 100;
    uint32_t typeBits = 0;
    uint64_t offset = 10;
    uint32_t size = 4096;
    std::optional<uint32_t> crc = std::nullopt;
    std::optional<std::string> digest = std::nullopt;
    std::optional<std::string> metadataText = std::nullopt;  // field 17, field 69
};

inline Indexing::IdxItem MakeItem(const ExtentSpec& s) {
    Indexing::IdxItem item;
    Indexing::ExtentItem* e = item.mutable_extent();
    e->set_extent_id(s.extentId);
    e->set_extent_size(s.size);
    e->set_afile_number(AfileNumber(s.afileId));
    e->set_offset(s.offset);
    e->set_backup_time(s.backupTime);
    e->set_type_bits(s.typeBits);
    if (s.crc) e->set_crc(*s.crc);
    if (s.digest) e->set_digest(*s.digest);
    if (s.metadataText) item.mutable_metadata()->mutable_extent_metadata()->set_metadata_text(*s.metadataText);
    return item;
}

// The ids of a result set, ascending.
inline std::vector<uint64_t> Ids(const ResultSet& set) {
    std::vector<uint64_t> ids;
    EXPECT_FALSE(set.ForEachId([&](uint64_t id) {
                        ids.push_back(id);
                        return true;
                    })
                     .IsError());
    return ids;
}

// The ids an accelerator files under a term, from its files and its cache.
inline std::vector<uint64_t> TermIds(SearchAccelerator& accelerator, uint64_t term) {
    ResultSet found;
    EXPECT_FALSE(accelerator.Search(term, found).IsError());
    return Ids(found);
}

struct Row {
    uint64_t id = 0;
    uint16_t flags = 0;
    uint32_t extentId = 0;
    uint64_t backupTime = 0;  // as the host gave it
    uint32_t afileId = 0;
    uint64_t offset = 0;
    bool operator==(const Row&) const = default;
};

inline std::vector<Row> AllRows(ExtentTable& table) {
    std::vector<Row> rows;
    ExtentTableCursor c = table.ScanById(TCursorForward);
    for (; c.IsOK(); c++) {
        rows.push_back(Row{c.GetId(), c.GetFlags(), c.GetExtentId(), ~c.GetBackupTime(), c.GetAfileId(), c.GetOffset()});
    }
    EXPECT_EQ(uint32_t(TTableNoRecord), c.GetErrorCode());
    return rows;
}

// The stored metadata message of a record id; nullopt when there is none.
inline std::optional<IdxMetadata::IdxMetaData> StoredMetadata(MetaDataTable& table, uint64_t recordId) {
    MetaDataTableCursor c = table.SearchByVersionId(recordId, TTableEqual);
    if (!c.IsOK()) return std::nullopt;
    uint64_t length = 0;
    const char* value = c.GetValue(length);
    IdxMetadata::IdxMetaData message;
    EXPECT_FALSE(UnserializeBinary(message, value, length).IsError());
    return message;
}

class ExtentViewFixture : public ::testing::Test {
protected:
    void SetUp() override {
        DbViewProps settings;
        ASSERT_FALSE(m_common.Create(m_dir.file("db/common"), settings).IsError());
        AddImage(1, 0x2, 100, 0xA1);
        AddAfile(AFILE_VALID, 1, 0, 0, 1000);
        AddAfile(AFILE_INVALID, 1, AfileFlag::INVALID, 0, 1000);
        AddAfile(AFILE_NO_OFFSET, 1, AfileFlag::NO_VALID_OFFSET, 0, 1000);
        AddAfile(AFILE_PRUNE_MARKED, 1, 0, AfileIdxFlag::PRUNE_MARK, 1000);
        AddAfile(AFILE_OTHER, 1, 0, 0, 5000);
        m_job.SetRealmSetNumber(kRealmSet);
        m_view.SetJobInfo(&m_job);
        m_view.SetCommonView(&m_common);
        ASSERT_FALSE(m_view.Create(ViewPath(), settings).IsError());
    }
    void TearDown() override {
        (void)m_view.Close(true);
        (void)m_common.Close(true);
    }

    std::string ViewPath() const { return m_dir.file("db/1_comp"); }
    ExtentViewCache& Cache() { return *static_cast<ExtentViewCache*>(m_view.GetCache()); }

    void AddImage(uint32_t imageId, uint32_t type, uint32_t startTime, unsigned char guid) {
        char appGuid[16];
        memset(appGuid, guid, sizeof appGuid);
        m_common.GetImageTable()->GetWriter()->SetValues(type, ImageFlag::COMMITTED, imageId, 1000 + imageId,
                                                         startTime, startTime + 10, appGuid, kRealmSet);
        ASSERT_EQ(0, m_common.GetImageTable()->AddRecord());
    }
    void AddAfile(uint32_t afileId, uint32_t imageId, uint32_t flags, uint16_t idxFlags, uint64_t validOffset) {
        m_common.GetArchiveFileTable()->GetWriter()->SetValues(idxFlags, afileId, AfileNumber(afileId), validOffset, 0,
                                                               0, kRealmSet, imageId, flags);
        ASSERT_EQ(0, m_common.GetArchiveFileTable()->AddRecord());
    }

    // Adds the extent; its record id, 0 when the add failed.
    uint64_t Add(const ExtentSpec& spec) {
        Indexing::IdxItem item = MakeItem(spec);
        const uint64_t before = Cache().GetLastExtentRecId();
        CKoError err = m_view.AddExtentNode(&item);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return err.IsError() ? 0 : before + 1;
    }

    std::optional<Row> RowOf(uint64_t recordId) {
        ExtentTableCursor c = m_view.GetExtentTable()->SearchById(recordId, TTableEqual);
        if (!c.IsOK()) return std::nullopt;
        return Row{c.GetId(), c.GetFlags(), c.GetExtentId(), ~c.GetBackupTime(), c.GetAfileId(), c.GetOffset()};
    }

    TempDir m_dir;
    CommonView m_common;
    BackupJobInfo m_job;
    ExtentView m_view;
};

}  // namespace I2::Test
