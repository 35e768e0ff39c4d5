// "device-settings.json" in a private data directory: layouts old and new,
// files that must never be overwritten, and the session settings read from it.
#include "service/service_session_store.hpp"
#include "service/json_text.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/log_file.hpp"

namespace {

namespace st = device_manager::service::service_session_store;
namespace sj = device_manager::service_json;
using Json = device_manager::ordered_json;

class DeviceSettingsStore : public ::testing::Test {
protected:
    std::filesystem::path file() const { return app.data() / "device-settings.json"; }
    void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
    std::string text() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    Json on_disk() const { return Json::parse(text()); }
    Json read() { return app.run(st::read_devices_map(app)); }
    device_manager::framework::Done update(st::Edit edit) { return app.run(st::update_devices_map(app, std::move(edit))); }
    st::Task<std::optional<sj::SessionDeviceSettings>> merged(std::string profile, std::string path) {
        return st::merged_settings(app, std::move(profile), std::move(path));
    }
    hub_test::LogFile log;
    hub_test::FakeApp app;
};

TEST_F(DeviceSettingsStore, UnreadableFilesReadEmptyAndAreNeverWritten) {
    const std::string texts[] = {"", "   ", "{not json", "[1,2]", "\"devices\"", "7"};
    for (const auto& bad : texts) {
        hub_test::FakeApp fresh;
        std::ofstream(fresh.data() / "device-settings.json", std::ios::binary) << bad;
        EXPECT_EQ(fresh.run(st::read_devices_map(fresh)), Json::object()) << bad;
        const auto refused = fresh.run(st::update_devices_map(fresh, [](Json& d) {
            d["torvik3#1"] = Json{{"config", {{"x", 1}}}};
            return device_manager::framework::Done(std::monostate{});
        }));
        EXPECT_FALSE(refused) << bad;
        std::ifstream in(fresh.data() / "device-settings.json", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bad);
    }
    EXPECT_GE(log.count("devices: failed to open device-settings.json"), std::size(texts));
}

TEST_F(DeviceSettingsStore, MissingFileIsEmptyAndTheReadWritesNothing) {
    EXPECT_EQ(read(), Json::object());
    EXPECT_FALSE(std::filesystem::exists(file()));
    ASSERT_TRUE(update([](Json& d) {
        d["torvik3#1"] = Json::object();
        return device_manager::framework::Done(std::monostate{});
    }));
    EXPECT_EQ(on_disk(), (Json{{"devices", {{"torvik3#1", Json::object()}}}, {"schema_version", 3}}));
}

TEST_F(DeviceSettingsStore, VersionsThatAreNotASmallIntegerCountAsCurrentAndPrune) {
    const Json devices = {{"torvik3#7", {{"config", {{"handedness", "left"}, {"home_return", {{"enabled", true}}}}}}}};
    const Json versions[] = {3, 3.0, -1, "3", 2.5, nullptr};
    for (const auto& v : versions) {
        hub_test::FakeApp fresh;
        Json stored = {{"devices", devices}, {"session_devices", {{"app::torvik3/9", Json::object()}}}};
        if (!v.is_null()) stored["schema_version"] = v;
        std::ofstream(fresh.data() / "device-settings.json") << stored.dump();
        const Json want = {{"torvik3#7", {{"config", {{"home_return", {{"enabled", true}}}}}}}};
        EXPECT_EQ(fresh.run(st::read_devices_map(fresh)), want) << v;
        std::ifstream in(fresh.data() / "device-settings.json");
        const auto after = Json::parse(in);
        EXPECT_TRUE(after.contains("session_devices")) << "never migrated: " << v;
        EXPECT_EQ(after["devices"], want);
    }
    EXPECT_FALSE(log.has("migrated"));
}

TEST_F(DeviceSettingsStore, LegacyLayoutMigratesOnceIntoProfiles) {
    write(R"({"schema_version":2,"session_devices":{
        "app.one::torvik3/7":{"preset":"a"},
        "app.two::torvik3/7":{"preset":"b"},
        "bad":{"preset":"c"},
        "x::y::pellan/2/3":{"preset":"d"},
        "app.one::plain":5}})");
    // The devices are read and written in key order.
    const Json want = device_manager::json::key_ordered(
        {{"torvik3#7", {{"profiles", {{"app.one", {{"preset", "a"}}}, {"app.two", {{"preset", "b"}}}}}}},
         {"y::pellan#2/3", {{"profiles", {{"x", {{"preset", "d"}}}}}}},
         {"plain", {{"profiles", {{"app.one", 5}}}}}});
    EXPECT_EQ(read(), want);
    EXPECT_TRUE(log.has("devices: migration: ignoring malformed session_devices key bad"));
    EXPECT_TRUE(log.has("devices: migrated 3 device(s) to schema 3"));
    EXPECT_EQ(device_manager::json::key_ordered(on_disk()), (Json{{"devices", want}, {"schema_version", 3}}));
    EXPECT_EQ(read(), want);
    EXPECT_EQ(log.count("devices: migrated"), 1U);
}

