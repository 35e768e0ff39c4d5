// The pie page's own script calling the real "action_invoke" and
// "pie_send_keystroke" under openbox: a hold-style action refused, a recenter
// answered before it reaches the service (a loopback stand-in that holds its
// requests), and keystrokes typed into a focused window of the test once the
// pie has gone; telemetry consented in the suite's data directory.
#include <condition_variable>
#include <mutex>

#include "actions/action_commands.hpp"
#include "service/service_management.hpp"
#include "support/key_window.hpp"
#include "support/stub_server.hpp"
#include "support/window_manager.hpp"
#include "telemetry/mod.hpp"
#include "telemetry/telemetry_fixture.hpp"
#include "views/windows_gui.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>

#include "framework/input_synth.hpp"

using namespace device_manager;
using namespace device_manager::framework;
using namespace device_manager::views::views_pie;
namespace mg = device_manager::service::service_management;
namespace telemetry = device_manager::telemetry;
using hub_test::Key;

namespace {

constexpr const char* page = "windows/pie/index.html";
constexpr std::uint16_t control_mask = XCB_MOD_MASK_CONTROL;

pie::PieContext context() {
    pie::PieContext c;
    c.menu_root_ids = {"tools"};
    c.placement = pie::PiePlacement::Center;
    c.source = "keyboard";
    c.haptics_enabled = true;
    c.schema_version = 1;
    c.keystrokes = {{"keystroke-copy", "Control+c", "Copy", "copy"}};
    return c;
}

// Answers every request with 404 once let go; until then holds it.
class HeldService {
public:
    HeldService()
        : server([this](const std::string&, const std::string&) {
              std::unique_lock lock(_mutex);
              // Bounded, so a failed test still ends.
              _go.wait_for(lock, std::chrono::seconds(30), [this] { return _released; });
              return hub_test::StubServer::json(404, R"({"ok":false,"error":"not here"})", "Not Found");
          }) {}
    ~HeldService() { release(); }
    void release() {
        {
            std::lock_guard lock(_mutex);
            _released = true;
        }
        _go.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _go;
    bool _released = false;

public:
    hub_test::StubServer server;
};

class ActionPagesGui : public hub_test::WindowsGui {
protected:
    static void SetUpTestSuite() {
        WindowsGui::SetUpTestSuite();
        if (!app) return;
        wm = new hub_test::WindowManager();
        actions::register_action_commands(app->commands(), *app);
        app->commands().add_sync("close_pie", [](const Args&, const Invocation&) { return close_pie_command(*app); });
        auto settings = app->stores().load("settings.json");
        ASSERT_TRUE(settings);
        (*settings)->set("telemetry", true);
    }
    static void TearDownTestSuite() {
        telemetry::reset_for_test();
        delete wm;
        wm = nullptr;
        WindowsGui::TearDownTestSuite();
    }
    void SetUp() override {
        WindowsGui::SetUp();
        if (IsSkipped()) return;
        // Each test's own rows.
        telemetry::reset_for_test();
        std::filesystem::remove(data->path() / "telemetry.sqlite3");
        telemetry::Options o;
        o.clocks = clocks.clocks();
        o.device_list = []() -> Task<Expected<service_json::UnifiedDeviceList>> {
            co_return service_json::UnifiedDeviceList{};
        };
        telemetry::init(*app, o);
        ASSERT_NE(telemetry::collector_instance(), nullptr) << "telemetry did not start";
        managed = std::make_shared<mg::LockedManager>(*app, service::service_manager::Options{});
        managed->manager.config.http_port = held.server.port();
        mg::replace_service_manager_for_test(managed);
    }
    void TearDown() override {
        held.release();
        mg::replace_service_manager_for_test(nullptr);
        telemetry::reset_for_test();
    }

    // A command as the pie page's script invokes it: {"ok": answer} or {"error": text}.
    static Json pie_invoke(const std::string& name, const Json& args) {
        return js("pie", "try { return {ok: await window.__KORVA__.invoke(" + Json(name).dump() + ", " + args.dump() +
                             ")}; } catch (e) { return {error: String(e && e.message || e)}; }");
    }
    // The test's "action_invoked" rows once there are `n` (none are read
    // while the writer holds the queue).
    static std::vector<Json> rows(std::size_t n) {
        std::vector<Json> got;
        wait_until([&] {
            if (auto c = telemetry::collector_instance()) c->writer().drain(std::chrono::steady_clock::now() + std::chrono::seconds(30));
            got = hub_test::TelemetryRows(data->path() / "telemetry.sqlite3").named("action_invoked");
            return got.size() >= n;
        });
        return got;
    }
    static bool pie_mapped() { return x_geometry(page) && x_geometry(page)->mapped; }
    // The pie shown over the test's focused window, which watches it go.
    static bool show_over(hub_test::KeyWindow& w) {
        if (!run(show_pie(*app, context())) || !wait_until(pie_mapped)) return false;
        GtkWidget* top = toplevel(page);
        w.watch_unmaps_of(static_cast<xcb_window_t>(GDK_WINDOW_XID(gtk_widget_get_window(top))));
        return true;
    }
    // The next `n` keys of the window, the window loop turning meanwhile.
    static std::vector<Key> keys(hub_test::KeyWindow& w, std::size_t n) {
        const auto from = w.received.size();
        wait_until([&] {
            w.drain();
            return w.received.size() >= from + n;
        });
        return {w.received.begin() + static_cast<std::ptrdiff_t>(from), w.received.end()};
    }
    static std::uint8_t code(std::uint32_t keysym) {
        auto synth = InputSynth::open();
        if (!synth) return 0;
        const auto k = (*synth)->keycode_of(keysym);
        return k ? k->first : 0;
    }

