// The tick side of the sessions benchmark: one session manager in the
// process over an engine that is not started, whose devices manager holds a
// simulated arm; clients are channels that drop their replies. Each round
// every client sends its batch through the manager's message path (untimed),
// then the manager ticks k_ticks times, then the same batches are applied
// k_ticks times each through the manager's own processor. The first session
// to apply holds the arm's drive lock and the others are refused by it, on
// both sides alike.

#include "sessions_tick.hpp"

#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "net/http.hpp"
#include "net/websocket.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_system.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "support/io_thread.hpp"
#include "support/torvik3_arm.hpp"

namespace korva::bench {

namespace {

using clock_type = std::chrono::steady_clock;
namespace sc = service::commands;

constexpr int k_rounds = 15;
constexpr int k_ticks = 20;

class dropping_channel final : public net::ws_channel {
public:
    dropping_channel() : ws_channel(net::next_channel_id(), "127.0.0.1:40000") {}
    bool send(std::string_view) override { return true; }
    bool close(std::uint16_t, std::string_view) override { return true; }
    bool is_open() const noexcept override { return true; }
};

struct held_loop {
    held_loop() { service::main_loop::get_instance()->quiesce(); }
    ~held_loop() { service::main_loop::get_instance()->resume(); }
};

}  // namespace

double held_batch_tick_ratio(int sessions) {
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    held_loop held;
    test::simulated_arm_rig arm;
    if (!arm.make_ready()) {
        std::fprintf(stderr, "sessions bench: the tick's simulated arm did not become ready\n");
        return none;
    }
    test::io_thread io;
    service::engine engine{io.context()};
    engine.devices().adopt_torvik3_for_test(arm.device);
    double ratio = none;
    {
        service::sessions::sessions_manager manager{serialization::version::v3_1,
                                                    engine.context(), engine.devices()};
        const auto arm_id = arm.device->device_id();
        const std::string message = R"({"torvik3": [{"device_id": ")" + arm_id +
                                    R"(", "commands": {"set_cursor_force": {"vector": {"x": 0.01, "y": 0, "z": 0}}}}]})";
        std::vector<std::shared_ptr<dropping_channel>> clients;
        std::vector<std::shared_ptr<service::sessions::session>> held_sessions;
        std::vector<sc::system_commands> batches;
        net::http_request upgrade;
        upgrade.method = "GET";
        upgrade.path = "/";
        for (int i = 0; i < sessions; ++i) {
            auto ch = std::make_shared<dropping_channel>();
            manager.on_client_connect(ch, upgrade);
            auto s = manager.get_session(ch->id());
            if (!s || !s->has_device(devices::device_family::torvik, arm_id)) {
                std::fprintf(stderr, "sessions bench: a tick session did not hold the arm\n");
                return none;
            }
            sc::system_commands batch;
            batch.session_id = batch.origin_session_id = s->id();
            sc::torvik_command force;
            force.type = sc::torvik_command_type::set_cursor_force;
            force.vector = glm::vec3(0.01f, 0.f, 0.f);
            batch.torvik_commands[arm_id].push_back(force);
            batches.push_back(std::move(batch));
            held_sessions.push_back(std::move(s));
            clients.push_back(std::move(ch));
        }
        auto& processor = manager.processor();
        double tick_best = 0, direct_best = 0;
        for (int round = 0; round < k_rounds; ++round) {
            for (const auto& ch : clients) manager.on_message_received(ch, message);
            auto start = clock_type::now();
            for (int k = 0; k < k_ticks; ++k) manager.on_main_loop_tick();
            const std::chrono::duration<double> tick = clock_type::now() - start;
            start = clock_type::now();
            for (int k = 0; k < k_ticks; ++k)
                for (std::size_t i = 0; i < held_sessions.size(); ++i)
                    processor.process_commands(held_sessions[i], batches[i]);
            const std::chrono::duration<double> direct = clock_type::now() - start;
            if (tick_best == 0 || tick.count() < tick_best) tick_best = tick.count();
            if (direct_best == 0 || direct.count() < direct_best) direct_best = direct.count();
            // What the refusals and the rate gate published, as the loop would.
            service::events::event_bus::instance().dispatch_all();
        }
        for (const auto& ch : clients) manager.on_client_disconnect(ch);
        if (tick_best > 0) ratio = direct_best / tick_best;
    }
    engine.devices().drop_port_for_test(arm.arm.path());
    return ratio;
}

}  // namespace korva::bench
