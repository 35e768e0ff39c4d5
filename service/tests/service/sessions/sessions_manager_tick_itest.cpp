// The session managers' tick and device binding against the simulated arm:
// the grace period of a closed session, what a disconnect gives back, rebinding
// a re-plugged arm, and the force gate of an arm nobody drives any more. Time
// is the events' steady clock, moved by the test.
// build: own translation unit

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "devices/torvik3.hpp"
#include "service/sessions/commands_processor.hpp"
#include "sim/torvik3.hpp"
#include "support/command_plugins.hpp"
#include "support/manager_rig.hpp"
#include "support/setting_reset.hpp"

// ctest: one process per test

namespace korva::service::sessions {
namespace {

using namespace std::chrono_literals;
using core::log::severity;
using test::eventually;

constexpr std::uint8_t k_cursor_force = 42, k_cursor_position = 44;
// Controller states the arm reports (state notification 17).
constexpr std::uint8_t k_fsm_cartesian_force = 69, k_fsm_cartesian_position = 70;
const glm::vec3 k_reported{0.05f, 0.06f, 0.07f};

// Only full replies carry a device's configuration.
bool is_full(const std::string& reply) {
    return reply.find("\"config\"") != std::string::npos;
}

class ManagerTick : public test::managers_fixture {
protected:
    void SetUp() override {
        managers_fixture::SetUp();
        sim::torvik3::motion m;
        m.position = {k_reported.x, k_reported.y, k_reported.z};
        rig.arm.set_motion(m);
    }

    // The arm reports its controller in state `code` (mode `mode`).
    void report_controller(std::uint8_t code, std::uint32_t mode) {
        rig.arm.device().send({sim::after(0ms, sim::torvik3::state_notification(
                                                   17, 6, {code, 0, 0, 0, 0, 0}))});
        ASSERT_TRUE(eventually([&] { return rig.device->get_state(false).mode == mode; }));
    }
    // A position command of our own, answered: the arm then reports k_reported.
    void command_position(const glm::vec3& p) {
        const auto before = rig.arm.received(sim::torvik3::code{k_cursor_position, 0});
        rig.device->send_end_effector_position(p);
        ASSERT_TRUE(rig.wait_received({k_cursor_position, 0}, before + 1));
        ASSERT_TRUE(eventually([&] {
            const auto s = rig.device->get_state(false);
            return test::near({s.cursor_position.x, s.cursor_position.y, s.cursor_position.z},
                              {k_reported.x, k_reported.y, k_reported.z});
        }));
    }
    // Host-to-arm messages with this header carrying these floats from byte 1.
    std::size_t sent_with(std::uint8_t header, const std::vector<float>& floats) {
        std::size_t n = 0;
        for (const auto& m : sent(header)) n += test::near(test::floats_of(m, 1, 3), floats);
        return n;
    }
    std::string destroyed(const channel_ptr& ch) const {
        return "[session #" + std::to_string(ch->id()) + "] destroyed";
    }
};

// While a closed session's grace lasts, every tick holds its arm: in place in
// cartesian position control, with zero force otherwise; then the session is
// destroyed and the arm is left alone.
TEST_F(ManagerTick, AClosedSessionHoldsItsArmForTheGraceThenIsDestroyed) {
    const struct {
        const char* name;
        std::uint8_t controller;
        std::uint32_t mode;
    } cases[] = {{"position", k_fsm_cartesian_position, 3}, {"force", k_fsm_cartesian_force, 2}};
    const std::vector<float> zero{0.f, 0.f, 0.f};
    const std::vector<float> held{k_reported.x, k_reported.y, k_reported.z};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool position = c.mode == 3;
        command_position({0.f, 0.f, 0.f});
        report_controller(c.controller, c.mode);
        const auto a = connect(v31);
        ASSERT_TRUE(arm_of(v31, a));
        v31.on_client_disconnect(a);
        const std::size_t positions = sent_with(k_cursor_position, held);
        const std::size_t zeros = sent_with(k_cursor_force, zero);

        // Grace: now, 100 ms and 200 ms after the disconnect.
        for (int tick = 1; tick <= 3; ++tick) {
            v31.on_main_loop_tick();
            engine.drive_tick();
            if (position)
                EXPECT_TRUE(eventually([&] {
                    return sent_with(k_cursor_position, held) == positions + tick;
                })) << tick;
            else
                EXPECT_TRUE(eventually([&] { return sent_with(k_cursor_force, zero) == zeros + tick; }))
                    << tick;
            EXPECT_EQ(exactly(severity::TRACE, destroyed(a)), 0u);
            if (tick < 3) advance_ms(100);
        }
        advance_ms(1);
        v31.on_main_loop_tick();
        EXPECT_EQ(exactly(severity::TRACE, destroyed(a)), 1u);
        // The main loop itself keeps sending an arm in force control its
        // pending force; only a position command tells the grace apart. A
        // marker after the tick: the arm's requests leave oldest first.
        if (position) {
            const std::vector<float> marker{0.001f, 0.002f, 0.003f};
            rig.device->send_end_effector_position({marker[0], marker[1], marker[2]});
            ASSERT_TRUE(eventually([&] { return sent_with(k_cursor_position, marker) == 1; }));
            EXPECT_EQ(sent_with(k_cursor_position, held), positions + 3);
        }
        advance_ms(1000);
        v31.on_main_loop_tick();
        EXPECT_EQ(exactly(severity::TRACE, destroyed(a)), 1u);
        rig.arm.device().wait_until_idle();
    }
}

// The disconnect gives back only what nobody else holds: with a second
// holder in either manager the arm keeps its safety configuration, its
// workspace boundary and its position, also through the grace period.
class ManagerDisconnect : public ManagerTick,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(ManagerDisconnect, OnlyTheLastHolderOfEitherManagerGivesTheArmBack) {
    const std::string second = GetParam();
    devices::safety_config_writable changed = rig.device->get_safety_baseline();
    changed.risk_total_preset = changed.risk_total_preset == "low" ? "high" : "low";
    ASSERT_TRUE(rig.device->set_safety_config(changed));
    devices::torvik3::workspace_boundary_box box;
    box.enable = true;
    box.half_extents = {0.1f, 0.1f, 0.1f};
    rig.device->set_workspace_boundary(box);
    ASSERT_TRUE(rig.device->workspace_boundary_active());

