#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "devices/torvik3.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"
#include "support/torvik3_arm.hpp"

// The arm's mount reference and live orientation against the simulated arm.
namespace {

using namespace std::chrono_literals;
using korva::devices::torvik3;
using korva::protocol::fw_version;
using korva::protocol::imu_orientation_trigger_mode;
using korva::sim::bytes;
using korva::test::eventually;
using code = korva::sim::torvik3::code;
using settings = korva::core::settings;

constexpr float c = 0.70710677f;
constexpr const char* k_imu = "devices/*torvik/mount/imu_frame_compensation";
constexpr const char* k_preserve = "devices/*torvik/mount/preserve_device_accel";
constexpr const char* k_interval = "devices/*torvik/body_orientation_poll_interval_ms";
constexpr const char* k_idle = "devices/*torvik/query_orientation_on_idle";
constexpr code k_imu_code{14, 228};
constexpr code k_body{12, 0};
constexpr code k_motion{174, 0};

float f32_at(const bytes& b, std::size_t at) {
    float f;
    std::memcpy(&f, b.data() + at, 4);
    return f;
}

// The 0xE4 writes the arm received: mode, quaternion w x y z, acceleration.
struct imu_write {
    std::uint8_t mode;
    std::array<float, 4> q;
    std::array<float, 3> accel;
};

class Torvik3DeviceMount : public ::testing::Test {
protected:
    void SetUp() override {
        korva::core::log::set_min_severity(0);
        settings::apply_json(k_interval, "0");
    }
    std::vector<imu_write> writes() const {
        std::vector<imu_write> out;
        for (const auto& m : rig->arm.device().received()) {
            if (m.size() != 33 || m[0] != 14 || m[1] != 228 || m[3] != 1) continue;
            imu_write w{m[4], {}, {}};
            for (std::size_t i = 0; i < 4; ++i) w.q[i] = f32_at(m, 5 + 4 * i);
            for (std::size_t i = 0; i < 3; ++i) w.accel[i] = f32_at(m, 21 + 4 * i);
            out.push_back(w);
        }
        return out;
    }
    bool wait_writes(std::size_t n) {
        return eventually([&] { return writes().size() >= n; });
    }
    // Until the motion timer has ticked `n` more times.
    bool ticks(std::size_t n) {
        const auto from = rig->arm.received(k_motion);
        return eventually([&] { return rig->arm.received(k_motion) >= from + n; });
    }
    std::string tag() const { return "[torvik3x #1A2B]"; }

    korva::test::setting_reset restore{{k_imu, k_preserve, k_interval, k_idle}};
    korva::test::log_capture capture;
    std::unique_ptr<korva::test::simulated_arm_rig> rig =
        std::make_unique<korva::test::simulated_arm_rig>();
};

void expect_quat(const std::array<float, 4>& got, const std::array<float, 4>& want) {
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << "component " << i;
}

void expect_host(const std::optional<glm::quat>& got, const std::array<float, 4>& wxyz) {
    ASSERT_TRUE(got.has_value());
    expect_quat({got->w, got->x, got->y, got->z}, wxyz);
}

TEST_F(Torvik3DeviceMount, WritesAndAnswersFollowTheFrameCompensation) {
    struct frame_case {
        const char* label;
        const char* mode;
        std::uint8_t handedness;  // as the arm answers: 0 left, 1 right
        std::uint8_t model;       // 5 torvik3x, 6 pellan
        std::uint8_t protocol;
        std::array<float, 4> cached;  // the arm's (0.5, 0.5, 0.5, 0.5) in the host frame
        std::array<float, 4> wire;    // a host identity mount on the wire
    };
    const std::vector<frame_case> cases{
        {"off", "off", 1, 5, 1, {0.5f, 0.5f, 0.5f, 0.5f}, {1, 0, 0, 0}},
        {"on, right", "on", 1, 5, 1, {c, c, 0, 0}, {c, 0, c, 0}},
        {"on, left", "on", 0, 5, 1, {c, -c, 0, 0}, {c, 0, c, 0}},
        {"auto, right", "auto", 1, 5, 1, {c, c, 0, 0}, {c, 0, c, 0}},
        {"auto, left", "auto", 0, 5, 1, {c, -c, 0, 0}, {c, 0, c, 0}},
        {"auto on a pellan", "auto", 1, 6, 1, {0.5f, 0.5f, 0.5f, 0.5f}, {1, 0, 0, 0}},
        {"auto on protocol 2", "auto", 1, 5, 2, {0.5f, 0.5f, 0.5f, 0.5f}, {1, 0, 0, 0}},
        {"on, even on a pellan", "on", 1, 6, 1, {c, c, 0, 0}, {c, 0, c, 0}},
    };
    settings::apply_json(k_preserve, "false");
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.label);
        ASSERT_TRUE(settings::apply_json(k_imu, fmt::format("\"{}\"", fc.mode)));
        rig = std::make_unique<korva::test::simulated_arm_rig>(fw_version{7, 12}, fc.model);
        rig->arm.set_config(227, {fc.handedness});
        rig->arm.set_imu_protocol(fc.protocol);
        rig->arm.set_imu_mount(0, {0.5f, 0.5f, 0.5f, 0.5f}, {0.1f, 0.2f, 9.7f});
        ASSERT_TRUE(rig->make_ready(fc.model == 6 ? 2 : 1));
        ASSERT_TRUE(eventually([&] { return rig->device->get_mount_reference().has_value(); }));
        expect_host(rig->device->get_mount_reference(), fc.cached);
        EXPECT_EQ(rig->device->get_state(false).imu_orientation_protocol, fc.protocol);

