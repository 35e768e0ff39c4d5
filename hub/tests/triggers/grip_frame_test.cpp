// A snapshot reduced to the grips' buttons, and the button lookup by name.
#include "triggers/grip_frame.hpp"

#include <gtest/gtest.h>

namespace grip_frame_test {

namespace tr = device_manager::triggers;
using R = tr::GripReading;

TEST(GripFrame, SnapshotsGiveOneReadingPerGripWithAnId) {
    struct Case {
        std::string what, snapshot;
        std::optional<std::vector<R>> readings;
    };
    const std::vector<Case> cases{
        {"one wireless grip", R"({"wireless_sarn_grip":[{"device_id":"7","state":{"buttons":{"a":true,"b":false}}}]})",
         std::vector<R>{{"7", {true, false, false}}}},
        {"ids that are empty or numbers are skipped",
         R"({"wireless_sarn_grip":[{"device_id":""},{"device_id":7},{"state":{}},{"device_id":"G"}]})",
         std::vector<R>{{"G", {}}}},
        {"only true is held", R"({"custom_sarn_grip":[{"device_id":"C","state":{"buttons":{"a":1,"b":"true","c":null}}}]})",
         std::vector<R>{{"C", {}}}},
        {"wireless grips first",
         R"({"custom_sarn_grip":[{"device_id":"C1"}],"sarn_grip":[{"device_id":"W"}],)"
         R"("wireless_sarn_grip":[{"device_id":"R1","state":{"buttons":{"c":true}}},{"device_id":"R2"}]})",
         std::vector<R>{{"R1", {false, false, true}}, {"R2", {}}, {"C1", {}}}},
        {"lists of other shapes", R"({"wireless_sarn_grip":{"device_id":"X"},"custom_sarn_grip":3})", std::vector<R>{}},
        {"grips that are not objects", R"({"wireless_sarn_grip":[1,"x",null,[{"device_id":"Y"}]]})", std::vector<R>{}},
        {"state and buttons of other shapes",
         R"({"wireless_sarn_grip":[{"device_id":"S","state":[{"buttons":{"a":true}}]},{"device_id":"T","state":{"buttons":5}}]})",
         std::vector<R>{{"S", {}}, {"T", {}}}},
        {"an empty array", "[]", std::vector<R>{}},
        {"an empty object", "{}", std::vector<R>{}},
        {"text that is not JSON", "{\"wireless_sarn_grip\":[", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tr::parse_frame(c.snapshot), c.readings) << c.what;
}

TEST(GripFrame, ManyGripsAndLongIds) {
    std::string snapshot = R"({"wireless_sarn_grip":[)";
    for (int k = 0; k < 1000; ++k) snapshot += (k ? "," : "") + std::string(R"({"device_id":"g)") + std::to_string(k) + "\"}";
    snapshot += R"(,{"device_id":")" + std::string(64 * 1024, 'i') + R"(","state":{"buttons":{"b":true}}}]})";
    const auto readings = tr::parse_frame(snapshot);
    ASSERT_TRUE(readings);
    ASSERT_EQ(readings->size(), 1001u);
    EXPECT_EQ(readings->front().device_id, "g0");
    EXPECT_EQ(readings->back().device_id.size(), 64u * 1024);
    EXPECT_TRUE(readings->back().buttons.b);
}

TEST(GripFrame, ButtonsByName) {
    const tr::ButtonState only_a{true, false, false};
    EXPECT_TRUE(only_a.get("a"));
    EXPECT_TRUE(only_a.get("A"));
    for (const std::string_view name : {"ab", "", "d", "1", "b", "C", "\xc3\xa1"}) EXPECT_FALSE(only_a.get(name)) << name;
    const tr::ButtonState all{true, true, true};
    for (const std::string_view name : {"a", "b", "c", "A", "B", "C"}) EXPECT_TRUE(all.get(name)) << name;
}

}  // namespace grip_frame_test
