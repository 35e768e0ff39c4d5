// A cabled grip updated by the real program: its simulated console on a pty
// behind fixture sysfs and device trees that KORVA_SYS_ROOT and KORVA_DEV_ROOT
// name, the image on a loopback HTTP server, the embedded service's serial
// access switched off by the update and on again once it ended, from the
// main page's firmware row, typed into and pressed with XTest as a user
// would, and from the page's bare command.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "sim/vaverode_console.hpp"
#include "support/embedded_config.hpp"
#include "support/firmware_server.hpp"
#include "support/grip_tree.hpp"
#include "support/hub_run.hpp"
#include "support/mcuboot_image.hpp"
#include "support/page_driver.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
// Last: Xlib's macros clash with the headers above.
#include "support/x_user.hpp"

namespace {

using Json = device_manager::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class GripFirmwareProgram : public ::testing::Test {
protected:
    hub_test::Xvfb xvfb;
    hub_test::TempDir home;
    hub_test::TempDir tmp;
    korva::test::host_ports ports;
    hub_test::PageDriver driver{home.path() / "run" / "page-driver.sock"};
    hub_test::GripTree tree;
    std::unique_ptr<korva::sim::vaverode_console> grip;
    hub_test::McubootImage image = hub_test::mcuboot_image(700);
    hub_test::McubootImage damaged = hub_test::mcuboot_image(700);
    // "/held.bin" is answered, with a page that is no image, once released.
    std::mutex held_mutex;
    std::condition_variable held_cv;
    bool download_released = false;
    std::unique_ptr<hub_test::FirmwareServer> images;

    fs::path data() const { return home.path() / "data" / "co.korva.device-manager"; }
    std::string log() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / "logs", ec)) all += hub_test::file_text(e.path());
        return all;
    }
    std::string stderr_text() const { return hub_test::file_text(home.path() / "stderr.log"); }
    // The serial access the page reads back from the service.
    Json serial() const { return driver.invoke("get_com_ports_available"); }

    Display* display = nullptr;
    std::optional<Window> main_window;

    void SetUp() override {
        if (!xvfb.ok()) GTEST_SKIP() << "no display: " << xvfb.reason();
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go under the walk
        display = XOpenDisplay(xvfb.display().c_str());
        if (!display) GTEST_SKIP() << "cannot open " << xvfb.display();
        fs::create_directories(data());
        std::ofstream(data() / "korva-torvik-service-config.json") << hub_test::embedded_service_config(ports, {});
        tree.add("ttyACM0", hub_test::GripTree::handle);
        tree.add("ttyACM1", hub_test::GripTree::transceiver);
        grip = std::make_unique<korva::sim::vaverode_console>(tree.port("ttyACM0"));
        grip->set_boot_delay(300ms);
        damaged.bytes[100] ^= 0x01;
        images = std::make_unique<hub_test::FirmwareServer>([this](const std::string& target) {
            if (target == "/held.bin") {
                std::unique_lock lock(held_mutex);
                held_cv.wait_for(lock, 120s, [this] { return download_released; });
                return hub_test::FirmwareServer::reply(404, "<html>Not Found</html>");
            }
            const auto& b = target == "/damaged.bin" ? damaged.bytes : image.bytes;
            return hub_test::FirmwareServer::reply(200, std::string(b.begin(), b.end()));
        });
        ::setenv("KORVA_SYS_ROOT", tree.sys().c_str(), 1);
        ::setenv("KORVA_DEV_ROOT", tree.dev().c_str(), 1);
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
        ::unsetenv("KORVA_SYS_ROOT");
        ::unsetenv("KORVA_DEV_ROOT");
        ::unsetenv("TMPDIR");
    }
    // The address typed into the firmware row, Update grip pressed and the
    // question answered; empty once the update is under way, else why not.
    Json begin_update(const std::string& bin) {
        if (!main_window) main_window = hub_test::wait_for_window(display, "Korva Hub");
        if (!main_window) return "no main window";
        driver.run("document.getElementById('firmware-status').textContent = ''; return null;");
        if (!korva::test::eventually([&] { return hub_test::element_middle(driver, "firmware-address").has_value(); }, 60s))
            return "no address field";
        hub_test::press_element(display, *main_window, driver, "firmware-address");
        if (!hub_test::replace_text(display, bin)) return "cannot type " + bin;
        const auto typed = [&] { return driver.run("return document.getElementById('firmware-address').value;"); };
        if (!korva::test::eventually([&] { return typed() == Json{{"ok", bin}}; }, 30s)) return {{"typed", typed()}};
        // Offered once the page has seen the grip on its cable.
        const auto offered = [&] { return driver.run("return !document.getElementById('firmware-update-grip').disabled;"); };
        if (!korva::test::eventually([&] { return offered() == Json{{"ok", true}}; }, 30s)) return "Update grip not offered";
        if (!hub_test::press_element(display, *main_window, driver, "firmware-update-grip")) return "no Update grip";
        const auto asked = [&] { return driver.run("return !document.getElementById('firmware-confirm').hidden;"); };
        if (!korva::test::eventually([&] { return asked() == Json{{"ok", true}}; }, 30s)) return "no question";
        if (!hub_test::press_element(display, *main_window, driver, "firmware-confirm-yes")) return "no Write firmware";
        return Json();
    }
    // The same, then the row's status line once the call settled, and the
    // serial access the service had while the update ran.
    Json update(const std::string& bin) {
        if (const auto begun = begin_update(bin); !begun.is_null()) return begun;
        const auto r = driver.run(
            "const status = document.getElementById('firmware-status'); "
            "const progress = document.getElementById('firmware-progress-text'); "
            "let off = null; "
            "while (!/updated|failed/.test(status.textContent)) { "
            "  if (off === null && /Writing the firmware|Waiting for the grip/.test(progress.textContent)) "
            "    off = await window.__KORVA__.invoke('get_com_ports_available'); "
            "  await new Promise((r) => setTimeout(r, 20)); } "
            "await new Promise((r) => setTimeout(r, 200)); "
            "return {status: status.textContent, serial_during: off, progress: progress.textContent};",
            300s);
        return r.contains("ok") ? r["ok"] : r;
    }
};

