// The gesture-file commands in the real program: started on a private Xvfb
// with temp XDG directories (the gestures directory made by the test), driven
// from its main page through the page driver.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "support/hub_run.hpp"
#include "support/program_page.hpp"

namespace {

using Json = device_manager::ordered_json;
namespace fs = std::filesystem;

class GestureFilesProgram : public hub_test::ProgramPage {
protected:
    fs::path gestures() const { return data() / "gestures"; }

    void SetUp() override {
        ProgramPage::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(gestures());
        write_service_config();
    }
};

TEST_F(GestureFilesProgram, TheGesturesPageRestoresListsReadsValidatesSavesAndDeletes) {
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());

    const auto restored = driver.invoke("restore_default_gestures");
    ASSERT_TRUE(restored.is_string()) << restored << stderr_text();
    const auto text = restored.get<std::string>();
    EXPECT_EQ(text.rfind("{\n  \"_disclaimer\"", 0), 0u) << text.substr(0, 80);
    EXPECT_EQ(hub_test::file_text(gestures() / "custom.json"), text);
    EXPECT_EQ(driver.invoke("list_gesture_files"), Json::array({"custom.json"}));
    EXPECT_EQ(driver.invoke("read_gesture_file", {{"filename", "custom.json"}}), Json(text));
    EXPECT_EQ(driver.invoke("get_gestures_dir"), Json(gestures().string()));

    // What the page's own catch receives.
    const auto refused = driver.run(
        "try { await window.__KORVA__.invoke('validate_gestures', "
        "{content: '{\"gestures\": [{\"name\": \"x\", \"trigger\": \"\"}]}'}); return 'answered'; }"
        "catch (e) { return [Array.isArray(e), e]; }");
    EXPECT_EQ(refused, (Json{{"ok", {true, Json::array({"gesture[0] \"x\": trigger: unexpected end of expression"})}}}))
        << refused;
    EXPECT_EQ(driver.invoke("validate_gestures", {{"content", text}}), Json());

    EXPECT_EQ(driver.invoke("save_gesture_file", {{"filename", "../x.json"}, {"content", "[]"}}),
              (Json{{"err", "Invalid gesture file name: \"../x.json\""}}));
    EXPECT_FALSE(fs::exists(data() / "x.json"));
    EXPECT_EQ(driver.invoke("save_gesture_file", {{"filename", "mine.json"}, {"content", "[]"}}), Json());
    EXPECT_EQ(hub_test::file_text(gestures() / "mine.json"), "[]");
    const auto bad = driver.invoke("save_gesture_file", {{"filename", "mine.json"}, {"content", "{"}});
    ASSERT_TRUE(bad.contains("err")) << bad;
    EXPECT_EQ(bad["err"].get<std::string>().rfind("Invalid JSON: ", 0), 0u) << bad;
    EXPECT_EQ(hub_test::file_text(gestures() / "mine.json"), "[]");
    EXPECT_EQ(driver.invoke("list_gesture_files"), Json::array({"custom.json", "mine.json"}));
    EXPECT_EQ(driver.invoke("delete_gesture_file", {{"filename", "mine.json"}}), Json());
    EXPECT_FALSE(fs::exists(gestures() / "mine.json"));
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

}  // namespace
