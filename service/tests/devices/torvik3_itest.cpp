#include "devices/torvik3.hpp"

#include <cmath>
#include <limits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/wire_bytes.hpp"
#include "support/test_settings.hpp"
#include "support/torvik3_arm.hpp"

namespace {

using namespace std::chrono_literals;
using korva::devices::device_type;
using korva::devices::torvik3;
using korva::sim::bytes;
using korva::test::f32;
using korva::test::operator+;
using korva::test::eventually;
using sim_arm = korva::sim::torvik3;
using code = sim_arm::code;

class Torvik3DeviceTest : public ::testing::Test {
protected:
    std::string tag(const char* type = "torvik3x") const { return fmt::format("[{} #1A2B]", type); }
    std::vector<bytes> received() { return rig->arm.device().received(); }
    // Messages with one of these headers, from index `from` on.
    std::vector<bytes> received_with(std::initializer_list<std::uint8_t> headers,
                                     std::size_t from = 0) {
        std::vector<bytes> out;
        const auto all = received();
        for (std::size_t i = from; i < all.size(); ++i)
            for (auto h : headers)
                if (all[i].front() == h) out.push_back(all[i]);
        return out;
    }

    // A failure shows what the arm said.
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& r : capture.records())
            if (r.severity >= korva::core::log::severity::DEBUG)
                fprintf(stderr, "  log: %s\n", r.message.c_str());
    }

    korva::test::log_capture capture;
    std::unique_ptr<korva::test::simulated_arm_rig> rig =
        std::make_unique<korva::test::simulated_arm_rig>();
};

// ---- life cycle

using Torvik3DeviceLifeCycle = Torvik3DeviceTest;

TEST_F(Torvik3DeviceLifeCycle, WakesUpDuringTheDelayThenReadsInOrderAndBecomesReadyOnce) {
    korva::core::log::set_min_severity(0);
    rig->make();
    ASSERT_TRUE(rig->device->start());
    ASSERT_TRUE(rig->arm.device().wait_for_received(4));
    for (const auto& m : received()) EXPECT_EQ(m, bytes{10});
    EXPECT_GE(capture.count(" #?] still waiting for wakeup delay (0/5000ms)"), 2u);

    const auto before = received().size();
    rig->clock.advance(5000ms);
    ASSERT_TRUE(rig->events->wait_for("ready torvik3x 1A2B"));
    auto reads = received();
    reads.erase(reads.begin(), reads.begin() + static_cast<std::ptrdiff_t>(before));
    std::erase(reads, bytes{10});
    std::erase(reads, bytes{172});
    std::erase(reads, bytes{173, 3});
    // The first pass, then (handedness known) the IMU read before the
    // orientation; a slow answer may have its read repeated in between.
    const std::vector<bytes> first_pass{{13, 209},
                                        {13, 210},
                                        bytes{14, 225, 0, 0} + f32({0}),
                                        {14, 226, 0, 0},
                                        {14, 227, 0, 0},
                                        {14, 231, 0, 0},
                                        {14, 233, 1, 0}};
    ASSERT_GE(reads.size(), first_pass.size() + 2);
    EXPECT_EQ(std::vector<bytes>(reads.begin(), reads.begin() + 7), first_pass);
    std::vector<bytes> orientation;
    for (const auto& m : reads)
        if (m.front() == 12 || (m[0] == 14 && m[1] == 228)) orientation.push_back(m);
    ASSERT_GE(orientation.size(), 2u);
    orientation.resize(2);
    EXPECT_EQ(orientation, (std::vector<bytes>{bytes{14, 228, 1, 0, 0} + f32({0, 0, 0, 0, 0, 0, 0}),
                                               {12}}));
    EXPECT_EQ(capture.count(tag() + " device on port(" + rig->arm.path() + ") is ready"), 1u);
    EXPECT_EQ(rig->events->count("ready"), 1u);
    EXPECT_EQ(capture.count(" #?] started on port(" + rig->arm.path() + ")"), 1u);

    // Replies now wake the listeners, a ready edge is raised only once.
    ASSERT_TRUE(rig->events->wait_for("update torvik3x 1A2B", 3));
    EXPECT_EQ(rig->events->count("ready"), 1u);
    const auto s = rig->device->get_state(false);
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.device_id, "1A2B");
    EXPECT_EQ(s.type, device_type::torvik3x);
}

