#include "protocol/firmware/wireless_sarn_grip/client.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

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
using korva::sim::wireless_transceiver;
using korva::test::eventually;
using events = std::vector<std::string>;
using variant = wireless_transceiver::variant;

// For tests that are not about the deadline.
using korva::test::k_patient_reply_timeout_ms;

std::string fields_text(const char* kind, const wireless_sarn_grip_status_fields& f) {
    return fmt::format("{} {:04X} i{} hall {} buttons {} w {:04X} battery {}", kind,
                       unsigned{f.handle_id}, f.index, hall_conversion(f.status),
                       button_conversion(f.status), unsigned{f.quaternion_w}, f.battery);
}

// Both listeners of a device, recording every event by name.
class wireless_recorder : public korva::test::client_events, public wireless_sarn_grip_protocol_listener {
public:
    void on_status_update_received(const wireless_sarn_grip_status_update_payload& p) override {
        add(fields_text("base", p.fields));
    }
    void on_status_update_received(
        const wireless_sarn_grip_extended_status_update_payload& p) override {
        add(fields_text("extended", p.fields) +
            fmt::format(" ext {:02X}..{:02X}", p.extension_data[0], p.extension_data[11]));
    }
    void on_status_update_received(const wireless_sarn_grip_v2_status_update_payload& p) override {
        add(fields_text("v2", p.fields) + fmt::format(" acc {:04X} {:04X} rate {}",
                                                      unsigned{p.acceleration_x},
                                                      unsigned{p.acceleration_z},
                                                      unsigned{p.angular_rate}));
    }
    void on_status_update_received(const wireless_sarn_grip_v3_status_update_payload& p) override {
        add(fields_text("v3", p.fields) +
            fmt::format(" ext {:02X}..{:02X} acc {:04X} {:04X} rate {}", p.extension_data[0],
                        p.extension_data[6], unsigned{p.acceleration_x},
                        unsigned{p.acceleration_z}, unsigned{p.angular_rate}));
    }
    void on_handle_device_info_received(
        const wireless_sarn_grip_device_handle_info_payload& p) override {
        add(fmt::format("handle_info {:04X} {:02X} hw {} fw {}.{}", unsigned{p.handle_id},
                        p.device_type, p.hardware_version, p.firmware_major, p.firmware_minor));
    }
    void on_transceiver_device_info_received(
        const wireless_sarn_grip_device_transceiver_info_payload& p) override {
        add(fmt::format("transceiver_info {}.{}", p.firmware_major, p.firmware_minor));
    }
    void on_handle_parameter_set_response(const wireless_sarn_grip_error_payload& p) override {
        add(fmt::format("parameter_set_response {}", p.status));
    }

};

class WirelessClient : public ::testing::Test {
protected:
    void make_client(std::int64_t timeout_ms = k_patient_reply_timeout_ms) {
        wireless_sarn_grip_clocks clocks;
        clocks.steady = [this] { return std::chrono::steady_clock::time_point(now.load()); };
        clocks.wall_ms = [] { return std::int64_t{0x12345678}; };
        client = std::make_unique<wireless_sarn_grip_firmware_client>(transceiver.path(),
                                                                      timeout_ms, io.context(),
                                                                      std::move(clocks));
        client->bind_owner(owner);
        client->add_listener(std::static_pointer_cast<device_client_listener>(listener));
        client->add_listener(std::static_pointer_cast<wireless_sarn_grip_protocol_listener>(listener));
    }
    void start_client(std::int64_t timeout_ms = k_patient_reply_timeout_ms) {
        make_client(timeout_ms);
        ASSERT_TRUE(client->start());
    }
    std::string tag() const { return "[wsg_protocol][port " + transceiver.path() + "]"; }
    // Waits until the client has examined `n` pieces since its last reset:
    // thousands of them take long on a loaded machine.
    bool pieces_seen(std::uint64_t n) const {
        return eventually([&] { return client->stats().total >= n; }, std::chrono::seconds(60));
    }
    // A frame sent after everything else: once its event arrives, every
    // earlier byte has been processed.
    void sync() {
        wireless_transceiver::status marker;
        marker.handle_id = 0xFFFF;
        transceiver.stream({wireless_transceiver::status_frame(marker, variant::base)});
        ASSERT_TRUE(listener->wait_for("base FFFF", ++_markers));
        // The marker's "received" comes after its status event.
        ASSERT_TRUE(korva::test::eventually([&] {
            const auto seen = listener->seen();
            return !seen.empty() && seen.back() == "received";
        }));
    }

