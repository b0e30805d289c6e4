#pragma once
// A job view in a temporary directory, with helpers that put image and
// archive-file records straight into its tables and read their bits back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/CommonView/CommonView.h"
#include "CTreeDatabase/CommonView/CommonViewFlags.h"
#include "platform/base/ErrorCodes.h"
#include "platform/idxsrvutil/BackupJobInfo.h"
#include "support/TestSupport.h"
#include "tables/TableTestUtil.h"

namespace I2::Test {

// 16 GUID bytes whose every byte is `b`, and the same as host text.
inline std::string GuidText(unsigned char b) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// Puts a version-0 archive-file table holding one record in place of the
// view's own, as a view written before the table's last change has it.
inline void ReplaceWithOldArchiveFileTable(const std::string& view) {
    const std::string table = view + "/ArchiveFileTable";
    ASSERT_FALSE(CTreeTableBase::RemoveTable(table).IsError());
    ArchiveFileTable current;
    TableAtVersion<ArchiveFileTableRecV0> old(current, 0);
    ASSERT_EQ(0, old.Create(table, TTableAccessWrite));
    old.GetWriter()->SetValues(0x2000, 4, 40, 0, 0, 0, 1, 3);
    ASSERT_EQ(0, old.AddRecord());
    ASSERT_EQ(0, old.Close());
}

// Runs `work` in `threads` threads at once, each on its own connection (view
// object) to the view at `path`, all sharing `cache` as one database's views do.
inline void RunConnections(const std::string& path, DbViewCache* cache, int threads,
                           const std::function<void(CommonView& view, int thread)>& work) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            CommonView view;
            DbViewProps settings;
            CKoError err = view.Open(path, settings, DBMODE_WRITE, cache);
            EXPECT_FALSE(err.IsError()) << err.AsString();
            if (!err.IsError()) work(view, t);
            EXPECT_FALSE(view.Close(false).IsError());
        });
    }
    for (std::thread& t : running) t.join();
}

// Damages, in place, the stored record of table file `dat` whose bytes at
// `offsetInRecord` are `pattern`: the record's length in the engine's page is
// cut to 4 bytes, shorter than any record of the job view's tables. Reading
// that record then reports a damaged record (2037); every other record stays
// readable, and the engine's own bookkeeping is left intact. Stale copies of
// the record in pages the engine freed are cut too (they are never read).
inline void CutRecord(const std::string& dat, const std::string& pattern, size_t offsetInRecord) {
    std::ifstream in(dat, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const int fd = ::open(dat.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int cut = 0;
    for (size_t at = bytes.find(pattern); at != std::string::npos; at = bytes.find(pattern, at + 1)) {
        // A record node: 16-bit low and high halves of the data size, flags,
        // key size, then the 8-byte record id, then the record.
        if (at < offsetInRecord + 16) continue;
        const size_t node = at - offsetInRecord - 16;
        uint16_t keySize = 0;
        std::memcpy(&keySize, bytes.data() + node + 6, 2);
        if (keySize != 8) continue;
        const uint16_t length[2] = {4, 0};
        EXPECT_EQ(ssize_t(sizeof length), ::pwrite(fd, length, sizeof length, off_t(node)));
        ++cut;
    }
    ::close(fd);
    ASSERT_GT(cut, 0) << "no record holds the pattern in " << dat;
}

struct ImageRow {
    uint32_t imageId;
    uint64_t jobId;
    uint32_t realmSet;
    uint32_t type;
    uint32_t flags;
    uint32_t startTime = 0;
    uint32_t endTime = 0;
    unsigned char guid = 0xA1;
};

struct AfileRow {
    uint32_t afileId;
    uint64_t number;
    uint32_t realmSet;
    uint32_t imageId;
    uint32_t flags = 0;
    uint16_t idxFlags = 0;
    uint64_t validOffset = 0;
    uint64_t creationTime = 0;
};

class CommonViewFixture : public ::testing::Test {
protected:
    void SetUp() override {
        DbViewProps settings;
        ASSERT_FALSE(m_view.Create(m_dir.file("common"), settings).IsError());
        m_view.SetJobInfo(&m_job);
    }
    void TearDown() override { EXPECT_FALSE(m_view.Close(true).IsError()); }

    CommonViewCache& Cache() { return *static_cast<CommonViewCache*>(m_view.GetCache()); }

    void AddImage(const ImageRow& r) {
        char guid[16];
        memset(guid, r.guid, sizeof guid);
        m_view.GetImageTable()->GetWriter()->SetValues(r.type, r.flags, r.imageId, r.jobId, r.startTime, r.endTime,
                                                       guid, r.realmSet);
        ASSERT_EQ(0, m_view.GetImageTable()->AddRecord());
        if (r.imageId > m_lastImage) Cache().SetLastImageId(m_lastImage = r.imageId);
    }
    void AddAfile(const AfileRow& r) {
        m_view.GetArchiveFileTable()->GetWriter()->SetValues(r.idxFlags, r.afileId, r.number, r.validOffset,
                                                             r.creationTime, 0, r.realmSet, r.imageId, r.flags);
        ASSERT_EQ(0, m_view.GetArchiveFileTable()->AddRecord());
        if (r.afileId > m_lastAfile) Cache().SetLastAfileId(m_lastAfile = r.afileId);
    }

    // The stored image, or one with imageId 0 when there is none.
    ImageRow Image(uint32_t imageId) {
        ImageTableCursor c = m_view.GetImageTable()->SearchByImageId(imageId, TTableEqual);
        if (!c.IsOK()) return ImageRow{0, 0, 0, 0, 0};
        uint64_t length = 0;
        return ImageRow{c.GetImageId(), c.GetJobId(),   c.GetRealmSetNumber(),
                        c.GetType(),    c.GetFlags(),   c.GetStartTime(),
                        c.GetEndTime(), static_cast<unsigned char>(c.GetAppGuid(length)[0])};
    }
    AfileRow Afile(uint32_t afileId) {
        ArchiveFileTableCursor c = m_view.GetArchiveFileTable()->SearchByAfileId(afileId, TTableEqual);
        if (!c.IsOK()) return AfileRow{0, 0, 0, 0};
        return AfileRow{c.GetAfileId(), c.GetAfileNumber(), c.GetRealmSetNumber(), c.GetImageId(),
                        c.GetFlags(),   c.GetIdxFlags(),    c.GetValidOffset(),    c.GetCreationTime()};
    }

    // The job information of a backup job of (jobId, realm set, type).
    void SetJob(uint64_t jobId, uint32_t realmSet, uint32_t bkpType) {
        m_job.SetJobId(jobId);
        m_job.SetRealmSetNumber(realmSet);
        m_job.SetBkpType(bkpType);
    }

    // Reopens the same tables read only: every write then fails.
    void ReopenReadOnly() {
        auto* cache = m_view.GetCache();
        EXPECT_FALSE(m_view.Close(false).IsError());
        DbViewProps settings;
        ASSERT_FALSE(m_view.Open(m_dir.file("common"), settings, DBMODE_READ, cache).IsError());
    }

    I2::Test::TempDir m_dir;
    CommonView m_view;
    BackupJobInfo m_job;
    uint32_t m_lastImage = 0;
    uint32_t m_lastAfile = 0;
};

}  // namespace I2::Test
