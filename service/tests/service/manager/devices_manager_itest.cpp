// The device manager's update cycle and read side over real grips on ptys:
// injected clock, real bus, USB reset replaced. Then with detection beside it
// and arms too, stepped as the engine steps them.
#include "service/manager/devices_manager.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/os.hpp"
#include "core/settings.hpp"
#include "devices/sarn_grip.hpp"
#include "devices/torvik3.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/detection_manager.hpp"
#include "service/manager/port_claims.hpp"
#include "sim/replug_port.hpp"
#include "sim/sarn_grip.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/patient_timeouts.hpp"
#include "support/setting_reset.hpp"
#include "support/sim_arm.hpp"
#include "support/test_events.hpp"
#include "support/torvik3_arm.hpp"
#include "support/wait.hpp"

namespace korva::service {
namespace {

using namespace std::chrono_literals;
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

// A snapshot refilled in place says what a fresh one says while arms come,
// go and share an id, and keeps nothing of a device no longer ready.
TEST_F(DevicesManagerOnPtys, ARefilledSnapshotFollowsTheArmsAsAFreshOneDoes) {
    const auto arm_with_id = [](std::uint16_t id) {
        auto rig = std::make_unique<test::simulated_arm_rig>();
        sim::torvik3::info info;
        info.id = id;
        info.model = 5;
        info.fw_major = 7;
        info.fw_minor = 12;
        rig->arm.set_info(info);
        return rig;
    };
    auto a = arm_with_id(0x1A2B), b = arm_with_id(0x3C4D), twin = arm_with_id(0x3C4D);
    for (auto* rig : {a.get(), b.get(), twin.get()}) ASSERT_TRUE(rig->make_ready());

    devices::devices_snapshot kept;
    kept.torvik3_states["DEAD"].port = "/dev/gone";
    const auto ports = [&] {
        m.get_ready_devices_snapshot(false, kept);
        const auto fresh = m.get_ready_devices_snapshot(false);
        std::map<std::string, std::string> refilled, expected;
        for (const auto& [id, state] : kept.torvik3_states) refilled[id] = state.port;
        for (const auto& [id, state] : fresh.torvik3_states) expected[id] = state.port;
        EXPECT_EQ(refilled, expected);
        return refilled;
    };
    using ports_t = std::map<std::string, std::string>;
    EXPECT_EQ(ports(), ports_t{});
    m.adopt_torvik3_for_test(a->device);
    EXPECT_EQ(ports(), (ports_t{{"1A2B", a->arm.path()}}));
    m.adopt_torvik3_for_test(b->device);
    m.adopt_torvik3_for_test(twin->device);  // the first arm of an id wins
    EXPECT_EQ(ports(), (ports_t{{"1A2B", a->arm.path()}, {"3C4D", b->arm.path()}}));
    m.drop_port_for_test(b->arm.path());
    EXPECT_EQ(ports(), (ports_t{{"1A2B", a->arm.path()}, {"3C4D", twin->arm.path()}}));
    m.drop_port_for_test(a->arm.path());
    m.drop_port_for_test(twin->arm.path());
    EXPECT_EQ(ports(), ports_t{});
}

// Detection beside the manager, stepped as the engine's detection job steps
// them and tied by the engine's hooks; arms with their clock under the test's
// control and their timers at test speed.
class DetectionWithDevicesOnPtys : public DevicesManagerOnPtys {
protected:
    DetectionWithDevicesOnPtys() {
        devices::torvik3_timing timing;
        timing.steady = [this] { return arm_clock.now(); };
        timing.keep_alive_ms = 20;
        timing.motion_state_poll_ms = 20;
        // Patient: a loaded machine must not turn a slow reply into a stop.
        timing.reply_timeout_ms = 10000;
        devices_manager::set_torvik3_timing_for_test(timing);
        set("devices/detection/port_name_substring_filter", R"(["__none__"])");
        set("devices/detection/max_retries", "1");
        // Every port probed here answers: none waits out the time-out.
        set("devices/detection/handshake_timeout_s", "15");
        detection.claims = &claims;
        m.claims = &claims;
        detection.port_in_use = [this](const std::string& port) { return m.holds_port(port); };
        m.on_port_cleared = [this](const std::string& port) { detection.reset_port(port); };
    }
    ~DetectionWithDevicesOnPtys() override {
        m.set_serial_enable(false);
        m.on_port_cleared = nullptr;
        m.claims = nullptr;
        devices_manager::set_torvik3_timing_for_test(std::nullopt);
    }