    std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
    korva::test::log_capture capture;
    korva::test::io_thread io;
    wireless_transceiver transceiver;
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::shared_ptr<wireless_recorder> listener = std::make_shared<wireless_recorder>();
    std::unique_ptr<wireless_sarn_grip_firmware_client> client;

private:
    std::size_t _markers = 0;
};

TEST_F(WirelessClient, EveryStatusVariantReachesItsOwnEvent) {
    start_client();
    wireless_transceiver::status a;
    a.index = 1;
    a.handle_id = 0x1234;
    a.hall = 9;
    a.buttons = 6;
    a.quaternion[0] = 0x4000;
    a.battery = 0xFF;
    a.acceleration = {0x4000, 0, -1};
    a.angular_rate = 77;
    for (std::uint8_t i = 0; i < 12; ++i) a.extension[i] = static_cast<std::uint8_t>(0xC0 + i);
    auto b = a;
    b.handle_id = 0xC0DB;  // stuffed on the wire
    b.hall = 31;
    b.buttons = 1;
    // A 20-byte status is a base update; a 34-byte one is v3 whatever its
    // length byte says.
    auto long_base = wireless_transceiver::status_frame(a, variant::base);
    long_base.insert(long_base.end() - 1, 0x00);
    auto v3_odd_length = wireless_transceiver::status_frame(b, variant::v3);
    v3_odd_length[2] = 0x01;
    for (auto* f : {&long_base, &v3_odd_length}) {
        f->back() = 0;
        f->back() = compute_buffer_checksum(*f);
    }
    transceiver.stream({wireless_transceiver::status_frame(a, variant::base),
                        wireless_transceiver::status_frame(b, variant::v2),
                        wireless_transceiver::status_frame(a, variant::extended),
                        wireless_transceiver::status_frame(b, variant::v3), long_base,
                        v3_odd_length});
    ASSERT_TRUE(listener->wait_for("received", 6));
    const std::string fa = "1234 i1 hall 9 buttons 6 w 4000 battery 255";
    const std::string fb = "C0DB i1 hall 31 buttons 1 w 4000 battery 255";
    EXPECT_EQ(listener->seen(),
              (events{"start", "base " + fa, "received",
                      "v2 " + fb + " acc 4000 FFFF rate 77", "received",
                      "extended " + fa + " ext C0..CB", "received",
                      "v3 " + fb + " ext C0..C6 acc 4000 FFFF rate 77", "received",
                      "base " + fa, "received",
                      "v3 " + fb + " ext C0..C6 acc 4000 FFFF rate 77", "received"}));
    EXPECT_EQ(client->stats().bad, 0u);
}

