// The member order of command answers as the main page of the real program
// sees it: Object.keys at every level after the page's own parse, ten
// answers of each command; the HID debug snapshot with a simulated arm and
// stylus registered as the pointing device.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/ordered_json.hpp"

#include "support/default_ports_turn.hpp"
#include "support/http_client.hpp"
#include "support/hub_run.hpp"
#include "support/program_page.hpp"
#include "support/sim_arm.hpp"
#include "support/sim_stylus.hpp"
#include "support/wait.hpp"

namespace {

using Json = device_manager::ordered_json;
using Keys = std::vector<std::string>;
using namespace std::chrono_literals;

// For every call, the ten answers' member names: at each level an object
// becomes the list of [name, what its value holds], an array the list of what
// its items hold, anything else null.
std::string ten_answers_script(const Json& calls) {
    return "const order = (v) => Array.isArray(v) ? v.map(order) : v && typeof v === 'object' ? "
           "Object.keys(v).map((k) => [k, order(v[k])]) : null; "
           "const out = []; "
           "for (const [name, args] of " + calls.dump() + ") { "
           "  const seen = []; "
           "  for (let i = 0; i < 10; ++i) seen.push(order(await window.__KORVA__.invoke(name, args))); "
           "  out.push(seen); } "
           "return out;";
}

Keys keys(const Json& order) {
    Keys out;
    if (!order.is_array()) return {"(not an object)"};
    for (const auto& member : order) out.push_back(member.at(0).get<std::string>());
    return out;
}

// What the member `name` of an object's order holds.
Json member(const Json& order, const std::string& name) {
    if (order.is_array())
        for (const auto& m : order)
            if (m.is_array() && m.size() == 2 && m[0] == name) return m[1];
    return nullptr;
}

// The names of `all` that `present` holds, in the order of `all`.
Keys in_order_of(const Keys& all, const Keys& present) {
    Keys out;
    for (const auto& k : all)
        if (std::find(present.begin(), present.end(), k) != present.end()) out.push_back(k);
    return out;
}

class AnswerOrderProgram : public hub_test::ProgramPage {
protected:
    // Each call's ten orders, checked to be one and the same.
    std::vector<Json> ten_answers_each(const Json& calls) {
        const auto r = driver.run(ten_answers_script(calls));
        std::vector<Json> out;
        if (!r.contains("ok") || !r["ok"].is_array() || r["ok"].size() != calls.size()) {
            ADD_FAILURE() << "the page answered " << r << "\n" << stderr_text();
            return std::vector<Json>(calls.size(), Json());
        }
        for (std::size_t c = 0; c < calls.size(); ++c) {
            const auto& seen = r["ok"][c];
            for (std::size_t i = 1; i < seen.size(); ++i)
                EXPECT_EQ(seen[i], seen[0]) << calls[c][0] << ": answer " << i << " came in another order";
            out.push_back(seen[0]);
        }
        return out;
    }
};

TEST_F(AnswerOrderProgram, EveryAnswerReachesThePageInItsRecordsMemberOrder) {
    write_service_config();
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    ASSERT_TRUE(driver.invoke("pie_reset_config").is_object()) << stderr_text();
    ASSERT_TRUE(driver.invoke("shortcuts_reset_config").is_object()) << stderr_text();
    const Json context = {{"menuRootIds", {"quick-actions"}}, {"source", "keyboard"},
                          {"placement", "center"},            {"devices", {{{"deviceId", "04A1"}}}},
                          {"freeformGatedRootIds", Json::array()}, {"isFreeformSession", false},
                          {"supportsWorkspacePivot", false},  {"capabilities", {"scale.set"}},
                          {"hapticsEnabled", true},           {"keystrokes", {{{"id", "copy"}, {"accelerator", "Control+c"}}}},
                          {"schemaVersion", 1}};
    ASSERT_EQ(driver.invoke("show_pie", {{"context", context}}), Json()) << stderr_text();

    const Json calls = Json::array({Json::array({"get_service_status", Json::object()}),
                                    Json::array({"get_settings_metadata", Json::object()}),
                                    Json::array({"get_monitor_bounds_info", Json::object()}),
                                    Json::array({"get_default_hid_settings", {{"kind", "torvik"}}}),
                                    Json::array({"pie_get_config", Json::object()}),
                                    Json::array({"pie_reset_config", Json::object()}),
                                    Json::array({"shortcuts_get_config", Json::object()}),
                                    Json::array({"shortcuts_reset_config", Json::object()}),
                                    Json::array({"get_pie_data", Json::object()})});
    const auto seen = ten_answers_each(calls);
    ASSERT_EQ(seen.size(), calls.size());

    EXPECT_EQ(keys(seen[0]), (Keys{"online", "version", "embedded", "ports"}));

    const Keys meta{"min", "max", "interval", "units", "category", "description"};
    EXPECT_EQ(keys(seen[1]).size(), 55u);
    for (const auto& m : seen[1]) EXPECT_EQ(keys(m[1]), in_order_of(meta, keys(m[1]))) << m[0];

    ASSERT_TRUE(seen[2].is_array() && !seen[2].empty()) << seen[2];
    for (const auto& monitor : seen[2])
        EXPECT_EQ(keys(monitor), (Keys{"name", "x", "y", "width", "height", "scale_factor", "is_primary"}));

    const auto& hid = seen[3];
    EXPECT_EQ(keys(hid), (Keys{"mousefloorPosition", "deviceOrientation", "workspaceOrientation", "mouseControllerSettings",
                               "forceSettings", "gestureTransitionSettings", "idlePosition", "deviceKind",
                               "mousefloorPositionRange"}));
    EXPECT_EQ(keys(member(hid, "mouseControllerSettings")),
              (Keys{"velocityFactor", "scalingFactor", "deadZone", "alongPlaneRatio", "scrollDeadZone", "scrollSensitivity",
                    "absoluteMovement", "invertScrollY", "tapToClickEnabled", "tapTimeWindowMs", "tapDebounceMs",
                    "tapToDragEnabled", "doubleTapWindowMs", "tapToClickVerticalDistance",
                    "tapToClickMaximumMouseMovementPixels"}));
    EXPECT_EQ(keys(member(hid, "idlePosition")), (Keys{"x", "y", "z"}));
    EXPECT_EQ(keys(member(hid, "mousefloorPositionRange")), (Keys{"min", "max"}));

    for (const auto* pie : {&seen[4], &seen[5]}) {
        EXPECT_EQ(keys(*pie), (Keys{"schemaVersion", "hapticsEnabled", "bindings", "defaults", "keystrokes"}));
        const auto bindings = member(*pie, "bindings");
        ASSERT_TRUE(bindings.is_array() && !bindings.empty()) << *pie;
        EXPECT_EQ(keys(bindings[0]), (Keys{"id", "enabled", "trigger", "menuRootId", "conditions"}));
        EXPECT_EQ(keys(member(bindings[0], "trigger")), (Keys{"type", "button"}));
        EXPECT_EQ(keys(member(*pie, "defaults")), (Keys{"defaultMenuRootId", "reopenBehavior"}));
    }
    for (const auto* shortcuts : {&seen[6], &seen[7]}) {
        EXPECT_EQ(keys(*shortcuts), (Keys{"schemaVersion", "shortcuts"}));
        const auto list = member(*shortcuts, "shortcuts");
        ASSERT_TRUE(list.is_array() && !list.empty()) << *shortcuts;
        EXPECT_EQ(keys(list[0]),
                  (Keys{"id", "enabled", "accelerator", "trigger", "freeformOnly", "requiresExperiments", "action"}));
        EXPECT_EQ(keys(member(list[0], "trigger")), (Keys{"type", "accelerator"}));
    }

    const auto& pie = seen[8];
    EXPECT_EQ(keys(pie), (Keys{"menuRootIds", "source", "placement", "holdButton", "devices", "primaryDeviceId",
                               "activeSession", "freeformGatedRootIds", "isFreeformSession", "supportsWorkspacePivot",
                               "capabilities", "hapticsEnabled", "keystrokes", "registryActions", "schemaVersion"}));
    EXPECT_EQ(keys(member(pie, "devices")[0]), (Keys{"deviceId", "deviceType", "handedness", "gripId", "currentScale",
                                                     "targetBasis", "targetMount"}));
    EXPECT_EQ(keys(member(pie, "keystrokes")[0]), (Keys{"id", "accelerator"}));

    EXPECT_EQ(driver.invoke("close_pie"), Json());
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

TEST_F(AnswerOrderProgram, TheHidDebugSnapshotOfARunningPointingDevice) {
    korva::sim::torvik3 arm;
    hub_test::Stylus stylus;
    write_service_config({arm.path(), stylus.path()});
    hub_test::HubRun hub(home, driver);
    ASSERT_TRUE(hub.started());
    Json status;
    ASSERT_TRUE(korva::test::eventually([&] { return (status = driver.invoke("get_service_status")).value("online", false); },
                                        120s))
        << status << stderr_text();
    if (!status.value("embedded", true)) GTEST_SKIP() << "the program found another service on the default ports";
    Json devices;
    std::string body;
    ASSERT_TRUE(korva::test::eventually([&] {
        try {
            body = korva::test::http_client(ports.http).get("/3.1/devices").body;
        } catch (const std::exception& e) {
            body = e.what();
            return false;
        }
        const auto j = Json::parse(body, nullptr, false);
        devices = j.is_object() && j.contains("data") ? j["data"] : j;
        return devices.is_object() && devices.value("torvik3", Json::array()).size() == 1 &&
               devices.value("wireless_sarn_grip", Json::array()).size() == 1;
    }, 120s)) << body << "\n" << stderr_text();
    const Json haptic = {{"id", devices["torvik3"][0]["device_id"]}, {"kind", "torvik3"}};
    const Json pointer = {{"id", devices["wireless_sarn_grip"][0]["device_id"]}, {"kind", "wireless_sarn_grip"}};
    ASSERT_TRUE(hub_test::browser_bridge_port());
    ASSERT_EQ(driver.invoke("register_hid_pair_and_run", {{"hapticDevice", haptic}, {"pointerDevice", pointer}}), Json())
        << stderr_text();
    ASSERT_TRUE(korva::test::eventually([&] { return driver.invoke("get_hid_debug_state").is_object(); }, 60s))
        << "the engine never published a snapshot\n" << stderr_text();

    const auto r = driver.run(
        "const seen = []; "
        "for (let i = 0; i < 10; ++i) { "
        "  const s = await window.__KORVA__.invoke('get_hid_debug_state', {}); "
        "  if (s) seen.push(Object.keys(s)); } "
        "return seen;");
    ASSERT_TRUE(r.contains("ok") && r["ok"].is_array() && !r["ok"].empty()) << r;
    for (const auto& order : r["ok"]) EXPECT_EQ(order, Json::array({"mouse_x", "mouse_y", "sm_gesture", "dsl_gestures"}));
    EXPECT_EQ(driver.invoke("unregister_hid_pair"), Json());
    ASSERT_EQ(hub.end(), 0) << stderr_text();
}

}  // namespace
