// The wireless grip's rules driven through its listener operations on a grip
// whose client never opens a port, with the steady clock moved by hand.
#include "devices/wireless_sarn_grip.hpp"

#include <cmath>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/events/power_events.hpp"
#include "support/device_events.hpp"
#include "support/glm_expect.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"
#include "support/test_events.hpp"
#include "support/test_settings.hpp"

namespace {

using namespace korva;
using namespace std::chrono_literals;
using devices::wireless_sarn_grip;
using grip = wireless_sarn_grip;

// A raw quaternion word of a component in [-1, 1).
std::uint16_t word(float v) {
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32768.0f)));
}

float yaw_deg(const glm::quat& q) {
    return 2.0f * std::atan2(q.z, q.w) * 180.0f / 3.14159265f;
}

class WirelessGripRules : public ::testing::Test {
protected:
    WirelessGripRules() {
        g = std::make_shared<grip>("/dev/ttyGRIP", io, clock.clocks());
        g->add_listener(events);
        published();  // whatever earlier tests left on the bus
    }

    protocol::wireless_sarn_grip_status_fields fields(std::uint16_t id = 1234,
                                                      std::uint8_t battery = 200) {
        protocol::wireless_sarn_grip_status_fields f;
        f.handle_id = id;
        f.quaternion_w = word(1.0f - 1.0f / 32768.0f);
        f.battery = battery;
        return f;
    }
    void status(std::uint16_t id = 1234, std::uint8_t battery = 200) {
        protocol::wireless_sarn_grip_status_update_payload p;
        p.fields = fields(id, battery);
        g->on_status_update_received(p);
    }
    void status_q(float w, float x, float y, float z) {
        protocol::wireless_sarn_grip_status_update_payload p;
        p.fields = fields();
        p.fields.quaternion_w = word(w);
        p.fields.quaternion_x = word(x);
        p.fields.quaternion_y = word(y);
        p.fields.quaternion_z = word(z);
        g->on_status_update_received(p);
    }
    void handle_info(std::uint8_t code, std::uint16_t id = 1234, std::uint8_t major = 3,
                     std::uint8_t minor = 1) {
        protocol::wireless_sarn_grip_device_handle_info_payload p;
        p.handle_id = id;
        p.device_type = code;
        p.hardware_version = 4;
        p.firmware_major = major;
        p.firmware_minor = minor;
        g->on_handle_device_info_received(p);
    }
    void transceiver_info() {
        protocol::wireless_sarn_grip_device_transceiver_info_payload p;
        p.firmware_major = 2;
        p.firmware_minor = 5;
        g->on_transceiver_device_info_received(p);
    }
    void response(std::uint8_t code) {
        protocol::wireless_sarn_grip_error_payload p;
        p.status = code;
        g->on_handle_parameter_set_response(p);
    }
    // Ready, with the transceiver heard from: battery checks run.
    void make_ready(std::uint8_t battery = 200) {
        status(1234, battery);
        handle_info(0x01);
        transceiver_info();
    }
    std::size_t logged(const std::string& text) const { return capture.count(text); }
    // Names of the events published since the last call.
    std::vector<std::string> published() {
        service::events::event_bus::instance().dispatch_all();
        std::vector<std::string> names;
        for (const auto& e : bus_events.seen()) names.push_back(e.name);
        names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(_published));
        _published += names.size();
        return names;
    }
    std::string last_envelope() const { return bus_events.seen().back().envelope; }

    test::log_capture capture;
    test::manual_grip_clock clock;
    boost::asio::io_context io;  // never run: nothing is opened
    std::shared_ptr<test::device_events> events = std::make_shared<test::device_events>();
    std::shared_ptr<grip> g;
    test::event_capture bus_events{service::events::event_bus::instance()};

private:
    std::size_t _published = 0;
};