TEST_F(WirelessClient, RequestsGoOutOneAfterAnotherAndRepliesRaiseTheirEvents) {
    transceiver.add_handle({0x1234, 0x21, 3, 1, 7});
    transceiver.set_firmware(2, 5);
    start_client();
    client->send_transceiver_info_request();
    client->send_handle_info_request(0x1234);
    EXPECT_FALSE(client->send_handle_parameter_set(0x1234, k_wireless_sarn_grip_heading_parameter,
                                                   static_cast<std::uint16_t>(heading_wire_value(9.0f))));
    std::array<std::uint8_t, 20> data{};
    data[0] = 0xC0;
    data[19] = 0xDB;
    client->send_user_data_update(data);
    ASSERT_TRUE(transceiver.device().wait_for_received(4));
    ASSERT_TRUE(listener->wait_for("parameter_set_response"));
    ASSERT_TRUE(listener->wait_for("sent", 4));

    bytes extension{0xDA, 0x00, 0x18, 0x00, 0x00, 0x78, 0x56};
    extension.insert(extension.end(), data.begin(), data.end());
    extension.push_back(0);
    extension.back() = compute_buffer_checksum(extension);
    EXPECT_EQ(transceiver.device().received(),
              (std::vector<bytes>{{0xC2, 0x00, 0x00, 0xC2, 0xC0},
                                  {0xD0, 0x00, 0x02, 0x34, 0x12, 0x18, 0xC0},
                                  {0xD1, 0x00, 0x05, 0x34, 0x12, 0x02, 0x5A, 0x00, 0x78, 0xC0},
                                  korva::sim::slip(extension)}));
    for (const char* e : {"transceiver_info", "handle_info", "parameter_set_response"})
        ASSERT_TRUE(listener->wait_for(e)) << e;
    ASSERT_TRUE(listener->wait_for("received", 2));
    const auto seen = listener->seen();
    for (const char* e :
         {"transceiver_info 2.5", "handle_info 1234 21 hw 3 fw 1.7", "parameter_set_response 0"})
        EXPECT_EQ(std::count(seen.begin(), seen.end(), e), 1) << e;
    // Only replies of the full layouts count as messages.
    EXPECT_EQ(listener->count("received"), 2u);
    EXPECT_EQ(capture.count(tag() + " send handle_info_request for id(0x1234)"), 1u);
    EXPECT_EQ(capture.count(tag() +
                            " handle_info received: id(0x1234) device_type(0x21) fw(1.7) hw(3)"),
              1u);
}

TEST_F(WirelessClient, ParameterWritesStagedWhileStoppedCollapseIntoTheNewest) {
    make_client();
    EXPECT_FALSE(client->send_handle_parameter_set(0x1234, 2, 100));
    EXPECT_TRUE(client->send_handle_parameter_set(0x1234, 2, 200));
    ASSERT_TRUE(client->start());
    sync();  // nothing is written until the next send operation
    EXPECT_EQ(transceiver.device().received_count(), 0u);

    client->send_transceiver_info_request();
    ASSERT_TRUE(transceiver.device().wait_for_received(2));
    ASSERT_TRUE(listener->wait_for("sent", 2));
    EXPECT_EQ(transceiver.requests(),
              (std::vector<bytes>{korva::sim::checksummed(0xD1, 0, {0x34, 0x12, 0x02, 200, 0}),
                                  korva::sim::checksummed(0xC2, 0, {})}));
    // The link is idle, so this one goes out at once and the next finds none staged.
    EXPECT_FALSE(client->send_handle_parameter_set(0x1234, 2, 300));
    ASSERT_TRUE(transceiver.device().wait_for_received(3));
    EXPECT_FALSE(client->send_handle_parameter_set(0x1234, 2, 400));
}

TEST_F(WirelessClient, FramesSplitAcrossReadsAreReassembled) {
    start_client();
    wireless_transceiver::status s;
    s.handle_id = 0x0102;
    bytes wire;
    for (auto v : {variant::v3, variant::base, variant::v2}) {
        const auto one = korva::sim::slip(wireless_transceiver::status_frame(s, v));
        wire.insert(wire.end(), one.begin(), one.end());
    }
    transceiver.send_split(wire, 3, 2ms);
    ASSERT_TRUE(listener->wait_for("received", 3));
    for (const char* kind : {"v3 0102", "base 0102", "v2 0102"}) EXPECT_EQ(listener->count(kind), 1u);
    EXPECT_EQ(client->stats().ok, 3u);
}

TEST_F(WirelessClient, BrokenPiecesAreCountedNotReported) {
    start_client();
    wireless_transceiver::status s;
    auto short_status = korva::sim::checksummed(0xDA, 0, bytes(3));
    transceiver.stream({wireless_transceiver::status_frame(s, variant::base, true), short_status});
    transceiver.device().send({korva::sim::after(0ms, {0xC0, 0x41, 0xDB, 0xC0})});
    sync();
    const auto st = client->stats();
    EXPECT_EQ(st.bad, 2u);              // wrong sum; too short for a status
    EXPECT_EQ(st.decode_failures, 2u);  // the empty piece, the dangling escape
    EXPECT_EQ(st.ok, 1u);               // the marker
    EXPECT_EQ(listener->count("base"), 1u);

    // 256 bytes without END, read 20 at a time: the 240 buffered are dropped
    // once when the next read would overflow, and the rest make one bad piece.
    // (The exact 255-and-one case has a test of its own below.)
    auto overlong = bytes(256, 0x11);
    overlong.push_back(0xC0);
    transceiver.device().send({korva::sim::after(0ms, overlong)});
    sync();
    EXPECT_EQ(capture.count(tag() +
                            " could not read a message with SLIP end marker within chunked buffer "
                            "length(255)"),
              1u);
    EXPECT_EQ(client->stats().bad, 3u);
}