TEST_F(Torvik3DeviceLifeCycle, PenWriteCarriesOneOnlyForAPellan) {
    struct pen_case {
        torvik3::subtype subtype;
        std::uint8_t model;
        std::uint8_t written;
    };
    for (const auto& c : {pen_case{2, 4, 1}, pen_case{0, 1, 0}, pen_case{1, 5, 0}}) {
        SCOPED_TRACE(int(c.subtype));
        rig = std::make_unique<korva::test::simulated_arm_rig>(korva::protocol::fw_version{7, 12},
                                                               c.model);
        ASSERT_TRUE(rig->make_ready(c.subtype));
        const auto pen = received_with({14});
        const auto it = std::find_if(pen.begin(), pen.end(),
                                     [](const bytes& m) { return m[1] == 233; });
        ASSERT_NE(it, pen.end());
        EXPECT_EQ(*it, (bytes{14, 233, 1, c.written}));
    }
}

TEST_F(Torvik3DeviceLifeCycle, MoreThanTenRetriesLogTheErrorAndStop) {
    rig->max_ready_retries = korva::devices::torvik3_timing{}.max_ready_retries;
    rig->arm.refuse({10, 0});
    rig->clock.step_every_read(6s);
    rig->make();
    ASSERT_TRUE(rig->device->start());
    ASSERT_TRUE(rig->events->wait_for("stop"));
    EXPECT_EQ(capture.count("[torvik3 #?] could not initialize on port(" + rig->arm.path() +
                            ") after 10 retries - firmware issue? Try replugging or restarting "
                            "the service."),
              1u);
    EXPECT_EQ(capture.count("wakeup elapsed but device_info still missing on port(" +
                            rig->arm.path() + "): retrying (retry 11)"),
              1u);
    EXPECT_EQ(capture.count("retrying (retry 12)"), 0u);
    // The stop is reported from inside stop(), before the record is reset.
    EXPECT_TRUE(eventually([&] { return !rig->device->get_state(false).started; }));
}

TEST_F(Torvik3DeviceLifeCycle, SecondStartIsRefusedAndStopReportsAndResets) {
    ASSERT_TRUE(rig->make_ready(1));
    EXPECT_FALSE(rig->device->start());
    EXPECT_EQ(capture.count("Condition \"_state.started\" is true. Returning: false\n" + tag() +
                            " on port(" + rig->arm.path() + ") is already started: skipping..."),
              1u);
    rig->device->stop();
    EXPECT_EQ(capture.count(tag() + " client reported stop on port(" + rig->arm.path() +
                            "): propagating to listeners"),
              1u);
    EXPECT_EQ(rig->events->count("stop torvik3x 1A2B " + rig->arm.path()), 1u);
    EXPECT_EQ(capture.count(tag() + " stopped on port(" + rig->arm.path() + ")"), 1u);
    const auto s = rig->device->get_state(false);
    EXPECT_TRUE(s.device_id.empty());
    EXPECT_FALSE(s.ready);
    EXPECT_FALSE(s.started);
    EXPECT_EQ(s.mode, 1u);
    EXPECT_EQ(s.port, rig->arm.path());
    rig->device->stop();  // safe again, and said once only
    rig->device.reset();
    EXPECT_EQ(capture.count("stopped on port("), 1u) << "an arm's stop is said once, with its id";
}

TEST_F(Torvik3DeviceLifeCycle, ReplyTimeOutStopsTwice) {
    rig->reply_timeout_ms = 2000;
    ASSERT_TRUE(rig->make_ready(1));
    rig->arm.stay_silent();
    rig->device->send_wakeup_to_idle();
    ASSERT_TRUE(rig->events->wait_for("stop", 2));
    EXPECT_EQ(capture.count(tag() + " protocol timeout on port(" + rig->arm.path() +
                            "): propagating as device stop"),
              1u);
    EXPECT_EQ(capture.count(tag() + " client reported stop on port("), 1u);
}

