#include "service/service_json.hpp"
#include "service/json_text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace sj = device_manager::service_json;

namespace {

std::string event_text(std::string_view frame) {
    auto e = sj::read_event(frame);
    if (!e) return "error: " + e.error();
    std::string out;
    sj::write_event(out, *e);
    return out;
}

template <class R>
std::string round_trip(std::string_view text) {
    auto r = sj::read_text<R>(text);
    if (!r) return "error: " + r.error();
    return sj::to_text(*r);
}

struct FailCase {
    std::string_view text;
    std::string_view names;  // a part of the error
};

}  // namespace

TEST(ServiceEvent, ServiceStateChangeExampleRoundTripsByteForByte) {
    constexpr std::string_view frame =
        R"({"name":"device-state-changed","category":"device","level":"notice","data":{"device_family":"torvik","device_id":"1234","state_channel":"fsm_state","current_state":"idle","previous_state":"home","b0":64,"b1":72},"message":"Device idle"})";
    EXPECT_EQ(event_text(frame), frame);
}

TEST(ServiceEvent, WritesTagFirstFieldsInOrderAndMessageByMember) {
    struct Case {
        std::string_view frame, written;
    } cases[] = {
        {R"({"data":{"device_id":"a","device_family":"sarn_grip","x":[1,{}]},"level":"info","ts":5,"category":"device","name":"device-connected","message":"skipped"})",
         R"({"name":"device-connected","category":"device","level":"info","data":{"device_family":"sarn_grip","device_id":"a"}})"},
        {R"({"name":"command-deprecated","category":"session","level":"warning","data":{"command":"old"}})",
         R"({"name":"command-deprecated","category":"session","level":"warning","data":{"command":"old"}})"},
        {R"({"name":"command-deprecated","category":"session","level":"warning","data":{"command":"old"},"message":null})",
         R"({"name":"command-deprecated","category":"session","level":"warning","data":{"command":"old"}})"},
        {R"({"name":"command-deprecated","message":"use new","category":"session","level":"warning","data":{"command":"old"}})",
         R"({"name":"command-deprecated","category":"session","level":"warning","data":{"command":"old"},"message":"use new"})"},
        {R"({"name":"system-rate-report","category":"system","level":"info","data":{"z":1,"a":[1.5,-2,18446744073709551615]}})",
         R"({"name":"system-rate-report","category":"system","level":"info","data":{"a":[1.5,-2,18446744073709551615],"z":1},"message":""})"},
        {R"({"name":"device-protocol-deprecated","category":"device","level":"notice","data":null})",
         R"({"name":"device-protocol-deprecated","category":"device","level":"notice","data":null})"},
        {R"({"name":"device-safety-triggered","category":"device","level":"fatal","data":{"device_family":"torvik","device_id":"1","safety_type":"fold"},"message":"m"})",
         R"({"name":"device-safety-triggered","category":"device","level":"fatal","data":{"device_family":"torvik","device_id":"1","channel":"fold","current_stage":"","previous_stage":"","current_tier":null,"previous_tier":null,"b0":null,"b1":null,"reason":null},"message":"m"})"},
        {R"({"name":"session-started","category":"feature","level":"panic","data":{"session_id":"3","profile":"p"}})",
         R"({"name":"session-started","category":"feature","level":"panic","data":{"session_id":"3","profile":"p","name":null}})"},
        {"{\"name\":\"session-command-dropped\",\"category\":\"session\",\"level\":\"error\",\"data\":{\"session_id\":\"9\",\"command\":\"cross-session-unknown-target\",\"drop_count\":4294967295},\"message\":\"x\"} \n\t",
         R"({"name":"session-command-dropped","category":"session","level":"error","data":{"session_id":"9","command":"cross-session-unknown-target","drop_count":4294967295},"message":"x"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_text(c.frame), c.written) << c.frame;
}

TEST(ServiceEvent, RefusesBadFramesNamingTheFault) {
    const FailCase cases[] = {
        {R"({"category":"device","level":"info","data":{}})", "missing field `name`"},
        {R"({"name":"device-sleep","name":"device-sleep","category":"device","level":"info","data":{}})", "duplicate field `name`"},
        {R"({"name":3})", "expected a string"},
        {R"({"name":null})", "expected a string"},
        {R"({"name":"Device-sleep"})", "unknown variant `Device-sleep`"},
        {R"({"name":"device-slee"})", "unknown variant"},
        {R"({"name":"device-sleep","category":"device","level":"info"})", "missing field `data`"},
        {R"({"name":"device-sleep","data":{"device_family":"torvik","device_id":"1"}})", "missing field `category`"},
        {R"({"name":"device-sleep","category":"device","level":"Info","data":{}})", "unknown variant `Info`"},
        {R"({"name":"device-sleep","category":"device","level":"debug","data":{}})", "unknown variant `debug`"},
        {R"({"name":"device-sleep","category":"device","level":1,"data":{}})", "expected a string"},
        {R"({"name":"device-sleep","category":"System","level":"info","data":{}})", "unknown variant `System`"},
        {R"({"name":"device-state-changed","category":"device","level":"info","data":{"device_family":"torvik","device_id":"1","state_channel":"s","current_state":"a","previous_state":"b"},"message":null})", "expected a string"},
        {R"({"name":"device-safety-triggered","category":"device","level":"info","data":{"device_family":"torvik","device_id":"1","channel":"c"}})", "missing field `message`"},
        {R"({"name":"session-command-dropped","category":"device","level":"info","data":{"session_id":"1","command":"c","drop_count":1}})", "missing field `message`"},
        {R"({"name":"system-rate-report","category":"system","level":"info","data":1,"data":2})", "duplicate field `data`"},
        {R"({"name":"system-rate-report","category":"system","level":"info","data":1} x)", "parse error"},
        {R"([1])", "expected an object"},
        {"", "parse error"},
    };
    for (const auto& c : cases) {
        const auto e = sj::read_event(c.text);
        ASSERT_FALSE(e) << c.text;
        EXPECT_NE(e.error().find(c.names), std::string::npos) << c.text << " gave " << e.error();
    }
}

TEST(ServiceEvent, UnknownKeysAreSkippedEvenWhenRepeated) {
    EXPECT_EQ(event_text(R"({"t":1,"name":"device-sleep","t":[2],"category":"device","level":"info","data":{"device_family":"torvik","device_id":"1"}})"),
              R"({"name":"device-sleep","category":"device","level":"info","data":{"device_family":"torvik","device_id":"1"}})");
}

TEST(ServiceEvent, RefusesNestingDeeperThan256) {
    auto deep = [](int n) {
        std::string s = R"({"name":"system-rate-report","category":"system","level":"info","data":)";
        s += std::string(n, '[') + std::string(n, ']') + "}";
        return s;
    };
    EXPECT_TRUE(sj::read_event(deep(255)));
    const auto e = sj::read_event(deep(300));
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find("256"), std::string::npos);
}

TEST(DeviceSafetyData, ServicePayloadReadsWithEmptyStagesAndNormalizes) {
    const auto r = sj::read_text<sj::DeviceSafetyData>(
        R"({"device_family":"torvik","device_id":"1234","safety_channel":"power_supply","current_tier":"warning","previous_tier":"none","b0":112,"b1":0})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->channel, "power_supply");
    EXPECT_EQ(r->current_stage, "");
    EXPECT_FALSE(r->reason);
    const auto n = r->normalized();
    EXPECT_EQ(n.current_stage, "warning");
    EXPECT_EQ(n.previous_stage, "normal");
    const auto text = sj::to_text(*r);
    EXPECT_EQ(text,
              R"({"device_family":"torvik","device_id":"1234","channel":"power_supply","current_stage":"","previous_stage":"","current_tier":"warning","previous_tier":"none","b0":112,"b1":0,"reason":null})");
}

TEST(DeviceSafetyData, NormalizedReplacesBothStagesOnlyWhenBothTiersAreKnown) {
    struct Case {
        std::string cur_stage, prev_stage;
        std::optional<std::string> cur_tier, prev_tier;
        std::string want_cur, want_prev;
    } cases[] = {
        {"hard", "", "notice", "none", "normal", "normal"},
        {"", "", "warning", "info", "warning", "guard"},
        {"a", "b", "error", "panic", "a", "b"},
        {"", "", std::nullopt, "info", "", ""},
        {"", "", "", "critical", "", "critical"},
        {"", "", "fatal", "Warning", "fatal", "Warning"},
    };
    for (const auto& c : cases) {
        sj::DeviceSafetyData d;
        d.current_stage = c.cur_stage;
        d.previous_stage = c.prev_stage;
        d.current_tier = c.cur_tier;
        d.previous_tier = c.prev_tier;
        const auto n = d.normalized();
        EXPECT_EQ(n.current_stage, c.want_cur);
        EXPECT_EQ(n.previous_stage, c.want_prev);
    }
}

TEST(DeviceEventPayloads, FieldRules) {
    using namespace sj;
    const FailCase safety_fail[] = {
        {R"({"device_family":"torvik","device_id":"1","channel":"a","safety_channel":"b"})", "duplicate field `channel`"},
        {R"({"device_family":"torvik","device_id":"1","safety_type":"a","channel":"b"})", "duplicate field `channel`"},
        {R"({"device_family":"torvik","device_id":"1","channel":"a","b0":256})", "b0"},
    };
    for (const auto& c : safety_fail) {
        const auto r = read_text<DeviceSafetyData>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.names), std::string::npos) << r.error();
    }
    const auto null_b0 = read_text<DeviceSafetyData>(R"({"device_family":"torvik","device_id":"1","channel":"a","b0":null})");
    ASSERT_TRUE(null_b0);
    EXPECT_FALSE(null_b0->b0);

    const auto state = read_text<DeviceStateChangedData>(
        R"({"device_family":"torvik","device_id":"1","state_channel":"s","current_state":"a","previous_state":"b"})");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->b0, 0);
    for (auto bad : {"null", "256", "-1", "1.0"}) {
        const std::string t = std::string(R"({"device_family":"torvik","device_id":"1","data_type":"d","b0":)") + bad + "}";
        EXPECT_FALSE(read_text<DeviceDataNotificationData>(t)) << t;
    }

    const auto battery = read_text<DeviceBatteryData>(
        R"({"device_family":"sarn_grip","device_id":"g","percentage":0.5,"voltage":3.7,"threshold":-5})");
    ASSERT_TRUE(battery);
    EXPECT_FLOAT_EQ(battery->percent(), 50.0f);
    EXPECT_EQ(to_text(*battery), R"({"device_family":"sarn_grip","device_id":"g","percentage":0.5,"voltage":3.7,"threshold":-5})");
    EXPECT_FALSE(read_text<DeviceBatteryData>(R"({"device_family":"torvik","device_id":"g","percentage":1,"voltage":1,"threshold":20.5})"));
    const auto no_voltage = read_text<DeviceBatteryData>(R"({"device_family":"torvik","device_id":"g","percentage":1,"threshold":1})");
    ASSERT_FALSE(no_voltage);
    EXPECT_NE(no_voltage.error().find("`voltage`"), std::string::npos);
    DeviceBatteryData nan_battery;
    nan_battery.percentage = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(to_text(nan_battery).find(R"("percentage":null)"), std::string::npos);

    EXPECT_TRUE(read_text<DeviceConnectionLoopData>(R"({"port":"p","attempts":4294967295,"window_ms":0,"device_family":"torvik","device_id":"1"})"));
    EXPECT_FALSE(read_text<DeviceConnectionLoopData>(R"({"port":"p","attempts":4294967296,"window_ms":0,"device_family":"torvik","device_id":"1"})"));
    EXPECT_EQ(round_trip<DeviceConnectionLoopData>(R"({"device_id":"1","device_family":"torvik","window_ms":5,"attempts":3,"port":"p"})"),
              R"({"port":"p","attempts":3,"window_ms":5,"device_family":"torvik","device_id":"1"})");
    for (auto fam : {R"("none")", R"("Torvik")", "1"})
        EXPECT_FALSE(read_text<DeviceEventData>(std::string(R"({"device_id":"1","device_family":)") + fam + "}")) << fam;
}

