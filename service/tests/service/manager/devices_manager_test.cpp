#include "service/manager/devices_manager.hpp"

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/os.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/port_claims.hpp"
#include "support/log_capture.hpp"
#include "support/test_events.hpp"

namespace korva::service {
namespace {

using devices::device_family;

struct DevicesManager : ::testing::Test {
    boost::asio::io_context io;
    events::event_bus bus;
    test::event_capture events{bus};
    devices_manager m{io, &bus};
    std::uint64_t now = 1'000'000;
    test::log_capture log;

    DevicesManager() { m.set_clock_for_test([this] { return now; }); }
    void drain() { bus.dispatch_all(); }
};

TEST(DevicesManagerArmMaps, MergesTheTwoModelMaps) {
    using status = devices_manager::torvik_detected_status;
    const auto merged = devices_manager::get_detected_torvik3_from_port_states(
        {{"/a", true}, {"/b", false}, {"/c", true}}, {{"/a", true}, {"/c", false}, {"/d", false}});
    const std::map<std::string, status> expected{
        {"/a", {true, 1}}, {"/b", {false, 0}}, {"/c", {true, 0}}};
    EXPECT_EQ(merged, expected);
}

TEST_F(DevicesManager, FlaggingTwiceRemovesOnce) {
    EXPECT_TRUE(m.flag_remove_by_port("/p"));
    EXPECT_FALSE(m.flag_remove_by_port("/p"));
    EXPECT_TRUE(m.removal_pending("/p"));
    m.update({}, {}, {});
    EXPECT_FALSE(m.removal_pending("/p"));
    EXPECT_EQ(log.count("[devices] processing 1 flagged port removal(s): {\"/p\"}"), 1u);
    EXPECT_EQ(log.count("[devices][port /p] remove_by_port() called but no device matched"), 1u);
}

TEST_F(DevicesManager, ReleasingAPortWithoutAWirelessGripFlagsNothing) {
    EXPECT_FALSE(m.release_wireless_sarn_grip_port("/w"));
    EXPECT_FALSE(m.removal_pending("/w"));
    EXPECT_EQ(log.count("releasing wireless sarn_grip"), 0u);
}

TEST_F(DevicesManager, ReleasedReceiverOnAClaimedPortGoesWithoutResetOrCount) {
    port_claims claims;
    claims.ports.insert("/w");
    m.claims = &claims;
    int resets = 0;
    m.usb_reset = [&](const std::string&) {
        ++resets;
        return core::os::usb_reset_done;
    };
    m.adopt_wireless_sarn_grip_for_test(std::make_shared<devices::wireless_sarn_grip>("/w", io));
    EXPECT_TRUE(m.release_wireless_sarn_grip_port("/w"));
    EXPECT_TRUE(m.removal_pending("/w"));
    EXPECT_EQ(log.count("[devices][port /w] releasing wireless sarn_grip for a service operation"), 1u);
    m.update({}, {}, {});
    EXPECT_TRUE(m.wireless_sarn_grips(false).empty());
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(log.count("[devices][port /w] cleared 1 device(s); port claimed, no USB reset"), 1u);
    EXPECT_EQ(log.count("removed from claimed port(/w) while not ready"), 1u);
    EXPECT_EQ(m.silent_port_attempts("/w"), 0u);
    drain();
    EXPECT_EQ(events.count("device-disconnected"), 0u);
}

TEST_F(DevicesManager, EmptyUpdateLogsNothing) {
    log.clear();
    m.update({}, {}, {});
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(DevicesManager, LoopWindowOnTheManagersClock) {
    const struct {
        std::uint64_t third_at;
        bool loop;
    } cases[] = {{60000, true}, {60001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.third_at);
        m.clear_port_block("/p");
        const auto start = now;
        m.disconnection_loop_detection("/p", device_family::sarn_grip, "G1");
        now = start + 30000;
        m.disconnection_loop_detection("/p", device_family::sarn_grip, "G1");
        now = start + c.third_at;
        log.clear();
        m.disconnection_loop_detection("/p", device_family::sarn_grip, "G1");
        EXPECT_EQ(log.count("Detected device connection loop on port(/p) [sarn_grip] (3 "
                            "disconnects in 60000 ms). "),
                  c.loop ? 1u : 0u);
        now += 100000;
    }
    drain();
    ASSERT_EQ(events.count("device-connection-loop"), 1u);
    EXPECT_NE(events.seen().back().envelope.find(
                  R"("data":{"port":"/p","attempts":3,"window_ms":60000,"device_family":"sarn_grip","device_id":"G1"})"),
              std::string::npos)
        << events.seen().back().envelope;
}

TEST_F(DevicesManager, ClaimedPortsAreNotCounted) {
    port_claims claims;
    claims.ports.insert("/p");
    m.claims = &claims;
    for (int i = 0; i < 3; ++i) m.disconnection_loop_detection("/p", device_family::torvik, "A");
    drain();
    EXPECT_EQ(events.count("device-connection-loop"), 0u);
    EXPECT_EQ(log.count("[devices][port /p] disconnect on a claimed port: not counted"), 3u);
}

TEST_F(DevicesManager, SilentFailuresWithoutAnEntryReportNothing) {
    const auto r = m.note_silent_port_failure("/w");
    EXPECT_FALSE(r.first_warning);
    EXPECT_EQ(r.attempts, 0u);
    EXPECT_EQ(m.silent_port_attempts("/w"), 0u);
}

TEST_F(DevicesManager, SilentFailuresWarnAtTheThirdThenOncePerMinute) {
    m.silent_ports["/w"];
    const bool first[] = {false, false, true, false};
    for (std::uint32_t i = 0; i < 4; ++i) {
        const auto r = m.note_silent_port_failure("/w");
        EXPECT_EQ(r.first_warning, first[i]) << i;
        EXPECT_EQ(r.attempts, i + 1);
        EXPECT_FALSE(r.repeat_warning);
        now += 1000;
    }
    now += 60000;
    const auto r = m.note_silent_port_failure("/w");
    EXPECT_TRUE(r.repeat_warning);
    EXPECT_EQ(r.suppressed, 1u);
}

TEST_F(DevicesManager, SerialOffWithNoDevicesStopsNothing) {
    m.set_serial_enable(false);
    EXPECT_EQ(log.count("[devices] serial disabled: stopping 0 torvik3, 0 sarn_grip, 0 wireless_sarn_grip"),
              1u);
}

}  // namespace
}  // namespace korva::service

namespace korva::service {
namespace {

using devices::device_type;
using devices::parse_selector;
using devices::torvik_handedness;

selection_view arm(std::string id, device_type t = device_type::torvik3,
                   torvik_handedness h = torvik_handedness::right) {
    return {std::move(id), t, device_family::torvik, h};
}
selection_view wired(std::string id) {
    return {std::move(id), device_type::sarn_grip, device_family::sarn_grip, {}};
}
selection_view wireless(std::string id, device_type t = device_type::wireless_sarn_grip) {
    return {std::move(id), t, device_family::sarn_grip, {}};
}

struct match_case {
    const char* selector;
    selection_view device;
    bool matches;
};

class SelectorMatches : public ::testing::TestWithParam<match_case> {};

TEST_P(SelectorMatches, AsTheSelectorNamesTheDevice) {
    const auto& c = GetParam();
    const auto s = parse_selector(c.selector);
    ASSERT_TRUE(s.error.empty()) << s.error;
    EXPECT_EQ(selector_matches(s, c.device), c.matches)
        << c.selector << " on " << c.device.id << " (" << to_string(c.device.type) << ")";
}

INSTANTIATE_TEST_SUITE_P(
    DevicesManager, SelectorMatches,
    ::testing::Values(
        // Everything, whatever the type or classes.
        match_case{"*", arm("A", device_type::pellan), true},
        match_case{"all", wireless("W", device_type::custom_sarn_grip), true},
        // A type without an id: that type only; the family wildcard: all models.
        match_case{"torvik3", arm("A"), true},
        match_case{"torvik3", arm("A", device_type::torvik3x), false},
        match_case{"torvik3", arm("A", device_type::pellan), false},
        match_case{"*torvik", arm("A", device_type::pellan), true},
        match_case{"*torvik", wired("A"), false},
        match_case{"sarn_grip", wired("G"), true},
        match_case{"sarn_grip", wireless("G"), false},
        match_case{"*sarn_grip", wired("G"), true},
        match_case{"*sarn_grip", wireless("G"), true},
        // An id: exact bytes; arm models interchangeable.
        match_case{"torvik3#1A2B", arm("1A2B", device_type::torvik3x), true},
        match_case{"torvik3#1A2B", arm("1a2b"), false},
        match_case{"torvik3#1A2", arm("1A2B"), false},
        // An id with a type of another kind names nothing.
        match_case{"sarn_grip#5", wireless("5"), false},
        match_case{"sarn_grip#5", wired("5"), true},
        match_case{"wireless_sarn_grip#5", wired("5"), false},
        match_case{"wireless_sarn_grip#5", wireless("5", device_type::custom_sarn_grip), true},
        match_case{"torvik3#5", wired("5"), false},
        match_case{"sarn_grip#5", arm("5"), false},
        // The hub's form: the family and the id.
        match_case{"*sarn_grip#5", wireless("5"), true},
        match_case{"*sarn_grip#5", wired("5"), true},
        match_case{"*sarn_grip#5", arm("5"), false},
        match_case{"*torvik#5", arm("5", device_type::pellan), true},
        // Classes.
        match_case{"torvik3:left", arm("A", device_type::torvik3, torvik_handedness::left), true},
        match_case{"torvik3:left", arm("A"), false},
        match_case{"*torvik:right", arm("A", device_type::torvik3x), true},
        match_case{"*sarn_grip:wireless", wireless("W"), true},
        match_case{"*sarn_grip:wireless", wireless("W", device_type::custom_sarn_grip), false},
        match_case{"*sarn_grip:wireless", wired("G"), false},
        match_case{"*sarn_grip:custom", wireless("W", device_type::custom_sarn_grip), true},
        match_case{"*sarn_grip:custom", wired("G"), false}));

TEST(DevicesManagerSelection, ConnectedWarnsOncePerDeviceThatReachesIt) {
    test::log_capture log;
    const auto s = parse_selector("*sarn_grip:connected");
    ASSERT_TRUE(s.error.empty());
    EXPECT_FALSE(selector_matches(s, wired("G")));
    EXPECT_FALSE(selector_matches(s, wireless("W")));
    EXPECT_FALSE(selector_matches(s, arm("A")));  // rejected by family first
    EXPECT_EQ(log.count("`:connected` meta class is not supported yet"), 2u);
}

TEST_F(DevicesManager, WithNoDevicesEveryQueryIsEmpty) {
    const auto snapshot = m.get_ready_devices_snapshot(false);
    EXPECT_TRUE(snapshot.torvik3_states.empty());
    EXPECT_TRUE(snapshot.sarn_grip_states.empty());
    EXPECT_TRUE(snapshot.wireless_sarn_grip_states.empty());
    for (const bool ready_only : {false, true}) {
        EXPECT_TRUE(m.torvik3_ids(ready_only).empty());
        EXPECT_TRUE(m.sarn_grip_ids(ready_only).empty());
        EXPECT_TRUE(m.wireless_sarn_grip_ids(ready_only).empty());
        EXPECT_TRUE(m.torvik3s(ready_only).empty());
        EXPECT_TRUE(m.sarn_grips(ready_only).empty());
        EXPECT_TRUE(m.wireless_sarn_grips(ready_only).empty());
    }
    for (const char* text : {"*", "all", "torvik3", "*sarn_grip#1", "bogus", ""}) {
        const auto s = parse_selector(text);
        EXPECT_TRUE(m.select_devices<devices::torvik3>(s).empty()) << text;
        EXPECT_TRUE(m.select_devices<devices::sarn_grip>(s).empty()) << text;
        EXPECT_TRUE(m.select_devices<devices::wireless_sarn_grip>(s).empty()) << text;
    }
}

}  // namespace
}  // namespace korva::service
