#include "util/store.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/log_file.hpp"

namespace {

namespace st = device_manager::util::store;
using Json = device_manager::ordered_json;

TEST(SettingsValue, StoredValueDefaultAndSwitches) {
    hub_test::FakeApp app(1);
    app.write_settings({{"notifications", false}, {"experimentalApiEnabled", "true"}, {"freeformUnlocked", true}});
    EXPECT_EQ(st::settings_value_or_default(app, "notifications", true), false);
    EXPECT_EQ(st::settings_value_or_default(app, "absent", 7), 7);
    EXPECT_FALSE(st::settings_switch_on(app, "experimentalApiEnabled")) << "only the boolean true is on";
    EXPECT_TRUE(st::settings_switch_on(app, "freeformUnlocked"));
    // Read on every call: a later change is seen.
    (*app.stores().load("settings.json"))->set("freeformUnlocked", false);
    EXPECT_FALSE(st::settings_switch_on(app, "freeformUnlocked"));
}

TEST(SettingsValue, AStoreThatCannotBeOpenedGivesTheDefault) {
    hub_test::LogFile log;
    hub_test::FakeApp app(1);
    std::ofstream(app.data() / "settings.json") << "[1,2]";
    EXPECT_EQ(st::settings_value_or_default(app, "notifications", true), true);
    EXPECT_TRUE(log.has("warning [device_manager::util::store] Failed to open settings store for notifications: "));
}

}  // namespace
