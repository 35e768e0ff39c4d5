// Sends from many threads at once: each thread's messages arrive in its order,
// and sends after the close fail instead of racing the connection's end.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/ws_fixture.hpp"
#include "support/ws_client.hpp"

namespace {

using WebSocketConcurrency = korva::test::WebSocketServer;

TEST_F(WebSocketConcurrency, SendsFromManyThreadsKeepEachThreadsOrder) {
    korva::test::ws_client c(start());
    ASSERT_TRUE(c.upgraded());
    const auto channel = record(opened(0)).channel;
    constexpr int k_threads = 4;
    constexpr int k_messages = 500;
    std::vector<std::thread> senders;
    for (int t = 0; t < k_threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < k_messages; ++i)
                channel->send(std::to_string(t) + ":" + std::to_string(i));
        });
    std::vector<int> next(k_threads, 0);
    bool in_order = true;
    for (int n = 0; n < k_threads * k_messages; ++n) {
        const auto m = c.receive();
        ASSERT_TRUE(m.has_value());
        const int t = std::stoi(m->substr(0, m->find(':')));
        const int i = std::stoi(m->substr(m->find(':') + 1));
        in_order = in_order && i == next[t];
        next[t] = i + 1;
    }
    for (auto& s : senders) s.join();
    EXPECT_TRUE(in_order);

    // Sends racing the end of the connection.
    std::vector<std::thread> late;
    for (int t = 0; t < k_threads; ++t)
        late.emplace_back([&] {
            for (int i = 0; i < 200; ++i) channel->send("late");
        });
    c.drop();
    for (auto& s : late) s.join();
    EXPECT_TRUE(closed_once(opened(0)));
    EXPECT_FALSE(channel->send("after"));
}

}  // namespace
