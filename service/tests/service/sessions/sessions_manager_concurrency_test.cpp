// One manager driven as the service drives it: clients connect, send and
// leave on a port thread while the main loop ticks the manager and an engine
// pool thread binds the ready arm into its sessions.
#include <atomic>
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

class counting_listener : public session_listener {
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

}  // namespace
}  // namespace korva::service::sessions
