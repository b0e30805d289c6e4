/*
 * Checks that a new watch is stopped at zero and that Stop on a watch that never ran keeps zero.
 * Once stopped, the reading is frozen, and milliseconds are exactly seconds times 1000.
 */
#include "platform/base/CStopWatch.h"

#include <gtest/gtest.h>

namespace I2 {
namespace {

TEST(CStopWatchTest, NewWatchReadsZeroAndStoppedWatchHoldsItsReading) {
    CStopWatch watch;
    EXPECT_FALSE(watch.IsRunning());
    EXPECT_EQ(0.0, watch.GetElapsedSeconds());
    watch.Stop();  // stopping a watch that never ran keeps 0
    EXPECT_EQ(0.0, watch.GetElapsedSeconds());

    watch.Start();
    EXPECT_TRUE(watch.IsRunning());
    EXPECT_GE(watch.GetElapsedSeconds(), 0.0);
    watch.Stop();
    double frozen = watch.GetElapsedSeconds();
    EXPECT_EQ(frozen, watch.GetElapsedSeconds());
    EXPECT_EQ(frozen * 1000.0, watch.GetElapsedMilliseconds());
}

}  // namespace
}  // namespace I2