    static void set(const char* key, const std::string& json) {
        ASSERT_TRUE(core::settings::apply_json(key, json)) << key;
    }
    static std::string json_list(const std::vector<std::string>& paths) {
        std::string out;
        for (const auto& p : paths) out += (out.empty() ? "\"" : ",\"") + p + "\"";
        return "[" + out + "]";
    }
    static void extra(const std::vector<std::string>& paths) {
        set("devices/detection/additional_ports", json_list(paths));
    }
    void step() {
        detection.update();
        m.update(devices_manager::get_detected_torvik3_from_port_states(detection.ports_torvik3,
                                                                        detection.ports_torvik3x),
                 detection.ports_sarn_grip, detection.ports_wireless_sarn_grip);
        now += 500;
    }
    template <class Condition>
    bool step_until(Condition done) {
        return eventually(
            [&] {
                step();
                return done();
            },
            60s);
    }
    std::shared_ptr<devices::torvik3> arm_on(const std::string& port) {
        for (auto& d : m.torvik3s(false))
            if (d->port_name() == port) return d;
        return nullptr;
    }
    // The device events so far, as "<name> <family> <id>".
    std::vector<std::string> device_events() {
        bus.dispatch_all();
        std::vector<std::string> out;
        for (const auto& e : events.seen())
            if (e.name.starts_with("device-"))
                out.push_back(e.name + " " + member(e.envelope, "device_family") + " " +
                              member(e.envelope, "device_id"));
        return out;
    }
    static std::string member(const std::string& json, const std::string& key) {
        const auto at = json.find("\"" + key + "\":\"");
        if (at == std::string::npos) return "?";
        const auto from = at + key.size() + 4;
        return json.substr(from, json.find('"', from) - from);
    }
    // Steps until the arm on the port is ready and its ready edge published:
    // its clock is moved past the wake-up delay once it has answered the wake-up.
    bool until_arm_ready(const std::string& port) {
        const auto answered = [&] {
            const auto d = arm_on(port);
            return d && d->get_state(false).info_received;
        };
        if (!step_until(answered)) return false;
        arm_clock.advance(std::chrono::milliseconds(devices::torvik3::k_wakeup_delay_ms));
        const auto before = log.count("ready edge detected -> device_connected_event enqueued");
        return step_until([&] {
            return log.count("ready edge detected -> device_connected_event enqueued") > before;
        });
    }
    std::size_t first_contacts(const std::string& port) const {
        return log.count("[detector][port " + port + "] first-contact attempt: starting wired detector");
    }

    test::setting_reset settings{{"devices/detection/port_name_substring_filter",
                                  "devices/detection/max_retries",
                                  "devices/detection/handshake_timeout_s",
                                  "devices/detection/additional_ports",
                                  "devices/detection/excluded_ports"}};
    test::manual_steady_clock arm_clock;
    port_claims claims;
    detection_manager detection{io.context(), "/dev", [this] { return now.load(); }};
};

TEST_F(DetectionWithDevicesOnPtys, SerialOffReportsTheArmUnderItsId) {
    test::torvik3_with_firmware arm{7, 12};
    extra({arm.path(), a.path()});
    ASSERT_TRUE(until_arm_ready(arm.path()));
    ASSERT_TRUE(step_until([&] { return device_events().size() == 2; }));
    detection.set_serial_enable(false);
    m.set_serial_enable(false);
    const auto seen = device_events();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2], "device-disconnected torvik 0A3F");
    EXPECT_EQ(seen[3], "device-disconnected sarn_grip 101");
    EXPECT_EQ(log.count("[torvik3 #0A3F] disconnected from port(" + arm.path() +
                        ") while ready -> device_disconnected_event"),
              1u);
}