TEST_F(WirelessGripRules, IdFollowsStatusUntilClassifiedThenHandleInfo) {
    EXPECT_EQ(g->device_id(), "invalid_id");
    EXPECT_EQ(g->get_state().sub_type, grip::subtype::stylus);
    EXPECT_EQ(g->get_type(), devices::device_type::wireless_sarn_grip);
    for (auto [id, text] : {std::pair<std::uint16_t, const char*>{0, "0"},
                            {4660, "4660"},
                            {65535, "65535"}}) {
        status(id);
        EXPECT_EQ(g->device_id(), text);
    }
    EXPECT_EQ(logged("first status_update seen"), 1u);
    handle_info(0x01, 77);
    EXPECT_EQ(g->device_id(), "77");
    status(1234);
    EXPECT_EQ(g->device_id(), "77") << "a ready grip keeps the id of its handle info";
    EXPECT_EQ(events->seen(), (test::event_log::events{"ready wireless_sarn_grip 77"}));
}

TEST_F(WirelessGripRules, SubtypeTableAndOneReadyPerStart) {
    struct row {
        std::uint8_t code;
        grip::subtype sub;
        devices::device_type type;
        bool warns;
    };
    const row rows[] = {
        {0x13, grip::subtype::tamo, devices::device_type::custom_sarn_grip, false},
        {0x2A, grip::subtype::ossery, devices::device_type::custom_sarn_grip, false},
        {0x00, grip::subtype::prototype, devices::device_type::custom_sarn_grip, false},
        {0x01, grip::subtype::stylus, devices::device_type::wireless_sarn_grip, false},
        {0x05, grip::subtype::stylus, devices::device_type::wireless_sarn_grip, true},
        {0xFF, grip::subtype::stylus, devices::device_type::wireless_sarn_grip, true},
    };
    for (const auto& r : rows) {
        capture.clear();
        handle_info(r.code);
        EXPECT_EQ(g->get_state().sub_type, r.sub) << int{r.code};
        EXPECT_EQ(g->get_type(), r.type) << int{r.code};
        EXPECT_EQ(logged("unknown device_type"), r.warns ? 1u : 0u) << int{r.code};
    }
    EXPECT_EQ(events->count("ready"), 1u);
    EXPECT_EQ(events->seen().front(), "ready custom_sarn_grip 1234");
}

TEST_F(WirelessGripRules, StatusVariantsFillTheirFields) {
    status(1);
    handle_info(0x21);
    const std::uint8_t status_byte = 17 | (5 << 5);  // hall 17, buttons a and c
    auto base_fields = fields();
    base_fields.status = status_byte;
    base_fields.quaternion_w = word(0.5f);
    base_fields.quaternion_x = word(0.25f);
    base_fields.quaternion_y = word(-0.125f);
    base_fields.quaternion_z = word(0.75f);

    protocol::wireless_sarn_grip_extended_status_update_payload ext;
    ext.fields = base_fields;
    for (std::uint8_t i = 0; i < 12; ++i) ext.extension_data[i] = static_cast<std::uint8_t>(i + 1);
    g->on_status_update_received(ext);
    auto s = g->get_state();
    EXPECT_EQ(s.hall, 17);
    EXPECT_EQ(s.buttons, (grip::buttons_state{true, false, true}));
    EXPECT_TRUE(test::near(s.orientation, glm::quat(0.5f, -0.25f, 0.125f, 0.75f), 1e-6f));
    EXPECT_EQ(s.extension_data[11], 12);

    protocol::wireless_sarn_grip_v2_status_update_payload v2;
    v2.fields = base_fields;
    v2.acceleration_x = 0x4000;                          // +1.5 g
    v2.acceleration_y = static_cast<std::uint16_t>(-16384);  // -1.5 g
    v2.acceleration_z = 0x2000;                          // +0.75 g
    v2.angular_rate = 65535;
    g->on_status_update_received(v2);
    s = g->get_state();
    constexpr float g0 = 9.80665f;
    EXPECT_TRUE(test::near(s.acceleration, glm::vec3(-1.5f * g0, 1.5f * g0, 0.75f * g0), 1e-4f));
    EXPECT_EQ(s.angular_rate_dps, 65535.0f);
    EXPECT_EQ(s.extension_data[11], 12) << "v2 leaves the extension data alone";

    protocol::wireless_sarn_grip_v3_status_update_payload v3;
    v3.fields = base_fields;
    v3.extension_data = {9, 9, 9, 9, 9, 9, 9};
    v3.angular_rate = 3;
    g->on_status_update_received(v3);
    s = g->get_state();
    EXPECT_EQ(s.angular_rate_dps, 3.0f);
    const std::array<std::uint8_t, 12> v3_data{9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0};
    EXPECT_EQ(s.extension_data, v3_data);

    protocol::wireless_sarn_grip_status_update_payload base;
    base.fields = base_fields;
    g->on_status_update_received(base);
    EXPECT_EQ(g->get_state().extension_data, v3_data);
    EXPECT_EQ(g->get_state().angular_rate_dps, 3.0f) << "only v2 and v3 write the gyro rate";
}

