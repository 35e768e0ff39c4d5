// An arm updated by the real program: a simulated arm listed by the embedded
// service behind fixture sysfs and device trees (KORVA_SYS_ROOT and
// KORVA_DEV_ROOT), its board's boot loader on the scripted USB bus the
// program preloads, the zstd-packed archive on a loopback HTTP server; the
// address typed into the main page's firmware row and Update arm pressed
// with XTest.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "sim/torvik3_board.hpp"
#include "support/embedded_config.hpp"
#include "support/fake_usb0/control_dir.hpp"
#include "support/firmware_server.hpp"
#include "support/grip_tree.hpp"
#include "support/hex_image.hpp"
#include "support/http_client.hpp"
#include "support/hub_devices.hpp"
#include "support/hub_run.hpp"
#include "support/listed_arms.hpp"
#include "support/page_driver.hpp"
#include "support/sim_arm.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "support/zip_writer.hpp"
// Last: Xlib's macros clash with the headers above.
#include "support/x_user.hpp"

namespace {

using Json = device_manager::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ArmFirmwareProgram : public ::testing::Test {
protected:
    hub_test::Xvfb xvfb;
    hub_test::TempDir home;
    hub_test::TempDir tmp;
    korva::test::host_ports ports;
    hub_test::PageDriver driver{home.path() / "run" / "page-driver.sock"};
    hub_test::GripTree tree;  // the arm's tty at USB port 1-1: bus 001, device 001
    hub_test::FakeUsbDir bus;
    std::unique_ptr<korva::sim::torvik3_board> board;
    hub_test::Image image = hub_test::image(200, 0x21);  // four blocks
    hub_test::Image big = hub_test::image(600, 0x35);    // ten blocks
    std::unique_ptr<hub_test::FirmwareServer> archives;
    Display* display = nullptr;
    std::optional<Window> main_window;
    std::uint8_t major = 7;  // the arm's firmware before the update

    fs::path data() const { return home.path() / "data" / "co.korva.device-manager"; }
    std::string log() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / "logs", ec)) all += hub_test::file_text(e.path());
        return all;
    }
    std::string stderr_text() const { return hub_test::file_text(home.path() / "stderr.log"); }
    Json serial() const { return driver.invoke("get_com_ports_available"); }
    // The arms the service lists, as its devices route has them; none while
    // it does not listen yet.
    Json arms() const { return hub_test::listed_arms(ports.http); }
    static std::optional<unsigned> firmware_minor(const Json& arm) {
        const auto p = "/config/device_info/minor_version"_json_pointer;
        if (!arm.contains(p) || !arm[p].is_number_unsigned()) return std::nullopt;
        return arm[p].get<unsigned>();
    }

    void SetUp() override {
        if (!xvfb.ok()) GTEST_SKIP() << "no display: " << xvfb.reason();
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go under the walk
        display = XOpenDisplay(xvfb.display().c_str());
        if (!display) GTEST_SKIP() << "cannot open " << xvfb.display();
        tree.add("ttyACM0", std::nullopt, "16c0", "0483");
        board = std::make_unique<korva::sim::torvik3_board>(
            korva::test::torvik3_info(major, 3),
            korva::sim::torvik3_board::hooks{{}, [this] { return bus.booted("board") || bus.booted("board-again"); }});
        board->set_next_info(korva::test::torvik3_info(7, 9));
        tree.point("ttyACM0", board->path());
        fs::create_directories(data());
        std::ofstream(data() / "korva-torvik-service-config.json")
            << hub_test::embedded_service_config(ports, {tree.port("ttyACM0")});

        std::string bad = image.text;
        char& digit = bad[bad.find('\n', 20) - 1];  // the first data record's checksum
        digit = digit == '0' ? '1' : '0';
        const std::map<std::string, std::string> served = {
            {"/fw.zip", hub_test::zip_archive({{"torvik3.hex", image.text, hub_test::ZipMethod::Zstd}})},
            {"/bad.zip", hub_test::zip_archive({{"torvik3.hex", bad, hub_test::ZipMethod::Zstd}})},
            {"/big.zip", hub_test::zip_archive({{"torvik3.hex", big.text, hub_test::ZipMethod::Zstd}})}};
        archives = std::make_unique<hub_test::FirmwareServer>([served](const std::string& target) {
            const auto it = served.find(target);
            return it == served.end() ? hub_test::FirmwareServer::reply(404, "")
                                      : hub_test::FirmwareServer::reply(200, it->second);
        });
        ::setenv("KORVA_SYS_ROOT", tree.sys().c_str(), 1);
        ::setenv("KORVA_DEV_ROOT", tree.dev().c_str(), 1);
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        for (const auto& [k, v] : bus.environment()) set_env(k, v);
    }
    void TearDown() override {
        std::reverse(_saved.begin(), _saved.end());
        for (const auto& [k, v] : _saved) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        if (display) XCloseDisplay(display);
        ::unsetenv("KORVA_SYS_ROOT");
        ::unsetenv("KORVA_DEV_ROOT");
        ::unsetenv("TMPDIR");
    }

    // The address typed into the firmware row and Update arm pressed.
    std::optional<std::string> start_update(const std::string& address) {
        if (!main_window) main_window = hub_test::wait_for_window(display, "Korva Hub");
        if (!main_window) return "no main window";
        if (!korva::test::eventually([&] { return hub_test::element_middle(driver, "firmware-address").has_value(); }, 60s))
            return "no address field";
        driver.run("document.getElementById('firmware-status').textContent = ''; return null;");
        hub_test::press_element(display, *main_window, driver, "firmware-address");
        if (!hub_test::replace_text(display, address)) return "cannot type " + address;
        const auto typed = [&] { return driver.run("return document.getElementById('firmware-address').value;"); };
        if (!korva::test::eventually([&] { return typed() == Json{{"ok", address}}; }, 30s)) return typed().dump();
        // The arm chosen as soon as the page lists it.
        const auto chosen = [&] { return driver.run("return document.getElementById('firmware-arm').value;"); };
        if (!korva::test::eventually([&] { return chosen().value("ok", Json("")) != Json(""); }, 60s)) return "no arm listed";
        if (!hub_test::press_element(display, *main_window, driver, "firmware-update-arm")) return "no Update arm";
        // Nothing is written before the user says so.
        const auto asked = [&] { return driver.run("return !document.getElementById('firmware-confirm').hidden;"); };
        if (!korva::test::eventually([&] { return asked() == Json{{"ok", true}}; }, 30s)) return "no question: " + asked().dump();
        if (!hub_test::press_element(display, *main_window, driver, "firmware-confirm-yes")) return "no Write firmware";
        return std::nullopt;
    }
    // The panel's status line once the call settled: its answer (an update's
    // "Firmware Updated", the rules' "udev rules installed") or its failure.
    std::string outcome(const std::string& answer = "Firmware Updated") {
        const auto r = driver.run(
            "const status = document.getElementById('firmware-status'); "
            "const settled = (t) => t.includes(" + Json(answer).dump() + ") || t.includes('failed: '); "
            "while (!settled(status.textContent)) await new Promise((r) => setTimeout(r, 20)); "
            "return status.textContent;",
            300s);
        return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : r.dump();
    }
    bool board_holds_image() const { return holds("board", image); }
    bool holds(const std::string& board_name, const hub_test::Image& image) const {
        return hub_test::holds(bus.blocks(board_name), image);
    }

    void set_env(const std::string& k, const std::string& v) {
        if (const char* old = std::getenv(k.c_str())) _saved.emplace_back(k, old);
        else _saved.emplace_back(k, std::nullopt);
        ::setenv(k.c_str(), v.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

TEST_F(ArmFirmwareProgram, UpdatesTheListedArmThroughItsBootLoader) {
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    ASSERT_TRUE(korva::test::eventually([&] { return arms().size() == 1 && firmware_minor(arms()[0]) == 3u; }, 120s))
        << arms() << stderr_text();
    ASSERT_TRUE(korva::test::eventually([&] { return serial() == Json(true); }, 60s)) << serial();

    ASSERT_EQ(start_update(archives->url("/fw.zip")), std::nullopt);
    // The board leaves serial mode with the service off the ports; its boot
    // loader comes on the bus at the arm's USB location.
    ASSERT_TRUE(board->wait_for_boot_loader(1, 120s)) << log();
    EXPECT_EQ(serial(), Json(false));
    bus.plug("board", {{"kind", "halfkay"}, {"bus", "001"}, {"filename", "001"}});

    const auto status = outcome();
    EXPECT_NE(status.find("Firmware Updated"), std::string::npos) << status << log();
    EXPECT_TRUE(bus.booted("board"));
    EXPECT_TRUE(board_holds_image());
    ASSERT_TRUE(board->wait_for_return(1, 60s));
    bus.unplug("board");
    EXPECT_TRUE(korva::test::eventually([&] { return serial() == Json(true); }, 60s)) << serial();
    EXPECT_TRUE(korva::test::eventually([&] { return arms().size() == 1 && firmware_minor(arms()[0]) == 9u; }, 120s))
        << arms();
    const auto text = log();
    EXPECT_NE(text.find("Updating firmware for device "), std::string::npos) << text;
    for (const char* step : {"step=verify status=done", "step=flash status=done", "step=reboot status=done"})
        EXPECT_NE(text.find(step), std::string::npos) << step << "\n" << text;
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("korva-firmware-")) << e.path();
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

// A write failing half way leaves the arm in its boot loader, unlisted, with
// a retry context: the next attempt for it goes straight to the boot loader
// at the same USB location, asks nothing, and brings the arm back.
TEST_F(ArmFirmwareProgram, AWriteFailureLeavesARetryThatResumesAtTheBootLoader) {
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    ASSERT_TRUE(korva::test::eventually([&] { return arms().size() == 1; }, 120s)) << arms() << stderr_text();
    ASSERT_TRUE(korva::test::eventually([&] { return serial() == Json(true); }, 60s)) << serial();
    const auto listed = hub_test::named_devices(driver, 1);
    ASSERT_TRUE(listed.is_object()) << listed;
    const std::string id = listed["devices"][0]["id"];

    ASSERT_EQ(start_update(archives->url("/big.zip")), std::nullopt);
    ASSERT_TRUE(board->wait_for_boot_loader(1, 120s)) << log();
    bus.plug("board", {{"kind", "halfkay"}, {"bus", "001"}, {"filename", "001"}, {"fail_block", "7"}});
    const auto failed = outcome();
    EXPECT_NE(failed.find("Update failed: writing the firmware stopped after "), std::string::npos) << failed << log();
    EXPECT_NE(failed.find("The arm may be partly written: run the update again"), std::string::npos) << failed;
    EXPECT_FALSE(bus.booted("board"));
    EXPECT_TRUE(korva::test::eventually([&] { return serial() == Json(true); }, 60s)) << serial();
    EXPECT_TRUE(arms().empty()) << arms();

    // The same board, its boot loader started afresh.
    bus.unplug("board");
    bus.plug("board-again", {{"kind", "halfkay"}, {"bus", "001"}, {"filename", "001"}});
    const auto resumed = driver.invoke("update_device_firmware", {{"deviceId", id}, {"firmwareVersion", archives->url("/big.zip")}});
    EXPECT_EQ(resumed, Json("Firmware Updated")) << resumed << log();
    EXPECT_TRUE(holds("board-again", big));
    EXPECT_EQ(board->exits(), 1u);  // no second reboot request
    ASSERT_TRUE(board->wait_for_return(1, 60s));
    EXPECT_TRUE(korva::test::eventually([&] { return arms().size() == 1 && firmware_minor(arms()[0]) == 9u; }, 120s))
        << arms();
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

// A broken image is refused before the arm is touched, and plain http to a
// host that is not loopback is never sent.
TEST_F(ArmFirmwareProgram, RefusesABrokenImageAndPlainHttpElsewhere) {
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    ASSERT_TRUE(korva::test::eventually([&] { return arms().size() == 1; }, 120s)) << arms() << stderr_text();
    ASSERT_TRUE(korva::test::eventually([&] { return serial() == Json(true); }, 60s)) << serial();

    ASSERT_EQ(start_update(archives->url("/bad.zip")), std::nullopt);
    const auto refused = outcome();
    EXPECT_NE(refused.find("Update failed: the firmware image is damaged"), std::string::npos) << refused;
    EXPECT_TRUE(korva::test::eventually([&] {
        return log().find("step=verify status=failed code=hex_parse") != std::string::npos;
    }, 30s)) << log();

    const auto connections = archives->connections();
    ASSERT_EQ(start_update("http://fw.test/x"), std::nullopt);
    const auto elsewhere = outcome();
    EXPECT_NE(elsewhere.find("Update failed: the firmware could not be downloaded from http://fw.test/x"), std::string::npos)
        << elsewhere;
    EXPECT_EQ(archives->connections(), connections);

    EXPECT_EQ(board->exits(), 0u);
    EXPECT_EQ(arms().size(), 1u);
    EXPECT_EQ(serial(), Json(true));
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

class ArmOnSixProgram : public ArmFirmwareProgram {
protected:
    ArmOnSixProgram() { major = 6; }
};

// A program without the intermediate image refuses to take an arm on 6 to
// 7 before anything reaches the arm: no question, no reboot request.
TEST_F(ArmOnSixProgram, WithoutTheIntermediateImageAnArmOnSixIsRefusedUntouched) {
#ifdef KORVA_PROGRAM_HAS_PREP_IMAGE
    GTEST_SKIP() << "this program carries the intermediate image (KORVA_PREP_IMAGE)";
#endif
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    ASSERT_TRUE(korva::test::eventually([&] { return arms().size() == 1; }, 120s)) << arms() << stderr_text();
    ASSERT_TRUE(korva::test::eventually([&] { return serial() == Json(true); }, 60s)) << serial();
    ASSERT_EQ(start_update(archives->url("/fw.zip")), std::nullopt);
    const auto refused = outcome();
    EXPECT_NE(refused.find("Update failed: the boot loader failed"), std::string::npos) << refused;
    EXPECT_EQ(board->exits(), 0u);
    EXPECT_FALSE(hub_test::find_mapped(display, DefaultRootWindow(display), "Warning about this firmware update"));
    EXPECT_EQ(serial(), Json(true));
    EXPECT_EQ(arms().size(), 1u);
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

// Install udev rules hands a pkexec stand-in first on the program's PATH
// the script (written under "set -e", the boards' devices to the seat's
// user); while its authentication waits, the main window takes keys and
// draws them.
TEST_F(ArmFirmwareProgram, InstallUdevRulesHandsPkexecTheScriptWhileTheWindowKeepsWorking) {
    hub_test::TempDir standin;
    fs::create_directories(standin.path() / "bin");
    const auto pkexec = standin.path() / "bin" / "pkexec";
    std::ofstream(pkexec) << "#!/bin/sh\n"
                             "printf '%s\\n--\\n' \"$@\" > \"$STANDIN_DIR/args.tmp\"\n"
                             "mv \"$STANDIN_DIR/args.tmp\" \"$STANDIN_DIR/pkexec-args\"\n"
                             "i=0; while [ ! -e \"$STANDIN_DIR/release\" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n";
    fs::permissions(pkexec, fs::perms::owner_all);
    set_env("PATH", (standin.path() / "bin").string() + ":" + std::getenv("PATH"));
    set_env("STANDIN_DIR", standin.path().string());

    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    main_window = hub_test::wait_for_window(display, "Korva Hub");
    ASSERT_TRUE(main_window);
    ASSERT_TRUE(korva::test::eventually([&] { return hub_test::element_middle(driver, "firmware-address").has_value(); }, 60s));
    driver.run("document.getElementById('firmware-status').textContent = ''; return null;");
    ASSERT_TRUE(hub_test::press_element(display, *main_window, driver, "firmware-install-udev-rules"));
    ASSERT_TRUE(korva::test::eventually([&] { return fs::exists(standin.path() / "pkexec-args"); }, 60s)) << log();

    // The address field before and after keys typed into it while pkexec waits.
    const auto field = hub_test::element_middle(driver, "firmware-address");
    ASSERT_TRUE(field);
    const auto pixels = [&] {
        std::vector<unsigned long> out;
        XImage* shot = XGetImage(display, *main_window, std::max(0, field->first - 200), std::max(0, field->second - 10), 400,
                                  20, AllPlanes, ZPixmap);
        if (!shot) return out;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 400; ++x) out.push_back(XGetPixel(shot, x, y));
        XDestroyImage(shot);
        return out;
    };
    const auto before = pixels();
    hub_test::press(display, *main_window, field->first, field->second);
    ASSERT_TRUE(hub_test::replace_text(display, "waiting"));
    EXPECT_TRUE(korva::test::eventually([&] {
        return driver.run("return document.getElementById('firmware-address').value;") == Json{{"ok", "waiting"}};
    }, 30s));
    EXPECT_TRUE(korva::test::eventually([&] { return pixels() != before; }, 30s));
    const Json unsettled = {{"ok", ""}};
    EXPECT_EQ(driver.run("return document.getElementById('firmware-status').textContent;"), unsettled);

    std::ofstream(standin.path() / "release") << "";
    EXPECT_EQ(outcome("udev rules installed"), "udev rules installed");
    const auto args = hub_test::file_text(standin.path() / "pkexec-args");
    ASSERT_TRUE(args.starts_with("sh\n--\n-c\n--\n")) << args;
    EXPECT_NE(args.find("set -e"), std::string::npos) << args;
    EXPECT_NE(args.find("/etc/udev/rules.d/00-korva.rules"), std::string::npos) << args;
    EXPECT_NE(args.find("MODE:=\"0660\""), std::string::npos) << args;
    EXPECT_NE(args.find("TAG+=\"uaccess\""), std::string::npos) << args;
    EXPECT_EQ(args.find("0666"), std::string::npos) << args;
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

}  // namespace