    const auto a = connect(v31);
    channel_ptr b;
    if (second == "3.1") b = connect(v31);
    if (second == "3.0") b = connect(v30);
    command_position({0.f, 0.f, 0.f});
    report_controller(k_fsm_cartesian_position, 3);
    // Held somewhere other than where the arm reports itself.
    const glm::vec3 target{0.02f, 0.f, 0.f};
    rig.device->send_end_effector_position(target);

    log.clear();
    v31.on_client_disconnect(a);
    v31.on_main_loop_tick();
    const bool alone = !b;
    const std::string restored = "[session #" + std::to_string(a->id()) +
                                 "] restored safety config to device-global baseline on session close";
    EXPECT_EQ(exactly(severity::INFO, restored), alone ? 1u : 0u);
    EXPECT_EQ(rig.device->get_safety_config() == rig.device->get_safety_baseline(), alone);
    EXPECT_EQ(rig.device->workspace_boundary_active(), !alone);
    const auto now_at = rig.device->get_state(false).current_cursor_position;
    EXPECT_EQ(now_at, alone ? k_reported : target);
    if (alone) { EXPECT_TRUE(rig.wait_received({14, 213})); }
}

INSTANTIATE_TEST_SUITE_P(SecondHolder, ManagerDisconnect, ::testing::Values("none", "3.1", "3.0"));

// A new object behind a known id is rebound once in every session, each of
// whose next replies is full; binding at connect asks for nothing.
TEST_F(ManagerTick, AReplugRebindsEverySessionOnceAndMakesItsNextReplyFull) {
    const auto a = connect(v31);
    const auto b = connect(v31);
    ASSERT_TRUE(is_full(a->last_frame()));
    EXPECT_FALSE(is_full(exchange(v31, a)));
    EXPECT_FALSE(is_full(exchange(v31, b)));

    test::simulated_arm_rig replug;
    ASSERT_TRUE(replug.make_ready());
    ASSERT_EQ(replug.device->device_id(), id);
    engine.devices().drop_port_for_test(rig.device->port_name());
    engine.devices().adopt_torvik3_for_test(replug.device);
    v31.update();
    v31.update();
    for (const auto& ch : {a, b}) {
        const auto line = "[session #" + std::to_string(ch->id()) + "] torvik3 #" + id +
                          " rebound to its new instance";
        EXPECT_EQ(exactly(severity::INFO, line), 1u);
        EXPECT_EQ(arm_of(v31, ch)->bound_instance_serial(), replug.device->instance_serial());
        EXPECT_TRUE(is_full(exchange(v31, ch)));
        EXPECT_FALSE(is_full(exchange(v31, ch)));
    }
    engine.devices().drop_port_for_test(replug.device->port_name());
}

// An arm whose drive lock ran out is given the default gate by the next
// update, once; while the lock holds, the driver's own gate stays.
TEST_F(ManagerTick, AnExpiredDriveLockPutsTheDefaultGateBackOnce) {
    test::setting_reset reset{{"devices/*torvik/filters/force_gate/gain"}};
    const auto a = connect(v31);
    const auto view = arm_of(v31, a);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->add_cursor_force({0.1f, 0.f, 0.f}, space::application));
    ASSERT_TRUE(view->set_force_gate_gain(0.8f));
    ASSERT_NEAR(rig.device->get_force_gate_gain(), 0.8f, 1e-6f);