// The pty's input queue, seen from a descriptor of our own on its slave side.
class pty_input {
public:
    explicit pty_input(const std::string& path)
        : _fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK)) {}
    ~pty_input() {
        if (_fd >= 0) ::close(_fd);
    }
    pty_input(const pty_input&) = delete;
    pty_input& operator=(const pty_input&) = delete;
    // Until exactly `n` bytes wait to be read.
    bool holds(int n) const {
        return _fd >= 0 && eventually([&] {
                   int queued = -1;
                   return ::ioctl(_fd, FIONREAD, &queued) == 0 && queued == n;
               });
    }

private:
    int _fd;
};

// Keeps the I/O thread busy, so the client reads nothing until release().
class io_hold {
public:
    explicit io_hold(boost::asio::io_context& io) {
        boost::asio::post(io, [this] {
            _held = true;
            _release.get_future().wait();
        });
    }
    ~io_hold() { release(); }
    io_hold(const io_hold&) = delete;
    io_hold& operator=(const io_hold&) = delete;
    bool held() const { return eventually([&] { return _held.load(); }); }
    void release() {
        if (!_released.exchange(true)) _release.set_value();
    }

private:
    std::atomic<bool> _held{false};
    std::atomic<bool> _released{false};
    std::promise<void> _release;
};

TEST_F(WirelessClient, AFullPieceBufferIsDroppedWhenOneMoreByteArrives) {
    start_client();
    const pty_input input(transceiver.path());
    // Bytes wait in the pty while the I/O thread is held, then the client
    // reads them all before the next ones are sent: the reads fall as planned.
    const auto deliver = [&](bytes data) {
        io_hold hold(io.context());
        ASSERT_TRUE(hold.held());
        const int n = static_cast<int>(data.size());
        transceiver.device().send({korva::sim::after(0ms, std::move(data))});
        ASSERT_TRUE(input.holds(n));
        hold.release();
        ASSERT_TRUE(input.holds(0));
    };
    // 255 bytes without END fill the piece buffer exactly, without a warning.
    deliver(bytes(255, 0x11));
    // One more byte drops the 255 and starts the next piece: it is the first
    // byte of a frame, whose rest then completes it.
    wireless_transceiver::status s;
    s.handle_id = 0x0A0B;
    const auto frame = korva::sim::slip(wireless_transceiver::status_frame(s, variant::base));
    deliver(bytes(frame.begin(), frame.begin() + 1));
    transceiver.device().send({korva::sim::after(0ms, bytes(frame.begin() + 1, frame.end()))});
    ASSERT_TRUE(listener->wait_for("base 0A0B"));
    EXPECT_EQ(capture.count(tag() +
                            " could not read a message with SLIP end marker within chunked buffer "
                            "length(255)"),
              1u);
    EXPECT_EQ(client->stats().ok, 1u);
    EXPECT_EQ(client->stats().bad + client->stats().decode_failures, 0u);
}

struct statistics_case {
    std::uint64_t frames;
    bool logged;
};

class WirelessClientStatistics : public WirelessClient,
                                 public ::testing::WithParamInterface<statistics_case> {};

