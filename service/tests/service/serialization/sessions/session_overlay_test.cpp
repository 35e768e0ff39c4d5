// The session's view laid over the device records, with real sessions and
// views whose devices are not connected (their getters give zeros), and the
// rate-limited log of devices a session has not registered.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "service/events/event_gates.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/serialization/devices/all.hpp"
#include "service/serialization/sessions/session_overlay.hpp"
#include "service/serialization/sessions/session_records.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/session_serialization.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/io_thread.hpp"
#include "support/json_text.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace korva;
namespace ser = korva::serialization;
namespace rec = korva::serialization::sessions;
using service::sessions::session;
using service::sessions::space;
using service::sessions::config_scope;
using korva::test::json_text;
using devices::device_type;
using subtype = devices::wireless_sarn_grip::subtype;
using severity = core::log::severity;

std::atomic<std::uint64_t> g_now_ms{0};
std::uint64_t now_ms() noexcept { return g_now_ms.load(); }

devices::torvik3::state arm(const std::string& id, device_type type = device_type::torvik3x) {
    devices::torvik3::state s;
    s.device_id = id;
    s.type = type;
    s.cursor_position = {1.f, 2.f, 3.f};  // replaced by the session's view
    s.force_gate_gain = 0.9f;             // the device's gain, not the session's
    return s;
}

devices::sarn_grip::state grip(const std::string& id) {
    devices::sarn_grip::state s;
    s.device_id = id;
    s.button = true;
    return s;
}

devices::wireless_sarn_grip::state wireless(const std::string& id, subtype kind = subtype::stylus) {
    devices::wireless_sarn_grip::state s;
    s.device_id = id;
    s.sub_type = kind;
    s.buttons = {true, true, true};
    s.extension_data[0] = 0x0f;
    return s;
}

struct device_plugin : service::serialization_plugin {
    std::vector<std::string> calls;
    void contribute_device_full_payload(const service::sessions::session&,
                                        devices::device_family family, std::string_view id,
                                        extra_map& state, extra_map&, extra_map& config) override {
        calls.push_back("full " + std::string(id) + " " + devices::to_string(family));
        state["a_extra"] = core::json::raw_json{"1"};
        config["z"] = core::json::raw_json{"\"c\""};
    }
    void contribute_device_streaming_payload(const service::sessions::session&,
                                             devices::device_family family, std::string_view id,
                                             extra_map&, extra_map& status) override {
        calls.push_back("streaming " + std::string(id) + " " + devices::to_string(family));
        status["s"] = core::json::raw_json{"2"};
    }
};

class SessionOverlay : public ::testing::Test {
protected:
    SessionOverlay() {
        g_now_ms = 1'000'000;
        service::events::set_gate_clock(&now_ms);
    }
    ~SessionOverlay() override {
        service::events::set_gate_clock(nullptr);
        for (auto* p : added) service::command_processor::remove_serialization_plugin(p);
    }

    std::shared_ptr<session> make(std::uint32_t id) {
        auto s = std::make_shared<session>(id, devices);
        kept.push_back(s);
        return s;
    }
    std::shared_ptr<service::sessions::torvik3> add_arm(session& s, const std::string& id,
                                                        device_type type = device_type::torvik3x) {
        auto v = std::make_shared<service::sessions::torvik3>(s.id(), id, type,
                                                              devices::torvik_handedness::right);
        s.devices.add(v);
        return v;
    }
    std::shared_ptr<service::sessions::sarn_grip> add_grip(session& s, const std::string& id,
                                                           device_type type) {
        auto v = std::make_shared<service::sessions::sarn_grip>(s.id(), id, type);
        s.devices.add(v);
        return v;
    }

    template <class All = ser::devices::v3_1::all>
    std::string text(const session& s, const devices::devices_snapshot& snap,
                     const ser::serial_options& o) {
        All all;
        ser::devices::to_serializable(snap, all, o);
        rec::to_serializable(s, all, o);
        if constexpr (requires { all.session.config; })
            if (all.session.config) all.session.config->started_time = "T";
        return json_text(all);
    }
    std::string streaming(const session& s, const devices::devices_snapshot& snap,
                          const ser::serial_options& o) {
        return text<ser::devices::v3_1::all_streaming>(s, snap, o);
    }
    std::size_t lines(severity sev, const std::string& message) const {
        std::size_t n = 0;
        for (const auto& r : log.records()) n += r.severity == sev && r.message == message;
        return n;
    }

