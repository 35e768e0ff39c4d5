// The main page's demo panel on the real application and page, against the
// real service (its host program over the built library) with a simulated
// arm: the panel lists the arm, Gel starts the demo, the canvas draws the
// orange cursor, Stop demos ends it.
#include "service/service_gui.hpp"

#include <mutex>

#include "demos/cube.hpp"
#include "demos/gamepad.hpp"
#include "demos/gel.hpp"
#include "demos/virtual_pad.hpp"
#include "service/service_device.hpp"

namespace {

using Json = device_manager::ordered_json;

class DemosGui : public hub_test::ServiceGui<> {
protected:
    void SetUp() override {
        ServiceGui::SetUp();
        if (IsSkipped()) return;
        managed->manager.config.ws_port = host.ports.ws;
        static std::once_flag registered;
        std::call_once(registered, [] {
            device_manager::demos::gel::register_gel_commands(app->commands(), *app);
            device_manager::demos::cube::register_cube_commands(app->commands(), *app);
            device_manager::demos::gamepad::register_gamepad_commands(app->commands(), *app);
            device_manager::service::service_device::register_device_commands(app->commands());
        });
        ASSERT_TRUE(arm_ready()) << host.log();
    }
    // Pixels of the canvas in this colour.
    static int canvas_pixels(const char* rgb) {
        const auto n = js("main", std::string("const c = document.getElementById('demo-canvas');"
                                              "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
                                              "const [r, g, b] = [") + rgb + "]; let n = 0;"
                                              "for (let i = 0; i < d.length; i += 4) if (d[i] === r && d[i+1] === g && d[i+2] === b) ++n;"
                                              "return n;");
        return n.is_number() ? n.get<int>() : -1;
    }
    // The page keeps the last picture of a demo that stopped: a case that
    // looks for its own demo's drawing starts from a blank canvas.
    static void blank_canvas() {
        js("main", "const c = document.getElementById('demo-canvas');"
                   "c.getContext('2d').clearRect(0, 0, c.width, c.height); return true;");
    }
    static Json click(const char* id) {
        return js("main", std::string("document.getElementById('") + id + "').click(); return true;");
    }
};

TEST_F(DemosGui, ThePanelListsTheArmGelDrawsTheCursorAndStopDemosEndsIt) {
    ASSERT_TRUE(wait_until([] { return js("main", "return document.getElementById('demo-arm').value;") == Json("04A1"); }))
        << js("main", "return document.getElementById('demo-arm').outerHTML;");
    EXPECT_EQ(canvas_pixels("0xff, 0x60, 0x00"), 0) << "no cursor before a demo";

    ASSERT_EQ(click("demo-gel"), Json(true));
    EXPECT_TRUE(wait_until([] { return canvas_pixels("0xff, 0x60, 0x00") > 0; })) << log->text();
    EXPECT_GT(canvas_pixels("0xe0, 0xe0, 0xe0"), 0) << "the sheet's nodes";
    EXPECT_TRUE(log->has("[gel] Detected torvik3 (left-handed), workspaceScale=4.67")) << "the simulated arm is left-handed";

    ASSERT_EQ(click("demo-stop-demos"), Json(true));
    EXPECT_TRUE(wait_until([] { return log->has("[gel] Runner stopped") && log->has("[gamepad] Stopped"); }))
        << log->text();
}

}  // namespace

namespace {

TEST_F(DemosGui, CubeDrawsItsEdgesAndTheCursorAndGamepadShowsWhyItCannotRun) {
    ASSERT_TRUE(wait_until([] { return js("main", "return document.getElementById('demo-arm').value;") == Json("04A1"); }));
    blank_canvas();
    ASSERT_EQ(canvas_pixels("0xff, 0x60, 0x00"), 0) << "a cursor left on the canvas";
    ASSERT_EQ(click("demo-cube"), Json(true));
    EXPECT_TRUE(wait_until([] { return log->has("[cube] Detected torvik3 (left-handed), workspaceScale=4.67"); }))
        << log->text();
    EXPECT_TRUE(wait_until([] { return canvas_pixels("0xff, 0x60, 0x00") > 0; })) << log->text();
    EXPECT_GT(canvas_pixels("0xe0, 0xe0, 0xe0"), 0) << "the cube's edges";

    // Not offered here, with the pad's own reason beside it; started anyway,
    // the runner's refusal reaches the panel.
    const std::string why(device_manager::demos::virtual_pad::unavailable_text);
    EXPECT_EQ(js("main", "return document.getElementById('demo-gamepad').disabled;"), Json(true));
    EXPECT_EQ(js("main", "return document.getElementById('demo-gamepad-why').textContent;"), Json(why));
    ASSERT_EQ(js("main", "await window.__KORVA__.invoke('gamepad_start', {deviceId: '04A1', params: {deadzone: 0.1,"
                         " cursorRange: 0.05, gripRangeDeg: 45, leftStickX: {source: 'cursorX'}, leftStickY: {source: 'cursorZ'},"
                         " rightStickX: {source: 'gripYaw'}, rightStickY: {source: 'gripPitch'}, leftTrigger: {source: 'none'},"
                         " rightTrigger: {source: 'gripRoll'}, buttonA: 'a', buttonB: 'b', buttonC: 'start', rumbleEnabled: true,"
                         " rumbleGain: 2}}); return true;"), Json(true));
    EXPECT_TRUE(wait_until([&] { return js("main", "return document.getElementById('demo-status').textContent;") == Json(why); }))
        << js("main", "return document.getElementById('demo-status').textContent;") << log->text();
    ASSERT_EQ(click("demo-stop-demos"), Json(true));
    EXPECT_TRUE(wait_until([] { return log->has("[cube] Runner stopped"); })) << log->text();
}

}  // namespace