TEST_P(WirelessClientStatistics, OneBadFrameLogsUpToOneInTwoThousand) {
    const auto param = GetParam();
    start_client();
    wireless_transceiver::status s;
    std::vector<bytes> frames;
    for (std::uint64_t i = 0; i < param.frames; ++i)
        frames.push_back(wireless_transceiver::status_frame(s, variant::base, i == param.frames / 2));
    transceiver.stream(frames);
    ASSERT_TRUE(pieces_seen(param.frames));
    // Nothing logged by the first check, which found every counter at zero.
    EXPECT_EQ(capture.count("checksum statistics"), 0u);

    now = now.load() + std::chrono::seconds(6);
    sync();
    const auto line = fmt::format(
        "{} checksum statistics: error percentage(0.1%) and total checksum checked({}), "
        "OK({}), KO(1), DecodeFailure(0)",
        tag(), param.frames, param.frames - 1);
    EXPECT_EQ(capture.count(line), param.logged ? 1u : 0u);
    EXPECT_EQ(capture.count("checksum statistics"), param.logged ? 1u : 0u);
    EXPECT_EQ(client->stats().total, 1u);  // reset by the check
}

INSTANTIATE_TEST_SUITE_P(Thresholds, WirelessClientStatistics,
                         ::testing::Values(statistics_case{2000, true},
                                           statistics_case{2001, false}));

TEST_F(WirelessClient, ShortRepliesAndUnknownTypesRaiseNothing) {
    start_client();
    transceiver.stream({wireless_transceiver::short_reply(0xDA, 1, 4),
                        wireless_transceiver::short_reply(0xC2, 1, 2),
                        korva::sim::checksummed(0x42, 0, {1, 2, 3})});
    sync();
    EXPECT_EQ(listener->seen(), (events{"start", "base FFFF i0 hall 0 buttons 0 w 7FFF battery 200",
                                        "received"}));
    EXPECT_EQ(capture.count(tag() +
                            " dongle returned error for status_update (header=0xDA, query_index=4)"),
              1u);
    EXPECT_EQ(capture.count(tag() + " dongle returned error for transceiver_info_request "
                                    "(header=0xC2, query_index=2)"),
              1u);
}

TEST_F(WirelessClient, HandleInfoWithASecondSlotIsRefusedButCounts) {
    transceiver.add_handle({0x1234, 0x21, 3, 1, 7});
    transceiver.set_handle_info_result(0, 2);
    start_client();
    client->send_handle_info_request(0x1234);
    ASSERT_TRUE(listener->wait_for("received"));
    EXPECT_EQ(listener->count("handle_info"), 0u);
    EXPECT_EQ(capture.count(tag() + " multiple handles(2) on single dongle - not supported"), 1u);
    EXPECT_TRUE(client->is_started());
}

TEST_F(WirelessClient, HandleInfoErrorStopsWithoutASpuriousReadError) {
    start_client();
    // A status frame in the same read as the failed reply: a stopped client
    // must neither report it nor read again.
    auto wire = korva::sim::slip(wireless_transceiver::handle_info_frame({}, 3));
    const auto status = korva::sim::slip(wireless_transceiver::status_frame({}, variant::base));
    wire.insert(wire.end(), status.begin(), status.end());
    transceiver.device().script_next({korva::sim::after(0ms, wire)});
    client->send_handle_info_request(0x1234);
    ASSERT_TRUE(listener->wait_for("received"));
    ASSERT_TRUE(eventually([&] { return !client->is_started(); }));
    EXPECT_EQ(capture.count(tag() + " handle_info response error=3"), 1u);
    // The write may complete after the reply was read: "sent" is left out.
    auto seen = listener->seen();
    std::erase(seen, "sent");
    EXPECT_EQ(seen, (events{"start", "stop", "received"}));
    transceiver.stream({wireless_transceiver::status_frame({}, variant::base)});
    ASSERT_TRUE(transceiver.device().wait_until_idle());
    EXPECT_EQ(capture.count("read error"), 0u);
    EXPECT_EQ(listener->count("base"), 0u);
}

TEST_F(WirelessClient, SilenceStopsTheClientAfterItsTimeout) {
    start_client();
    transceiver.stream({wireless_transceiver::status_frame({}, variant::base)});
    // Short only once the frame is in, so a stall cannot end the link before it.
    ASSERT_TRUE(listener->wait_for("received"));
    client->set_timeout(1000);
    ASSERT_TRUE(listener->wait_for("timeout"));
    EXPECT_EQ(listener->seen(), (events{"start", "base 1234 i0 hall 0 buttons 0 w 7FFF battery 200",
                                        "received", "stop", "timeout"}));
    EXPECT_EQ(capture.count(tag() + " timeout"), 1u);
    EXPECT_FALSE(client->is_started());
}

