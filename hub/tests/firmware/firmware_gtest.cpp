// The arm update's 6-to-7 question on the real Application and page, on a
// private Xvfb: the GTK Yes/No dialog answered with XTest, and the update's
// failure record reaching the page's script as an object, against a service
// stand-in listing an arm on firmware 6. Then the whole two-stage path with
// the built library: its host program lists a simulated arm on firmware 6,
// whose board leaves for its boot loader at 134 baud; the boot loaders sit on
// the scripted USB bus linked into this test in place of libusb-0.1, and the
// intermediate image is one the test makes. Archives come from a loopback
// server.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "firmware/download.hpp"
#include "firmware/firmware_management/flashing.hpp"
#include "firmware/firmware_management/retry_contexts.hpp"
#include "firmware/firmware_management/update.hpp"
#include "framework/application.hpp"
#include "main/context.hpp"
#include "service/service_management.hpp"
#include "sim/torvik3_board.hpp"
#include "support/app_settings.hpp"
#include "support/fake_usb0/fake_usb0.hpp"
#include "support/firmware_server.hpp"
#include "support/grip_tree.hpp"
#include "support/hex_image.hpp"
#include "support/https_stand_in.hpp"
#include "support/json_content.hpp"
#include "support/listed_arms.hpp"
#include "support/page_script.hpp"
#include "support/service_host.hpp"
#include "support/sim_arm.hpp"
#include "support/stub_service.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "support/zip_writer.hpp"
#include "telemetry/mod.hpp"

// Last: Xlib's macros clash with the headers above.
#include "support/x_window.hpp"

namespace {

namespace fm = device_manager::firmware::firmware_management;
namespace dl = device_manager::firmware::download;
namespace mg = device_manager::service::service_management;
namespace tm = device_manager::telemetry;
namespace fs = std::filesystem;
using Json = device_manager::ordered_json;
using namespace std::chrono_literals;

// A user answering the dialog titled `title`: the pointer into it, then the
// button's mnemonic (Alt+Y or Alt+N). From a thread of its own, on its own
// connection, while the test's thread runs the window loop.
class DialogAnswer {
public:
    DialogAnswer(std::string display, std::string title, bool yes)
        : _thread([this, display = std::move(display), title = std::move(title), yes] {
              Display* d = XOpenDisplay(display.c_str());
              if (!d) return;
              XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
              const auto end = std::chrono::steady_clock::now() + 60s;
              std::optional<Window> w;
              while (!_stop && !(w = hub_test::find_mapped(d, DefaultRootWindow(d), title)) && std::chrono::steady_clock::now() < end)
                  std::this_thread::sleep_for(20ms);
              if (w) {
                  XWindowAttributes a;
                  XGetWindowAttributes(d, *w, &a);
                  Window child;
                  int rx = 0, ry = 0;
                  XTranslateCoordinates(d, *w, DefaultRootWindow(d), a.width / 2, a.height / 2, &rx, &ry, &child);
                  XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
                  const KeyCode alt = XKeysymToKeycode(d, XK_Alt_L), key = XKeysymToKeycode(d, yes ? XK_y : XK_n);
                  // Until the dialog goes: the first keys may come before it has the keyboard.
                  while (!_stop && hub_test::find_mapped(d, DefaultRootWindow(d), title) && std::chrono::steady_clock::now() < end) {
                      XTestFakeKeyEvent(d, alt, True, CurrentTime);
                      XTestFakeKeyEvent(d, key, True, CurrentTime);
                      XTestFakeKeyEvent(d, key, False, CurrentTime);
                      XTestFakeKeyEvent(d, alt, False, CurrentTime);
                      XFlush(d);
                      std::this_thread::sleep_for(200ms);
                  }
                  _answered = !hub_test::find_mapped(d, DefaultRootWindow(d), title);
              }
              XCloseDisplay(d);
          }) {}
    ~DialogAnswer() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }
    // Once the user is done: the dialog came and went (at most a minute).
    bool answered() {
        if (_thread.joinable()) _thread.join();
        return _answered;
    }

private:
    std::atomic<bool> _stop{false}, _answered{false};
    std::thread _thread;
};

const std::string good_hex = ":100000000102030405060708090A0B0C0D0E0F1068\n:00000001FF\n";

