#include "hid/api/management.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_app.hpp"

namespace {

namespace hm = device_manager::hid::api::management;
namespace ha = device_manager::hid::api;

TEST(HidSettingsStoreConcurrency, SavesOfBothFamiliesFromEightThreadsLoseNeitherEntry) {
    hub_test::FakeApp app;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&app, t] {
            auto s = t % 2 ? ha::TORVIK_DEFAULT_HID_SETTINGS : ha::DEFAULT_HID_SETTINGS;
            for (int i = 0; i < 20; ++i) {
                s.device_orientation = static_cast<float>(t * 100 + i);
                EXPECT_TRUE(hm::save_hid_settings(app, s));
                (void)hm::load_saved_settings(app, s.device_kind);
            }
        });
    for (auto& th : threads) th.join();
    const auto file = device_manager::ordered_json::parse(hub_test::file_text(app.stores().dir() / "hid.json"));
    ASSERT_TRUE(file.contains("hid_settings_pellan"));
    ASSERT_TRUE(file.contains("hid_settings_torvik"));
    for (const auto kind : {ha::DeviceKind::Pellan, ha::DeviceKind::Torvik}) {
        const auto back = hm::load_saved_settings(app, kind);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->device_kind, kind);
        // The last save of each family ended with i = 19.
        EXPECT_EQ(static_cast<int>(back->device_orientation) % 100, 19);
    }
}

}  // namespace
