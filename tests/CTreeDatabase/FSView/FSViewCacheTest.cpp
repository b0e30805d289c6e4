// FSViewCache: when a flush may remove the ".dirty" marker while other
// connections change the tables through the same cache, and what a forked
// child's copy of a cache leaves alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "support/TestSupport.h"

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

// Every file below `dir`, by its path, with its bytes.
std::map<std::string, std::string> FilesBelow(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

// A forked child that closes the view it inherited (as one that cleans up
// before an exec does) writes nothing of what waits in the parent's write
// caches into the parent's files; the parent's own flush writes it, once.
TEST_F(FSViewCacheTest, AChildThatClosesAnInheritedViewWritesNothingOfItsParents) {
    CreateView();
    FlushAll();
    FSViewCache& c = Cache();
    ASSERT_FALSE(c.GetParentAccelerator().Add(uint64_t{7}, 1).IsError());
    ASSERT_FALSE(c.GetModifiedTimeAccelerator().Add(86400u, 2).IsError());
    const std::map<std::string, std::string> before = FilesBelow(ViewPath());
    const std::string child = RunInChild([&]() -> std::string {
        CKoError err = m_view.Close(true);
        return err.IsError() ? err.AsString() : "closed";
    });
    EXPECT_EQ(child, "closed");
    const std::map<std::string, std::string> after = FilesBelow(ViewPath());
    for (const auto& [name, bytes] : after) {
        EXPECT_TRUE(before.count(name) != 0 && before.at(name) == bytes) << "the child wrote [" << name << "]";
    }
    EXPECT_EQ(after.size(), before.size()) << "the child made or removed files";
    FlushAll();
    using Ids = std::map<std::string, std::set<uint64_t>>;
    EXPECT_EQ((Ids{{std::string("\0\0\0\0\0\0\0\7", 8), {1}}}), Entries(c.GetParentAccelerator()));
    EXPECT_EQ((Ids{{std::string("\0\0\0\0\0\0\0\1", 8), {2}}}), Entries(c.GetModifiedTimeAccelerator()));
}

}  // namespace
}  // namespace I2::Test