TEST(DeviceEventPayloads, FloatsBeyondTheirRangeAndShortestForm) {
    using namespace sj;
    const auto huge = read_text<DeviceBatteryData>(
        R"({"device_family":"torvik","device_id":"g","percentage":1e300,"voltage":-1e300,"threshold":0})");
    ASSERT_TRUE(huge);
    EXPECT_TRUE(std::isinf(huge->percentage));
    EXPECT_TRUE(std::isinf(huge->voltage) && huge->voltage < 0);
    const auto fine = read_text<DeviceBatteryData>(
        R"({"device_family":"torvik","device_id":"g","percentage":0.2,"voltage":3.4028235e38,"threshold":0})");
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->voltage, std::numeric_limits<float>::max());
    EXPECT_NE(to_text(*fine).find(R"("percentage":0.2,)"), std::string::npos);
}

TEST(DeviceEventPayloads, JsonValueWriterSortsKeys) {
    sj::DeviceStateChangedData d{sj::DeviceFamily::Torvik, "1", "fsm_state", "idle", "home", 64, 72};
    EXPECT_EQ(sj::to_value(d).dump(),
              R"({"b0":64,"b1":72,"current_state":"idle","device_family":"torvik","device_id":"1","previous_state":"home","state_channel":"fsm_state"})");
}