TEST_F(DeviceSettingsStore, SchemaTwoFixtureGivesOneDeviceWithTwoProfiles) {
    write(R"({"schema_version":2,"devices":{"old#1":{}},"session_devices":{
        "app.one::torvik3/7":{},"app.two::torvik3/7":{"basis":{"permutation":"XZY"}},"bad":{}}})");
    const auto devices = read();
    ASSERT_EQ(devices.size(), 1U) << devices;
    EXPECT_EQ(st::entry_profiles(st::device_entry(devices, "torvik3#7")).size(), 2U);
    EXPECT_FALSE(on_disk().contains("session_devices"));
    EXPECT_EQ(on_disk()["schema_version"], 3);
    EXPECT_TRUE(log.has("devices: migrated 1 device(s) to schema 3"));
}

TEST_F(DeviceSettingsStore, PruneDropsWhatTheDevicesHoldAndSavesOnlyWhenSomethingWent) {
    write(R"({"schema_version":3,"devices":{
        "torvik3#7":{"config":{"mount":{},"handedness":"left"},"profiles":{}},
        "torvik3#8":{"config":{}},
        "torvik3#9":5}})");
    const Json want = {{"torvik3#7", {{"profiles", Json::object()}}}, {"torvik3#8", Json::object()}, {"torvik3#9", 5}};
    EXPECT_EQ(read(), want);
    EXPECT_TRUE(log.has("devices: dropped Hub-saved torvik3#7.handedness, torvik3#7.mount - the device holds these itself now"));
    EXPECT_EQ(on_disk()["devices"], want) << "the pruned map as returned";

    write(R"({"devices":{"torvik3#8":{"config":{}}}})");
    hub_test::FakeApp fresh;
    std::filesystem::copy_file(file(), fresh.data() / "device-settings.json");
    EXPECT_EQ(fresh.run(st::read_devices_map(fresh)), (Json{{"torvik3#8", Json::object()}}));
    std::ifstream in(fresh.data() / "device-settings.json");
    EXPECT_EQ(Json::parse(in), (Json{{"devices", {{"torvik3#8", {{"config", Json::object()}}}}}})) << "not saved";
}

