#include "service/sessions/commands_processor.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/session.hpp"
#include "support/command_plugins.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"

namespace korva::service {
namespace {

namespace sc = commands;
using tc = sc::torvik_command_type;
using gc = sc::sarn_grip_command_type;
using wc = sc::wireless_sarn_grip_command_type;
using flags_t = command_processor::batch_flags;
using serialization::version;
using test::executable_types;
using test::joined;
using test::parsed;
using test::recording_handler;
using test::recording_preprocessor;
using types = std::vector<tc>;

sc::torvik_command arm(tc type, std::uint32_t flags = 0) {
    sc::torvik_command c;
    c.type = type;
    c.flags = flags;
    return c;
}
sc::torvik_command force(float x, std::uint32_t flags = 0) {
    auto c = arm(tc::set_cursor_force, flags);
    c.vector = glm::vec3(x, 0.f, 0.f);
    return c;
}
sc::sarn_grip_command grip(gc type) {
    sc::sarn_grip_command c;
    c.type = type;
    return c;
}
sc::wireless_sarn_grip_command wireless(wc type) {
    sc::wireless_sarn_grip_command c;
    c.type = type;
    return c;
}
sc::session_command session_cmd(sc::session_command_type type, std::uint32_t flags = 0) {
    sc::session_command c;
    c.type = type;
    c.flags = flags;
    return c;
}
sc::system_commands own(std::uint32_t id = 1) {
    sc::system_commands b;
    b.session_id = b.origin_session_id = id;
    return b;
}

std::string describe(const flags_t& f) {
    std::string s;
    if (f.has_probe) s += "probe ";
    if (f.has_control) s += "control ";
    if (f.has_other) s += "other ";
    if (f.probes_dropped) s += "probes_dropped ";
    if (f.cross_dropped) s += "cross_dropped ";
    if (f.full_state_requested) s += "full_state ";
    return s;
}

std::atomic<std::uint64_t> g_now_ms{0};
std::uint64_t fake_now() noexcept { return g_now_ms.load(); }

// ---- classification and stripping ----

struct classify_case {
    const char* name;
    std::function<void(sc::system_commands&)> fill;
    const char* flags;
};

TEST(CommandProcessorClassify, SetsTheClassFlagsOfWhatWouldBeApplied) {
    const std::vector<classify_case> cases = {
        {"empty batch", [](auto&) {}, ""},
        {"entries with empty lists",
         [](auto& b) {
             b.torvik_commands["A"];
             b.torvik_configures["A"];
             b.sarn_grip_extra_commands["G"];
         },
         ""},
        {"module configuration only", [](auto& b) { b.torvik_configures["A"].push_back({"sdf", "{}"}); },
         "other "},
        {"module command only",
         [](auto& b) { b.wireless_sarn_grip_extra_commands["W"].push_back({"x", "1"}); }, "other "},
        {"session-level extra entry", [](auto& b) { b.session_extra_commands.push_back({"x", "1"}); },
         "other "},
        {"arm probe", [](auto& b) { b.torvik_commands["A"].push_back(arm(tc::probe_position)); },
         "probe "},
        {"grip probes",
         [](auto& b) {
             b.sarn_grip_commands["G"].push_back(grip(gc::probe_orientation));
             b.wireless_sarn_grip_commands["W"].push_back(wireless(wc::probe_orientation));
         },
         "probe "},
        {"each arm control type",
         [](auto& b) {
             for (auto t : {tc::set_cursor_position, tc::set_cursor_force, tc::set_angular_position,
                            tc::set_angular_torques})
                 b.torvik_commands["A"].push_back(arm(t));
         },
         "control "},
        {"unknown arm command counts as other",
         [](auto& b) { b.torvik_commands["A"].push_back(arm(tc::unknown)); }, "other "},
        {"grip set_transform and wireless extension data",
         [](auto& b) {
             b.sarn_grip_commands["G"].push_back(grip(gc::set_transform));
             b.wireless_sarn_grip_commands["W"].push_back(wireless(wc::set_extension_data));
         },
         "other "},
        {"commands marked no_execute count for nothing",
         [](auto& b) {
             b.torvik_commands["A"].push_back(force(1.f, sc::no_execute));
             b.torvik_commands["A"].push_back(arm(tc::probe_position, sc::no_execute));
             b.torvik_commands["A"].push_back(arm(tc::configure_preset, sc::no_execute));
         },
         ""},
        {"full state request, even marked no_execute",
         [](auto& b) {
             b.session_commands.push_back(
                 session_cmd(sc::session_command_type::force_render_full_state, sc::no_execute));
         },
         "other full_state "},
        {"control, probe and configuration together",
         [](auto& b) {
             b.torvik_commands["A"].push_back(arm(tc::configure_force_scale));
             b.torvik_commands["A"].push_back(force(1.f));
             b.torvik_commands["B"].push_back(arm(tc::probe_position));
         },
         "probe control other "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sc::system_commands b;
        c.fill(b);
        EXPECT_EQ(describe(command_processor::classify(b)), c.flags);
    }
}

TEST(CommandProcessorStrip, ControlStripKeepsTheRestInOrder) {
    sc::system_commands b;
    b.torvik_commands["A"] = {arm(tc::configure_force_scale), force(1.f),
                              arm(tc::uniform_damping),       arm(tc::set_cursor_position),
                              arm(tc::directional_damping),   arm(tc::set_angular_torques, sc::no_execute),
                              arm(tc::probe_position)};
    b.sarn_grip_commands["G"] = {grip(gc::probe_orientation)};
    command_processor::strip_control_commands(b);
    EXPECT_EQ(executable_types(b.torvik_commands, "A"),
              (types{tc::configure_force_scale, tc::uniform_damping, tc::directional_damping,
                     tc::probe_position}));
    EXPECT_EQ(b.torvik_commands["A"].size(), 4u);
    EXPECT_EQ(b.sarn_grip_commands["G"].size(), 1u);
}

TEST(CommandProcessorStrip, ProbeStripReachesEveryFamily) {
    sc::system_commands b;
    b.torvik_commands["A"] = {arm(tc::probe_position), force(1.f), arm(tc::probe_position),
                              arm(tc::configure_basis)};
    b.sarn_grip_commands["G"] = {grip(gc::configure_preset), grip(gc::probe_orientation)};
    b.wireless_sarn_grip_commands["W"] = {wireless(wc::probe_orientation),
                                          wireless(wc::set_extension_data)};
    command_processor::strip_probe_commands(b);
    EXPECT_EQ(executable_types(b.torvik_commands, "A"),
              (types{tc::set_cursor_force, tc::configure_basis}));
    EXPECT_EQ(executable_types(b.sarn_grip_commands, "G"),
              std::vector<gc>{gc::configure_preset});
    EXPECT_EQ(executable_types(b.wireless_sarn_grip_commands, "W"),
              std::vector<wc>{wc::set_extension_data});
}

struct cross_case {
    const char* name;
    std::uint32_t target;
    const char* target_profile;
    std::vector<sc::torvik_command> commands;
    types left;
    const char* flags;
};

TEST(CommandProcessorStrip, CrossSessionBatchesLoseWhatDrivesTheOtherClientsForces) {
    const std::vector<cross_case> cases = {
        {"own session: nothing taken",
         1,
         "other",
         {arm(tc::configure_force_scale), force(1.f)},
         {tc::configure_force_scale, tc::set_cursor_force},
         "control other "},
        {"another profile: control, scale and gate taken",
         2,
         "other",
         {arm(tc::configure_force_gate), force(1.f), arm(tc::configure_force_scale),
          arm(tc::configure_preset), arm(tc::uniform_damping)},
         {tc::configure_preset, tc::uniform_damping},
         "other cross_dropped "},
        {"the same profile: only control taken",
         2,
         "mine",
         {arm(tc::configure_force_gate), arm(tc::set_angular_position), arm(tc::configure_force_scale)},
         {tc::configure_force_gate, tc::configure_force_scale},
         "other cross_dropped "},
        {"another profile, scale only: nothing left",
         2,
         "other",
         {arm(tc::configure_force_scale)},
         {},
         "cross_dropped "},
        {"nothing to take",
         2,
         "other",
         {arm(tc::configure_mount), arm(tc::probe_position)},
         {tc::configure_mount, tc::probe_position},
         "probe other "},
        {"a command marked no_execute goes without a drop",
         2,
         "other",
         {force(1.f, sc::no_execute), arm(tc::configure_basis)},
         {tc::configure_basis},
         "other "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sc::system_commands b;
        b.origin_session_id = 1;
        b.session_id = c.target;
        b.torvik_commands["A"] = c.commands;
        const auto flags = command_processor::strip_cross_session_commands(b, "mine", c.target_profile);
        EXPECT_EQ(executable_types(b.torvik_commands, "A"), c.left);
        EXPECT_EQ(describe(flags), c.flags);
    }
}

// A client names only its own application: another session's profile is
// not its to change, whatever else of the session it may configure.
TEST(CommandProcessorStrip, CrossSessionBatchesLoseTheProfileButKeepTheOtherSessionCommands) {
    for (const std::uint32_t target : {1u, 2u}) {
        SCOPED_TRACE(target);
        sc::system_commands b;
        b.origin_session_id = 1;
        b.session_id = target;
        b.session_commands = {session_cmd(sc::session_command_type::configure_profile),
                              session_cmd(sc::session_command_type::configure_basis)};
        const auto flags = command_processor::strip_cross_session_commands(b, "mine", "mine");
        const bool cross = target != 1;
        ASSERT_EQ(b.session_commands.size(), cross ? 1u : 2u);
        EXPECT_EQ(b.session_commands.back().type, sc::session_command_type::configure_basis);
        EXPECT_EQ(describe(flags), cross ? "other cross_dropped " : "other ");
    }
}

// ---- plug-ins and application ----

class CommandProcessor : public ::testing::Test {
protected:
    CommandProcessor() {
        g_now_ms = 1'000'000;
        events::set_gate_clock(&fake_now);
        target->start();
    }
    ~CommandProcessor() override {
        events::set_gate_clock(nullptr);
        events::event_bus::instance().dispatch_all();
    }
    void advance_ms(std::uint64_t ms) { g_now_ms += ms; }

    // The session manager's path for a received batch.
    flags_t receive(sc::system_commands batch) {
        const auto flags = command_processor::classify(batch);
        if (!flags.has_other) return proc.enqueue_commands(buffer, batch, flags);
        sc::system_commands once, held;
        command_processor::split_oneshot_and_replayable(batch, once, held);
        proc.process_oneshot_commands(target, once);
        auto result = proc.enqueue_commands(buffer, held);
        result.full_state_requested = flags.full_state_requested;
        return result;
    }
    void tick() { proc.reapply_latest_commands(target, buffer); }
    // What the last tick applied of arm A (or that none was applied).
    types replayed(const std::string& id = "A") {
        const auto before = pre.calls();
        tick();
        if (pre.calls() == before) return {};
        return executable_types(pre.last().torvik_commands, id);
    }
    types held(const std::string& id = "A") {
        std::lock_guard lock(buffer->mutex);
        return executable_types(buffer->slot.commands.torvik_commands, id);
    }
    std::int64_t last_update() {
        std::lock_guard lock(buffer->mutex);
        return buffer->slot.last_update;
    }

    test::log_capture log;
    test::io_thread io;
    devices_manager devices{io.context()};
    service_context context;
    command_processor proc{context};
    std::shared_ptr<sessions::session> target = std::make_shared<sessions::session>(1, devices);
    std::shared_ptr<session_command_buffer> buffer = std::make_shared<session_command_buffer>();
    recording_preprocessor pre;
    joined<recording_preprocessor> pre_joined{pre};
};

TEST_F(CommandProcessor, ModuleEntriesGoToTheFirstHandlerThatTakesTheirName) {
    recording_handler first({"sdf", "shared"}, 7);
    recording_handler second({"shared", "osc"}, 9);
    recording_handler never({}, 3);
    joined<recording_handler> a{never}, b{first}, c{second};

    auto batch = own();
    batch.torvik_extra_commands["A"] = {{"shared", "1"}, {"nobody", "2"}, {"osc", "3"}};
    batch.wireless_sarn_grip_configures["W"] = {{"sdf", "{\"k\":1}"}};
    batch.torvik_configures["A"] = {{"osc", "4"}};
    batch.session_extra_commands = {{"sdf", "5"}};
    proc.process_commands(target, batch);

    // Configuration entries before commands, arms before grips; session-level
    // extra entries reach no plug-in.
    EXPECT_EQ(first.handled, (std::vector<std::string>{"configure sarn_grip W 7 {\"k\":1}",
                                                       "command torvik A 7 1"}));
    EXPECT_EQ(second.handled,
              (std::vector<std::string>{"configure torvik A 9 4", "command torvik A 9 3"}));
    EXPECT_TRUE(never.handled.empty());
}

TEST_F(CommandProcessor, RegistriesKeepOrderCallTwiceAddedPluginsTwiceAndRemoveEveryCopy) {
    recording_preprocessor other;
    command_processor::add_command_preprocessor_plugin(&other);
    command_processor::add_command_preprocessor_plugin(&other);
    std::vector<std::string> order;
    pre.on_call = [&](auto&) { order.push_back("pre"); };
    other.on_call = [&](auto&) { order.push_back("other"); };
    auto batch = own();
    proc.process_commands(target, batch);
    EXPECT_EQ(order, (std::vector<std::string>{"pre", "other", "other"}));

    command_processor::remove_command_preprocessor_plugin(&other);
    order.clear();
    proc.process_commands(target, batch);
    EXPECT_EQ(order, std::vector<std::string>{"pre"});

    serialization_plugin s1, s2;
    command_processor::add_serialization_plugin(&s1);
    command_processor::add_serialization_plugin(&s2);
    command_processor::add_serialization_plugin(&s1);
    command_processor::remove_serialization_plugin(&s1);
    EXPECT_EQ(command_processor::serialization_plugins(), std::vector<serialization_plugin*>{&s2});
    command_processor::remove_serialization_plugin(&s2);
    EXPECT_TRUE(command_processor::serialization_plugins().empty());
}

TEST_F(CommandProcessor, ContextRefusingClientCommandsAppliesNothingNotEvenPreprocessors) {
    recording_handler handler({"sdf"}, 1);
    joined<recording_handler> h{handler};
    context.client_commands_enabled = false;
    auto batch = parsed(version::v3_1,
                        R"({"session": {"configure": {"profile": {"name": "locked"}}},
                            "torvik3": [{"device_id": "A", "commands": {"set_cursor_force": {"vector": {"x": 1}}},
                                         "configure": {"sdf": {}}}]})",
                        1);
    ASSERT_FALSE(batch.session_commands.empty());
    proc.process_commands(target, batch);
    EXPECT_EQ(pre.calls(), 0u);
    EXPECT_TRUE(handler.handled.empty());
    EXPECT_EQ(target->get_profile(), "default");
    EXPECT_EQ(log.count("not found"), 0u);

    context.client_commands_enabled = true;
    proc.process_commands(target, batch);
    EXPECT_EQ(pre.calls(), 1u);
    EXPECT_EQ(handler.handled.size(), 1u);
}

TEST_F(CommandProcessor, ASessionThatDiesBeforeItsDeviceCommandsGetsNoModuleEntriesEither) {
    recording_handler handler({"sdf", "osc"}, 1);
    joined<recording_handler> h{handler};
    pre.on_call = [&](auto&) { target->stop(); };
    auto batch = own();
    batch.torvik_commands["A"] = {arm(tc::configure_basis)};
    batch.torvik_configures["A"] = {{"sdf", "{}"}};
    batch.torvik_extra_commands["A"] = {{"osc", "{}"}};
    proc.process_commands(target, batch);
    EXPECT_TRUE(handler.handled.empty());
}

TEST(CommandProcessorSplit, HeldClassesGoToTheReplayableHalfInOrder) {
    recording_handler handler({}, 0);
    handler.held = {"stream"};
    joined<recording_handler> h{handler};

    sc::system_commands b;
    b.session_id = 4;
    b.origin_session_id = 2;
    b.session_commands = {session_cmd(sc::session_command_type::configure_basis)};
    b.session_extra_commands = {{"x", "1"}};
    b.torvik_configures["A"] = {{"sdf", "{}"}};
    b.torvik_commands["A"] = {arm(tc::configure_preset), force(1.f), arm(tc::probe_position),
                              arm(tc::configure_force_scale), arm(tc::set_cursor_position)};
    b.sarn_grip_commands["G"] = {grip(gc::configure_mount), grip(gc::probe_orientation)};
    b.wireless_sarn_grip_commands["W"] = {wireless(wc::set_extension_data)};
    b.torvik_extra_commands["A"] = {{"stream", "1"}, {"once", "2"}};

    sc::system_commands once, held;
    once.torvik_commands["stale"] = {force(9.f)};
    command_processor::split_oneshot_and_replayable(b, once, held);

    EXPECT_TRUE(b.empty());
    EXPECT_EQ(once.session_id, 4u);
    EXPECT_EQ(held.origin_session_id, 2u);
    EXPECT_FALSE(once.torvik_commands.contains("stale"));
    EXPECT_EQ(once.session_commands.size(), 1u);
    EXPECT_TRUE(held.session_commands.empty());
    EXPECT_EQ(once.session_extra_commands.size(), 1u);
    EXPECT_EQ(once.torvik_configures["A"].size(), 1u);
    EXPECT_EQ(executable_types(once.torvik_commands, "A"),
              (types{tc::configure_preset, tc::configure_force_scale}));
    EXPECT_EQ(executable_types(held.torvik_commands, "A"),
              (types{tc::set_cursor_force, tc::probe_position, tc::set_cursor_position}));
    EXPECT_EQ(executable_types(held.sarn_grip_commands, "G"), std::vector<gc>{gc::probe_orientation});
    // Both halves name every device, possibly with an empty list.
    EXPECT_TRUE(held.wireless_sarn_grip_commands.contains("W"));
    EXPECT_TRUE(held.wireless_sarn_grip_commands["W"].empty());
    EXPECT_EQ(held.torvik_extra_commands["A"], (std::vector<sc::extra_command>{{"stream", "1"}}));
    EXPECT_EQ(once.torvik_extra_commands["A"], (std::vector<sc::extra_command>{{"once", "2"}}));
}

// ---- hold buffer ----

TEST_F(CommandProcessor, HeldForceIsReplayedForFiftyMillisecondsThenTheSlotEmpties) {
    auto batch = own();
    batch.torvik_commands["A"] = {force(1.f)};
    EXPECT_EQ(describe(receive(batch)), "control ");
    const auto merged_at = last_update();

    for (std::uint64_t step : {0, 20, 30}) {
        advance_ms(step);
        EXPECT_EQ(replayed(), types{tc::set_cursor_force});
    }
    advance_ms(1);  // 51 ms
    EXPECT_EQ(replayed(), types{});
    EXPECT_TRUE(held().empty());
    EXPECT_EQ(last_update(), merged_at);
    advance_ms(1);
    EXPECT_EQ(replayed(), types{});

    // A new batch holds again.
    receive(batch);
    EXPECT_EQ(replayed(), types{tc::set_cursor_force});
}

struct merge_case {
    const char* name;
    std::vector<std::vector<sc::torvik_command>> batches;  // for arm A, in order
    types held;
    float force_x;  // of the held force, when one is held
};

TEST_F(CommandProcessor, MergingKeepsTheLatestOfEachTypeAndOfEachPartnerPair) {
    const std::vector<merge_case> cases = {
        {"two forces in one batch", {{force(1.f), force(2.f)}}, {tc::set_cursor_force}, 2.f},
        {"a position ends a held force",
         {{force(1.f)}, {arm(tc::set_cursor_position)}},
         {tc::set_cursor_position},
         0.f},
        {"angles end held torques, the force stays",
         {{arm(tc::set_angular_torques), force(3.f)}, {arm(tc::set_angular_position)}},
         {tc::set_cursor_force, tc::set_angular_position},
         3.f},
        {"a later force replaces the held one in arrival order",
         {{force(1.f), arm(tc::set_angular_torques)}, {force(4.f)}},
         {tc::set_angular_torques, tc::set_cursor_force},
         4.f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buffer = std::make_shared<session_command_buffer>();
        for (const auto& list : c.batches) {
            auto batch = own();
            batch.torvik_commands["A"] = list;
            proc.merge_incoming(buffer, batch);
        }
        EXPECT_EQ(held(), c.held);
        std::lock_guard lock(buffer->mutex);
        for (const auto& h : buffer->slot.commands.torvik_commands["A"]) {
            if (h.type == tc::set_cursor_force) { EXPECT_EQ(h.vector->x, c.force_x); }
        }
    }
}

TEST_F(CommandProcessor, EachArmKeepsItsOwnForceAndModuleEntriesAccumulate) {
    auto a = own();
    a.torvik_commands["A"] = {force(1.f)};
    a.torvik_extra_commands["A"] = {{"osc", "1"}};
    auto b = own();
    b.torvik_commands["B"] = {force(2.f)};
    b.torvik_extra_commands["A"] = {{"osc", "2"}};
    proc.merge_incoming(buffer, a);
    proc.merge_incoming(buffer, b);
    EXPECT_EQ(held("A"), types{tc::set_cursor_force});
    EXPECT_EQ(held("B"), types{tc::set_cursor_force});
    std::lock_guard lock(buffer->mutex);
    EXPECT_EQ(buffer->slot.commands.torvik_extra_commands["A"],
              (std::vector<sc::extra_command>{{"osc", "1"}, {"osc", "2"}}));
}

TEST_F(CommandProcessor, ProbesAreDroppedWithinTheWindowOfControlAndAppliedOnceAfterIt) {
    auto control = own();
    control.torvik_commands["A"] = {force(1.f)};
    receive(control);
    auto probe = own();
    probe.torvik_commands["A"] = {arm(tc::probe_position)};

    advance_ms(10);
    EXPECT_EQ(describe(receive(probe)), "probes_dropped ");
    EXPECT_EQ(held(), types{tc::set_cursor_force});

    advance_ms(20);  // 30 ms after the control command
    EXPECT_EQ(describe(receive(probe)), "probe ");
    EXPECT_EQ(replayed(), (types{tc::set_cursor_force, tc::probe_position}));
    EXPECT_EQ(replayed(), types{tc::set_cursor_force});
    EXPECT_EQ(held(), types{tc::set_cursor_force});
}

TEST_F(CommandProcessor, AProbeSentWithControlIsDroppedAndTheControlHeld) {
    auto batch = parsed(version::v3_0,
                        R"({"torvik3": {"A": [{"command": "set_cursor_force", "values": {"x": 1, "y": 0, "z": 0}},
                                              {"command": "probe_position"}]}})",
                        1);
    EXPECT_EQ(describe(receive(batch)), "control probes_dropped ");
    EXPECT_EQ(replayed(), types{tc::set_cursor_force});
}

