// The navigation-owner table as the events fill it.
#include "features/navigation_owners.hpp"

#include <gtest/gtest.h>

namespace {

namespace no = device_manager::features::navigation_owners;
using Json = device_manager::ordered_json;

Json event(std::string name, Json data) { return Json{{"name", std::move(name)}, {"data", std::move(data)}}; }

class NavigationOwners : public ::testing::Test {
protected:
    void SetUp() override { no::reset_for_test(); }
    void TearDown() override { no::reset_for_test(); }
};

TEST_F(NavigationOwners, EmptyBeforeAnyEvent) {
    EXPECT_FALSE(no::known("7"));
    EXPECT_FALSE(no::owns("7", "AB12"));
}

TEST_F(NavigationOwners, NavigationEventsAddDevicesInAnyCase) {
    no::observe_event(event("navigation-started", {{"session_id", 7}, {"device_id", "ab12"}}));
    EXPECT_TRUE(no::known("7"));
    EXPECT_TRUE(no::owns("7", "ab12"));
    EXPECT_TRUE(no::owns("7", "AB12"));
    EXPECT_FALSE(no::owns("7", "CD34"));
    EXPECT_FALSE(no::known("07"));

    no::observe_event(event("navigation-updated", {{"session_id", "7"}, {"device_id", "cd34"}}));
    no::observe_event(event("navigation-stopped", {{"session_id", "7"}, {"device_id", "ab12"}}));
    EXPECT_TRUE(no::owns("7", "AB12"));
    EXPECT_TRUE(no::owns("7", "CD34"));

    no::observe_event(event("session-stopped", {{"session_id", "8"}}));
    EXPECT_TRUE(no::known("7"));
    no::observe_event(event("session-stopped", {{"session_id", 7}}));
    EXPECT_FALSE(no::known("7"));
    EXPECT_FALSE(no::owns("7", "AB12"));
}

TEST_F(NavigationOwners, OtherShapesChangeNothing) {
    const Json frames[] = {
        event("navigation-started", {{"session_id", -7}, {"device_id", "ab12"}}),
        event("navigation-started", {{"session_id", 7.5}, {"device_id", "ab12"}}),
        event("navigation-started", {{"session_id", 7}}),
        event("navigation-started", {{"session_id", 7}, {"device_id", 12}}),
        event("navigation-started", {{"device_id", "ab12"}}),
        event("navigation-started", {{"session_id", true}, {"device_id", "ab12"}}),
        event("navigation-started", Json::array({7, "ab12"})),
        event("device-connected", {{"session_id", 7}, {"device_id", "ab12"}}),
        Json{{"name", 3}, {"data", {{"session_id", 7}, {"device_id", "ab12"}}}},
        Json{{"data", {{"session_id", 7}, {"device_id", "ab12"}}}},
        Json::array(),
        Json("navigation-started"),
    };
    for (const auto& f : frames) no::observe_event(f);
    for (const char* s : {"7", "-7", "7.5", "true"}) EXPECT_FALSE(no::known(s)) << s;
}

}  // namespace
