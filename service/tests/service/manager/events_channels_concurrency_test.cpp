#include "service/manager/events_channels.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "net/server.hpp"
#include "service/events/device_events.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace korva::service {
namespace {

namespace ev = events;

// Start and stop as the engine does them, with a client connected, another
// thread publishing and this thread draining as the main loop would.
TEST(EventsChannelLifecycle, StopStartCyclesWithTrafficAndOneUnsubscribePerStop) {
    test::log_capture logs;
    ev::event_bus bus;
    std::atomic<bool> publishing{true};
    // The publisher's events the drain has handed out.
    std::atomic<std::uint64_t> dispatched{0};
    const auto counter = bus.subscribe<ev::event<ev::device_connected_event_data>>(
        [&](const ev::event<ev::device_connected_event_data>& e) {
            if (e.payload.device_id == "1") ++dispatched;
        });
    // Bursts, each once the one before was dispatched: a drain ends only when
    // it finds the queue empty, and a sanitized drain on a loaded machine
    // serialises for its client more slowly than a free-running publisher
    // enqueues, so the drain would never end and the client, read only after
    // it, would pass its backlog bound and be dropped.
    std::jthread publisher([&] {
        const ev::event<ev::device_connected_event_data> e("", {devices::device_family::torvik, "1"});
        std::uint64_t published = 0;
        while (publishing) {
            for (int i = 0; i < 10; ++i) bus.enqueue(e);
            published += 10;
            while (publishing && dispatched < published)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    struct stop_publishing {
        std::atomic<bool>& flag;
        ~stop_publishing() { flag = false; }
    } stop{publishing};
    for (int cycle = 0; cycle < 10; ++cycle) {
        auto channel = std::make_unique<websocket_events_channel>(bus);
        net::http_service http;
        net::server_options o;
        o.http = &http;
        o.websocket = &channel->service();
        net::server server(o);
        ASSERT_FALSE(server.start());
        test::ws_client client(server.port(), "/?preview=true");
        ASSERT_TRUE(client.upgraded());
        ASSERT_TRUE(test::eventually([&] {
            bus.dispatch_all();
            return channel->client_count() == 1;
        }));
        client.send("noise");
        bus.enqueue(ev::event<ev::device_connected_event_data>("", {}));
        for (int i = 0; i < 20; ++i) bus.dispatch_all();
        EXPECT_TRUE(client.receive());
        server.stop();
        EXPECT_EQ(channel->client_count(), 0u);
        bus.dispatch_all();
        channel.reset();
    }
    publishing = false;
    publisher.join();
    bus.dispatch_all();
    EXPECT_EQ(logs.count("unsubscribe "), 10u);
}

}  // namespace
}  // namespace korva::service
