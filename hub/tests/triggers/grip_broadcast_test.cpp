// The grip stream's broadcast: order per receiver, a receiver that falls
// behind told how many it missed, closing, and waits woken by a send, a
// close or an interruption.
#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "triggers/broadcast.hpp"

namespace grip_broadcast_test {

using namespace std::chrono_literals;
using device_manager::triggers::Broadcast;
using Channel = Broadcast<std::shared_ptr<const int>>;
using Kind = device_manager::triggers::Received<std::shared_ptr<const int>>::Kind;

std::shared_ptr<const int> value(int v) { return std::make_shared<const int>(v); }

TEST(GripBroadcast, EachReceiverSeesWhatWasSentAfterItSubscribedInOrder) {
    const auto tx = Channel::channel(16);
    EXPECT_TRUE(tx.send(value(0)));  // nobody listens: dropped
    auto first = tx.subscribe();
    EXPECT_TRUE(tx.send(value(1)));
    auto second = tx.subscribe();
    EXPECT_TRUE(tx.send(value(2)));
    for (auto [rx, expected] : {std::pair{&first, std::vector{1, 2}}, std::pair{&second, std::vector{2}}}) {
        for (const int v : expected) {
            const auto r = rx->try_recv();
            ASSERT_TRUE(r && r->kind == Kind::Value);
            EXPECT_EQ(*r->value, v);
        }
        EXPECT_FALSE(rx->try_recv());
    }
    // Shared, never copied.
    const auto shared = value(3);
    tx.send(shared);
    EXPECT_EQ(first.try_recv()->value.get(), shared.get());
    EXPECT_EQ(second.try_recv()->value.get(), shared.get());
}

TEST(GripBroadcast, AReceiverMoreThanSixteenBehindIsToldHowManyItMissed) {
    const auto tx = Channel::channel(16);
    auto rx = tx.subscribe();
    for (int i = 0; i < 20; ++i) tx.send(value(i));
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, Kind::Lagged);
    EXPECT_EQ(r->missed, 4u);
    for (int i = 4; i < 20; ++i) EXPECT_EQ(*rx.try_recv()->value, i);
    EXPECT_FALSE(rx.try_recv());
}

TEST(GripBroadcast, ClosingTellsClosedAfterWhatIsKeptAndRefusesFurtherSends) {
    const auto tx = Channel::channel(16);
    auto rx = tx.subscribe();
    tx.send(value(1));
    tx.close();
    EXPECT_FALSE(tx.send(value(2)));
    EXPECT_EQ(*rx.try_recv()->value, 1);
    EXPECT_EQ(rx.try_recv()->kind, Kind::Closed);
    EXPECT_EQ(rx.try_recv()->kind, Kind::Closed);
    EXPECT_EQ(tx.subscribe().try_recv()->kind, Kind::Closed);
}

TEST(GripBroadcast, AWaitingReceiverWakesOnASendACloseOrAnInterruption) {
    hub_test::FakeApp app;
    struct Case {
        const char* name;
        int trigger;  // 0 send, 1 close, 2 interrupt
        Kind kind;
    };
    for (const auto& c : {Case{"send", 0, Kind::Value}, Case{"close", 1, Kind::Closed},
                          Case{"interrupt", 2, Kind::Interrupted}}) {
        const auto tx = Channel::channel(16);
        auto rx = std::make_shared<Channel::Receiver>(tx.subscribe());
        auto got = std::make_shared<std::promise<Kind>>();
        auto waiting = std::make_shared<std::promise<void>>();
        auto future = got->get_future();
        boost::asio::co_spawn(
            app.runtime().io(),
            [](std::shared_ptr<Channel::Receiver> rx, std::shared_ptr<std::promise<Kind>> got,
               std::shared_ptr<std::promise<void>> waiting) -> device_manager::framework::Task<void> {
                waiting->set_value();
                auto r = co_await rx->recv();
                got->set_value(r.kind);
            }(rx, got, waiting),
            boost::asio::detached);
        waiting->get_future().wait();
        if (c.trigger == 0) tx.send(value(1));
        else if (c.trigger == 1) tx.close();
        else rx->interrupter().interrupt();
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << c.name << ": the wait never ended";
        EXPECT_EQ(future.get(), c.kind) << c.name;
    }
}

}  // namespace grip_broadcast_test
