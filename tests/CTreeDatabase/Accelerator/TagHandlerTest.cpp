// The tag store over a real tag table: pair rules, reads that fail loudly,
// and the shared tag accelerator searched from many threads while another
// handler writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CTreeDatabase/Accelerator/TagHandler.h"
#include "platform/base/ErrorCodes.h"
#include "support/TestSupport.h"

namespace I2 {
namespace {

// Every record of the tag table: (node, tag) -> flags.
std::map<std::pair<uint32_t, uint32_t>, uint16_t> Records(const std::string& dir) {
    // Opens the table read-only on its own, scans it in node-then-tag order and closes it again,
    // so the result shows what the handler wrote to disk, flags included.
    TagTable table;
    EXPECT_EQ(0, table.Open(dir + "/TagTable", TTableAccessRead));
    std::map<std::pair<uint32_t, uint32_t>, uint16_t> records;
    for (TagTableCursor c = table.ScanByNodeTagId(TCursorForward); c.IsOK(); c++)
        records[{c.GetNodeId(), c.GetTagId()}] = c.GetFlags();
    table.Close();
    return records;
}

// A handler over a fresh temporary directory whose table Create has just made. Nodes sorts its
// answer because no node order is asserted, while Tags keeps the order the handler returns.
struct Store {
    Store() {
        handler.SetLocation(dir.path());
        EXPECT_FALSE(handler.Create(true).IsError());
    }
    std::vector<uint32_t> Tags(NODETYPE node) {
        std::vector<uint32_t> tags;
        EXPECT_FALSE(handler.GetTagsForNode(node, tags).IsError());
        return tags;
    }
    std::vector<uint32_t> Nodes(uint32_t tag) {
        std::vector<uint32_t> nodes;
        EXPECT_FALSE(handler.GetNodesWithTag(tag, nodes).IsError());
        std::sort(nodes.begin(), nodes.end());
        return nodes;
    }

