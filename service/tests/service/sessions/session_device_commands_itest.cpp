// Client batches, read by the wire parser, carried out by a session on its
// views of a simulated arm and of grips: what reaches the arm, the
// configuration lanes each command raises, and what is refused.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "devices/torvik3.hpp"
#include "service/events/session_events.hpp"
#include "service/serialization/commands/deserialize.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "support/arm_view_rig.hpp"
#include "support/glm_expect.hpp"
#include "support/manager_rig.hpp"

// ctest: one process per test

namespace korva::service::sessions {
namespace {

using glm::quat;
using glm::vec3;
using lanes = std::vector<std::string>;

constexpr std::uint8_t k_cursor_force = 42;
const sim::torvik3::code k_body_orientation_write{14, 228};

class SessionDeviceCommands : public test::arm_view_fixture {
protected:
    explicit SessionDeviceCommands(protocol::fw_version fw = {7, 12}) : arm_view_fixture(fw) {
        core::log::set_min_severity(0);
        options.preview.enabled = true;
        options.experimental.enabled = true;
        updates = service::events::event_bus::instance()
                      .subscribe<events::event<events::session_updated_event_data>>(
                          [this](const events::event<events::session_updated_event_data>& e) {
                              // The deprecated alias repeats its lane.
                              if (e.payload.scope == "body_orientation") return;
                              const bool device =
                                  e.get_stage() == events::event_stage::experimental ||
                                  e.get_extra_stage() == events::event_stage::experimental;
                              std::lock_guard lock(lanes_mutex);
                              heard.push_back(e.payload.scope + (device ? " device" : " session"));
                          });
    }

    void SetUp() override {
        arm_view_fixture::SetUp();
        s = open(1);
        arm = s->register_device(rig.device, drive);
        s->start();
        ASSERT_TRUE(test::eventually([&] { return rig.device->get_live_orientation().has_value(); }));
    }

    // The message read as the 3.1 port reads it, its device commands handed
    // to the session in batch order.
    void run(const std::string& text) {
        service::commands::system_commands batch;
        serialization::commands::deserialize_commands(serialization::version::v3_1, text, batch,
                                                      options);
        for (const auto& [device_id, list] : batch.torvik_commands)
            for (const auto& c : list) s->process_command(device_id, c);
        for (const auto& [device_id, list] : batch.sarn_grip_commands)
            for (const auto& c : list) s->process_command(device_id, c);
        for (const auto& [device_id, list] : batch.wireless_sarn_grip_commands)
            for (const auto& c : list) s->process_command(device_id, c);
    }
    std::string arm_entry(const std::string& members) const {
        return R"({"torvik3": [{"device_id": ")" + id + R"(", )" + members + "}]}";
    }
    void run_arm(const std::string& members) { run(arm_entry(members)); }

    // The lanes announced since the last call, as "config.mount device".
    lanes announced() {
        service::events::event_bus::instance().dispatch_all();
        std::lock_guard lock(lanes_mutex);
        return std::exchange(heard, {});
    }
    std::size_t warnings(const std::string& text) const {
        return exactly(core::log::severity::WARNING, text);
    }
    // Until the arm reports this trigger mode (0 freeze, 1 inkwell).
    bool arm_in_mode(std::uint8_t mode) {
        rig.arm.report_imu_mount(mode, {0.f, 0.f, 0.f, 1.f}, {0.f, 0.f, -9.8f});
        const auto want = static_cast<commands::body_orientation_trigger_mode>(mode);
        return test::eventually([&] { return arm->get_active_trigger_mode() == want; });
    }

