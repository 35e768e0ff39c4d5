#include "hid/manager/debug_state.hpp"

#include <gtest/gtest.h>

#include "hid/manager/manual_clock.hpp"

namespace debug_state_test {

namespace m = device_manager::hid::manager;
using namespace std::chrono_literals;

struct DebugCell : testing::Test {
    std::shared_ptr<hub_test::ManualClock> clock = std::make_shared<hub_test::ManualClock>();
    void SetUp() override { m::clear_hid_debug_state(); }
    void TearDown() override { m::clear_hid_debug_state(); }
};

TEST_F(DebugCell, FreshFor250WholeMillisecondsThenNone) {
    EXPECT_FALSE(m::get_hid_debug_state());
    clock->set(1s);
    m::HidDebugSnapshot s{10, 20, "Move", {"pan"}};
    m::publish_hid_debug_state(s, clock);
    EXPECT_TRUE(s.sm_gesture.empty());  // the cell's previous one, to fill again
    clock->set(1s + 250999us);
    const auto got = m::get_hid_debug_state();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sm_gesture, "Move");
    EXPECT_EQ(got->dsl_gestures, std::vector<std::string>{"pan"});
    clock->set(1s + 251ms);
    EXPECT_FALSE(m::get_hid_debug_state());
    m::HidDebugSnapshot again{1, 2, "Scroll", {}};
    m::publish_hid_debug_state(again, clock);
    EXPECT_EQ(again.sm_gesture, "Move");
    EXPECT_TRUE(m::get_hid_debug_state());
    m::clear_hid_debug_state();
    EXPECT_FALSE(m::get_hid_debug_state());
}

}  // namespace debug_state_test