    test::log_capture log;
    test::io_thread io;
    service::devices_manager devices{io.context()};
    std::vector<std::shared_ptr<session>> kept;
    std::vector<service::serialization_plugin*> added;
};

ser::serial_options options(bool preview = false, bool experimental = false) {
    ser::serial_options o;
    o.preview.enabled = preview;
    o.experimental.enabled = experimental;
    return o;
}

std::string member(const std::string& text, const std::string& key) {
    const auto at = text.find("\"" + key + "\":");
    if (at == std::string::npos) return "<absent>";
    std::size_t i = at + key.size() + 3;
    int depth = 0;
    bool quoted = false;
    const std::size_t from = i;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) break;
            if (--depth == 0) { ++i; break; }
        } else if (c == ',' && depth == 0) break;
    }
    return text.substr(from, i - from);
}

TEST_F(SessionOverlay, FullSnapshotOfRegisteredDevices) {
    const auto s = make(9);
    add_arm(*s, "00B2");
    add_grip(*s, "4660", device_type::sarn_grip);
    add_grip(*s, "513", device_type::wireless_sarn_grip);
    devices::devices_snapshot snap;
    snap.torvik3_states["00B2"] = arm("00B2");
    snap.sarn_grip_states["4660"] = grip("4660");
    snap.wireless_sarn_grip_states["513"] = wireless("513");
    // Device-frame values stay; what the session sees replaces the rest (the
    // views' devices are not connected: zeros, the session's own gain).
    const std::string arm_text =
        R"({"device_id":"00B2","config":{"type":"torvik3x","device_info":{"major_version":0,)"
        R"("minor_version":0,"id":"00B2","device_type":0,"uuid":""},"port":"",)"
        R"("extended_device_id":"","extended_firmware_version":"","gravity_compensation":)"
        R"({"enabled":false,"scaling_factor":0},"handedness":"unknown","streaming_mode":"USB",)"
        R"("torque_scaling":{"enabled":false},"home_return":{"enabled":false},)"
        R"("preset":"defaults","basis":{"permutation":"XYZ"},"mount":{},"filters":)"
        R"({"force_gate":{"gain":0.3},"damping":{"scalar":-1}}},)";
    const std::string arm_state =
        R"("state":{"angular_position":{"a0":0,"a1":0,"a2":0},"angular_velocity":)"
        R"({"a0":0,"a1":0,"a2":0},"body_orientation":{"w":0,"x":0,"y":0,"z":0},)"
        R"("cursor_position":{"x":0,"y":0,"z":0},"cursor_velocity":{"x":0,"y":0,"z":0},)"
        R"("current_cursor_force":{"x":0,"y":0,"z":0},"current_cursor_position":)"
        R"({"x":0,"y":0,"z":0},"current_angular_torques":{"a0":0,"a1":0,"a2":0},)"
        R"("current_angular_position":{"a0":0,"a1":0,"a2":0},"mode":"idle",)"
        R"("control_domain":"undefined","control_mode":"idle","transform":{},)"
        R"("transform_velocity":{}},"status":{"calibrated":false,"in_use":false,)"
        R"("power_supply":false,"ready":false,"started":false}})";
    const std::string grip_state =
        R"("state":{"button":true,"hall":0,"orientation":{"w":0,"x":0,"y":0,"z":0},)"
        R"("transform":{},"transform_velocity":{}},"status":{"error":0,"ready":false}})";
    const std::string wireless_state =
        R"("state":{"battery_voltage":0,"battery_level":0,"buttons":{"a":true,"b":true,)"
        R"("c":true},"hall":0,"orientation":{"w":0,"x":0,"y":0,"z":0},"transform":{},)"
        R"("transform_velocity":{}},"status":{"connected":false,"awake":false,"ready":false}})";
    EXPECT_EQ(text(*s, snap, options()),
              R"({"session_id":9,"session":{"session_id":9,"config":{"profile":{"name":)"
              R"("default"},"started_time":"T"}},"torvik3":[)" +
                  arm_text + arm_state +
                  R"(],"sarn_grip":[{"device_id":"4660","config":{"port":"","type":)"
                  R"("sarn_grip","preset":"defaults","basis":{"permutation":"XYZ"},)"
                  R"("mount":{}},)" +
                  grip_state +
                  R"(],"wireless_sarn_grip":[{"device_id":"513","config":{"port":"",)"
                  R"("type":"wireless_sarn_grip","sub_type":"stylus","major_version":0,)"
                  R"("minor_version":0,"hardware_version":0,"streaming_mode":"USB",)"
                  R"("preset":"defaults","basis":{"permutation":"XYZ"},"mount":{}},)" +
                  wireless_state + R"(],"custom_sarn_grip":[]})");
    EXPECT_EQ(streaming(*s, snap, options()),
              R"({"session_id":9,"session":{"session_id":9},"torvik3":[{"device_id":"00B2",)" +
                  arm_state + R"(],"sarn_grip":[{"device_id":"4660",)" + grip_state +
                  R"(],"wireless_sarn_grip":[{"device_id":"513",)" + wireless_state +
                  R"(],"custom_sarn_grip":[]})");
}

