/*
 * Tests RSetWrapper, a set of 64-bit ids, against expected member lists and a std::set model. make
 * builds a set from listed ids plus an optional SetValidUpTo range. forward and backward read the
 * set back through its iterators. expectMembers checks both walks together with Size, Empty, Min,
 * Max and IsPresent. The cases cover the set algebra with the result written into a third set or
 * into an operand, as well as equality, text form, bulk adds, the 1..n range, iterator ends, and
 * iterators that outlive changes to their set. Ids on both sides of 2^32 recur throughout, so
 * separate 2^32 blocks are exercised.
 */
#include "platform/idxutil/RSetWrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace I2 {
namespace {

// Built through a constructor rather than as an aggregate: GCC 12 at -O3
// reports the empty vectors of an aggregate table as maybe-uninitialized.
struct Operand {
    // The constructor is not explicit, so braced lists such as {{5, 25}} or {{}, 3} convert to an
    // Operand. The default validUpTo of 0 adds no range, as the empty set after SetValidUpTo(0)
    // shows.
    Operand(std::vector<uint64_t> members, uint64_t upTo = 0) : ids(std::move(members)), validUpTo(upTo) {}
    std::vector<uint64_t> ids;
    uint64_t validUpTo = 0;
};

RSetWrapper make(const Operand& o) {
    RSetWrapper s;
    for (uint64_t id : o.ids) s.Add(id);
    // The range and the listed ids combine: ids {7, 2} with a range up to 4 give {1, 2, 3, 4, 7}.
    s.SetValidUpTo(o.validUpTo);
    return s;
}

std::vector<uint64_t> forward(const RSetWrapper& s) {
    std::vector<uint64_t> out;
    for (auto it = s.begin(); it != s.end(); it++) out.push_back(*it);
    return out;
}

// rbegin stands on the largest member, and decrementing moves to smaller ones until the iterator
// equals rend.
std::vector<uint64_t> backward(const RSetWrapper& s) {
    std::vector<uint64_t> out;
    for (auto it = s.rbegin(); it != s.rend(); it--) out.push_back(*it);
    return out;
}

void expectMembers(const RSetWrapper& s, const std::vector<uint64_t>& expected, const char* name) {
    EXPECT_EQ(expected, forward(s)) << name;
    std::vector<uint64_t> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(reversed, backward(s)) << name;
    EXPECT_EQ(expected.size(), s.Size()) << name;
    EXPECT_EQ(expected.empty(), s.Empty()) << name;
    // An empty set reports 0 for both Min and Max. No list checked here contains 0, so
    // IsPresent(0) must be false.
    EXPECT_EQ(expected.empty() ? 0 : expected.front(), s.Min()) << name;
    EXPECT_EQ(expected.empty() ? 0 : expected.back(), s.Max()) << name;
    for (uint64_t id : expected) EXPECT_TRUE(s.IsPresent(id)) << name << " " << id;
    EXPECT_FALSE(s.IsPresent(0)) << name;
}

enum class Op { Union, Intersect, Intersect1, AndNot, AddOther };

TEST(RSetWrapperTest, AlgebraTable) {
    // 2^32 + 3 lies in the second 2^32 block, so big and 1 sit in different blocks while big + 1
    // shares big's block.
    const uint64_t big = (1ULL << 32) + 3;
    struct Case {
        const char* name;
        Operand a;
        Operand b;
        Op op;
        std::vector<uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"union", {{5, 25, 15}}, {{15, 7}}, Op::Union, {5, 7, 15, 25}},
        {"union empty", {{}}, {{}}, Op::Union, {}},
        {"union wide ids", {{big, 1}}, {{big + 1}}, Op::Union, {1, big, big + 1}},
        {"intersect", {{1, 2, 3, big}}, {{2, 3, 4, big}}, Op::Intersect, {2, 3, big}},
        {"intersect in place", {{1, 2, 3}}, {{3, 9}}, Op::Intersect1, {3}},
        {"intersect disjoint blocks", {{1}}, {{big}}, Op::Intersect, {}},
        {"and not", {{1, 2, 3, big}}, {{2, big}}, Op::AndNot, {1, 3}},
        {"add other", {{4}}, {{2, 4}}, Op::AddOther, {2, 4}},
        {"range union", {{}, 3}, {{9}}, Op::Union, {1, 2, 3, 9}},
        {"range keeps members", {{7, 2}, 4}, {{}}, Op::Union, {1, 2, 3, 4, 7}},
        {"range intersect", {{}, 5}, {{0, 3, 5, 6}}, Op::Intersect, {3, 5}},
        {"range and not", {{}, 5}, {{2, 4}}, Op::AndNot, {1, 3, 5}},
        {"and not by range", {{1, 6, 8}}, {{}, 6}, Op::AndNot, {8}},
        {"two ranges", {{}, 3}, {{}, 5}, Op::Intersect, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        RSetWrapper a = make(c.a);
        RSetWrapper b = make(c.b);
        RSetWrapper r;
        // No expected list contains 1000, so its absence shows that the three-operand forms
        // overwrite r. Intersect1 and AddOther drop it by first assigning a to r.
        r.Add(uint64_t{1000});  // replaced by the result, except where the op adds to it
        switch (c.op) {
            case Op::Union:
                r.Union(a, b);
                break;
            case Op::Intersect:
                r.Intersect(a, b);
                break;
            case Op::Intersect1:
                r = a;
                r.Intersect(b);
                break;
            case Op::AndNot:
                r.AndNot(a, b);
                break;
            case Op::AddOther:
                r = a;
                r.Add(b);
                break;
        }
        expectMembers(r, c.expected, c.name);
    }
}

TEST(RSetWrapperTest, OperandsMayBeTheResult) {
    RSetWrapper a = make({{1, 2, 3}});
    RSetWrapper b = make({{3, 4}});
    RSetWrapper x = a;
    // Each call passes x both as an operand and as the result, so the outcome must be as if x were
    // read in full before it is written.
    x.Union(x, b);
    expectMembers(x, {1, 2, 3, 4}, "union into a");
    x = b;
    x.Union(a, x);
    expectMembers(x, {1, 2, 3, 4}, "union into b");
    x = b;
    x.AndNot(a, x);
    expectMembers(x, {1, 2}, "and-not into b");
    x = a;
    x.AndNot(x, x);
    expectMembers(x, {}, "and-not of itself");
    x = a;
    x.Intersect(x, b);
    expectMembers(x, {3}, "intersect into a");
    x = a;
    const RSetWrapper& same = x;  // through a reference: clang warns on a plain x = x
    x = same;
    expectMembers(x, {1, 2, 3}, "self assignment");
}

RSetWrapper only(const std::vector<uint64_t>& ids) { return make({ids}); }

// In-place algebra can empty a whole 2^32 block; equality must still compare
// every id whole (high bits included) and end.
TEST(RSetWrapperTest, EqualityComparesWholeIdsAndIgnoresEmptiedBlocks) {
    // Ids that differ only above bit 31, such as 5 and 2^32 + 5, fall into different 2^32 blocks
    // with equal low halves.
    const uint64_t block = uint64_t{1} << 32;
    // The in-place Intersect with an empty set empties every block of the set.
    auto intersected = [](const std::vector<uint64_t>& ids, const std::vector<uint64_t>& keep) {
        RSetWrapper s = only(ids);
        s.Intersect(only(keep));
        return s;
    };
    // Uses the three-operand AndNot with s as both the result and the first operand.
    auto reduced = [](const std::vector<uint64_t>& ids, const std::vector<uint64_t>& drop) {
        RSetWrapper s = only(ids);
        s.AndNot(s, only(drop));
        return s;
    };
    struct Case {
        const char* name;
        RSetWrapper a;
        RSetWrapper b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"high bits differ", only({5}), only({block + 5}), false},
        {"same id above 2^32", only({block + 5}), only({block + 5}), true},
        {"neighbours across a boundary", only({block - 1}), only({block}), false},
        {"both sides of a boundary", only({block - 1, block, 2 * block - 1, 2 * block}),
         only({block - 1, block, 2 * block - 1, 2 * block}), true},
        {"one side of a boundary missing", only({block - 1, block}), only({block}), false},
        {"block emptied by intersect vs empty", intersected({5}, {}), only({}), true},
        {"block emptied by intersect vs {5}", intersected({5}, {}), only({5}), false},
        {"block emptied by and-not, other keys", reduced({5, block}, {5}), only({7 * block}), false},
        {"block emptied by and-not, same key", reduced({5, block}, {5}), only({block}), true},
        {"emptied blocks on both sides", reduced({1, 2 * block}, {1}), intersected({3 * block, 2 * block}, {2 * block}),
         true},
        {"largest id", only({UINT64_MAX}), only({UINT64_MAX}), true},
        {"largest id vs its low half", only({UINT64_MAX}), only({UINT32_MAX}), false},
    };
    for (const Case& c : cases) {
        // Equality is checked in both directions and against operator!=, so an emptied block is
        // tried on both the left and the right side.
        EXPECT_EQ(c.equal, c.a == c.b) << c.name;
        EXPECT_EQ(c.equal, c.b == c.a) << c.name;
        EXPECT_EQ(!c.equal, c.a != c.b) << c.name;
    }
    // An emptied block is no member: walks and extremes pass over it.
    RSetWrapper s = reduced({5, block + 9, 3 * block}, {block + 9});
    // Dropping block + 9 leaves the block starting at 2^32 empty between 5 and 3 * block. Walks,
    // Size, Min and Max must step over it.
    expectMembers(s, {5, 3 * block}, "emptied middle block");
}

