// The arm update's 6-to-7 question on the real Application and page, on a
// private Xvfb: the GTK Yes/No dialog answered with XTest, and the update's
// failure record reaching the page's script as an object. The service is a
// stand-in listing an arm on firmware 6; archives come from a loopback server.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "firmware/download.hpp"
#include "firmware/firmware_management/flashing.hpp"
#include "firmware/firmware_management/retry_contexts.hpp"
#include "firmware/firmware_management/update.hpp"
#include "framework/application.hpp"
#include "main/context.hpp"
#include "support/app_settings.hpp"
#include "support/firmware_server.hpp"
#include "support/page_script.hpp"
#include "support/stub_service.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "support/zip_writer.hpp"

// Last: Xlib's macros clash with the headers above.
#include "support/x_window.hpp"

namespace {

namespace fm = device_manager::firmware::firmware_management;
namespace dl = device_manager::firmware::download;
namespace fs = std::filesystem;
using Json = nlohmann::json;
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

class FirmwareGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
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
    static void TearDownTestSuite() {
        delete app;
        app = nullptr;
        delete data;
        delete xvfb;
    }

    FirmwareGui()
        : files([](const std::string&) {
              return hub_test::FirmwareServer::reply(200, hub_test::zip_archive({{"fw.hex", good_hex}}));
          }) {}

    void SetUp() override {
        if (!xvfb->ok()) GTEST_SKIP() << "no display: " << xvfb->reason();
        if (!app) GTEST_SKIP() << "GTK could not start on " << xvfb->display();
        env.set("TMPDIR", tmp.path().string());
        fm::retry_contexts().reset_for_test();
        saved_settings = dl::set_default_settings_for_test(dl::default_settings());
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
    void TearDown() override {
        fm::set_flash_environment_for_test({});
        dl::set_default_settings_for_test(saved_settings);
        fm::retry_contexts().reset_for_test();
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

    static inline hub_test::Xvfb* xvfb = nullptr;
    static inline hub_test::TempDir* data = nullptr;
    static inline device_manager::framework::Application* app = nullptr;

    hub_test::TempDir tmp;
    hub_test::Env env;
    dl::Settings saved_settings;
    hub_test::FirmwareServer files;
    hub_test::StubService stub;
    std::atomic<bool> serial_on{true};
};

}  // namespace

TEST_F(FirmwareGui, TheQuestionIsAGtkDialogAndItsAnswerDecidesTheRun) {
    const struct {
        bool yes;
        Json rejection;
    } cases[] = {
        // No: cancelled before anything is switched.
        {false, {{"type", "object"}, {"stage", "download"}, {"code", "cancelled"}, {"recovery", "not_needed"}}},
        // Yes: on to the serial hand-over and the flash, whose port never opens.
        {true, {{"type", "object"}, {"stage", "bootloader"}, {"code", "com_port"}, {"recovery", "not_needed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yes ? "Yes" : "No");
        DialogAnswer user(xvfb->display(), fm::disclaimer_title_fallback, c.yes);
        EXPECT_EQ(update_from_page(), c.rejection);
        EXPECT_TRUE(user.answered());
        EXPECT_TRUE(serial_on);
    }
}
