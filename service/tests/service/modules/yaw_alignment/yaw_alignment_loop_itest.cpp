// The yaw alignment correction loop on simulated arms and radio grips adopted
// by an unstarted engine. Each step moves the arm's cursor one 21 ms step of a
// planar motion, lets the grip feel that motion's acceleration turned by a
// chosen drift, and ticks the module at the step's time on its own clock.
// ctest: one process per test

#include "service/modules/yaw_alignment/yaw_alignment_module.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "protocol/firmware/wireless_sarn_grip/protocol.hpp"
#include "service/events/event_system.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/torvik_ux/ux_rig.hpp"
#include "service/modules/yaw_alignment/yaw_alignment_loop.hpp"
#include "support/setting_reset.hpp"
#include "support/test_events.hpp"

namespace korva::modules::yaw_alignment {
namespace {

using namespace std::chrono_literals;
using test::ux::k_patient;
using transceiver = sim::wireless_transceiver;

constexpr float k_g = 9.80665f;
constexpr float k_pi = 3.14159265f;
constexpr std::int64_t k_step_ns = 21'000'000;
constexpr float k_step_s = 0.021f;

namespace key {
constexpr auto enabled = "devices/*sarn_grip/yaw_alignment/enabled";
constexpr auto persist = "devices/*sarn_grip/yaw_alignment/persist_seconds";
constexpr auto cooldown = "devices/*sarn_grip/yaw_alignment/cooldown_seconds";
constexpr auto gain = "devices/*sarn_grip/yaw_alignment/correction_gain";
constexpr auto transition = "devices/*sarn_grip/yaw_alignment/transition_dps";
constexpr auto confidence = "devices/*sarn_grip/yaw_alignment/confidence_min";
}  // namespace key

std::atomic<std::int64_t> g_now_ns{1'000'000'000'000};
std::int64_t module_now() noexcept { return g_now_ns.load(); }

std::int16_t word(float v) {
    return static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L));
}

glm::vec2 turned(glm::vec2 v, float deg) {
    const float r = deg * k_pi / 180.0f;
    return {std::cos(r) * v.x - std::sin(r) * v.y, std::sin(r) * v.x + std::cos(r) * v.y};
}

// What the grip feels and shows on one step.
struct pose {
    float drift_deg = 12.0f;    // the estimate the motion should give
    float heading_deg = 175.0f;  // the reported heading
    float rate_dps = 0.0f;
    std::uint8_t buttons = 0;  // a 1, b 2, c 4
    bool upright = false;      // the pen axis straight up
};

// A radio handle of a chosen type and firmware streaming IMU status.
struct imu_grip {
    imu_grip(std::uint16_t id, std::uint8_t type_code, std::uint8_t minor, test::io_thread& io,
             test::manual_grip_clock& clock) {
        radio.add_handle({id, type_code, 3, 3, minor});
        status.handle_id = id;
        device = std::make_shared<devices::wireless_sarn_grip>(
            radio.path(), io.context(), clock.clocks(), test::k_patient_reply_timeout_ms);
    }
    ~imu_grip() {
        radio.stop_status_stream();
        device->stop();
    }
    bool start() {
        if (!device->start()) return false;
        radio.start_status_stream(status, transceiver::variant::v2, 5ms);
        return test::eventually([&] { return device->is_ready(); }, k_patient);
    }
    std::string id() const { return device->device_id(); }
    // Parameter sets of parameter 2 the host wrote: their heading values.
    std::vector<std::int16_t> headings_written() const {
        std::vector<std::int16_t> out;
        for (const auto& r : radio.requests())
            if (r.size() >= 8 && r[0] == transceiver::k_parameter_set && r[5] == 0x02)
                out.push_back(static_cast<std::int16_t>(r[6] | (r[7] << 8)));
        return out;
    }

    transceiver radio;
    transceiver::status status;
    std::shared_ptr<devices::wireless_sarn_grip> device;
};

class YawAlignmentLoop : public test::ux::ux_fixture {
protected:
    YawAlignmentLoop()
        : reset({key::enabled, key::persist, key::cooldown, key::gain, key::transition,
                 key::confidence}),
          table(devices()) {
        set(key::enabled, "true");
    }

    static void set(const char* k, const char* value) {
        ASSERT_TRUE(core::settings::apply_json(k, value)) << k;
    }

