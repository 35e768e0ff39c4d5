// The hardware backend's ready-grip lookup over a device manager holding a
// wireless grip made ready by a simulated transceiver, and one not ready.

#include "service/radio_pairing/hardware_backend.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "devices/wireless_sarn_grip.hpp"
#include "service/manager/detection_manager.hpp"
#include "service/manager/devices_manager.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/device_events.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/patient_timeouts.hpp"
#include "support/wait.hpp"

namespace korva::service::radio_pairing {
namespace {

using sim::wireless_transceiver;

class HardwareBackend : public ::testing::Test {
protected:
    void SetUp() override {
        transceiver.add_handle({0x1234, 0x01, 3, 3, 1});
        ready = std::make_shared<devices::wireless_sarn_grip>(
            transceiver.path(), io.context(), clock.clocks(), test::k_patient_reply_timeout_ms);
        ready->add_listener(events);
        ASSERT_TRUE(ready->start());
        transceiver.stream({wireless_transceiver::status_frame({}, wireless_transceiver::variant::base)});
        ASSERT_TRUE(events->wait_for("ready"));
        ASSERT_TRUE(test::eventually([&] { return !ready->device_id().empty(); }));
        idle = std::make_shared<devices::wireless_sarn_grip>("/dev/not-started", io.context(),
                                                             clock.clocks());
        devices.adopt_wireless_sarn_grip_for_test(ready);
        devices.adopt_wireless_sarn_grip_for_test(idle);
    }
    void TearDown() override {
        transceiver.stop_status_stream();
        if (ready) ready->stop();
    }

    test::log_capture log;
    test::manual_grip_clock clock;
    test::io_thread io;
    wireless_transceiver transceiver;
    std::shared_ptr<test::device_events> events = std::make_shared<test::device_events>();
    std::shared_ptr<devices::wireless_sarn_grip> ready, idle;
    detection_manager detection{io.context(), std::filesystem::temp_directory_path().string()};
    devices_manager devices{io.context()};
};

TEST_F(HardwareBackend, ReadyGripIsTheReadyOneOnThatPortWithTheExpectedId) {
    const hardware_backend backend(detection, devices);
    const std::string id = ready->device_id();
    const struct {
        std::string port;
        std::optional<std::string> expected;
        std::optional<std::string> found;
    } cases[] = {
        {transceiver.path(), std::nullopt, id},
        {transceiver.path(), id, id},
        {transceiver.path(), "FFFF", std::nullopt},
        {"/dev/not-started", std::nullopt, std::nullopt},  // there, but not ready
        {"/dev/elsewhere", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port + " " + c.expected.value_or("-"));
        EXPECT_EQ(backend.ready_grip(c.port, c.expected), c.found);
    }
}

}  // namespace
}  // namespace korva::service::radio_pairing
