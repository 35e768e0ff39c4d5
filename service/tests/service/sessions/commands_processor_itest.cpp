// Parsed batches through the command processor to a simulated arm: the hold
// buffer's replay on the wire tick by tick, and what a batch aimed at another
// client's session may still change on the arm.
#include "service/sessions/commands_processor.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/arm_view_rig.hpp"
#include "support/command_plugins.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

using serialization::version;
using sessions::config_scope;
using test::parsed;

constexpr std::uint8_t k_cursor_force = 42;

class CommandProcessorOnArm : public test::arm_view_fixture {
protected:
    using sc_batch = commands::system_commands;

    // The session manager's path for a received batch.
    command_processor::batch_flags receive(sc_batch batch, const std::shared_ptr<sessions::session>& to) {
        const auto flags = command_processor::classify(batch);
        if (!flags.has_other) return proc.enqueue_commands(buffer, batch, flags);
        sc_batch once, held;
        command_processor::split_oneshot_and_replayable(batch, once, held);
        proc.process_oneshot_commands(to, once);
        return proc.enqueue_commands(buffer, held);
    }
    std::string force_message(float x) const {
        return R"({"torvik3": [{"device_id": ")" + id +
               R"(", "commands": {"set_cursor_force": {"vector": {"x": )" + std::to_string(x) +
               "}}}}]}";
    }
    // The x, y, z floats of the last cursor force the arm was sent after one
    // tick's device step.
    std::vector<float> sent_after_tick() {
        const auto before = sent(k_cursor_force).size();
        engine.drive_tick();
        std::vector<float> last;
        test::eventually([&] {
            const auto all = sent(k_cursor_force);
            if (all.size() <= before) return false;
            last = test::floats_of(all.back(), 1, 3);
            return true;
        });
        return last;
    }

    command_processor proc{engine.context()};
    std::shared_ptr<session_command_buffer> buffer = std::make_shared<session_command_buffer>();
};

TEST_F(CommandProcessorOnArm, AHeldForceDrivesTheArmEveryTickUntilTheHoldEnds) {
    std::uint32_t session_id = 0;
    for (const auto wire : {version::v3_1, version::v3_0}) {
        SCOPED_TRACE(static_cast<int>(wire));
        // A session of its own each time: its control-rate gate starts afresh,
        // and the previous one's drive lock has expired.
        registered_view(++session_id);
        const auto s = sessions.back();
        s->start();
        buffer = std::make_shared<session_command_buffer>();
        const std::string text =
            wire == version::v3_1
                ? force_message(0.5f)
                : R"({"torvik3": {")" + id +
                      R"(": [{"command": "set_cursor_force", "values": {"x": 0.5, "y": 0, "z": 0}}]}})";
        ASSERT_TRUE(receive(parsed(wire, text, session_id), s).has_control);

        proc.reapply_latest_commands(s, buffer);
        const auto held = sent_after_tick();
        ASSERT_EQ(held.size(), 3u);
        EXPECT_FALSE(test::near(held, {0.f, 0.f, 0.f}));
        for (std::uint64_t step : {25, 25}) {
            advance_ms(step);
            proc.reapply_latest_commands(s, buffer);
            EXPECT_TRUE(test::near(sent_after_tick(), held));
        }
        advance_ms(1);
        proc.reapply_latest_commands(s, buffer);
        EXPECT_TRUE(test::near(sent_after_tick(), {0.f, 0.f, 0.f}));
        advance_ms(3000);
    }
}

// With no message between two ticks the held force is applied as the session
// and the service's devices stand at each: an arm view registered after the
// force was held, a new force scale, the arm gone from the devices and back.
TEST_F(CommandProcessorOnArm, TicksWithNoNewMessageFollowTheSessionAndTheDevices) {
    const auto s = open(1);
    s->start();
    ASSERT_TRUE(receive(parsed(version::v3_1, force_message(0.5f), 1), s).has_control);
    const auto warning = core::log::severity::WARNING;
    proc.reapply_latest_commands(s, buffer);
    EXPECT_EQ(exactly(warning, "[session #1] torvik3 #" + id + " not found: skipping command"), 1u);

    const auto v = s->register_device(rig.device, drive);
    proc.reapply_latest_commands(s, buffer);
    const auto held = sent_after_tick();
    ASSERT_EQ(held.size(), 3u) << "the view registered after the force was held drives the arm";
    ASSERT_FALSE(test::near(held, {0.f, 0.f, 0.f}));

    ASSERT_TRUE(v->set_force_scale(0.5f, config_scope::session));
    proc.reapply_latest_commands(s, buffer);
    const std::vector<float> half{held[0] / 2, held[1] / 2, held[2] / 2};
    EXPECT_TRUE(test::near(sent_after_tick(), half)) << "the new force scale";

    engine.devices().drop_port_for_test(rig.device->port_name());
    proc.reapply_latest_commands(s, buffer);
    EXPECT_EQ(exactly(warning, prefix(1) + "device not found"), 1u) << "the arm left the devices";
    engine.devices().adopt_torvik3_for_test(rig.device);
    proc.reapply_latest_commands(s, buffer);
    EXPECT_EQ(exactly(core::log::severity::INFO, prefix(1) + "device found again"), 1u);
    EXPECT_TRUE(test::near(sent_after_tick(), half));
}

struct cross_case {
    const char* name;
    const char* sender_profile;
    float scale_after;
    float gate_after;
};

TEST_F(CommandProcessorOnArm, ABatchForAnotherSessionChangesItsForcesOnlyFromTheSameProfile) {
    const auto v = registered_view(1);
    const auto target = sessions.back();
    target->start();
    ASSERT_TRUE(v->set_force_scale(1.f, config_scope::session));
    const float gate_before = v->get_force_gate_gain();
    const std::vector<cross_case> cases = {
        {"another profile", "app.other", 1.f, gate_before},
        {"the same profile", "default", 0.5f, 0.8f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto batch = parsed(version::v3_1,
                            R"({"session_id": 1, "torvik3": [{"device_id": ")" + id + R"(",
                                "commands": {"set_cursor_force": {"vector": {"x": 1}}},
                                "configure": {"force_scale": {"gain": 0.5}, "force_gate": {"gain": 0.8},
                                              "preset": {"preset": "led_front"}}}]})",
                            2, true);
        const auto stripped =
            command_processor::strip_cross_session_commands(batch, c.sender_profile, target->get_profile());
        EXPECT_TRUE(stripped.cross_dropped);
        auto result = receive(batch, target);
        EXPECT_FALSE(result.has_control);
        EXPECT_FLOAT_EQ(v->get_force_scale(config_scope::session), c.scale_after);
        EXPECT_FLOAT_EQ(v->get_force_gate_gain(), c.gate_after);
        // Everything else still applies across sessions.
        EXPECT_EQ(target->get_preset(devices::device_family::torvik, id),
                  sessions::device_config_preset_name::led_front);
        ASSERT_TRUE(v->set_force_scale(1.f, config_scope::session));
        ASSERT_TRUE(v->set_force_gate_gain(gate_before));
        ASSERT_TRUE(target->apply_preset(devices::device_family::torvik, id,
                                         sessions::device_config_preset_name::device_defaults));
    }
}

}  // namespace
}  // namespace korva::service
