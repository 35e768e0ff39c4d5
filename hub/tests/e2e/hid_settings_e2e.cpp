// The pointing-device settings page's commands in the real program: started
// on a private Xvfb with temp XDG directories and its embedded service on
// free ports, driven from its main page through the page driver.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "support/hub_run.hpp"
#include "support/program_page.hpp"
#include "support/json_content.hpp"

namespace {

using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

class HidSettingsProgram : public hub_test::ProgramPage {
protected:
    std::filesystem::path hid_file() const { return data() / "hid.json"; }

    void SetUp() override {
        ProgramPage::SetUp();
        if (!IsSkipped()) write_service_config();
    }
};

TEST_F(HidSettingsProgram, TheSettingsPageLoadsSavesDescribesAndResetsAndAStoredFileSurvivesARestart) {
    Json loaded;
    {
        hub_test::HubRun hub(home, driver);
        ASSERT_TRUE(hub.started());
        const auto meta = driver.invoke("get_settings_metadata");
        ASSERT_TRUE(meta.is_object()) << meta << stderr_text();
        EXPECT_EQ(meta.size(), 55u) << meta;
        const auto floor = meta.value("mousefloorPosition", Json());
        EXPECT_EQ(floor.value("min", Json()), -0.02);
        EXPECT_EQ(floor.value("max", Json()), 0.1);
        EXPECT_EQ(floor.value("interval", Json()), 0.005);
        EXPECT_EQ(floor.value("units", Json()), "m");

        const auto torvik = driver.invoke("get_default_hid_settings", {{"kind", "torvik"}});
        EXPECT_EQ(torvik.value("mousefloorPosition", Json()), 0.0) << torvik;
        EXPECT_EQ(hub_test::content(torvik.value("mousefloorPositionRange", Json())), hub_test::content((Json{{"min", -0.04}, {"max", 0.2}})));
        EXPECT_EQ(driver.invoke("get_default_hid_settings").value("deviceKind", Json()), "pellan");

        EXPECT_EQ(driver.invoke("save_hid_settings",
                                {{"settings", {{"deviceKind", "torvik"}, {"mousefloorPosition", 0.03}}}}),
                  Json());
        const auto stored = Json::parse(hub_test::file_text(hid_file()), nullptr, false);
        ASSERT_TRUE(stored.is_object()) << hub_test::file_text(hid_file());
        EXPECT_EQ(stored["hid_settings_torvik"]["mousefloorPosition"].get<double>(), 0.029999999329447746);
        EXPECT_EQ(stored["hid_settings_torvik"]["forceSettings"]["mousefloorStiffness"], 1000.0);
        loaded = driver.invoke("load_hid_settings", {{"kind", "torvik"}});
        EXPECT_EQ(loaded.value("mousefloorPosition", Json()), 0.03) << loaded;
        EXPECT_EQ(loaded.value("deviceKind", Json()), "torvik");

        const auto before = hub_test::file_text(hid_file());
        EXPECT_EQ(driver.invoke("save_hid_settings", {{"settings", {{"deviceKind", "none"}}}}),
                  (Json{{"err", "Cannot save HID settings with deviceKind=None"}}));
        EXPECT_EQ(driver.invoke("save_hid_settings", {{"settings", {{"mousefloorPosition", 1e39}}}}),
                  (Json{{"err",
                         "invalid args `settings` for command `save_hid_settings`: number out of range for a 32-bit "
                         "float at `mousefloorPosition`"}}));
        // Deeper than the pages' transport reads: refused before any command runs.
        const auto deep = driver.run(
            "let v = []; for (let i = 0; i < 10000; ++i) v = [v];"
            "try { return {ok: await window.__KORVA__.invoke('save_hid_settings', {settings: {legacy: v}})}; }"
            "catch (e) { return {err: String(e && e.message || e)}; }");
        EXPECT_TRUE(deep.value("ok", Json()).contains("err")) << deep;
        EXPECT_EQ(hub_test::file_text(hid_file()), before);
        ASSERT_EQ(hub.end(), 0) << stderr_text();
    }

    // Edited by hand while the program was away.
    auto file = Json::parse(hub_test::file_text(hid_file()));
    file["hid_settings_torvik"]["legacyMode"] = true;
    file["hid_settings_pellan"] = "tall";
    const auto edited = file.dump(2);
    std::ofstream(hid_file(), std::ios::binary | std::ios::trunc) << edited;
    const auto err_before = stderr_text().size();

    hub_test::HubRun again(home, driver);
    ASSERT_TRUE(again.started());
    EXPECT_EQ(hub_test::content(driver.invoke("load_hid_settings", {{"kind", "torvik"}})), hub_test::content(loaded));
    EXPECT_EQ(driver.invoke("load_hid_settings", {{"kind", "pellan"}}), Json());
    // Said in the hub's log (the first run had nothing to say), not on the terminal.
    const auto err = log();
    EXPECT_NE(err.find("[Settings] Warning: unknown key \"legacyMode\" in saved settings (will be ignored)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[Settings] Failed to deserialize saved settings for hid_settings_pellan: invalid type: found a "
                       "string, expected struct HIDSettings\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(stderr_text().find("[Settings]", err_before), std::string::npos) << stderr_text();
    EXPECT_EQ(hub_test::file_text(hid_file()), edited);
    ASSERT_EQ(again.end(), 0) << stderr_text();
}

}  // namespace