TEST(RSetWrapperTest, TextForm) {
    const struct {
        std::vector<uint64_t> ids;
        const char* text;
    } cases[] = {
        {{}, "{}"},
        {{1, 2, 3, 4, 7, 9, 10}, "{1-4,7,9,10}"},
        {{UINT64_MAX}, "{18446744073709551615}"},
        {{UINT64_MAX - 1, UINT64_MAX}, "{18446744073709551614,18446744073709551615}"},
        {{5, UINT64_MAX - 2, UINT64_MAX - 1, UINT64_MAX}, "{5,18446744073709551613-18446744073709551615}"},
        {{(uint64_t{1} << 32) - 1, uint64_t{1} << 32}, "{4294967295,4294967296}"},
    };
    // Three or more consecutive ids print as first-last, while two consecutive ids, such as 9,10
    // or the top pair, print separately. Ids print in full decimal up to UINT64_MAX.
    for (const auto& c : cases) EXPECT_EQ(c.text, only(c.ids).String());
}

TEST(RSetWrapperTest, AddManyEqualsAddOneByOne) {
    const uint64_t high = uint64_t{1} << 32;
    const struct {
        const char* name;
        std::vector<uint64_t> ids;
    } cases[] = {
        {"empty", {}},
        {"ascending run", {1, 2, 3, 70000, 70001}},
        {"descending and repeated", {9, 5, 5, 3, 9}},
        {"across 32-bit halves", {high - 1, high, high + 5, 7, high - 1, ~uint64_t{0}}},
        {"zero", {0, 4}},
    };
    for (const auto& c : cases) {
        RSetWrapper one;
        for (uint64_t id : c.ids) one.Add(id);
        RSetWrapper many;
        // 42 is added before AddMany in one set and after the single adds in the other, so AddMany
        // must add to the existing members rather than replace them.
        many.Add(uint64_t{42});
        one.Add(uint64_t{42});
        many.AddMany(c.ids.data(), c.ids.size());
        EXPECT_EQ(forward(one), forward(many)) << c.name;
    }
    // Longer than one internal piece, so runs are handed over in several calls.
    std::vector<uint64_t> ids;
    // Every third id is raised by 2^32, so the list alternates between two blocks and is unsorted.
    // The values 7i stay below 35000 and cannot meet their raised counterparts, so all 5000 ids
    // are distinct.
    for (uint64_t i = 0; i < 5000; ++i) ids.push_back((i % 3 == 0 ? high : 0) + i * 7);
    RSetWrapper one;
    for (uint64_t id : ids) one.Add(id);
    RSetWrapper many;
    many.AddMany(ids.data(), ids.size());
    EXPECT_TRUE(one == many);
    EXPECT_EQ(5000u, many.Size());
}

