// The device manager's update cycle and read side over real grips on ptys:
// injected clock, real bus, USB reset replaced.
#include "service/manager/devices_manager.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/os.hpp"
#include "devices/sarn_grip.hpp"
#include "service/events/event_system.hpp"
#include "sim/replug_port.hpp"
#include "sim/sarn_grip.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/patient_timeouts.hpp"
#include "support/test_events.hpp"
#include "support/wait.hpp"

namespace korva::service {
namespace {

using devices::parse_selector;
using devices::sarn_grip;
using test::eventually;

sim::sarn_grip::status with_id(std::uint16_t id) {
    sim::sarn_grip::status s;
    s.id = id;
    return s;
}

// Grips that answer never time out; a test of a silent grip times it out
// through the grip's own seam.
struct patient_grips {
    patient_grips() {
        constexpr auto ms = test::k_patient_reply_timeout_ms;
        devices_manager::set_grip_reply_timeouts_for_test(
            devices_manager::grip_reply_timeouts{ms, ms});
    }
    ~patient_grips() { devices_manager::set_grip_reply_timeouts_for_test(std::nullopt); }
};

class DevicesManagerOnPtys : public ::testing::Test {
protected:
    DevicesManagerOnPtys() {
        m.set_clock_for_test([this] { return now.load(); });
        m.usb_reset = [this](const std::string& port) {
            resets.push_back(port);
            return core::os::usb_reset_done;
        };
        a.set_status(with_id(101));
        b.set_status(with_id(102));
    }
    ~DevicesManagerOnPtys() override { m.set_serial_enable(false); }

    std::map<std::string, bool> both() const { return {{a.path(), true}, {b.path(), true}}; }
    void update(const std::map<std::string, bool>& grips) { m.update({}, grips, {}); }
    // Cycles until the grips on `ports` are ready and their edges published.
    void until_ready(const std::map<std::string, bool>& grips, std::size_t ready) {
        ASSERT_TRUE(eventually([&] {
            update(grips);
            return m.sarn_grip_ids(true).size() == ready;
        }));
        update(grips);
    }
    std::vector<std::string> ids_of(const std::vector<std::shared_ptr<sarn_grip>>& list) {
        std::vector<std::string> ids;
        for (const auto& d : list) ids.push_back(d->device_id());
        return ids;
    }
    // The ready grip on `grip`'s port falls silent and times out at once.
    void fall_silent(sim::sarn_grip& grip) {
        for (const auto& d : m.sarn_grips(false))
            if (d->port_name() == grip.path()) d->set_reply_timeout(k_short_ms);
        grip.stay_silent();
    }
    std::vector<std::string> names() {
        bus.dispatch_all();
        std::vector<std::string> out;
        for (const auto& e : events.seen()) out.push_back(e.name);
        return out;
    }

    static constexpr std::int64_t k_short_ms = 20;
    patient_grips patience;
    test::log_capture log;
    test::io_thread io;
    events::event_bus bus;
    test::event_capture events{bus};
    std::atomic<std::uint64_t> now{1'000'000};
    std::vector<std::string> resets;
    sim::sarn_grip a, b;
    devices_manager m{io.context(), &bus};
};

TEST_F(DevicesManagerOnPtys, ReadySideListsSnapshotAndSelection) {
    b.stay_silent();
    update(both());
    EXPECT_EQ(log.count("creating wired sarn_grip controller"), 2u);
    EXPECT_EQ(log.count("starting newly available wired sarn_grip"), 2u);
    until_ready(both(), 1);

    // The silent grip: listed, selectable, but neither ready nor in the snapshot.
    // Grips are listed in the order of their ports' names, which the pty
    // numbers decide ("/dev/pts/11" before "/dev/pts/6").
    const bool a_first = a.path() < b.path();
    const auto in_order = [&](std::vector<std::string> ids) {
        if (!a_first) std::reverse(ids.begin(), ids.end());
        return ids;
    };
    const std::string first = a_first ? "101" : "invalid_id";
    const std::string second = a_first ? "invalid_id" : "101";
    const auto all = m.sarn_grips(false);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->port_name(), a_first ? a.path() : b.path());
    EXPECT_EQ(m.sarn_grip_ids(false), in_order({"101", "invalid_id"}));
    EXPECT_EQ(m.sarn_grip_ids(true), (std::vector<std::string>{"101"}));
    EXPECT_EQ(m.sarn_grips(true).size(), 1u);
    const auto snapshot = m.get_ready_devices_snapshot(true);
    ASSERT_EQ(snapshot.sarn_grip_states.size(), 1u);
    EXPECT_EQ(snapshot.sarn_grip_states.begin()->first, "101");
    EXPECT_TRUE(snapshot.torvik3_states.empty());
    EXPECT_TRUE(snapshot.wireless_sarn_grip_states.empty());
    EXPECT_TRUE(m.wireless_sarn_grips(false).empty());