    I2::Test::TempDir dir;
    FSTagHandler handler;
};

using Records_t = std::map<std::pair<uint32_t, uint32_t>, uint16_t>;

// In these expectations, flags 0 mark a live pair and 2 a removed one. Removal keeps the record
// with that flag set, and adding the pair again clears it.
TEST(TagHandlerTest, PairRules) {
    struct Case {
        const char* name;
        std::function<void(FSTagHandler&)> steps;  // each call must succeed
        Records_t records;
        std::map<NODETYPE, std::vector<uint32_t>> tagsOf;
        std::map<uint32_t, std::vector<uint32_t>> nodesOf;
    };
    // Reports the error text of a failing step without stopping the remaining steps.
    auto ok = [](CKoError err) { EXPECT_FALSE(err.IsError()) << err.AsString(); };
    const std::vector<Case> cases = {
        {"added twice: one record",
         [&](FSTagHandler& h) {
             ok(h.AddTag(1, 10));
             ok(h.AddTag(1, 10));
         },
         {{{1, 10}, 0}}, {{1, {10}}}, {{10, {1}}}},
        {"add, remove, add: revived",
         [&](FSTagHandler& h) {
             ok(h.AddTag(1, 10));
             ok(h.RemoveTag(1, 10));
             ok(h.AddTag(1, 10));
         },
         {{{1, 10}, 0}}, {{1, {10}}}, {{10, {1}}}},
        {"removing a pair never added writes nothing", [&](FSTagHandler& h) { ok(h.RemoveTag(1, 10)); }, {},
         {{1, {}}}, {{10, {}}}},
        {"removing a removed pair",
         [&](FSTagHandler& h) {
             ok(h.AddTag(1, 10));
             ok(h.RemoveTag(1, 10));
             ok(h.RemoveTag(1, 10));
         },
         {{{1, 10}, 2}}, {{1, {}}}, {{10, {}}}},
        {"remove all of a node without pairs", [&](FSTagHandler& h) { ok(h.RemoveAllTags(5)); }, {}, {{5, {}}}, {}},
        {"remove all, tag 0 included, other nodes kept",
         [&](FSTagHandler& h) {
             // Tag 0 is added to node 1 to show that RemoveAllTags treats it like any other tag.
             for (uint32_t tag : {0u, 3u, 10u})
                 ok(h.AddTag(1, tag));
             ok(h.AddTag(2, 10));
             // Node 0 also holds tag 10, so removing all tags of node 1 must leave node 0 and node
             // 2 alone.
             ok(h.AddTag(0, 10));
             ok(h.RemoveTag(1, 3));
             ok(h.RemoveAllTags(1));
         },
         {{{0, 10}, 0}, {{1, 0}, 2}, {{1, 3}, 2}, {{1, 10}, 2}, {{2, 10}, 0}},
         {{1, {}}, {2, {10}}, {0, {10}}},
         {{10, {0, 2}}, {0, {}}}},
        {"tags of a node in tag order, tag 0 first",
         [&](FSTagHandler& h) {
             // Added out of order; the expected list is in unsigned ascending order, so 0xFFFFFFFF
             // comes last.
             for (uint32_t tag : {7u, 0u, 0xFFFFFFFFu, 3u})
                 ok(h.AddTag(4, tag));
         },
         {{{4, 0}, 0}, {{4, 3}, 0}, {{4, 7}, 0}, {{4, 0xFFFFFFFF}, 0}},
         {{4, {0, 3, 7, 0xFFFFFFFF}}, {3, {}}, {5, {}}},
         {{0xFFFFFFFF, {4}}, {0, {4}}}},
    };
    // Each case gets its own Store, so no records carry over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        c.steps(s.handler);
        EXPECT_EQ(c.records, Records(s.dir.path()));
        for (const auto& [node, tags] : c.tagsOf)
            EXPECT_EQ(tags, s.Tags(node)) << "node " << node;
        for (const auto& [tag, nodes] : c.nodesOf)
            EXPECT_EQ(nodes, s.Nodes(tag)) << "tag " << tag;
    }
}

// A record with extra flag bits (0x8001) is written straight through TagTable. Removal must only
// add 0x2, giving 0x8003, and adding back must only clear it.
TEST(TagHandlerTest, ChangesKeepTheOtherFlagBits) {
    I2::Test::TempDir dir;
    {
        TagTable table;
        ASSERT_EQ(0, table.Create(dir.file("TagTable"), TTableAccessWrite));
        table.GetWriter()->SetValues(0x8001, 1, 10);
        ASSERT_EQ(0, table.AddRecord());
        table.Close();
    }
    // The handler opens the table the test wrote rather than creating a new one.
    FSTagHandler handler(dir.path());
    ASSERT_FALSE(handler.Open(false).IsError());
    ASSERT_FALSE(handler.RemoveTag(1, 10).IsError());
    EXPECT_EQ(0x8003, Records(dir.path())[std::make_pair(1u, 10u)]);
    ASSERT_FALSE(handler.AddTag(1, 10).IsError());
    EXPECT_EQ(0x8001, Records(dir.path())[std::make_pair(1u, 10u)]);
    ASSERT_FALSE(handler.RemoveAllTags(1).IsError());
    EXPECT_EQ(0x8003, Records(dir.path())[std::make_pair(1u, 10u)]);
}

// Both reads append to the vectors they are given: the prefilled 99 and 98 stay in front of the
// answers.
TEST(TagHandlerTest, OutputsAreAppendedTo) {
    Store s;
    ASSERT_FALSE(s.handler.AddTag(1, 10).IsError());
    std::vector<uint32_t> tags = {99};
    std::vector<uint32_t> nodes = {98};
    ASSERT_FALSE(s.handler.GetTagsForNode(1, tags).IsError());
    ASSERT_FALSE(s.handler.GetNodesWithTag(10, nodes).IsError());
    EXPECT_EQ((std::vector<uint32_t>{99, 10}), tags);
    EXPECT_EQ((std::vector<uint32_t>{98, 1}), nodes);
}

TEST(TagHandlerTest, FailuresAreReported) {
    I2::Test::TempDir dir;
    FSTagHandler handler(dir.path());
    // No table in the directory.
    CKoError err = handler.Open(true);
    // Opening an empty directory fails, and find() == 0 checks that the message starts with the
    // given text.
    EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo());
    EXPECT_EQ(0u, err.GetMessage().find("Can't create Tag table with error ["));
    // A read that cannot reach the table is no empty answer.
    std::vector<uint32_t> out;
    // With no table open, each call fails with kGeneralFailure instead of reporting no pairs, and
    // out is left untouched.
    EXPECT_EQ(ErrorCode::kGeneralFailure, handler.GetNodesWithTag(1, out).GetErrNo());
    EXPECT_EQ(ErrorCode::kGeneralFailure, handler.GetTagsForNode(1, out).GetErrNo());
    EXPECT_EQ(ErrorCode::kGeneralFailure, handler.RemoveTag(1, 1).GetErrNo());
    EXPECT_EQ(ErrorCode::kGeneralFailure, handler.RemoveAllTags(1).GetErrNo());
    EXPECT_EQ(ErrorCode::kGeneralFailure, handler.AddTag(1, 1).GetErrNo());
    EXPECT_TRUE(out.empty());