TEST(DeviceEventPayloads, WritersReplaceBytesThatAreNotUtf8) {
    sj::DeviceEventData d{sj::DeviceFamily::Torvik, std::string("a\xff\"\x01", 4)};
    EXPECT_EQ(sj::to_text(d), "{\"device_family\":\"torvik\",\"device_id\":\"a\xEF\xBF\xBD\\\"\\u0001\"}");
}

TEST(SessionPayloads, FieldRules) {
    using namespace sj;
    EXPECT_EQ(round_trip<SessionData>(R"({"profile":"p","x":{"y":[1]},"session_id":"1"})"), R"({"session_id":"1","profile":"p","name":null})");
    EXPECT_EQ(round_trip<SessionData>(R"({"session_id":"1","profile":"p","name":null})"), R"({"session_id":"1","profile":"p","name":null})");
    const FailCase cases[] = {
        {R"({"session_id":3,"profile":"p"})", "expected a string"},
        {R"({"session_id":"1","profile":"p","name":5})", "expected a string"},
        {R"({"session_id":"1","profile":"p","profile":"p"})", "duplicate field `profile`"},
        {R"({"Session_id":"1","profile":"p"})", "missing field `session_id`"},
    };
    for (const auto& c : cases) {
        const auto r = read_text<SessionData>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.names), std::string::npos) << r.error();
    }
    const auto no_scope = read_text<SessionUpdatedData>(R"({"session_id":"1","profile":"p"})");
    EXPECT_NE(no_scope.error().find("`scope`"), std::string::npos);
    const auto neither = read_text<SessionUpdatedData>(R"({"session_id":"1"})");
    EXPECT_NE(neither.error().find("`profile`"), std::string::npos);
    for (auto [count, ok] : {std::pair{"0", true}, {"4294967295", true}, {"4294967296", false}, {"-1", false}, {"1.5", false}, {"1e2", false}})
        EXPECT_EQ(bool(read_text<SessionCommandDroppedData>(std::string(R"({"session_id":"","command":"","drop_count":)") + count + "}")), ok) << count;
}

