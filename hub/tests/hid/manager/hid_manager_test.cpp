#include "hid/manager/hid_manager.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "hid/dsl/default_gestures.hpp"
#include "hid/dsl/loader.hpp"
#include "hid/manager/manager_fixture.hpp"
#include "hid/manager/recorded_snapshots.hpp"
#include "support/log_file.hpp"

namespace hid_manager_test {

namespace hm = device_manager::hid::manager;
namespace api = device_manager::hid::api;
namespace dsl = device_manager::hid::dsl;
using G = hm::HIDGesture;
using hub_test::ManagerRig;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

bool finite(glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

struct ClearDebugCell : testing::Test {
    void SetUp() override { hm::clear_hid_debug_state(); }
    void TearDown() override { hm::clear_hid_debug_state(); }
};
using HIDManagerFrames = ClearDebugCell;

TEST_F(HIDManagerFrames, StartsRampingUpThenLeadsThePenToRestAfterTwoSeconds) {
    ManagerRig rig;
    EXPECT_EQ(rig.manager->state(), G::RampUpForcesOnStart);
    EXPECT_EQ(rig.manager->previous_state(), G::None);
    EXPECT_EQ(rig.manager->floor_normal(), glm::vec3(0, 0, 1));
    EXPECT_EQ(rig.manager->floor_offset(), 0);
    EXPECT_EQ(rig.manager->wall_gain(), 1);
    rig.frame(1000);
    rig.frame(1000);
    EXPECT_EQ(rig.manager->state(), G::RampUpForcesOnStart);
    rig.frame(1);
    EXPECT_EQ(rig.manager->state(), G::MovingToIdle);
    EXPECT_TRUE(rig.manager->forces().has_path());
    EXPECT_EQ(rig.manager->transition().moving_to_idle_since, hm::Micros(2001000));
}

TEST_F(HIDManagerFrames, TheFirstFramesDeltasAreItsPosition) {
    ManagerRig rig;
    rig.pen.position = {0.01f, 0.02f, 0.03f};
    rig.frame();
    const auto& d = rig.manager->deltas();
    EXPECT_EQ(d[3], 0.01f);
    EXPECT_EQ(d[4], 0.02f);
    EXPECT_EQ(d[5], 0.03f);
    EXPECT_EQ(d[6], 0.01f);  // straight above the floor: the same on it
    EXPECT_EQ(d[7], 0.02f);
    const auto& v = rig.manager->condition_context().values;
    EXPECT_EQ(v[0], 0.01f);
    EXPECT_FLOAT_EQ(v[6], 0.03f);  // the distance to the floor
}

TEST_F(HIDManagerFrames, LoweringThePenThroughTheFloorHoldsItThere) {
    ManagerRig rig;
    rig.reach_none();
    rig.reach_move();
    const auto up = rig.force_vector();
    EXPECT_NEAR(up.z, 2.0f, 1e-3f);  // 2 mm into a 1000 N/m floor
    EXPECT_EQ(rig.manager->condition_context().active_gestures, (std::vector<std::string_view>{"Move"}));
}

TEST_F(HIDManagerFrames, MovingAlongTheFloorMovesThePointer) {
    ManagerRig rig;
    rig.reach_none();
    rig.reach_move();
    const float x0 = rig.manager->mouse().position().first;
    rig.pen.velocity = {0.05f, 0, 0};
    for (int i = 0; i < 10; ++i) {
        rig.pen.position.x += 0.001f;
        rig.frame(20);
    }
    // 10000 px/m x 0.01 m x (1 + 70 x 0.05²)
    EXPECT_NEAR(rig.manager->mouse().position().first - x0, 117.5f, 2);
    const auto calls = rig.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().rfind("move 1077 540 Absolute", 0), 0u) << calls.back();
    // Straight down moves nothing.
    rig.pen.velocity = {0, 0, -0.05f};
    rig.pen.position.z -= 0.001f;
    const auto before = rig.calls().size();
    rig.frame();
    EXPECT_EQ(rig.calls().size(), before);
}

TEST_F(HIDManagerFrames, TheStrokeRecordedFromTheServiceMovesThePointerOnTheFloor) {
    const auto stroke = hub_test::recorded_snapshots("stroke.jsonl");
    ASSERT_EQ(stroke.size(), hub_test::stroke_lifted + 1);
    ManagerRig rig;
    rig.reach_none();
    const float x0 = rig.manager->mouse().position().first;
    rig.feed(stroke[hub_test::stroke_above]);
    rig.feed(stroke[hub_test::stroke_into]);
    ASSERT_EQ(rig.manager->state(), G::Move);
    for (std::size_t i = hub_test::stroke_along; i < hub_test::stroke_lifted; ++i) {
        rig.feed(stroke[i], 20);
        EXPECT_GE(rig.force_vector().z, 1.5f) << "line " << i;
    }
    EXPECT_NEAR(rig.manager->mouse().position().first - x0, 117.5f, 2);
    EXPECT_EQ(rig.manager->mouse().position().second, 540);
    rig.feed(stroke[hub_test::stroke_lifted]);
    EXPECT_NE(rig.manager->state(), G::Move);
}

TEST_F(HIDManagerFrames, PressedBelowTheScrollFloorAndPushedForwardItScrollsWithAPulsePerStep) {
    ManagerRig rig;
    rig.reach_none();
    rig.reach_move();
    rig.pen.position.z = -0.011f;
    rig.frame();
    ASSERT_EQ(rig.manager->state(), G::Scroll);
    rig.pen.position.y += 0.01f;
    int ticks = 0;
    for (int i = 0; i < 2000 && ticks < 3; ++i) {
        const auto before = rig.calls().size();
        rig.frame();
        const auto calls = rig.calls();
        if (calls.size() == before) continue;
        ++ticks;
        EXPECT_EQ(calls.back(), "scroll -1 Vertical");
        // The pulse of this step is in the list, started now.
        const auto& last = rig.manager->forces().forces().back();
        ASSERT_EQ(last.force.kind(), hm::ForceKind::Pulse);
        EXPECT_EQ(std::get<hm::Pulse>(last.force.law()).start_time, rig.clock->now());
        rig.force();  // the pulse of the previous step is over after 1 ms
    }
    EXPECT_EQ(ticks, 3);
}

TEST_F(HIDManagerFrames, ScrollPulsesAtSpacingZeroOnEveryStep) {
    api::HIDSettings s;
    s.force_settings.scroll_pulse_spacing = 0;
    s.force_settings.scroll_pulse_duration = 1000;
    s.mouse_controller_settings.scroll_sensitivity = 100;  // several ticks every frame
    ManagerRig rig(s);
    rig.reach_none();
    rig.reach_move();
    rig.pen.position.z = -0.011f;
    rig.frame();
    rig.pen.position.y += 0.03f;  // far enough for a step every frame
    for (int i = 0; i < 5; ++i) rig.frame();
    std::size_t pulses = 0;
    for (const auto& e : rig.manager->forces().forces()) pulses += e.force.kind() == hm::ForceKind::Pulse;
    std::size_t scrolls = 0;
    for (const auto& c : rig.calls()) scrolls += c.rfind("scroll", 0) == 0;
    EXPECT_GE(scrolls, 5u);
    EXPECT_EQ(pulses, scrolls);
}

TEST_F(HIDManagerFrames, TorvikTurnsPositionsInAndForcesOut) {
    api::HIDSettings s = api::TORVIK_DEFAULT_HID_SETTINGS;
    s.device_orientation = 0;
    ManagerRig rig(s);
    EXPECT_EQ(rig.manager->device_yaw(), 90);
    rig.pen.position = {1, 0, 0.2f};
    rig.frame();
    EXPECT_NEAR(rig.manager->frame().cursor_position.x, 0, 1e-6f);
    EXPECT_NEAR(rig.manager->frame().cursor_position.y, -1, 1e-6f);
    // A desk force (1, 0, 0) goes out as (0, 1, 0).
    std::vector<dsl::DslOutputCommand> add{dsl::command::AddForces{
        std::make_shared<const std::string>("push"), {dsl::force::Spring{1, 0}}, {1, -1, 0.2f}}};
    rig.manager->execute_dsl_commands(add);
    const auto text = rig.force();
    EXPECT_NE(text.find("\"y\":1.000000"), std::string::npos) << text;
    EXPECT_NEAR(rig.force_vector().x, 0, 1e-6f);
    EXPECT_NEAR(rig.force_vector().z, 0, 1e-6f);
}

TEST_F(HIDManagerFrames, TheForceWrittenIntoAUsedBufferIsTheWholeFreshMessage) {
    ManagerRig rig(api::HIDSettings{});
    rig.frame();
    std::string out(400, 'x');  // the previous frame's text, longer than this one
    rig.manager->write_force_feedback_message(out, "7");
    EXPECT_EQ(out, rig.force());
}

TEST_F(HIDManagerFrames, AYawChangeInIdleEndsItAndElsewhereOnlyTheGeometry) {
    api::HIDSettings s;
    ManagerRig rig(s);
    rig.frame();
    rig.frame(2001);
    ASSERT_EQ(rig.manager->state(), G::MovingToIdle);
    s.device_orientation = 10;
    rig.manager->apply_settings(s);
    EXPECT_EQ(rig.manager->state(), G::None);
    EXPECT_EQ(rig.manager->previous_state(), G::None);
    EXPECT_FALSE(rig.manager->forces().has_path());

    rig.reach_move();
    s.device_orientation = 20;
    rig.manager->apply_settings(s);
    EXPECT_EQ(rig.manager->state(), G::Move);
    const glm::vec3 want = hm::turn_about_z({s.idle_position.x, s.idle_position.y, 0}, -20);
    EXPECT_FLOAT_EQ(rig.manager->transition().idle_position.x, want.x);
    EXPECT_FLOAT_EQ(rig.manager->transition().idle_position.z, s.idle_position.z - 0.02f);
}

TEST_F(HIDManagerFrames, TheFloorPlaneFromTheSettings) {
    api::HIDSettings s;
    s.workspace_orientation = 90;
    ManagerRig rig(s);
    EXPECT_NEAR(rig.manager->floor_normal().y, -1, 1e-6f);
    EXPECT_NEAR(rig.manager->floor_normal().z, 0, 1e-6f);
    EXPECT_NEAR(rig.manager->floor_offset(), 0.08839118f, 1e-6f);
    s.device_kind = api::DeviceKind::None;
    s.workspace_orientation = 0;
    s.mousefloor_position = 0.05f;
    rig.manager->apply_settings(s);
    EXPECT_NEAR(rig.manager->floor_offset(), 0.03f, 1e-6f);
}

TEST_F(HIDManagerFrames, AbsoluteMovementOffDropsTheCalibrationForGood) {
    api::HIDSettings s;
    s.mouse_controller_settings.absolute_movement = true;
    ManagerRig rig(s);
    rig.manager->execute_commands({device_manager::hid::gestures::command::SetCalibration{{0.1f, 0.3f, 0.2f, 0.4f}}});
    ASSERT_TRUE(rig.manager->mouse().calibration());
    s.mouse_controller_settings.absolute_movement = false;
    rig.manager->apply_settings(s);
    EXPECT_FALSE(rig.manager->mouse().calibration());
    s.mouse_controller_settings.absolute_movement = true;
    rig.manager->apply_settings(s);
    EXPECT_FALSE(rig.manager->mouse().calibration());
}

}  // namespace hid_manager_test