    const std::string line = "[torvik3 #" + id + "] force gate: 0.30 (default, no session drives it)";
    advance_ms(1999);
    v31.update();
    EXPECT_NEAR(rig.device->get_force_gate_gain(), 0.8f, 1e-6f);
    EXPECT_EQ(exactly(severity::DEBUG, line), 0u);

    advance_ms(1);
    v31.update();
    EXPECT_NEAR(rig.device->get_force_gate_gain(), 0.3f, 1e-6f);
    v31.update();
    EXPECT_EQ(exactly(severity::DEBUG, line), 1u);
    EXPECT_EQ(rig.device->get_force_gate_tag(), 0u);
}

// The disconnect finds the sessions that lent the leaving one an arm through
// the arms' drive states: the lender takes its forces back, a session that
// only turned its own forces off does not.
TEST_F(ManagerTick, ADisconnectGivesTheForceScaleBackToTheLenderOnly) {
    const auto a = connect(v31);
    const auto b = connect(v31);
    const auto c = connect(v31);
    const auto lender = arm_of(v31, a), borrower = arm_of(v31, b), bystander = arm_of(v31, c);
    ASSERT_TRUE(lender && borrower && bystander);
    ASSERT_TRUE(lender->add_cursor_force({0.1f, 0.f, 0.f}, space::application));
    ASSERT_TRUE(lender->set_force_scale(0.f, config_scope::session));
    EXPECT_FALSE(lender->add_cursor_force({0.1f, 0.f, 0.f}, space::application));
    ASSERT_TRUE(borrower->add_cursor_force({0.2f, 0.f, 0.f}, space::application));
    ASSERT_TRUE(bystander->set_force_scale(0.f, config_scope::session));

    v31.on_client_disconnect(b);
    EXPECT_FLOAT_EQ(lender->get_force_scale(config_scope::session), 1.f);
    EXPECT_EQ(bystander->get_force_scale(config_scope::session), 0.f);
    const auto restored = [&](const channel_ptr& s) {
        return exactly(severity::INFO, "[session #" + std::to_string(s->id()) + "]" + tag() +
                                           " force_scale restored to default (borrower #" +
                                           std::to_string(b->id()) + " disconnected)");
    };
    EXPECT_EQ(restored(a), 1u);
    EXPECT_EQ(restored(c), 0u);
    EXPECT_TRUE(lender->add_cursor_force({0.1f, 0.f, 0.f}, space::application));
}

