#include "service/manager/devices_manager.hpp"

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/os.hpp"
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
