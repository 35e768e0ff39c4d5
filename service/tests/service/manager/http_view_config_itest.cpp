// The basis, preset and body orientation routes on a started engine with
// simulated arms, through a loopback client.

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "devices/torvik3.hpp"
#include "service/events/device_events.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_config_fixture.hpp"
#include "service/sessions/device_base.hpp"

// ctest: one process per test

namespace korva::test {
namespace {

struct view_case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string reply;  // the whole reply body
};

void expect_replies(http_client& client, const std::vector<view_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        const auto r = client.request(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
    }
}

// Set-requests of the arm's IMU-orientation configuration with this trigger mode.
std::size_t trigger_mode_writes(sim::torvik3& arm, std::uint8_t mode) {
    std::size_t n = 0;
    for (const auto& m : arm.device().received())
        if (m.size() > 4 && m[0] == 14 && m[1] == 228 && m[3] == 1 && m[4] == mode) ++n;
    return n;
}

constexpr std::array<float, 4> k_mount{0.70710677f, 0.f, 0.f, 0.70710677f};
constexpr std::array<float, 3> k_gravity{0.f, 0.f, -9.8f};

class view_rig : public http_config_rig {
protected:
    using http_config_rig::http_config_rig;

    // The envelope of a body orientation reply.
    static std::string mode(const char* m) {
        return ok_body(std::string(R"({"trigger_mode":")") + m + "\"}");
    }

    // A session's id once its view holds each device ("torvik3/0", ...): a
    // session takes the devices at its first device update.
    std::string open_holding(const std::string& profile, bool legacy,
                             std::initializer_list<const char*> devices) {
        const auto id = std::to_string(open_session(profile, legacy));
        for (const char* device : devices) {
            const std::string target = std::string("/") + device + "/config/basis?session=" + id;
            EXPECT_TRUE(eventually([&] { return client->get(target).status == 200; })) << target;
        }
        return id;
    }

    // Every flag this client's requests raised so far has been published once
    // this one, raised after them on the same thread, has.
    void fence(const std::string& session) {
        const auto n = session_updates.count(session + " config.basis");
        const auto r = client->request("POST", "/torvik3/0/config/basis?session=" + session,
                                       R"({"permutation":"XYZ"})");
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_TRUE(session_updates.wait_for(session + " config.basis", n + 1));
    }
};

// ---- basis and preset: one arm and a wired grip, a session on each port ----

class ViewConfig : public view_rig {
protected:
    ViewConfig() : view_rig({{}}, true) {}

    void SetUp() override {
        view_rig::SetUp();
        if (HasFatalFailure()) return;
        s31 = open_holding("studio", false, {"torvik3/0", "sarn_grip/0"});
        s30 = open_holding("legacy", true, {"torvik3/0", "sarn_grip/0"});
    }