    // A grip paired with a new arm (model 5 a Torvik3X, 6 a Pellan), forced attached.
    imu_grip& add_pair(std::uint8_t type_code = 0x01, std::uint8_t minor = 1,
                       std::uint8_t model = 5) {
        const auto tail = static_cast<std::uint8_t>(grips.size() + 1);
        arm = &add_arm(tail, {7, 12}, model);
        auto& g = *grips.emplace_back(std::make_unique<imu_grip>(
            static_cast<std::uint16_t>(1230 + tail), type_code, minor, io, clock));
        EXPECT_TRUE(g.start());
        devices().adopt_wireless_sarn_grip_for_test(g.device);
        EXPECT_TRUE(table.set(arm->device->device_id(), g.id(), true));
        grip = &g;
        primed = false;  // the new arm's motion starts here
        return g;
    }
    yaw_alignment_module& module() {
        if (!m)
            m = std::make_unique<yaw_alignment_module>(
                devices(), yaw_alignment_module::options{&module_now, &table});
        return *m;
    }

    // One step of circles at 1 Hz, their direction turning every circle.
    void step(const pose& p = {}) {
        ++steps;
        const double t = steps * static_cast<double>(k_step_s);
        const float phase = 2.0f * k_pi * static_cast<float>(t);
        const float sense = std::fmod(t, 2.0) < 1.0 ? 1.0f : -1.0f;
        sim::torvik3::motion am;
        am.position = {static_cast<float>(steps) * 1e-5f, -0.1f, 0.2f};
        am.velocity = {0.3f * std::cos(phase), sense * 0.3f * std::sin(phase), 0.0f};
        arm->clock.advance(21ms);
        arm->arm.set_motion(am);
        ASSERT_TRUE(test::eventually([&] {
            arm->device->probe_positional_information();
            return arm->device->get_state(false).cursor_position.x == am.position[0];
        }, k_patient));
        const glm::vec3 v = arm->device->get_state(false).cursor_velocity;
        const glm::vec2 a = primed ? glm::vec2(v - previous) / k_step_s : glm::vec2(0.0f);
        previous = v;
        primed = true;

        // The grip's world acceleration, turned so the fit reads the drift,
        // then into the frame of the grip's sensor.
        const glm::vec2 world = turned(a, -p.drift_deg);
        const float h = p.heading_deg * k_pi / 360.0f;
        glm::quat sensor_pose(std::cos(h), 0.0f, 0.0f, std::sin(h));
        glm::quat reported = sensor_pose;
        if (p.upright) {
            reported = sensor_pose = glm::quat(0.70710678f, 0.70710678f, 0.0f, 0.0f);
        } else if (grip->device->get_device_state().sub_type ==
                   devices::wireless_sarn_grip::subtype::ossery) {
            // Its sensor sits a half turn about Y: the pose it reports gives
            // the heading asked for, the sensor turns the other way.
            sensor_pose = glm::quat(std::cos(h), 0.0f, 0.0f, -std::sin(h));
            reported = glm::quat(0.0f, 0.0f, -1.0f, 0.0f) * sensor_pose;
        }
        const glm::vec3 sensor = glm::inverse(sensor_pose) * glm::vec3(world.x, world.y, k_g);
        auto& s = grip->status;
        // The handle's axes: x and y negated, accelerations in units of 3 g.
        s.quaternion = {word(reported.w), word(-reported.x), word(-reported.y), word(reported.z)};
        constexpr float full_scale = 3.0f * k_g;
        s.acceleration = {word(-sensor.x / full_scale), word(-sensor.y / full_scale),
                          word(sensor.z / full_scale)};
        s.angular_rate = static_cast<std::uint16_t>(p.rate_dps);
        s.buttons = p.buttons;
        clock.advance(21ms);  // a new status-receipt stamp from here on
        grip->radio.set_stream_status(s, transceiver::variant::v2);
        const float ax =
            -protocol::acceleration_conversion(static_cast<std::uint16_t>(s.acceleration[0]));
        const float az =
            protocol::acceleration_conversion(static_cast<std::uint16_t>(s.acceleration[2]));
        const auto stamp = stamp_fed;
        // The vertical part too: at rest the horizontal ones are those of the
        // status before, which carried no motion.
        ASSERT_TRUE(test::eventually([&] {
            const auto st = grip->device->get_device_state();
            return st.acceleration.x == ax && st.acceleration.z == az &&
                   st.buttons.c == ((p.buttons & 4) != 0) &&
                   grip->device->last_status_stamp() != stamp;
        }, k_patient));
        stamp_fed = grip->device->last_status_stamp();
        g_now_ns += k_step_ns;
        module().tick();
    }
    void steps_of(int n, const pose& p = {}) {
        for (int i = 0; i < n && !::testing::Test::HasFatalFailure(); ++i) step(p);
    }
    // Ticks without a new packet, the module's clock moved on.
    void idle(std::chrono::milliseconds d) {
        g_now_ns += std::chrono::nanoseconds(d).count();
        module().tick();
    }
    device_entry entry_copy() const {
        device_entry out;
        EXPECT_TRUE(m->read_entry(grip->id(), [&](const device_entry& e) {
            out.ready = e.ready;
            out.ready_drift_deg = e.ready_drift_deg;
            out.persist_count = e.persist_count;
            out.pending_seq = e.pending_seq;
            out.pending_drift_deg = e.pending_drift_deg;
            out.last_ack_status = e.last_ack_status;
            out.last_correction = e.last_correction;
            out.target_heading_deg = e.target_heading_deg;
            out.written_delta_deg = e.written_delta_deg;
            out.measurement = e.measurement;
            out.gates = e.gates;
            out.last_attempt_s = e.last_attempt_s;
            out.first_attempt_s = e.first_attempt_s;
            out.ready_count = e.ready_count;
            out.button_presses = e.button_presses;
            out.config = e.config;
            out.last_feed_s = e.last_feed_s;
            out.ground_truth = e.ground_truth;
            out.velocity_frame = e.velocity_frame;
            out.mount_yaw_deg = e.mount_yaw_deg;
        }));
        return out;
    }
    // Steps until the entry is ready, at most `limit`; the steps it took.
    int until_ready(int limit, const pose& p = {}) {
        for (int i = 1; i <= limit; ++i) {
            step(p);
            if (::testing::Test::HasFatalFailure() || entry_copy().ready) return i;
        }
        return -1;
    }
    // Envelopes of the events published so far whose name begins so.
    std::vector<std::string> events_seen(std::string_view name = "yaw-alignment-") {
        service::events::event_bus::instance().dispatch_all();
        std::vector<std::string> out;
        for (const auto& e : seen.seen())
            if (e.name.starts_with(name)) out.push_back(e.envelope);
        return out;
    }

