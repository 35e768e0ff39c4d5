// A session's control-rate gate and unregistered-device classifier on clocks
// the test moves.
#include "service/sessions/control_rate.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/session.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"

namespace korva::service::sessions {
namespace {

std::atomic<std::uint64_t> g_now_ms{0};
std::uint64_t test_now_ms() noexcept { return g_now_ms.load(); }

struct rate_event {
    std::string name;
    std::string message;
    std::string envelope;
    std::uint64_t at_ms;
};

class ControlRateGate : public ::testing::Test {
protected:
    ControlRateGate() {
        // Far from zero: a reading of 0 is a valid reading.
        g_now_ms = 5'000'000;
        events::set_gate_clock(&test_now_ms);
        bus.dispatch_all();
        token = bus.subscribe_any([this](const events::base_event& e) {
            if (e.name().find("control-rate") == std::string_view::npos) return;
            seen.push_back({std::string(e.name()), e.get_message(), e.serialize(), now_ms()});
        });
    }
    ~ControlRateGate() override { events::set_gate_clock(nullptr); }

    static std::uint64_t now_ms() { return g_now_ms.load(); }

    // One gated command `interval_ms` after the previous one; true when refused.
    bool command_after(std::uint64_t interval_ms, const std::string& device = "A1") {
        g_now_ms += interval_ms;
        bool refused;
        {
            std::lock_guard lock(s->mutex());
            refused = s->low_device_rate_gate(device, devices::device_family::torvik);
        }
        bus.dispatch_all();
        return refused;
    }
    // `n` commands at `hz`; the indexes (from 0) of those refused.
    std::vector<int> stream(int n, std::uint64_t hz, const std::string& device = "A1") {
        std::vector<int> refused;
        for (int i = 0; i < n; ++i)
            if (command_after(1000 / hz, device)) refused.push_back(i);
        return refused;
    }

    test::log_capture log;
    test::io_thread io;
    devices_manager devices{io.context()};
    std::shared_ptr<session> s = std::make_shared<session>(7, devices);
    events::event_bus& bus = events::event_bus::instance();
    std::vector<rate_event> seen;
    events::event_subscription_token token;
};

const std::string k_low_message =
    "Low control rate approaching safety limit (400Hz). Please communicate at higher frequency.";
std::string critical_message(int hits) {
    return "Control rate below safety limit (100Hz). Commands will be stopped after " +
           std::to_string(hits) + " slow hits if rate doesn\u2019t recover.";
}
std::string payload(const std::string& device, std::uint32_t hz) {
    return R"("data":{"session_id":"7","profile":"default","device_family":"torvik","device_id":")" +
           device + R"(","frequency":)" + std::to_string(hz) + "}";
}

TEST_F(ControlRateGate, TheFirstCommandOfEachDeviceIsNeverRefused) {
    // Even after a long silence of the session, and on any clock reading.
    g_now_ms = 0;
    EXPECT_FALSE(command_after(0, "A1"));
    g_now_ms += 3'600'000;
    EXPECT_FALSE(command_after(0, "B2"));
    // A's second command measures the hour and is refused; B is unaffected.
    EXPECT_TRUE(command_after(0, "A1"));
    EXPECT_FALSE(command_after(1, "B2"));
}

TEST_F(ControlRateGate, At1000HzNothingHappens) {
    EXPECT_TRUE(stream(3000, 1000).empty());
    EXPECT_TRUE(seen.empty());
}

TEST_F(ControlRateGate, At250HzTheLowEventComesAfterSevenMeasuredCommandsThenOncePerSecond) {
    const auto start = now_ms();
    // 1 unmeasured + 300 measured commands: 1.2 s.
    EXPECT_TRUE(stream(301, 250).empty());
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& e : seen) {
        EXPECT_EQ(e.name, "device-low-control-rate");
        EXPECT_EQ(e.message, k_low_message);
        EXPECT_NE(e.envelope.find(payload("A1", 250)), std::string::npos) << e.envelope;
    }
    // The 7th measured command (the 8th sent), then the first run of 7
    // completed 1000 ms after it.
    EXPECT_EQ(seen[0].at_ms - start, 32);
    EXPECT_EQ(seen[1].at_ms - start, 1040);
    EXPECT_EQ(log.count("[event:device-low-control-rate] " + k_low_message), 2u);
    const auto records = log.records();
    for (const auto& r : records)
        if (r.message.starts_with("[event:device-low-control-rate] L")) {
            EXPECT_EQ(r.severity, core::log::severity::WARNING);
        }
}

TEST_F(ControlRateGate, At100HzTheLowBandNeedsThreeCommands) {
    const auto start = now_ms();
    EXPECT_TRUE(stream(4, 100).empty());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "device-low-control-rate");
    EXPECT_EQ(seen[0].at_ms - start, 40);
    EXPECT_NE(seen[0].envelope.find(payload("A1", 100)), std::string::npos);
}