// One application for the whole process, as GTK keeps its display for life:
// made by the first suite, ended after the last.
class GuiApp : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (xvfb) return;
        xvfb = new hub_test::Xvfb();
        if (!xvfb->ok()) return;
        data = new hub_test::TempDir();
        const auto ctx = device_manager::context::build(device_manager::assets::embedded_table());
        auto s = hub_test::settings_of(ctx);
        s.data_dir = data->path();
        auto a = device_manager::framework::Application::create(std::move(s));
        if (!a) return;
        app = a->release();
        fm::register_update_command(app->commands(), *app);
        for (const auto& w : ctx.config.windows) {
            if (w.label == "main") {
                ASSERT_TRUE(app->create_window(w));
            }
        }
        ASSERT_EQ(hub_test::page_script(*app, "main", "await window.korvaPage.ready; return true;", true), Json(true));
    }
    static void end() {
        delete app;
        app = nullptr;
        delete data;
        data = nullptr;
        delete xvfb;
        xvfb = nullptr;
    }

protected:
    void SetUp() override {
        if (!xvfb->ok()) GTEST_SKIP() << "no display: " << xvfb->reason();
        if (!app) GTEST_SKIP() << "GTK could not start on " << xvfb->display();
        env.set("TMPDIR", tmp.path().string());
        fm::retry_contexts().reset_for_test();
        saved_settings = dl::set_default_settings_for_test(dl::default_settings());
        // Usage telemetry on, its endpoint a stand-in.
        tm::Options o;
        o.endpoint = {telemetry.host(), std::string(48, 'k'), telemetry.ca_file.string()};
        o.device_list = []() -> device_manager::framework::Task<
                                 device_manager::Expected<device_manager::service_json::UnifiedDeviceList>> {
            co_return device_manager::service_json::UnifiedDeviceList{};
        };
        tm::init(*app, o);
        tm::set_enabled(*app, true);
    }
    void TearDown() override {
        tm::reset_for_test();
        fm::set_flash_environment_for_test({});
        dl::set_default_settings_for_test(saved_settings);
        fm::retry_contexts().reset_for_test();
    }

    // The firmware updates' events that reached the telemetry stand-in, in
    // order, once there are `count` (at most a minute); each as its name and
    // the update's own properties (the collector adds the common ones).
    std::vector<Json> uploaded_updates(std::size_t count) {
        std::vector<Json> out;
        korva::test::eventually([&] {
            out.clear();
            for (const auto& r : telemetry.requests()) {
                const auto body = Json::parse(r.body, nullptr, false);
                if (!body.is_object() || !body.contains("batch") || !body["batch"].is_array()) continue;
                for (const auto& e : body["batch"]) {
                    if (!e.is_object() || !e.value("event", "").starts_with("firmware_update_")) continue;
                    const Json all = e.contains("properties") && e["properties"].is_object() ? e["properties"]
                                                                                            : Json::object();
                    Json own = Json::object();
                    for (const char* key : {"device_family", "device_type", "from_version", "to_version", "error_class"})
                        own[key] = all.value(key, Json("absent"));
                    out.push_back({{"event", e["event"]}, {"properties", own}});
                }
            }
            return out.size() >= count;
        }, 60s);
        return out;
    }
    static Json update_properties(const Json& device_type, const Json& from, const Json& to, const Json& error_class) {
        return {{"device_family", "torvik"}, {"device_type", device_type}, {"from_version", from},
                {"to_version", to},          {"error_class", error_class}};
    }

    static inline hub_test::Xvfb* xvfb = nullptr;
    static inline hub_test::TempDir* data = nullptr;
    static inline device_manager::framework::Application* app = nullptr;

    hub_test::TempDir tmp;
    hub_test::Env env;
    dl::Settings saved_settings;
    hub_test::TempDir telemetry_dir;
    hub_test::HttpsStandIn telemetry{telemetry_dir.path()};
};

struct GuiAppEnd : ::testing::Environment {
    void TearDown() override { GuiApp::end(); }
};
[[maybe_unused]] ::testing::Environment* const gui_app_end = ::testing::AddGlobalTestEnvironment(new GuiAppEnd);

class FirmwareGui : public GuiApp {
protected:
    FirmwareGui()
        : files([](const std::string&) {
              return hub_test::FirmwareServer::reply(200, hub_test::zip_archive({{"fw.hex", good_hex}}));
          }) {}