// ---- the hold buffers on the tick ----

class ManagerHold : public ManagerTick {
protected:
    std::string force_batch(const std::string& device, const std::string& target = "0") const {
        return R"({"session_id": )" + target + R"(, "torvik3": [{"device_id": ")" + device +
               R"(", "commands": {"set_cursor_force": {"vector": {"x": 0.1, "y": 0, "z": 0}}}}]})";
    }
    // Whether this tick replayed a held force of session `s` on the arm.
    bool tick_replays_force(const channel_ptr& s) {
        const auto before = pre.seen.size();
        v31.on_main_loop_tick();
        std::lock_guard lock(pre.mutex);
        for (std::size_t i = before; i < pre.seen.size(); ++i) {
            if (pre.seen[i].session_id != s->id()) continue;
            const auto held = test::executable_types(pre.seen[i].torvik_commands, id);
            if (std::find(held.begin(), held.end(), commands::torvik_command_type::set_cursor_force) !=
                held.end())
                return true;
        }
        return false;
    }
    std::size_t held_entries(const channel_ptr& s) {
        const auto buffer = v31.get_command_buffer(s->id());
        std::lock_guard lock(buffer->mutex);
        return command_processor::held_entries(buffer->slot.commands);
    }

    test::recording_preprocessor pre;
    test::joined<test::recording_preprocessor> pre_joined{pre};
};

// A client's one force stops 50 ms after its last message, however often
// another client probes its session meanwhile.
TEST_F(ManagerHold, AnotherSessionsProbesDoNotKeepASilentClientsForceOnTheArm) {
    const auto a = connect(v31);
    const auto b = connect(v31);
    ASSERT_TRUE(arm_of(v31, a));
    const std::string probe = R"({"session_id": )" + std::to_string(a->id()) +
                              R"(, "torvik3": [{"device_id": ")" + id +
                              R"(", "commands": {"probe_position": {}}}]})";
    exchange(v31, a, force_batch(id));
    for (int ms = 0; ms <= 120; ms += 10) {
        SCOPED_TRACE(ms);
        if (ms % 30 == 0 && ms > 0) exchange(v31, b, probe);
        EXPECT_EQ(tick_replays_force(a), ms <= 50);
        advance_ms(10);
    }
}

// The buffer holds only what the session can apply: commands for devices it
// holds no view of are reported, once a second, and never held, so a flood
// of made-up ids neither grows the slot nor renews the hold.
TEST_F(ManagerHold, CommandsForDevicesTheSessionLacksAreReportedAndNeverHeld) {
    std::string flood = R"({"torvik3": [)";
    for (int i = 0; i < 4000; ++i)
        flood += (i ? "," : "") + std::string(R"({"device_id": "F)") + std::to_string(i) +
                 R"(", "commands": {"set_cursor_force": {"vector": {"x": 1, "y": 0, "z": 0}}}})";
    flood += "]}";
    const auto a = connect(v31);
    const auto b = connect(v31);
    ASSERT_TRUE(arm_of(v31, a));
    const auto warnings = [&] {
        const std::string head = "[session #" + std::to_string(a->id()) + "] torvik3 #F";
        std::size_t n = 0;
        for (const auto& r : log.records())
            n += r.severity == severity::WARNING && r.message.starts_with(head) &&
                 r.message.ends_with(" not found: skipping command");
        return n;
    };

    exchange(v31, a, force_batch(id));
    for (int i = 0; i < 3; ++i) exchange(v31, a, flood);
    EXPECT_EQ(held_entries(a), 1u);
    EXPECT_EQ(warnings(), 1u);
    advance_ms(30);
    exchange(v31, b, R"({"session_id": )" + std::to_string(a->id()) +
                         R"(, "torvik3": [{"device_id": "0BAD", "commands": {"probe_position": {}}}]})");
    exchange(v31, a, flood);
    EXPECT_EQ(held_entries(a), 1u);
    EXPECT_TRUE(tick_replays_force(a));
    advance_ms(21);  // past the hold of the one real force
    EXPECT_FALSE(tick_replays_force(a));
    EXPECT_EQ(held_entries(a), 0u);
}

