#include "service/events/event_system.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/events/rate_events.hpp"
#include "support/log_capture.hpp"
#include "support/test_events.hpp"

namespace korva::service::events {
namespace {

using rate_event = event<system_rate_info_data>;
using drop_event = event<sim_cmd_dropped_event_data>;
using device_event = event<test::optional_payload>;

drop_event drop(std::uint32_t n) { return drop_event(std::to_string(n), {"", "probe", n}); }

class EventBus : public ::testing::Test {
protected:
    event_bus bus;
    std::vector<std::string> calls;
};

TEST_F(EventBus, DrainsInQueueOrderIncludingEventsQueuedByHandlers) {
    bus.dispatch_all();  // nothing queued: returns at once

    auto typed = bus.subscribe<drop_event>([&](const drop_event& e) {
        calls.push_back("drop " + e.message);
        // Queued mid-drain, still dispatched by this drain.
        if (e.payload.drop_count == 2) bus.enqueue(rate_event("from handler", {}));
    });
    auto rates = bus.subscribe<rate_event>(
        [&](const rate_event& e) { calls.push_back("rate " + e.message); });
    EXPECT_TRUE(calls.empty());

    for (std::uint32_t i = 1; i <= 3; ++i) bus.enqueue(drop(i));
    bus.enqueue(device_event("nobody listens", {}));
    bus.dispatch_all();
    EXPECT_EQ(calls, (std::vector<std::string>{"drop 1", "drop 2", "drop 3", "rate from handler"}));

    calls.clear();
    bus.dispatch_all();
    EXPECT_TRUE(calls.empty());
}

TEST_F(EventBus, TypeThenCategoryThenAnyEachOnlyForItsEvents) {
    auto any = bus.subscribe_any(
        [&](const base_event& e) { calls.push_back("any " + std::string(e.name())); });
    auto session = bus.subscribe_category(event_category::session, [&](const base_event& e) {
        calls.push_back("session " + std::string(e.name()));
    });
    auto typed = bus.subscribe<drop_event>([&](const drop_event&) { calls.push_back("typed"); });

    bus.enqueue(drop(1));
    bus.enqueue(rate_event("", {}));
    bus.dispatch_all();
    EXPECT_EQ(calls, (std::vector<std::string>{"typed", "session session-command-dropped",
                                               "any session-command-dropped",
                                               "any system-rate-report"}));
}

TEST_F(EventBus, TypedSubscribersWorkOnCopiesOfTheirOwn) {
    std::vector<const void*> addresses;
    auto first = bus.subscribe<drop_event>([&](const drop_event& e) { addresses.push_back(&e); });
    auto second = bus.subscribe<drop_event>([&](const drop_event& e) { addresses.push_back(&e); });
    auto any = bus.subscribe_any([&](const base_event& e) { addresses.push_back(&e); });
    bus.enqueue(drop(1));
    bus.dispatch_all();
    // The any-event subscriber gets the queued copy itself.
    ASSERT_EQ(addresses.size(), 3u);
    EXPECT_NE(addresses[0], addresses[2]);
    EXPECT_NE(addresses[1], addresses[2]);
}

TEST_F(EventBus, TokensCancelOnceAndIdsNeverRepeat) {
    test::log_capture logs;
    auto a = bus.subscribe_any([&](const base_event&) { calls.push_back("a"); });
    auto b = bus.subscribe_category(event_category::system,
                                    [&](const base_event&) { calls.push_back("b"); });
    auto c = bus.subscribe<rate_event>([&](const rate_event&) { calls.push_back("c"); });
    EXPECT_EQ(b.id(), a.id() + 1);
    EXPECT_EQ(c.id(), a.id() + 2);

    b.cancel();
    b.cancel();
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"unsubscribe " + std::to_string(a.id() + 1)}));
    EXPECT_EQ(logs.records()[0].function, "unsubscribe");
    bus.enqueue(rate_event("", {}));
    bus.dispatch_all();
    EXPECT_EQ(calls, (std::vector<std::string>{"c", "a"}));

    // Moving onto an active token ends the target's subscription only.
    logs.clear();
    calls.clear();
    const auto a_id = a.id();
    a = std::move(c);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"unsubscribe " + std::to_string(a_id)}));
    EXPECT_FALSE(c.active());
    bus.enqueue(rate_event("", {}));
    bus.dispatch_all();
    EXPECT_EQ(calls, (std::vector<std::string>{"c"}));

    // A moved-from or cancelled token leaves nothing to cancel.
    logs.clear();
    {
        auto moved_from = std::move(c);
        event_subscription_token cancelled = std::move(b);
    }
    EXPECT_TRUE(logs.messages().empty());

    const auto d = bus.subscribe_any([](const base_event&) {});
    EXPECT_EQ(d.id(), a_id + 3);
}

