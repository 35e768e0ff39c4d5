#include "protocol/firmware/wireless_detector.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "sim/scripted_device.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/client_events.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/patient_timeouts.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva::protocol;
using namespace std::chrono_literals;
using korva::sim::bytes;
using korva::sim::wireless_transceiver;
using korva::test::eventually;
using events = std::vector<std::string>;

class WirelessDetector : public ::testing::Test {
protected:
    // A 1 s deadline, or one no stall reaches for a test of a port that talks.
    std::unique_ptr<wireless_detector> probe(const std::string& path, std::int64_t timeout_s = 1) {
        auto p = std::make_unique<wireless_detector>(path, _io.context(), timeout_s);
        p->add_listener(_events);
        return p;
    }
    std::string tag(const std::string& path) const { return "[wireless][port " + path + "] "; }

    korva::test::log_capture _log;
    korva::test::io_thread _io;
    std::shared_ptr<korva::test::client_events> _events =
        std::make_shared<korva::test::client_events>();
};

TEST_F(WirelessDetector, HearsTheTransceiverStreamWithoutWriting) {
    wireless_transceiver transceiver;
    auto p = probe(transceiver.path(), korva::test::k_patient_probe_s);
    p->start();
    ASSERT_TRUE(_events->wait_for("start"));
    transceiver.stream(std::vector<bytes>(4, wireless_transceiver::status_frame(
                                                 {}, wireless_transceiver::variant::base)),
                       10ms);
    ASSERT_TRUE(eventually([&] { return !p->running(); }));
    EXPECT_EQ(p->status(), wireless_detection_status::wireless_sarn_grip);
    EXPECT_EQ(_log.count(tag(transceiver.path()) + "wireless_sarn_grip detected: id(1234)"), 1u);
    EXPECT_EQ(_events->seen(), (events{"start", "stop"}));
    EXPECT_TRUE(transceiver.device().received().empty());

    p->reset();
    EXPECT_EQ(p->status(), wireless_detection_status::unknown);
    EXPECT_FALSE(p->running());
}

TEST_F(WirelessDetector, SilentPortFailsAtTheDeadline) {
    korva::sim::scripted_device silent([](auto in) { return in.size(); }, nullptr);
    auto p = probe(silent.path());
    p->start();
    EXPECT_TRUE(p->running());
    p->start();
    EXPECT_EQ(_log.count(tag(silent.path()) + "start() called while already running: skipping"),
              1u);
    ASSERT_TRUE(eventually([&] { return !p->running(); }));
    EXPECT_EQ(p->status(), wireless_detection_status::failed);
    EXPECT_EQ(_log.count(tag(silent.path()) + "no status frame within 1s: giving up"), 1u);
}

TEST_F(WirelessDetector, MissingPortFailsWithoutStarting) {
    auto p = probe("/dev/korva-missing-port");
    p->start();
    ASSERT_TRUE(eventually([&] { return !p->running(); }));
    EXPECT_EQ(p->status(), wireless_detection_status::failed);
    EXPECT_EQ(_log.count(tag("/dev/korva-missing-port") + "unable to open serial port: "), 1u);
    p->stop();
    EXPECT_EQ(_log.count(tag("/dev/korva-missing-port") + "stop() called but already stopped"),
              1u);
    EXPECT_TRUE(_events->seen().empty());
    std::string text;
    korva::core::json::write(p->to_json(), text);
    EXPECT_EQ(text, R"({"port_name":"/dev/korva-missing-port","status":"failed"})");
}

TEST_F(WirelessDetector, HangUpEndsTheScanWithoutVerdict) {
    wireless_transceiver transceiver;
    auto p = probe(transceiver.path(), korva::test::k_patient_probe_s);
    p->start();
    ASSERT_TRUE(_events->wait_for("start"));
    transceiver.device().hang_up();
    ASSERT_TRUE(eventually([&] { return !p->running(); }));
    EXPECT_EQ(p->status(), wireless_detection_status::unknown);
    EXPECT_EQ(_log.count(tag(transceiver.path()) + "async_read failed: ec="), 1u);
}

}  // namespace