    test::setting_reset reset;
    service::pairing table;
    std::unique_ptr<yaw_alignment_module> m;
    std::deque<std::unique_ptr<imu_grip>> grips;
    test::simulated_arm_rig* arm = nullptr;
    imu_grip* grip = nullptr;
    test::event_capture seen{service::events::event_bus::instance()};
    int steps = 0;
    glm::vec3 previous{0.0f};
    bool primed = false;
    std::int64_t stamp_fed = 0;
};

// An entry lives while its grip is ready; with no grip ready at all every
// entry stays, through a moment without the radio.
TEST_F(YawAlignmentLoop, AGripNoLongerReadyLosesItsEntryUnlessNoGripIsReady) {
    auto& first = add_pair();
    auto& second = add_pair();
    module().tick();
    EXPECT_EQ(m->tracked_grips().size(), 2u);
    second.device->stop();  // listed still, no longer ready
    ASSERT_FALSE(second.device->is_ready());
    module().tick();
    EXPECT_EQ(m->tracked_grips(), std::vector<std::string>{first.id()});
    const auto kept = first.id();
    devices().drop_port_for_test(first.device->port_name());
    module().tick();
    EXPECT_EQ(m->tracked_grips(), std::vector<std::string>{kept});
}

TEST_F(YawAlignmentLoop, GroundTruthNeedsAStylusOnItsArmButNotATamo) {
    auto& stylus = add_pair(0x01);
    const auto arm_id = arm->device->device_id();
    ASSERT_TRUE(table.set(arm_id, stylus.id(), false));
    const auto ready = devices().torvik3s(true);
    EXPECT_EQ(module().resolve_ground_truth(stylus.id(), 1, ready), nullptr) << "off its arm";
    EXPECT_EQ(module().resolve_ground_truth(stylus.id(), 0, ready), nullptr);
    EXPECT_EQ(module().resolve_ground_truth(stylus.id(), 2, ready), arm->device);
    EXPECT_EQ(module().resolve_ground_truth(stylus.id(), 3, ready), arm->device);
    stylus.status.hall = 31;
    stylus.radio.set_stream_status(stylus.status, transceiver::variant::v2);
    ASSERT_TRUE(test::eventually([&] { return stylus.device->get_state().hall == 31; }, k_patient));
    EXPECT_EQ(module().resolve_ground_truth(stylus.id(), 1, ready), arm->device) << "on its arm";
    EXPECT_EQ(module().resolve_ground_truth(stylus.id(), 1, {}), nullptr) << "the arm not ready";
    EXPECT_EQ(module().resolve_ground_truth("9999", 2, ready), nullptr) << "no pair";
}