TEST_F(WirelessGripRules, BatteryLevelsAndCharging) {
    struct row {
        std::uint8_t byte;
        float volts;
        float level;
    };
    for (const auto& r : {row{100, 3.5f, 0.0f}, row{250, 4.25f, 1.0f}, row{180, 3.9f, 0.5f},
                          row{0, 3.0f, 0.0f}}) {
        status(1, r.byte);
        const auto s = g->get_state();
        EXPECT_NEAR(s.battery_voltage, r.volts, 1e-5f) << int{r.byte};
        EXPECT_NEAR(s.battery_level, r.level, 1e-4f) << int{r.byte};
    }
    status(1, 180);
    status(1, 0xFF);
    auto s = g->get_state();
    EXPECT_TRUE(s.charging);
    EXPECT_NEAR(s.battery_level, 0.5f, 1e-4f) << "charging keeps the last measured level";
    for (int i = 1; i <= 4; ++i) {
        status(1, 180);
        EXPECT_TRUE(g->get_state().charging) << i;
    }
    status(1, 180);
    EXPECT_FALSE(g->get_state().charging);
}

TEST_F(WirelessGripRules, BatteryWarningsCrossThresholdsOncePerCheck) {
    // Nothing before the grip is ready or the transceiver has answered.
    status(1234, 110);  // 8 %
    clock.advance(5s);
    handle_info(0x01);
    status(1234, 110);
    EXPECT_EQ(logged("] battery"), 0u);
    transceiver_info();

    const auto check = [&](std::uint8_t byte) {
        clock.advance(5s);
        capture.clear();
        status(1234, byte);
    };
    check(150);  // 3.75 V: exactly 25 %
    EXPECT_EQ(logged("] battery"), 0u) << "a threshold is crossed strictly below";
    check(180);  // 50 %
    check(130);  // 8.3 %: critical, then low, in one check
    ASSERT_EQ(logged("] battery"), 2u);
    EXPECT_EQ(logged("] battery critical: 8.33"), 1u);
    EXPECT_EQ(logged("] battery low: 8.33"), 1u);
    EXPECT_EQ(published(), (std::vector<std::string>{"device-battery-critical", "device-battery-low"}));

    check(155);  // 29.2 %: above 10 + 5, not above 25 + 5
    check(130);
    EXPECT_EQ(logged("] battery critical"), 1u) << "the critical latch cleared";
    EXPECT_EQ(logged("] battery low"), 0u) << "the low latch held";
    check(158);  // 31.7 %: both latches clear
    check(144);  // 20 %
    EXPECT_EQ(logged("] battery low: 20"), 1u);
    EXPECT_EQ(logged("] battery critical"), 0u);

    // One check per 5000 ms, paced by the status updates.
    check(180);
    capture.clear();
    clock.advance(4999ms);
    status(1234, 144);
    EXPECT_EQ(logged("] battery"), 0u);
    clock.advance(1ms);
    status(1234, 144);
    EXPECT_EQ(logged("] battery low"), 1u);
}

TEST_F(WirelessGripRules, ExtremeThresholdsCompareWithoutWrap) {
    test::setting_reset reset({"devices/*sarn_grip/battery/low_threshold",
                               "devices/*sarn_grip/battery/critical_threshold",
                               "devices/*sarn_grip/battery/reset_margin"});
    ASSERT_TRUE(core::settings::apply_json("devices/*sarn_grip/battery/low_threshold", "255"));
    ASSERT_TRUE(core::settings::apply_json("devices/*sarn_grip/battery/critical_threshold", "0"));
    ASSERT_TRUE(core::settings::apply_json("devices/*sarn_grip/battery/reset_margin", "255"));
    make_ready(250);
    clock.advance(5s);
    status(1234, 250);  // 100 %: below 255, low latches
    EXPECT_EQ(logged("] battery low: 100"), 1u);
    EXPECT_EQ(logged("] battery critical"), 0u) << "nothing is below 0 %";
    clock.advance(5s);
    capture.clear();
    status(1234, 250);
    EXPECT_EQ(logged("] battery"), 0u) << "255 + 255 does not wrap to a clearing level";
}