// The manager reads every message into one batch it reuses: no device,
// command or module entry of a message reaches the next, whichever session
// sends it.
TEST_F(ManagerHold, NothingOfAMessageReachesTheNext) {
    test::recording_handler handler({"osc"}, 7);
    test::joined<test::recording_handler> handler_joined{handler};
    const auto a = connect(v31);
    const auto b = connect(v31);
    ASSERT_TRUE(arm_of(v31, b));
    const auto gone = [&](const channel_ptr& s) {
        return exactly(severity::WARNING, "[session #" + std::to_string(s->id()) +
                                              "] torvik3 #GONE not found: skipping command");
    };
    const auto held_types = [&](const channel_ptr& s) {
        const auto buffer = v31.get_command_buffer(s->id());
        std::lock_guard lock(buffer->mutex);
        return test::executable_types(buffer->slot.commands.torvik_commands, id);
    };
    using types = std::vector<commands::torvik_command_type>;

    exchange(v31, a, R"({"torvik3": [{"device_id": ")" + id + R"(", "commands": {"set_cursor_force": {"vector": {"x": 0.1}}}},
                                    {"device_id": "GONE", "commands": {"set_cursor_force": {"vector": {"x": 1}}}}]})");
    ASSERT_EQ(gone(a), 1u);
    exchange(v31, b);
    EXPECT_FALSE(tick_replays_force(b));
    EXPECT_EQ(held_entries(b), 0u);
    exchange(v31, b, R"({"torvik3": [{"device_id": ")" + id + R"(", "commands": {"set_angular_torques": {"torques": {"a0": 0.1}}}}]})");
    EXPECT_EQ(held_types(b), types{commands::torvik_command_type::set_angular_torques});
    EXPECT_EQ(gone(b), 0u);

    exchange(v31, a, R"({"torvik3": [{"device_id": ")" + id + R"(", "commands": {"osc": {"f": 1}}, "configure": {"osc": {"g": 2}}}]})");
    ASSERT_EQ(handler.handled.size(), 2u);
    exchange(v31, a);
    exchange(v31, b);
    EXPECT_EQ(handler.handled.size(), 2u);
    advance_ms(51);
    exchange(v31, b);
    EXPECT_FALSE(tick_replays_force(b));
    EXPECT_EQ(held_entries(b), 0u);
}

std::atomic<std::size_t> g_clock_reads{0};
std::uint64_t counted_now_ms() noexcept {
    g_clock_reads.fetch_add(1);
    return test::view_now_ms();
}

// However many sessions hold forces, a tick reads the events' clock as often:
// once for them all, not once per session and command.
TEST_F(ManagerHold, ATickReadsTheClockAsOftenForEightHeldSessionsAsForOne) {
    std::vector<channel_ptr> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(connect(v31));
        ASSERT_TRUE(arm_of(v31, clients.back()));
    }
    // Ticks right after the batches arrive, and one tick later.
    const auto reads = [&](std::size_t holding) {
        for (std::size_t i = 0; i < holding; ++i) exchange(v31, clients[i], force_batch(id));
        g_clock_reads = 0;
        events::set_gate_clock(&counted_now_ms);
        EXPECT_TRUE(tick_replays_force(clients[holding - 1]));
        EXPECT_TRUE(tick_replays_force(clients[holding - 1]));
        events::set_gate_clock(&test::view_now_ms);
        return g_clock_reads.load();
    };
    const auto one = reads(1);
    EXPECT_GT(one, 0u);
    EXPECT_EQ(reads(8), one);
}

