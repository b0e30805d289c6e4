/*
 * Checks two version filters by running scripted steps against them: LVersionFilter admits each id
 * from 0 to a largest id once, and NVersionFilter admits each id up to n times. Each Case builds a
 * fresh filter from its largest id (and n), and RunSteps drives it, so no admission carries over
 * from one case to the next. The scripts show that a CanAddVersion step only asks and uses nothing
 * up, while a successful AddVersion does.
 */
#include "CTreeDatabase/VersionFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace I2 {
namespace {

// One step of a script run against a filter: Add or Can on an id, with the
// expected answer.
struct Step {
    // True runs AddVersion on the id, false runs CanAddVersion.
    bool add;
    uint32_t id;
    bool expected;
};

struct Case {
    std::string name;
    uint32_t largest;
    uint8_t n;  // NVersionFilter only
    std::vector<Step> steps;
};

// Works for any filter whose AddVersion and CanAddVersion return bool. EXPECT_EQ does not stop at
// a failure, so every step runs, and each failure names the case, the step index and the call
// made.
template <class Filter>
void RunSteps(Filter& filter, const Case& c) {
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        bool got = s.add ? filter.AddVersion(s.id) : filter.CanAddVersion(s.id);
        EXPECT_EQ(got, s.expected) << c.name << " step " << i << (s.add ? " Add(" : " Can(") << s.id << ")";
    }
}

// An id above largest is refused by both calls. Largest 0 still holds id 0. The 32-bit case shows
// that 0xFFFFFFFF itself is inside the range.
TEST(LVersionFilterTest, AdmitsEachIdOnce) {
    const std::vector<Case> cases = {
        {"top id once, beyond refused", 10, 0,
         {{true, 10, true}, {true, 10, false}, {true, 11, false}, {false, 11, false}}},
        {"Can changes nothing", 10, 0,
         {{false, 3, true}, {false, 3, true}, {true, 3, true}, {false, 3, false}, {true, 3, false}}},
        {"neighbours in one byte are independent", 10, 0,
         {{true, 0, true}, {true, 7, true}, {true, 8, true}, {false, 1, true}, {false, 9, true}}},
        {"largest 0 holds id 0 only", 0, 0, {{true, 0, true}, {true, 0, false}, {true, 1, false}}},
        {"largest 7 fills one byte exactly", 7, 0, {{true, 7, true}, {true, 8, false}}},
        {"top of the 32-bit range", 0xFFFFFFFFu, 0,
         {{true, 0xFFFFFFFFu, true}, {true, 0xFFFFFFFFu, false}, {false, 0xFFFFFFFEu, true}}},
    };
    for (const Case& c : cases) {
        LVersionFilter filter(c.largest);
        RunSteps(filter, c);
    }
}

TEST(LVersionFilterTest, InitializeStartsAfresh) {
    LVersionFilter filter(4);
    ASSERT_TRUE(filter.AddVersion(4));
    // Initialize forgets earlier admissions: id 4, added before, is admitted again, and id 20 is
    // now inside the range.
    filter.Initialize(20);
    EXPECT_TRUE(filter.AddVersion(4));
    EXPECT_TRUE(filter.AddVersion(20));
    // Shrinking the range to 2 puts id 4 beyond it, so even CanAddVersion refuses it.
    filter.Initialize(2);
    EXPECT_FALSE(filter.CanAddVersion(4));
}

TEST(NVersionFilterTest, AdmitsUpToNPerId) {
    const std::vector<Case> cases = {
        {"two of id 4, id 6 beyond", 5, 2,
         {{true, 4, true}, {true, 4, true}, {true, 4, false}, {false, 6, false}, {true, 6, false}}},
        {"limit 0 admits nothing", 5, 0, {{false, 0, false}, {true, 0, false}, {true, 5, false}}},
        {"Can changes nothing", 5, 1, {{false, 5, true}, {false, 5, true}, {true, 5, true}, {false, 5, false}}},
        // The counter array for the top id needs 2^32 entries.
        {"top of the 32-bit range", 0xFFFFFFFFu, 1,
         {{true, 0xFFFFFFFFu, true}, {true, 0xFFFFFFFFu, false}, {true, 0, true}, {false, 0x80000000u, true}}},
    };
    for (const Case& c : cases) {
        NVersionFilter filter(c.largest, c.n);
        RunSteps(filter, c);
    }
}

// With n at 255 the 255th add is the last one accepted. The 256th add and a later CanAddVersion
// are refused, while the untouched id 0 stays open.
TEST(NVersionFilterTest, CounterStopsAtLimit255) {
    NVersionFilter filter(1, 255);
    for (int i = 0; i < 255; ++i) {
        ASSERT_TRUE(filter.AddVersion(1)) << i;
    }
    EXPECT_FALSE(filter.AddVersion(1));
    EXPECT_FALSE(filter.CanAddVersion(1));
    EXPECT_TRUE(filter.CanAddVersion(0));
}

}  // namespace
}  // namespace I2
