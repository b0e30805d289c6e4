/*
 * Tests DirTreeCache, which keeps one tree of node-to-parent links per image id; PropagateToParent
 * adds a signed size and ORs in flags on every record from the start node up to parent 0. The
 * fixture swaps DirTree's clock for the atomic g_now so that staleness can be checked by moving
 * time. SetUp must run before any propagation and TearDown restores the earlier clock. Each test
 * goes through AddNode or AddAll, then PropagateToParent, then reads back with GetSize,
 * GetParentNodeId or the record walk. Errors are compared on code and exact message.
 */
#include "CTreeDatabase/DirTreeCache.h"

#include "Utils/BitMappedValue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/ErrorCodes.h"

namespace I2 {
namespace {

// A controllable clock for the trees' last-touched times.
std::atomic<time_t> g_now{1'700'000'000};
// Reads g_now atomically, so the propagating threads and a test that moves the time never tear the
// value.
time_t TestClock() { return g_now.load(); }

class DirTreeTest : public ::testing::Test {
protected:
    // SetClock hands back the clock it replaced, which is kept so that TearDown can put it back
    // for code that runs after this fixture.
    void SetUp() override { m_previous = DirTree::SetClock(&TestClock); }
    void TearDown() override { DirTree::SetClock(m_previous); }

    // Adds (node, parent) pairs to image 1 of the cache.
    void AddAll(const std::vector<std::pair<uint32_t, uint32_t>>& links, uint32_t image = 1) {
        for (auto [node, parent] : links) {
            // The last argument true lets AddNode create the image's tree. A failed ASSERT here
            // returns from AddAll only, so the calling test carries on.
            ASSERT_FALSE(m_cache.AddNode(image, node, parent, true).IsError()) << node;
        }
    }
    // GetSize here takes (image, node). The two-argument form GetSize(node, filter) sums one node
    // over several images.
    int64_t Size(uint32_t node, uint32_t image = 1) { return m_cache.GetSize(image, node); }

    DirTreeCache m_cache;
    DirTree::Clock m_previous = nullptr;
};

// Message text is compared whole, so any change of wording in the cache breaks these tests.
void ExpectError(const CKoError& err, int code, const std::string& message) {
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrNo(), code);
    EXPECT_EQ(err.GetMessage(), message);
}

TEST_F(DirTreeTest, AddAndReparentRules) {
    // The equal-ids check comes first: image 1 has no tree yet, but the error names the ids, not
    // the missing tree.
    ExpectError(m_cache.AddNode(1, 7, 7, true), 22, "Node Id and Parent Node Id are same [7]");
    // With create false, a missing image gives code 22 from AddNode but 61 from GetTree, with the
    // same message.
    ExpectError(m_cache.AddNode(2, 7, 3, false), 22, "DirTree not found for imageId [2]");
    DirTree* tree = nullptr;
    ExpectError(m_cache.GetTree(2, tree, false), 61, "DirTree not found for imageId [2]");
    // On failure GetTree leaves the out-parameter untouched.
    EXPECT_EQ(tree, nullptr);

    AddAll({{7, 3}});
    ExpectError(m_cache.ReplaceParentNode(1, 7, 7), 22, "Node Id and Parent Node Id are same [7]");
    // Adding a known node keeps its parent; re-parenting changes it.
    ASSERT_FALSE(m_cache.AddNode(1, 7, 4, false).IsError());
    // AddNode on a node that already exists does not overwrite the parent it has, so 4 is ignored
    // here.
    EXPECT_EQ(m_cache.GetParentNodeId(1, 7), 3u);
    ASSERT_FALSE(m_cache.ReplaceParentNode(1, 7, 4).IsError());
    EXPECT_EQ(m_cache.GetParentNodeId(1, 7), 4u);
    // Unknown node or image: nothing changes, no error.
    EXPECT_FALSE(m_cache.ReplaceParentNode(1, 99, 4).IsError());
    EXPECT_FALSE(m_cache.ReplaceParentNode(5, 7, 4).IsError());
    EXPECT_FALSE(m_cache.NodeExists(1, 99));
    EXPECT_FALSE(m_cache.NodeExists(5, 7));
    // 0xFFFFFFFF is what GetParentNodeId returns both for an unknown node and for an unknown
    // image.
    EXPECT_EQ(m_cache.GetParentNodeId(1, 99), 0xFFFFFFFFu);
    EXPECT_EQ(m_cache.GetParentNodeId(5, 7), 0xFFFFFFFFu);
}

TEST_F(DirTreeTest, PropagationAddsAlongThePathAndKeepsFlags) {
    AddAll({{5, 3}, {3, 1}, {1, 0}, {9, 1}});
    // The arguments are delta, bring-in flag and revive flag. The walk goes 5, 3, 1 and stops at
    // parent 0 even though node 0 was never added.
    ASSERT_FALSE(m_cache.PropagateToParent(1, 5, PropagateToParentProps_t(100, true, false)).IsError());
    EXPECT_EQ(Size(5), 100);
    EXPECT_EQ(Size(3), 100);
    EXPECT_EQ(Size(1), 100);
    EXPECT_EQ(Size(9), 0);
    // Undoing the size does not undo the flags: after +100 with bring-in and -100 with revive,
    // each record on the path has size 0 with both flags set.
    ASSERT_FALSE(m_cache.PropagateToParent(1, 5, PropagateToParentProps_t(-100, false, true)).IsError());

    DirTree* tree = nullptr;
    ASSERT_FALSE(m_cache.GetTree(1, tree, false).IsError());
    for (uint32_t node : {5u, 3u, 1u}) {
        DirTree::DirTreeRecord* rec = tree->FindDirTreeRecordUnSafe(node);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->GetSize(), 0) << node;
        EXPECT_TRUE(rec->ShouldBringInImage()) << node;
        EXPECT_TRUE(rec->ShouldReviveIfDeleted()) << node;
    }
    // Node 9 is a sibling off the path, so it takes no flags.
    EXPECT_FALSE(tree->FindDirTreeRecordUnSafe(9)->ShouldBringInImage());