// The tick keeps each grip's pair between ticks: every change to the pair or
// to the pen's attach is seen by the tick after it.
TEST_F(YawAlignmentLoop, PairingAndAttachChangesReachTheNextTick) {
    constexpr auto force_key = "devices/*sarn_grip/pairing/force_attached";
    test::setting_reset force_reset({force_key});
    auto& stylus = add_pair(0x01);
    const auto first = arm->device->device_id();
    auto& other = add_arm(9, {7, 12}, 6);  // a Pellan
    const auto id = stylus.id();
    struct row {
        const char* change;
        std::function<void()> apply;
        bool fed;
        std::string_view ground_truth;
    };
    const row rows[] = {
        {"paired, forced attached", [] {}, true, "torvik3x"},
        {"no longer forced, the pen off its arm",
         [&] { ASSERT_TRUE(table.set(first, id, false)); }, false, "torvik3x"},
        {"every pen forced attached", [&] { set(force_key, "true"); }, true, "torvik3x"},
        {"the pen off its arm again", [&] { set(force_key, "false"); }, false, "torvik3x"},
        {"the pen on its arm", [&] { stylus.status.hall = 31; }, true, "torvik3x"},
        {"the pair cleared", [&] { ASSERT_TRUE(table.clear_for_grip(id)); }, false, "torvik3x"},
        {"paired to a Pellan", [&] { ASSERT_TRUE(table.set(other.device->device_id(), id, true)); },
         true, "pellan"},
        {"paired back", [&] { ASSERT_TRUE(table.set(first, id, true)); }, true, "torvik3x"},
    };
    step();
    for (const auto& r : rows) {
        r.apply();
        const double before = entry_copy().last_feed_s;
        step();
        ASSERT_FALSE(HasFatalFailure()) << r.change;
        const auto e = entry_copy();
        EXPECT_EQ(e.last_feed_s > before, r.fed) << r.change;
        EXPECT_EQ(e.ground_truth, r.ground_truth) << r.change;
    }
}