    void SetUp() override {
        GuiApp::SetUp();
        if (IsSkipped()) return;
        // Past the question the port never opens: the run ends at the boot loader.
        fm::FlashEnvironment flash;
        flash.open_port = [](const serial_port::OpenOptions& o)
            -> serial_port::Result<std::unique_ptr<serial_port::SerialPort>> {
            return serial_port::unexpected(serial_port::Error{serial_port::ErrorKind::NoDevice, "no " + o.path});
        };
        flash.sleep = [](std::chrono::milliseconds) -> device_manager::framework::Task<void> { co_return; };
        flash.prep_image = std::vector<std::uint8_t>{1, 2, 3};
        fm::set_flash_environment_for_test(flash);
        const Json config = {{"device_info", {{"major_version", 6}, {"minor_version", 1}, {"id", "04A1"},
                                              {"device_type", 1}, {"uuid", "u"}}},
                             {"port", "/dev/ttyKORVA9"}};
        const Json list = {{"torvik3", Json::array({{{"device_id", "04A1"}, {"config", config}}})},
                           {"sarn_grip", Json::array()}, {"wireless_sarn_grip", Json::array()},
                           {"custom_sarn_grip", Json::array()}};
        stub.route("/3.1/devices", 200, list.dump());
        stub.route("/3.1/expert/status", [this](const hub_test::StubService::Request&) {
            return hub_test::StubServer::json(200, Json{{"global", {{"serial_enable", serial_on.load()}}}}.dump());
        });
        stub.route("/3.1/serial_enable", [this](const hub_test::StubService::Request& r) {
            serial_on = Json::parse(r.body).value("enable", true);
            return hub_test::StubServer::json(200, "{}");
        });
    }

    // The page's update of the arm, its rejection as the script sees it.
    Json update_from_page() {
        return hub_test::page_script(
            *app, "main",
            "try { await window.__KORVA__.invoke('update_device_firmware', {deviceId: '04A1', firmwareVersion: " +
                Json(files.url("/fw.zip")).dump() +
                "}); return 'resolved'; } catch (e) { return {type: typeof e, stage: e.stage, code: e.error && "
                "e.error.code, recovery: e.recovery}; }");
    }

    hub_test::FirmwareServer files;
    hub_test::StubService stub;
    std::atomic<bool> serial_on{true};
};

// The two-stage path end to end. The board's USB location is device 1 of
// bus 1 in a fixture sysfs tree; each round trip through its boot loader
// meets a boot loader of its own on the bus, which shows when the board has
// left serial mode. The loader's pauses take no time on the bus's clock, so a
// pause lasts until the board has really gone (a bounded wait), and the
// pipeline's pauses until a board whose boot loader was started is back.
class ArmOnSixGui : public GuiApp {
protected:
    static constexpr int rounds = 2;  // the intermediate image, then 7

    void SetUp() override {
        GuiApp::SetUp();
        if (IsSkipped()) return;
        fake_usb0::reset();
        for (auto& id : halfkay) {
            fake_usb0::Device d;
            d.appears_at_ms = std::numeric_limits<std::int64_t>::max();
            id = fake_usb0::add(d);
        }
        fake_usb0::on_delay([this](std::int64_t now) { show_boot_loader(now); });

        fm::FlashEnvironment flash;
        flash.ports = tree.roots();
        flash.prep_image = std::vector<std::uint8_t>(prep.text.begin(), prep.text.end());
        flash.sleep = [this](std::chrono::milliseconds) -> device_manager::framework::Task<void> {
            int booted = 0;
            for (const int id : halfkay) booted += fake_usb0::booted(id) ? 1 : 0;
            board->wait_for_return(static_cast<std::size_t>(booted), 60s);
            co_return;
        };
        fm::set_flash_environment_for_test(flash);

        managed = std::make_shared<mg::LockedManager>(*app, device_manager::service::service_manager::Options{});
        managed->manager.config.http_port = host.ports.http;
        managed->manager.embedded = true;  // serial access through the settings route, as the program's own
        mg::replace_service_manager_for_test(managed);
    }
    void TearDown() override {
        mg::replace_service_manager_for_test(nullptr);
        fake_usb0::on_delay({});
        fake_usb0::reset();
        GuiApp::TearDown();
    }