    serialization::serial_options options;
    std::shared_ptr<session> s;
    std::shared_ptr<torvik3> arm;
    std::mutex lanes_mutex;
    lanes heard;
    events::event_subscription_token updates;
};

class OldFirmwareCommands : public SessionDeviceCommands {
protected:
    OldFirmwareCommands() : SessionDeviceCommands({7, 9}) {}
};

TEST_F(SessionDeviceCommands, AnArmTheSessionDoesNotHoldWarnsOncePerSecond) {
    const std::string unknown =
        R"({"torvik3": [{"device_id": "99", "commands": {"set_cursor_force": {"vector": {"x": 1}}}}]})";
    const std::string line = "[session #1] torvik3 #99 not found: skipping command";
    for (int i = 0; i < 200; ++i) run(unknown);
    EXPECT_EQ(warnings(line), 1u);
    advance_ms(999);
    run(unknown);
    EXPECT_EQ(warnings(line), 1u);
    advance_ms(1);
    run(unknown);
    EXPECT_EQ(warnings(line), 2u);
    EXPECT_TRUE(sent(k_cursor_force).empty());
}

TEST_F(SessionDeviceCommands, AGripTheSessionDoesNotHoldWarnsOncePerSecondForBothKinds) {
    const std::string wired = R"({"sarn_grip": [{"device_id": "G", "commands": {"probe_orientation": {}}}]})";
    const std::string radio =
        R"({"wireless_sarn_grip": [{"device_id": "W", "commands": {"probe_orientation": {}}}]})";
    const auto line = [](const char* g) {
        return "[session #1] sarn_grip #" + std::string(g) + " not found: skipping command";
    };
    for (int i = 0; i < 100; ++i) {
        run(wired);
        run(radio);
    }
    // One line a second for the session, whichever kind came first.
    EXPECT_EQ(warnings(line("G")), 1u);
    EXPECT_EQ(warnings(line("W")), 0u);
    advance_ms(1000);
    run(radio);
    run(wired);
    EXPECT_EQ(warnings(line("W")), 1u);
    EXPECT_EQ(warnings(line("G")), 1u);
}

TEST_F(SessionDeviceCommands, MembersMissingFromACommandDoNothing) {
    log.clear();
    run_arm(R"("commands": {"set_cursor_force": {}, "set_cursor_position": {}, "set_angular_torques": {}})");
    engine.drive_tick();
    EXPECT_TRUE(sent(k_cursor_force).empty());
    EXPECT_EQ(drive->owner_session, 0u);
    EXPECT_EQ(log.count("[session #1]"), 0u);
    EXPECT_TRUE(announced().empty());
}

TEST_F(SessionDeviceCommands, DampingAppliesBothChannelsWithTheVectorInDeviceSpace) {
    // A turned session mount would turn a vector taken in application space.
    core::transform mount;
    mount.rotation = glm::angleAxis(glm::radians(90.f), vec3(0.f, 0.f, 1.f));
    ASSERT_TRUE(arm->set_mount_transform(mount, space::mount, config_scope::session, false));
    (void)announced();
    run_arm(R"("configure": {"damping": {"scalar": 0.5, "vector": {"x": 1, "y": 2, "z": 4}}})");
    const auto state = rig.device->get_state(false);
    EXPECT_FLOAT_EQ(state.uniform_damping, 0.5f);
    EXPECT_EQ(state.directional_damping, vec3(1.f, 2.f, 4.f));
    EXPECT_TRUE(announced().empty());
}

TEST_F(SessionDeviceCommands, ADeviceMountRaisesTheBodyOrientationLaneUnlessTheArmIsFrozen) {
    const struct {
        std::uint8_t mode;
        lanes expected;
    } cases[] = {
        {1, {"config.mount device", "config.body_orientation device"}},
        {0, {"config.mount device"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode));
        ASSERT_TRUE(arm_in_mode(c.mode));
        (void)announced();
        const auto writes = rig.arm.received(k_body_orientation_write);
        run_arm(R"("configure": {"mount": {"scope": "device", "transform": {"rotation": {"w": 0.7071068, "x": 0, "y": 0, "z": 0.7071068}}}})");
        EXPECT_EQ(announced(), c.expected);
        // The write carries its mode: one landing after the next case set
        // the arm's mode would put this one back.
        if (c.expected.size() > 1) {
            EXPECT_TRUE(rig.wait_received(k_body_orientation_write, writes + 1));
        }
    }
    // Session scope: the session's own mount and lane only.
    run_arm(R"("configure": {"mount": {"transform": {"position": {"x": 0.1, "y": 0, "z": 0}}}})");
    EXPECT_EQ(announced(), lanes{"config.mount session"});
    ASSERT_TRUE(arm->get_session_mount().has_value());
    EXPECT_EQ(arm->get_session_mount()->position, vec3(0.1f, 0.f, 0.f));
}

TEST_F(SessionDeviceCommands, AMountCommandKeepsThePartsItDoesNotGiveUnderABasis) {
    run_arm(R"("configure": {"basis": {"permutation": "XZ-Y"}})");
    const quat turned = glm::angleAxis(glm::radians(30.f), vec3(0.f, 0.f, 1.f));
    run_arm(R"("configure": {"mount": {"transform": {"rotation": {"w": )" + std::to_string(turned.w) +
            R"(, "x": 0, "y": 0, "z": )" + std::to_string(turned.z) + "}}}}");
    const auto before = arm->get_mount_transform(space::application, config_scope::session);
    EXPECT_TRUE(test::same_rotation(before.rotation, turned, 1e-5f));
    run_arm(R"("configure": {"mount": {"transform": {"position": {"x": 0.2, "y": 0, "z": 0}}}})");
    const auto after = arm->get_mount_transform(space::application, config_scope::session);
    EXPECT_TRUE(test::same_rotation(after.rotation, before.rotation, 1e-5f));
    EXPECT_TRUE(test::near(after.position, vec3(0.2f, 0.f, 0.f), 1e-6f));
}

TEST_F(SessionDeviceCommands, PivotsFlagTheSessionMountOncePerCommand) {
    const auto mount = arm->get_mount_transform(space::mount, config_scope::session);
    const struct {
        const char* members;
        lanes expected;
        bool pivot_after;
    } steps[] = {
        // A pivot alone leaves the mount as it was.
        {R"("configure": {"mount": {"pivot": {"position": {"x": 0, "y": 0, "z": 0.1}}}})",
         {"config.mount session"}, true},
        {R"("configure": {"mount": {"pivot": {}}})", {"config.mount session"}, false},
        // Nothing to clear: nothing changed.
        {R"("configure": {"mount": {"pivot": {}}})", {}, false},
        {R"("configure": {"mount": {"transform": {"position": {"x": 0.1}}, "pivot": {"position": {"x": 0.1}}}})",
         {"config.mount session"}, true},
        {R"("configure": {"mount": {"scope": "device", "transform": {"rotation": {"w": 1, "x": 0, "y": 0, "z": 0}}, "pivot": {}}})",
         {"config.mount device", "config.body_orientation device", "config.mount session"}, false},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.members);
        run_arm(st.members);
        EXPECT_EQ(announced(), st.expected);
        EXPECT_EQ(arm->get_mount_pivot(space::application).has_value(), st.pivot_after);
        if (&st != &steps[0]) continue;
        const auto now = arm->get_mount_transform(space::mount, config_scope::session);
        EXPECT_EQ(now.position, mount.position);
        EXPECT_TRUE(test::same_rotation(now.rotation, mount.rotation, 1e-6f));
    }
}

TEST_F(SessionDeviceCommands, TriggerModesReachTheArmWithTheirLanes) {
    const struct {
        const char* mode;
        lanes expected;
    } cases[] = {
        {"inkwell", {"config.body_orientation device"}},
        {"continuous", {"config.body_orientation device"}},
        // Accepted freeze: the live orientation became the mount.
        {"freeze", {"config.body_orientation device", "config.mount device"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto writes = rig.arm.received(k_body_orientation_write);
        run_arm(std::string(R"("configure": {"body_orientation": {"trigger_mode": ")") + c.mode + R"("}})");
        EXPECT_EQ(announced(), c.expected);
        EXPECT_TRUE(rig.wait_received(k_body_orientation_write, writes + 1));
    }
}

TEST_F(OldFirmwareCommands, ContinuousModeIsRefusedBeforeItsFirmware) {
    // Writes of one trigger mode; the arm's own reads share their code.
    const auto mode_writes = [&](std::uint8_t mode) {
        std::size_t n = 0;
        for (const auto& m : rig.arm.device().received())
            n += m.size() > 4 && m[0] == 14 && m[1] == 228 && m[3] == 1 && m[4] == mode;
        return n;
    };
    run_arm(R"("configure": {"body_orientation": {"trigger_mode": "continuous"}})");
    std::string reason;
    ASSERT_FALSE(arm->check_supported(protocol::capability::imu_orientation_continuous, reason));
    EXPECT_EQ(warnings("[session #1] configure.body_orientation rejected : " + reason), 1u);
    EXPECT_TRUE(announced().empty());
    EXPECT_TRUE(dispatched("device-protocol-unsupported", 1));
    EXPECT_EQ(mode_writes(2), 0u);
    // The other modes are older.
    run_arm(R"("configure": {"body_orientation": {"trigger_mode": "inkwell"}})");
    EXPECT_EQ(announced(), lanes{"config.body_orientation device"});
    EXPECT_TRUE(test::eventually([&] { return mode_writes(1) == 1; }));
}

TEST_F(SessionDeviceCommands, ASpoofingArmTakesNothingFromTheClient) {
    const std::string batch = R"("configure": {"basis": {"permutation": "XZ-Y"}, "preset": {"preset": "led_front"}, "force_scale": {"gain": 0.5}},
                                 "commands": {"set_cursor_force": {"vector": {"x": 0.25}}, "probe_position": {}})";
    rig.device->set_spoofing(true);
    run_arm(batch);
    engine.drive_tick();
    EXPECT_TRUE(announced().empty());
    EXPECT_EQ(drive->owner_session, 0u);
    EXPECT_FLOAT_EQ(arm->get_force_scale(config_scope::session), 1.f);
    EXPECT_NE(arm->get_preset_name(), device_config_preset_name::led_front);
    // The idle animation over: the same batch applies.
    rig.device->set_spoofing(false);
    run_arm(batch);
    EXPECT_EQ(announced(), (lanes{"config.basis session", "config.preset session"}));
    EXPECT_EQ(drive->owner_session, 1u);
    EXPECT_FLOAT_EQ(arm->get_force_scale(config_scope::session), 0.5f);
}

TEST_F(SessionDeviceCommands, ForceScaleFromABatchIsClampedAndZeroGivesTheArmUp) {
    run_arm(R"("configure": {"force_scale": {"gain": 5}})");
    EXPECT_FLOAT_EQ(arm->get_force_scale(config_scope::session), 2.f);
    run_arm(R"("commands": {"set_cursor_force": {"vector": {"x": 0.1}}})");
    ASSERT_EQ(drive->owner_session, 1u);
    // The next force of a session at scale 0 hands the arm over.
    run_arm(R"("configure": {"force_scale": {"gain": -1}}, "commands": {"set_cursor_force": {"vector": {"x": 0.1}}})");
    EXPECT_FLOAT_EQ(arm->get_force_scale(config_scope::session), 0.f);
    EXPECT_EQ(drive->owner_session, 0u);
}

TEST_F(SessionDeviceCommands, ASlowControlStreamIsRefusedWhileConfigurationStillApplies) {
    const auto force = [&](float x, const std::string& configure = {}) {
        run_arm(configure + R"("commands": {"set_cursor_force": {"vector": {"x": )" +
                std::to_string(x) + "}}}");
    };
    // What a force along application x becomes on the wire.
    const auto on_wire = [&](float x) {
        const vec3 v = arm->convert_vector({x, 0.f, 0.f}, space::application, space::device,
                                           conversion_scope::full);
        return std::vector<float>{v.x, v.y, v.z};
    };
    for (int i = 0; i < 5; ++i) {
        advance_ms(1);
        force(0.01f * float(i));
    }
    (void)announced();
    advance_ms(2000);
    force(0.3f, R"("configure": {"basis": {"permutation": "XZ-Y"}}, )");
    EXPECT_EQ(announced(), lanes{"config.basis session"});
    ASSERT_TRUE(dispatched("device-critical-control-rate", 1));
    // One command at the minimum rate or faster reopens the gate.
    advance_ms(1);
    force(0.5f);
    ASSERT_TRUE(arrives(k_cursor_force, 1, on_wire(0.5f)));
    for (const auto& m : sent(k_cursor_force))
        EXPECT_FALSE(test::near(test::floats_of(m, 1, 3), on_wire(0.3f)))
            << "a refused force reached the arm";
}

TEST_F(SessionDeviceCommands, NoExecuteAndAStoppedSessionApplyNothing) {
    run_arm(R"("configure": {"basis": {"permutation": "XZ-Y", "execute": false}})");
    EXPECT_TRUE(announced().empty());
    s->stop();
    run_arm(R"("configure": {"basis": {"permutation": "XZ-Y"}}, "commands": {"set_cursor_force": {"vector": {"x": 1}}})");
    EXPECT_TRUE(announced().empty());
    EXPECT_EQ(drive->owner_session, 0u);
    EXPECT_EQ(warnings("[session #1] session is not running: skipping command"), 2u);
}

TEST_F(SessionDeviceCommands, ABasisThatNamesAnAxisTwiceIsRefusedForArmsAndGrips) {
    auto wired = std::make_shared<sarn_grip>(1, "G1", devices::device_type::sarn_grip);
    s->devices.add(wired);
    run_arm(R"("configure": {"basis": {"permutation": "XZ-Y"}})");
    (void)announced();
    const std::string line = "[session #1] basis refused: XXY does not name three different axes";
    run_arm(R"("configure": {"basis": {"permutation": "XXY"}})");
    run(R"({"sarn_grip": [{"device_id": "G1", "configure": {"basis": {"permutation": "XXY"}}}]})");
    EXPECT_EQ(arm->get_basis().permutation_to_string(), "XZ-Y");
    EXPECT_EQ(wired->get_basis().permutation_to_string(), "XYZ");
    EXPECT_TRUE(announced().empty());
    EXPECT_EQ(warnings(line), 1u);
    advance_ms(1000);
    run(R"({"sarn_grip": [{"device_id": "G1", "configure": {"basis": {"permutation": "XXY"}}}]})");
    EXPECT_EQ(warnings(line), 2u);
}

TEST_F(SessionDeviceCommands, GripCommandsReachTheirViews) {
    auto wired = std::make_shared<sarn_grip>(1, "G1", devices::device_type::sarn_grip);
    auto stylus = std::make_shared<sarn_grip>(1, "W1", devices::device_type::wireless_sarn_grip);
    s->devices.add(wired);
    s->devices.add(stylus);
    const std::string grips = R"({
        "sarn_grip": [{"device_id": "G1", "configure": {"preset": {"preset": "led_front"}, "basis": {"permutation": "XZ-Y"},
                                                         "mount": {"transform": {"position": {"x": 0.5}}}},
                       "commands": {"set_transform": {"transform": {"scale": {"x": 2, "y": 2, "z": 2}}}}}],
        "wireless_sarn_grip": [{"device_id": "W1", "configure": {"mount": {"transform": {"position": {"x": 0.25}}}},
                                "commands": {"set_extension_data": {"extension_data": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]},
                                             "probe_orientation": {}}}]})";
    run(grips);
    EXPECT_EQ(announced(), (lanes{"config.basis session", "config.preset session", "config.mount session",
                                  "config.mount session"}));
    EXPECT_EQ(wired->get_session_mount()->position, vec3(0.5f, 0.f, 0.f));
    EXPECT_EQ(wired->get_workspace_transform(space::application).scale, vec3(2.f));
    EXPECT_EQ(stylus->get_session_mount()->position, vec3(0.25f, 0.f, 0.f));
    // A stylus takes no extension data: its view says so and sends nothing.
    EXPECT_EQ(warnings("[session #1][wireless_sarn_grip #W1] don't have extended data support, "
                       "skipping user data update"),
              1u);
}

