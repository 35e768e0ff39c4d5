// The grip sources under contention: streams dropped while their watchers
// receive, and registrations made and destroyed from eight threads while
// batches flow.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "triggers/grip_stream.hpp"
#include "triggers/sources/source.hpp"

namespace trigger_sources_concurrency_test {

using namespace device_manager::triggers;
using namespace device_manager::triggers::sources;

GripStreamServices never_connects(device_manager::framework::AppHandle& app) {
    auto s = GripStreamServices::platform(app);
    s.ws_url = []() -> device_manager::framework::Task<std::string> { co_return "not a session address"; };
    s.service_version = []() -> device_manager::framework::Task<std::string> { co_return ""; };
    return s;
}

GripBatch batch(bool held) {
    return std::make_shared<const std::vector<GripReading>>(std::vector<GripReading>{{"g1", {held, held, held}}});
}

TEST(TriggerSourcesConcurrency, StreamsDroppedWhileTheirWatchersReceive) {
    hub_test::FakeApp app(4);
    std::atomic<int> edges{0};
    const auto sink = std::make_shared<const EdgeFn>([&](Edge, std::optional<std::string>) { ++edges; });
    const TriggerKind button = VaveRodeButton{"a"}, taps = Gesture{MultiTap{"b", 1, 350}};
    for (int round = 0; round < 20; ++round) {
        auto stream = std::make_unique<GripStream>(GripStream::start(app, never_connects(app)));
        const auto channel = stream->sender();
        auto h1 = VaveRodeSource{}.register_binding(TriggerCtx{app, button, sink, stream.get()});
        auto h2 = GestureSource{}.register_binding(TriggerCtx{app, taps, sink, stream.get()});
        auto h3 = register_pair(app, *stream, "c", MultiTap{"c", 2, 350}, sink, sink);
        ASSERT_TRUE(h1 && h2);
        std::thread sender([channel] {
            for (int i = 0; i < 200; ++i) channel.send(batch(i % 2 == 0));
        });
        stream.reset();
        sender.join();
        ASSERT_TRUE(hub_test::eventually([&] { return channel.receivers() == 0; })) << "waited for the watchers to end";
    }
}

TEST(TriggerSourcesConcurrency, RegistrationsFromEightThreadsWhileBatchesFlow) {
    hub_test::FakeApp app(4);
    auto stream = GripStream::start(app, never_connects(app));
    const auto channel = stream.sender();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; !done; ++i) channel.send(batch(i % 2 == 0));
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const auto sink = std::make_shared<const EdgeFn>([](Edge, std::optional<std::string>) {});
            const TriggerKind kind = t % 2 ? TriggerKind{VaveRodeButton{"a"}} : TriggerKind{Gesture{MultiTap{"a", 2, 350}}};
            for (int i = 0; i < 50; ++i) {
                auto h = source_for(kind_index(kind)).register_binding(TriggerCtx{app, kind, sink, &stream});
                ASSERT_TRUE(h);
                auto pair = register_pair(app, stream, "b", MultiTap{"b", 2, 350}, sink, sink);
            }
        });
    for (auto& t : threads) t.join();
    done = true;
    sender.join();
    ASSERT_TRUE(hub_test::eventually([&] { return channel.receivers() == 0; })) << "waited for the watchers to end";
}

}  // namespace trigger_sources_concurrency_test
