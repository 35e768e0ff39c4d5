// An arm's power-up defaults record and the dotted paths into its saved
// configuration.
#include "service/service_device_settings.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "service/service_session_store.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"

namespace {

namespace ds = device_manager::service::service_device_settings;
namespace st = device_manager::service::service_session_store;
using Json = device_manager::ordered_json;

TEST(DeviceDefaultsSnapshot, KeysOnlyForWhatWasReported) {
    struct Case {
        ds::LiveDeviceConfig live;
        Json want;
    };
    const ds::Rotation r{0, 0, 1, 0};
    const Json mount = {{"transform", {{"rotation", {{"x", 0.0}, {"y", 0.0}, {"z", 1.0}, {"w", 0.0}}}}}};
    const Case cases[] = {
        {{}, Json::object()},
        {{r, std::nullopt, "freeze", std::nullopt, true}, {{"body_orientation", {{"trigger_mode", "freeze"}}}, {"mount", mount}}},
        {{std::nullopt, std::nullopt, "freeze", std::nullopt, std::nullopt}, {{"body_orientation", {{"trigger_mode", "freeze"}}}}},
        {{r, std::nullopt, "Freeze", std::nullopt, std::nullopt}, {{"body_orientation", {{"trigger_mode", "Freeze"}}}}},
        {{r, "left", std::nullopt, ds::GravityCompensation{true, 0.5}, false},
         {{"handedness", "left"}, {"gravity_compensation", {{"enabled", true}, {"scaling_factor", 0.5}}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ds::defaults_snapshot(c.live), c.want) << c.want;
    EXPECT_EQ(ds::mount_pair_snapshot({r, "left", std::nullopt, std::nullopt, std::nullopt}), Json::object());
}

TEST(DeviceDefaultsSnapshot, CompletedOnceAndOnlyWhenTrusted) {
    const ds::LiveDeviceConfig live{std::nullopt, std::nullopt, "manual", std::nullopt, std::nullopt};
    const Json values = {{"handedness", "right"}};
    EXPECT_FALSE(ds::complete_defaults_with_pair(values, false, live));
    EXPECT_FALSE(ds::complete_defaults_with_pair({{"body_orientation", {{"trigger_mode", "x"}}}}, true, live));
    EXPECT_FALSE(ds::complete_defaults_with_pair(values, true, {}));
    EXPECT_EQ(ds::complete_defaults_with_pair(values, true, live),
              (Json{{"handedness", "right"}, {"body_orientation", {{"trigger_mode", "manual"}}}}));
}

TEST(DeviceNestedPaths, SetThroughAnything) {
    struct Case {
        Json start;
        std::string path;
        Json want;
    };
    const Case cases[] = {
        {Json::object(), "home_return.enabled", {{"home_return", {{"enabled", 7}}}}},
        {{{"a", 1}}, "a.b", {{"a", {{"b", 7}}}}},
        {{{"a", "text"}}, "a.b.c", {{"a", {{"b", {{"c", 7}}}}}}},
        {{{"mount", {{"x", 1}}}}, "mount", {{"mount", 7}}},
        {Json::object(), "", {{"", 7}}},
        {Json::object(), "a..b", {{"a", {{"", {{"b", 7}}}}}}},
        {Json::object(), ".", {{"", {{"", 7}}}}},
    };
    for (auto c : cases) {
        ds::set_nested(c.start, c.path, 7);
        EXPECT_EQ(c.start, c.want) << c.path;
    }
}

TEST(DeviceNestedPaths, RemoveDropsEmptiedParents) {
    struct Case {
        Json start;
        std::string path;
        Json want;
    };
    const Case cases[] = {
        {{{"a", {{"b", {{"c", 1}}}}}, {"k", 1}}, "a.b.c", {{"k", 1}}},
        {{{"a", {{"b", 1}, {"c", 2}}}}, "a.b", {{"a", {{"c", 2}}}}},
        {{{"a", 1}}, "a.b", {{"a", 1}}},
        {{{"a", "s"}}, "a.b.c", {{"a", "s"}}},
        {{{"a", 1}}, "z", {{"a", 1}}},
        {{{"a", {{"", 1}}}}, "a.", Json::object()},
    };
    for (auto c : cases) {
        ds::remove_nested(c.start, c.path);
        EXPECT_EQ(c.start, c.want) << c.path;
    }
}

TEST(DeviceNestedPaths, LongAndDottedPathsRoundTrip) {
    for (const std::string& path : {std::string(1000, '.'), std::string(64 * 1024, 'k'), std::string(64 * 1024, '.')}) {
        Json o = Json::object();
        ds::set_nested(o, path, true);
        const Json* at = &o;
        std::string_view rest = path;
        for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
            at = &at->at(std::string(rest.substr(0, dot)));
            rest.remove_prefix(dot + 1);
        }
        EXPECT_EQ(at->at(std::string(rest)), true);
        ds::remove_nested(o, path);
        EXPECT_EQ(o, Json::object());
    }
}

class DefaultsRecord : public ::testing::Test {
protected:
    Json stored() {
        std::ifstream in(app.data() / "device-settings.json");
        return Json::parse(in);
    }
    hub_test::LogFile log;
    hub_test::FakeApp app;
};

TEST_F(DefaultsRecord, WrittenBesideTheEntrysOtherMembers) {
    std::ofstream(app.data() / "device-settings.json")
        << R"({"schema_version":3,"devices":{"torvik3#04A1":{"config":{"home_return":{"enabled":true}},"defaults":{"old":1}}}})";
    app.run(ds::write_defaults_snapshot(app, "torvik3#04A1", "04A1", {{"handedness", "left"}}, true));
    app.run(ds::write_defaults_snapshot(app, "torvik3#0B00", "0B00", {{"handedness", "right"}}, false));
    const auto devices = stored()["devices"];
    EXPECT_EQ(devices["torvik3#04A1"]["config"], (Json{{"home_return", {{"enabled", true}}}}));
    const auto record = devices["torvik3#04A1"]["defaults"];
    EXPECT_EQ(record["values"], (Json{{"handedness", "left"}}));
    EXPECT_EQ(record["trusted"], true);
    const std::string at = record["captured_at"];
    EXPECT_EQ(at.size(), 32U) << at;
    EXPECT_TRUE(at.ends_with("+00:00") && at[10] == 'T' && at[19] == '.') << at;
    EXPECT_EQ(devices["torvik3#0B00"].size(), 1U) << "only the record";
    EXPECT_TRUE(log.has("devices: captured power-up defaults for torvik3#04A1 (trusted: true)"));
    EXPECT_TRUE(log.has("devices: captured power-up defaults for torvik3#0B00 (trusted: false)"));
    const auto events = app.events("device-defaults-updated");
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].payload, (Json{{"device_id", "04A1"}}));
}

TEST_F(DefaultsRecord, UnreadableStoreIsLeftAloneAndNothingIsEmitted) {
    std::ofstream(app.data() / "device-settings.json") << "{broken";
    app.run(ds::write_defaults_snapshot(app, "torvik3#04A1", "04A1", {{"handedness", "left"}}, true));
    std::ifstream in(app.data() / "device-settings.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{broken");
    EXPECT_TRUE(log.has("devices: defaults snapshot write failed for torvik3#04A1: "));
    EXPECT_TRUE(app.events("device-defaults-updated").empty());
}

}  // namespace
