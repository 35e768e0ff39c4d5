// The debug cell published every frame by one thread while others read and
// clear it, as the page's command does.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hid/manager/debug_state.hpp"
#include "hid/manager/manual_clock.hpp"

namespace debug_state_concurrency_test {

namespace hm = device_manager::hid::manager;

TEST(HidDebugCellConcurrency, PublishedWhileReadAndCleared) {
    auto clock = std::make_shared<hub_test::ManualClock>();
    hm::clear_hid_debug_state();
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&, r] {
            while (!done.load(std::memory_order_acquire)) {
                if (const auto s = hm::get_hid_debug_state()) {
                    // A snapshot is always one whole publication.
                    EXPECT_EQ(s->dsl_gestures.size(), s->sm_gesture.size() % 3);
                }
                if (r == 1) hm::clear_hid_debug_state();
            }
        });
    hm::HidDebugSnapshot s;
    const char* names[] = {"Move", "Scroll", "None", "JustAboveFloor"};
    for (int frame = 0; frame < 20000; ++frame) {
        s.sm_gesture.assign(names[frame % 4]);
        s.dsl_gestures.assign(s.sm_gesture.size() % 3, "pan");
        s.mouse_x = static_cast<float>(frame);
        hm::publish_hid_debug_state(s, clock);
        clock->advance(std::chrono::microseconds(100));
    }
    done.store(true, std::memory_order_release);
    for (auto& t : readers) t.join();
    hm::clear_hid_debug_state();
    EXPECT_FALSE(hm::get_hid_debug_state());
}

}  // namespace debug_state_concurrency_test