TEST_F(CommandProcessor, ControlForAnotherSessionIsDroppedWhileItsConfigurationApplies) {
    recording_handler handler({"sdf"}, 2);
    joined<recording_handler> h{handler};
    auto batch = parsed(version::v3_1,
                        R"({"session_id": 1, "torvik3": [{"device_id": "A",
                            "commands": {"set_cursor_force": {"vector": {"x": 1}}},
                            "configure": {"sdf": {"r": 1}}}]})",
                        5);
    EXPECT_EQ(describe(receive(batch)), "cross_dropped ");
    EXPECT_EQ(handler.handled, std::vector<std::string>{"configure torvik A 2 {\"r\": 1}"});
    EXPECT_TRUE(held().empty());
    EXPECT_EQ(replayed(), types{});
}

TEST_F(CommandProcessor, AForceNotToExecuteIsMergedOnlyWithACountedCommand) {
    auto counted = own();
    counted.torvik_commands["A"] = {force(1.f)};
    receive(counted);
    const auto merged_at = last_update();

    advance_ms(5);
    auto alone = parsed(version::v3_1,
                        R"({"torvik3": [{"device_id": "A", "commands": {"set_cursor_force":
                            {"vector": {"x": 2}, "execute": false}}}]})",
                        1);
    ASSERT_EQ(alone.torvik_commands["A"].size(), 1u);
    EXPECT_EQ(describe(receive(alone)), "");
    EXPECT_EQ(last_update(), merged_at);
    EXPECT_EQ(replayed(), types{tc::set_cursor_force});

    auto with_other_arm = alone;
    with_other_arm.torvik_commands["B"] = {force(3.f)};
    EXPECT_EQ(describe(receive(with_other_arm)), "control ");
    EXPECT_EQ(replayed("A"), types{});
    EXPECT_EQ(executable_types(pre.last().torvik_commands, "B"), types{tc::set_cursor_force});
}