TEST_F(GripFirmwareProgram, UpdatesTheCabledGripAndRefusesADamagedImage) {
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    ASSERT_TRUE(korva::test::eventually([&] { return serial() == Json(true); }, 120s)) << serial() << stderr_text();
    EXPECT_EQ(driver.invoke("check_vaverode_direct_usb"), Json(true));

    const auto done = update(images->url("/grip.bin"));
    ASSERT_TRUE(done.contains("status")) << done << log();
    EXPECT_EQ(done["status"], "Grip firmware updated") << done << log();
    EXPECT_EQ(done["progress"], "Resetting device (0%)") << done;
    EXPECT_EQ(done["serial_during"], Json(false)) << done;
    EXPECT_TRUE(korva::test::eventually([&] { return serial() == Json(true); }, 30s)) << serial();
    ASSERT_TRUE(grip->wait_for_firmware(1, 60s));
    EXPECT_EQ(grip->running_image(), image.bytes);
    ASSERT_EQ(grip->tests().size(), 1u);
    EXPECT_EQ(grip->tests()[0].hash, image.hash);
    EXPECT_EQ(grip->tests()[0].confirm, std::optional<bool>(true));
    EXPECT_EQ(grip->resets(), 1u);
    ASSERT_TRUE(korva::test::eventually([&] { return log().find("reset complete") != std::string::npos; }, 30s)) << log();
    const auto text = log();
    EXPECT_NE(text.find("info [device_manager::firmware::firmware_management] Progress: 100"), std::string::npos) << text;
    EXPECT_NE(text.find("set image pending request"), std::string::npos) << text;

    const auto requests = grip->entry_requests();
    const auto others = grip->other_messages();
    const auto refused = update(images->url("/damaged.bin"));
    ASSERT_TRUE(refused.contains("status")) << refused;
    EXPECT_NE(refused["status"].get<std::string>().find("Update failed: firmware file hash does not match its contents"),
              std::string::npos)
        << refused;
    EXPECT_TRUE(korva::test::eventually([&] { return serial() == Json(true); }, 30s)) << serial();
    EXPECT_NE(log().find("firmware file hash does not match its contents"), std::string::npos);
    EXPECT_EQ(grip->entry_requests(), requests);
    EXPECT_EQ(grip->other_messages(), others);
    EXPECT_EQ(grip->running_image(), image.bytes);
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("korva-firmware-")) << e.path();
    EXPECT_FALSE(fs::exists(tmp.path() / "vaverode_firmware.bin"));

    // As a page reloaded during the update leaves it: nothing of the page's
    // is there to turn the serial access back on once the call settles.
    const auto direct = driver.invoke("update_vaverode_firmware", {{"bin", images->url("/grip.bin")}});
    EXPECT_EQ(direct, Json()) << direct << log();
    EXPECT_EQ(serial(), Json(true)) << "the ports stayed off after the update";
    ASSERT_TRUE(grip->wait_for_firmware(2, 60s));
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

// The service stopped from the page while the update downloads, and started
// again once the update has failed: the serial access the update took comes
// back with the service.
TEST_F(GripFirmwareProgram, SerialAccessComesBackWithAServiceStoppedDuringTheUpdate) {
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    ASSERT_TRUE(korva::test::eventually([&] { return serial() == Json(true); }, 120s)) << serial() << stderr_text();
    const auto begun = begin_update(images->url("/held.bin"));
    ASSERT_TRUE(begun.is_null()) << begun;
    ASSERT_TRUE(korva::test::eventually([&] {
        const auto t = images->targets();
        return std::find(t.begin(), t.end(), "/held.bin") != t.end();
    }, 60s)) << "the download never began";
    ASSERT_EQ(driver.invoke("manage_service", {{"action", "stop"}}), Json());
    {
        std::lock_guard lock(held_mutex);
        download_released = true;
    }
    held_cv.notify_all();
    const auto status = [&] { return driver.run("return document.getElementById('firmware-status').textContent;"); };
    ASSERT_TRUE(korva::test::eventually([&] { return status().dump().find("Update failed") != std::string::npos; }, 120s))
        << status();

    ASSERT_EQ(driver.invoke("manage_service", {{"action", "start"}}), Json());
    EXPECT_TRUE(korva::test::eventually([&] { return serial() == Json(true); }, 60s)) << serial() << "\n" << log();
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

}  // namespace
