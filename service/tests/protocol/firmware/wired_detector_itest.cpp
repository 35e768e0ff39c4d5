#include "protocol/firmware/wired_detector.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "sim/sarn_grip.hpp"
#include "sim/scripted_device.hpp"
#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/client_events.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"
#include "support/patient_timeouts.hpp"
#include "support/refuse_baud.hpp"
#include "support/wait.hpp"

namespace {

using namespace korva::protocol;
using namespace std::chrono_literals;
using korva::sim::bytes;
using korva::test::eventually;
using events = std::vector<std::string>;

std::size_t one_byte(std::span<const std::uint8_t> in) { return in.empty() ? 0 : 1; }

bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class WiredDetector : public ::testing::Test {
protected:
    // A probe with a 1 s handshake, or one no stall reaches for a device that
    // answers, and a recorder on it.
    std::unique_ptr<wired_detector> probe(const std::string& path, std::int64_t timeout_s = 1) {
        auto p = std::make_unique<wired_detector>(path, timeout_s, _io.context());
        p->add_listener(_events);
        return p;
    }
    // Starts and waits for the attempt to end.
    static void run(wired_detector& p) {
        p.start();
        ASSERT_TRUE(eventually([&] { return !p.running(); }));
    }
    std::string tag(const std::string& path) const { return "[wired][port " + path + "] "; }

    korva::test::log_capture _log;
    korva::test::io_thread _io;
    std::shared_ptr<korva::test::client_events> _events =
        std::make_shared<korva::test::client_events>();
};

TEST_F(WiredDetector, ArmAnswersWithItsDeviceInformation) {
    korva::sim::torvik3 arm;
    auto p = probe(arm.path(), korva::test::k_patient_probe_s);
    run(*p);
    EXPECT_EQ(p->status(), wired_detection_status::torvik3);
    EXPECT_EQ(_log.count(tag(arm.path()) +
                         "torvik3 detected: id(0A3F), model(5), hw(1), fw(4), "
                         "uuid(1032547698BADCFE0123456789ABCDEF)"),
              1u);
    ASSERT_TRUE(_events->wait_for("received"));
    EXPECT_EQ(_events->seen(), (events{"start", "sent", "stop", "received"}));
}

TEST_F(WiredDetector, WiredGripAndTransceiverAnswerToo) {
    korva::sim::sarn_grip grip;
    auto g = probe(grip.path(), korva::test::k_patient_probe_s);
    run(*g);
    EXPECT_EQ(g->status(), wired_detection_status::sarn_grip);
    EXPECT_EQ(_log.count(tag(grip.path()) + "sarn_grip detected: id(1234), model(1), hw(2), fw(3)"),
              1u);

    korva::sim::wireless_transceiver transceiver;
    transceiver.answer_wakeup(true);
    auto t = probe(transceiver.path(), korva::test::k_patient_probe_s);
    run(*t);
    EXPECT_EQ(t->status(), wired_detection_status::wireless_sarn_grip);
    EXPECT_EQ(_log.count(tag(transceiver.path()) + "wireless_sarn_grip detected: id(1234)"), 1u);
}

struct reply_case {
    const char* name;
    korva::sim::response reply;
    wired_detection_status status;
    const char* record;  // after the tag
    // Sent once the attempt has ended: late, however slow the machine.
    korva::sim::response late = {};
};

class WiredDetectorReplies : public WiredDetector,
                             public ::testing::WithParamInterface<reply_case> {};

TEST_P(WiredDetectorReplies, EndInTheirStatus) {
    const auto& c = GetParam();
    korva::sim::scripted_device device(&one_byte, nullptr);
    device.script_next(c.reply);
    auto p = probe(device.path());
    run(*p);
    if (!c.late.empty()) {
        device.send(c.late);
        ASSERT_TRUE(device.wait_until_idle());
    }
    EXPECT_EQ(p->status(), c.status);
    EXPECT_EQ(_log.count(tag(device.path()) + c.record), 1u) << fmt::format(
        "{}", fmt::join(_log.messages(), "\n"));
    EXPECT_EQ(device.received(), std::vector<bytes>{{0x0A}});
}

using korva::sim::after;
const bytes k_short_frame{0xDA, 0x00, 0x03, 0x01, 0x02, 0xC0};

INSTANTIATE_TEST_SUITE_P(
    Devices, WiredDetectorReplies,
    ::testing::Values(
        reply_case{"EmptyFrame", {after(0ms, {0xDA, 0xC0})},
                   wired_detection_status::wireless_sarn_grip,
                   "WSG SLIP decode failed (0 encoded bytes): id will be 0"},
        reply_case{"ShortFrame", {after(0ms, k_short_frame)},
                   wired_detection_status::wireless_sarn_grip,
                   "WSG decoded payload too short (4 < 18): id will be 0"},
        reply_case{"CodeZero", {after(0ms, {0x00})}, wired_detection_status::failed,
                   "unhandled device info code(0x00) - expected torvik3(0x0B), sarn_grip(0xD0) "
                   "or wireless_sarn_grip(0xDA)"},
        reply_case{"CodeWakeup", {after(0ms, {0x0A})}, wired_detection_status::failed,
                   "detection failed"},
        reply_case{"CodeEnd", {after(0ms, {0xC0, 0x0B})}, wired_detection_status::failed,
                   "detection failed"},
        reply_case{"LateLastByte",
                   {after(0ms, cat({0x0B}, bytes(20, 1)))},
                   wired_detection_status::timeout,
                   "detection timeout (no response within 1s)",
                   {after(0ms, {1})}},
        reply_case{"Silence", {}, wired_detection_status::timeout,
                   "deadline reached after 1s: detection timed out"},
        reply_case{"HangUpMidPayload",
                   {after(0ms, {0xD0, 0x00, 0x34}), korva::sim::hang_up_step(50ms)},
                   wired_detection_status::failed, "detection failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WiredDetector, SilenceTimesOutAndSwallowsTheCancelledRead) {
    korva::sim::scripted_device device(&one_byte, nullptr);
    auto p = probe(device.path());
    run(*p);
    EXPECT_EQ(p->status(), wired_detection_status::timeout);
    ASSERT_TRUE(_events->wait_for("timeout"));
    EXPECT_EQ(_events->seen(), (events{"start", "sent", "stop", "timeout"}));
    EXPECT_TRUE(eventually([&] {
        return _log.count(tag(device.path()) + "header read aborted by deadline") == 1;
    }));
    EXPECT_EQ(_log.count(tag(device.path()) + "async_read header failed"), 0u);

    // The next attempt keeps showing the last outcome until it ends.
    p->start();
    EXPECT_TRUE(p->running());
    EXPECT_EQ(p->to_json()["status"].get_string(), "timeout");
    ASSERT_TRUE(eventually([&] { return !p->running(); }));
    EXPECT_EQ(p->status(), wired_detection_status::timeout);
    EXPECT_EQ(device.received_count(), 2u);
}

TEST_F(WiredDetector, PortsThatCannotBeProbedFailWithoutStarting) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("korva-not-a-tty-" + std::to_string(::getpid()));
    std::ofstream(file) << "";
    for (const std::string& path : {std::string("/dev/korva-missing-port"), file.string()}) {
        auto p = probe(path);
        run(*p);
        EXPECT_EQ(p->status(), wired_detection_status::failed) << path;
        EXPECT_EQ(_log.count(tag(path) + "unable to open serial port: "), 1u) << path;
    }
    EXPECT_EQ(std::filesystem::file_size(file), 0u);  // nothing was written to it
    std::filesystem::remove(file);
    EXPECT_TRUE(_events->seen().empty());
}

TEST_F(WiredDetector, RefusedOptionsCloseThePortForTheNextAttempt) {
    korva::sim::torvik3 arm;
    auto p = probe(arm.path(), korva::test::k_patient_probe_s);
    korva::test::refuse_baud = true;
    run(*p);
    korva::test::refuse_baud = false;
    EXPECT_EQ(p->status(), wired_detection_status::failed);
    run(*p);
    EXPECT_EQ(p->status(), wired_detection_status::torvik3);
}

TEST_F(WiredDetector, FreshAndResetDetectorsReportUnknown) {
    auto p = probe("/dev/ttyACM7");
    std::string text;
    korva::core::json::write(p->to_json(), text);
    EXPECT_EQ(text, R"({"port_name":"/dev/ttyACM7","timeout":1,"status":"unknown"})");
    p->reset();
    p->stop();
    EXPECT_EQ(p->status(), wired_detection_status::unknown);
    EXPECT_EQ(_log.count(tag("/dev/ttyACM7") + "stop() called but already stopped"), 2u);
    EXPECT_TRUE(_events->seen().empty());
}

TEST_F(WiredDetector, StartCountsAsRunningAtOnce) {
    korva::sim::scripted_device device(&one_byte, nullptr);
    auto p = probe(device.path());
    p->start();
    EXPECT_TRUE(p->running());
    p->start();
    EXPECT_EQ(_log.count(tag(device.path()) + "start() called while already running: skipping"),
              1u);
    p->stop();
    EXPECT_FALSE(p->running());
}

}  // namespace