TEST_F(Torvik3DeviceLifeCycle, PowerSupplyIsPolledEveryTickFrom76AndOtherwiseOnlyWhenIdle) {
    struct poll_case {
        korva::protocol::fw_version fw;
        bool idle;
        bool polled;
    };
    for (const auto& c : {poll_case{{7, 6}, false, true}, poll_case{{7, 5}, false, false},
                          poll_case{{7, 5}, true, true}, poll_case{{6, 9}, true, true}}) {
        SCOPED_TRACE(fmt::format("{} idle {}", c.fw, c.idle));
        rig = std::make_unique<korva::test::simulated_arm_rig>(c.fw);
        ASSERT_TRUE(rig->make_ready(1));
        // Becoming calibrated refreshes the orientation caches, which stamps
        // the last request: let that pass before the clock moves.
        if (c.fw.major >= 7) {
            ASSERT_TRUE(eventually([&] { return rig->device->get_state(false).calibrated; }));
        }
        rig->device->add_end_effector_force({0, 0, 0});  // fresh last request
        const auto before = rig->arm.received(code{172, 0});
        // The start-up's idle pass stamps its request after its poll went
        // out, so it can stamp the clock's new time and keep the arm busy:
        // an idle arm's clock moves on again while no poll comes.
        auto moved = std::chrono::steady_clock::now() - 1h;
        const auto left_alone = [&] {
            if (!c.idle || std::chrono::steady_clock::now() - moved < 100ms) return;
            rig->clock.advance(250ms);
            moved = std::chrono::steady_clock::now();
        };
        // Absence is watched for a while only; presence as long as it takes.
        const bool polled = eventually(
            [&] {
                left_alone();
                return rig->arm.received(code{172, 0}) > before;
            },
            c.polled ? 10s : 300ms);
        EXPECT_EQ(polled, c.polled);
    }
}

TEST_F(Torvik3DeviceLifeCycle, IdleClearsInUseAndTheNextCommandWakesFirst) {
    ASSERT_TRUE(rig->make_ready(1));
    const auto forces = received_with({42}).size();
    rig->device->add_end_effector_force({1, 0, 0});
    rig->device->send_forces();
    ASSERT_TRUE(rig->device->get_state(false).in_use);
    // The I/O thread writes it when it can: in before the count below starts.
    ASSERT_TRUE(eventually([&] { return received_with({42}).size() > forces; }));
    rig->clock.advance(250ms);
    ASSERT_TRUE(eventually([&] { return !rig->device->get_state(false).in_use; }));
    const auto from = received().size();
    rig->device->send_forces();  // back to idle: nothing to send
    rig->device->add_end_effector_force({0, 2, 0});
    rig->device->send_forces();
    ASSERT_TRUE(eventually([&] { return received_with({10, 42}, from).size() >= 2; }));
    EXPECT_EQ(received_with({10, 42}, from),
              (std::vector<bytes>{{10}, bytes{42} + f32({0, 2, 0})}));
}

TEST_F(Torvik3DeviceLifeCycle, SpoofingFreezesTheCopyServedToSpoofReaders) {
    ASSERT_TRUE(rig->make_ready(1));
    rig->device->send_end_effector_position({0, 0, 0});
    ASSERT_TRUE(eventually([&] {
        return rig->device->get_state(false).cursor_position == glm::vec3(0.01f, -0.02f, 0.03f);
    }));
    rig->device->set_spoofing(true);
    EXPECT_TRUE(rig->device->spoofing());
    korva::sim::torvik3::motion m;
    m.position = {0.5f, 0.5f, 0.5f};
    rig->arm.set_motion(m);
    rig->device->send_end_effector_position({0, 0, 0.1f});
    ASSERT_TRUE(eventually([&] {
        return rig->device->get_state(false).cursor_position == glm::vec3(0.5f);
    }));
    EXPECT_EQ(rig->device->get_state(true).cursor_position, glm::vec3(0.01f, -0.02f, 0.03f));
    rig->device->set_spoofing(false);
    EXPECT_EQ(rig->device->get_state(true).cursor_position, glm::vec3(0.5f));
}

}  // namespace