TEST(DeviceList, ReadsWholeOrNothing) {
    using namespace sj;
    const auto minimal = read_device_list(R"({"torvik3":[],"wireless_sarn_grip":[]})" "\n");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_TRUE(minimal->sarn_grip.is_null());
    EXPECT_TRUE(minimal->custom_sarn_grip.empty());

    const FailCase cases[] = {
        {R"({"wireless_sarn_grip":[]})", "missing field `torvik3`"},
        {R"({"torvik3":[]})", "missing field `wireless_sarn_grip`"},
        {R"({})", "missing field `torvik3`"},
        {R"({"torvik3":null,"wireless_sarn_grip":[]})", "expected an array"},
        {R"({"torvik3":[],"wireless_sarn_grip":[],"custom_sarn_grip":null})", "expected an array"},
        {R"({"torvik3":[{"device_id":12}],"wireless_sarn_grip":[]})", "expected a string"},
        {R"({"torvik3":[{"device_id":"a","config":{"type":"t","device_type":"t"}}],"wireless_sarn_grip":[]})", "duplicate field `device_type`"},
        {R"({"torvik3":[{"device_id":"a","config":{"device_info":{"firmware_version":1,"minor_version":1,"major_version":1,"id":"i","device_type":1,"uuid":"u"}}}],"wireless_sarn_grip":[]})", "duplicate field `minor_version`"},
        {R"({"torvik3":[{"device_id":"a","config":{"device_info":{"minor_version":1,"major_version":1,"id":"i","device_type":1}}}],"wireless_sarn_grip":[]})", "missing field `uuid`"},
        {R"({"torvik3":[{"device_id":"a","config":{"gravity_compensation":{"enabled":"yes"}}}],"wireless_sarn_grip":[]})", "expected a boolean"},
        {R"({"torvik3":[{"device_id":"a","status":{"ready":true,"ready":true}}],"wireless_sarn_grip":[]})", "duplicate field `ready`"},
        {R"({"torvik3":[{"device_id":"a","status":{"calibrated":"true"}}],"wireless_sarn_grip":[]})", "expected a boolean"},
        {R"({"torvik3":[{"device_id":"a","state":{"body_orientation":{"w":1,"x":0,"y":0}}}],"wireless_sarn_grip":[]})", "missing field `z`"},
        {R"({"torvik3":[{"device_id":"a","state":{"cursor_position":{"x":"1"}}}],"wireless_sarn_grip":[]})", "expected a number"},
        {R"({"torvik3":[],"wireless_sarn_grip":[{"device_id":"g","state":{"hall":40000},"config":{}}]})", "hall"},
        {R"({"torvik3":[],"wireless_sarn_grip":[{"device_id":"g","state":null,"config":{}}]})", "expected an object"},
        {R"({"torvik3":[],"wireless_sarn_grip":[{"Device_id":"g","state":{},"config":{}}]})", "missing field `device_id`"},
        {R"({"torvik3":[],"wireless_sarn_grip":[],"custom_sarn_grip":[{"device_id":"c","state":{"extension_data":[1.0]},"config":{}}]})", "extension_data"},
        {R"({"torvik3":[],"wireless_sarn_grip":[]}{})", "parse error"},
    };
    for (const auto& c : cases) {
        const auto r = read_device_list(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.names), std::string::npos) << c.text << " gave " << r.error();
    }
}

