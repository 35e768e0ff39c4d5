#include "hid/api/management.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/log_file.hpp"
#include "support/json_content.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace mg = device_manager::hid::api::management;
namespace hapi = device_manager::hid::api;
using Json = device_manager::ordered_json;

// "hid.json" in a fake application's data directory, and what a call wrote
// to standard error.
struct StoreRig {
    hub_test::FakeApp app;
    std::filesystem::path file() { return app.stores().dir() / "hid.json"; }
    void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }

    std::optional<hapi::HIDSettings> load(hapi::DeviceKind kind, std::string& err) {
        hub_test::LogFile log;
        testing::internal::CaptureStderr();
        auto r = mg::load_saved_settings(app, kind);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the hub's log has the lines, the terminal none";
        err = log.messages("warning");
        return r;
    }
};

constexpr const char* unknown_line = "[Settings] Warning: unknown key \"%s\" in saved settings (will be ignored)\n";
std::string warning(const std::string& path) {
    std::string s = unknown_line;
    return s.replace(s.find("%s"), 2, path);
}
const std::string failed_torvik = "[Settings] Failed to deserialize saved settings for hid_settings_torvik: ";

TEST(HidSettingsStore, LoadsOneFamilyLenientlyAndNamesWhatItSkips) {
    struct Case {
        const char* file;
        hapi::DeviceKind kind;
        std::optional<float> floor;  // none: nothing loads
        std::string err;
    };
    const Case cases[] = {
        {R"({"hid_settings_pellan":{}})", hapi::DeviceKind::Torvik, {}, ""},
        {R"({"hid_settings_torvik":{"mousefloorPosition":0.03}})", hapi::DeviceKind::Torvik, 0.03f, ""},
        {R"({"hid_settings_torvik":{"mousefloorPosition":0.03}})", hapi::DeviceKind::None, {}, ""},
        {R"({"hid_settings_torvik":{"legacyMode":1,"forceSettings":{"oldGain":2},"idlePosition":{"x":0,"y":0,"z":0,"w":1}}})",
         hapi::DeviceKind::Torvik, 0.02f,
         warning("forceSettings.oldGain") + warning("idlePosition.w") + warning("legacyMode")},
        {R"({"hid_settings_torvik":{"mousefloorPositionRange":{"min":0}}})", hapi::DeviceKind::Torvik, {},
         failed_torvik + "missing field `max` at `mousefloorPositionRange`\n"},
        {R"({"hid_settings_torvik":"high"})", hapi::DeviceKind::Torvik, {},
         failed_torvik + "invalid type: found a string, expected struct HIDSettings\n"},
        {R"({"hid_settings_torvik":{"mousefloorPosition":"0.03"}})", hapi::DeviceKind::Torvik, {},
         failed_torvik + "invalid type: found a string, expected a number at `mousefloorPosition`\n"},
        {R"({"hid_settings_torvik":{"mousefloorPosition":1e39}})", hapi::DeviceKind::Torvik, {},
         failed_torvik + "number out of range for a 32-bit float at `mousefloorPosition`\n"},
        {R"({"hid_settings_torvik":{"forceSettings":{"scrollPulseSpacing":18446744073709551616}}})",
         hapi::DeviceKind::Torvik, {},
         failed_torvik +
             "invalid type: found a number with fraction or exponent, expected an unsigned 32-bit integer at "
             "`forceSettings.scrollPulseSpacing`\n"},
        {"not json", hapi::DeviceKind::Torvik, {}, ""},
        {R"([{"hid_settings_torvik":{}}])", hapi::DeviceKind::Torvik, {}, ""},
    };
    for (const auto& c : cases) {
        StoreRig rig;
        rig.write(c.file);
        std::string err;
        const auto got = rig.load(c.kind, err);
        EXPECT_EQ(got.has_value(), c.floor.has_value()) << c.file;
        if (got && c.floor) {
            EXPECT_EQ(got->mousefloor_position, *c.floor) << c.file;
            // Gaps come from the Pellan set, whatever the store key.
            EXPECT_EQ(got->device_kind, hapi::DeviceKind::Pellan);
            EXPECT_EQ(got->mousefloor_position_range.max, 0.1f);
        }
        EXPECT_EQ(err, c.err) << c.file;
        EXPECT_EQ(hub_test::file_text(rig.file()), c.file) << "a load never writes";
    }
}

