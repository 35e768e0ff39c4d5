#include "core/patterns/observable.hpp"

#include <gtest/gtest.h>

#include "core/patterns/test_listener.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using korva::core::patterns::observable;

using korva::test::payload;
using korva::test::test_listener;

// Counts calls per listener; safe for concurrent calls.
class counter_listener : public test_listener {
public:
    void on_event(int) override { ++calls; }
    void on_payload(const payload&) override {}
    void on_payload(const payload&, const std::string&) override {}
    std::atomic<int> calls{0};
};

TEST(ObservableConcurrency, BroadcastsRacingWithAddAndRemove) {
    observable<test_listener> subject;
    auto steady = std::make_shared<counter_listener>();
    subject.add_listener(steady);
    constexpr int raisers = 4, rounds = 2000;
    std::atomic<bool> stop{false};
    // Transient listeners come and go while the raisers broadcast; every other
    // one expires without being removed.
    std::jthread churn([&] {
        for (bool remove = false; !stop; remove = !remove) {
            auto transient = std::make_shared<counter_listener>();
            subject.add_listener(transient);
            if (remove) subject.remove_listener(transient);
        }
    });
    {
        std::vector<std::jthread> pool;
        for (int i = 0; i < raisers; ++i)
            pool.emplace_back([&] {
                for (int r = 0; r < rounds; ++r) subject.notify_all(&test_listener::on_event, r);
            });
    }
    stop = true;
    EXPECT_EQ(steady->calls, raisers * rounds);
}


}  // namespace