        ASSERT_TRUE(rig->device->set_body_orientation(glm::quat(1.f, 0.f, 0.f, 0.f)));
        ASSERT_TRUE(wait_writes(1));
        const auto w = writes().back();
        EXPECT_EQ(w.mode, 0);
        expect_quat(w.q, fc.wire);
        EXPECT_EQ(w.accel, (std::array<float, 3>{0.f, 0.f, -9.8f}));
        EXPECT_EQ(rig->device->get_active_trigger_mode(), imu_orientation_trigger_mode::freeze);
        rig.reset();
    }
}

TEST_F(Torvik3DeviceMount, AHostMountKeepsTheArmsAccelerationWhenPreserving) {
    settings::apply_json(k_imu, "\"off\"");
    rig->arm.set_imu_mount(1, {0.5f, 0.5f, 0.5f, 0.5f}, {0.1f, 0.2f, 9.7f});
    ASSERT_TRUE(rig->make_ready(1));
    ASSERT_TRUE(eventually([&] { return rig->device->get_mount_reference().has_value(); }));
    EXPECT_GE(rig->device->get_mount_reference_generation(), 1u);
    EXPECT_EQ(rig->device->get_active_trigger_mode(), imu_orientation_trigger_mode::inkwell);
    const auto version = rig->device->mount_reference_version();
    ASSERT_TRUE(rig->device->set_body_orientation(glm::quat(0.f, 1.f, 0.f, 0.f)));
    EXPECT_GT(rig->device->mount_reference_version(), version);
    ASSERT_TRUE(wait_writes(1));
    const auto w = writes().back();
    EXPECT_EQ(w.q, (std::array<float, 4>{0, 1, 0, 0}));
    EXPECT_EQ(w.accel, (std::array<float, 3>{0.1f, 0.2f, 9.7f}));
    EXPECT_EQ(capture.count(tag() + " set_body_orientation: 0xE4 host write (RAM only, wire:"), 1u);
}