TEST(HidSettingsStore, NoFileOrADirectoryOfThatNameLoadsNothing) {
    StoreRig rig;
    std::string err;
    EXPECT_FALSE(rig.load(hapi::DeviceKind::Pellan, err));
    EXPECT_EQ(err, "");
    StoreRig dir;
    std::filesystem::create_directories(dir.file());
    EXPECT_FALSE(dir.load(hapi::DeviceKind::Pellan, err));
    EXPECT_EQ(err, "");
    EXPECT_FALSE(mg::save_hid_settings(dir.app, hapi::DEFAULT_HID_SETTINGS));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file()));
}

TEST(HidSettingsStore, SavingReplacesOnlyTheFamilysEntry) {
    StoreRig rig;
    rig.write(R"({"hid_settings_pellan":{"legacyMode":1},"hid_settings_torvik":{"mousefloorPosition":0.03},"other":[1]})");
    auto s = hapi::DEFAULT_HID_SETTINGS;
    s.mousefloor_position = 0.05f;
    ASSERT_TRUE(mg::save_hid_settings(rig.app, s));
    const auto file = Json::parse(hub_test::file_text(rig.file()));
    EXPECT_EQ(hub_test::content(file["hid_settings_pellan"]), hub_test::content(hapi::to_tree(s))) << "the old entry is gone, keys and all";
    EXPECT_EQ(file["hid_settings_torvik"], (Json{{"mousefloorPosition", 0.03}}));
    EXPECT_EQ(file["other"], Json::array({1}));
    std::string err;
    const auto back = rig.load(hapi::DeviceKind::Pellan, err);
    ASSERT_TRUE(back);
    EXPECT_TRUE(hapi::same_bits(*back, s));
    EXPECT_EQ(err, "");
}

TEST(HidSettingsStore, ANoneRecordOrAFileThatIsNotAnObjectIsRefusedAndLeftAsItIs) {
    for (const char* text : {R"({"hid_settings_pellan":{}})", "[1,2]", "{broken"}) {
        StoreRig rig;
        rig.write(text);
        auto none = hapi::DEFAULT_HID_SETTINGS;
        none.device_kind = hapi::DeviceKind::None;
        const auto refused = mg::save_hid_settings(rig.app, none);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Cannot save HID settings with deviceKind=None");
        EXPECT_EQ(hub_test::file_text(rig.file()), text);
    }
    for (const char* text : {"[1,2]", "{broken"}) {
        StoreRig rig;
        rig.write(text);
        EXPECT_FALSE(mg::save_hid_settings(rig.app, hapi::DEFAULT_HID_SETTINGS)) << text;
        EXPECT_EQ(hub_test::file_text(rig.file()), text);
    }
}

TEST(HidSettingsStore, ExtraKeysAreNamedInAscendingOrderLevelByLevel) {
    const Json stored = {{"zeta", 1}, {"forceSettings", {{"b", 1}, {"a", {{"deep", 1}}}}}, {"alpha", {{"x", 1}}},
                         {"mouseControllerSettings", 5}};
    hub_test::LogFile log;
    mg::collect_extra_keys(stored, hapi::to_tree(hapi::DEFAULT_HID_SETTINGS), "");
    mg::collect_extra_keys(stored, Json::array(), "");
    mg::collect_extra_keys(Json::object(), hapi::to_tree(hapi::DEFAULT_HID_SETTINGS), "");
    mg::collect_extra_keys(Json{{"k", 1}}, Json::object(), "p");
    EXPECT_EQ(log.messages("warning"),
              warning("alpha") + warning("forceSettings.a") + warning("forceSettings.b") + warning("zeta") + warning("p.k"));
}

}  // namespace
