#pragma once
// A structured-object view of either flavour in a temporary directory, linked
// to a job view that holds three jobs with one archive file each, and helpers
// that build the host's items and read rows back. (The job view's test
// helpers come along: GuidText, CutRecord.)
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "CTreeDatabase/CommonView/CommonViewTestUtil.h"
#include "CTreeDatabase/TableView/TableView.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "platform/msg/XRMessageBase.h"
#include "support/TestSupport.h"

namespace I2::Test {

inline constexpr uint32_t kRealmSet = 7;
// Job i (1 to 3) wrote archive file i, whose number is 100 * i.
inline constexpr uint64_t AfileNumber(uint32_t job) { return 100ull * job; }

// What an item says about its version, in either flavour's sub-message.
struct ItemFields {
    uint64_t afileNumber = AfileNumber(1);
    int64_t orderBy = 10;
    std::string guid = GuidText(0xAA);  // extended only; empty: no GUID field
    uint32_t flags = 0;
    int64_t offset = 0;
    int64_t total = 0, modified = 0, deleted = 0, added = 0;  // extended only
    std::string metadata;  // empty: no metadata; else the owner's name in it
};

inline Indexing::IdxItem MakeItem(bool extended, const ItemFields& f) {
    Indexing::IdxItem item;
    if (extended) {
        Indexing::TableVersionItem* v = item.mutable_table_version();
        v->set_flags(f.flags);
        v->set_afile_number(static_cast<int64_t>(f.afileNumber));
        v->set_data_offset(f.offset);
        v->set_order_by(f.orderBy);
        v->set_total_count(f.total);
        v->set_modified_count(f.modified);
        v->set_deleted_count(f.deleted);
        v->set_added_count(f.added);
        if (!f.guid.empty()) v->set_version_guid(f.guid);
    } else {
        Indexing::TableTreeItem* t = item.mutable_tree_item();
        t->set_data_offset(f.offset);
        t->set_flags(f.flags);
        t->set_afile_number(static_cast<int64_t>(f.afileNumber));
        t->set_order_by(f.orderBy);
    }
    if (!f.metadata.empty()) {
        item.mutable_metadata()->mutable_owner()->mutable_owner_and_times()->set_user_name(f.metadata);
    }
    return item;
}

// The fields both flavours' version rows have.
struct Row {
    uint64_t versionId = 0;  // 0: no row
    uint16_t idxFlags = 0;
    uint32_t image = 0, node = 0, parent = 0, name = 0, flags = 0, afile = 0;
    uint64_t offset = 0, orderBy = 0;
};

// Members are public: the tests' tables of cases reach them from lambdas.
class TableViewFixture : public ::testing::TestWithParam<bool> {
public:
    bool Extended() const { return GetParam(); }

    void SetUp() override {
        DbViewProps settings;
        ASSERT_FALSE(m_common.Create(m_dir.file("common"), settings).IsError());
        auto* commonCache = static_cast<CommonViewCache*>(m_common.GetCache());
        for (uint32_t job = 1; job <= 3; ++job) {
            const char appGuid[16] = {};
            m_common.GetImageTable()->GetWriter()->SetValues(0, 0x4, job, 1000 + job, 0, 0, appGuid, kRealmSet);
            ASSERT_EQ(0, m_common.GetImageTable()->AddRecord());
            m_common.GetArchiveFileTable()->GetWriter()->SetValues(0, job, AfileNumber(job), 0, 0, 0, kRealmSet, job,
                                                                    0);
            ASSERT_EQ(0, m_common.GetArchiveFileTable()->AddRecord());
        }
        commonCache->SetLastImageId(3);
        commonCache->SetLastAfileId(3);
        m_job.SetRealmSetNumber(kRealmSet);
        CreateView(m_view, settings);
    }

    void TearDown() override {
        EXPECT_FALSE(m_view.Close(true).IsError());
        EXPECT_FALSE(m_common.Close(true).IsError());
    }

    std::string ViewPath() const { return m_dir.file("table"); }

    void CreateView(TableView& view, DbViewProps& settings) {
        ASSERT_FALSE(view.Create(ViewPath(), settings).IsError());
        Link(view);
    }
    void Link(TableView& view) {
        view.SetCommonView(&m_common);
        view.SetJobInfo(&m_job);
    }
    // Starts over with a new, empty view.
    void ResetView() {
        EXPECT_FALSE(m_view.Close(true).IsError());
        std::filesystem::remove_all(ViewPath());
        DbViewProps settings;
        CreateView(m_view, settings);
    }
    // Closes the view and opens it again in `mode` with a fresh cache.
    void Reopen(DBMODE mode = DBMODE_WRITE, DbViewProps settings = DbViewProps()) {
        EXPECT_FALSE(m_view.Close(true).IsError());
        CKoError err = m_view.Open(ViewPath(), settings, mode, nullptr);
        ASSERT_FALSE(err.IsError()) << err.AsString();
    }

    TableViewCache& Cache() { return *static_cast<TableViewCache*>(m_view.GetCache()); }

    uint32_t NameId(const std::string& name) {
        uint32_t id = 0;
        EXPECT_FALSE(m_view.GenerateBaseNameId(name, id, true).IsError());
        return id;
    }

    VERSIONTYPE Add(uint32_t job, const std::string& name, NODETYPE node, NODETYPE parent, const ItemFields& f) {
        Indexing::IdxItem item = MakeItem(Extended(), f);
        return m_view.AddVersion(job, name, node, parent, &item, false, false);
    }

    // The version row of a version id, from either flavour's table.
    Row RowOf(VERSIONTYPE versionId) {
        Row r;
        if (Extended()) {
            DBVersionTableCursor c = m_view.GetDBVersionTable()->SearchByVersionId(versionId, TTableEqual);
            if (!c.IsOK()) return r;
            r = Row{c.GetVersionId(),    c.GetIdxFlags(), c.GetBirthImage(), c.GetNodeId(), c.GetParentNodeId(),
                    c.GetNameId(),       c.GetFlags(),    c.GetAfileId(),    c.GetOffset(), c.GetOrderBy()};
        } else {
            DBTreeTableCursor c = m_view.GetDBTreeTable()->SearchByVersion(versionId, TTableEqual);
            if (!c.IsOK()) return r;
            r = Row{c.GetVersionId(), c.GetIdxFlags(), c.GetImageId(), c.GetNodeId(), c.GetParentNodeId(),
                    c.GetNameId(),    c.GetFlags(),    c.GetAfileId(), c.GetOffset(), c.GetOrderBy()};
        }
        return r;
    }
    uint64_t RowCount() {
        return Extended() ? m_view.GetDBVersionTable()->GetRecordCount() : m_view.GetDBTreeTable()->GetRecordCount();
    }

    // The owner name held in the version's metadata row; "-" when it has none.
    std::string MetadataOf(VERSIONTYPE versionId) {
        DBMetaDataTable table;
        const std::string path = ViewPath() + "/DBMetadataTable";
        if (table.Open(path, TTableAccessRead) != 0) return "unreadable";
        DBMetaDataTableCursor c = table.SearchByVersionId(versionId, TTableEqual);
        if (!c.IsOK()) return "-";
        uint64_t length = 0;
        const char* bytes = c.GetValue(length);
        IdxMetadata::IdxMetaData message;
        if (UnserializeBinary(message, bytes, length).IsError()) return "damaged";
        return message.owner().owner_and_times().user_name();
    }

    TempDir m_dir;
    CommonView m_common;
    BackupJobInfo m_job;
    TableView m_view{GetParam()};
};

inline std::string FlavourName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Extended" : "Plain";
}

}  // namespace I2::Test
