// What a forked child does with the views, view caches, accelerators and id
// lists it inherited while their changes wait in memory: closing, flushing or
// destroying its copies writes nothing (those changes are the parent's), and
// the parent's own flush afterwards writes each pending id once. Nor does it
// wait for a lock that a thread of the parent held at the fork, which no
// thread of the child will ever release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/Accelerator/AcceleratorTestUtil.h"
#include "CTreeDatabase/Accelerator/FsSearchAcceleratorsIdList.h"
#include "CTreeDatabase/DbCache.h"
#include "CTreeDatabase/ExtentView/ExtentViewTestUtil.h"
#include "CTreeDatabase/FSView/FSViewTestUtil.h"
#include "CTreeDatabase/TableView/TableView.h"
#include "CTreeDatabase/TableView/TableViewCache.h"
#include "Utils/RWLockGuards.h"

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

// ---- A thread of the parent inside a cache at the fork ----------------------

// Where a thread of the parent stands when the children are made: it says
// when it is inside, and stays until they are done.
struct Window {
    std::atomic<bool> inside{false};
    std::atomic<bool> childrenDone{false};
    void Stay() const { WaitFor([this] { return childrenDone.load(); }, std::chrono::seconds(120)); }
};

// One row's objects in the parent, and a thread of the parent in them.
struct BusyScene {
    std::function<void(Window&)> parentThread;
    std::function<CKoError()> inChild;  // what each child does with its copies
    std::function<void()> afterwards;   // the parent's own use of them
    // A thread that only passes through a lock is inside it at some forks.
    int children = 1;
};

// The parent's thread holds the lock across the fork.
std::function<void(Window&)> Holding(OxCriticalSection* lock) {
    return [lock](Window& w) {
        OxCriticalSectionLock held(lock);
        w.inside = true;
        w.Stay();
    };
}

// The parent's thread passes through a lock that no caller can keep, over
// and over: many forks meet it inside.
constexpr int kPassingChildren = 16;
std::function<void(Window&)> Passing(std::function<void()> through) {
    return [through](Window& w) {
        w.inside = true;
        while (!w.childrenDone) through();
    };
}

// A view cache whose flush stops until the children are done: a thread of
// the parent inside the database cache's flush, and so in its lock.
class StoppedFlush : public DbViewCache {
public:
    StoppedFlush(const std::string& path, Window& window) : DbViewCache(path), m_window(window) {}
    CKoError Flush() override {
        m_window.inside = true;
        m_window.Stay();
        return CKoError::Success();
    }
    void HandleJobFailure() override {}

private:
    Window& m_window;
};

const char kTreeFile[] = "/runtime/dirTreeCache";

// A view cache with a directory tree waiting to be saved, held through a
// pointer that the child may reset; the parent's flush saves the tree.
template <class Cache>
struct TreeScene {
    std::shared_ptr<std::unique_ptr<Cache>> cache;
    std::string path;

    explicit TreeScene(const std::string& dir) : cache(std::make_shared<std::unique_ptr<Cache>>()), path(dir) {
        *cache = std::make_unique<Cache>(path);
        EXPECT_FALSE(Trees().AddNode(1, 5, 2, true).IsError());
    }
    DirTreeCache& Trees() const {
        if constexpr (std::is_same_v<Cache, FSViewCache>) {
            return (*cache)->GetDirTreeCache();
        } else {
            return *(*cache)->GetDirTreeCache();
        }
    }
    BusyScene With(std::function<void(Window&)> parentThread, std::function<CKoError(Cache&)> inChild,
                   int children = 1) const {
        return {std::move(parentThread), [cache = cache, inChild] { return inChild(**cache); },
                [cache = cache, path = path] {
                    CKoError err = (*cache)->Flush();
                    EXPECT_FALSE(err.IsError()) << err.AsString();
                    EXPECT_TRUE(std::filesystem::is_regular_file(path + kTreeFile));
                    cache->reset();
                },
                children};
    }
    // The parent's thread holds the trees' lock.
    BusyScene InTrees(std::function<CKoError(Cache&)> inChild) const {
        return With(Holding(Trees().GetLock()), std::move(inChild));
    }
    // Flushed while the parent's thread passes through the cache's own lock
    // (the id counters').
    BusyScene Flushed() const {
        return With(Passing([cache = cache] { (void)(*cache)->GetLastNodeId(); }),
                    [](Cache& c) { return c.Flush(); }, kPassingChildren);
    }
    // Deleted the way every view cache is.
    BusyScene Deleted() const {
        BusyScene scene = InTrees({});
        scene.inChild = [cache = cache] {
            cache->reset();
            return CKoError::Success();
        };
        return scene;
    }
};