namespace hid_manager_dsl_test {

using namespace hid_manager_test;

std::unique_ptr<hm::GestureLanguage> built_in_set() {
    auto compiled = dsl::compile_gesture_file(dsl::default_gestures_text());
    EXPECT_TRUE(compiled.ok());
    return std::make_unique<hm::RuntimeGestureLanguage>(std::move(compiled.gestures));
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        path = std::filesystem::temp_directory_path() /
               ("hid-manager-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    static int& counter() {
        static int n = 0;
        return n;
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(path / name) << text;
    }
};

using HIDManagerGestures = hid_manager_test::ClearDebugCell;

TEST_F(HIDManagerGestures, TheDirectoryOrTheBuiltInSet) {
    {
        TempDir empty;
        hub_test::LogFile log;
        testing::internal::CaptureStdout();
        const auto g = hm::load_gestures(empty.path);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        const auto out = log.messages("info");
        ASSERT_TRUE(g);
        EXPECT_EQ(g->size(), 10u);
        EXPECT_EQ(out, "[DSL] No gestures found in \"" + empty.path.string() + "\", using built-in defaults\n");
    }
    {
        TempDir bad;
        bad.write("a.json", "{\"gestures\": 5}");
        hub_test::LogFile log;
        testing::internal::CaptureStderr();
        const auto g = hm::load_gestures(bad.path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const auto err = log.messages("warning");
        ASSERT_TRUE(g);
        EXPECT_EQ(g->size(), 10u);
        EXPECT_EQ(err.rfind("[DSL] Failed to load gestures from \"" + bad.path.string() + "\", using built-in defaults:\n[DSL]   ", 0), 0u)
            << err;
    }
    {
        TempDir good;
        good.write("custom.json", std::string(dsl::default_gestures_text()));
        hub_test::LogFile log;
        const auto g = hm::load_gestures(good.path);
        const auto out = log.messages("info");
        ASSERT_TRUE(g);
        EXPECT_EQ(out, "[DSL] Loaded 10 gestures from \"" + good.path.string() + "\"\n");
    }
}

// Above the floor in Blender, the grip level: the pan gesture's trigger
// waits only for button a.
struct InBlender : ManagerRig {
    InBlender() : ManagerRig({}, nullptr, built_in_set()) {
        application->name = "Blender";
        pen.position = {0, 0, 0.05f};
    }
};

TEST_F(HIDManagerGestures, PanInBlenderHoldsShiftAndTheMiddleButtonAndItsForces) {
    InBlender rig;
    rig.frame();
    rig.log->calls.clear();
    rig.pen.a = true;
    rig.frame();
    EXPECT_EQ(rig.calls(), (Lines{"key Shift Press", "button Middle Press"}));
    EXPECT_EQ(rig.events->of("dsl-active-gestures").back(), device_manager::ordered_json::array({"Pan in Blender, Unity, and SketchUp"}));
    std::size_t owned = 0;
    for (const auto& e : rig.manager->forces().forces()) owned += e.owner == "Pan in Blender, Unity, and SketchUp";
    EXPECT_EQ(owned, 2u);

    rig.log->calls.clear();
    rig.pen.position.x += 0.00105f;  // 10.5 px by the mapping: 10 now, the half kept
    rig.frame();
    EXPECT_EQ(rig.calls(), (Lines{"move 10 0 Relative"}));

    rig.log->calls.clear();
    rig.pen.a = false;
    rig.frame();
    const auto calls = rig.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "key Shift Release"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "button Middle Release"), calls.end());
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "button Left Release"), calls.end());  // no grip click
    for (const auto& e : rig.manager->forces().forces()) EXPECT_NE(e.owner, "Pan in Blender, Unity, and SketchUp");
    EXPECT_EQ(rig.events->of("dsl-active-gestures").size(), 2u);
    EXPECT_EQ(rig.events->of("dsl-active-gestures").back(), device_manager::ordered_json::array());
}