// The arm answers one request at a time: the answer to a read already on the
// wire when the host writes holds the mount from before the write.
TEST_F(Torvik3DeviceMount, AnAnswerSentBeforeAHostWriteDoesNotBringTheOldMountBack) {
    settings::apply_json(k_imu, "\"off\"");
    rig->arm.set_imu_mount(1, {0.5f, 0.5f, 0.5f, 0.5f}, {0.f, 0.f, 9.8f});
    ASSERT_TRUE(rig->make_ready(1));
    ASSERT_TRUE(eventually([&] { return rig->device->get_mount_reference().has_value(); }));
    auto& arm = *rig->device;
    rig->arm.hold(k_imu_code);
    ASSERT_TRUE(arm.request_imu_orientation(true));
    ASSERT_TRUE(eventually([&] { return rig->arm.held(k_imu_code) == 1; }));
    ASSERT_TRUE(arm.set_body_orientation(glm::quat(0.f, 1.f, 0.f, 0.f)));
    // The read's answer goes out; the write, sent only after it, is held.
    const auto requests = rig->arm.received(k_imu_code);
    rig->arm.release_first(k_imu_code);
    ASSERT_TRUE(eventually([&] {
        return rig->arm.received(k_imu_code) > requests && rig->arm.held(k_imu_code) == 1;
    }));
    EXPECT_EQ(capture.count(tag() + " 0xE4 answer to a request sent before the host's write: its "
                                    "mount and mode are not taken"),
              1u);
    expect_host(arm.get_device_mount_rotation(), {0, 1, 0, 0});
    EXPECT_EQ(arm.get_active_trigger_mode(), imu_orientation_trigger_mode::freeze);
    // The write's own answer is taken.
    const auto generation = arm.get_mount_reference_generation();
    rig->arm.release(k_imu_code);
    ASSERT_TRUE(eventually([&] { return arm.get_mount_reference_generation() > generation; }));
    expect_host(arm.get_device_mount_rotation(), {0, 1, 0, 0});
}

TEST_F(Torvik3DeviceMount, TriggerModesFreezeTheLiveOrientationOrSendZeros) {
    settings::apply_json(k_imu, "\"off\"");
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    EXPECT_FALSE(arm.get_device_mount_rotation().has_value());
    EXPECT_FALSE(arm.get_active_trigger_mode().has_value());
    const auto v0 = arm.mount_reference_version();
    // No mount held yet: a mode write draws no version.
    // Each waits for the one before: the link keeps only the newest of a kind.
    ASSERT_TRUE(arm.set_imu_orientation_trigger_mode(imu_orientation_trigger_mode::inkwell));
    EXPECT_EQ(arm.mount_reference_version(), v0);
    ASSERT_TRUE(wait_writes(1));
    ASSERT_TRUE(arm.set_imu_orientation_trigger_mode(imu_orientation_trigger_mode::freeze));
    const auto v1 = arm.mount_reference_version();
    EXPECT_GT(v1, v0);
    ASSERT_TRUE(wait_writes(2));
    ASSERT_TRUE(arm.set_imu_orientation_trigger_mode(imu_orientation_trigger_mode::continuous));
    EXPECT_GT(arm.mount_reference_version(), v1);
    EXPECT_EQ(capture.count(tag() + " set_imu_orientation_trigger_mode: 0xE4 mode=2 (RAM only)..."),
              1u);
    ASSERT_TRUE(wait_writes(3));
    const auto w = writes();
    EXPECT_EQ(w[0].mode, 1);
    EXPECT_EQ(w[0].q, (std::array<float, 4>{}));
    EXPECT_EQ(w[1].mode, 0);
    EXPECT_EQ(w[1].q, (std::array<float, 4>{0.5f, 0.5f, 0.5f, 0.5f}));  // the live orientation
    EXPECT_EQ(w[2].mode, 2);
    EXPECT_EQ(w[2].q, (std::array<float, 4>{}));
    EXPECT_EQ(w[2].accel, (std::array<float, 3>{}));
    // Continuous: the mount rotation is the live orientation. Each answer
    // stores the mode it carries, so the freeze answer may still be the last
    // one read when the third write arrives.
    EXPECT_TRUE(eventually([&] {
        return arm.get_active_trigger_mode() == imu_orientation_trigger_mode::continuous;
    }));
    expect_host(arm.get_device_mount_rotation(), {0.5f, 0.5f, 0.5f, 0.5f});
}

TEST_F(Torvik3DeviceMount, BadMountsAndOldFirmwareAreRefusedAndNothingIsSent) {
    // Freeze before any valid live orientation: the arm is up, not yet read.
    rig->make(1);
    ASSERT_TRUE(rig->device->start());
    ASSERT_TRUE(eventually([&] { return rig->device->get_state(false).info_received; }));
    auto& arm = *rig->device;
    EXPECT_FALSE(arm.set_imu_orientation_trigger_mode(imu_orientation_trigger_mode::freeze));
    EXPECT_EQ(capture.count(tag() + " set_imu_orientation_trigger_mode: no live orientation yet; "
                                    "freeze ignored"),
              1u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& q : {glm::quat(nan, 0.f, 0.f, 0.f), glm::quat(1.f, inf, 0.f, 0.f),
                          glm::quat(0.f, 0.f, 0.f, 0.f)})
        EXPECT_FALSE(arm.set_body_orientation(q));
    EXPECT_EQ(capture.count("is not finite or has zero length: ignored"), 3u);
    EXPECT_FALSE(arm.get_mount_reference().has_value());
    EXPECT_FALSE(arm.get_state(false).mount_reference_present);
    EXPECT_EQ(arm.mount_reference_version(), 0u);
    // Once the arm is ready the link has carried everything queued before.
    rig->clock.advance(5000ms);
    ASSERT_TRUE(rig->events->wait_for("ready"));
    ASSERT_TRUE(ticks(2));
    EXPECT_TRUE(writes().empty());
}

