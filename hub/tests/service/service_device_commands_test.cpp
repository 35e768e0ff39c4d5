// The device settings commands checked in the file they keep, and the arm
// configuration commands against a loopback stand-in.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "service/json_text.hpp"

#include "service/service_device_commands.hpp"
#include "service/service_device_settings.hpp"
#include "support/log_file.hpp"
#include "support/stub_service.hpp"

namespace {

namespace dev = device_manager::service::service_device;
namespace ds = device_manager::service::service_device_settings;
using hub_test::StubServer;
using hub_test::StubService;
using Json = device_manager::ordered_json;

class DeviceCommands : public ::testing::Test {
protected:
    DeviceCommands() {
        dev::register_device_configuration_commands(stub.commands, stub.rig.app);
        ds::register_device_settings_commands(stub.commands, stub.rig.app);
        stub.rig.manager().version = "3.5.6";
    }
    std::filesystem::path file() { return stub.rig.app.data() / "device-settings.json"; }
    void write_store(const Json& devices) {
        std::ofstream(file()) << Json{{"schema_version", 3}, {"devices", devices}}.dump();
        if (auto cached = stub.rig.app.stores().get("device-settings.json")) {
            ASSERT_TRUE(cached->reload());
        }
    }
    Json devices() {
        std::ifstream in(file());
        return Json::parse(in)["devices"];
    }
    std::string text() {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    device_manager::framework::Answer invoke(const std::string& name, Json args) { return stub.invoke(name, std::move(args)); }
    hub_test::LogFile log;
    StubService stub;
};

TEST_F(DeviceCommands, ReadsOfADeviceWithoutAnEntryWriteNothing) {
    EXPECT_EQ(*invoke("get_device_settings", {{"devicePath", "torvik3#1"}}), Json::object());
    EXPECT_EQ(*invoke("get_device_defaults", {{"devicePath", "torvik3#1"}}), (Json{{"values", Json::object()}, {"trusted", false}}));
    EXPECT_FALSE(std::filesystem::exists(file()));
    write_store({{"a", {{"defaults", {{"handedness", "left"}}}}},
                 {"b", {{"defaults", {{"trusted", true}}}}},
                 {"c", {{"defaults", {{"values", {{"k", 1}}}, {"trusted", "yes"}}}}}});
    const std::pair<std::string, Json> cases[] = {
        {"a", {{"values", {{"handedness", "left"}}}, {"trusted", false}}},
        {"b", {{"values", Json::object()}, {"trusted", true}}},
        {"c", {{"values", {{"k", 1}}}, {"trusted", false}}},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(*invoke("get_device_defaults", {{"devicePath", path}}), want) << path;
}

TEST_F(DeviceCommands, SaveAndClearEditTheSavedConfiguration) {
    write_store({{"torvik3#1", {{"profiles", {{"app", Json::object()}}}, {"config", {{"mount", 1}, {"n", 5}}}}}});
    struct Step {
        std::string command;
        Json args;
        Json want_entry;  // null: no entry
    };
    const Json profiles = {{"app", Json::object()}};
    const Step steps[] = {
        {"save_device_setting", {{"field", "home_return.enabled"}, {"value", true}},
         {{"profiles", profiles}, {"config", {{"home_return", {{"enabled", true}}}, {"n", 5}}}}},
        {"save_device_setting", {{"field", "n.m"}, {"value", nullptr}},
         {{"profiles", profiles}, {"config", {{"home_return", {{"enabled", true}}}, {"n", {{"m", nullptr}}}}}}},
        {"save_device_setting", {{"field", "n"}, {"value", {1, 2}}},
         {{"profiles", profiles}, {"config", {{"home_return", {{"enabled", true}}}, {"n", {1, 2}}}}}},
        {"clear_device_setting", {{"field", "home_return.enabled"}}, {{"profiles", profiles}, {"config", {{"n", {1, 2}}}}}},
        {"clear_device_setting", {{"field", "absent.path"}}, {{"profiles", profiles}, {"config", {{"n", {1, 2}}}}}},
        {"clear_device_setting", {{"field", "n"}}, {{"profiles", profiles}}},
        {"save_device_setting", {{"field", "x"}, {"value", 1}}, {{"profiles", profiles}, {"config", {{"x", 1}}}}},
        {"clear_device_setting", {{"field", nullptr}}, {{"profiles", profiles}}},
    };
    for (const auto& s : steps) {
        Json args = s.args;
        args["devicePath"] = "torvik3#1";
        EXPECT_EQ(*invoke(s.command, args), Json(nullptr)) << args;
        EXPECT_EQ(devices()["torvik3#1"], device_manager::json::key_ordered(s.want_entry)) << args;  // read in key order
    }
    EXPECT_TRUE(log.has("devices: saved torvik3#1.config.home_return.enabled"));
    EXPECT_TRUE(log.has("devices: cleared torvik3#1.config.absent.path"));
    EXPECT_TRUE(log.has("devices: cleared torvik3#1.config.*"));
    EXPECT_TRUE(log.has("devices: dropped Hub-saved torvik3#1.mount")) << "the read prunes first";

    write_store({{"torvik3#2", {{"config", {{"x", 1}}}}}, {"other", {{"config", {{"y", 2}}}}}});
    ASSERT_TRUE(invoke("clear_device_setting", {{"devicePath", "torvik3#2"}, {"field", "x"}}));
    EXPECT_EQ(devices(), (Json{{"other", {{"config", {{"y", 2}}}}}}));
    ASSERT_TRUE(invoke("save_device_setting", {{"devicePath", ""}, {"field", ""}, {"value", 0}}));
    EXPECT_EQ(devices()[""], (Json{{"config", {{"", 0}}}}));
}

TEST_F(DeviceCommands, AStoreThatCannotBeReadIsNeverOverwritten) {
    std::ofstream(file()) << R"({"devices":{"torvik3#1":)";
    const auto saved = invoke("save_device_setting", {{"devicePath", "torvik3#2"}, {"field", "x"}, {"value", 1}});
    ASSERT_FALSE(saved);
    EXPECT_FALSE(invoke("clear_device_setting", {{"devicePath", "torvik3#1"}}));
    EXPECT_EQ(text(), R"({"devices":{"torvik3#1":)");
    EXPECT_FALSE(log.has("devices: saved"));
}

TEST_F(DeviceCommands, GravityFactorBounds) {
    stub.route("/*torvik/04A1/config/gravity_compensation", 200, R"({"ok":true})");
    const std::pair<double, bool> cases[] = {{0.0, true}, {1.0, true}, {0.3, true}, {1.0001, false}, {-0.1, false}};
    for (const auto& [factor, sent] : cases) {
        const auto before = stub.requests().size();
        const auto r = invoke("set_gravity_compensation", {{"deviceId", "04A1"}, {"enabled", false}, {"factor", factor}});
        if (sent) {
            EXPECT_EQ(*r, Json(nullptr)) << factor;
            ASSERT_EQ(stub.requests().size(), before + 1) << factor;
        } else {
            EXPECT_EQ(r.error(), "Tool weight must be between 0 and 1000 g");
            EXPECT_EQ(stub.requests().size(), before) << factor;
        }
    }
    EXPECT_EQ(stub.requests()[2].body, R"({"enabled":false,"scaling_factor":0.30000001192092896})");
}

TEST_F(DeviceCommands, ConfigurationRepliesAndResets) {
    stub.route("/*torvik/04A1/config/handedness", [](const StubService::Request& r) {
        return r.body == "\"left\"" ? StubServer::json(200, R"({"ok":true})")
                                    : StubServer::json(400, R"({"ok":false,"error":"invalid handedness value"})", "Bad Request");
    });
    stub.route("/*torvik/04A1/config/home_return", 200, R"({"ok":true,"data":{"enabled":true}})");
    stub.route("/*torvik/04A1/config/mount", [](const StubService::Request& r) {
        if (r.method == "POST") return StubServer::json(200, R"({"passed":"whole"})");
        if (r.method == "DELETE") return StubServer::json(404, "gone", "Not Found");
        return StubServer::json(200, R"({"ok":true})");
    });
    EXPECT_EQ(*invoke("set_handedness", {{"deviceId", "04A1"}, {"handedness", "left"}}), "Handedness set");
    EXPECT_EQ(invoke("set_handedness", {{"deviceId", "04A1"}, {"handedness", "unknown"}}).error(),
              "HTTP 400: invalid handedness value");
    EXPECT_EQ(*invoke("set_home_return", {{"deviceId", "04A1"}, {"enabled", true}}), "Return home set");
    EXPECT_EQ(*invoke("set_device_mount_rotation", {{"deviceId", "04A1"}, {"rotation", {{"w", 1}}}}), (Json{{"passed", "whole"}}));
    EXPECT_EQ(*invoke("get_device_mount", {{"deviceId", "04A1"}}), Json(nullptr));
    EXPECT_TRUE(invoke("reset_device_mount", {{"deviceId", "04A1"}}).error().starts_with("Invalid JSON (HTTP 404): "));
    for (const char* field : {"mount", "Handedness"}) {
        const auto before = stub.requests().size();
        EXPECT_EQ(invoke("reset_device_config", {{"deviceId", "04A1"}, {"field", field}}).error(),
                  std::string("unsupported device config reset field: ") + field);
        EXPECT_EQ(stub.requests().size(), before);
    }
    EXPECT_EQ(*invoke("reset_device_config", {{"deviceId", "04A1"}, {"field", "home_return"}}), (Json{{"enabled", true}}));
    const auto targets = stub.targets();
    EXPECT_EQ(targets.back(), "DELETE /*torvik/04A1/config/home_return");
    EXPECT_NE(std::find(targets.begin(), targets.end(), "POST /*torvik/04A1/config/mount?scope=device"), targets.end());
    for (const auto& r : stub.requests())
        if (r.method == "POST" && r.target.starts_with("/*torvik/04A1/config/mount")) {
            EXPECT_EQ(r.body, R"({"transform":{"rotation":{"w":1}}})");
        }
    EXPECT_EQ(invoke("get_device_mount", {{"deviceId", "04A1"}, {"extra", 1}}).value(), Json(nullptr));
    EXPECT_EQ(invoke("set_handedness", {{"deviceId", "a/b?c#d"}, {"handedness", "left"}}).error(), "HTTP 404: no route");
    EXPECT_EQ(stub.targets().back(), "POST /*torvik/a%2Fb%3Fc%23d/config/handedness");
}

TEST_F(DeviceCommands, ExperimentalMountReadCarriesBothParameters) {
    stub.route("/*torvik/04A1/config/mount", 200, R"({"ok":true,"data":1})");
    stub.rig.app.write_settings({{"experimentalApiEnabled", true}});
    EXPECT_EQ(*invoke("get_device_mount", {{"deviceId", "04A1"}}), 1);
    const auto heads = stub.server.heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_NE(heads.back().find("/*torvik/04A1/config/mount?scope=device&preview=true&experimental=true "), std::string::npos)
        << heads.back();
}

TEST_F(DeviceCommands, SavingToTheArmsMemoryIsJudgedByItsReply) {
    stub.route("/3.1/devices", 200,
               R"({"torvik3":[{"device_id":"04A1","config":{"device_type":"torvik3","handedness":"right"},"status":{"calibrated":true}}],"wireless_sarn_grip":[]})");
    stub.route("/torvik3/04A1/", 404, R"({"ok":false,"error":"no"})", "Not Found");
    stub.route("/3.1/save_configuration", [](const StubService::Request& r) {
        return r.body == R"({"device_id":"04A1"})" ? StubServer::json(200, R"({"ok":true})")
                                                     : StubServer::json(200, R"({"ok":false,"error":"device_id(9999) not found"})");
    });
    write_store({{"torvik3#04A1", {{"config", {{"k", 1}}}}}});
    EXPECT_EQ(invoke("save_device_configuration_to_eeprom", {{"deviceId", "9999"}}).error(), "HTTP 200: device_id(9999) not found");
    EXPECT_EQ(devices(), (Json{{"torvik3#04A1", {{"config", {{"k", 1}}}}}}));
    EXPECT_TRUE(stub.rig.app.events("device-defaults-updated").empty());

    EXPECT_EQ(*invoke("save_device_configuration_to_eeprom", {{"deviceId", "04A1"}}), Json(nullptr));
    EXPECT_EQ(devices()["torvik3#04A1"]["defaults"]["values"], (Json{{"handedness", "right"}}));
    EXPECT_EQ(devices()["torvik3#04A1"]["defaults"]["trusted"], true);
    const auto events = stub.rig.app.events("device-defaults-updated");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].payload, (Json{{"device_id", "04A1"}}));
    EXPECT_TRUE(log.has("EEPROM store completed for device 04A1"));

    stub.rig.manager().config.http_port = hub_test::closed_port();
    EXPECT_TRUE(invoke("save_device_configuration_to_eeprom", {{"deviceId", "04A1"}}).error().starts_with("Error sending request: "));
}

}  // namespace