// Dense stretches (more than 4096 ids inside one 64K range) take another
// road into the bitmap than sparse ones; both must give the same set.
TEST(RSetWrapperTest, AddManyOfDenseStretches) {
    const uint64_t high = uint64_t{1} << 32;
    std::vector<std::vector<uint64_t>> lists(4);
    for (uint64_t id = 1; id < 300000; id += 3) lists[0].push_back(id);           // many ranges, dense
    for (uint64_t id = 200000; id > 100000; id -= 2) lists[1].push_back(id);      // descending, overlapping
    for (uint64_t i = 0; i < 6000; ++i) lists[2].push_back(high + 70000 + i % 4500);  // repeats: 4500 distinct
    // 7919 is odd and therefore coprime to 65536, so i * 7919 mod 65536 gives 20000 distinct low
    // values in scrambled order.
    for (uint64_t i = 0; i < 20000; ++i) lists[3].push_back(5 * high + (i * 7919) % 65536);  // shuffled
    RSetWrapper one;
    RSetWrapper many;
    // Both sets get the same ids first, so AddMany must merge into blocks that already hold
    // members without counting any id twice.
    for (uint64_t id : {uint64_t{7}, uint64_t{65537}, high + 70001, 5 * high + 3}) {
        one.Add(id);
        many.Add(id);
    }
    for (const auto& ids : lists) {
        for (uint64_t id : ids) one.Add(id);
        many.AddMany(ids.data(), ids.size());
        EXPECT_EQ(one.Size(), many.Size());
        EXPECT_TRUE(one == many);
    }
    EXPECT_EQ(forward(one), forward(many));
    EXPECT_EQ(backward(one), backward(many));
}