TEST_F(YawAlignmentLoop, LastingDriftIsWrittenAppliedAndReported) {
    add_pair();
    set(key::transition, "0");
    // Until the stack holds, then 124 more feeds before the 125th makes it ready.
    int held_from = -1;
    for (int i = 0; i < 200 && held_from < 0; ++i) {
        step();
        if (entry_copy().persist_count == 1) held_from = steps;
    }
    ASSERT_GT(held_from, 0) << "the gates never held";
    ASSERT_EQ(entry_copy().measurement.drift_deg.has_value(), true);
    EXPECT_NEAR(*entry_copy().measurement.drift_deg, 12.0f, 1.0f);
    grip->radio.answer_parameter_sets(false);
    steps_of(123);
    EXPECT_FALSE(entry_copy().ready);
    EXPECT_EQ(entry_copy().persist_count, 124);
    step();
    auto e = entry_copy();
    ASSERT_TRUE(e.ready) << "the 125th held feed";
    EXPECT_NE(e.pending_seq, 0u) << "fired on the same tick";
    // Reported 175: the target wraps to -173 and the handle turns by +drift.
    EXPECT_NEAR(e.target_heading_deg, loop::wrap_deg(175.0f + e.ready_drift_deg), 0.01f);
    EXPECT_LT(e.target_heading_deg, -160.0f);
    EXPECT_NEAR(e.written_delta_deg, e.ready_drift_deg, 1e-3f);
    ASSERT_TRUE(test::eventually([&] { return grip->headings_written().size() == 1; }, k_patient));
    EXPECT_EQ(grip->headings_written()[0], std::lround(e.target_heading_deg * 10.0f));
    EXPECT_EQ(log.count("firing absolute heading set"), 1u);

    const float fired_drift = e.ready_drift_deg;
    const auto applied_before = grip->device->applied_heading_count();
    grip->radio.send_parameter_reply(0);
    ASSERT_TRUE(test::eventually(
        [&] { return grip->device->applied_heading_count() == applied_before + 1; }, k_patient));
    log.clear();
    step();
    e = entry_copy();
    EXPECT_EQ(e.pending_seq, 0u);
    EXPECT_EQ(e.last_ack_status, "ok");
    EXPECT_FALSE(e.ready);
    ASSERT_TRUE(e.last_correction);
    EXPECT_EQ(e.last_correction->degrees, fired_drift);
    EXPECT_FALSE(e.measurement.drift_deg) << "the applied heading cleared the fit";
    const std::string drift = fmt::format("{:+.1f}", e.last_correction->degrees);
    EXPECT_EQ(log.count("[yaw_alignment][" + grip->id() +
                        "] heading set applied: corrected " + drift + "deg of drift"),
              1u);
    const auto seen_events = events_seen();
    ASSERT_EQ(seen_events.size(), 1u);
    EXPECT_EQ(seen_events[0].rfind(R"({"name":"yaw-alignment-corrected","category":"device",)"
                                   R"("level":"notice","data":{"device_family":"sarn_grip",)"
                                   R"("device_id":")" + grip->id() +
                                       R"(","ground_truth":"torvik3x","drift_deg":)",
                                   0),
              0u)
        << seen_events[0];
    EXPECT_NE(seen_events[0].find(R"("message":"Yaw alignment corrected )" + drift +
                                  " deg of heading drift on grip " + grip->id() + "\"}"),
              std::string::npos);
}

TEST_F(YawAlignmentLoop, UnansweredSetIsPendingAt4_9sAndLostAfter5s) {
    add_pair();
    set(key::persist, "0");
    grip->radio.answer_parameter_sets(false);
    ASSERT_GT(until_ready(200), 0);
    const auto fired = entry_copy();
    ASSERT_NE(fired.pending_seq, 0u);
    idle(4900ms);
    EXPECT_EQ(entry_copy().pending_seq, fired.pending_seq);
    EXPECT_TRUE(events_seen().empty());
    idle(200ms);
    const auto e = entry_copy();
    EXPECT_EQ(e.pending_seq, 0u);
    EXPECT_EQ(e.last_ack_status, "lost");
    EXPECT_TRUE(e.ready) << "a stylus keeps its correction";
    EXPECT_EQ(log.count("] heading set unanswered after 5.0s (seq " +
                        std::to_string(fired.pending_seq) +
                        ") - assuming the response was lost and re-arming"),
              1u);
    const auto seen_events = events_seen();
    ASSERT_EQ(seen_events.size(), 1u);
    const std::string drift = fmt::format("{}", fired.pending_drift_deg);
    EXPECT_EQ(seen_events[0],
              R"({"name":"yaw-alignment-rejected","category":"device","level":"warning",)"
              R"("data":{"device_family":"sarn_grip","device_id":")" + grip->id() +
                  R"(","drift_deg":)" + drift + R"(,"reason":"lost"},"message":"Yaw alignment )" +
                  "correction of " + fmt::format("{:+.1f}", fired.pending_drift_deg) +
                  " deg unanswered by grip " + grip->id() + "\"}");
    // Its late answer is credited to nothing the loop waits for.
    grip->radio.send_parameter_reply(0);
    step();
    EXPECT_EQ(entry_copy().last_ack_status, "lost");
}

TEST_F(YawAlignmentLoop, SetTheGripDeclaresLostIsReportedLostNotRejected) {
    add_pair();
    set(key::persist, "0");
    grip->radio.answer_parameter_sets(false);
    ASSERT_GT(until_ready(200), 0);
    const auto seq = entry_copy().pending_seq;
    ASSERT_NE(seq, 0u);
    clock.advance(3100ms);
    grip->device->sweep_pending_parameter_sets();
    ASSERT_TRUE(grip->device->heading_ack_for(seq).resolved);
    idle(3100ms);
    const auto e = entry_copy();
    EXPECT_EQ(e.last_ack_status, "lost");
    EXPECT_EQ(log.count("] heading set unanswered after 3.1s (seq " + std::to_string(seq) + ")"),
              1u);
    EXPECT_EQ(log.count("answered ERROR"), 0u);
    const auto seen_events = events_seen();
    ASSERT_EQ(seen_events.size(), 1u) << ::testing::PrintToString(seen_events);
    EXPECT_NE(seen_events[0].find(R"("reason":"lost")"), std::string::npos);
    EXPECT_NE(seen_events[0].find("unanswered by grip"), std::string::npos);
}