TEST_F(Torvik3DeviceMount, FirmwareBefore77RefusesMountAndModeWrites) {
    rig = std::make_unique<korva::test::simulated_arm_rig>(fw_version{7, 6});
    ASSERT_TRUE(rig->make_ready(1));
    EXPECT_FALSE(rig->device->set_body_orientation(glm::quat(1.f, 0.f, 0.f, 0.f)));
    EXPECT_FALSE(rig->device->set_imu_orientation_trigger_mode(imu_orientation_trigger_mode::inkwell));
    EXPECT_EQ(capture.count(tag() + " firmware v7.6 does not support 0xE4 IMU orientation; mount "
                                    "device write ignored"),
              1u);
    EXPECT_EQ(capture.count(tag() + " firmware v7.6 does not support 0xE4 IMU orientation; "
                                    "trigger mode write ignored"),
              1u);
    EXPECT_EQ(rig->arm.received(k_imu_code), 0u);  // not even the ready sequence's read
}

TEST_F(Torvik3DeviceMount, ACalibrationRecapturesTheMountAndCountsAMove) {
    settings::apply_json(k_imu, "\"off\"");
    rig->arm.set_imu_mount(1, {0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 9.8f});
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    ASSERT_TRUE(ticks(2));
    const auto g0 = arm.get_mount_reference_generation();
    ASSERT_GE(g0, 1u);
    const auto reads = rig->arm.received(k_imu_code);
    const auto v0 = arm.mount_reference_version();
    const auto r0 = arm.mount_recapture_version();
    const std::string refreshing = tag() + " calibration recorded - refreshing orientation caches "
                                           "(0xE4:sent, 0x0C:sent)";
    const auto refreshes = capture.count(refreshing);
    auto calibrate = [&] {
        rig->arm.device().send({korva::sim::after(0ms, korva::sim::torvik3::data_notification(
                                                           'C', 0, 0, 0))});
    };
    // The same mount again: generation and reference version move, the recapture does not.
    calibrate();
    ASSERT_TRUE(eventually([&] { return arm.get_mount_reference_generation() == g0 + 1; }));
    EXPECT_GE(rig->arm.received(k_imu_code), reads + 1);
    const auto v1 = arm.mount_reference_version();
    EXPECT_GT(v1, v0);
    EXPECT_EQ(arm.mount_recapture_version(), r0);
    EXPECT_EQ(capture.count(refreshing), refreshes + 1);
    // A moved mount: the recapture version too.
    rig->arm.set_imu_mount(1, {0.f, 1.f, 0.f, 0.f}, {0, 0, 9.8f});
    calibrate();
    ASSERT_TRUE(eventually([&] { return arm.get_mount_reference_generation() == g0 + 2; }));
    EXPECT_GT(arm.mount_reference_version(), v1);
    EXPECT_GT(arm.mount_recapture_version(), r0);
    expect_host(arm.get_mount_reference(), {0, 1, 0, 0});
    // The moved mount already in from a read the arm answered before its
    // notice: the calibration still counts the move.
    const auto r1 = arm.mount_recapture_version();
    rig->arm.set_imu_mount(1, {0.f, 0.f, 1.f, 0.f}, {0, 0, 9.8f});
    ASSERT_TRUE(arm.request_imu_orientation(true));
    ASSERT_TRUE(eventually([&] { return arm.get_mount_reference_generation() == g0 + 3; }));
    EXPECT_EQ(arm.mount_recapture_version(), r1);
    calibrate();
    ASSERT_TRUE(eventually([&] { return arm.get_mount_reference_generation() == g0 + 4; }));
    EXPECT_GT(arm.mount_recapture_version(), r1);
    expect_host(arm.get_mount_reference(), {0, 0, 1, 0});
}