TEST_F(ControlRateGate, At50HzTheThirdMeasuredCommandIsRefusedUntilOneAtTheMinimumRate) {
    // Index 0 is unmeasured: indexes 1 and 2 pass, 3 on are refused.
    EXPECT_EQ(stream(8, 50), (std::vector<int>{3, 4, 5, 6, 7}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "device-critical-control-rate");
    EXPECT_EQ(seen[0].message, critical_message(3));
    EXPECT_NE(seen[0].envelope.find(payload("A1", 50)), std::string::npos) << seen[0].envelope;
    EXPECT_EQ(log.count("[event:device-critical-control-rate] " + critical_message(3)), 1u);
    for (const auto& r : log.records())
        if (r.message.starts_with("[event:device-critical-control-rate] C")) {
            EXPECT_EQ(r.severity, core::log::severity::ERROR);
        }

    // Still refused a second later, with the event once more.
    EXPECT_EQ(stream(50, 50).size(), 50u);
    EXPECT_EQ(seen.size(), 2u);

    // One command at 500 Hz reopens; slow ones then count from zero again.
    EXPECT_FALSE(command_after(2));
    EXPECT_EQ(stream(3, 50), (std::vector<int>{2}));
    // The minimum rate exactly reopens as well.
    EXPECT_FALSE(command_after(10));
    EXPECT_FALSE(command_after(20));
}

TEST_F(ControlRateGate, ACommandAfterATwoSecondPauseMeasuresZeroAndIsRefused) {
    EXPECT_TRUE(stream(10, 1000).empty());
    EXPECT_TRUE(command_after(2'000));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, critical_message(1));
    EXPECT_NE(seen[0].envelope.find(payload("A1", 0)), std::string::npos);
    // Two more pauses within the next second: refused, no further event.
    EXPECT_FALSE(command_after(1));
    EXPECT_TRUE(command_after(400));
    EXPECT_TRUE(command_after(400));
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(command_after(400));
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ControlRateGate, TwoCommandsOnOneClockReadingCountAsFast) {
    // Two slow hits, then a repeat on the same reading: no hit, never
    // refused, and the slow count starts over.
    EXPECT_TRUE(stream(3, 50).empty());
    EXPECT_FALSE(command_after(0));
    EXPECT_FALSE(command_after(0));
    EXPECT_TRUE(stream(2, 50).empty());
    EXPECT_EQ(stream(1, 50), (std::vector<int>{0}));
}

TEST_F(ControlRateGate, TheThresholdsFollowTheMinimumRateSetting) {
    test::setting_reset reset{{"session/min_simulation_rate_hz"}};
    ASSERT_TRUE(core::settings::apply_json("session/min_simulation_rate_hz", "200"));
    // 125 Hz is critical now, closing after 125 / 200 * 4 + 1 = 3.5, so 4 slow hits.
    EXPECT_EQ(stream(6, 125), (std::vector<int>{4, 5}));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].message,
              "Control rate below safety limit (200Hz). Commands will be stopped after 4 slow "
              "hits if rate doesn\u2019t recover.");
    // The low band ends at 500 Hz.
    EXPECT_FALSE(command_after(2));
    seen.clear();
    EXPECT_TRUE(stream(12, 333).empty());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].message,
              "Low control rate approaching safety limit (500Hz). Please communicate at higher "
              "frequency.");
}

class UnregisteredMisses : public ControlRateGate {
protected:
    unregistered_miss miss(std::uint64_t at_ms, devices::device_type type, const std::string& id,
                           std::uint32_t& count) {
        return s->classify_unregistered_miss_at(at_ms, type, id, count);
    }
};

TEST_F(UnregisteredMisses, FirstThenSuppressedThenAReminderEveryTenSecondsWithTheCount) {
    using devices::device_type;
    using m = unregistered_miss;
    const std::uint64_t t0 = 1'000'000;
    struct step {
        std::uint64_t at;
        device_type type;
        const char* id;
        unregistered_miss result;
        std::uint32_t count;  // the out value when not suppressed
    };
    const step steps[] = {
        {t0, device_type::torvik3, "A", m::first, 0},
        {t0 + 1, device_type::torvik3, "A", m::suppressed, 0},
        // Another id, and the same id under another type: each its own record.
        {t0 + 2, device_type::torvik3, "B", m::first, 0},
        {t0 + 3, device_type::sarn_grip, "A", m::first, 0},
        {t0 + 9'999, device_type::torvik3, "A", m::suppressed, 0},
        {t0 + 10'000, device_type::torvik3, "A", m::reminder, 2},
        {t0 + 10'001, device_type::torvik3, "A", m::suppressed, 0},
        {t0 + 19'999, device_type::torvik3, "A", m::suppressed, 0},
        {t0 + 20'000, device_type::torvik3, "A", m::reminder, 2},
        {t0 + 20'002, device_type::torvik3, "B", m::reminder, 0},
        {t0 + 20'003, device_type::sarn_grip, "A", m::reminder, 0},
        {t0 + 60'000, device_type::torvik3, "A", m::reminder, 0},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(std::to_string(st.at - t0) + " " + st.id);
        std::uint32_t count = 77;
        EXPECT_EQ(miss(st.at, st.type, st.id, count), st.result);
        EXPECT_EQ(count, st.result == m::suppressed ? 77u : st.count);
    }
}

TEST_F(UnregisteredMisses, TheClockFormReadsTheEventsSteadyClock) {
    static std::atomic<std::uint64_t> now{50'000};
    events::set_gate_clock([]() noexcept { return now.load(); });
    std::uint32_t count = 0;
    EXPECT_EQ(s->classify_unregistered_miss(devices::device_type::pellan, "P", count),
              unregistered_miss::first);
    EXPECT_EQ(s->classify_unregistered_miss(devices::device_type::pellan, "P", count),
              unregistered_miss::suppressed);
    now += 10'000;
    EXPECT_EQ(s->classify_unregistered_miss(devices::device_type::pellan, "P", count),
              unregistered_miss::reminder);
    EXPECT_EQ(count, 1u);
    events::set_gate_clock(nullptr);
}

}  // namespace
}  // namespace korva::service::sessions