    static inline hub_test::ManualClocks clocks;
    static inline hub_test::WindowManager* wm = nullptr;
    HeldService held;
    std::shared_ptr<mg::LockedManager> managed;
};

TEST_F(ActionPagesGui, AHoldStyleActionIsRefusedAndARecenterAnswersBeforeItReachesTheService) {
    EXPECT_EQ(pie_invoke("action_invoke", {{"spec", {{"type", "slowMotion"}}}}),
              (Json{{"error", "hold-style action cannot be invoked one-shot: SlowMotion"}}));
    // The stand-in holds every request: the answer comes while the recenter waits on it.
    EXPECT_EQ(pie_invoke("action_invoke", {{"spec", {{"type", "recenter"}}}}), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(wait_until([&] { return !held.server.heads().empty(); })) << "the recenter asks the service";
    const auto recorded = rows(1);
    ASSERT_EQ(recorded.size(), 1u) << "the refused action is not recorded";
    EXPECT_EQ(recorded[0]["properties"]["action_id"], "recenter");
    EXPECT_EQ(recorded[0]["properties"]["origin"], "pieWedge");
    EXPECT_EQ(recorded[0]["properties"]["freeform_live"], false);
}

TEST_F(ActionPagesGui, KeystrokesFromThePieLandInTheFocusedWindowOnceThePieHasGone) {
    hub_test::KeyWindow window(true);
    ASSERT_NE(window.c, nullptr);
    ASSERT_TRUE(wait_until([&] { return window.window_manager_running(); })) << "openbox did not start";
    ASSERT_TRUE(wait_until([&] {
        window.activate();
        return window.focused();
    })) << "openbox never focused the test's window";
    window.point_at();
    const auto ctrl = code(XKB_KEY_Control_L), c = code(XKB_KEY_c);
    ASSERT_NE(ctrl, 0);
    const std::vector<Key> control_c{{true, ctrl, 0}, {true, c, control_mask}, {false, c, control_mask},
                                     {false, ctrl, control_mask}};

    // An action of the catalogue, as a wedge would run it.
    ASSERT_TRUE(show_over(window));
    EXPECT_EQ(pie_invoke("action_invoke", {{"spec", {{"type", "sendKeystroke"}, {"accelerator", "Control+c"}}}}),
              (Json{{"ok", nullptr}}));
    EXPECT_EQ(keys(window, 4), control_c);
    EXPECT_EQ(window.unmapped_after, std::vector<std::size_t>{0}) << "the pie went before the first key";
    EXPECT_FALSE(pie_mapped());
    EXPECT_TRUE(window.down().empty());

    // The ring's own wedge: the page asks "pie_send_keystroke" for its accelerator.
    ASSERT_TRUE(show_over(window));
    js("pie", "const p = document.getElementById('pie'); const r = p.getBoundingClientRect();"
              "p.dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: r.left + r.width / 2 + 150,"
              " clientY: r.top + r.height / 2})); return true;");
    EXPECT_EQ(keys(window, 4), control_c);
    EXPECT_EQ(window.unmapped_after, (std::vector<std::size_t>{0, 4}));
    EXPECT_TRUE(window.down().empty());

    // A refused accelerator answers why and types nothing.
    EXPECT_EQ(pie_invoke("pie_send_keystroke", {{"accelerator", "Ctrl+c"}}), (Json{{"error", "UnknownKey(\"Ctrl\")"}}));
    EXPECT_EQ(pie_invoke("pie_send_keystroke", {{"accelerator", "Control+v"}}), (Json{{"ok", nullptr}}));
    const auto v = code(XKB_KEY_v);
    EXPECT_EQ(keys(window, 4), (std::vector<Key>{{true, ctrl, 0}, {true, v, control_mask}, {false, v, control_mask},
                                                 {false, ctrl, control_mask}}))
        << "nothing typed for the refused one";

    const auto recorded = rows(1);
    ASSERT_EQ(recorded.size(), 1u) << "only the action is recorded, not the ring's keystrokes";
    EXPECT_EQ(recorded.back()["properties"]["action_id"], "sendKeystroke");
    EXPECT_EQ(recorded.back()["properties"]["origin"], "pieWedge");
}

}  // namespace