TEST_F(YawAlignmentLoop, StylusKeepsARefusedCorrectionRetriesWhenStillAndAbandonsAfter10s) {
    add_pair();
    set(key::persist, "0");
    grip->radio.set_parameter_status(1);
    ASSERT_GT(until_ready(200), 0);
    const auto first = entry_copy();
    ASSERT_NE(first.pending_seq, 0u);
    step();
    auto e = entry_copy();
    EXPECT_EQ(e.last_ack_status, "rejected");
    EXPECT_TRUE(e.ready);
    EXPECT_EQ(log.count("answered ERROR (refused, or applied with its OK lost) - retrying from a "
                        "fresh fit once still (<= 50dps)"),
              1u);
    EXPECT_NE(events_seen().at(0).find(R"("reason":"rejected"},"message":"Yaw alignment )"
                                       R"(correction of )"),
              std::string::npos);

    // Turning faster than the stillness limit holds the retry back.
    pose turning;
    turning.rate_dps = 60.0f;
    steps_of(40, turning);
    EXPECT_EQ(entry_copy().last_attempt_s, e.last_attempt_s);
    step();
    EXPECT_GT(entry_copy().last_attempt_s, e.last_attempt_s) << "still again: retried";

    // Retries every 0.5 s until 10 s after the first, then one abandonment.
    log.clear();
    const double first_attempt = entry_copy().first_attempt_s;
    EXPECT_EQ(first_attempt, first.first_attempt_s);
    while (static_cast<double>(g_now_ns.load() / 1000) * 1e-6 - first_attempt < 10.0 &&
           !HasFatalFailure())
        step();
    EXPECT_EQ(log.count("correction abandoned"), 0u);
    for (int i = 0; i < 30 && log.count("correction abandoned") == 0; ++i) step();
    EXPECT_EQ(log.count("] correction abandoned: the handle kept refusing for 10s (last drift "),
              1u);
    EXPECT_GE(log.count("firing absolute heading set"), 15u);
}

TEST_F(YawAlignmentLoop, OsseryTurnsTheOtherWayAndARefusalClearsItsFit) {
    add_pair(0x20);
    set(key::persist, "0");
    grip->radio.set_parameter_status(3);
    ASSERT_GT(until_ready(200), 0);
    auto e = entry_copy();
    ASSERT_NE(e.pending_seq, 0u);
    EXPECT_NEAR(e.target_heading_deg, loop::wrap_deg(175.0f - e.ready_drift_deg), 0.01f);
    EXPECT_NEAR(e.written_delta_deg, -e.ready_drift_deg, 1e-3f);
    step();
    e = entry_copy();
    EXPECT_EQ(e.last_ack_status, "rejected");
    EXPECT_FALSE(e.ready);
    EXPECT_EQ(log.count("answered ERROR (refused, or applied with its OK lost) - fit cleared"), 1u);
}

TEST_F(YawAlignmentLoop, GainZeroWritesTheReportedHeadingBackAndReportsTheWholeDrift) {
    add_pair();
    set(key::persist, "0");
    set(key::gain, "0");
    ASSERT_GT(until_ready(200), 0);
    const auto e = entry_copy();
    EXPECT_NEAR(e.target_heading_deg, 175.0f, 0.01f);
    EXPECT_EQ(e.written_delta_deg, 0.0f);
    step();
    const auto done = entry_copy();
    ASSERT_TRUE(done.last_correction);
    EXPECT_EQ(done.last_correction->degrees, e.ready_drift_deg);
    EXPECT_GT(std::fabs(done.last_correction->degrees), 10.0f);
}