TEST(RSetWrapperTest, ValidUpToRange) {
    RSetWrapper s;
    s.SetValidUpTo(0);
    EXPECT_TRUE(s.Empty());
    s.Add(uint64_t{0});
    // The range covers 1 to 3 and keeps the separately added 0, giving 4 members printed as {0-3}.
    s.SetValidUpTo(3);
    expectMembers(make({{}, 3}), {1, 2, 3}, "small");
    EXPECT_TRUE(s.IsPresent(0));  // 0 only when added itself
    EXPECT_EQ(4u, s.Size());
    EXPECT_EQ("{0-3}", s.String());

    // Across the 32-bit boundary, walked from both ends.
    const uint64_t n = (1ULL << 32) + 2;
    RSetWrapper wide;
    wide.SetValidUpTo(n);
    EXPECT_EQ(n, wide.Size());
    EXPECT_EQ(1u, wide.Min());
    EXPECT_EQ(n, wide.Max());
    EXPECT_TRUE(wide.IsPresent((1ULL << 32) - 1));
    EXPECT_TRUE(wide.IsPresent(1ULL << 32));
    EXPECT_FALSE(wide.IsPresent(n + 1));
    auto it = wide.rbegin();
    std::vector<uint64_t> top;
    for (int i = 0; i < 5; ++i, --it) top.push_back(*it);
    EXPECT_EQ((std::vector<uint64_t>{n, n - 1, n - 2, n - 3, n - 4}), top);
    EXPECT_LT(wide.GetSizeInBytes(), 1u << 20);  // runs, not one bit per id
}

TEST(RSetWrapperTest, IteratorEnds) {
    RSetWrapper empty;
    EXPECT_TRUE(empty.begin() == empty.end());
    EXPECT_TRUE(empty.rbegin() == empty.rend());
    // Dereferencing an end iterator yields 0 rather than a member.
    EXPECT_EQ(0u, *empty.begin());

    RSetWrapper s = make({{7, 8, 9}});
    auto it = s.end();
    // Previous on end steps back onto the largest member, and Next on rend steps onto the
    // smallest.
    it.Previous();
    EXPECT_EQ(9u, *it);
    auto r = s.rend();
    r.Next();
    EXPECT_EQ(7u, *r);
    auto first = s.begin();
    first.Previous();
    // Stepping back past the first member lands on rend, and further steps leave it there.
    EXPECT_TRUE(first == s.rend());
    first.Previous();
    EXPECT_TRUE(first == s.rend());
    auto last = s.rbegin();
    last.Next();
    EXPECT_TRUE(last == s.end());
    EXPECT_FALSE(s.end() == s.rend());

    RSetWrapperIterator unbound;
    // A default-constructed iterator belongs to no set. It compares unequal even to itself,
    // dereferences to 0 and ignores steps.
    EXPECT_FALSE(unbound == unbound);
    EXPECT_EQ(0u, *unbound);
    unbound.Next();
    unbound.Previous();
    EXPECT_EQ(0u, *unbound);
}

