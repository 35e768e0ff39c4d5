#include "hid/api/settings_commands.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "main/dispatcher.hpp"
#include "main/managed_state.hpp"
#include "firmware/firmware_releases.hpp"
#include "support/json_content.hpp"
#include "support/fake_app.hpp"
#include "service/json_text.hpp"
#include "support/invoke.hpp"

namespace {

namespace hs = device_manager::hid::api;
using Json = device_manager::ordered_json;

// The program's dispatcher over a fake application; the haptic kind slot
// cleared around each test.
class HidSettingsCommands : public ::testing::Test {
protected:
    hub_test::FakeApp app;
    device_manager::shell::Hooks hooks;
    device_manager::framework::Commands commands{app.runtime()};
    void SetUp() override {
        hs::set_haptic_kind_query({});
        device_manager::shell::register_managed_state(
            app.state(), device_manager::firmware::firmware_releases::create_firmware_state());
        device_manager::dispatcher::register_commands(commands, app, hooks);
    }
    void TearDown() override { hs::set_haptic_kind_query({}); }
    device_manager::framework::Answer call(const std::string& name, Json args) {
        return hub_test::invoke(commands, name, std::move(args));
    }
    std::filesystem::path file() { return app.stores().dir() / "hid.json"; }
    static std::string text(const device_manager::framework::Answer& a) { return a ? a->dump() : "error: " + a.error(); }
};

TEST_F(HidSettingsCommands, DefaultsByKindAndByTheRegisteredHapticDevice) {
    const auto pellan = hs::reply_value(hs::DEFAULT_HID_SETTINGS), torvik = hs::reply_value(hs::TORVIK_DEFAULT_HID_SETTINGS);
    EXPECT_EQ(text(call("get_default_hid_settings", Json::object())), pellan.dump());
    EXPECT_EQ(text(call("get_default_hid_settings", {{"kind", nullptr}})), pellan.dump());
    EXPECT_EQ(text(call("get_default_hid_settings", {{"kind", "none"}})), pellan.dump());
    EXPECT_EQ(text(call("get_default_hid_settings", {{"kind", "pellan"}})), pellan.dump());
    EXPECT_EQ(text(call("get_default_hid_settings", {{"kind", "torvik"}})), torvik.dump());
    EXPECT_EQ(text(call("get_default_hid_settings", {{"kind", {{"torvik", nullptr}}}})), torvik.dump());

    const std::pair<std::optional<std::string>, const Json*> registered[] = {
        {"torvik3x", &torvik}, {"torvik3", &torvik}, {"pellan", &pellan}, {"TORVIK3", &pellan}, {std::nullopt, &pellan}};
    for (const auto& [kind, want] : registered) {
        std::atomic<int> asked = 0;
        hs::set_haptic_kind_query([kind = kind, &asked]() -> device_manager::framework::Task<std::optional<std::string>> {
            ++asked;
            co_return kind;
        });
        EXPECT_EQ(text(call("get_default_hid_settings", Json::object())), want->dump()) << kind.value_or("no pair");
        EXPECT_EQ(asked, 1);
        // A named kind does not ask.
        EXPECT_EQ(text(call("get_default_hid_settings", {{"kind", "pellan"}})), pellan.dump());
        EXPECT_EQ(asked, 1);
    }
    EXPECT_EQ(torvik.at("mousefloorPosition"), 0.0);
    EXPECT_EQ(torvik.at("mousefloorPositionRange"), (Json{{"min", -0.04}, {"max", 0.2}}));
    EXPECT_EQ(pellan.at("mousefloorPosition"), 0.02);
}

TEST_F(HidSettingsCommands, SaveThenLoadAnswersTheRecordInItsShortestForm) {
    EXPECT_EQ(text(call("load_hid_settings", {{"kind", "torvik"}})), "null");
    EXPECT_EQ(text(call("save_hid_settings", {{"settings", {{"deviceKind", "torvik"}, {"mousefloorPosition", 0.03}}}})),
              "null");
    const auto loaded = call("load_hid_settings", {{"kind", "torvik"}});
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->at("mousefloorPosition"), 0.03);
    EXPECT_EQ(loaded->at("forceSettings").at("mousefloorStiffness"), 1000.0);
    const auto stored = Json::parse(hub_test::file_text(file()));
    EXPECT_EQ(stored["hid_settings_torvik"]["mousefloorPosition"].get<double>(), 0.029999999329447746);
    EXPECT_EQ(text(call("load_hid_settings", {{"kind", "none"}})), "null");
    // The empty record is the full Pellan set.
    EXPECT_EQ(text(call("save_hid_settings", {{"settings", Json::object()}})), "null");
    EXPECT_EQ(hub_test::content(Json::parse(hub_test::file_text(file()))["hid_settings_pellan"]),
              hub_test::content(hs::to_tree(hs::DEFAULT_HID_SETTINGS)));
    // The positional form, as the records read it.
    EXPECT_EQ(text(call("save_hid_settings", {{"settings", Json::array({0.04})}})), "null");
    EXPECT_EQ(call("load_hid_settings", {{"kind", {{"pellan", nullptr}}}})->at("mousefloorPosition"), 0.04);
    const auto meta = call("get_settings_metadata", Json::object());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->size(), 55u);
    EXPECT_EQ(meta->at("mousefloorPosition").at("interval"), 0.005);
}