TEST_F(YawAlignmentLoop, CalibrationButtonHoldsTheFeedAndALongHoldClearsTheFit) {
    add_pair();
    steps_of(60);
    ASSERT_TRUE(entry_copy().measurement.drift_deg);
    pose held;
    held.buttons = 4;
    // 0.9 s held: nothing fed then, nor for 1.5 s after; the fit stays.
    steps_of(1, held);
    const double last_fed = entry_copy().last_feed_s;
    steps_of(42, held);
    steps_of(72);
    EXPECT_EQ(entry_copy().last_feed_s, last_fed) << "fed within 1.5 s of the release";
    EXPECT_TRUE(entry_copy().measurement.drift_deg);
    EXPECT_EQ(entry_copy().button_presses[2], 0u) << "gates were never evaluated while held";
    step();
    EXPECT_GT(entry_copy().last_feed_s, last_fed);
    // 1.0 s held: cleared at the release.
    steps_of(48, held);
    step();
    EXPECT_FALSE(entry_copy().measurement.drift_deg);
    EXPECT_EQ(entry_copy().persist_count, 0);
}

TEST_F(YawAlignmentLoop, UprightPenNeverFires) {
    add_pair();
    set(key::persist, "0");
    pose upright;
    upright.upright = true;
    steps_of(150, upright);
    const auto e = entry_copy();
    EXPECT_TRUE(e.ready);
    EXPECT_EQ(e.pending_seq, 0u);
    EXPECT_EQ(e.last_attempt_s, -1.0);
    EXPECT_TRUE(grip->headings_written().empty());
}

TEST_F(YawAlignmentLoop, CalibrateTakesTheAbsoluteOffsetAsTheDatum) {
    add_pair();
    set(key::enabled, "false");
    EXPECT_FALSE(module().calibrate("1231")) << "no entry yet";
    step();
    EXPECT_FALSE(module().calibrate(grip->id())) << "no estimate yet";
    steps_of(80);
    const auto before = entry_copy().measurement;
    ASSERT_TRUE(before.drift_deg);
    set(key::confidence, "1");
    EXPECT_FALSE(module().calibrate(grip->id()));
    EXPECT_EQ(log.count("] calibrate refused: estimate too low-confidence (conf " +
                        fmt::format("{:.2f}", before.confidence) + " < 1.00) - keep the pen moving"),
              1u);
    set(key::confidence, "0.3");
    ASSERT_TRUE(module().calibrate(grip->id()));
    const auto e = entry_copy();
    EXPECT_EQ(e.config.calibration.baseline_deg, before.absolute_deg);
    EXPECT_EQ(e.config.calibration.source, "torvik3x");
    EXPECT_FALSE(e.measurement.drift_deg) << "the fit starts afresh";
    EXPECT_EQ(log.count("[yaw_alignment][" + grip->id() + "] calibrated: baseline " +
                        fmt::format("{:+.1f}", before.absolute_deg) +
                        "deg (gt 'torvik3x'). Runtime-only — the datum does not survive a "
                        "restart (#329)"),
              1u);
    steps_of(80);
    ASSERT_TRUE(entry_copy().measurement.drift_deg);
    EXPECT_NEAR(*entry_copy().measurement.drift_deg, 0.0f, 1.0f);
}

TEST_F(YawAlignmentLoop, FirstPacketIsFedAtOnceAndLaterOnesAtTheFeedRate) {
    add_pair();
    step();
    const double first = static_cast<double>(g_now_ns.load() / 1000) * 1e-6;
    EXPECT_EQ(entry_copy().last_feed_s, first) << "a whole feed period stands before the first";
    EXPECT_EQ(entry_copy().velocity_frame, "device");
    EXPECT_EQ(entry_copy().mount_yaw_deg, 0.0f);
    // A packet 10 ms later waits for the 20 ms period; 21 ms after the feed it goes in.
    clock.advance(21ms);
    const auto stamp = grip->device->last_status_stamp();
    grip->radio.set_stream_status(grip->status, transceiver::variant::v2);
    ASSERT_TRUE(test::eventually([&] { return grip->device->last_status_stamp() != stamp; },
                                 k_patient));
    idle(10ms);
    EXPECT_EQ(entry_copy().last_feed_s, first);
    idle(11ms);
    EXPECT_GT(entry_copy().last_feed_s, first);
}