// A buffer leaves the tick's list once it holds nothing and comes back with
// its session's next batch.
TEST_F(ManagerHold, AnEmptiedBufferIsReplayedAgainAfterItsNextBatch) {
    const auto a = connect(v31);
    const auto b = connect(v31);
    ASSERT_TRUE(arm_of(v31, b));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        exchange(v31, b, force_batch(id));
        EXPECT_TRUE(tick_replays_force(b));
        advance_ms(51);
        EXPECT_FALSE(tick_replays_force(b));
        EXPECT_FALSE(tick_replays_force(b));
        advance_ms(100);
    }
    // A session leaving drops its buffer from the list before its next tick.
    exchange(v31, b, force_batch(id));
    v31.on_client_disconnect(b);
    EXPECT_FALSE(tick_replays_force(b));
    exchange(v31, a, force_batch(id));
    EXPECT_TRUE(tick_replays_force(a));
}

// A client that sends its zero force and closes at once, before a tick, on a
// main loop that then stalls past the grace while the arm idles on the force
// it was sent last: the first tick after the stall leaves the arm at zero.
TEST_F(ManagerHold, AClientClosingRightAfterItsZeroLeavesTheArmAtZeroAfterAStall) {
    const auto last_force = [&] {
        const auto forces = sent(k_cursor_force);
        return forces.empty() ? std::vector<float>{} : test::floats_of(forces.back(), 1, 3);
    };
    const std::vector<float> zero{0.f, 0.f, 0.f};
    const auto a = connect(v31);
    ASSERT_TRUE(arm_of(v31, a));
    exchange(v31, a, force_batch(id));
    v31.on_main_loop_tick();
    engine.drive_tick();
    ASSERT_TRUE(eventually([&] {
        const auto f = last_force();
        return !f.empty() && !test::near(f, zero);
    })) << "no force from the client";

    exchange(v31, a, R"({"torvik3": [{"device_id": ")" + id +
                         R"(", "commands": {"set_cursor_force": {"vector": {"x": 0, "y": 0, "z": 0}}}}]})");
    v31.on_client_disconnect(a);
    advance_ms(300);
    rig.clock.advance(300ms);
    ASSERT_TRUE(eventually([&] { return !rig.device->get_state(false).in_use; })) << "the arm never idled";

    const auto before = sent(k_cursor_force).size();
    v31.on_main_loop_tick();
    engine.drive_tick();
    EXPECT_TRUE(eventually([&] { return sent(k_cursor_force).size() > before; }))
        << "nothing sent to the arm after the stall";
    EXPECT_TRUE(test::near(last_force(), zero));
}

// The index of holders follows sessions as they come and go: a session
// that binds the arm during another's grace ends the hold at once.
TEST_F(ManagerHold, ASessionBindingTheArmDuringTheGraceEndsTheHold) {
    command_position({0.f, 0.f, 0.f});
    report_controller(k_fsm_cartesian_position, 3);
    const std::vector<float> held{k_reported.x, k_reported.y, k_reported.z};
    const auto a = connect(v31);
    v31.on_client_disconnect(a);
    const auto positions = sent_with(k_cursor_position, held);
    v31.on_main_loop_tick();
    ASSERT_TRUE(eventually([&] { return sent_with(k_cursor_position, held) == positions + 1; }));

    const auto b = connect(v30);
    ASSERT_TRUE(arm_of(v30, b));
    v31.on_main_loop_tick();
    v30.on_client_disconnect(b);
    v31.on_main_loop_tick();
    ASSERT_TRUE(eventually([&] { return sent_with(k_cursor_position, held) == positions + 2; }));
    const std::vector<float> marker{0.001f, 0.002f, 0.003f};
    rig.device->send_end_effector_position({marker[0], marker[1], marker[2]});
    ASSERT_TRUE(eventually([&] { return sent_with(k_cursor_position, marker) == 1; }));
    // Only the two ticks without another holder held the arm.
    EXPECT_EQ(sent_with(k_cursor_position, held), positions + 2);
}

}  // namespace
}  // namespace korva::service::sessions