TEST_F(WirelessGripRules, StatusStampMovesWithEveryPacketAndTheFillInReadKeepsItsStorage) {
    EXPECT_EQ(g->last_status_stamp(), 0);
    make_ready();
    const auto first = g->last_status_stamp();
    EXPECT_NE(first, 0);
    EXPECT_EQ(g->last_status_stamp(), first) << "reading changes nothing";
    clock.advance(1ms);
    status();
    EXPECT_EQ(g->last_status_stamp() - first, 1'000'000);

    grip::state out;
    out.port.reserve(64);
    const auto* storage = out.port.data();
    g->get_device_state(out);
    EXPECT_EQ(out.port, "/dev/ttyGRIP");
    EXPECT_EQ(out.device_id, "1234");
    EXPECT_EQ(out.port.data(), storage);
    EXPECT_EQ(out.orientation, g->get_device_state().orientation);
}

TEST_F(WirelessGripRules, SilenceGivesOneSleepAndWakingNothing) {
    make_ready();
    EXPECT_TRUE(g->get_state().awake);
    clock.advance(99ms);
    EXPECT_TRUE(g->get_state().awake);
    clock.advance(1ms);
    EXPECT_FALSE(g->get_state().awake);
    g->ping_tick();
    EXPECT_FALSE(g->get_device_state().awake);
    EXPECT_EQ(logged("fell asleep on port(/dev/ttyGRIP) after 100ms silence"), 1u);
    EXPECT_EQ(published(), std::vector<std::string>{"device-sleep"});
    EXPECT_EQ(last_envelope(), R"({"name":"device-sleep","category":"device","level":"info",)"
                               R"("data":{"device_family":"sarn_grip","device_id":"1234"},)"
                               R"("message":""})");
    const auto woke = logged("woke up");
    status();
    EXPECT_TRUE(g->get_state().awake);
    EXPECT_EQ(logged("woke up"), woke + 1);
    EXPECT_EQ(logged("fell asleep"), 1u);
    EXPECT_TRUE(published().empty()) << "waking publishes nothing";
}

TEST_F(WirelessGripRules, BatteryEnvelopeCarriesAFractionAndWholePercent) {
    make_ready();
    clock.advance(5s);
    status(1234, 144);  // 3.72 V, 20 %
    ASSERT_EQ(published(), std::vector<std::string>{"device-battery-low"});
    const auto envelope = last_envelope();
    EXPECT_TRUE(envelope.starts_with(R"({"name":"device-battery-low","category":"device",)"
                                     R"("level":"notice","data":{"device_family":"sarn_grip",)"
                                     R"("device_id":"1234","percentage":0.2000002)"))
        << envelope;
    EXPECT_TRUE(envelope.ends_with(R"(,"threshold":25},"message":""})")) << envelope;

    namespace ev = service::events;
    const ev::event<ev::device_battery_low_event_data> golden(
        {}, {devices::device_family::sarn_grip, "1234", 0.2f, 3.72f, 25});
    EXPECT_EQ(golden.serialize(),
              R"({"name":"device-battery-low","category":"device","level":"notice","data":)"
              R"({"device_family":"sarn_grip","device_id":"1234","percentage":0.2,)"
              R"("voltage":3.72,"threshold":25},"message":""})");
    const ev::event<ev::device_battery_critical_event_data> critical({}, {});
    EXPECT_EQ(critical.get_level(), ev::event_level::notice);
    EXPECT_EQ(critical.get_stage(), ev::event_stage::stable);
}