    // ResetSizes zeroes sizes and keeps flags and parents.
    ASSERT_FALSE(m_cache.PropagateToParent(1, 9, PropagateToParentProps_t(40, false, false)).IsError());
    // ResetSizes drops 9's 40 and the 40 it passed to 1 along with everything else.
    ASSERT_FALSE(m_cache.ResetSizes().IsError());
    EXPECT_EQ(Size(1), 0);
    EXPECT_TRUE(tree->FindDirTreeRecordUnSafe(1)->ShouldBringInImage());
    EXPECT_EQ(m_cache.GetParentNodeId(1, 9), 1u);

    // A record cleared of its flags gets them back only from a propagation
    // that carries them.
    DirTree::DirTreeRecord* three = tree->FindDirTreeRecordUnSafe(3);
    three->ClearFlags();
    EXPECT_FALSE(three->ShouldBringInImage());
    EXPECT_FALSE(three->ShouldReviveIfDeleted());
    EXPECT_TRUE(tree->FindDirTreeRecordUnSafe(5)->ShouldBringInImage());
    // Flags come from the props, not from the child record: 5 still has bring-in, yet 3 gains only
    // revive.
    ASSERT_FALSE(m_cache.PropagateToParent(1, 5, PropagateToParentProps_t(0, false, true)).IsError());
    EXPECT_FALSE(three->ShouldBringInImage());
    EXPECT_TRUE(three->ShouldReviveIfDeleted());
}

TEST_F(DirTreeTest, ReparentingRedirectsLaterPropagation) {
    AddAll({{5, 3}, {3, 1}, {1, 0}, {4, 1}});
    ASSERT_FALSE(m_cache.PropagateToParent(1, 5, PropagateToParentProps_t(10, false, false)).IsError());
    // Only the parent link moves. Sizes already added to the old ancestors stay where they are.
    ASSERT_FALSE(m_cache.ReplaceParentNode(1, 5, 4).IsError());
    ASSERT_FALSE(m_cache.PropagateToParent(1, 5, PropagateToParentProps_t(1, false, false)).IsError());
    EXPECT_EQ(Size(5), 11);
    EXPECT_EQ(Size(3), 10);  // what reached it before stays
    EXPECT_EQ(Size(4), 1);
    // 10 reached 1 through 3, then 1 reached it through 4, so 10 + 1 = 11.
    EXPECT_EQ(Size(1), 11);
}

TEST_F(DirTreeTest, MissingTreesAndNodes) {
    // A propagation into an image with no tree is a silent no-op and does not create the tree.
    EXPECT_FALSE(m_cache.PropagateToParent(3, 5, PropagateToParentProps_t(1, true, true)).IsError());
    DirTree* tree = nullptr;
    ExpectError(m_cache.GetTree(3, tree, false), 61, "DirTree not found for imageId [3]");
    EXPECT_EQ(Size(5, 3), 0);

    AddAll({{5, 3}, {3, 1}});  // 1 is named as a parent but never added
    ExpectError(m_cache.PropagateToParent(1, 6, PropagateToParentProps_t(1, false, false)), 22,
                "Failed to find DirTree record for [6]");
    // A missing ancestor is named by its own id, not by the start node's id.
    ExpectError(m_cache.PropagateToParent(1, 5, PropagateToParentProps_t(1, false, false)), 22,
                "Failed to find DirTree record for [1]");
    // The path was checked before anything was applied.
    EXPECT_EQ(Size(5), 0);
    EXPECT_EQ(Size(3), 0);
}

// Loops must be refused before any size is applied, whatever their shape.
TEST_F(DirTreeTest, LoopsAreRefusedWithNothingApplied) {
    struct Case {
        std::string name;
        std::vector<std::pair<uint32_t, uint32_t>> links;
        uint32_t selfParent;  // a record made to name itself, 0 for none
        uint32_t start;
        std::string message;
    };
    // Node n sits at depth n-1, so the loop of 1050 to 1101 (52 nodes) is first entered at depth
    // 1049. Depth 1000 is node 1001, outside the loop, so a node recorded there never comes back.
    // The walk runs to the cap, and depth 1000001 lands on 1050 + (1000001 - 1049) % 52 = 1082.
    std::vector<std::pair<uint32_t, uint32_t>> lateLoop;
    for (uint32_t n = 1; n <= 1100; ++n) {
        lateLoop.emplace_back(n, n + 1);
    }
    lateLoop.emplace_back(1101, 1050);  // the walk enters the loop at depth 1050
    // In the two- and three-node loops, the node at depth 1000 is the one that comes round again.
    // For example, 1 → 2 → 3 → 4 → 2 puts node 2 at depth 1000, and the cycle length of 3 brings
    // it back at 1003.
    const std::vector<Case> cases = {
        {"self parent reached on the way", {{5, 3}, {3, 1}, {1, 2}}, 1, 5, "Loop detected for node [1]"},
        {"self parent at the start", {{5, 3}, {3, 0}}, 5, 5, "Loop detected for node [5]"},
        {"two-node loop", {{10, 11}, {11, 10}}, 0, 10,
         "Loop detected for node [10] at depth [1002] with node at depth 1000"},
        {"three-node loop below a chain", {{1, 2}, {2, 3}, {3, 4}, {4, 2}}, 0, 1,
         "Loop detected for node [2] at depth [1003] with node at depth 1000"},
        {"loop entered after depth 1000", lateLoop, 0, 1,
         "Possible Loop detected for node [1082] (path is longer that 1000001 elements)"},
    };
    for (const Case& c : cases) {
        DirTreeCache cache;
        for (auto [node, parent] : c.links) {
            ASSERT_FALSE(cache.AddNode(1, node, parent, true).IsError()) << c.name;
        }
        DirTree* tree = nullptr;
        ASSERT_FALSE(cache.GetTree(1, tree, false).IsError());
        if (c.selfParent != 0) {
            // AddNode refuses equal ids, so a self parent can only be set on the record directly.
            tree->FindDirTreeRecordUnSafe(c.selfParent)->SetParentNodeId(c.selfParent);
        }
        // Delta 7 with bring-in, so any partial application would show up as a nonzero size or a
        // set flag in the walk below.
        CKoError err = cache.PropagateToParent(1, c.start, PropagateToParentProps_t(7, true, false));
        ASSERT_TRUE(err.IsError()) << c.name;
        EXPECT_EQ(err.GetErrNo(), ErrorCode::kInvalidArgument) << c.name;
        EXPECT_EQ(err.GetMessage(), c.message) << c.name;
        uint32_t node, parent;
        int64_t size;
        bool bringIn, revive;
        for (CKoError w = tree->GetFirstNodeUnsafe(node, parent, size, bringIn, revive); !w.IsError();
             w = tree->GetNextNodeUnsafe(node, parent, size, bringIn, revive)) {
            EXPECT_EQ(size, 0) << c.name << " node " << node;
            EXPECT_FALSE(bringIn) << c.name << " node " << node;
        }
    }
}

TEST_F(DirTreeTest, SizesOfAnUntouchedTreeGoStaleAfterADay) {
    AddAll({{5, 0}});
    AddAll({{5, 0}}, 2);
    ASSERT_FALSE(m_cache.PropagateToParent(1, 5, PropagateToParentProps_t(30, false, false)).IsError());
    ASSERT_FALSE(m_cache.PropagateToParent(2, 5, PropagateToParentProps_t(12, false, false)).IsError());
    const time_t touched = g_now;
    // Exactly 86400 seconds after the last propagation the sizes still count, and one second later
    // they read 0. The limit is strictly more than a day.
    g_now = touched + 86400;
    EXPECT_EQ(Size(5), 30);
    // A null filter sums every image: 30 + 12.
    EXPECT_EQ(m_cache.GetSize(5, nullptr), 42);
    g_now = touched + 86401;
    EXPECT_EQ(Size(5), 0);
    EXPECT_EQ(m_cache.GetSize(5, nullptr), 0);
    // Only a propagation moves the time; adding and reading do not.
    AddAll({{6, 5}});
    EXPECT_EQ(Size(5), 0);
    ASSERT_FALSE(m_cache.PropagateToParent(1, 6, PropagateToParentProps_t(1, false, false)).IsError());
    // A stale size reads as 0 but is kept: image 1's stored 30 plus the new 1 gives 31. Image 2
    // was not touched, so it stays stale and the total is 31, not 43.
    EXPECT_EQ(Size(5), 31);
    EXPECT_EQ(m_cache.GetSize(5, nullptr), 31);
}

TEST_F(DirTreeTest, SizeOverSelectedImages) {
    for (uint32_t image : {1u, 2u, 3u}) {
        AddAll({{5, 0}}, image);
        ASSERT_FALSE(m_cache.PropagateToParent(image, 5, PropagateToParentProps_t(int64_t(image) * 10, false, false)).IsError());
    }
    Utils::BitMappedValue empty;
    Utils::BitMappedValue only2(3);
    only2.setId(2);
    Utils::BitMappedValue tooSmall(1);  // image ids beyond its size are not admitted
    tooSmall.setId(1);
    EXPECT_EQ(m_cache.GetSize(5, nullptr), 60);
    // An empty bitmap filters nothing, the same as a null one: 10 + 20 + 30.
    EXPECT_EQ(m_cache.GetSize(5, &empty), 60);
    EXPECT_EQ(m_cache.GetSize(5, &only2), 20);
    EXPECT_EQ(m_cache.GetSize(5, &tooSmall), 10);
    EXPECT_EQ(m_cache.GetSize(6, nullptr), 0);
}

TEST_F(DirTreeTest, WalkVisitsRecordsInAscendingNodeId) {
    DirTree* tree = nullptr;
    // Create true gives an empty tree, with no records.
    ASSERT_FALSE(m_cache.GetTree(4, tree, true).IsError());
    uint32_t node = 0, parent = 0;
    int64_t size = 0;
    bool bringIn = false, revive = false;
    ExpectError(tree->GetFirstNodeUnsafe(node, parent, size, bringIn, revive), 22, "TreeMap is empty");
    AddAll({{30, 10}, {10, 0}, {20, 10}}, 4);
    ASSERT_FALSE(m_cache.PropagateToParent(4, 20, PropagateToParentProps_t(5, false, true)).IsError());
    std::vector<std::tuple<uint32_t, uint32_t, int64_t, bool, bool>> seen;
    CKoError err = tree->GetFirstNodeUnsafe(node, parent, size, bringIn, revive);
    while (!err.IsError()) {
        seen.emplace_back(node, parent, size, bringIn, revive);
        err = tree->GetNextNodeUnsafe(node, parent, size, bringIn, revive);
    }
    ExpectError(err, 22, "End of TreeMap");
    // Once the end is reached, further calls keep reporting the end rather than wrapping around.
    ExpectError(tree->GetNextNodeUnsafe(node, parent, size, bringIn, revive), 22, "End of TreeMap");
    using T = std::tuple<uint32_t, uint32_t, int64_t, bool, bool>;
    // The order is by node id, not by insertion order (30, 10, 20). The propagation from 20
    // reached 10 and stopped at parent 0, so 30 got nothing.
    EXPECT_EQ(seen, (std::vector<T>{T{10, 0, 5, false, true}, T{20, 10, 5, false, true}, T{30, 10, 0, false, false}}));
    EXPECT_EQ(tree->GetNumRecords(), 3u);

    ASSERT_FALSE(m_cache.RemoveTreeFromCache(4).IsError());
    EXPECT_FALSE(m_cache.NodeExists(4, 10));
    // Removing a tree that is no longer there is not an error.
    EXPECT_FALSE(m_cache.RemoveTreeFromCache(4).IsError());
}

TEST_F(DirTreeTest, ConcurrentPropagationsAllArrive) {
    // A chain 1 <- 2 <- ... <- 20 shared by every thread; each thread also
    // adds nodes of its own under the cache's lock while the others propagate.
    for (uint32_t n = 1; n <= 20; ++n) {
        // Node 1 gets parent 0, which ends every walk, so propagating from 20 touches all 20
        // nodes.
        ASSERT_FALSE(m_cache.AddNode(1, n, n - 1, true).IsError());
    }
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (m_cache.PropagateToParent(1, 20, PropagateToParentProps_t(1, false, false)).IsError()) {
                    ++failures;
                }
                // The test holds the cache's lock only around the existence check and the add.
                // PropagateToParent is called without it.
                OxCriticalSectionLock lock(m_cache.GetLock());
                // The ids are unique per thread and round and stay clear of the chain: t = 3, i =
                // 1999 gives 1000 + 6000 + 1999 = 8999.
                uint32_t node = 1000 + uint32_t(t) * kRounds + uint32_t(i);
                if (m_cache.NodeExists(1, node) || m_cache.AddNode(1, node, 20, false).IsError()) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures, 0);
    // Each of the 4 × 2000 propagations adds 1 to every node from 20 down to 1.
    EXPECT_EQ(Size(1), kThreads * kRounds);
    EXPECT_EQ(Size(20), kThreads * kRounds);
}

}  // namespace
}  // namespace I2