TEST_F(SessionOverlay, DevicesTheSessionHasNotRegisteredAreLeftOutAndLoggedAtALimitedRate) {
    const auto s = make(9);
    devices::devices_snapshot snap;
    snap.torvik3_states["0A1F"] = arm("0A1F", device_type::pellan);
    snap.sarn_grip_states["4660"] = grip("4660");
    snap.wireless_sarn_grip_states["513"] = wireless("513");
    const std::string arm_first =
        "[session #9][torvik3 #0A1F] not registered in session yet, omitted from replies";
    const auto arm_again = [](int n) {
        return "[session #9][torvik3 #0A1F] still not registered in session after 10s, omitted "
               "from replies (x" + std::to_string(n) + " in 10s)";
    };
    // Each WARNING counts the replies that omitted the device since the last
    // line, this one included.
    struct reply {
        std::uint64_t at_ms;  // after the first
        std::size_t debug, x3, x1;
    };
    const reply replies[] = {
        {0, 1, 0, 0},      {4'000, 1, 0, 0},  {9'999, 1, 0, 0},  {10'000, 1, 1, 0},
        {15'000, 1, 1, 0}, {19'999, 1, 1, 0}, {20'000, 1, 2, 0}, {45'000, 1, 2, 1},
    };
    const auto start = g_now_ms.load();
    for (const auto& r : replies) {
        SCOPED_TRACE(r.at_ms);
        g_now_ms = start + r.at_ms;
        EXPECT_EQ(text(*s, snap, options()),
                  R"({"session_id":9,"session":{"session_id":9,"config":{"profile":{"name":)"
                  R"("default"},"started_time":"T"}},"torvik3":[],"sarn_grip":[],)"
                  R"("wireless_sarn_grip":[],"custom_sarn_grip":[]})");
        EXPECT_EQ(lines(severity::DEBUG, arm_first), r.debug);
        EXPECT_EQ(lines(severity::WARNING, arm_again(3)), r.x3);
        EXPECT_EQ(lines(severity::WARNING, arm_again(1)), r.x1);
    }
    std::size_t arm_lines = 0;
    for (const auto& rec : log.records()) arm_lines += rec.message.find("#0A1F]") != std::string::npos;
    EXPECT_EQ(arm_lines, 4u);
    EXPECT_EQ(lines(severity::DEBUG, "[session #9][sarn_grip #4660] not registered in session "
                                     "yet, omitted from replies"),
              1u);
    EXPECT_EQ(lines(severity::DEBUG, "[session #9][wireless_sarn_grip #513] not registered in "
                                     "session yet, omitted from replies"),
              1u);
    EXPECT_EQ(lines(severity::WARNING, "[session #9][wireless_sarn_grip #513] still not "
                                       "registered in session after 10s, omitted from replies "
                                       "(x3 in 10s)"),
              2u);
}

TEST_F(SessionOverlay, OneSessionsMissDoesNotHideTheDeviceFromAnother) {
    const auto seeing = make(1);
    const auto blind = make(2);
    add_arm(*seeing, "0A1F");
    devices::devices_snapshot snap;
    snap.torvik3_states["0A1F"] = arm("0A1F");
    EXPECT_NE(text(*seeing, snap, options()).find(R"("torvik3":[{"device_id":"0A1F")"),
              std::string::npos);
    EXPECT_NE(text(*blind, snap, options()).find(R"("torvik3":[])"), std::string::npos);

    ser::devices::v3_0::all v3_0;
    ser::devices::to_serializable(snap, v3_0);
    rec::to_serializable(*blind, v3_0);
    EXPECT_TRUE(v3_0.torvik3.empty());
    EXPECT_EQ(v3_0.session_id, 2u);
}

TEST_F(SessionOverlay, AnEmptiedCustomListGoesOnlyInTheGroupedLayout) {
    const auto s = make(4);
    devices::devices_snapshot snap;
    snap.wireless_sarn_grip_states["77"] = wireless("77", subtype::prototype);
    auto grouped = options(false, true);
    grouped.sarn_grip.legacy_mode = false;
    grouped.sarn_grip.explicit_custom = true;
    const auto grouped_text = text(*s, snap, grouped);
    EXPECT_EQ(grouped_text.find("custom_sarn_grip"), std::string::npos) << grouped_text;
    EXPECT_NE(text(*s, snap, options()).find(R"("custom_sarn_grip":[])"), std::string::npos);
    EXPECT_NE(streaming(*s, snap, options()).find(R"("custom_sarn_grip":[])"), std::string::npos);
    EXPECT_EQ(streaming(*s, snap, grouped).find("custom_sarn_grip"), std::string::npos);
}

TEST_F(SessionOverlay, ArmMembersFollowThePreviewAndShapeKnobs) {
    const auto s = make(3);
    add_arm(*s, "00B2");
    devices::devices_snapshot snap;
    snap.torvik3_states["00B2"] = arm("00B2");
    auto nested = options(true);
    nested.transform.nested_shape = true;
    auto device_scope = options(true);
    device_scope.mount.scope = ser::mount_scope::device;
    auto device_scope_off = options();
    device_scope_off.mount.scope = ser::mount_scope::device;
    auto nested_off = options();
    nested_off.transform.nested_shape = true;
    struct knob_case {
        const char* name;
        ser::serial_options o;
        const char* mount;
        const char* filters;
        const char* body_orientation;  // the config's
        const char* workspace;         // the state's members after "control_mode"
    };
    const char* gate = R"({"force_gate":{"gain":0.3},"damping":{"scalar":-1}})";
    const std::string scaled = std::string(gate).substr(0, std::strlen(gate) - 1) +
                               R"(,"force_scale":{"gain":1}})";
    const char* flat = R"("control_mode":"idle","transform":{},"transform_velocity":{}})";
    const knob_case cases[] = {
        {"preview off", options(), "{}", gate, "<absent>", flat},
        {"nested shape needs preview", nested_off, "{}", gate, "<absent>", flat},
        {"preview", options(true), R"({"scope":"session"})", scaled.c_str(), "{}", flat},
        {"preview, nested", nested, R"({"transform":{},"scope":"session"})", scaled.c_str(), "{}",
         R"("control_mode":"idle","workspace":{"transform":{},"transform_velocity":{}}})"},
        {"preview, device scope", device_scope, R"({"scope":"device"})", scaled.c_str(), "{}",
         flat},
        {"device scope without preview", device_scope_off, "{}", gate, "<absent>", flat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = text(*s, snap, c.o);
        const auto arm_text = t.substr(t.find("\"torvik3\":"));
        const auto config = member(arm_text, "config");
        const auto state = member(arm_text, "state");
        EXPECT_EQ(member(config, "mount"), c.mount);
        EXPECT_EQ(member(config, "filters"), c.filters);
        EXPECT_EQ(member(config, "body_orientation"), c.body_orientation);
        EXPECT_EQ(state.substr(state.find("\"control_mode\"")), c.workspace);
    }
}

TEST_F(SessionOverlay, TheSessionsInputMaskHidesTheButtonsItTook) {
    const auto s = make(5);
    add_grip(*s, "4660", device_type::sarn_grip)->input_mask = 8;
    add_grip(*s, "513", device_type::wireless_sarn_grip)->input_mask = 3;
    add_grip(*s, "600", device_type::wireless_sarn_grip)->input_mask = 3;
    add_grip(*s, "601", device_type::wireless_sarn_grip)->input_mask = 5;
    devices::devices_snapshot snap;
    snap.sarn_grip_states["4660"] = grip("4660");
    snap.wireless_sarn_grip_states["513"] = wireless("513");
    snap.wireless_sarn_grip_states["600"] = wireless("600", subtype::tamo);
    snap.wireless_sarn_grip_states["601"] = wireless("601", subtype::ossery);
    auto handles = options(false, true);
    handles.sarn_grip.extended_data.custom_fields = true;
    const auto t = text(*s, snap, handles);
    EXPECT_EQ(member(t, "button"), "false");
    const auto wireless_list = member(t, "wireless_sarn_grip");
    const auto tamo_at = wireless_list.find(R"("device_id":"600")");
    const auto ossery_at = wireless_list.find(R"("device_id":"601")");
    ASSERT_NE(tamo_at, std::string::npos);
    ASSERT_NE(ossery_at, std::string::npos);
    EXPECT_EQ(member(wireless_list, "buttons"), R"({"a":false,"b":false,"c":true})");
    // The Tamo's buttons come from its extension byte, unmasked.
    EXPECT_EQ(member(wireless_list.substr(tamo_at), "buttons"),
              R"({"down":true,"up":true,"right":true,"left":true})");
    EXPECT_EQ(member(wireless_list.substr(ossery_at), "buttons"),
              R"({"a":false,"b":true,"c":false,"d":true,"e":false,"f":false})");
    EXPECT_EQ(member(streaming(*s, snap, handles), "button"), "false");
}

TEST_F(SessionOverlay, AGripsMountIsItsSessionMountsRotationAlone) {
    const auto s = make(6);
    auto view = add_grip(*s, "4660", device_type::sarn_grip);
    core::transform mount;
    mount.position = {0.5f, 0.f, 0.f};
    mount.rotation = glm::quat(0.f, 0.f, 0.f, 1.f);  // half a turn about z
    mount.scale = glm::vec3(2.f);
    ASSERT_TRUE(view->set_mount_transform(mount, space::mount, config_scope::session, false));
    devices::devices_snapshot snap;
    snap.sarn_grip_states["4660"] = grip("4660");
    auto all_components = options();
    all_components.transform.all_components = true;
    const auto config_of = [&](const ser::serial_options& o) {
        const auto t = text(*s, snap, o);
        return member(t.substr(t.find("\"sarn_grip\":")), "config");
    };
    EXPECT_EQ(member(config_of(options()), "mount"), R"({"rotation":{"w":0,"x":0,"y":0,"z":1}})");
    EXPECT_EQ(member(config_of(all_components), "mount"),
              R"({"position":{"x":0,"y":0,"z":0},"rotation":{"w":0,"x":0,"y":0,"z":1},)"
              R"("scale":{"x":1,"y":1,"z":1}})");
    EXPECT_EQ(member(config_of(options()), "preset"), R"("custom")");
}

TEST_F(SessionOverlay, AnArmsMountPivotIsWrittenWithTheExperimentalSwitch) {
    const auto s = make(7);
    auto view = add_arm(*s, "00B2");
    ASSERT_TRUE(view->set_mount_pivot({0.f, 0.25f, 0.f}, space::application));
    devices::devices_snapshot snap;
    snap.torvik3_states["00B2"] = arm("00B2");
    const auto mount_of = [&](const ser::serial_options& o) {
        const auto t = text(*s, snap, o);
        return member(member(t.substr(t.find("\"torvik3\":")), "config"), "mount");
    };
    EXPECT_EQ(mount_of(options(false, true)), R"({"pivot":{"position":{"x":0,"y":0.25,"z":0}}})");
    EXPECT_EQ(mount_of(options()), "{}");
}

TEST_F(SessionOverlay, PluginMembersFollowEachSectionsOwnAndStreamingCarriesNoConfig) {
    device_plugin p;
    service::command_processor::add_serialization_plugin(&p);
    added.push_back(&p);
    const auto s = make(8);
    add_arm(*s, "00B2");
    add_grip(*s, "513", device_type::wireless_sarn_grip);
    devices::devices_snapshot snap;
    snap.torvik3_states["00B2"] = arm("00B2");
    snap.wireless_sarn_grip_states["513"] = wireless("513");
    const auto t = text(*s, snap, options());
    const auto arm_text = member(t, "torvik3");
    EXPECT_NE(member(arm_text, "state").find(R"("transform_velocity":{},"a_extra":1})"),
              std::string::npos);
    EXPECT_NE(member(arm_text, "config").find(R"("damping":{"scalar":-1}},"z":"c"})"),
              std::string::npos);
    EXPECT_EQ(p.calls, (std::vector<std::string>{"full 00B2 torvik", "full 513 sarn_grip"}));

    p.calls.clear();
    const auto st = streaming(*s, snap, options());
    EXPECT_EQ(p.calls, (std::vector<std::string>{"streaming 00B2 torvik", "streaming 513 sarn_grip"}));
    EXPECT_EQ(st.find("config"), std::string::npos);
    EXPECT_NE(st.find(R"("ready":false,"s":2})"), std::string::npos) << st;
    EXPECT_EQ(member(member(st, "torvik3"), "cursor_position"), R"({"x":0,"y":0,"z":0})");
}

TEST_F(SessionOverlay, Version30ReplyHasTheViewsCursorsAndItsSessionRecord) {
    const auto s = make(2);
    add_arm(*s, "00B2");
    add_grip(*s, "4660", device_type::sarn_grip);
    devices::devices_snapshot snap;
    snap.torvik3_states["00B2"] = arm("00B2");
    snap.torvik3_states["0A1F"] = arm("0A1F");
    snap.sarn_grip_states["4660"] = grip("4660");
    snap.wireless_sarn_grip_states["513"] = wireless("513");
    std::string full;
    std::string streamed;
    rec::serialize_full_snapshot(ser::version::v3_0, snap, *s, full, std::nullopt, std::nullopt);
    rec::serialize_streaming_snapshot(ser::version::v3_0, snap, *s, streamed,
                                      rec::serialization_trace{1, 2}, options(true, true));
    EXPECT_EQ(full, streamed);
    EXPECT_EQ(full.rfind(R"({"session_id":2,"session":{"session_id":2,"config":{"profile":)", 0), 0u);
    EXPECT_NE(full.find(R"("torvik_configs":[{"device_id":"00B2","device_type":"torvik3x",)"
                        R"("handedness":"right","workspace":{}}],"grip_configs":[{"device_id":)"
                        R"("4660","device_type":"sarn_grip","workspace":{}}]},"torvik3":{"00B2":)"),
              std::string::npos)
        << full;
    // The arm's cursor is the view's (no device behind it: zeros), its body
    // orientation the device's own.
    EXPECT_EQ(member(full, "cursor_position"), R"({"x":0,"y":0,"z":0})");
    EXPECT_EQ(member(full, "orientation"), R"({"x":0,"y":0,"z":0,"w":0})");
    EXPECT_EQ(full.find("0A1F"), std::string::npos);
    EXPECT_NE(full.find(R"("wireless_sarn_grip":{}})"), std::string::npos);
}

TEST_F(SessionOverlay, Version31ReplyCarriesTheTraceOnlyWithPreview) {
    const auto s = make(3);
    devices::devices_snapshot snap;
    std::string out;
    rec::serialize_streaming_snapshot(ser::version::v3_1, snap, *s, out,
                                      rec::serialization_trace{7, 123}, options(true));
    EXPECT_EQ(out, R"({"session_id":3,"session":{"session_id":3,"state":{)"
                   R"("serialize_timestamp_us":123,"serialize_seq":7}},"torvik3":[],)"
                   R"("sarn_grip":[],"wireless_sarn_grip":[],"custom_sarn_grip":[]})");
    rec::serialize_streaming_snapshot(ser::version::v3_1, snap, *s, out,
                                      rec::serialization_trace{8, 124}, options());
    EXPECT_EQ(out, R"({"session_id":3,"session":{"session_id":3},"torvik3":[],)"
                   R"("sarn_grip":[],"wireless_sarn_grip":[],"custom_sarn_grip":[]})");
    rec::serialize_full_snapshot(ser::version::v3_1, snap, *s, out,
                                 rec::serialization_trace{9, 125}, options(true));
    EXPECT_NE(out.find(R"("version":"3.5.9"},"state":{"serialize_timestamp_us":125,)"
                       R"("serialize_seq":9}},"torvik3":[])"),
              std::string::npos)
        << out;
}

}  // namespace
