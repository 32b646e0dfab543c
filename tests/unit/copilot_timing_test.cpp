// The bridge's time limits as shipped.
#include <gtest/gtest.h>

#include "connections/copilot/bridge.hpp"

// Reads the timing of a default-built bridge and holds four limits to exact values, so a changed
// default fails here.
TEST(CopilotTiming, TheShippedLimits) {
    using std::chrono::seconds;
    const connections::copilot::Timing t = connections::copilot::Bridge().timing();
    EXPECT_EQ(t.start_limit, seconds(30));
    EXPECT_EQ(t.tool_wait, seconds(30));
    EXPECT_EQ(t.park_expiry, seconds(1800));
    // One second past park_expiry: 1800 + 1 = 1801, so the two change together.
    EXPECT_EQ(t.sweep_after, seconds(1801));
}