    const struct {
        const char* selector;
        std::vector<std::string> ids;
    } cases[] = {
        {"*", in_order({"101", "invalid_id"})},
        {"sarn_grip", in_order({"101", "invalid_id"})},
        {"*sarn_grip:0", {first}},
        {"*sarn_grip:1", {second}},
        {"*sarn_grip:2", {}},
        {"sarn_grip#invalid_id", {"invalid_id"}},
        {"*sarn_grip#101", {"101"}},
        {"wireless_sarn_grip#101", {}},
        {"*sarn_grip:wireless", {}},
        {"torvik3", {}},
        {"nonsense", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids_of(m.select_devices<sarn_grip>(parse_selector(c.selector))), c.ids)
            << c.selector;
    EXPECT_TRUE(m.select_devices<devices::torvik3>(parse_selector("*")).empty());
}

TEST_F(DevicesManagerOnPtys, ReadyEdgePublishesOnceWithTheGoldenEnvelope) {
    until_ready({{a.path(), true}}, 1);
    update({{a.path(), true}});
    EXPECT_EQ(names(), (std::vector<std::string>{"device-connected"}));
    EXPECT_EQ(events.seen()[0].envelope,
              R"({"name":"device-connected","category":"device","level":"notice","data":)"
              R"({"device_family":"sarn_grip","device_id":"101"},"message":""})");
    EXPECT_EQ(log.count("[sarn_grip #101] ready edge on port(" + a.path() +
                        ") -> device_connected_event enqueued"),
              1u);
    // The grip's indented wire record, not an empty object.
    EXPECT_EQ(log.count("[sarn_grip #101] state snapshot on ready: {\n   \"device_id\": \"101\","), 1u);
}

TEST_F(DevicesManagerOnPtys, SilentGripThreeTimesIsALoopAndDisconnectComesFirst) {
    const std::map<std::string, bool> grips{{a.path(), true}};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        until_ready(grips, 1);
        fall_silent(a);
        // The grip times out, stops and flags its port; the next cycle removes it.
        ASSERT_TRUE(eventually([&] { return m.removal_pending(a.path()); }));
        a.answer_normally();
        now += 1000;
        update(grips);
        EXPECT_EQ(log.count("[sarn_grip #101] disconnected from port(" + a.path() +
                            ") while ready -> device_disconnected_event"),
                  static_cast<std::size_t>(round + 1));
    }
    EXPECT_EQ(resets.size(), 3u);
    EXPECT_EQ(log.count("Detected device connection loop on port(" + a.path() +
                        ") [sarn_grip] (3 disconnects in 60000 ms). "),
              1u);
    const auto seen = names();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "device-disconnected");
    EXPECT_EQ(seen.back(), "device-connection-loop");
    const auto all = events.seen();
    EXPECT_EQ(all[all.size() - 2].envelope,
              R"({"name":"device-disconnected","category":"device","level":"notice","data":)"
              R"({"device_family":"sarn_grip","device_id":"101"},"message":""})");
    EXPECT_EQ(all.back().envelope,
              R"({"name":"device-connection-loop","category":"device","level":"warning","data":)"
              R"({"port":")" + a.path() +
                  R"(","attempts":3,"window_ms":60000,"device_family":"sarn_grip","device_id":"101"},"message":""})");
}