// A view open for writing over its own cache, which a thread of the parent
// is inside; the child closes its copy of the view and deletes the cache.
template <class View>
BusyScene ViewClosedWithItsCache(std::shared_ptr<View> view, const std::string& path) {
    DbViewProps settings;
    CKoError err = view->Create(path, settings);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    DirTreeCache* trees = nullptr;
    if constexpr (std::is_same_v<View, FSView>) {
        trees = &view->GetCache()->GetDirTreeCache();
    } else {
        trees = static_cast<TableViewCache*>(view->GetCache())->GetDirTreeCache();
    }
    EXPECT_FALSE(trees->AddNode(1, 5, 2, true).IsError());
    return {Holding(trees->GetLock()), [view] { return view->Close(true); },
            [view, path] {
                CKoError flushed = view->GetCache()->Flush();
                EXPECT_FALSE(flushed.IsError()) << flushed.AsString();
                EXPECT_TRUE(std::filesystem::is_regular_file(path + kTreeFile));
                EXPECT_FALSE(view->Close(true).IsError());
            }};
}

// A database cache holding a file-system and a table view cache, each with
// a directory tree waiting. A thread of the parent is flushing it, stopped
// in a view cache ahead of the others, and holds the file-system trees' lock
// too: the database cache's lock and that one are both held at the fork.
struct DatabaseScene {
    std::string dir;
    // One of the two, as the row asks: a cache the host deletes, or one it
    // destroys in place.
    std::shared_ptr<std::unique_ptr<DbCache>> heap = std::make_shared<std::unique_ptr<DbCache>>();
    std::shared_ptr<std::optional<DbCache>> inPlace = std::make_shared<std::optional<DbCache>>();
    DbCache* db = nullptr;
    FSViewCache* fs = nullptr;
    std::shared_ptr<CKoError> flushed = std::make_shared<CKoError>();

    DatabaseScene(const std::string& directory, Window& window, bool onHeap) : dir(directory) {
        if (onHeap) {
            *heap = std::make_unique<DbCache>(dir, Indexing::DbProps(), true);
            db = heap->get();
        } else {
            db = &inPlace->emplace(dir, Indexing::DbProps(), true);
        }
        EXPECT_TRUE(db->IncrConnection(DBMODE_WRITE));
        for (const char* view : {"/fs", "/table"}) std::filesystem::create_directory(dir + view);
        db->AddViewCache("0", new StoppedFlush(dir + "/0", window));
        fs = new FSViewCache(dir + "/fs");
        db->AddViewCache("fs", fs);
        auto* table = new TableViewCache(dir + "/table");
        db->AddViewCache("table", table);
        EXPECT_FALSE(fs->GetDirTreeCache().AddNode(1, 5, 2, true).IsError());
        EXPECT_FALSE(table->GetDirTreeCache()->AddNode(1, 5, 2, true).IsError());
    }
    BusyScene With(std::function<CKoError(DatabaseScene&)> inChild) const {
        return {[db = db, fs = fs, flushed = flushed](Window&) {
                    OxCriticalSectionLock trees(fs->GetDirTreeCache().GetLock());
                    *flushed = db->Flush();
                },
                [self = *this, inChild]() mutable { return inChild(self); },
                [self = *this] {
                    EXPECT_FALSE(self.flushed->IsError()) << self.flushed->AsString();
                    for (const char* view : {"/fs", "/table"}) {
                        EXPECT_TRUE(std::filesystem::is_regular_file(self.dir + view + kTreeFile)) << view;
                    }
                    self.heap->reset();
                    self.inPlace->reset();
                }};
    }
};

// Makes each row's objects, starts its thread of the parent, and once that
// thread is inside, has each child do the row's work with its copies: it must
// end promptly (a child that waits is stopped by its alarm) and well. Then
// the parent goes on using its own objects.
struct BusyCase {
    const char* name;
    std::function<BusyScene(const std::string& dir, Window& window)> make;
};

void RunBusyCases(const std::vector<BusyCase>& cases) {
    for (const BusyCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Window window;
        BusyScene scene = c.make(dir.path(), window);
        std::thread parentThread([&] { scene.parentThread(window); });
        const bool inside = WaitFor([&] { return window.inside.load(); });
        EXPECT_TRUE(inside);
        for (int i = 0; inside && i < scene.children; ++i) {
            const std::string child = RunInChild(
                [&]() -> std::string {
                    CKoError err = scene.inChild();
                    return err.IsError() ? err.AsString() : "ok";
                },
                ChildBy::kFork, 10);
            EXPECT_EQ("ok", child) << "child " << i;
        }
        window.childrenDone = true;
        parentThread.join();
        scene.afterwards();
    }
}