TEST_F(WirelessGripRules, DriftingQuaternionWarnsOncePerSecondWithCount) {
    make_ready();
    capture.clear();
    for (int i = 0; i < 5; ++i) status_q(0.5f, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(logged("is NOT normalized"), 1u);
    EXPECT_NEAR(g->get_state().orientation.w, 0.5f, 1e-4f) << "kept as computed";
    clock.advance(1s);
    status_q(0.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(logged("is NOT normalized (4 suppressed)"), 1u);
}

TEST_F(WirelessGripRules, StopOfAGripNeverStartedLogsNothing) {
    capture.clear();
    g->stop();
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(WirelessGripRules, CallbacksArrivingAfterStopWriteNothing) {
    make_ready();
    g->stop();
    const auto before = g->get_state();
    status(999, 100);
    handle_info(0x13, 999);
    transceiver_info();
    g->on_message_received();
    const auto after = g->get_state();
    EXPECT_EQ(after.device_id, before.device_id);
    EXPECT_EQ(after.sub_type, before.sub_type);
    EXPECT_EQ(after.battery_voltage, before.battery_voltage);
    EXPECT_EQ(after.orientation, before.orientation);
    EXPECT_EQ(events->count("update"), 0u);
}

// Heading writes and parameter sets, answered through the listener
// operation; the client is not started, so nothing it queues is written.
TEST_F(WirelessGripRules, HeadingRefusals) {
    EXPECT_FALSE(g->send_handle_heading(10.0f, grip::heading_send_policy::unchecked));
    EXPECT_EQ(logged("[wireless_sarn_grip] heading set ignored: device id not known yet"), 1u);
    status();
    EXPECT_FALSE(g->send_handle_heading(10.0f, grip::heading_send_policy::checked));
    EXPECT_EQ(logged("[wireless_sarn_grip #1234] heading set ignored: grip heading set (0xD1 "
                     "param 0x02): device firmware version not yet known"),
              1u);
    handle_info(0x01, 1234, 3, 0);
    EXPECT_FALSE(g->send_handle_heading(10.0f, grip::heading_send_policy::checked));
    EXPECT_EQ(logged("requires firmware >= 3.1, device reports 3.0"), 1u);
    for (float bad : {NAN, INFINITY, -INFINITY})
        EXPECT_FALSE(g->send_handle_heading(bad, grip::heading_send_policy::unchecked));
    EXPECT_EQ(logged("is not finite"), 3u);
    EXPECT_EQ(g->send_handle_heading(10.0f, grip::heading_send_policy::unchecked), 1u)
        << "refusals take no sequence number";
}

TEST_F(WirelessGripRules, HeadingWireValues) {
    status();
    struct row {
        float degrees;
        std::uint16_t wire;
    };
    for (const auto& r : {row{90.0f, 900}, row{90.04f, 900}, row{90.06f, 901}, row{-1.0f, 65526},
                          row{3276.7f, 32767}, row{-3276.7f, 32769}, row{3600.5f, 5},
                          row{-4000.0f, 65136}}) {
        capture.clear();
        ASSERT_TRUE(g->send_handle_heading(r.degrees, grip::heading_send_policy::unchecked));
        EXPECT_EQ(logged(fmt::format("wire={})", r.wire)), 1u) << r.degrees;
    }
}

TEST_F(WirelessGripRules, ParameterSetOutcomes) {
    status();
    using failure = grip::heading_failure;
    // The idle client hands the first set over at once only when started;
    // here every set stays waiting, so each replaces the one before.
    const auto first = g->send_handle_heading(1.0f, grip::heading_send_policy::unchecked);
    ASSERT_EQ(first, 1u);
    EXPECT_EQ(g->heading_ack_for(1), grip::heading_ack{});
    const auto second = g->send_handle_heading(2.0f, grip::heading_send_policy::unchecked);
    ASSERT_EQ(second, 2u);
    EXPECT_EQ(g->heading_ack_for(1), (grip::heading_ack{true, false, failure::overwritten, 0}));
    EXPECT_EQ(logged("[wireless_sarn_grip #1234] handle_parameter_set(param=0x02, seq=1) never "
                     "reached the wire - overwritten by a newer send before it was transmitted: "
                     "resolving as failed (0 suppressed)"),
              1u);
    g->send_handle_heading(3.0f, grip::heading_send_policy::unchecked);  // overwrites 2
    EXPECT_EQ(logged("never reached the wire"), 1u) << "one WARNING a second";
    clock.advance(1s);
    g->send_handle_heading(4.0f, grip::heading_send_policy::unchecked);  // overwrites 3
    EXPECT_EQ(logged("seq=3) never reached the wire - overwritten by a newer send before it was "
                     "transmitted: resolving as failed (1 suppressed)"),
              1u);

    response(0);
    EXPECT_EQ(g->heading_ack_for(4), (grip::heading_ack{true, true, failure::none, 0}));
    EXPECT_EQ(g->applied_heading_count(), 1u);

    const auto rejected = g->stage_handle_parameter_set(2, 1234, 7, "1234");
    response(5);
    EXPECT_EQ(g->heading_ack_for(rejected), (grip::heading_ack{true, false, failure::firmware_error, 5}));
    EXPECT_EQ(logged(fmt::format("handle_parameter_set(param=0x02, seq={}) rejected by the handle "
                                 "(error=5)",
                                 rejected)),
              1u);
    EXPECT_EQ(g->applied_heading_count(), 1u);

    response(0);
    EXPECT_EQ(logged("handle_parameter_set response with no pending request: skipping"), 1u);
    EXPECT_EQ(g->heading_ack_for(0), grip::heading_ack{});
    EXPECT_EQ(g->heading_ack_for(999), grip::heading_ack{});
}

TEST_F(WirelessGripRules, UnansweredSetIsLostAndALateAnswerGoesToTheNextOne) {
    status();
    const auto lost = *g->send_handle_heading(5.0f, grip::heading_send_policy::unchecked);
    clock.advance(3s);
    g->sweep_pending_parameter_sets();
    EXPECT_EQ(g->heading_ack_for(lost), grip::heading_ack{}) << "3 s is not yet overdue";
    clock.advance(1ms);
    g->sweep_pending_parameter_sets();
    EXPECT_EQ(g->heading_ack_for(lost),
              (grip::heading_ack{true, false, grip::heading_failure::response_lost, 0}));
    EXPECT_EQ(logged(fmt::format("[wireless_sarn_grip #1234] handle_parameter_set(param=0x02, "
                                 "seq={}) unanswered after 3.0s - assuming the response was lost",
                                 lost)),
              1u);
    // Responses carry no sequence number: the late one is the next set's.
    const auto next = *g->send_handle_heading(6.0f, grip::heading_send_policy::unchecked);
    response(0);
    EXPECT_TRUE(g->heading_ack_for(next).applied);
    EXPECT_EQ(g->heading_ack_for(lost).failure, grip::heading_failure::response_lost);

    // Other parameters are dropped silently.
    capture.clear();
    g->stage_handle_parameter_set(7, 1234, 1, "1234");
    clock.advance(4s);
    g->sweep_pending_parameter_sets();
    response(0);
    EXPECT_EQ(logged("unanswered"), 0u);
    EXPECT_EQ(logged("with no pending request"), 1u);
}

TEST_F(WirelessGripRules, RingKeepsTheEightNewestResults) {
    status();
    std::vector<std::uint32_t> answered;
    for (int i = 0; i < 9; ++i) {
        answered.push_back(g->stage_handle_parameter_set(2, 1234, 1, "1234"));
        response(0);
    }
    EXPECT_EQ(g->heading_ack_for(answered[0]), grip::heading_ack{});
    for (int i = 1; i < 9; ++i) EXPECT_TRUE(g->heading_ack_for(answered[i]).applied) << i;
    EXPECT_EQ(g->applied_heading_count(), 9u);
}

TEST_F(WirelessGripRules, PublishedYawTransition) {
    status_q(1.0f - 1.0f / 32768.0f, 0.0f, 0.0f, 0.0f);
    g->begin_published_yaw_transition(10.0f, 5.0f);
    EXPECT_NEAR(yaw_deg(g->get_state().orientation), -10.0f, 1e-3f);
    EXPECT_NEAR(yaw_deg(g->get_device_state().orientation), 0.0f, 1e-3f);
    clock.advance(1s);
    EXPECT_NEAR(yaw_deg(g->get_state().orientation), -5.0f, 1e-3f);
    g->begin_published_yaw_transition(4.0f, 5.0f);
    EXPECT_NEAR(yaw_deg(g->get_state().orientation), -9.0f, 1e-3f) << "the undecayed part carries";
    clock.advance(2s);
    EXPECT_NEAR(yaw_deg(g->get_state().orientation), 0.0f, 1e-3f);

    for (auto [a, r] : {std::pair{0.0f, 5.0f}, {10.0f, 0.0f}, {NAN, 5.0f}, {10.0f, NAN},
                        {INFINITY, 5.0f}, {10.0f, -INFINITY}}) {
        g->begin_published_yaw_transition(10.0f, 5.0f);
        g->begin_published_yaw_transition(a, r);
        const auto q = g->get_state().orientation;
        EXPECT_NEAR(yaw_deg(q), 0.0f, 1e-3f) << a << " " << r;
        EXPECT_TRUE(std::isfinite(q.w) && std::isfinite(q.z));
    }
}

TEST_F(WirelessGripRules, TransitionFunctions) {
    EXPECT_EQ(grip::transition_offset_deg(10.0f, 5.0f, -1.0, 3.0), 0.0f);
    EXPECT_EQ(grip::transition_offset_deg(-10.0f, 5.0f, 0.0, 1.0), -5.0f);
    EXPECT_EQ(grip::transition_offset_deg(-10.0f, 5.0f, 5.0, 1.0), -10.0f) << "no negative age";
    EXPECT_EQ(grip::transition_offset_deg(10.0f, 5.0f, 0.0, 2.0), 0.0f);
    EXPECT_EQ(grip::carry_transition_initial_deg(-10.0f, 5.0f, 0.0, 1.0, 4.0f), -9.0f);
    const auto q = grip::rotate_published_heading(glm::quat(1, 0, 0, 0), 90.0f);
    EXPECT_TRUE(test::near(q, glm::quat(std::sqrt(0.5f), 0, 0, std::sqrt(0.5f)), 1e-6f));
    const auto huge = grip::rotate_published_heading(glm::quat(1, 0, 0, 0), -3e38f);
    EXPECT_TRUE(std::isfinite(huge.w) && std::isfinite(huge.z)) << "found by the fuzz target";
    EXPECT_NEAR(glm::dot(huge, huge), 1.0f, 1e-5f);
}

// Filters.

TEST_F(WirelessGripRules, AdaptiveStepNumbers) {
    const grip::adaptive_filter_config defaults{4.0f, 0.6f, 80.0f};
    const glm::quat p(1, 0, 0, 0);
    const glm::quat q(std::cos(0.1f), 0, 0, std::sin(0.1f));
    const float alpha = 1.0f / (1.0f + (1.0f / (2.0f * 3.14159265f * 4.0f)) / 0.01f);
    EXPECT_NEAR(alpha, 0.201f, 0.001f);
    glm::quat r(1 + alpha * (q.w - 1), 0, 0, alpha * q.z);
    r = r / std::sqrt(glm::dot(r, r));
    EXPECT_TRUE(test::near(grip::adaptive_filter_step(p, q, 0.01f, 0.0f, defaults), r, 1e-6f));

    EXPECT_TRUE(test::near(grip::adaptive_filter_step(glm::quat(1, 0, 0, 0), glm::quat(-1, 0, 0, 0),
                                                      0.01f, 0.0f, defaults),
                           glm::quat(1, 0, 0, 0), 1e-6f))
        << "the opposite sign is the same rotation";
    EXPECT_EQ(grip::adaptive_filter_step(p, q, 0.00005f, 0.0f, defaults),
              grip::adaptive_filter_step(p, q, 0.0001f, 0.0f, defaults));
    const grip::adaptive_filter_config flat{4.0f, 0.6f, 4.0f};
    EXPECT_EQ(grip::adaptive_filter_step(p, q, 0.01f, 0.0f, flat),
              grip::adaptive_filter_step(p, q, 0.01f, 1000.0f, flat));
    EXPECT_NE(grip::adaptive_filter_step(p, q, 0.01f, 0.0f, defaults),
              grip::adaptive_filter_step(p, q, 0.01f, 1000.0f, defaults));
    EXPECT_TRUE(test::near(
        grip::adaptive_filter_step(p, glm::quat(0, 0, 0, 0), 0.01f, 0.0f, defaults), p, 1e-6f))
        << "a zero sample keeps the direction";
}

TEST_F(WirelessGripRules, AdaptiveStageSmoothsAndRestartsAfterAGap) {
    test::setting_reset reset({"devices/*sarn_grip/filters/adaptive/enabled"});
    ASSERT_TRUE(core::settings::apply_json("devices/*sarn_grip/filters/adaptive/enabled", "true"));
    status_q(0.99996f, 0.0f, 0.0f, 0.0f);
    const auto first = g->get_state().orientation;
    EXPECT_NEAR(first.w, 0.99996f, 1e-4f) << "the first sample passes";
    clock.advance(10ms);
    const float c = std::cos(0.1f), s = std::sin(0.1f);
    status_q(c, 0.0f, 0.0f, s);  // z = s, stored as z = q3
    EXPECT_NEAR(yaw_deg(g->get_state().orientation), 0.201f * 11.46f, 0.1f);
    clock.advance(600ms);
    status_q(c, 0.0f, 0.0f, s);
    EXPECT_NEAR(yaw_deg(g->get_state().orientation), 11.46f, 0.01f) << "no smoothing across a gap";

    ASSERT_TRUE(core::settings::apply_json("devices/*sarn_grip/filters/adaptive/enabled", "false"));
    clock.advance(10ms);
    status_q(0.99996f, 0.0f, 0.0f, 0.0f);
    EXPECT_NEAR(yaw_deg(g->get_state().orientation), 0.0f, 1e-3f) << "off: the raw orientation";
}

TEST(WirelessGripFilterSetting, UnusableParametersAndTheBootLockAreRefused) {
    test::log_capture capture;
    constexpr auto key = "devices/*sarn_grip/filters/orientation_filter";
    test::setting_reset reset({key});
    for (const char* text : {R"({"enabled":true,"oef":{"min_cutoff":0}})",
                             R"({"enabled":true,"oef":{"min_cutoff":-1}})",
                             R"({"enabled":true,"oef":{"d_cutoff":0}})",
                             R"({"enabled":true,"oef":{"beta":-0.5}})"}) {
        EXPECT_FALSE(core::settings::apply_json(key, text)) << text;
        EXPECT_EQ(devices::settings::grip_filter.get(), devices::settings::filter{}) << text;
    }
    EXPECT_EQ(capture.count("orientation_filter refused"), 4u);
    EXPECT_TRUE(core::settings::apply_json(key, R"({"enabled":true,"oef":{"beta":0}})"));
    {
        test::boot_lock locked;
        EXPECT_FALSE(core::settings::apply_json(key, R"({"enabled":false})"));
    }
    EXPECT_TRUE(devices::settings::grip_filter.get().enabled);
}

// The one-euro stage over a long stream: time stays fine past the re-base,
// and a break restarts the filters.
TEST(WirelessGripOneEuro, LongStreamStaysFineAndABreakRestarts) {
    constexpr auto key = "devices/*sarn_grip/filters/orientation_filter";
    test::setting_reset reset({key});
    ASSERT_TRUE(core::settings::apply_json(key, R"({"enabled":true,"oef":{"min_cutoff":1,"beta":0}})"));
    test::log_capture capture;
    test::manual_grip_clock clock;
    boost::asio::io_context io;
    const auto g = std::make_shared<grip>("/dev/ttyGRIP", io, clock.clocks());
    protocol::wireless_sarn_grip_status_update_payload p;
    p.fields.handle_id = 1;
    p.fields.battery = 200;
    const auto feed = [&](float w) {
        p.fields.quaternion_w = word(w);
        g->on_status_update_received(p);
        return g->get_device_state().orientation.w;
    };
    // A step after the stream has settled moves the output by the same
    // fraction early on and after the epoch has been moved along.
    const auto step_response = [&] {
        for (int i = 0; i < 200; ++i) {
            clock.advance(10ms);
            feed(0.5f);
        }
        clock.advance(10ms);
        return feed(0.25f);
    };
    const float early = step_response();
    EXPECT_LT(early, 0.5f);
    EXPECT_GT(early, 0.25f);
    for (int i = 0; i < 110'000; ++i) {  // 1100 s at 100 Hz
        clock.advance(10ms);
        ASSERT_TRUE(std::isfinite(feed(0.5f)));
    }
    EXPECT_NEAR(step_response(), early, 1e-4f);
    clock.advance(600ms);
    EXPECT_NEAR(feed(-0.5f), -0.5f, 1e-4f) << "after a break the sample passes unchanged";
}

}  // namespace