TEST_F(SessionDeviceCommands, AGripMountInDeviceScopeRaisesNoLane) {
    auto wired = std::make_shared<sarn_grip>(1, "G1", devices::device_type::sarn_grip);
    s->devices.add(wired);
    commands::sarn_grip_command c;
    c.type = commands::sarn_grip_command_type::configure_mount;
    c.position = vec3(0.5f, 0.f, 0.f);
    c.scope = config_scope::device;
    s->process_command("G1", c);
    EXPECT_TRUE(announced().empty());
    EXPECT_FALSE(wired->get_session_mount().has_value() &&
                 wired->get_session_mount()->position == vec3(0.5f, 0.f, 0.f));
}

// The lanes a session heard, in order.
struct lane_listener : session_listener {
    void on_session_stop(const std::uint32_t&) override {}
    void on_session_updated(const std::uint32_t&, const std::string& lane) override {
        heard.push_back(lane);
    }
    lanes heard;
};

class DeviceScopePeers : public test::managers_fixture {};

TEST_F(DeviceScopePeers, DeviceWidePartsOfACommandReachTheOtherSessionsHoldingTheArm) {
    using mode = commands::body_orientation_trigger_mode;
    const auto a = connect(v31, {{"preview", "true"}});
    const auto b = connect(v31, {{"preview", "true"}});
    const auto writer = session_of(v31, a), peer = session_of(v31, b);
    ASSERT_TRUE(writer && peer);
    ASSERT_TRUE(arm_of(v31, a) && arm_of(v31, b));
    auto listener = std::make_shared<lane_listener>();
    peer->add_listener(listener);

    commands::torvik_command mount;
    mount.type = commands::torvik_command_type::configure_mount;
    mount.scope = config_scope::device;
    mount.rotation = glm::angleAxis(glm::radians(30.f), vec3(0.f, 0.f, 1.f));
    commands::torvik_command freeze;
    freeze.type = commands::torvik_command_type::configure_body_orientation;
    freeze.trigger_mode = mode::freeze;
    const struct {
        const char* what;
        std::optional<std::uint8_t> arm_mode;  // reported by the arm first
        const commands::torvik_command& command;
        lanes expected;
    } cases[] = {
        {"mount, inkwell", 1, mount, {"config.mount", "config.body_orientation"}},
        {"mount, frozen", 0, mount, {"config.mount"}},
        {"freeze", std::nullopt, freeze, {"config.body_orientation", "config.mount"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.arm_mode) {
            rig.arm.report_imu_mount(*c.arm_mode, {0.f, 0.f, 0.f, 1.f}, {0.f, 0.f, -9.8f});
            const auto want = static_cast<mode>(*c.arm_mode);
            ASSERT_TRUE(test::eventually(
                [&] { return arm_of(v31, a)->get_active_trigger_mode() == want; }));
        }
        listener->heard.clear();
        writer->process_command(id, c.command);
        // Queued while the writer's lock was held; flagged on the manager's tick.
        EXPECT_TRUE(listener->heard.empty());
        v31.dispatch_config_notices();
        EXPECT_EQ(listener->heard, c.expected);
    }
    peer->remove_listener(listener);
}

}  // namespace
}  // namespace korva::service::sessions