// ---- force and motion output

namespace output {

using vec3 = glm::vec3;
using op = std::function<void(torvik3&)>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct tick {
    op before;                   // then send_forces()
    std::vector<bytes> written;  // messages 10, 26, 28, 42, 44 and 45 of the tick
    vec3 cursor_force{0.f}, cursor_position{0.f}, joints_torques{0.f}, joints_angles{0.f};
};
struct output_case {
    const char* label;
    std::vector<tick> ticks;
};

bytes force(vec3 f) { return bytes{42} + f32({f.x, f.y, f.z}); }
bytes uniform(vec3 f, float d) { return bytes{45, 18, 42} + f32({f.x, f.y, f.z}) + bytes{209} + f32({d}); }
bytes per_axis(vec3 f, vec3 d) {
    return bytes{45, 26, 42} + f32({f.x, f.y, f.z}) + bytes{208} + f32({d.x, d.y, d.z});
}
const bytes wake{10};

const std::vector<output_case>& output_cases() {
    static const std::vector<output_case> cases{
        {"a tick with nothing added sends zero force",
         {{[](torvik3& a) { a.add_end_effector_force({1, 0, 0}); }, {wake, force({1, 0, 0})}, {1, 0, 0}},
          {nullptr, {force({0, 0, 0})}}}},
        {"zero per-axis damping gives the uniform form",
         {{[](torvik3& a) {
               a.add_end_effector_force({0, 0, 1});
               a.add_directional_damping({0, 0, 0});
               a.add_uniform_damping(2.5f);
           },
           {wake, uniform({0, 0, 1}, 2.5f)}, {0, 0, 1}},
          {nullptr, {force({0, 0, 0})}}}},
        {"per-axis damping wins and the uniform one waits a tick",
         {{[](torvik3& a) {
               a.add_end_effector_force({0, 0, 1});
               a.add_directional_damping({0, 0.5f, 0});
               a.add_uniform_damping(2.5f);
           },
           {wake, per_axis({0, 0, 1}, {0, 0.5f, 0})}, {0, 0, 1}},
          {nullptr, {uniform({0, 0, 0}, 2.5f)}}}},
        {"the last end-effector force of a tick replaces the earlier",
         {{[](torvik3& a) {
               a.add_end_effector_force({1, 0, 0});
               a.add_end_effector_force({0, 1, 0});
           },
           {wake, force({0, 1, 0})}, {0, 1, 0}}}},
        {"module forces add up under the force scale",
         {{[](torvik3& a) {
               a.set_force_scale(0.5f);
               a.add_module_force({0, 0, 1});
               a.add_module_force({0, 0, 1});
           },
           {wake, force({0, 0, 1})}, {0, 0, 1}}}},
        {"a position target goes out at once and the tick sends nothing",
         {{[](torvik3& a) { a.send_end_effector_position({0.1f, 0.2f, 0.3f}); },
           {wake, bytes{44} + f32({0.1f, 0.2f, 0.3f})}, {}, {0.1f, 0.2f, 0.3f}}}},
        {"joint angles go out at once",
         {{[](torvik3& a) { a.send_joints_angles({0.1f, 0.2f, 0.3f}); },
           {wake, bytes{28} + f32({0.1f, 0.2f, 0.3f})}, {}, {}, {}, {0.1f, 0.2f, 0.3f}}}},
        {"the last call sets the domain",
         {{[](torvik3& a) {
               a.add_end_effector_force({1, 0, 0});
               a.add_joints_torques({1, 2, 3});
           },
           {wake, bytes{26} + f32({1, 2, 3})}, {}, {}, {1, 2, 3}},
          {[](torvik3& a) {
               a.add_joints_torques({1, 0, 0});
               a.add_end_effector_force({0, 0, 2});
           },
           {force({0, 0, 2})}, {0, 0, 2}}}},
        {"non-finite forces and damping count as zero, targets are not sent",
         {{[](torvik3& a) { a.add_end_effector_force({kNaN, 0, 0}); }, {wake, force({0, 0, 0})}},
          {[](torvik3& a) {
               a.add_end_effector_force({0, 1, 0});
               a.add_directional_damping({kInf, 0, 0});
               a.add_uniform_damping(kNaN);
           },
           {force({0, 1, 0})}, {0, 1, 0}},
          {[](torvik3& a) {
               a.set_force_scale(kInf);
               a.add_module_force({0, 0, 2});
               a.add_directional_damping({kNaN, 0, 0});
               a.add_uniform_damping(1.5f);
               a.send_end_effector_position({kNaN, 0, 0});
               a.send_joints_angles({0, kInf, 0});
           },
           {uniform({0, 0, 2}, 1.5f)}, {0, 0, 2}},
          {[](torvik3& a) { a.add_joints_torques({kInf, 0, 0}); }, {bytes{26} + f32({0, 0, 0})}}}},
    };
    return cases;
}

}  // namespace output