TEST_F(CommandProcessor, AModuleConfigurationOnlyBatchIsAppliedAndNotMerged) {
    recording_handler handler({"sdf"}, 1);
    joined<recording_handler> h{handler};
    auto control = own();
    control.torvik_commands["A"] = {force(1.f)};
    receive(control);
    const auto merged_at = last_update();

    advance_ms(40);
    auto config = own();
    config.torvik_configures["A"] = {{"sdf", "{}"}};
    EXPECT_EQ(describe(receive(config)), "");
    EXPECT_EQ(handler.handled.size(), 1u);
    EXPECT_EQ(last_update(), merged_at);
    advance_ms(11);
    EXPECT_EQ(replayed(), types{});
}

// Only the session's own client renews the hold of its control commands:
// another session's probe is merged and applied once, but the silent
// client's force still ends 50 ms after its last batch.
TEST_F(CommandProcessor, ACrossSessionMergeLeavesTheOwnClientsHoldToRunOut) {
    auto mine = own();
    mine.torvik_commands["A"] = {force(1.f)};
    receive(mine);
    const auto merged_at = last_update();
    auto probe = own();
    probe.origin_session_id = 2;
    probe.torvik_commands["A"] = {arm(tc::probe_position)};

    advance_ms(30);
    EXPECT_EQ(describe(receive(probe)), "probe ");
    EXPECT_EQ(last_update(), merged_at);
    EXPECT_EQ(replayed(), (types{tc::set_cursor_force, tc::probe_position}));
    advance_ms(21);  // 51 ms after the client's own batch
    receive(probe);
    EXPECT_EQ(replayed(), types{tc::probe_position});
    EXPECT_EQ(replayed(), types{});
    EXPECT_TRUE(held().empty());
}