TEST(RSetWrapperTest, IteratorSurvivesChanges) {
    RSetWrapper s = make({{10, 20, 30}});
    auto it = s.begin();
    ++it;  // on 20
    // An id added ahead of the iterator's position is visited next: stepping on from 20 gives 25.
    s.Add(uint64_t{25});
    ++it;
    EXPECT_EQ(25u, *it);
    // The id it stands on goes: forwards resumes at the next larger id.
    s.AndNot(RSetWrapper(s), make({{25}}));
    ++it;
    EXPECT_EQ(30u, *it);
    // Stepping back from 30 finds 29, which was added after the iterator reached 30.
    s.Add(uint64_t{29});
    --it;
    EXPECT_EQ(29u, *it);
    // Clearing and refilling with far larger ids.
    s.Clear();
    s.Add(uint64_t{1} << 40);
    ++it;
    EXPECT_EQ(uint64_t{1} << 40, *it);
    ++it;
    EXPECT_TRUE(it == s.end());
}

TEST(RSetWrapperTest, MatchesModelUnderRandomOperations) {
    // The fixed seed makes every round repeat exactly.
    std::mt19937_64 rng(7);
    // Ids come from three pools: below 200, 2^32 plus below 200, and below 70000. The last pool
    // spans more than one 64K range, so members land both in shared and in separate ranges.
    auto randomId = [&] {
        switch (rng() % 3) {
            case 0:
                return rng() % 200;
            case 1:
                return (uint64_t{1} << 32) + rng() % 200;
            default:
                return rng() % 70000;
        }
    };
    for (int round = 0; round < 200; ++round) {
        std::set<uint64_t> ma;
        std::set<uint64_t> mb;
        RSetWrapper a;
        RSetWrapper b;
        for (int i = 0; i < 100; ++i) {
            uint64_t x = randomId();
            ma.insert(x);
            a.Add(x);
            uint64_t y = randomId();
            mb.insert(y);
            b.Add(y);
        }
        // Every fourth round adds the range 1..n, with n from 0 to 299, to both a and its model.
        if (round % 4 == 0) {
            uint64_t n = rng() % 300;
            a.SetValidUpTo(n);
            for (uint64_t i = 1; i <= n; ++i) ma.insert(i);
        }
        std::vector<uint64_t> expected;
        RSetWrapper r;
        // Rounds 3 to 5 run the in-place forms, which can empty whole blocks.
        const bool inPlace = round % 6 >= 3;
        // round % 6 and round % 3 together give each of the three operations in both forms. The
        // in-place forms start from a copy of a in r.
        if (inPlace) r = a;
        switch (round % 3) {
            case 0:
                inPlace ? r.Union(r, b) : r.Union(a, b);
                std::set_union(ma.begin(), ma.end(), mb.begin(), mb.end(), std::back_inserter(expected));
                break;
            case 1:
                inPlace ? r.Intersect(b) : r.Intersect(a, b);
                std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(), std::back_inserter(expected));
                break;
            default:
                inPlace ? r.AndNot(r, b) : r.AndNot(a, b);
                std::set_difference(ma.begin(), ma.end(), mb.begin(), mb.end(), std::back_inserter(expected));
                break;
        }
        ASSERT_EQ(expected, forward(r));
        // Equal exactly to the model's set, and to nothing that differs from
        // it in one id, high bits included.
        RSetWrapper model = only(expected);
        ASSERT_TRUE(model == r);
        ASSERT_TRUE(r == model);
        // Flipping bit 33 puts the id at 2^33 or above, which none of the pools or ranges reach,
        // so a set with it added must differ from r in both directions.
        const uint64_t other = randomId() ^ (uint64_t{1} << 33);
        RSetWrapper changed = model;
        changed.Add(other);
        ASSERT_FALSE(changed == r);
        ASSERT_FALSE(r == changed);
        std::reverse(expected.begin(), expected.end());
        ASSERT_EQ(expected, backward(r));
        ASSERT_EQ(expected.size(), r.Size());
        RSetWrapper copy(r);
        ASSERT_TRUE(copy == r);
    }
}

}  // namespace
}  // namespace I2