TEST_F(DeviceSettingsStore, NewerSchemaIsReadAsStoredAndAWriteStampsCurrent) {
    write(R"({"schema_version":5,"devices":{"torvik3#7":{"config":{"handedness":"left"}}},"later":true})");
    const Json stored = {{"torvik3#7", {{"config", {{"handedness", "left"}}}}}};
    EXPECT_EQ(read(), stored);
    EXPECT_TRUE(log.has("devices: store is schema 5, newer than this build's 3 - reading, not migrating"));
    EXPECT_EQ(on_disk()["schema_version"], 5);
    ASSERT_TRUE(app.run(st::write_devices_map(app, stored)));
    EXPECT_EQ(on_disk(), (Json{{"devices", stored}, {"later", true}, {"schema_version", 3}}));
}

TEST_F(DeviceSettingsStore, WrongTypesReadAsNothing) {
    write(R"({"schema_version":3,"devices":12})");
    EXPECT_EQ(read(), Json::object());
    EXPECT_EQ(on_disk()["devices"], 12) << "a read never rewrites it";
    const Json entry = {{"config", 1}, {"profiles", "x"}, {"defaults", {1}}};
    EXPECT_EQ(st::entry_config(entry), Json::object());
    EXPECT_EQ(st::entry_profiles(entry), Json::object());
    EXPECT_EQ(st::entry_defaults(entry), Json::object());
    EXPECT_EQ(st::device_entry(Json{{"a", 1}}, "a"), Json::object());
    EXPECT_EQ(st::device_entry(Json{{"a", {{"b", 1}}}}, "a"), (Json{{"b", 1}}));
}

TEST_F(DeviceSettingsStore, ManyDevicesRoundTrip) {
    Json devices = Json::object();
    for (int i = 0; i < 50000; ++i) devices["torvik3#" + std::to_string(i)] = {{"config", {{"home_return", {{"enabled", true}}}}}};
    ASSERT_TRUE(app.run(st::write_devices_map(app, devices)));
    EXPECT_EQ(read().size(), 50000U);
}

TEST(DeviceSettingsEntries, DefaultsOfBothLayouts) {
    const std::pair<Json, Json> cases[] = {
        {Json::object(), Json::object()},
        {{{"defaults", {{"values", {{"handedness", "left"}}}, {"trusted", true}}}}, {{"handedness", "left"}}},
        {{{"defaults", {{"trusted", false}}}}, Json::object()},
        {{{"defaults", {{"handedness", "right"}}}}, {{"handedness", "right"}}},
        {{{"defaults", {{"values", 3}}}}, {{"values", 3}}},
        {{{"defaults", {{"values", 3}, {"trusted", true}}}}, Json::object()},
        {{{"defaults", "flat"}}, Json::object()},
    };
    for (const auto& [entry, want] : cases) EXPECT_EQ(st::entry_defaults(entry), want) << entry;
}

TEST_F(DeviceSettingsStore, MergedSettingsLayerTheProfileOverGlobal) {
    write(R"({"schema_version":3,"devices":{"torvik3#7":{"profiles":{
        "__global__":{"preset":"g","mount":{"position":{"x":1,"y":2,"z":3},"scale":{"x":2,"y":2,"z":2}}},
        "app":{"mount":{"rotation":{"x":0,"y":0,"z":1,"w":0}},"force_gate":{"gain":0.5}},
        "broken":{"preset":7}}},
        "torvik3#8":{"profiles":{"app":{"preset":"own"}}}}})");
    const auto m = app.run(merged("app", "torvik3#7"));
    ASSERT_TRUE(m && m->mount);
    EXPECT_EQ(m->preset, "g");
    EXPECT_EQ(m->force_gate->gain, 0.5);
    EXPECT_EQ(m->mount->position->z, 3);
    EXPECT_EQ(m->mount->rotation->z, 1);
    EXPECT_EQ(m->mount->scale->x, 2);
    const auto global_only = app.run(merged("other", "torvik3#7"));
    ASSERT_TRUE(global_only);
    EXPECT_EQ(sj::to_text(*global_only), sj::to_text(*app.run(merged("__global__", "torvik3#7"))));
    EXPECT_EQ(app.run(merged("app", "torvik3#8"))->preset, "own");
    EXPECT_FALSE(app.run(merged("other", "torvik3#8")));
    EXPECT_EQ(app.run(merged("broken", "torvik3#7"))->preset, "g") << "an unreadable block is skipped";
    const auto listed = app.run(st::lookup_for_profile(app, "app"));
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].first, "torvik3#7");
    EXPECT_EQ(listed[1].first, "torvik3#8");
}