// The slot holds what can be applied and nothing else: a device named with
// nothing to hold, or whose probe the tick has applied, leaves no entry.
TEST_F(CommandProcessor, TheSlotKeepsNoEmptyDeviceEntries) {
    const auto entries = [&] {
        std::lock_guard lock(buffer->mutex);
        return command_processor::held_entries(buffer->slot.commands);
    };
    auto batch = own();
    batch.torvik_commands["A"] = {};
    batch.torvik_commands["B"] = {force(1.f)};
    batch.torvik_extra_commands["A"] = {};
    receive(batch);
    EXPECT_EQ(entries(), 1u);
    advance_ms(30);
    auto probe = own();
    probe.sarn_grip_commands["G"] = {grip(gc::probe_orientation)};
    receive(probe);
    EXPECT_EQ(entries(), 2u);
    EXPECT_EQ(replayed("B"), types{tc::set_cursor_force});
    EXPECT_EQ(entries(), 1u);
    advance_ms(51);
    replayed();
    EXPECT_EQ(entries(), 0u);
}

// A batch that would take the slot past its bound is refused whole and
// reported at most once a second; the slot goes on taking what fits.
TEST_F(CommandProcessor, ABatchPastTheSlotBoundIsRefusedWholeWithOneReportASecond) {
    auto flood = own();
    for (std::size_t i = 0; i <= command_processor::k_slot_capacity; ++i)
        flood.torvik_commands["F" + std::to_string(i)] = {force(1.f)};
    const auto report = [](int batches) {
        return "[session #1] hold buffer full (" +
               std::to_string(command_processor::k_slot_capacity) + " commands): " +
               std::to_string(batches) + " batch(es) refused";
    };
    const auto reports = [&](int batches) {
        std::size_t n = 0;
        for (const auto& r : log.records()) n += r.message == report(batches);
        return n;
    };
    for (int i = 0; i < 3; ++i) {
        auto copy = flood;
        receive(copy);
    }
    EXPECT_EQ(reports(1), 1u);
    EXPECT_EQ(last_update(), 0);
    EXPECT_EQ(replayed(), types{});

    auto fits = own();
    fits.torvik_commands["A"] = {force(1.f)};
    receive(fits);
    EXPECT_EQ(replayed(), types{tc::set_cursor_force});
    advance_ms(1000);
    receive(flood);
    EXPECT_EQ(reports(3), 1u);
}

