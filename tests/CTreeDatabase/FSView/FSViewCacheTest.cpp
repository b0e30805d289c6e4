// FSViewCache: when a flush may remove the ".dirty" marker while other
// connections change the tables through the same cache.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"

namespace I2::Test {
namespace {

class FSViewCacheTest : public FSViewFixture {
public:
    // Ids wait in the write caches until a flush.
    AccelTest::ScopedAccelMaxMem m_lagging{"1073741824"};

    std::string Marker() const { return ViewPath() + "/.dirty"; }
    void FlushAll() {
        std::vector<std::string> failed;
        CKoError err = Cache().FlushAccelerators(failed);
        ASSERT_FALSE(err.IsError()) << err.AsString();
    }
};

TEST_F(FSViewCacheTest, AFlushKeepsTheMarkerWhileAChangeIsOpenOrBeganDuringIt) {
    CreateView();
    FSViewCache& c = Cache();
    FlushAll();
    ASSERT_FALSE(Exists(Marker()));

    // The change makes the marker before it writes, and a flush while it is
    // open leaves it: the change's keys may not be in the write caches yet.
    {
        FSViewCache::TableChange change;
        ASSERT_FALSE(change.Begin(c).IsError());
        EXPECT_TRUE(Exists(Marker()));
        ASSERT_FALSE(c.GetParentAccelerator().Add(uint64_t{7}, 1).IsError());
        FlushAll();
        EXPECT_TRUE(Exists(Marker()));
    }
    FlushAll();
    EXPECT_FALSE(Exists(Marker()));

    // A change that begins and ends while a flush runs, feeding "mtime"
    // after the flush wrote it: the flush must leave the marker. The flush
    // waits at "deltime", its last accelerator, while this thread holds that
    // write cache; "mtime" is written first, and its file end moving shows
    // the flush is past its start.
    ASSERT_FALSE(c.GetModifiedTimeAccelerator().Add(86400u, 2).IsError());
    ModTimeSearchAccelerator& mtime = c.GetModifiedTimeAccelerator();
    const int64_t mtimeEnd = mtime.GetDocIdEndOffset();
    CKoError flushed;
    std::thread flusher;
    {
        MutexLock held(c.GetDeletedTimeAccelerator().GetTermMap().GetLock());
        flusher = std::thread([&] {
            std::vector<std::string> failed;
            flushed = c.FlushAccelerators(failed);
        });
        while (mtime.GetDocIdEndOffset() == mtimeEnd) std::this_thread::yield();
        FSViewCache::TableChange change;
        EXPECT_FALSE(change.Begin(c).IsError());
        EXPECT_FALSE(mtime.Add(2 * 86400u, 3).IsError());
    }
    flusher.join();
    ASSERT_FALSE(flushed.IsError()) << flushed.AsString();
    EXPECT_TRUE(Exists(Marker()));
    // Nothing open, nothing begun since: the next flush writes the late key
    // and removes the marker.
    FlushAll();
    EXPECT_FALSE(Exists(Marker()));
    EXPECT_EQ((std::set<uint64_t>{3}), Entries(mtime).at(std::string("\0\0\0\0\0\0\0\2", 8)));
}

}  // namespace
}  // namespace I2::Test