TEST_F(HidSettingsCommands, BadArgumentsAreRefusedBeforeTheStoreIsOpened) {
    const std::string big_key(1 << 20, 'k');
    // As deep as the pages' transport reads (it refuses deeper texts whole).
    const auto deep = [] {
        Json v = {{"legacy", Json::array()}};
        Json* at = &v["legacy"];
        for (std::size_t i = 3; i < device_manager::json::max_depth; ++i) at = &at->emplace_back(Json::array());
        return v;
    }();
    struct Case {
        const char* command;
        const char* key;
        Json value;
        std::string why;
    };
    const Case cases[] = {
        {"save_hid_settings", "settings", "fast", "invalid type: found a string, expected struct HIDSettings"},
        {"save_hid_settings", "settings", nullptr, "invalid type: found null, expected struct HIDSettings"},
        {"save_hid_settings", "settings", Json::array({0, 0, 0, {}, {}, {}, {0, 0, 0}, "pellan", {0, 1}, 1}),
         "invalid length 10, expected struct HIDSettings with at most 9 elements"},
        {"save_hid_settings", "settings", {{"forceSettings", "strong"}},
         "invalid type: found a string, expected struct ForceSettings at `forceSettings`"},
        {"save_hid_settings", "settings", {{"deviceKind", "torvik3"}},
         "unknown variant `torvik3`, expected one of `none`, `pellan`, `torvik` at `deviceKind`"},
        {"save_hid_settings", "settings", {{"deviceKind", "Torvik"}},
         "unknown variant `Torvik`, expected one of `none`, `pellan`, `torvik` at `deviceKind`"},
        {"save_hid_settings", "settings", {{"deviceKind", {{"torvik", 1}}}},
         "invalid type: found an integer, expected null (unit variant) at `deviceKind`"},
        {"save_hid_settings", "settings", {{"deviceKind", {{"torvik", nullptr}, {"pellan", nullptr}}}},
         "invalid length 2, expected one key (variant identifier) at `deviceKind`"},
        {"save_hid_settings", "settings", {{"mouseControllerSettings", {{"scalingFactor", 1e39}}}},
         "number out of range for a 32-bit float at `mouseControllerSettings.scalingFactor`"},
        {"save_hid_settings", "settings", {{"mousefloorPosition", "0.03"}, {big_key, 1}},
         "invalid type: found a string, expected a number at `mousefloorPosition`"},
        {"load_hid_settings", "kind", 5, "invalid type: found an integer, expected variant identifier"},
        {"load_hid_settings", "kind", "", "unknown variant ``, expected one of `none`, `pellan`, `torvik`"},
        {"load_hid_settings", "kind", Json::object(), "invalid length 0, expected one key (variant identifier)"},
        {"load_hid_settings", "kind", {{"pellan", nullptr}, {"x", 1}},
         "invalid length 2, expected one key (variant identifier)"},
        {"get_default_hid_settings", "kind", "Torvik",
         "unknown variant `Torvik`, expected one of `none`, `pellan`, `torvik`"},
        {"load_hid_settings", "kind", Json(), "missing required key"},
        {"save_hid_settings", "settings", Json(), "missing required key"},
    };
    // A store that would be read or written shows up as the file changing.
    std::ofstream(file()) << "{\"keep\":1}";
    for (const auto& c : cases) {
        Json args = Json::object();
        if (c.why != "missing required key") args[c.key] = c.value;
        const auto got = call(c.command, args);
        EXPECT_EQ(text(got), "error: invalid args `" + std::string(c.key) + "` for command `" + c.command + "`: " + c.why);
        EXPECT_EQ(app.stores().get("hid.json"), nullptr) << c.command << " opened the store";
    }
    EXPECT_TRUE(call("save_hid_settings", {{"settings", deep}}));  // an unknown key is skipped, however deep
    EXPECT_EQ(text(call("save_hid_settings", {{"settings", {{"deviceKind", "none"}}}})),
              "error: Cannot save HID settings with deviceKind=None");
}

}  // namespace
