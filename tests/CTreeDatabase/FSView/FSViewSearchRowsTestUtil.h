#pragma once
// A view of single versions with the attribute values the attribute terms
// read (times, sizes, deleting job, archive file, item flags per job,
// metadata), written as ingestion writes them: the record, then its
// accelerator keys, left in the write caches until a flush.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>

#include "CTreeDatabase/FSView/FSViewSearchTestUtil.h"

namespace I2::Test {

struct Row {
    uint64_t modTime = 0;
    uint64_t size = 0;
    uint32_t deathImage = 0;  // its job's start time is the deletion time
    uint32_t afileId = AfileOf(1);
    const char* name = "f.txt";
    uint32_t flags = 0;       // item flags
    uint32_t image = 1;       // the job that recorded the version
    bool folder = false;      // filed under no size
};

class FSViewSearchRowsFixture : public FSViewSearchFixture {
public:
    void SetUp() override {
        FSViewSearchFixture::SetUp();
        Build();
        m_parent = Dir("/d");
        // The folders' own versions ("/" and "/d"): modified at 0, no size.
        m_rows[1] = m_rows[2] = Row{.folder = true};
    }

    uint64_t Add(const Row& row) {
        const uint64_t id = ++m_last;
        // All rows are versions of the folder's node; only their values matter.
        AddVersion(m_view, {.versionId = id, .nodeId = m_parent, .parentId = m_parent, .name = row.name,
                            .flags = row.flags, .birthImage = row.image, .deathImage = row.deathImage,
                            .modTime = row.modTime, .appSize = row.size, .afileId = row.afileId, .orderBy = id});
        EXPECT_FALSE(m_view.AddInAccelerators(id, row.name, row.afileId, m_parent, static_cast<uint32_t>(row.modTime),
                                              0, row.size, row.image, row.flags, false)
                         .IsError());
        if (row.deathImage != 0) {
            ImageTableCursor job = m_common.GetImageTable()->SearchByImageId(row.deathImage, TTableEqual);
            if (job.IsOK()) {
                EXPECT_FALSE(Cache().GetDeletedTimeAccelerator().Add(job.GetStartTime(), id).IsError());
            }
        }
        m_rows[id] = row;
        return id;
    }
    // A version with metadata, filed as ingestion files it.
    uint64_t AddWithMetadata(IdxMetadata::IdxMetaData metadata) {
        const uint64_t id = Add({});
        AddMetadata(m_view, id, metadata);
        CKoError err = m_view.AddInMetadataAccelerators(id, &metadata, false);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return id;
    }
    // The ids of the rows that `keep` accepts.
    std::set<uint64_t> Where(const std::function<bool(const Row&)>& keep) const {
        std::set<uint64_t> ids;
        for (const auto& [id, row] : m_rows) {
            if (keep(row)) ids.insert(id);
        }
        return ids;
    }
    void AddArchiveFile(uint32_t afileId, uint64_t validOffset, uint64_t creationTime, uint64_t number = 0,
                        uint32_t realmSet = 7) {
        m_common.GetArchiveFileTable()->GetWriter()->SetValues(0, afileId, number != 0 ? number : 1000 + afileId,
                                                               validOffset, creationTime, 0, realmSet, 1, 0);
        ASSERT_EQ(0, m_common.GetArchiveFileTable()->AddRecord());
    }
    // The message the query throws while the accelerator's offset file is
    // cut short; the file is put back afterwards. Flush first.
    std::string ThrownWithDamaged(const std::string& accelerator, const std::string& query) {
        const std::string file = ViewPath() + "/Accelerators/" + accelerator + "_docidoffsets.dat";
        std::string saved;
        {
            std::ifstream in(file, std::ios::binary);
            saved.assign(std::istreambuf_iterator<char>(in), {});
        }
        std::filesystem::resize_file(file, 2);
        const std::string message = Thrown(query);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << saved;
        return message;
    }

    struct MessageCase {
        const char* query;
        const char* message;  // of the QParseException; "" for none
    };
    void ExpectMessages(std::initializer_list<MessageCase> cases) {
        for (const MessageCase& k : cases) EXPECT_EQ(k.message, Thrown(k.query)) << k.query;
    }
    struct DamageCase {
        const char* accelerator;
        const char* query;
        const char* failure;  // the start of the message
    };
    void ExpectFailuresWhenDamaged(std::initializer_list<DamageCase> cases) {
        for (const DamageCase& k : cases) {
            const std::string message = ThrownWithDamaged(k.accelerator, k.query);
            EXPECT_EQ(0u, message.find(k.failure)) << k.query << ": " << message;
        }
    }

    uint32_t m_parent = 0;
    uint64_t m_last = 1000;
    std::map<uint64_t, Row> m_rows;
};

// Runs the statements with the ids in the write caches, then flushed.
#define FOR_BOTH_STATES(body)                          \
    for (const char* state : {"cached", "flushed"}) { \
        SCOPED_TRACE(state);                           \
        if (std::string(state) == "flushed") Flush();  \
        body                                           \
    }

}  // namespace I2::Test