// An arm unplugged and a wired grip plugged in behind the same path within
// one detection period: detection never sees the path go.
TEST_F(DetectionWithDevicesOnPtys, ArmSwappedForAGripOnTheSamePathBringsUpTheGrip) {
    test::torvik3_with_firmware arm{7, 12};
    sim::replug_port link(arm.path());
    extra({link.path()});
    ASSERT_TRUE(until_arm_ready(link.path()));
    link.point_at(a.path());
    arm.device().hang_up();
    ASSERT_TRUE(eventually([&] { return m.removal_pending(link.path()); }));
    ASSERT_TRUE(step_until([&] { return device_events().size() >= 3; }));
    EXPECT_EQ(device_events(),
              (std::vector<std::string>{"device-connected torvik 0A3F",
                                        "device-disconnected torvik 0A3F",
                                        "device-connected sarn_grip 101"}));
    EXPECT_EQ(log.count("creating torvik3 controller"), 1u);
    EXPECT_EQ(first_contacts(link.path()), 2u);
    EXPECT_EQ(m.sarn_grips(true).at(0)->port_name(), link.path());
}

// A receiver that answers detection but not the controller opened on it:
// each failure sends the port back to detection, and the failures still add
// up to the warning.
TEST_F(DetectionWithDevicesOnPtys, SilentReceiverIsCountedAcrossItsReclassifications) {
    // Its controllers must time out: the receiver keeps its own time-out.
    devices_manager::set_grip_reply_timeouts_for_test(
        devices_manager::grip_reply_timeouts{test::k_patient_reply_timeout_ms, 0});
    sim::wireless_transceiver receiver;
    receiver.answer_wakeup(true);
    receiver.lose_transceiver_info_replies(1000);
    const auto port = receiver.path();
    extra({port});
    ASSERT_TRUE(step_until([&] {
        return log.count("wireless receiver not responding after 3 attempts") == 1;
    })) << log.count("while not ready: failed attempt");
    for (const char* attempt : {"1", "2", "3"})
        EXPECT_EQ(log.count("removed from port(" + port + ") while not ready: failed attempt " +
                            attempt + ","),
                  1u)
            << attempt;
    EXPECT_GE(first_contacts(port), 3u);
    EXPECT_EQ(device_events(), std::vector<std::string>{"device-connection-loop sarn_grip "});
}

// How a running arm's port leaves the candidates for a while and comes back.
enum class relisting { additional_ports, excluded_ports, claim };

class RelistingARunningArm : public DetectionWithDevicesOnPtys,
                             public ::testing::WithParamInterface<relisting> {
protected:
    void list(const std::string& port, bool listed) {
        switch (GetParam()) {
            case relisting::additional_ports:
                extra(listed ? std::vector<std::string>{port} : std::vector<std::string>{});
                return;
            case relisting::excluded_ports:
                set("devices/detection/excluded_ports", json_list(listed ? std::vector<std::string>{}
                                                                         : std::vector{port}));
                return;
            case relisting::claim: {
                std::lock_guard lock(claims.mutex);
                if (listed)
                    claims.ports.erase(port);
                else
                    claims.ports.insert(port);
                return;
            }
        }
    }
};

TEST_P(RelistingARunningArm, NeitherProbesItsPortNorDropsIt) {
    test::torvik3_with_firmware arm{7, 12};
    const auto port = arm.path();
    extra({port});
    ASSERT_TRUE(until_arm_ready(port));
    const auto running = arm_on(port);
    list(port, false);
    for (int i = 0; i < 3; ++i) step();
    ASSERT_EQ(log.count("[detection][port " + port +
                        "] port disappeared: marking all classifications false"),
              1u);
    list(port, true);
    for (int i = 0; i < 3; ++i) step();
    ASSERT_EQ(log.count("[detection][port " + port + "] port re-appeared after being unseen"), 1u);
    EXPECT_EQ(first_contacts(port), 1u);
    const auto polls = arm.received(174);
    EXPECT_TRUE(step_until([&] { return arm.received(174) >= polls + 10; }));
    EXPECT_EQ(arm_on(port), running);
    EXPECT_TRUE(running->is_ready());
    EXPECT_EQ(device_events(), std::vector<std::string>{"device-connected torvik 0A3F"});
}

INSTANTIATE_TEST_SUITE_P(, RelistingARunningArm,
                         ::testing::Values(relisting::additional_ports, relisting::excluded_ports,
                                           relisting::claim),
                         [](const ::testing::TestParamInfo<relisting>& info) {
                             switch (info.param) {
                                 case relisting::additional_ports: return "AdditionalPorts";
                                 case relisting::excluded_ports: return "ExcludedPorts";
                                 case relisting::claim: return "ClaimThenRelease";
                             }
                             return "";
                         });

}  // namespace
}  // namespace korva::service
