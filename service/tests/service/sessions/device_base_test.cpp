#include "service/sessions/device_base.hpp"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "service/events/device_events.hpp"
#include "support/log_capture.hpp"
#include "support/test_events.hpp"

namespace korva::service::sessions {
namespace {

using devices::device_family;
using protocol::capability;

std::atomic<std::uint64_t> g_now{0};
std::uint64_t fake_now() noexcept { return g_now.load(); }

class DeviceReportGates : public ::testing::Test {
protected:
    DeviceReportGates() {
        g_now = 0;
        events::set_gate_clock(&fake_now);
        reset_protocol_unsupported_gates();
    }
    ~DeviceReportGates() override {
        events::set_gate_clock(nullptr);
        reset_protocol_unsupported_gates();
    }
    std::size_t drained(const char* name) {
        bus.dispatch_all();
        return seen.count(name);
    }

    events::event_bus bus;
    test::event_capture seen{bus};
};

TEST_F(DeviceReportGates, GateAtClockZeroStillCloses) {
    events::event_gate gate(3000);
    EXPECT_TRUE(gate.pass(0));
    EXPECT_FALSE(gate.pass(0));
    EXPECT_FALSE(gate.pass(2999));
    EXPECT_TRUE(gate.pass(3000));
    // A clock that went back reads as a long gap: the report goes out.
    EXPECT_TRUE(gate.pass(10));
}

TEST_F(DeviceReportGates, DeviceBusyOncePerArmPer3000Ms) {
    events::event_gate busy(k_device_busy_period_ms);
    struct attempt {
        std::uint64_t at_ms;
        std::uint32_t by;
        std::size_t published;  // total after the attempt
    };
    const attempt attempts[] = {{0, 2, 1}, {2999, 3, 1}, {3000, 2, 2}, {5999, 2, 2}, {6000, 3, 3}};
    for (const auto& a : attempts) {
        g_now = a.at_ms;
        send_device_busy_event(bus, busy, devices::device_type::torvik3, "1234", 1, a.by);
        EXPECT_EQ(drained("device-busy"), a.published) << a.at_ms;
    }
    EXPECT_EQ(seen.seen().front().envelope,
              R"({"name":"device-busy","category":"session","level":"warning",)"
              R"("data":{"device_id":"1234","locked_by":1,"attempted_by":2},)"
              R"x("message":"torvik3 #1234 is busy (locked by session #1)"})x");
}

TEST_F(DeviceReportGates, ProtocolUnsupportedPerFamilyDeviceAndCapability) {
    test::log_capture logs;
    const auto t = device_family::torvik;
    struct report {
        std::uint64_t at_ms;
        std::string device;
        capability cap;
        std::size_t published;
    };
    const report reports[] = {
        {0, "1234", capability::damping_channels, 1},
        {9999, "1234", capability::damping_channels, 1},
        {9999, "1234", capability::home_return, 2},  // another capability
        {9999, "99", capability::damping_channels, 3},  // another device
        {10000, "1234", capability::damping_channels, 4},
        {10000, "1234", static_cast<capability>(11), 4},  // unknown: nothing at all
    };
    for (const auto& r : reports) {
        g_now = r.at_ms;
        emit_device_protocol_unsupported(bus, t, r.device, r.cap);
        EXPECT_EQ(drained("device-protocol-unsupported"), r.published) << r.at_ms << " " << r.device;
    }
    const std::string envelope =
        R"({"name":"device-protocol-unsupported","category":"device","level":"error",)"
        R"("data":{"device_family":"torvik","device_id":"1234","header_code":45,"sub_code":0,)"
        R"("scope":"header_code"},)"
        R"("message":"[torvik #1234] damping (0x2D haptic channels) not supported by the device )"
        R"(firmware; request rejected"})";
    EXPECT_EQ(seen.seen().front().envelope, envelope);

    const auto records = logs.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].severity, core::log::severity::ERROR);
    EXPECT_EQ(records[0].function, "emit_device_protocol_unsupported");
    EXPECT_EQ(records[0].message,
              "[event:device-protocol-unsupported] [torvik #1234] damping (0x2D haptic channels) not "
              "supported by the device firmware; request rejected");
    EXPECT_EQ(records[1].severity, core::log::severity::DEBUG);
    EXPECT_EQ(records[1].message, "[event:device-protocol-unsupported] " + envelope);
    // Four publications, two lines each; the gated and the unknown ones log nothing.
    EXPECT_EQ(logs.count("[event:device-protocol-unsupported]"), 8u);
}

}  // namespace
}  // namespace korva::service::sessions