class Torvik3DeviceOutput : public Torvik3DeviceTest,
                            public ::testing::WithParamInterface<output::output_case> {};

TEST_P(Torvik3DeviceOutput, TicksPutTheirBytesOnTheWireAndRecordWhatWasSent) {
    ASSERT_TRUE(rig->make_ready(1));
    std::size_t from = received().size();
    for (std::size_t t = 0; t < GetParam().ticks.size(); ++t) {
        SCOPED_TRACE(fmt::format("tick {}", t));
        const auto& k = GetParam().ticks[t];
        if (k.before) k.before(*rig->device);
        rig->device->send_forces();
        const auto s = rig->device->get_state(false);
        EXPECT_EQ(s.current_cursor_force, k.cursor_force);
        EXPECT_EQ(s.current_cursor_position, k.cursor_position);
        EXPECT_EQ(s.current_joints_torques, k.joints_torques);
        EXPECT_EQ(s.current_joints_angles, k.joints_angles);
        ASSERT_TRUE(eventually([&] {
            return received_with({10, 26, 28, 42, 44, 45}, from).size() >= k.written.size();
        }));
        EXPECT_EQ(received_with({10, 26, 28, 42, 44, 45}, from), k.written);
        from = received().size();
    }
}

INSTANTIATE_TEST_SUITE_P(Ticks, Torvik3DeviceOutput, ::testing::ValuesIn(output::output_cases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(Torvik3DeviceTest, NonFiniteWarningsAreRateLimitedWithTheSuppressedCount) {
    ASSERT_TRUE(rig->make_ready(1));
    for (int i = 0; i < 5; ++i) rig->device->set_force_gate_gain(output::kNaN);
    EXPECT_EQ(capture.count(tag() + " force gate gain is not finite: ignored"), 1u);
    rig->clock.advance(1001ms);
    rig->device->set_force_scale(output::kNaN);
    EXPECT_EQ(capture.count(tag() + " force scale is not finite: ignored (4 more since the last warning)"), 1u);
    EXPECT_FLOAT_EQ(rig->device->get_force_scale(), 1.f);
    EXPECT_FLOAT_EQ(rig->device->get_force_gate_gain(), 0.7f);
}

// ---- configuration

using Torvik3DeviceConfig = Torvik3DeviceTest;

TEST_F(Torvik3DeviceConfig, EachSetterLogsAndWritesItsRequest) {
    struct setter_case {
        const char* label;
        std::function<void(torvik3&)> call;
        std::string line;
        bytes wire;
    };
    torvik3::workspace_boundary_box box;
    box.enable = true;
    box.box = {1, 2, 3};
    box.half_extents = {0.1f, 0.2f, 0.3f};
    box.band = 0.01f;
    box.kd = 4.25f;
    const std::vector<setter_case> cases{
        {"gravity", [](torvik3& a) { a.set_gravity_compensation({true, 0.5f}); },
         "setting gravity compensation to true with scaling factor 0.5...",
         bytes{14, 225, 1, 1} + f32({0.5f})},
        {"torque", [](torvik3& a) { a.set_torque_scaling(true); },
         "setting torque scaling to true...", {14, 226, 1, 1}},
        {"right", [](torvik3& a) { a.set_right_handed(); }, "setting right handed...",
         {14, 227, 1, 1}},
        {"left", [](torvik3& a) { a.set_left_handed(); }, "setting left handed...",
         {14, 227, 1, 0}},
        {"save", [](torvik3& a) { a.save_current_config(); }, "saving current config...",
         {14, 224}},
        {"home", [](torvik3& a) { EXPECT_TRUE(a.set_home_return(false)); },
         "setting home return to false...", {14, 231, 1, 0}},
        {"workspace", [&](torvik3& a) { a.set_workspace_boundary(box); },
         "setting workspace boundary (enable=true, half=(0.100,0.200,0.300)m, band=0.010m, "
         "kd=4.2)...",
         bytes{14, 212, 1, 1} + f32({1, 2, 3, 0.1f, 0.2f, 0.3f, 0.01f, 4.25f})},
        {"workspace reset", [](torvik3& a) { a.reset_workspace_boundary(); },
         "resetting workspace boundary...", {14, 213, 1}},
        {"pen", [](torvik3& a) { a.notify_sarn_grip_attached(true); },
         "notifying sarn_grip attached to true...", {14, 233, 1, 1}},
        {"calibration lock", [](torvik3& a) { a.set_calibration_locked(false); },
         "setting calibration_locked to false...", {14, 233, 1, 0}},
        {"probe", [](torvik3& a) { a.probe_positional_information(); }, "", {174, 1}},
    };
    korva::core::log::set_min_severity(0);
    ASSERT_TRUE(rig->make_ready(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto from = received().size();
        c.call(*rig->device);
        ASSERT_TRUE(eventually([&] {
            const auto r = received();
            return std::find(r.begin() + static_cast<std::ptrdiff_t>(from), r.end(), c.wire) !=
                   r.end();
        }));
        if (!c.line.empty()) {
            EXPECT_EQ(capture.count(tag() + " " + c.line), 1u);
        }
    }
    EXPECT_FALSE(rig->device->workspace_boundary_active());
}

TEST_F(Torvik3DeviceConfig, WorkspaceBoundaryFollowsWhatTheArmHolds) {
    korva::core::log::set_min_severity(0);
    ASSERT_TRUE(rig->make_ready(1));
    auto& arm = *rig->device;
    const code set{14, 212}, reset{14, 213};
    torvik3::workspace_boundary_box on, off;
    on.enable = true;
    on.half_extents = {0.1f, 0.1f, 0.1f};

    arm.set_workspace_boundary(off);  // nothing active: nothing sent
    arm.reset_workspace_boundary();
    EXPECT_EQ(capture.count("workspace boundary"), 0u);

    arm.set_workspace_boundary(on);
    EXPECT_TRUE(arm.workspace_boundary_active());
    ASSERT_TRUE(rig->wait_received(set, 1));
    arm.set_workspace_boundary(off);  // sent, and clears the flag
    EXPECT_FALSE(arm.workspace_boundary_active());
    ASSERT_TRUE(rig->wait_received(set, 2));
    ASSERT_TRUE(eventually([&] { return capture.count("serial ack: ok (enable=0)") == 1; }));
    arm.reset_workspace_boundary();
    arm.set_workspace_boundary(on);
    ASSERT_TRUE(rig->wait_received(set, 3));
    // The set's acknowledgement carries the box it left on: one read after the
    // resets would mark the box active again and let the second reset go out.
    ASSERT_TRUE(eventually([&] { return capture.count("serial ack: ok (enable=1)") == 2; }));
    arm.reset_workspace_boundary();
    arm.reset_workspace_boundary();
    ASSERT_TRUE(rig->wait_received(reset, 1));

    // A refused disable leaves the box on the arm, and the flag says so.
    arm.set_workspace_boundary(on);
    ASSERT_TRUE(rig->wait_received(set, 4));
    ASSERT_TRUE(eventually([&] { return capture.count("serial ack: ok (enable=1)") == 3; }));
    rig->arm.set_workspace_status(3);
    arm.set_workspace_boundary(off);
    ASSERT_TRUE(eventually([&] {
        return capture.count(tag() + " workspace boundary serial rejected: status=0x03") == 1;
    }));
    EXPECT_TRUE(arm.workspace_boundary_active());
    rig->arm.set_workspace_status(0);
    arm.reset_workspace_boundary();
    ASSERT_TRUE(rig->wait_received(reset, 2));
    ASSERT_TRUE(eventually([&] { return !arm.workspace_boundary_active(); }));
    EXPECT_EQ(rig->arm.received(reset), 2u);
}

TEST_F(Torvik3DeviceConfig, HomeReturnNeedsFirmware74) {
    rig = std::make_unique<korva::test::simulated_arm_rig>(korva::protocol::fw_version{7, 3});
    ASSERT_TRUE(rig->make_ready(1));
    EXPECT_FALSE(rig->device->set_home_return(true));
    EXPECT_EQ(capture.count(tag() + " home return (0xE7) requires firmware >= 7.4, device "
                                    "reports 7.3: ignoring set request"),
              1u);
    const auto writes = received_with({14});
    EXPECT_EQ(std::count_if(writes.begin(), writes.end(),
                            [](const bytes& m) { return m[1] == 231 && m[2] == 1; }),
              0);  // the ready sequence's reads only
    rig = std::make_unique<korva::test::simulated_arm_rig>(korva::protocol::fw_version{7, 4});
    ASSERT_TRUE(rig->make_ready(1));
    EXPECT_TRUE(rig->device->set_home_return(true));
    EXPECT_TRUE(rig->wait_received(code{14, 231}, 2));
}

TEST_F(Torvik3DeviceConfig, PositionalProbeBeforeFirmware7WarnsEveryThousandthCall) {
    rig = std::make_unique<korva::test::simulated_arm_rig>(korva::protocol::fw_version{6, 9});
    ASSERT_TRUE(rig->make_ready(1));
    const std::string text =
        "`probe_positional_information` not available for Torvik firmware <7.0";
    for (int i = 0; i < 999; ++i) rig->device->probe_positional_information();
    EXPECT_EQ(capture.count(text), 0u);
    rig->device->probe_positional_information();
    EXPECT_EQ(capture.count(text), 1u);
    for (int i = 0; i < 999; ++i) rig->device->probe_positional_information();
    EXPECT_EQ(capture.count(text), 1u);
    EXPECT_EQ(rig->arm.received(code{174, 0}), 0u);
    // A command since the last idle keep-alive skips the probe.
    rig->device->add_uniform_damping(1.f);
    rig->device->probe_positional_information();
    EXPECT_EQ(capture.count(text), 1u);
}

TEST_F(Torvik3DeviceConfig, ForceGateGainOwnersAndTheRecordCopy) {
    rig->make();
    auto& arm = *rig->device;
    EXPECT_FLOAT_EQ(arm.get_force_gate_gain(), 0.7f);
    arm.set_force_gate_gain(0.4f, 7);
    EXPECT_FLOAT_EQ(arm.get_force_gate_gain(), 0.4f);
    EXPECT_FLOAT_EQ(arm.get_state(false).force_gate_gain, 0.4f);
    EXPECT_FALSE(arm.set_force_gate_gain_if_tagged(8, 0.9f, 9));
    EXPECT_FLOAT_EQ(arm.get_force_gate_gain(), 0.4f);
    EXPECT_TRUE(arm.set_force_gate_gain_if_tagged(7, 0.2f, 9));
    EXPECT_FLOAT_EQ(arm.get_force_gate_gain(), 0.2f);
    EXPECT_FALSE(arm.set_force_gate_gain_if_tagged(9, output::kNaN, 1));
    EXPECT_FLOAT_EQ(arm.get_force_gate_gain(), 0.2f);
    arm.set_force_gate_gain(1.5f);
    EXPECT_FLOAT_EQ(arm.get_force_gate_gain(), 1.f);
}