    std::string s31, s30;
};

TEST_F(ViewConfig, BasisIsReadWrittenAndResetPerSessionView) {
    const std::string arm = "/torvik3/0/config/basis";
    const std::string grip = "/sarn_grip/0/config/basis";
    const auto q = [](const std::string& s) { return "?session=" + s; };
    const auto permutation = [](const char* p) {
        return ok_body(std::string(R"({"permutation":")") + p + "\"}");
    };
    const std::string invalid = error_body("invalid field: 'permutation'");
    expect_replies(
        *client,
        {
            {"GET", arm + q(s31), "", 200, permutation("XYZ")},
            {"POST", arm + q(s31), R"({"permutation":"xz_y"})", 200, permutation("XZ-Y")},
            {"GET", arm + q(s31), "", 200, permutation("XZ-Y")},
            // Off the grammar, or an axis named twice: refused, the view keeps its basis.
            {"POST", arm + q(s31), R"({"permutation":"XXZ"})", 400, invalid},
            {"POST", arm + q(s31), R"({"permutation":"ABC"})", 400, invalid},
            {"POST", arm + q(s31), R"({"permutation":"-X-X-X"})", 400, invalid},
            {"POST", arm + q(s31), R"({"permutation":"XYZW"})", 400, invalid},
            {"POST", arm + q(s31), R"({"permutation":""})", 400, invalid},
            {"POST", arm + q(s31), R"({"permutation":5})", 400,
             error_body("missing field: 'permutation'")},
            {"POST", arm + q(s31), R"({"scope":"device"})", 400,
             error_body("missing field: 'permutation'")},
            {"POST", arm + q(s31), "", 400, error_body("no_read_input")},
            {"POST", arm + q(s31), R"(["XZY"])", 400, error_body("expected_brace")},
            {"POST", arm + q(s31), R"("XZY")", 400, error_body("expected_brace")},
            {"GET", arm + q(s31), "", 200, permutation("XZ-Y")},
            // The session on the 3.0 port is found by id as well.
            {"POST", grip + q(s30), R"({"permutation":"ZXY"})", 200, permutation("ZXY")},
            {"POST", arm + q(s30), R"({"permutation":"YXZ"})", 200, permutation("YXZ")},
            // Selectors.
            {"GET", arm, "", 400, error_body("missing session selector")},
            {"POST", arm + "?session=*", R"({"permutation":"XZY"})", 400,
             error_body("wildcard session selector '*' is not allowed here")},
            {"GET", arm + "?session=999", "", 404, error_body("no session matches selector '999'")},
            {"GET", "/torvik3/5/config/basis" + q(s31), "", 404,
             error_body("no device matches selector 'torvik3:5'")},
            {"POST", "/torvik3/5/config/basis" + q(s31), R"({"permutation":"XZY"})", 404,
             error_body("no device matches selector 'torvik3:5'")},
            {"POST", "/*/*/config/basis" + q(s31), R"({"permutation":"XZY"})", 400,
             error_body("wildcard device selector '*' is not allowed here")},
            {"DELETE", "/torvik3/5/config/basis" + q(s31), "", 404,
             error_body("no device matches selector 'torvik3:5'")},
            {"DELETE", arm + "?session=999", "", 404,
             error_body("no session matches selector '999'")},
            {"GET", arm + q(s31) + "&format=plain", "", 200, R"({"permutation":"XZ-Y"})"},
        });
    EXPECT_TRUE(session_updates.wait_for(s31 + " config.basis", 1));
    EXPECT_TRUE(session_updates.wait_for(s30 + " config.basis", 2));

    // Without a session every session of the request's manager: the 3.1 one
    // unless "endpoint" names 3.0.
    expect_replies(*client, {
                                {"DELETE", "/*/*/config/basis", "", 200, permutation("XYZ")},
                                {"GET", arm + q(s31), "", 200, permutation("XYZ")},
                                {"GET", grip + q(s30), "", 200, permutation("ZXY")},
                                {"GET", arm + q(s30), "", 200, permutation("YXZ")},
                                // One device of each session of the 3.0 manager.
                                {"DELETE", "/sarn_grip/0/config/basis?endpoint=3.0", "", 200,
                                 permutation("XYZ")},
                                {"GET", grip + q(s30), "", 200, permutation("XYZ")},
                                {"GET", arm + q(s30), "", 200, permutation("YXZ")},
                                {"DELETE", arm + q(s30), "", 200, permutation("XYZ")},
                                {"GET", arm + q(s30), "", 200, permutation("XYZ")},
                            });
}

TEST_F(ViewConfig, PresetIsAppliedByWireNameAndReadBackAsTheSessionsPreset) {
    const std::string arm = "/torvik3/0/config/preset";
    const std::string grip = "/sarn_grip/0/config/preset";
    const auto q = [](const std::string& s) { return "?session=" + s; };
    const auto preset = [](const char* p) {
        return ok_body(std::string(R"({"preset":")") + p + "\"}");
    };
    expect_replies(
        *client,
        {
            {"GET", arm + q(s31), "", 200, preset("defaults")},
            // Wire names that share a session preset are answered as a read
            // names them, so the answer never claims a preset that does not hold.
            {"POST", arm + q(s31), R"({"preset":"arm_front"})", 200, preset("defaults")},
            {"GET", arm + q(s31), "", 200, preset("defaults")},
            {"POST", arm + q(s31), R"({"preset":"workspace_center"})", 200,
             preset("arm_front_centered")},
            {"POST", arm + q(s31), R"({"preset":"device_base"})", 200, preset("defaults")},
            {"GET", arm + q(s31), "", 200, preset("defaults")},
            {"POST", arm + q(s31), R"({"preset":"arm_front_centered"})", 200,
             preset("arm_front_centered")},
            {"GET", arm + q(s31), "", 200, preset("arm_front_centered")},
            // A preset the device has none of changes nothing.
            {"POST", arm + q(s31), R"({"preset":"custom"})", 422,
             error_body("preset 'custom' is not available for device 'torvik3:0'")},
            {"POST", grip + q(s31), R"({"preset":"led_front"})", 422,
             error_body("preset 'led_front' is not available for device 'sarn_grip:0'")},
            {"GET", arm + q(s31), "", 200, preset("arm_front_centered")},
            {"GET", grip + q(s31), "", 200, preset("defaults")},
            {"POST", arm + q(s31), R"({"preset":"sideways"})", 400, error_body("unexpected_enum")},
            {"POST", arm + q(s31), R"({"preset":3})", 400, error_body("expected_quote")},
            {"POST", arm + q(s31), R"({"permutation":"XZY"})", 400,
             error_body("missing field: 'preset'")},
            {"POST", arm + q(s31), "null", 400, error_body("expected_brace")},
            {"GET", "/torvik3/5/config/preset" + q(s31), "", 404,
             error_body("no device matches selector 'torvik3:5'")},
            {"POST", arm, R"({"preset":"led_front"})", 400, error_body("missing session selector")},
            {"POST", arm + q(s30), R"({"preset":"led_front"})", 200, preset("led_front")},
            {"DELETE", arm + q(s31), "", 200, preset("defaults")},
            {"GET", arm + q(s31), "", 200, preset("defaults")},
            {"POST", arm + q(s31), R"({"preset":"led_front_centered"})", 200,
             preset("led_front_centered")},
            // Every session of the 3.1 manager, then of the 3.0 one.
            {"DELETE", "/*/*/config/preset", "", 200, preset("defaults")},
            {"GET", arm + q(s31), "", 200, preset("defaults")},
            {"GET", arm + q(s30), "", 200, preset("led_front")},
            {"DELETE", "/*/*/config/preset?endpoint=3.0", "", 200, preset("defaults")},
            {"GET", arm + q(s30), "", 200, preset("defaults")},
        });
    EXPECT_TRUE(session_updates.wait_for(s31 + " config.preset", 4));
}

// ---- body orientation ----

// Arms 0A3F (firmware 7.12) and 0B40 (7.9) hold a mount in inkwell mode;
// 0C41 never reports a live orientation, so it stays uninitialised.
class BodyOrientation : public view_rig {
protected:
    BodyOrientation() : view_rig({{7, 12}, {7, 9}, {7, 12, false}}) {
        arms[0]->set_imu_mount(1, k_mount, k_gravity);
        arms[1]->set_imu_mount(1, k_mount, k_gravity);
    }