TEST_F(Torvik3DeviceMount, InvalidAnswersAreNotCached) {
    settings::apply_json(k_imu, "\"off\"");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& q : {std::array<float, 4>{0, 0, 0, 0}, std::array<float, 4>{1, 0, 0, 0},
                          std::array<float, 4>{nan, 0.5f, 0.5f, 0.5f}}) {
        rig = std::make_unique<korva::test::simulated_arm_rig>();
        rig->arm.set_imu_mount(1, q, {0, 0, 9.8f});
        ASSERT_TRUE(rig->make_ready(1));
        ASSERT_TRUE(eventually([&] { return rig->arm.received(k_imu_code) >= 1; }));
        ASSERT_TRUE(ticks(2));
        EXPECT_FALSE(rig->device->get_mount_reference().has_value());
        EXPECT_EQ(rig->device->get_mount_reference_generation(), 0u);
        EXPECT_EQ(rig->device->mount_reference_version(), 0u);
        rig.reset();
    }
}

TEST_F(Torvik3DeviceMount, LivePollFollowsTheIntervalFromFirmware79) {
    struct poll_case {
        std::uint32_t interval;
        std::vector<std::pair<int, std::size_t>> steps;  // advance (ms), then new reads
    };
    const std::vector<poll_case> cases{
        {0, {{100, 0}, {1000, 0}}},
        {50, {{49, 0}, {1, 1}, {50, 1}, {20, 0}}},
        {100, {{50, 0}, {50, 1}}},
    };
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.interval);
        settings::apply_json(k_interval, std::to_string(pc.interval));
        rig = std::make_unique<korva::test::simulated_arm_rig>();
        ASSERT_TRUE(rig->make_ready(1));
        // The first poll after the ready edge passes at once.
        ASSERT_TRUE(ticks(3));
        std::size_t seen = rig->arm.received(k_body);
        for (const auto& [advance, more] : pc.steps) {
            SCOPED_TRACE(advance);
            rig->clock.advance(std::chrono::milliseconds(advance));
            const std::size_t due = seen + more;
            ASSERT_TRUE(eventually([&] { return rig->arm.received(k_body) >= due; }));
            ASSERT_TRUE(ticks(3));
            EXPECT_EQ(rig->arm.received(k_body), seen + more);
            seen = rig->arm.received(k_body);
        }
        rig.reset();
    }
    EXPECT_EQ(capture.count("the live body-orientation poll"), 0u);
}

TEST_F(Torvik3DeviceMount, Firmware78WarnsOnceForEachInStateQuery) {
    settings::apply_json(k_interval, "50");
    settings::apply_json(k_idle, "true");
    rig = std::make_unique<korva::test::simulated_arm_rig>(fw_version{7, 8});
    ASSERT_TRUE(rig->make_ready(1));
    ASSERT_TRUE(ticks(2));
    const auto reads = rig->arm.received(k_body);
    const std::string idle_warning =
        "the idle body-orientation query (query_orientation_on_idle) is disabled for this device";
    for (int i = 0; i < 3; ++i) {
        rig->clock.advance(300ms);  // idle, and past the poll interval
        ASSERT_TRUE(eventually([&] { return capture.count(idle_warning) == 1; }));
        ASSERT_TRUE(ticks(2));
    }
    EXPECT_EQ(capture.count(tag() + " firmware v7.8 lacks in-state IMU query (0x0C): the read is "
                                    "routed through the FSM and bounces it on every poll; the "
                                    "live body-orientation poll is disabled for this device, "
                                    "upgrade firmware to v7.9+"),
              1u);
    EXPECT_EQ(capture.count(idle_warning), 1u);
    EXPECT_EQ(rig->arm.received(k_body), reads);
    EXPECT_FALSE(rig->device->request_mount_reference_refresh());
}

TEST_F(Torvik3DeviceMount, IdleQueryReadsTheOrientationFrom79) {
    settings::apply_json(k_idle, "true");
    ASSERT_TRUE(rig->make_ready(1));
    const auto before = rig->arm.received(k_body);
    rig->clock.advance(300ms);
    ASSERT_TRUE(rig->wait_received(k_body, before + 1));
}