TEST_F(WirelessClient, AStopFromAnotherThreadDuringTheTimeoutIsHeldOff) {
    // Another thread stops the client just as its deadline fires (at the
    // deadline's log line). Had that stop got in first, the timeout event
    // would follow someone else's stop; the timeout's own stop must hold it
    // off instead, so it finds the client stopped.
    start_client(50);
    std::future<void> other_stop;
    std::atomic<bool> hooked{false};
    std::atomic<bool> other_first{false};
    capture.on_record([&](const korva::test::log_record& r) {
        if (r.message != tag() + " timeout" || hooked) return;
        other_stop = std::async(std::launch::async, [&] { client->stop(); });
        other_first = other_stop.wait_for(250ms) == std::future_status::ready;
        hooked = true;
    });
    ASSERT_TRUE(eventually([&] { return hooked.load(); }));
    capture.on_record({});
    other_stop.get();
    EXPECT_FALSE(other_first.load()) << "the other stop ran while the timeout was being handled";
    ASSERT_TRUE(listener->wait_for("timeout"));
    EXPECT_EQ(listener->count("stop"), 1u);
    EXPECT_FALSE(client->is_started());
}

TEST_F(WirelessClient, SetTimeoutArmsOnlyAStartedClient) {
    make_client();
    client->set_timeout(50);
    ASSERT_TRUE(client->start());  // armed with the stored 50 ms
    ASSERT_TRUE(listener->wait_for("timeout"));
    listener = std::make_shared<wireless_recorder>();
    client->add_listener(std::static_pointer_cast<device_client_listener>(listener));
    client->set_timeout(k_patient_reply_timeout_ms);  // stopped: stored, not armed
    ASSERT_TRUE(client->start());
    client->set_timeout(20);
    ASSERT_TRUE(listener->wait_for("timeout"));
}

TEST_F(WirelessClient, UnpluggingStopsWithAReadError) {
    start_client();
    transceiver.device().hang_up();
    ASSERT_TRUE(listener->wait_for("stop"));
    EXPECT_EQ(capture.count(tag() + " read error code("), 1u);
    EXPECT_EQ(listener->count("timeout"), 0u);
    EXPECT_FALSE(client->is_started());
}

TEST_F(WirelessClient, StartFailuresLeaveTheClientStopped) {
    make_client();
    ASSERT_TRUE(client->start());
    EXPECT_FALSE(client->start());
    EXPECT_EQ(capture.count(tag() + " start called when client is already started: skipping"), 1u);
    client->stop();

    korva::test::refuse_baud = true;
    const bool refused = !client->start();
    korva::test::refuse_baud = false;
    EXPECT_TRUE(refused);
    EXPECT_EQ(capture.count(tag() + " unable to open serial port: Invalid argument"), 1u);
    ASSERT_TRUE(client->start());

    wireless_sarn_grip_firmware_client missing("/dev/korva-no-such-port", k_patient_reply_timeout_ms,
                                               io.context());
    EXPECT_FALSE(missing.start());
    EXPECT_EQ(capture.count("[wsg_protocol][port /dev/korva-no-such-port] unable to open serial "
                            "port: No such file or directory"),
              1u);
}

TEST_F(WirelessClient, StopClosesQuietlyAndPendingRequestsSurvive) {
    transceiver.add_handle({0x0042, 0x21, 3, 1, 7});
    start_client();
    client->stop();
    client->send_transceiver_info_request();
    ASSERT_TRUE(client->start());
    client->send_handle_info_request(0x0042);
    ASSERT_TRUE(transceiver.device().wait_for_received(2));
    EXPECT_EQ(transceiver.requests(),
              (std::vector<bytes>{korva::sim::checksummed(0xC2, 0, {}),
                                  korva::sim::checksummed(0xD0, 0, {0x42, 0x00})}));
    ASSERT_TRUE(listener->wait_for("handle_info 0042"));
    client.reset();
    EXPECT_EQ(capture.count("error"), 0u);
}

}  // namespace