TEST_F(HIDManagerGestures, AGripPressBeforeTheGestureStartsIsAlwaysLetGo) {
    InBlender rig;
    rig.application->name = "Terminal";
    rig.frame();
    rig.pen.a = true;
    rig.frame();
    EXPECT_EQ(rig.calls().back(), "button Left Press");
    rig.application->name = "Blender";  // the pan gesture starts with a held
    rig.frame();
    ASSERT_EQ(rig.events->of("dsl-active-gestures").size(), 1u);
    rig.pen.a = false;
    rig.frame();
    const auto calls = rig.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "button Left Press"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "button Left Release"), 1);
}

TEST_F(HIDManagerGestures, ButtonsClickOnlyWithNoGestureActive) {
    InBlender rig;
    rig.application->name = "Terminal";
    rig.frame();
    rig.pen.b = true;
    rig.frame();
    rig.pen.b = false;
    rig.frame();
    EXPECT_EQ(rig.calls(), (Lines{"button Right Press", "button Right Release"}));
}

TEST_F(HIDManagerGestures, TheDebugCellFollowsTheFrame) {
    InBlender rig;
    rig.frame();
    auto got = hm::get_hid_debug_state();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sm_gesture, "RampUpForcesOnStart");
    EXPECT_EQ(got->mouse_x, 960);
    rig.pen.a = true;
    rig.frame();
    got = hm::get_hid_debug_state();
    EXPECT_EQ(got->dsl_gestures, std::vector<std::string>{"Pan in Blender, Unity, and SketchUp"});
    rig.clock->advance(std::chrono::milliseconds(251));
    EXPECT_FALSE(hm::get_hid_debug_state());
}

}  // namespace hid_manager_dsl_test