TEST(InheritedViewsTest, AChildsCopyOfACacheTakesNoLockAThreadOfItsParentHeld) {
    const std::vector<BusyCase> cases = {
        {"a directory-tree cache destroyed",
         [](const std::string& dir, Window&) {
             auto trees = std::make_shared<std::optional<DirTreeCache>>(std::in_place);
             EXPECT_FALSE((*trees)->AddNode(1, 5, 2, true).IsError());
             return BusyScene{Holding((*trees)->GetLock()),
                              [trees] {
                                  trees->reset();
                                  return CKoError::Success();
                              },
                              [trees, dir] {
                                  EXPECT_TRUE((*trees)->NodeExists(1, 5));
                                  EXPECT_FALSE((*trees)->Serialize(dir, 9).IsError());
                                  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/dirTreeCache"));
                              }};
         }},
        {"a file-system view cache deleted",
         [](const std::string& dir, Window&) { return TreeScene<FSViewCache>(dir).Deleted(); }},
        {"a file-system view cache told of a failed job",
         [](const std::string& dir, Window&) {
             return TreeScene<FSViewCache>(dir).InTrees([](FSViewCache& c) {
                 c.HandleJobFailure();
                 return CKoError::Success();
             });
         }},
        {"a file-system view cache flushed",
         [](const std::string& dir, Window&) { return TreeScene<FSViewCache>(dir).Flushed(); }},
        {"a file-system view closed with its cache",
         [](const std::string& dir, Window&) {
             return ViewClosedWithItsCache(std::make_shared<FSView>(), dir + "/fs");
         }},
        {"a table view cache deleted",
         [](const std::string& dir, Window&) { return TreeScene<TableViewCache>(dir).Deleted(); }},
        {"a table view cache flushed",
         [](const std::string& dir, Window&) { return TreeScene<TableViewCache>(dir).Flushed(); }},
        {"a table view closed with its cache",
         [](const std::string& dir, Window&) {
             return ViewClosedWithItsCache(std::make_shared<TableView>(true), dir + "/table");
         }},
        {"a database cache deleted",
         [](const std::string& dir, Window& window) {
             return DatabaseScene(dir, window, true).With([](DatabaseScene& s) {
                 s.heap->reset();
                 return CKoError::Success();
             });
         }},
        {"a database cache destroyed in place",
         [](const std::string& dir, Window& window) {
             return DatabaseScene(dir, window, false).With([](DatabaseScene& s) {
                 s.inPlace->reset();
                 return CKoError::Success();
             });
         }},
        {"a database cache flushed",
         [](const std::string& dir, Window& window) {
             return DatabaseScene(dir, window, true).With([](DatabaseScene& s) { return s.db->Flush(); });
         }},
        {"a database cache told of a failed job",
         [](const std::string& dir, Window& window) {
             return DatabaseScene(dir, window, true).With([](DatabaseScene& s) {
                 s.db->HandleJobFailure();
                 return CKoError::Success();
             });
         }},
    };
    RunBusyCases(cases);
}

// A job view over a cache that remembers a name, while a thread of the
// parent resolves names (holding their lock for reading) at the fork. The
// parent's own close afterwards still makes the cache forget the name.
BusyScene JobViewWithANameBeingRead(const std::string& dir,
                                    std::function<CKoError(std::optional<CommonView>&)> inChild) {
    const std::string path = dir + "/common";
    DbViewProps settings;
    {
        CommonView made;
        EXPECT_FALSE(made.Create(path, settings).IsError());
        EXPECT_FALSE(made.Close(true).IsError());
    }
    auto namesLock = std::make_unique<Utils::RWLock>();
    Utils::RWLock* lock = namesLock.get();
    auto* cache = new CommonViewCache(path, std::move(namesLock));
    cache->RememberNameText(7, "seven");
    auto view = std::make_shared<std::optional<CommonView>>(std::in_place);
    CKoError err = (*view)->Open(path, settings, DBMODE_WRITE, cache);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return {[lock](Window& w) {
                Utils::ReadLockGuard reading(lock);
                w.inside = true;
                w.Stay();
            },
            [view, inChild] { return inChild(*view); },
            [view, cache] {
                std::string text;
                EXPECT_TRUE(cache->FindNameText(7, text));
                EXPECT_EQ("seven", text);
                EXPECT_FALSE((*view)->Close(false).IsError());
                EXPECT_FALSE(cache->FindNameText(7, text));
                delete cache;
            }};
}

TEST(InheritedViewsTest, AChildsCloseOfAJobViewLeavesTheNamesOfItsCacheAlone) {
    const std::vector<BusyCase> cases = {
        {"closed",
         [](const std::string& dir, Window&) {
             return JobViewWithANameBeingRead(dir, [](std::optional<CommonView>& v) { return v->Close(false); });
         }},
        {"destroyed",
         [](const std::string& dir, Window&) {
             return JobViewWithANameBeingRead(dir, [](std::optional<CommonView>& v) {
                 v.reset();
                 return CKoError::Success();
             });
         }},
        {"closed with its cache",
         [](const std::string& dir, Window&) {
             return JobViewWithANameBeingRead(dir, [](std::optional<CommonView>& v) { return v->Close(true); });
         }},
    };
    RunBusyCases(cases);
}

}  // namespace
}  // namespace I2::Test