TEST(DeviceList, ReadsTheServiceReply) {
    using namespace sj;
    const auto r = read_device_list(R"({
      "torvik3":[{"device_id":"a","config":{"type":"torvik3","handedness":"left","streaming_mode":1,
                   "device_info":{"firmware_version":7,"major_version":2,"id":"i","model":3,"uuid":"u"},
                   "gravity_compensation":{"scaling_factor":2}},
                  "state":{"body_orientation":{"w":null,"x":0,"y":0,"z":0},"angular_position":{"a0":10,"q":1},"fsm_state":"x"},
                  "status":{"calibrated":true}},
                 {"device_id":"b","config":null,"status":{"calibrated":null}}],
      "sarn_grip":{"any":[1]},
      "wireless_sarn_grip":[{"device_id":"g","state":{"battery_level":1,"orientation":{"w":1,"x":0,"y":0,"z":0,"euler":[]},"buttons":{"a":true}},"config":{"type":"tamo","major_version":0}}],
      "custom_sarn_grip":[{"device_id":"c","state":{"extension_data":[0,255]},"config":{}}],
      "extra":null})");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->torvik3.size(), 2u);
    const auto& a = r->torvik3[0];
    EXPECT_TRUE(a.calibrated());
    EXPECT_FALSE(r->torvik3[1].calibrated());
    EXPECT_EQ(a.config->device_type, "torvik3");
    EXPECT_EQ(a.config->device_info->minor_version, 7u);
    EXPECT_EQ(a.config->device_info->device_type, 3u);
    EXPECT_EQ(a.config->gravity_compensation->scaling_factor, 2.0);
    EXPECT_FALSE(a.state->body_orientation);  // a null member: orientation unknown
    EXPECT_EQ(a.state->angular_position->a0, 10.0);
    EXPECT_FALSE(a.state->angular_position->a1);
    EXPECT_EQ(r->sarn_grip.dump(), R"({"any":[1]})");
    const auto& g = r->wireless_sarn_grip[0];
    EXPECT_EQ(g.config.device_type, "tamo");
    EXPECT_EQ(g.state.battery_level, 1.0);
    EXPECT_TRUE(g.state.orientation);
    EXPECT_EQ(g.state.buttons->a, true);
    EXPECT_FALSE(g.state.buttons->b);
    EXPECT_EQ(r->custom_sarn_grip[0].state.extension_data, (std::vector<std::uint8_t>{0, 255}));
}