    void SetUp() override {
        // Refusals are reported once per 10 s and arm, process-wide.
        service::sessions::reset_protocol_unsupported_gates();
        view_rig::SetUp();
        if (HasFatalFailure()) return;
        s31 = open_holding("studio", false, {"torvik3/0A3F", "torvik3/0B40"});
        peer = open_holding("peer", false, {"torvik3/0A3F", "torvik3/0B40"});
        s30 = open_holding("legacy", true, {"torvik3/0A3F", "torvik3/0B40"});
        unsupported = service::events::event_bus::instance()
                          .subscribe<service::events::event<
                              service::events::device_protocol_unsupported_event_data>>(
                              [this](const auto& e) { refusals.add(e.payload.device_id); });
    }
    void TearDown() override {
        view_rig::TearDown();
        unsupported = {};
    }

    static std::string route(const std::string& id, const std::string& query = "") {
        return "/torvik3/" + id + "/config/body_orientation?preview=true" + query;
    }

    std::string s31, peer, s30;
    event_log refusals;  // device ids of "device-protocol-unsupported"
    service::events::event_dispatcher::event_subscription_token unsupported;
};

TEST_F(BodyOrientation, DeviceGlobalReadsAndWritesTheArm) {
    const std::string lane = " config.body_orientation";
    expect_replies(
        *client,
        {
            // A preview feature: hidden unless the request turns preview on.
            {"GET", "/torvik3/0A3F/config/body_orientation", "", 404, error_body("not found")},
            {"POST", "/torvik3/0A3F/config/body_orientation?preview=false",
             R"({"trigger_mode":"freeze"})", 404, error_body("not found")},
            {"DELETE", "/*/*/config/body_orientation", "", 404, error_body("not found")},
            // Selectors are read first.
            {"GET", "/robot/0/config/body_orientation", "", 400,
             error_body("invalid device selector 'robot:0': unknown device type 'robot'")},
            {"GET", route("0A3F"), "", 200, mode("inkwell")},
            {"GET", route("0A3F", "&format=plain"), "", 200, R"({"trigger_mode":"inkwell"})"},
            {"GET", route("0A3F", "&format=xml"), "", 400, error_body("Invalid format")},
            {"GET", route("0FFF"), "", 404,
             error_body("no unique 'N5korva7devices7torvik3E' matches 'torvik3#0FFF'")},
            {"GET", "/torvik3/*/config/body_orientation?preview=true", "", 400,
             error_body("ambiguous device selector, multiple could match")},
            {"POST", "/*/*/config/body_orientation?preview=true", R"({"trigger_mode":"inkwell"})",
             400, error_body("wildcard device selector '*' is not allowed here")},
            {"POST", route("0FFF"), R"({"trigger_mode":"inkwell"})", 404,
             error_body("no device matches selector 'torvik3#0FFF'")},
            // Bodies.
            {"POST", route("0A3F"), "{}", 400, error_body("missing field: 'trigger_mode'")},
            {"POST", route("0A3F"), R"({"trigger_mode":"unknown"})", 400,
             error_body("invalid field: 'trigger_mode'")},
            {"POST", route("0A3F"), R"({"trigger_mode":"sideways"})", 400,
             error_body("unexpected_enum")},
            {"POST", route("0A3F"), R"({"trigger_mode":2})", 400, error_body("expected_quote")},
            {"POST", route("0A3F"), "", 400, error_body("no_read_input")},
            {"POST", route("0A3F"), "[]", 400, error_body("expected_brace")},
            {"POST", route("0A3F"), "7", 400, error_body("expected_brace")},
            // Firmware 7.9 has the IMU orientation command but not its continuous mode.
            {"POST", route("0B40"), R"({"trigger_mode":"continuous"})", 422,
             error_body(
                 "IMU-orientation continuous mode (0xE4 mode 0x02) requires firmware >= 7.10, "
                 "device reports 7.9")},
            {"GET", route("0B40"), "", 200, mode("inkwell")},
        });
    ASSERT_TRUE(refusals.wait_for("0B40"));
    EXPECT_EQ(trigger_mode_writes(*arms[1], 2), 0u);

    // 0C41 answers by its id once detection has it, as long as it is attached.
    http_reply r;
    ASSERT_TRUE(eventually(
        [&] {
            r = client->request("POST", route("0C41"), R"({"trigger_mode":"freeze"})");
            return r.status != 404;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, error_body("body orientation not available - device not fully initialized"));
    EXPECT_EQ(trigger_mode_writes(*arms[2], 0), 0u);

    // Written to the arm; the 3.1 sessions holding it are told, the 3.0 one is not.
    expect_replies(*client,
                   {
                       {"POST", route("0A3F"), R"({"trigger_mode":"continuous","other":[1]})", 200,
                        mode("continuous")},
                       {"GET", route("0A3F"), "", 200, mode("continuous")},
                   });
    EXPECT_TRUE(session_updates.wait_for(s31 + lane));
    EXPECT_TRUE(session_updates.wait_for(peer + lane));
    EXPECT_TRUE(eventually([&] { return trigger_mode_writes(*arms[0], 2) == 1; }));

    // Freeze takes the live orientation as the mount.
    expect_replies(*client,
                   {{"POST", route("0A3F"), R"({"trigger_mode":"freeze"})", 200, mode("freeze")}});
    EXPECT_TRUE(session_updates.wait_for(s31 + " config.mount"));
    EXPECT_TRUE(session_updates.wait_for(peer + " config.mount"));
    EXPECT_TRUE(eventually([&] { return trigger_mode_writes(*arms[0], 0) == 1; }));
    EXPECT_TRUE(eventually([&] { return client->get(route("0A3F")).body == mode("freeze"); }));

    expect_replies(*client, {{"DELETE", route("0A3F"), "", 200, mode("inkwell")}});
    EXPECT_TRUE(session_updates.wait_for(s31 + lane, 3));
    fence(s30);
    EXPECT_EQ(session_updates.count(s31 + lane), 3u);
    EXPECT_EQ(session_updates.count(s30 + lane), 0u);
    EXPECT_EQ(refusals.count("0B40"), 1u);
}

TEST_F(BodyOrientation, SessionScopedWritesGoThroughTheSessionsView) {
    const std::string lane = " config.body_orientation";
    const auto q = [](const std::string& s) { return "&session=" + s; };
    expect_replies(
        *client,
        {
            {"GET", route("0A3F", q(s31)), "", 200, mode("inkwell")},
            {"GET", route("0A3F", "&session_id=" + s31), "", 200, mode("inkwell")},
            {"GET", route("0A3F", q("999")), "", 404,
             error_body("no session matches selector '999'")},
            {"GET", route("0A3F", q("*")), "", 400,
             error_body("ambiguous session selector '*' is not allowed here")},
            // Only arms carry a body orientation; an arm that never got ready is in no session.
            {"GET", "/sarn_grip/0/config/body_orientation?preview=true" + q(s31), "", 404,
             error_body("no device matches selector 'sarn_grip:0'")},
            {"POST", route("0C41", q(s31)), R"({"trigger_mode":"inkwell"})", 404,
             error_body("no device matches selector 'torvik3#0C41'")},
            {"POST", route("0B40", q(s31)), R"({"trigger_mode":"continuous"})", 422,
             error_body(
                 "IMU-orientation continuous mode (0xE4 mode 0x02) requires firmware >= 7.10, "
                 "device reports 7.9")},
            {"POST", route("0A3F", q(s31)), R"({"trigger_mode":"unknown"})", 400,
             error_body("invalid field: 'trigger_mode'")},
            {"POST", route("0A3F", q(s31)), R"({"trigger_mode":"continuous"})", 200,
             mode("continuous")},
            {"GET", route("0A3F", q(peer)), "", 200, mode("continuous")},
        });
    EXPECT_TRUE(refusals.wait_for("0B40"));
    // The writer flags itself, its manager's peers are told; the 3.0 manager is not.
    EXPECT_TRUE(session_updates.wait_for(s31 + lane));
    EXPECT_TRUE(session_updates.wait_for(peer + lane));
    EXPECT_TRUE(eventually([&] { return trigger_mode_writes(*arms[0], 2) == 1; }));

    expect_replies(*client, {
                                {"POST", route("0A3F", q(s30)), R"({"trigger_mode":"freeze"})", 200,
                                 mode("freeze")},
                            });
    EXPECT_TRUE(session_updates.wait_for(s30 + lane));
    EXPECT_TRUE(session_updates.wait_for(s30 + " config.mount"));
    EXPECT_TRUE(eventually([&] { return trigger_mode_writes(*arms[0], 0) == 1; }));
    fence(s31);
    EXPECT_EQ(session_updates.count(s31 + lane), 1u);
    EXPECT_EQ(session_updates.count(peer + lane), 1u);

    expect_replies(*client, {{"DELETE", route("0A3F", q(peer)), "", 200, mode("inkwell")}});
    EXPECT_TRUE(session_updates.wait_for(peer + lane, 2));
    EXPECT_TRUE(session_updates.wait_for(s31 + lane, 2));
    EXPECT_TRUE(eventually([&] { return trigger_mode_writes(*arms[0], 1) == 1; }));
    fence(s30);
    EXPECT_EQ(session_updates.count(s30 + lane), 1u);
}

// Three ready arms in inkwell mode, with sessions on both ports.
class BodyOrientationThreeArms : public view_rig {
protected:
    BodyOrientationThreeArms() : view_rig({{}, {}, {}}) {
        for (auto& arm : arms) arm->set_imu_mount(1, k_mount, k_gravity);
    }

    void SetUp() override {
        view_rig::SetUp();
        if (HasFatalFailure()) return;
        s31 = open_holding("studio", false, {"torvik3/0", "torvik3/1", "torvik3/2"});
        s30 = open_holding("legacy", true, {"torvik3/0", "torvik3/1", "torvik3/2"});
    }

    // The rig's arms in the devices manager's order.
    std::vector<std::size_t> arms_in_manager_order() {
        std::vector<std::size_t> order;
        const auto found =
            service::engine::get_instance()->devices().select_devices<devices::torvik3>(
                devices::parse_selector("torvik3"));
        for (const auto& arm : found)
            order.push_back(static_cast<std::size_t>(
                (std::stoul(arm->device_id(), nullptr, 16) - 0x0A3F) / 0x0101));
        return order;
    }

    // The arm announces itself again with other firmware, as after an update.
    void announce_firmware(std::size_t i, std::uint8_t major, std::uint8_t minor) {
        sim::torvik3::info info;
        info.model = 1;
        info.id = static_cast<std::uint16_t>(0x0A3F + 0x0101 * i);
        info.uuid[0] = static_cast<std::uint8_t>(0x10 + i);
        info.fw_major = major;
        info.fw_minor = minor;
        arms[i]->set_info(info);
        arms[i]->device().send(
            {sim::after(std::chrono::milliseconds(0), sim::torvik3::device_info(info))});
        std::shared_ptr<devices::torvik3> arm;
        ASSERT_TRUE(service::engine::get_instance()->devices().get_by_id(id(i), arm));
        ASSERT_TRUE(eventually([&] {
            return arm->get_firmware_version() == protocol::fw_version{major, minor};
        }));
    }

    static std::string id(std::size_t i) { return fmt::format("{:04X}", 0x0A3F + 0x0101 * i); }
    static std::string route(std::size_t i, const std::string& query = "") {
        return "/torvik3/" + id(i) + "/config/body_orientation?preview=true" + query;
    }

    std::string s31, s30;
};

TEST_F(BodyOrientationThreeArms, AResetStopsAtAnArmWithoutTheCommandAndTellsWhatItWrote) {
    const auto order = arms_in_manager_order();
    ASSERT_EQ(order.size(), 3u);
    const std::size_t first = order[0], second = order[1], third = order[2];
    for (const auto i : {first, third})
        ASSERT_EQ(client->request("POST", route(i), R"({"trigger_mode":"continuous"})").body,
                  mode("continuous"));
    ASSERT_NO_FATAL_FAILURE(announce_firmware(second, 7, 6));
    const std::string lane = " config.body_orientation";
    ASSERT_TRUE(session_updates.wait_for(s31 + lane, 2));
    const std::string refusal =
        error_body("IMU-orientation (0xE4) requires firmware >= 7.7, device reports 7.6");

    expect_replies(*client,
                   {
                       {"DELETE", "/*/*/config/body_orientation?preview=true", "", 422, refusal},
                       {"GET", route(first), "", 200, mode("inkwell")},
                       {"GET", route(third), "", 200, mode("continuous")},
                       {"GET", route(second), "", 422, refusal},
                       {"GET", route(second, "&session=" + s31), "", 422, refusal},
                       {"DELETE", route(second, "&session=" + s30), "", 422, refusal},
                   });
    EXPECT_TRUE(eventually([&] { return trigger_mode_writes(*arms[first], 1) == 1; }));
    EXPECT_EQ(trigger_mode_writes(*arms[second], 1), 0u);
    EXPECT_EQ(trigger_mode_writes(*arms[third], 1), 0u);
    // The written arm's 3.1 sessions hear of it; the 3.0 session never does.
    EXPECT_TRUE(session_updates.wait_for(s31 + lane, 3));

    expect_replies(*client,
                   {{"DELETE", "/torvik3/*/config/body_orientation?preview=true&session=" + s31, "",
                     404, error_body("no device matches selector 'torvik3'")}});
    fence(s30);
    EXPECT_EQ(session_updates.count(s31 + lane), 3u);
    EXPECT_EQ(session_updates.count(s30 + lane), 0u);
}

}  // namespace
}  // namespace korva::test