namespace hid_manager_input_test {

using namespace hid_manager_test;

using HIDManagerInput = hid_manager_test::ClearDebugCell;

TEST_F(HIDManagerInput, UnreadableSnapshotsChangeNothingAndTheFrameStillRuns) {
    ManagerRig rig;
    rig.pen.position = {0.01f, 0.02f, 0.03f};
    rig.pen.velocity = {0.3f, 0, 0};
    rig.frame();
    rig.frame();
    const auto frame = rig.manager->frame();
    const auto filter = rig.manager->speed_filter();
    const bool walls = rig.manager->walls_active();
    const float gain = rig.manager->wall_gain();
    const std::string arm = R"({"torvik3":[{"state":{"cursor_position":[0,0,0],"cursor_velocity":[0,0,0]}}],)";
    const std::string bad[] = {
        "[]",
        R"({"torvik3":{}})",
        arm + R"("wireless_sarn_grip":[]})",
        arm + R"("wireless_sarn_grip":[{"state":{"orientation":[1,0,0,0],"buttons":[1,0,0]}}]})",
        R"({"torvik3":[{"state":{"cursor_position":[1e39,0,0],"cursor_velocity":[0,0,0]}}]})",
        "not json",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        rig.clock->advance(std::chrono::milliseconds(30));
        EXPECT_TRUE(rig.manager->process_data_from_controller(text));
        rig.manager->process_frame();
        EXPECT_EQ(rig.manager->frame().cursor_position, frame.cursor_position);
        EXPECT_EQ(rig.manager->speed_filter().value, filter.value);
        EXPECT_EQ(rig.manager->walls_active(), walls);
        EXPECT_EQ(rig.manager->wall_gain(), gain);
        EXPECT_TRUE(finite(rig.force_vector()));
    }
    rig.frame();
    EXPECT_TRUE(finite(rig.force_vector()));
}

TEST_F(HIDManagerInput, TheWallGainFadesWithTheSpeed) {
    api::HIDSettings s;
    s.force_settings.monitor_wall_velocity_shutoff = 0.1f;
    ManagerRig rig(s);
    rig.pen.velocity = {1, 0, 0};  // fast from the first frame
    rig.frame();
    EXPECT_FALSE(rig.manager->walls_active());
    for (int i = 0; i < 5; ++i) rig.frame(10);
    EXPECT_EQ(rig.manager->wall_gain(), 0);  // 1 to 0 within 0.05 s
    rig.pen.velocity = {0, 0, 0};
    while (rig.manager->speed_filter().value >= 0.05f) rig.frame(0);
    EXPECT_TRUE(rig.manager->walls_active());
    const float g0 = rig.manager->wall_gain();
    rig.frame(1000);  // a pause counts 0.1 s
    EXPECT_NEAR(rig.manager->wall_gain() - g0, 0.33333333f, 1e-5f);
    rig.frame(100);
    rig.frame(100);
    EXPECT_NEAR(rig.manager->wall_gain(), 1, 1e-6f);  // back within 0.3 s
    rig.frame(100);
    EXPECT_EQ(rig.manager->wall_gain(), 1);
}

TEST_F(HIDManagerInput, FrameRatesCountEveryFrameAndOnlyMovingDevices) {
    ManagerRig rig;
    rig.frame(0);
    for (int i = 0; i < 100; ++i) rig.frame(1);  // the pen never moves
    const auto frames = rig.events->of("hid-framerate-update");
    const auto device = rig.events->of("hid-device-framerate-update");
    ASSERT_EQ(frames.size(), 1u);  // at 100 ms
    EXPECT_NEAR(frames[0].get<double>(), 1000.0, 1e-6);
    EXPECT_EQ(device[0].get<double>(), 0.0);  // one position only
    for (int i = 0; i < 100; ++i) {
        rig.pen.position.x += 0.0001f;
        rig.frame(1);
    }
    // The window holds the first position at 0 and the hundred new ones.
    EXPECT_NEAR(rig.events->of("hid-device-framerate-update").back().get<double>(), 500.0, 1e-6);
}

TEST_F(HIDManagerInput, TheBrowsersBumpHints) {
    ManagerRig rig;
    auto web = [&] {
        std::vector<hm::Pulse> out;
        for (const auto& e : rig.manager->forces().forces())
            if (e.owner == "haptic_web") out.push_back(std::get<hm::Pulse>(e.force.law()));
        return out;
    };
    rig.browser->element = hm::HapticElement{"bump", 1, 80};
    rig.frame();
    ASSERT_EQ(web().size(), 1u);
    EXPECT_EQ(web()[0].amplitude, 0.25f);
    const auto started = web()[0].start_time;
    rig.frame(10);  // the same element: no new pulse
    ASSERT_EQ(web().size(), 1u);
    EXPECT_EQ(web()[0].start_time, started);
    rig.browser->element = hm::HapticElement{"bump", 0.5f, 80};
    rig.frame(10);
    ASSERT_EQ(web().size(), 1u);
    EXPECT_EQ(web()[0].amplitude, 0.125f);
    EXPECT_NE(web()[0].start_time, started);
    rig.browser->element = hm::HapticElement{"buzz", 0.5f, 80};
    rig.frame(10);
    EXPECT_TRUE(web().empty());
    rig.browser->element = hm::HapticElement{"bump", 9, 80};
    rig.frame(10);
    EXPECT_EQ(web()[0].amplitude, 1);
    rig.browser->element.reset();
    rig.frame(10);
    EXPECT_TRUE(web().empty());
}

TEST_F(HIDManagerInput, TheFocusedApplicationIsAskedAtMostEvery500ms) {
    ManagerRig rig;
    rig.frame(0);
    EXPECT_EQ(rig.application->updates, 0);
    rig.frame(501);
    EXPECT_EQ(rig.application->updates, 1);
    rig.frame(500);
    EXPECT_EQ(rig.application->updates, 1);
    rig.frame(1);
    EXPECT_EQ(rig.application->updates, 2);
}

TEST_F(HIDManagerInput, ContextAndHeldKeysForTheGestureLanguage) {
    auto language = std::make_unique<hub_test::ScriptedGestures>();
    language->keys = {"shift", "z"};
    ManagerRig rig({}, nullptr, std::move(language));
    rig.gestures = nullptr;
    rig.application->name = "Blender";
    rig.browser->url = "https://cad.onshape.com/x";
    rig.keys->held_names = {"z"};
    rig.frame();
    const auto& c = rig.manager->condition_context();
    EXPECT_EQ(c.app_name, "Blender");
    EXPECT_EQ(c.url, "https://cad.onshape.com/x");
    EXPECT_EQ(c.held_keys, (std::vector<std::string_view>{"z"}));
}

TEST_F(HIDManagerInput, TenThousandCommandsOfOneStepRunInOrder) {
    ManagerRig rig;
    rig.gestures->on_step = [](dsl::DslConditionContext&, const dsl::DslDeltas&, const dsl::Anchor&,
                               std::vector<dsl::DslOutputCommand>& out) {
        for (int i = 0; i < 10000; ++i)
            out.push_back(i % 2 ? dsl::DslOutputCommand(dsl::command::ButtonRelease{})
                                : dsl::DslOutputCommand(dsl::command::ButtonPress{}));
    };
    rig.frame();
    const auto calls = rig.calls();
    ASSERT_EQ(calls.size(), 10000u);
    for (std::size_t i = 0; i < calls.size(); ++i)
        ASSERT_EQ(calls[i], i % 2 ? "button Left Release" : "button Left Press") << i;
}

TEST_F(HIDManagerInput, SettingsAtTheEdgesStillGiveFiniteForces) {
    struct Case {
        const char* name;
        std::function<void(api::HIDSettings&)> set;
    };
    const Case cases[] = {
        {"workspace 90", [](api::HIDSettings& s) { s.workspace_orientation = 90; }},
        {"workspace 1e6", [](api::HIDSettings& s) { s.workspace_orientation = 1e6f; }},
        {"negative stiffness", [](api::HIDSettings& s) { s.force_settings.mousefloor_stiffness = -1000; }},
        {"scaling 0", [](api::HIDSettings& s) { s.mouse_controller_settings.scaling_factor = 0; }},
        {"tap window -5", [](api::HIDSettings& s) {
             s.mouse_controller_settings.tap_to_click_enabled = true;
             s.mouse_controller_settings.tap_time_window_ms = -5;
         }},
        {"pulse spacing 0", [](api::HIDSettings& s) { s.force_settings.scroll_pulse_spacing = 0; }},
        {"pressure depth 0", [](api::HIDSettings& s) { s.force_settings.friction_pressure_max_depth = 0; }},
        {"speed threshold 0", [](api::HIDSettings& s) { s.force_settings.monitor_wall_velocity_shutoff = 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api::HIDSettings s;
        c.set(s);
        ManagerRig rig(s);
        rig.reach_none();
        // Down through the floor, along it, deeper and back up.
        const float zs[] = {0.001f, -0.001f, -0.003f, -0.012f, -0.012f, -0.004f, 0.002f, 0.02f};
        for (float z : zs) {
            rig.pen.position.z = z;
            rig.pen.position.x += 0.002f;
            rig.pen.velocity = {0.1f, 0, -0.01f};
            rig.frame(5);
            EXPECT_TRUE(finite(rig.force_vector())) << z;
        }
    }
}

}  // namespace hid_manager_input_test