TEST_F(Torvik3DeviceMount, MotionStateIsPolledFrom75) {
    rig = std::make_unique<korva::test::simulated_arm_rig>(fw_version{7, 4});
    ASSERT_TRUE(rig->make_ready(1));
    ASSERT_TRUE(eventually([&] {
        return capture.count(tag() + " firmware v7.4 does not service 0xAE in-state during force "
                                     "control; idle position/velocity refresh is disabled. "
                                     "Upgrade firmware to v7.5+.") == 1;
    }));
    ASSERT_TRUE(rig->wait_received({172, 0}, 1));
    EXPECT_EQ(rig->arm.received(k_motion), 0u);
    rig = std::make_unique<korva::test::simulated_arm_rig>(fw_version{7, 5});
    ASSERT_TRUE(rig->make_ready(1));
    ASSERT_TRUE(ticks(3));
    EXPECT_EQ(capture.count("does not service 0xAE"), 1u);
}

TEST_F(Torvik3DeviceMount, RefreshesOfAContinuousMountAreRateLimited) {
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    // Becoming calibrated reads the orientation once: not counted here.
    ASSERT_TRUE(eventually([&] { return arm.get_state(false).calibrated; }));
    ASSERT_TRUE(ticks(3));
    EXPECT_FALSE(arm.request_mount_reference_refresh());  // no mount held
    rig->clock.advance(100ms);
    ASSERT_TRUE(arm.set_imu_orientation_trigger_mode(imu_orientation_trigger_mode::freeze));
    ASSERT_TRUE(arm.set_imu_orientation_trigger_mode(imu_orientation_trigger_mode::continuous));
    // The answers to both writes carry the arm's mode: let them land first.
    ASSERT_TRUE(ticks(3));
    ASSERT_TRUE(eventually([&] {
        return arm.get_active_trigger_mode() == imu_orientation_trigger_mode::continuous;
    }));
    const auto before = rig->arm.received(k_body);
    EXPECT_TRUE(arm.request_mount_reference_refresh());
    rig->clock.advance(50ms);
    EXPECT_FALSE(arm.request_mount_reference_refresh());
    ASSERT_TRUE(rig->wait_received(k_body, before + 1));
    ASSERT_TRUE(ticks(3));
    EXPECT_EQ(rig->arm.received(k_body), before + 1);
    rig->clock.advance(50ms);
    EXPECT_TRUE(arm.request_mount_reference_refresh());
    ASSERT_TRUE(rig->wait_received(k_body, before + 2));
}

TEST_F(Torvik3DeviceMount, ContinuousModePublishesLiveChanges) {
    settings::apply_json(k_imu, "\"off\"");
    settings::apply_json(k_interval, "50");
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    // Becoming calibrated reads the orientation once, which moves the
    // generation too: on a loaded machine that can come after a few ticks.
    ASSERT_TRUE(eventually([&] { return arm.get_state(false).calibrated; }));
    ASSERT_TRUE(ticks(2));
    const auto g0 = arm.get_mount_reference_generation();
    ASSERT_TRUE(arm.set_imu_orientation_trigger_mode(imu_orientation_trigger_mode::freeze));
    ASSERT_TRUE(wait_writes(1));
    // The freeze's answer first: one that lands after the next write is made
    // but before it is sent answers an older request and is not taken.
    ASSERT_TRUE(eventually([&] { return arm.get_mount_reference_generation() == g0 + 1; }));
    ASSERT_TRUE(arm.set_imu_orientation_trigger_mode(imu_orientation_trigger_mode::continuous));
    // Both writes answered: the versions those answers draw are behind us.
    ASSERT_TRUE(eventually([&] { return arm.get_mount_reference_generation() == g0 + 2; }));
    const auto v = arm.mount_reference_version();
    rig->arm.set_body_orientation({0.f, 0.f, 1.f, 0.f});
    rig->clock.advance(50ms);
    ASSERT_TRUE(eventually([&] { return arm.mount_reference_version() != v; }));
    expect_host(arm.get_device_mount_rotation(), {0, 0, 1, 0});
    expect_host(arm.get_mount_reference(), {0.5f, 0.5f, 0.5f, 0.5f});
}

}  // namespace