    // On the loader's thread, at each of its pauses.
    void show_boot_loader(std::int64_t now) {
        const int n = shown.load();
        if (n > 0 && !fake_usb0::booted(halfkay[n - 1])) return;  // this round's is there
        if (n == rounds || gave_up) return;
        if (!board->wait_for_boot_loader(static_cast<std::size_t>(n + 1), 60s)) {
            gave_up = true;  // the run then times out on its own
            return;
        }
        fake_usb0::device(halfkay[n]).appears_at_ms = now;
        shown = n + 1;
    }
    // The arms the service lists, and whether it has serial access.
    Json arms() const { return hub_test::listed_arms(host.ports.http); }
    bool serial_on() const {
        const auto status = hub_test::service_reply(host.ports.http, "/3.1/expert/status");
        return status.is_object() && status.value("/global/serial_enable"_json_pointer, false);
    }
    static Json firmware(const Json& arm) {
        const auto info = "/config/device_info"_json_pointer;
        if (!arm.contains(info)) return nullptr;
        return Json::array({arm[info].value("major_version", -1), arm[info].value("minor_version", -1)});
    }
    // The update as the page runs it, with the progress and steps it heard.
    // Started by one script and read back by others: the whole run may take
    // longer than one script's wait.
    Json update_from_page(const std::string& device_id, const std::string& location) {
        const auto started = hub_test::page_script(
            *app, "main",
            "const hub = window.__KORVA__; const run = {progress: [], steps: []}; window.armUpdate = run; "
            "await hub.event.listen('update_progress', (p) => run.progress.push(p.message)); "
            "await hub.event.listen('firmware_step', (p) => run.steps.push(p.step + ' ' + p.status)); "
            "hub.invoke('update_device_firmware', {deviceId: " + Json(device_id).dump() +
                ", firmwareVersion: " + Json(location).dump() +
                ", fromVersion: '6.3', toVersion: '7.9', deviceType: 'torvik3'})"
                ".then((a) => { run.answer = a; }, (e) => { run.answer = {rejected: e}; }); "
                "return true;");
        if (started != Json(true)) return started;
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto run = hub_test::page_script(
                *app, "main", "return window.armUpdate.answer === undefined ? null : window.armUpdate;");
            if (!run.is_null()) return run;
            const auto next = std::chrono::steady_clock::now() + 50ms;
            hub_test::pump_until([&] { return std::chrono::steady_clock::now() >= next; });
        }
        return Json("the update did not settle within 180 s");
    }

    std::array<int, rounds> halfkay{};
    std::atomic<int> shown{0};  // boot loaders on the bus so far
    std::atomic<int> left{0};   // times the board left serial mode
    bool gave_up = false;
    hub_test::GripTree tree;  // the arm's tty at USB port 1-1: bus 001, device 001
    std::unique_ptr<korva::sim::torvik3_board> board = [this] {
        tree.add("ttyACM0", std::nullopt, "16c0", "0483");
        auto b = std::make_unique<korva::sim::torvik3_board>(
            korva::test::torvik3_info(6, 3),
            korva::sim::torvik3_board::hooks{[this] { ++left; }, [this] { return round_booted(); }});
        b->set_next_info(korva::test::torvik3_info(7, 9));
        tree.point("ttyACM0", b->path());
        return b;
    }();
    korva::test::service_host host{KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {tree.port("ttyACM0")}};
    std::shared_ptr<mg::LockedManager> managed;
    hub_test::Image prep = hub_test::image(1537, 0x40);  // the size the program's own has: 67,656 bytes
    hub_test::Image seven = hub_test::image(600, 0x35);
    hub_test::FirmwareServer files{[this](const std::string& target) {
        if (target != "/fw.zip") return hub_test::FirmwareServer::reply(404, "");
        return hub_test::FirmwareServer::reply(
            200, hub_test::zip_archive({{"torvik3.hex", seven.text, hub_test::ZipMethod::Zstd}}));
    }};

private:
    // On the board's thread: whether the boot loader of its present round was started.
    bool round_booted() const {
        const int n = left.load();
        return n > 0 && n <= rounds && fake_usb0::booted(halfkay[n - 1]);
    }
};

}  // namespace

