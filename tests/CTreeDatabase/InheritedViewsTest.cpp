// What a forked child does with the views, view caches, accelerators and id
// lists it inherited while their changes wait in memory: closing, flushing or
// destroying its copies writes nothing (those changes are the parent's), and
// the parent's own flush afterwards writes each pending id once.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/FsSearchAcceleratorsIdList.h"
#include "CTreeDatabase/ExtentView/ExtentViewTestUtil.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "CTreeDatabase/TableView/TableViewCache.h"

namespace I2::Test {
namespace {

// The keys of a numeric accelerator's files, each with the number of ids
// its chain holds: a batch written twice counts twice.
std::map<uint64_t, uint64_t> Counted(SearchAccelerator& accelerator) {
    std::vector<std::pair<uint64_t, uint64_t>> counts;
    CKoError err = accelerator.GetNumericKeysAndFrequencies(counts);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return {counts.begin(), counts.end()};
}

// The entries of `after` that differ from `before`, by name.
std::vector<std::string> Changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
    std::vector<std::string> changed;
    for (const auto& [name, bytes] : after) {
        auto was = before.find(name);
        if (was == before.end()) {
            changed.push_back(name + " (made)");
        } else if (was->second != bytes) {
            changed.push_back(name);
        }
    }
    for (const auto& [name, bytes] : before) {
        if (after.count(name) == 0) changed.push_back(name + " (removed)");
    }
    return changed;
}

// One row's objects in the parent, with changes waiting in memory.
struct Scene {
    std::string directory;                // where their files are
    std::function<CKoError()> inChild;    // what the child does with its copies
    std::function<void()> flushAndCheck;  // the parent's own flush, and what it wrote
};

// An extent view open for writing, with terms for three records in the
// accelerator's write cache and one extent bit not yet stored.
struct ExtentScene {
    std::shared_ptr<ExtentView> view = std::make_shared<ExtentView>();
    ExtentViewCache* cache = nullptr;
    std::string path;

    explicit ExtentScene(const std::string& dir) : path(dir + "/db/2_vol1") {
        DbViewProps settings;
        CKoError err = view->Create(path, settings);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        cache = static_cast<ExtentViewCache*>(view->GetCache());
        ExtentTypeAccelerator& accelerator = *cache->GetExtentTypeAccelerator();
        for (auto [term, id] : {std::pair{ExtentTypeAccelerator::TERM_TYPE_1, 1}, {ExtentTypeAccelerator::TERM_TYPE_1, 2},
                                {ExtentTypeAccelerator::TERM_TYPE_2, 3}}) {
            EXPECT_FALSE(accelerator.Add(term, uint64_t(id)).IsError());
        }
        cache->GetExtentValidator()->SetExtentBit(3, 5);
    }
    Scene With(std::function<CKoError()> inChild) const {
        return {path, std::move(inChild), [view = view, cache = cache, path = path] {
                    CKoError err = cache->Flush();
                    ASSERT_FALSE(err.IsError()) << err.AsString();
                    ExtentTypeAccelerator& accelerator = *cache->GetExtentTypeAccelerator();
                    EXPECT_EQ((std::map<uint64_t, uint64_t>{{1, 2}, {2, 1}}), Counted(accelerator));
                    EXPECT_EQ((std::vector<uint64_t>{1, 2}), TermIds(accelerator, 1));
                    EXPECT_EQ((std::vector<uint64_t>{3}), TermIds(accelerator, 2));
                    EXPECT_TRUE(std::filesystem::is_regular_file(path + "/runtime/EVCache/3.evprops"));
                    EXPECT_FALSE(view->Close(true).IsError());
                }};
    }
};

// A two-file id list whose write file was started, with two ids waiting in
// memory. Held through a pointer that the child may reset.
struct IdListScene {
    std::shared_ptr<std::unique_ptr<OrderedNodeList>> list =
        std::make_shared<std::unique_ptr<OrderedNodeList>>(std::make_unique<OrderedNodeList>("nodes", false));
    std::string dir;