TEST_F(DeviceSettingsStore, StripFields) {
    const auto full = [] {
        sj::SessionDeviceSettings s;
        s.basis = sj::BasisSettings{"XZY"};
        s.preset = "p";
        s.mount = sj::MountTransform{sj::Vec3{}, sj::Quat{}, sj::Vec3{1, 1, 1}};
        s.shared_workspace_transform = true;
        return s;
    };
    struct Case {
        std::vector<std::string> names;
        std::string want;
    };
    const Case cases[] = {
        {{"mount.position", "mount.rotation", "mount.scale"}, R"({"basis":{"permutation":"XZY"},"preset":"p","shared_workspace_transform":true})"},
        {{"mount", "mount.scale", "basis", "preset", "shared_workspace_transform"}, "{}"},
        {{"mount.scale"}, R"({"basis":{"permutation":"XZY"},"mount":{"position":{"x":0.0,"y":0.0,"z":0.0},"rotation":{"x":0.0,"y":0.0,"z":0.0,"w":1.0}},"preset":"p","shared_workspace_transform":true})"},
        {{"Mount"}, sj::to_text(full())},
    };
    for (const auto& c : cases) {
        auto s = full();
        st::strip_fields(s, c.names);
        EXPECT_EQ(Json::parse(sj::to_text(s)), Json::parse(c.want)) << c.names.front();
    }
    EXPECT_TRUE(log.has("devices: ignoring unknown field Mount"));
    sj::SessionDeviceSettings empty_mount;
    empty_mount.mount = sj::MountTransform{};
    st::strip_fields(empty_mount, {});
    EXPECT_FALSE(empty_mount.mount);
}

TEST_F(DeviceSettingsStore, SharedWorkspaceTransformFollowsTheSwitches) {
    write(R"({"devices":{"torvik3#1":{"profiles":{"app":{"shared_workspace_transform":true}}},
                         "torvik3#2":{"profiles":{"app":{}}},
                         "torvik3#3":{"profiles":{"app":{"shared_workspace_transform":false}}}}})");
    struct Case {
        bool freeform, experimental_ui;
        bool want[4];  // devices 1, 2, 3, and one without settings
    };
    const Case cases[] = {
        {false, true, {true, false, false, false}},
        {true, false, {true, true, false, true}},
        {false, false, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        app.write_settings({{"freeformUnlocked", c.freeform}, {"experimentalUiVisible", c.experimental_ui}});
        ASSERT_TRUE(app.stores().load("settings.json").value()->reload());
        for (int d = 0; d < 4; ++d)
            EXPECT_EQ(app.run(st::shared_workspace_transform_enabled(app, "app", "torvik3#" + std::to_string(d + 1))),
                      c.want[d])
                << c.freeform << c.experimental_ui << d;
    }
}

}  // namespace

namespace {

// A file in any member order reads; what is written back has every nested
// object in key order.
TEST_F(DeviceSettingsStore, NestedObjectsAreWrittenInKeyOrder) {
    write(R"({"devices":{"torvik3#9":{"profiles":{"b":{"preset":"x"},"a":{"damping":{"scalar":1}}}},)"
          R"("torvik3#1":{"config":{"z":1,"home_return":{"enabled":true}}}},"schema_version":3})");
    EXPECT_EQ(read().dump(), R"({"torvik3#1":{"config":{"home_return":{"enabled":true},"z":1}},)"
                             R"("torvik3#9":{"profiles":{"a":{"damping":{"scalar":1}},"b":{"preset":"x"}}}})");
    ASSERT_TRUE(update([](Json& d) {
        d["torvik3#5"] = Json{{"profiles", {{"p", {{"preset", "y"}, {"basis", Json::object()}}}}}};
        return device_manager::framework::Done(std::monostate{});
    }));
    EXPECT_EQ(on_disk()["devices"].dump(),
              R"({"torvik3#1":{"config":{"home_return":{"enabled":true},"z":1}},"torvik3#5":{"profiles":{"p":{"basis":{},"preset":"y"}}},)"
              R"("torvik3#9":{"profiles":{"a":{"damping":{"scalar":1}},"b":{"preset":"x"}}}})");
}

}  // namespace