    // Writes through a read-only table.
    ASSERT_FALSE(handler.Create(true).IsError());
    // Leaves pair (1, 1) on disk with the removed flag, then reopens the table read-only so that
    // each case below meets a refused write.
    ASSERT_FALSE(handler.AddTag(1, 1).IsError());
    ASSERT_FALSE(handler.RemoveTag(1, 1).IsError());
    ASSERT_FALSE(handler.Close().IsError());
    ASSERT_FALSE(handler.Open(true).IsError());
    struct Case {
        const char* name;
        std::function<CKoError()> call;
        const char* message;
    };
    // Each expected text is matched as a prefix, letter for letter as the handler words it; the
    // error code follows the opening bracket.
    const std::vector<Case> cases = {
        {"new pair", [&] { return handler.AddTag(2, 1); }, "Failed to add tag info for node [2] with error code ["},
        {"revive", [&] { return handler.AddTag(1, 1); }, "Failed to add tag info for node [1] with error code ["},
        {"remove", [&] { return handler.RemoveTag(1, 1); }, "Failed to remove add tag  for node [1] with error code ["},
        {"remove all", [&] { return handler.RemoveAllTags(1); },
         "Failed to remove add tags for node [1] with error code ["},
    };
    for (const Case& c : cases) {
        err = c.call();
        EXPECT_EQ(ErrorCode::kGeneralFailure, err.GetErrNo()) << c.name;
        EXPECT_EQ(0u, err.GetMessage().find(c.message)) << c.name << ": " << err.GetMessage();
    }
    // No refused write changed the table: only the removed (1, 1) pair is there.
    EXPECT_EQ((Records_t{{{1, 1}, 2}}), Records(dir.path()));
}

// Eight threads search one tag accelerator (open, read, close) while a
// handler of its own adds and removes the tag's pairs one by one. Every
// answer must be a state the writer made: the nodes 1..k, or k..8.
TEST(TagHandlerTest, SharedAcceleratorUnderConcurrentSearches) {
    // states holds every node set the writer passes through. Adding 1..8 in order yields the
    // prefixes {1..k}, and removing in the same order yields the suffixes {k+1..8}. With k = 3
    // these are {1,2,3} and {4,...,8}; k = 0 and k = 8 give the empty and the full set.
    Store s;
    constexpr uint32_t TAG = 77;
    constexpr uint32_t NODES = 8;
    std::set<std::vector<uint32_t>> states;
    for (uint32_t k = 0; k <= NODES; ++k) {
        std::vector<uint32_t> prefix, suffix;
        for (uint32_t n = 1; n <= NODES; ++n)
            (n <= k ? prefix : suffix).push_back(n);
        states.insert(prefix);
        states.insert(suffix);
    }

    // One accelerator, over the directory the handler writes to, is shared by all eight reader
    // threads.
    TagsAccelerator accel;
    accel.Initialize(s.dir.path());
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // Close is called whether or not Open succeeded, so every round pairs its Open
                // with a Close.
                CKoError err = accel.Open(true);
                std::vector<uint32_t> nodes;
                if (!err.IsError())
                    err = accel.GetNodesWithTag(TAG, nodes);
                CKoError closed = accel.Close();
                EXPECT_FALSE(err.IsError()) << err.AsString();
                EXPECT_FALSE(closed.IsError());
                // Sorted because the node order of an answer is not part of the check.
                std::sort(nodes.begin(), nodes.end());
                EXPECT_TRUE(states.count(nodes)) << "an answer no writer made: " << ::testing::PrintToString(nodes);
                ++answers;
            }
        });
    }
    // The readers stop also when a failed write ends the writer early.
    auto writer = [&] {
        // Runs at least 20 rounds, and more until the readers have given 200 answers, so the
        // checks run against a writer that is still changing the table.
        for (int round = 0; round < 20 || answers.load() < 200; ++round) {
            for (uint32_t n = 1; n <= NODES; ++n)
                ASSERT_FALSE(s.handler.AddTag(n, TAG).IsError());
            for (uint32_t n = 1; n <= NODES; ++n)
                ASSERT_FALSE(s.handler.RemoveTag(n, TAG).IsError());
        }
    };
    writer();
    done = true;
    for (std::thread& t : readers)
        t.join();
    // Every Open had its Close: the table is shut again.
    std::vector<uint32_t> nodes;
    // A search on the closed accelerator must fail rather than return an empty list.
    EXPECT_TRUE(accel.GetNodesWithTag(TAG, nodes).IsError());
}

}  // namespace
}  // namespace I2
