// One manager driven as the service drives it: clients connect, send and
// leave on a port thread while the main loop ticks the manager and an engine
// pool thread binds the ready arm into its sessions.
#include <atomic>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "devices/torvik3.hpp"
#include "net/websocket.hpp"
#include "service/engine/engine.hpp"
#include "service/main_loop.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/session_serialization.hpp"
#include "service/sessions/sessions_manager.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/torvik3_arm.hpp"

namespace korva::service::sessions {
namespace {

class counting_channel : public net::ws_channel {
public:
    explicit counting_channel(std::uint32_t id) : ws_channel(id, "127.0.0.1:1") {}
    bool send(std::string_view) override {
        sent.fetch_add(1);
        return true;
    }
    bool close(std::uint16_t, std::string_view) override { return true; }
    bool is_open() const noexcept override { return true; }
    std::atomic<int> sent{0};
};

class counting_listener final : public session_listener {
public:
    void on_session_stop(const std::uint32_t&) override { stops.fetch_add(1); }
    std::atomic<int> stops{0};
};

TEST(SessionsManagerConcurrency, PortThreadTickAndDeviceUpdateShareTheManager) {
    test::log_capture log;
    test::simulated_arm_rig rig;
    ASSERT_TRUE(rig.make_ready(1));
    test::io_thread io;
    // Never started: its devices manager and context serve the manager.
    service::engine service_engine{io.context()};
    service_engine.devices().adopt_torvik3_for_test(rig.device);
    const auto arm = rig.device->device_id();

    auto manager = std::make_unique<sessions_manager>(serialization::version::v3_1,
                                                      service_engine.context(),
                                                      service_engine.devices());
    const auto listener = std::make_shared<counting_listener>();
    manager->add_listener(listener);

    std::atomic<bool> done{false};
    std::thread ticks([&] {
        while (!done) main_loop::get_instance()->schedule_tick();
    });
    std::thread pool([&] {
        while (!done) manager->update();
    });

    constexpr int rounds = 40;
    int replies_expected = 0;
    std::vector<std::shared_ptr<counting_channel>> channels;
    std::thread port([&] {
        const std::string force = R"(, "torvik3": [{"device_id": ")" + arm +
                                  R"(", "commands": {"set_cursor_force": {"vector": {"x": 0.1}}},
                                  "configure": {"mount": {"scope": "device"}}}]})";
        for (int r = 0; r < rounds; ++r) {
            std::vector<std::shared_ptr<counting_channel>> round;
            for (int i = 0; i < 3; ++i) {
                round.push_back(std::make_shared<counting_channel>(net::next_channel_id()));
                manager->on_client_connect(round.back(), net::http_request{});
            }
            for (int m = 0; m < 5; ++m) {
                for (const auto& c : round) {
                    const auto other = round[(m + 1) % round.size()]->id();
                    const auto target = m % 2 ? std::to_string(other) : std::string("0");
                    manager->on_message_received(c, R"({"session_id": )" + target + force);
                    ++replies_expected;
                }
            }
            for (const auto& c : round) manager->on_client_disconnect(c);
            channels.insert(channels.end(), round.begin(), round.end());
        }
    });
    port.join();
    done = true;
    ticks.join();
    pool.join();

    // Each client: its first snapshot and one reply per message.
    int sent = 0;
    for (const auto& c : channels) sent += c->sent.load();
    EXPECT_EQ(sent, replies_expected + static_cast<int>(channels.size()));

    main_loop::get_instance()->quiesce();
    manager->dispatch_session_events();
    EXPECT_EQ(listener->stops.load(), static_cast<int>(channels.size()));
    manager.reset();
    main_loop::get_instance()->resume();
}

// Both managers, peered: sessions connect and leave on each port's thread,
// a client on each port drives the arm, the main loop replays the buffers and
// holds the arms of closed sessions, and another thread builds the snapshots
// of whatever sessions are live.
TEST(SessionsManagerConcurrency, SessionsComeAndGoOnBothPortsWhileTheTickReplaysAndSnapshotsAreBuilt) {
    test::log_capture log;
    test::simulated_arm_rig rig;
    ASSERT_TRUE(rig.make_ready(1));
    test::io_thread io;
    service::engine service_engine{io.context()};
    service_engine.devices().adopt_torvik3_for_test(rig.device);
    const auto arm = rig.device->device_id();

    auto v30 = std::make_unique<sessions_manager>(serialization::version::v3_0,
                                                  service_engine.context(), service_engine.devices());
    auto v31 = std::make_unique<sessions_manager>(serialization::version::v3_1,
                                                  service_engine.context(), service_engine.devices());
    v30->set_peer(v31.get());
    v31->set_peer(v30.get());

    std::atomic<bool> done{false};
    std::thread ticks([&] {
        while (!done) main_loop::get_instance()->schedule_tick();
    });
    std::thread snapshots([&] {
        std::string text;
        while (!done) {
            for (auto* m : {v30.get(), v31.get()}) {
                const auto devices = service_engine.devices().get_ready_devices_snapshot(false);
                for (const auto& [id, s] : m->get_sessions())
                    serialization::sessions::serialize_full_snapshot(m->version(), devices, *s, text,
                                                                     std::nullopt, std::nullopt);
            }
        }
    });
    const auto port = [&](sessions_manager& m, const std::string& force) {
        const auto driver = std::make_shared<counting_channel>(net::next_channel_id());
        m.on_client_connect(driver, net::http_request{});
        for (int r = 0; r < 30; ++r) {
            std::vector<std::shared_ptr<counting_channel>> round;
            for (int i = 0; i < 8; ++i) {
                round.push_back(std::make_shared<counting_channel>(net::next_channel_id()));
                m.on_client_connect(round.back(), net::http_request{});
            }
            m.on_message_received(driver, force);
            m.on_message_received(round.front(), force);
            for (const auto& c : round) m.on_client_disconnect(c);
        }
        m.on_client_disconnect(driver);
    };
    std::thread legacy(port, std::ref(*v30),
                       R"({"torvik3": {")" + arm +
                           R"(": [{"command": "set_cursor_force", "values": {"x": 0.1, "y": 0, "z": 0}}]}})");
    std::thread current(port, std::ref(*v31),
                        R"({"torvik3": [{"device_id": ")" + arm +
                            R"(", "commands": {"set_cursor_force": {"vector": {"x": 0.1}}}}]})");
    legacy.join();
    current.join();
    done = true;
    ticks.join();
    snapshots.join();

    EXPECT_TRUE(v30->get_sessions().empty());
    EXPECT_TRUE(v31->get_sessions().empty());
    main_loop::get_instance()->quiesce();
    v30->set_peer(nullptr);
    v31->set_peer(nullptr);
    v30.reset();
    v31.reset();
    main_loop::get_instance()->resume();
}

}  // namespace
}  // namespace korva::service::sessions