TEST_F(FirmwareGui, TheQuestionIsAGtkDialogAndItsAnswerDecidesTheRun) {
    const struct {
        bool yes;
        Json rejection;
        const char* error_class;
    } cases[] = {
        // No: cancelled before anything is switched.
        {false, {{"type", "object"}, {"stage", "download"}, {"code", "cancelled"}, {"recovery", "not_needed"}},
         "cancelled"},
        // Yes: on to the serial hand-over and the flash, whose port never opens.
        {true, {{"type", "object"}, {"stage", "bootloader"}, {"code", "com_port"}, {"recovery", "not_needed"}},
         "connection"},
    };
    std::size_t recorded = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yes ? "Yes" : "No");
        DialogAnswer user(xvfb->display(), fm::disclaimer_title_fallback, c.yes);
        EXPECT_EQ(hub_test::content(update_from_page()), hub_test::content(c.rejection));
        EXPECT_TRUE(user.answered());
        EXPECT_TRUE(serial_on);
        // The page gave none of the optional facts: they go as nulls.
        recorded += 2;
        const auto events = uploaded_updates(recorded);
        ASSERT_EQ(events.size(), recorded);
        EXPECT_EQ(events[recorded - 2]["event"], "firmware_update_started");
        EXPECT_EQ(events[recorded - 2]["properties"], update_properties(nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(events[recorded - 1]["event"], "firmware_update_failed");
        EXPECT_EQ(events[recorded - 1]["properties"], update_properties(nullptr, nullptr, nullptr, c.error_class));
    }
}

// Yes on the real dialog takes the arm through the intermediate image to 7:
// its first boot loader written with the intermediate image, the board back
// on its port and sent to its boot loader again, the second written with 7,
// serial access given back and the arm listed on its new firmware.
TEST_F(ArmOnSixGui, YesTakesTheArmThroughTheIntermediateImageToSeven) {
    ASSERT_TRUE(korva::test::eventually([&] { return arms().size() == 1 && firmware(arms()[0]) == Json{6, 3}; }, 120s))
        << arms();
    ASSERT_TRUE(korva::test::eventually([&] { return serial_on(); }, 60s));
    const std::string id = arms()[0]["device_id"];

    DialogAnswer user(xvfb->display(), fm::disclaimer_title_fallback, true);
    const auto r = update_from_page(id, files.url("/fw.zip"));
    EXPECT_TRUE(user.answered());
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_EQ(r["answer"], "Firmware Updated") << r;

    EXPECT_EQ(board->exits(), 2u);
    EXPECT_TRUE(fake_usb0::booted(halfkay[0]));
    EXPECT_TRUE(hub_test::holds(fake_usb0::blocks(halfkay[0]), prep));
    EXPECT_TRUE(fake_usb0::booted(halfkay[1]));
    EXPECT_TRUE(hub_test::holds(fake_usb0::blocks(halfkay[1]), seven));
    // The page heard each stage once (the loader's own "flashing" left out).
    std::vector<std::string> progress;
    for (const auto& m : r["progress"])
        if (m != "module.firmware.flashing" && (progress.empty() || progress.back() != m)) progress.push_back(m);
    EXPECT_EQ(progress, (std::vector<std::string>{
                            "module.firmware.downloadingFirmware", "module.firmware.extracting",
                            "module.firmware.stoppingService", "module.firmware.stoppedService",
                            "module.firmware.readyToFlash", "module.firmware.devicePrepped",
                            "module.firmware.deviceReadyFor7", "module.firmware.waitingForDevice",
                            "module.firmware.flashing7", "module.firmware.readyToFlash", "module.firmware.flashed",
                            "module.firmware.flashSuccess"}));
    const auto& steps = r["steps"];
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "reboot done") << steps;
    for (const auto& s : steps) EXPECT_EQ(s.get<std::string>().find("failed"), std::string::npos) << steps;

    ASSERT_TRUE(board->wait_for_return(2, 60s));
    EXPECT_TRUE(serial_on());
    EXPECT_TRUE(korva::test::eventually([&] { return arms().size() == 1 && firmware(arms()[0]) == Json{7, 9}; }, 120s))
        << arms();
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("korva-firmware-")) << e.path();

    const auto events = uploaded_updates(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "firmware_update_started");
    EXPECT_EQ(events[0]["properties"], update_properties("torvik3", "6.3", "7.9", nullptr));
    EXPECT_EQ(events[1]["event"], "firmware_update_completed");
    EXPECT_EQ(events[1]["properties"], update_properties("torvik3", "6.3", "7.9", nullptr));
}
