// What the events client shares with other threads: the pairing store with
// the web UI's commands, the activity log with its two commands, and the
// navigation-owner table with the mount bake.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "features/navigation_owners.hpp"
#include "service/activity.hpp"
#include "service/service_pairing.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "support/stub_service.hpp"

namespace {

namespace sp = device_manager::service::service_pairing;
namespace aq = device_manager::service::activity_queue;
namespace no = device_manager::features::navigation_owners;
using Json = device_manager::ordered_json;

TEST(EventsShared, ConcurrentPairingChangesAreAllKept) {
    hub_test::LogFile log;
    hub_test::StubService stub;
    sp::register_pairing_commands(stub.commands, stub.rig.app);
    // Each command reads, changes and writes the store: none may lose another's arm.
    std::vector<std::future<device_manager::framework::Answer>> calls;
    for (int i = 0; i < 16; ++i)
        calls.push_back(std::async(std::launch::async, [&stub, i] {
            return stub.invoke("set_device_pairing",
                               {{"baseId", "A" + std::to_string(i)}, {"gripId", "G" + std::to_string(i)}});
        }));
    for (auto& c : calls) ASSERT_TRUE(c.get());
    EXPECT_EQ(sp::load_pairings(stub.rig.app).size(), 16u);
}

TEST(EventsShared, TheActivityLogUnderPushesReadsAndClears) {
    aq::ActivityQueue q;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const auto all = aq::get_activity_events(q);
            EXPECT_LE(all.size(), aq::capacity);
            if (all.size() % 7 == 0) aq::clear_activity_events(q);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&q] {
            for (int i = 0; i < 2000; ++i) q.push(aq::RawEvent::from_frame(Json{{"name", "e"}}));
        });
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_LE(q.snapshot().size(), aq::capacity);
}

TEST(EventsShared, TheOwnerTableUnderEventsAndLookups) {
    no::reset_for_test();
    std::thread events([] {
        for (int i = 0; i < 5000; ++i) {
            no::observe_event(Json{{"name", "navigation-started"}, {"data", {{"session_id", i % 10}, {"device_id", "ab12"}}}});
            if (i % 3 == 0) no::observe_event(Json{{"name", "session-stopped"}, {"data", {{"session_id", i % 10}}}});
        }
    });
    for (int i = 0; i < 5000; ++i) (void)no::owns(std::to_string(i % 10), "AB12");
    events.join();
    no::observe_event(Json{{"name", "navigation-started"}, {"data", {{"session_id", 3}, {"device_id", "ab12"}}}});
    EXPECT_TRUE(no::owns("3", "ab12"));
    no::reset_for_test();
}

}  // namespace