TEST_F(CommandProcessor, ABatchMergedDuringAReplayIsKeptAndItsProbeAppliedOnceLater) {
    auto first = own();
    first.torvik_commands["A"] = {force(1.f)};
    first.torvik_commands["B"] = {arm(tc::probe_position)};
    first.torvik_commands["D"] = {arm(tc::set_angular_torques)};
    proc.merge_incoming(buffer, first);

    auto during = own();
    during.torvik_commands["A"] = {force(2.f)};
    during.torvik_commands["C"] = {arm(tc::probe_position)};
    bool merged = false;
    pre.on_call = [&](sc::system_commands& copy) {
        if (merged) return;
        merged = true;
        proc.merge_incoming(buffer, during);
        // A preprocessor taking a command over: the change is held.
        for (auto& c : copy.torvik_commands["D"]) c.flags |= sc::no_execute;
    };
    advance_ms(10);
    EXPECT_EQ(replayed("B"), types{tc::probe_position});
    {
        std::lock_guard lock(buffer->mutex);
        auto& slot = buffer->slot.commands.torvik_commands;
        ASSERT_EQ(slot["A"].size(), 1u);
        EXPECT_EQ(slot["A"][0].vector->x, 2.f);
        EXPECT_TRUE(slot["B"].empty());
        EXPECT_EQ(executable_types(slot, "C"), types{tc::probe_position});
        ASSERT_EQ(slot["D"].size(), 1u);
        EXPECT_EQ(slot["D"][0].flags, sc::no_execute);
    }
    EXPECT_EQ(replayed("C"), types{tc::probe_position});
    EXPECT_EQ(replayed("C"), types{});
    EXPECT_EQ(replayed("A"), types{tc::set_cursor_force});
}