// A time-out reports the stop twice, and the second report can come after the
// manager has put a new grip on the port: that grip stays.
TEST_F(DevicesManagerOnPtys, ALateStopReportKeepsTheSuccessorOnThePort) {
    const std::map<std::string, bool> grips{{a.path(), true}};
    until_ready(grips, 1);
    const auto old = m.sarn_grips(true).at(0);
    fall_silent(a);
    ASSERT_TRUE(eventually([&] { return m.removal_pending(a.path()); }));
    a.answer_normally();
    now += 1000;
    until_ready(grips, 1);
    ASSERT_NE(m.sarn_grips(true).at(0), old);

    old->on_timeout();
    ASSERT_TRUE(m.removal_pending(a.path()));
    update(grips);
    // The time-out's own second report may have been kept off already.
    EXPECT_GE(log.count("[devices][port " + a.path() +
                        "] stop report of a device already replaced: port kept"),
              1u);
    EXPECT_EQ(m.sarn_grip_ids(true).size(), 1u);
    EXPECT_EQ(log.count("[sarn_grip #101] disconnected from port(" + a.path() +
                        ") while ready -> device_disconnected_event"),
              1u);
    EXPECT_EQ(resets.size(), 1u);
}

TEST_F(DevicesManagerOnPtys, DeviceThatNeverGotReadyIsNotReset) {
    b.stay_silent();
    const std::map<std::string, bool> grips{{b.path(), true}};
    update(grips);
    fall_silent(b);
    ASSERT_TRUE(eventually([&] { return m.removal_pending(b.path()); }));
    update(grips);
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(log.count("[devices][port " + b.path() +
                        "] cleared 1 device(s); none was ready, no USB reset"),
              1u);
    EXPECT_EQ(log.count("removed from port(" + b.path() +
                        ") while NOT ready - no disconnected event emitted"),
              1u);
    EXPECT_TRUE(names().empty());
}

TEST_F(DevicesManagerOnPtys, SerialOffReportsEachReadyDeviceGone) {
    b.stay_silent();
    update(both());
    until_ready(both(), 1);
    names();
    m.set_serial_enable(false);
    EXPECT_EQ(m.device_count(), 0u);
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(log.count("[sarn_grip #101] disconnected from port(" + a.path() +
                        ") while ready -> device_disconnected_event"),
              1u);
    const auto seen = names();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "device-disconnected"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "device-connection-loop"), 0);
}

TEST_F(DevicesManagerOnPtys, ReplugOnTheSamePathConnectsAgain) {
    auto first = std::make_unique<sim::sarn_grip>();
    first->set_status(with_id(7));
    sim::replug_port link(first->path());
    const std::map<std::string, bool> grips{{link.path(), true}};
    until_ready(grips, 1);
    first->device().hang_up();
    ASSERT_TRUE(eventually([&] { return m.removal_pending(link.path()); }));
    auto second = std::make_unique<sim::sarn_grip>();
    second->set_status(with_id(7));
    link.point_at(second->path());
    first.reset();
    until_ready(grips, 1);
    const auto seen = names();
    EXPECT_EQ(seen, (std::vector<std::string>{"device-connected", "device-disconnected",
                                              "device-connected"}));
    EXPECT_EQ(m.sarn_grips(true).at(0)->port_name(), link.path());
    EXPECT_EQ(log.count("[devices][port " + link.path() + "] sarn_grip lost ready (was ready=true, "
                        "now ready=false)"),
              1u);
}

}  // namespace
}  // namespace korva::service
