/*
 * Compares progress_percent with a table of expected whole percents, from an empty pass to counts
 * near the top of the 32-bit range.
 */
#include "update_passes.h"

#include <gtest/gtest.h>

namespace {

// Dividing first shows in 29 of 50: 29 * 100 / 50 is exactly 58, yet 57 is expected.
TEST(ProgressPercent, DividesFirstAndTruncates) {
    struct Case {
        std::uint32_t done, total;
        std::int32_t percent;
    } cases[] = {
        {29, 100, 28},  // 0.29 * 100 = 28.999...: truncated, not rounded
        {29, 50, 57},
        {57, 100, 56},
        {1024, 3072, 33},
        {2048, 3072, 66},
        {0, 3072, 0},
        {3072, 3072, 100},
        {0xFFFFFC00u, 0xFFFFFFFFu, 99},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(krm::progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
    }
}

}  // namespace
