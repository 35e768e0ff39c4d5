#include "service/events/event_system.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace korva::test {

struct sequence_payload {
    static constexpr std::string_view wire_name = "test-sequence";
    static constexpr service::events::event_category category =
        service::events::event_category::system;
    static constexpr service::events::event_level default_level =
        service::events::event_level::info;
    static constexpr service::events::event_stage default_stage =
        service::events::event_stage::stable;

    std::uint32_t producer{};
    std::uint32_t seq{};
};
BOOST_DESCRIBE_STRUCT(sequence_payload, (), (producer, seq))

}  // namespace korva::test

namespace korva::service::events {
namespace {

TEST(EventBusConcurrency, EveryEventOnceAndEachProducerInOrder) {
    constexpr std::uint32_t producers = 8;
    constexpr std::uint32_t per_producer = 100'000;
    using sequence_event = event<test::sequence_payload>;

    test::log_capture quiet;
    event_bus bus;
    std::array<std::uint32_t, producers> next{};
    std::uint64_t received = 0;
    std::uint64_t out_of_order = 0;
    auto token = bus.subscribe<sequence_event>([&](const sequence_event& e) {
        auto& expected = next[e.payload.producer];
        out_of_order += e.payload.seq != expected;
        expected = e.payload.seq + 1;
        ++received;
    });

    std::atomic<std::uint32_t> done{0};
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (std::uint32_t i = 0; i < per_producer; ++i)
                bus.enqueue(sequence_event("", {p, i}));
            done.fetch_add(1);
        });
    // The single consumer drains while the producers run.
    while (done.load() < producers) bus.dispatch_all();
    for (auto& t : threads) t.join();
    bus.dispatch_all();

    EXPECT_EQ(received, std::uint64_t{producers} * per_producer);
    EXPECT_EQ(out_of_order, 0u);
    for (const auto n : next) EXPECT_EQ(n, per_producer);
}

// Subscribers come and go on another thread while the consumer drains: a
// cancelled handler never runs after its cancel returns.
TEST(EventBusConcurrency, SubscribersComeAndGoWhileTheBusDrains) {
    using sequence_event = event<test::sequence_payload>;
    test::log_capture quiet;
    event_bus bus;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> late_calls{0};
    std::thread churn([&] {
        while (!stop.load()) {
            auto alive = std::make_shared<std::atomic<bool>>(true);
            auto typed = bus.subscribe<sequence_event>([alive, &late_calls](const sequence_event&) {
                if (!alive->load()) late_calls.fetch_add(1);
            });
            auto any = bus.subscribe_any([alive, &late_calls](const base_event&) {
                if (!alive->load()) late_calls.fetch_add(1);
            });
            typed.cancel();
            any.cancel();
            alive->store(false);
        }
    });
    for (std::uint32_t i = 0; i < 20'000; ++i) {
        bus.enqueue(sequence_event("", {0, i}));
        bus.dispatch_all();
    }
    stop.store(true);
    churn.join();
    EXPECT_EQ(late_calls.load(), 0u);
}

}  // namespace
}  // namespace korva::service::events