TEST(DeviceList, ResponseWriter) {
    sj::ResponseDevicelist empty;
    EXPECT_EQ(sj::to_text(empty), R"({"devices":[],"grips":[]})");
    sj::ResponseDevicelist one{{{"1", "Arm", "torvik3"}}, {{"g", "Grip", "Unknown"}}};
    EXPECT_EQ(sj::to_text(one), R"({"devices":[{"id":"1","name":"Arm","device_type":"torvik3"}],"grips":[{"id":"g","name":"Grip","device_type":"Unknown"}]})");
}

TEST(SessionDeviceSettings, ReadsFromValuesAndWritesBothWays) {
    using namespace sj;
    const auto empty = read_value<SessionDeviceSettings>(device_manager::ordered_json::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(to_text(*empty), "{}");
    EXPECT_EQ(to_value(*empty).dump(), "{}");

    const auto full = read_value<SessionDeviceSettings>(device_manager::ordered_json::parse(
        R"({"mount":{"position":null,"scale":{"x":1,"y":2,"z":3},"rotation":{"x":0,"y":0,"z":0,"w":1}},"damping":{"scalar":2},"Basis":{},"shared_workspace_transform":false,"preset":null})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_FALSE(full->basis);
    EXPECT_FALSE(full->preset);
    EXPECT_EQ(to_text(*full),
              R"({"mount":{"rotation":{"x":0,"y":0,"z":0,"w":1},"scale":{"x":1,"y":2,"z":3}},"damping":{"scalar":2},"shared_workspace_transform":false})");
    EXPECT_EQ(to_value(*full).dump(),
              R"({"damping":{"scalar":2.0},"mount":{"rotation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"scale":{"x":1.0,"y":2.0,"z":3.0}},"shared_workspace_transform":false})");

    const FailCase cases[] = {
        {R"(null)", "expected an object"},
        {R"("x")", "expected an object"},
        {R"({"preset":1})", "expected a string"},
        {R"({"shared_workspace_transform":"false"})", "expected a boolean"},
        {R"({"shared_workspace_transform":0})", "expected a boolean"},
        {R"({"mount":{"rotation":{"x":0,"y":0,"z":0}}})", "missing field `w`"},
        {R"({"mount":{"rotation":"r"}})", "expected an object"},
        {R"({"damping":{"scalar":"2"}})", "expected a number"},
        {R"({"damping":{"scalar":null}})", "expected a number"},
        {R"({"basis":{"permutation":1}})", "expected a string"},
        {R"({"mount":{"position":{"X":1,"y":2,"z":3}}})", "missing field `x`"},
    };
    for (const auto& c : cases) {
        const auto r = read_value<SessionDeviceSettings>(device_manager::ordered_json::parse(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.names), std::string::npos) << c.text << " gave " << r.error();
    }
}

TEST(SessionSettingsValues, NonFiniteWritesNullAndGainShapesAgree) {
    using namespace sj;
    Vec3 v{1, std::numeric_limits<double>::infinity(), std::nan("")};
    EXPECT_EQ(to_text(v), R"({"x":1,"y":null,"z":null})");
    EXPECT_FALSE(read_value<Vec3>(device_manager::ordered_json::parse(to_text(v))));
    const auto gate = read_value<ForceScaleSettings>(to_value(ForceGateSettings{2.5}));
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->gain, 2.5);
    EXPECT_EQ(to_value(Quat{}).dump(), R"({"w":1.0,"x":0.0,"y":0.0,"z":0.0})");
}

