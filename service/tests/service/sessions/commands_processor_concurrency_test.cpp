// One session's batches as the service runs them: the port's thread applies
// each one-shot half and merges the held half while the main loop replays the
// buffer, and a preprocessor merges a further batch from inside a replay.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "support/command_plugins.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"

namespace korva::service {
namespace {

namespace sc = commands;
using tc = sc::torvik_command_type;

std::atomic<std::uint64_t> g_now_ms{1'000'000};
std::uint64_t fake_now() noexcept { return g_now_ms.load(); }

sc::system_commands message(int i) {
    sc::system_commands b;
    b.session_id = b.origin_session_id = 1;
    sc::torvik_command force;
    force.type = i % 3 == 0 ? tc::set_cursor_position : tc::set_cursor_force;
    force.vector = force.position = glm::vec3(static_cast<float>(i), 0.f, 0.f);
    sc::torvik_command damping;
    damping.type = tc::uniform_damping;
    damping.scalar = 0.1f;
    sc::torvik_command probe;
    probe.type = tc::probe_position;
    b.torvik_commands["A"] = {damping, force};
    b.torvik_commands["B"] = {probe};
    b.torvik_configures["A"] = {{"sdf", "{}"}};
    return b;
}

TEST(CommandProcessorConcurrency, OneShotHalvesAndMergesRunWhileTheMainLoopReplays) {
    test::log_capture log;
    test::io_thread io;
    devices_manager devices{io.context()};
    events::set_gate_clock(&fake_now);
    service_context context;
    command_processor proc{context};
    auto s = std::make_shared<sessions::session>(1, devices);
    s->devices.add(std::make_shared<sessions::torvik3>(1, "A", devices::device_type::torvik3,
                                                       devices::torvik_handedness::right));
    s->start();
    auto buffer = std::make_shared<session_command_buffer>();

    test::recording_handler handler({"sdf"}, 1);
    // Merges from inside the first replays, as a module's preprocessor could.
    struct merging_preprocessor : command_preprocessor_plugin {
        void preprocess_commands(const std::shared_ptr<sessions::session>&,
                                 sc::system_commands&) override {
            if (const int n = merged.fetch_add(1); n < 50) {
                auto extra = message(1000 + n);
                extra.torvik_configures.clear();  // held module entries would replay
                proc->merge_incoming(buffer, extra);
            }
        }
        command_processor* proc = nullptr;
        std::shared_ptr<session_command_buffer> buffer;
        // Both threads preprocess: the replay and the one-shot halves.
        std::atomic<int> merged{0};
    } pre;
    pre.proc = &proc;
    pre.buffer = buffer;
    constexpr int k_messages = 2000;
    {
        test::joined<test::recording_handler> h{handler};
        test::joined<command_preprocessor_plugin> p{pre};
        std::atomic<bool> done{false};
        std::thread main_loop([&] {
            while (!done.load()) proc.reapply_latest_commands(s, buffer);
        });
        for (int i = 0; i < k_messages; ++i) {
            auto batch = message(i);
            const auto flags = command_processor::classify(batch);
            ASSERT_TRUE(flags.has_other);
            sc::system_commands once, held;
            command_processor::split_oneshot_and_replayable(batch, once, held);
            proc.process_oneshot_commands(s, once);
            proc.enqueue_commands(buffer, held);
            if (i % 100 == 0) g_now_ms += 1;
        }
        done = true;
        main_loop.join();
    }
    pre.buffer.reset();

    EXPECT_EQ(handler.handled.size(), static_cast<std::size_t>(k_messages));
    {
        std::lock_guard lock(buffer->mutex);
        const auto& arm = buffer->slot.commands.torvik_commands["A"];
        // One cursor command and one damping command survive every merge.
        EXPECT_EQ(arm.size(), 2u);
        EXPECT_FALSE(buffer->slot.replaying);
    }
    events::set_gate_clock(nullptr);
    events::event_bus::instance().dispatch_all();
}

}  // namespace
}  // namespace korva::service