// A tick that applies the held commands as they stood the tick before still
// writes back what the preprocessors took over: the slot then holds no control
// that would keep a probe out.
TEST_F(CommandProcessor, ATakeOverInALaterTickIsHeldAndLetsProbesIn) {
    auto control = own();
    control.torvik_commands["A"] = {force(1.f)};
    receive(control);
    EXPECT_EQ(replayed(), types{tc::set_cursor_force});
    EXPECT_EQ(replayed(), types{tc::set_cursor_force});
    pre.on_call = [](sc::system_commands& copy) {
        for (auto& c : copy.torvik_commands["A"]) c.flags |= sc::no_execute;
    };
    EXPECT_EQ(replayed(), types{tc::set_cursor_force}) << "shown to the preprocessor unmarked";
    pre.on_call = nullptr;
    EXPECT_EQ(held(), types{});
    EXPECT_EQ(replayed(), types{}) << "the mark is held";

    advance_ms(5);  // within the probe window of the control's merge
    auto probe = own();
    probe.torvik_commands["A"] = {arm(tc::probe_position)};
    EXPECT_EQ(describe(receive(probe)), "probe ");
    EXPECT_EQ(replayed(), types{tc::probe_position});
}

// What a replay's write-back took over from a batch merged meanwhile is not
// taken over again by a later one: its probe is applied once.
TEST_F(CommandProcessor, ABatchMergedDuringOneReplayIsNotMergedAgainByTheNext) {
    auto first = own();
    first.torvik_commands["A"] = {force(1.f)};
    proc.merge_incoming(buffer, first);
    auto probe = own();
    probe.torvik_commands["C"] = {arm(tc::probe_position)};
    auto again = own();
    again.torvik_commands["A"] = {force(2.f)};
    int calls = 0;
    pre.on_call = [&](sc::system_commands&) {
        ++calls;
        if (calls == 1) proc.merge_incoming(buffer, probe);
        if (calls == 2) proc.merge_incoming(buffer, again);
    };
    EXPECT_EQ(replayed("C"), types{});
    EXPECT_EQ(replayed("C"), types{tc::probe_position});
    EXPECT_EQ(replayed("C"), types{});
    EXPECT_EQ(held("C"), types{});
}

}  // namespace
}  // namespace korva::service