TEST(ServiceVersion, ReadsSixTextsAndCatalogueReleases) {
    using namespace sj;
    const auto v = read_text<ServiceVersion>(
        R"({"project_name":"s","project_version":"3.5.9","git_tag":"t","git_hash":"h","git_describe":"d","build_time":"b","branch":"main"})" "\n");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->project_version, "3.5.9");
    EXPECT_NE(read_text<ServiceVersion>(R"({"project_name":"s","project_version":"3","git_tag":"t","git_hash":"h","git_describe":"d"})").error().find("`build_time`"), std::string::npos);
    EXPECT_FALSE(read_text<ServiceVersion>(R"({"project_name":"s","project_version":null,"git_tag":"t","git_hash":"h","git_describe":"d","build_time":"b"})"));

    const auto cat = read_text<ApiResponse>(R"({"data":{"releases":[{"id":0,"version":"1-beta","date":"x"},{"id":4294967295,"version":"2"}]}})");
    ASSERT_TRUE(cat);
    const auto infos = release_infos(*cat);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1].version, "2");
    for (auto id : {"-1", "4294967296", "7.0", R"("7")"})
        EXPECT_FALSE(read_text<ApiResponse>(std::string(R"({"data":{"releases":[{"id":)") + id + R"(,"version":"1"}]}})")) << id;
    for (auto rel : {"", R"("releases":null)", R"("releases":{})"})
        EXPECT_FALSE(read_text<ApiResponse>(std::string(R"({"data":{)") + rel + "}}")) << rel;
    EXPECT_NE(read_text<ApiResponse>(R"({"data":{"releases":[]},"data":{"releases":[]}})").error().find("duplicate field `data`"), std::string::npos);
}

TEST(DebugText, NamesRecordAndFields) {
    sj::DeviceEventData d{sj::DeviceFamily::VaveRode, "g"};
    EXPECT_EQ(sj::debug_text(d), R"(DeviceEventData { device_family: VaveRode, device_id: "g" })");
}

// The hub's JSON values keep the members where the text put them; a repeated
// key keeps its first place and its last value, in narrow and wide objects alike.
TEST(JsonValues, KeepTheTextsMemberOrder) {
    std::string wide = "{", wide_want = "{";
    for (int k = 40; k > 0; --k) {
        const auto key = "\"k" + std::to_string(k) + "\":";
        wide += key + std::to_string(k) + ",";
        wide_want += key + (k == 20 ? std::string("0") : std::to_string(k)) + (k > 1 ? "," : "}");
    }
    wide += "\"k20\":0}";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":2}})", R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":2}})"},
        {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
        {wide, wide_want},
    };
    for (const auto& [text, want] : cases) {
        const auto v = device_manager::json::parse_value(text);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->dump(), want);
    }
    const auto sorted = device_manager::json::key_ordered(device_manager::ordered_json::parse(R"([{"b":1,"a":[{"d":1,"c":{"f":0,"e":0}}]},"x"])"));
    EXPECT_EQ(sorted.dump(), R"([{"a":[{"c":{"e":0,"f":0},"d":1}],"b":1},"x"])");
}