TEST_F(YawAlignmentLoop, SuddenTurnIsAHeadingResetOnlyForHandlesThatResetThemselves) {
    struct handle_case {
        const char* name;
        std::uint8_t type_code;
        bool resets;
    };
    set(key::enabled, "false");
    for (const auto& c : {handle_case{"stylus", 0x01, false}, handle_case{"tamo", 0x10, true},
                          handle_case{"ossery", 0x20, true}}) {
        SCOPED_TRACE(c.name);
        add_pair(c.type_code);
        steps_of(60);
        ASSERT_TRUE(entry_copy().measurement.drift_deg);
        log.clear();
        // A slow turn of 10 degrees in a step is a turn, not a reset.
        pose p;
        p.heading_deg = 165.0f;
        step(p);
        EXPECT_TRUE(entry_copy().measurement.drift_deg);
        // 90 degrees in 21 ms.
        p.heading_deg = 75.0f;
        step(p);
        const std::string line =
            "[yaw_alignment][" + grip->id() + "] heading reset seen in the pose - window cleared";
        EXPECT_EQ(log.count(line), c.resets ? 1u : 0u);
        EXPECT_EQ(entry_copy().measurement.drift_deg.has_value(), !c.resets);
        if (HasFatalFailure()) return;
    }
}

TEST_F(YawAlignmentLoop, OnATamoButtonCIsOnlyAButton) {
    set(key::enabled, "false");
    add_pair(0x10);
    steps_of(60);
    ASSERT_TRUE(entry_copy().measurement.drift_deg);
    pose held;
    held.buttons = 4;
    steps_of(50, held);  // over a second
    auto e = entry_copy();
    EXPECT_EQ(e.last_feed_s, static_cast<double>(g_now_ns.load() / 1000) * 1e-6) << "still fed";
    EXPECT_FALSE(e.gates.buttons);
    EXPECT_EQ(e.button_presses[2], 1u);
    step();
    e = entry_copy();
    EXPECT_TRUE(e.measurement.drift_deg) << "a long hold clears nothing";
    EXPECT_TRUE(e.gates.buttons);
    EXPECT_EQ(e.button_presses[2], 1u);
}

TEST_F(YawAlignmentLoop, DeviceMountMovedUnderTheFitRestartsTheWindow) {
    add_pair();
    set(key::enabled, "false");
    const auto about_z = [](float deg) {
        const float h = deg * k_pi / 360.0f;
        return glm::quat(std::cos(h), 0.0f, 0.0f, std::sin(h));
    };
    const auto mount = [&](float deg) {
        const auto before = arm->device->mount_reference_version();
        ASSERT_TRUE(arm->device->set_body_orientation(about_z(deg)));
        ASSERT_NE(arm->device->mount_reference_version(), before);
    };
    steps_of(60);
    ASSERT_TRUE(entry_copy().measurement.drift_deg);
    const std::string moved =
        "[yaw_alignment][" + grip->id() + "] device mount moved under the fit - window cleared";
    mount(30.0f);  // the first mount seen is only taken note of
    step();
    mount(30.0f);  // the same rotation again
    step();
    EXPECT_EQ(log.count(moved), 0u);
    EXPECT_TRUE(entry_copy().measurement.drift_deg);
    mount(60.0f);
    step();
    EXPECT_EQ(log.count(moved), 1u);
    EXPECT_FALSE(entry_copy().measurement.drift_deg) << "the window starts again";
    steps_of(60);
    EXPECT_TRUE(entry_copy().measurement.drift_deg);
    EXPECT_EQ(log.count(moved), 1u);
}

TEST_F(YawAlignmentLoop, GripBelowTheFloorWarnsOnceAndNeverFires) {
    add_pair(0x01, 0);  // handle firmware 3.0: IMU data, no heading sets
    set(key::persist, "0");
    steps_of(100);
    const std::string floor = "[yaw_alignment][" + grip->id() +
                              "] yaw alignment is enabled but this grip is below the handle 1.3.1 "
                              "firmware floor: ";
    EXPECT_EQ(log.count(floor), 1u);
    const auto e = entry_copy();
    EXPECT_FALSE(e.gates.firmware);
    EXPECT_TRUE(e.measurement.drift_deg) << "the estimate goes on";
    EXPECT_FALSE(e.ready);
    EXPECT_EQ(events_seen("device-protocol-unsupported").size(), 1u);
    EXPECT_TRUE(events_seen().empty());
}

}  // namespace
}  // namespace korva::modules::yaw_alignment
