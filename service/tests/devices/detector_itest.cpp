#include "devices/detector.hpp"

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "sim/junk_device.hpp"
#include "sim/scripted_device.hpp"
#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace {

using korva::devices::detection_status;
using korva::devices::detector;
using korva::test::eventually;
using ports = std::set<std::string>;

class PortDetector : public ::testing::Test {
protected:
    std::unique_ptr<detector> make(const std::string& path, std::uint32_t retries = 3) {
        return std::make_unique<detector>(path, retries, 1, _io.context());
    }
    // Steps the detector, as the detection thread would, until it decides.
    static detection_status classify(detector& d, const ports& wsg = {}, const ports& t3x = {}) {
        eventually(
            [&] {
                d.update(wsg, t3x);
                return d.status != detection_status::pending;
            },
            std::chrono::seconds(20));
        return d.status;
    }
    std::string tag(const std::string& path) const { return "[detector][port " + path + "] "; }
    static std::string text(const detector& d) {
        std::string out;
        korva::core::json::write(d.to_json(), out);
        return out;
    }

    korva::test::log_capture _log;
    korva::test::io_thread _io;
};

TEST_F(PortDetector, TransceiverDescriptionNeedsNoHandshake) {
    korva::sim::scripted_device device([](auto in) { return in.size(); }, nullptr);
    auto d = make(device.path());
    d->update({device.path()}, {});
    EXPECT_EQ(d->status, detection_status::wireless_sarn_grip);
    d->update({}, {});
    EXPECT_EQ(d->status, detection_status::wireless_sarn_grip);
    EXPECT_EQ(d->retry(), 0u);
    EXPECT_EQ(device.received_count(), 0u);
}

TEST_F(PortDetector, ArmIsTorvik3OrByDescriptionTorvik3x) {
    korva::sim::torvik3 arm;
    auto d = make(arm.path());
    EXPECT_EQ(classify(*d), detection_status::torvik3);
    EXPECT_EQ(_log.count(tag(arm.path()) + "torvik3 detected"), 1u);
    d->reset();
    EXPECT_EQ(d->status, detection_status::pending);
    EXPECT_EQ(d->retry(), 0u);
    EXPECT_EQ(_log.count(tag(arm.path()) +
                         "resetting state (was status=torvik3, retry=1/3, fallback_wireless=false)"),
              1u);
    EXPECT_EQ(classify(*d, {}, {arm.path()}), detection_status::torvik3x);
}

TEST_F(PortDetector, TransceiverAnsweringTheWakeup) {
    korva::sim::wireless_transceiver transceiver;
    transceiver.answer_wakeup(true);
    auto d = make(transceiver.path());
    EXPECT_EQ(classify(*d), detection_status::wireless_sarn_grip);
    EXPECT_EQ(_log.count(tag(transceiver.path()) +
                         "wireless_sarn_grip detected via wired handshake"),
              1u);
}

TEST_F(PortDetector, SilentPortUsesEveryRetryThenTheScanThenGivesUp) {
    korva::sim::scripted_device silent([](auto in) { return in.size(); }, nullptr);
    const auto t = tag(silent.path());
    auto d = make(silent.path(), 3);
    EXPECT_EQ(classify(*d), detection_status::unusable);
    EXPECT_EQ(_log.count(t + "retrying wired handshake: retry 1/3"), 1u);
    EXPECT_EQ(_log.count(t + "retrying wired handshake: retry 2/3"), 1u);
    EXPECT_EQ(_log.count(t + "retrying wired handshake: retry"), 2u);
    EXPECT_EQ(_log.count(t +
                         "wired retries exhausted (3/3): falling back to passive wireless "
                         "detection"),
              1u);
    EXPECT_EQ(_log.count(t + "wireless passive detection inconclusive (status=failed) -> unusable"),
              1u);
    EXPECT_EQ(silent.received_count(), 3u);  // three wakeups, nothing from the scan
}

TEST_F(PortDetector, WiredFailureGoesStraightToTheScan) {
    korva::sim::junk_device junk;
    auto d = make(junk.path(), 3);
    EXPECT_EQ(classify(*d), detection_status::unusable);
    EXPECT_EQ(d->retry(), 1u);
    EXPECT_TRUE(d->fallback_wireless_passive());
    EXPECT_EQ(_log.count(tag(junk.path()) +
                         "wired detection failed: falling back to passive wireless detection"),
              1u);
}

TEST_F(PortDetector, NewDetectorRecordAndIdleReset) {
    auto d = make("/dev/ttyUSB3", 5);
    d->reset();
    EXPECT_EQ(_log.count(tag("/dev/ttyUSB3") + "reset() called but no state to clear (never ran)"),
              1u);
    EXPECT_EQ(text(*d),
              R"({"max_number_retry":5,"number_retry":0,"need_reset":false,)"
              R"("fallback_wireless_passive":false,"status":"pending",)"
              R"("wired_detector":{"port_name":"/dev/ttyUSB3","timeout":1,"status":"unknown"},)"
              R"("wireless_detector":{"port_name":"/dev/ttyUSB3","status":"unknown"}})");
}

}  // namespace