    explicit IdListScene(const std::string& directory) : dir(directory) {
        EXPECT_FALSE((*list)->Create(dir).IsError());
        for (uint64_t id : {5, 9}) EXPECT_FALSE((*list)->Add(id).IsError());
    }
    Scene With(std::function<CKoError()> inChild) const {
        return {dir, std::move(inChild), [list = list] {
                    OrderedNodeList& l = **list;
                    CKoError err = l.FlushAndCommit();
                    ASSERT_FALSE(err.IsError()) << err.AsString();
                    ResultSet ids;
                    ASSERT_FALSE(l.Fetch(0, 0, ids).IsError());
                    EXPECT_EQ((std::vector<uint64_t>{5, 9}), Ids(ids));
                    // The header's id count (big-endian, at byte 8).
                    const AccelTest::Bytes bytes = AccelTest::ReadAll(l.ReadFilePath());
                    ASSERT_GE(bytes.size(), 16u);
                    uint64_t count = 0;
                    for (size_t i = 8; i < 16; ++i) count = count << 8 | bytes[i];
                    EXPECT_EQ(2u, count);
                }};
    }
};

// A file-system view open for writing at `path`.
std::shared_ptr<FSView> CreateFsView(const std::string& path) {
    auto view = std::make_shared<FSView>();
    DbViewProps settings;
    CKoError err = view->Create(path, settings);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return view;
}

struct Case {
    const char* name;
    std::function<Scene(const std::string& dir)> make;
};

TEST(InheritedViewsTest, AChildsCopiesWriteNothingAndTheParentWritesEachPendingIdOnce) {
    // Ids wait in the write caches until a flush.
    AccelTest::ScopedAccelMaxMem lagging{"1073741824"};
    const std::vector<Case> cases = {
        {"an extent view closed",
         [](const std::string& dir) {
             ExtentScene s(dir);
             return s.With([view = s.view] { return view->Close(true); });
         }},
        {"an extent view cache flushed",
         [](const std::string& dir) {
             ExtentScene s(dir);
             return s.With([cache = s.cache] { return cache->Flush(); });
         }},
        // After Create the marker is on disk and no change is open: a flush
        // of the parent's removes it, one of the child's must not.
        {"a file-system view cache flushed",
         [](const std::string& dir) {
             const std::string path = dir + "/fs";
             std::shared_ptr<FSView> view = CreateFsView(path);
             FSViewCache& c = *view->GetCache();
             for (auto [key, id] : {std::pair{7, 1}, {7, 2}, {8, 3}}) {
                 EXPECT_FALSE(c.GetParentAccelerator().Add(uint64_t(key), uint64_t(id)).IsError());
             }
             EXPECT_FALSE(c.GetDirTreeCache().AddNode(1, 5, 2, true).IsError());
             return Scene{path, [&c] { return c.Flush(); }, [view, &c, path] {
                              CKoError err = c.Flush();
                              ASSERT_FALSE(err.IsError()) << err.AsString();
                              EXPECT_EQ((std::map<uint64_t, uint64_t>{{7, 2}, {8, 1}}),
                                        Counted(c.GetParentAccelerator()));
                              EXPECT_TRUE(std::filesystem::is_regular_file(path + "/runtime/dirTreeCache"));
                              EXPECT_FALSE(std::filesystem::exists(path + "/.dirty"));
                              EXPECT_FALSE(view->Close(true).IsError());
                          }};
         }},
        // A search met damage after a flush removed the marker: the next
        // flush of the parent's makes it again, one of the child's must not.
        {"a file-system view cache with failed files flushed",
         [](const std::string& dir) {
             const std::string path = dir + "/fs";
             std::shared_ptr<FSView> view = CreateFsView(path);
             FSViewCache& c = *view->GetCache();
             ParentSearchAccelerator& parent = c.GetParentAccelerator();
             EXPECT_FALSE(parent.Add(uint64_t{7}, 1).IsError());
             EXPECT_FALSE(c.Flush().IsError());
             const std::string ids = parent.DocIdsPath();
             AccelTest::Patch(ids, AccelTest::ReadAll(ids).size() - 4, AccelTest::Word(0));
             ResultSet found;
             EXPECT_TRUE(parent.Search(uint64_t{7}, found).IsError());
             EXPECT_TRUE(parent.FilesFailed());
             EXPECT_FALSE(std::filesystem::exists(path + "/.dirty"));
             return Scene{path, [&c] { return c.Flush(); }, [view, &c, path] {
                              EXPECT_FALSE(c.Flush().IsError());
                              EXPECT_TRUE(std::filesystem::exists(path + "/.dirty"));
                              EXPECT_FALSE(view->Close(true).IsError());
                          }};
         }},
        {"a table view cache flushed",
         [](const std::string& dir) {
             auto cache = std::make_shared<TableViewCache>(dir);
             EXPECT_FALSE(cache->GetDirTreeCache()->AddNode(1, 5, 2, true).IsError());
             return Scene{dir, [cache] { return cache->Flush(); }, [cache, dir] {
                              ASSERT_FALSE(cache->Flush().IsError());
                              EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/runtime/dirTreeCache"));
                          }};
         }},
        // Its destructor dumps the ids and puts the write file in place of
        // the read file.
        {"an id list destroyed",
         [](const std::string& dir) {
             IdListScene s(dir);
             return s.With([list = s.list] {
                 list->reset();
                 return CKoError::Success();
             });
         }},
        {"an id list dumped",
         [](const std::string& dir) {
             IdListScene s(dir);
             return s.With([list = s.list] { return (*list)->dumpDocBlocksToFile((*list)->WriteFilePath()); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Scene scene = c.make(dir.path());
        const std::map<std::string, std::string> before = Snapshot(dir.path());
        const std::string child = RunInChild([&]() -> std::string {
            CKoError err = scene.inChild();
            return err.IsError() ? err.AsString() : "ok";
        });
        EXPECT_EQ("ok", child);
        EXPECT_EQ(std::vector<std::string>{}, Changed(before, Snapshot(dir.path())));
        scene.flushAndCheck();
    }
}

// The child's own objects are not copies: what it makes, it writes.
TEST(InheritedViewsTest, AnAcceleratorTheChildMakesWritesThere) {
    AccelTest::ScopedAccelMaxMem lagging{"1073741824"};
    TempDir dir;
    const std::string child = RunInChild([&]() -> std::string {
        ExtentTypeAccelerator accelerator;
        CKoError err = accelerator.Create(dir.path());
        if (!err.IsError()) err = accelerator.Add(ExtentTypeAccelerator::TERM_TYPE_1, 4);
        if (!err.IsError()) err = accelerator.Flush();
        return err.IsError() ? err.AsString() : "ok";
    });
    ASSERT_EQ("ok", child);
    ExtentTypeAccelerator accelerator;
    accelerator.Initialize(dir.path());
    EXPECT_EQ((std::map<uint64_t, uint64_t>{{1, 1}}), Counted(accelerator));
}

}  // namespace
}  // namespace I2::Test
