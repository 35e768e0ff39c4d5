#pragma once
// Simulated arms and grips adopted by an unstarted engine's devices manager,
// for the arm UX components: the test drives their steps itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "devices/sarn_grip.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/manager/devices_manager.hpp"
#include "sim/sarn_grip.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/arm_view_rig.hpp"
#include "support/device_events.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/patient_timeouts.hpp"
#include "support/torvik3_arm.hpp"
#include "support/wait.hpp"

namespace korva::test::ux {

// Waits for simulated devices: long enough for a loaded machine.
inline constexpr std::chrono::seconds k_patient{30};

// The settings the components read.
namespace keys {
inline constexpr auto enabled = "devices/*sarn_grip/pairing/enabled";
inline constexpr auto force_attached = "devices/*sarn_grip/pairing/force_attached";
inline constexpr auto hall_threshold_wsg = "devices/*sarn_grip/pairing/hall_threshold_wsg";
inline constexpr auto detach_debounce_ms = "devices/*sarn_grip/pairing/detach_debounce_ms";
inline constexpr auto heartbeat_ms = "devices/*sarn_grip/pairing/heartbeat_ms";
inline constexpr auto dock_heading_deg = "devices/*torvik/inkwell/dock_heading_deg";
inline constexpr auto preview = "session/serialization/preview/enabled";
}  // namespace keys

// The events' steady clock, stepped by the test for the holder's life.
inline std::atomic<std::uint64_t> g_clock_ms{0};
inline std::uint64_t clock_ms() noexcept { return g_clock_ms.load(); }
struct stepped_clock {
    explicit stepped_clock(std::uint64_t start_ms = 0) {
        g_clock_ms = start_ms;
        service::events::set_gate_clock(&clock_ms);
    }
    ~stepped_clock() { service::events::set_gate_clock(nullptr); }
    stepped_clock(const stepped_clock&) = delete;
    stepped_clock& operator=(const stepped_clock&) = delete;
};

// A cabled grip answering its polls with the status the test sets.
struct wired_grip {
    wired_grip(std::uint16_t id, io_thread& io, manual_grip_clock& clock) {
        status.id = id;
        sim.set_status(status);
        device = std::make_shared<devices::sarn_grip>(sim.path(), io.context(), clock.clocks(),
                                                      k_patient_reply_timeout_ms);
    }
    ~wired_grip() { device->stop(); }
    bool start() {
        return device->start() && eventually([&] { return device->get_state().ready; }, k_patient);
    }
    // Until the device reads this hall level.
    bool set_hall(std::uint8_t hall) {
        status.hall = hall;
        sim.set_status(status);
        return eventually([&] { return device->get_state().hall == hall; }, k_patient);
    }
    std::string id() const { return device->device_id(); }

    sim::sarn_grip sim;
    sim::sarn_grip::status status;
    std::shared_ptr<devices::sarn_grip> device;
};

// A radio handle behind its transceiver, streaming its status.
struct radio_grip {
    using transceiver_t = sim::wireless_transceiver;
    radio_grip(std::uint16_t handle_id, io_thread& io, manual_grip_clock& clock,
               std::uint8_t firmware_minor = 1) {
        transceiver.add_handle({handle_id, 0x01, 3, 3, firmware_minor});
        status.handle_id = handle_id;
        device = std::make_shared<devices::wireless_sarn_grip>(
            transceiver.path(), io.context(), clock.clocks(), k_patient_reply_timeout_ms);
    }
    ~radio_grip() {
        transceiver.stop_status_stream();
        device->stop();
    }
    bool start() {
        if (!device->start()) return false;
        transceiver.start_status_stream(status, transceiver_t::variant::base,
                                        std::chrono::milliseconds(5));
        return eventually([&] { return device->is_ready() && !device->device_id().empty(); }, k_patient);
    }
    bool set_hall(std::uint8_t hall) {
        status.hall = hall;
        transceiver.set_stream_status(status, transceiver_t::variant::base);
        return eventually([&] { return device->get_state().hall == hall; }, k_patient);
    }
    // Ends the stream once the device has handled every status it sent: a
    // frame still in the pty would land after the test moves the clock and
    // wake the grip again. One last frame with a neighbouring hall level
    // marks the end, since the pty keeps the order.
    bool stop_streaming() {
        transceiver.stop_status_stream();
        status.hall ^= 1;
        transceiver.stream({transceiver_t::status_frame(status, transceiver_t::variant::base)});
        return eventually([&] { return device->get_state().hall == status.hall; }, k_patient);
    }
    std::string id() const { return device->device_id(); }

    transceiver_t transceiver;
    transceiver_t::status status;
    std::shared_ptr<devices::wireless_sarn_grip> device;
};

// An unstarted engine and the devices a test adds to its manager.
class ux_fixture : private held_main_loop, public ::testing::Test {
protected:
    ux_fixture() { service::main_loop::get_instance(); }

    // A ready arm whose id ends in `tail`.
    simulated_arm_rig& add_arm(std::uint8_t tail, protocol::fw_version fw = {7, 12},
                               std::uint8_t model = 5, bool adopt = true) {
        auto& rig = arms.emplace_back(std::make_unique<simulated_arm_rig>(fw, model));
        sim::torvik3::info info;
        info.id = static_cast<std::uint16_t>(0x1A00 + tail);
        info.model = model;
        info.fw_major = fw.major;
        info.fw_minor = fw.minor;
        rig->arm.set_info(info);
        EXPECT_TRUE(rig->make_ready());
        if (adopt) engine.devices().adopt_torvik3_for_test(rig->device);
        return *rig;
    }
    wired_grip& add_wired(std::uint16_t id, bool adopt = true) {
        auto& g = wired.emplace_back(std::make_unique<wired_grip>(id, io, clock));
        EXPECT_TRUE(g->start());
        if (adopt) engine.devices().adopt_sarn_grip_for_test(g->device);
        return *g;
    }
    // A handle on firmware 3.`firmware_minor`.
    radio_grip& add_wireless(std::uint16_t handle_id, bool adopt = true,
                             std::uint8_t firmware_minor = 1) {
        auto& g = radios.emplace_back(
            std::make_unique<radio_grip>(handle_id, io, clock, firmware_minor));
        EXPECT_TRUE(g->start());
        if (adopt) engine.devices().adopt_wireless_sarn_grip_for_test(g->device);
        return *g;
    }
    service::devices_manager& devices() { return engine.devices(); }

    log_capture log;
    manual_grip_clock clock;
    io_thread io;
    // The engine's manager holds the devices: it goes first.
    std::deque<std::unique_ptr<simulated_arm_rig>> arms;
    std::deque<std::unique_ptr<wired_grip>> wired;
    std::deque<std::unique_ptr<radio_grip>> radios;
    io_thread engine_io;
    service::engine engine{engine_io.context()};
};

}  // namespace korva::test::ux