TEST_F(EventBus, ThrowingHandlerIsLoggedAndTheDrainGoesOn) {
    test::log_capture logs;
    auto thrower = bus.subscribe<drop_event>([&](const drop_event& e) {
        calls.push_back("thrower " + e.message);
        throw std::runtime_error("boom");
    });
    auto any = bus.subscribe_any(
        [&](const base_event& e) { calls.push_back("any " + e.get_message()); });
    bus.enqueue(drop(1));
    bus.enqueue(drop(2));
    bus.dispatch_all();
    EXPECT_EQ(calls,
              (std::vector<std::string>{"thrower 1", "any 1", "thrower 2", "any 2"}));
    // Rate-limited: a handler failing on every event logs once a second.
    EXPECT_EQ(logs.count("threw: boom"), 1u);
    EXPECT_EQ(logs.records()[0].severity, core::log::severity::ERROR);
}

TEST(EventPublish, LogsAtTheLevelsSeverityThenTheEnvelopeThenEnqueues) {
    using core::log::severity;
    struct level_case {
        std::optional<event_level> level;
        severity expected;
    };
    const level_case cases[] = {
        {std::nullopt, severity::WARNING},  // the payload type's default
        {event_level::info, severity::INFO},
        {event_level::notice, severity::INFO},
        {event_level::warning, severity::WARNING},
        {event_level::error, severity::ERROR},
        {event_level::critical, severity::ERROR},
        {event_level::fatal, severity::FATAL},
        {static_cast<event_level>(9), severity::INFO},
    };
    for (const auto& c : cases) {
        event_bus bus;
        test::event_capture seen(bus);
        test::log_capture logs;
        device_event e("plugged", {"12", std::nullopt});
        e.level = c.level;
        const auto line = __LINE__ + 1;
        KORVA_PUBLISH_EVENT_ON(bus, e);

        const auto records = logs.records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].severity, c.expected);
        EXPECT_EQ(records[0].message, "[event:test-optional] plugged");
        EXPECT_EQ(records[1].severity, severity::DEBUG);
        EXPECT_EQ(records[1].message, "[event:test-optional] " + e.serialize());
        for (const auto& r : records) {
            EXPECT_EQ(r.file, __FILE__);
            EXPECT_EQ(r.function, "TestBody");
            EXPECT_EQ(r.line, static_cast<std::uint64_t>(line));
        }
        EXPECT_TRUE(seen.seen().empty());
        bus.dispatch_all();
        EXPECT_EQ(seen.count("test-optional"), 1u);
    }
}

TEST(EventPublish, SkipsTheEnvelopeWhenDebugIsOff) {
    event_bus bus;
    test::log_capture logs;
    core::log::set_min_severity(static_cast<std::int32_t>(core::log::severity::INFO));
    KORVA_PUBLISH_EVENT_ON(bus, device_event("plugged", {}));
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"[event:test-optional] plugged"}));
}

}  // namespace
}  // namespace korva::service::events
