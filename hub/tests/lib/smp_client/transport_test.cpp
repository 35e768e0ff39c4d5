// The serial transport over a real pseudo-terminal against the simulated
// boot loader: framing, the reply checks, and devices that misbehave.
#include <gtest/gtest.h>

#include "smp_support.hpp"
#include "smp_client/image.hpp"
#include "smp_client/util.hpp"

namespace {

using namespace smp_client;
using korva::sim::smp_boot_loader;
using Fault = smp_boot_loader::fault;
using Bytes = std::vector<std::uint8_t>;

const Bytes empty_map{0xA0};

class SmpTransport : public ::testing::Test {
protected:
    smp_test::LogCapture logs;
    smp_boot_loader device;
    std::unique_ptr<SerialTransport> transport = smp_test::open_transport(device.path());

    Result<Reply> list() { return transport->transceive(NmpOp::Read, NmpGroup::Image, 0, empty_map); }
    // A reply of our own making for the request with `seq`.
    static Fault custom(std::function<Bytes(std::uint8_t)> f) { return Fault{Fault::kind::custom, 0, 0, std::move(f)}; }
    static Bytes frame_text_line(std::string_view text) {
        Bytes out{0x06, 0x09};
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0x0A);
        return out;
    }
};

TEST_F(SmpTransport, ReadsAReplyOverManyLines) {
    device.set_line_length(20);
    auto r = list();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->header.op, NmpOp::ReadRsp);
    EXPECT_EQ(r->header.group, NmpGroup::Image);
    auto state = decode_image_state_rsp(r->body);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(state->images.size(), 1u);
    EXPECT_EQ(state->split_status, SplitStatus::NotApplicable);
    EXPECT_TRUE(logs.count_starting("expected length: ") == 1);
}

TEST_F(SmpTransport, ConsecutiveRequestsTakeConsecutiveSequenceNumbers) {
    auto first = list();
    auto second = list();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(static_cast<std::uint8_t>(first->header.seq + 1), second->header.seq);
    // The whole counter comes round after 256 requests.
    const std::uint8_t start = next_seq_id();
    for (int i = 0; i < 255; ++i) next_seq_id();
    EXPECT_EQ(next_seq_id(), start);
}

TEST_F(SmpTransport, RepliesThatDoNotMatchTheirRequestFail) {
    struct Case {
        Fault fault;
        NmpOp op;
        NmpGroup group;
        std::uint8_t id;
        std::string_view message;
    } cases[] = {
        {{Fault::kind::corrupt_checksum}, NmpOp::Read, NmpGroup::Image, 0, "wrong checksum"},
        {{Fault::kind::corrupt_length}, NmpOp::Read, NmpGroup::Image, 0, "wrong chunk length"},
        {{Fault::kind::wrong_seq}, NmpOp::Read, NmpGroup::Image, 0, "wrong sequence number"},
        {{Fault::kind::wrong_group}, NmpOp::Write, NmpGroup::Default, 5, "wrong response types"},
        {{Fault::kind::wrong_op}, NmpOp::Write, NmpGroup::Default, 5, "wrong response types"},
        {{Fault::kind::wrong_op}, NmpOp::Read, NmpGroup::Image, 0, "wrong response types"},
    };
    for (const Case& c : cases) {
        device.script_fault(c.fault);
        const Bytes body = c.op == NmpOp::Read ? empty_map : Bytes{};
        auto r = transport->transceive(c.op, c.group, c.id, body);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message, c.message);
        // Nothing of the bad reply is left to spoil the next exchange.
        EXPECT_TRUE(list()) << c.message;
    }
    auto r = transport->transceive(NmpOp::ReadRsp, NmpGroup::Image, 0, empty_map);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unexpected request op type");
}

TEST_F(SmpTransport, AnotherCommandIdAndLeftOverBytesAreFine) {
    device.script_fault(custom([](std::uint8_t seq) {
        return encode_request(128, NmpOp::ReadRsp, NmpGroup::Image, 9, Bytes{0xA0}, seq).bytes;
    }));
    auto r = list();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->header.id, 9);

    device.script_fault({Fault::kind::left_over});
    ASSERT_TRUE(list());
    ASSERT_TRUE(device.device().wait_until_idle());
    auto next = list();
    EXPECT_TRUE(next) << next.error().text();
}

TEST_F(SmpTransport, MalformedRepliesFailAtOnce) {
    struct Case {
        const char* what;
        std::function<Bytes(std::uint8_t)> reply;
        std::string_view message;  // empty: any error
    } cases[] = {
        {"first marker", [](std::uint8_t) { return Bytes{'A', 0x09, '\n'}; },
         "read error, expected: 6, read: 65"},
        {"second marker", [](std::uint8_t) { return Bytes{0x06, 0x0A, 'A', '\n'}; }, "read error, expected: 9, read: 10"},
        {"continuation marker",
         [](std::uint8_t seq) {
             auto lines = encode_request(20, NmpOp::ReadRsp, NmpGroup::Image, 0, Bytes{0xA0}, seq).bytes;
             lines[19] = 0x06;  // the second line's marker
             return lines;
         },
         "read error, expected: 4, read: 6"},
        {"a zero length with more bytes",
         [](std::uint8_t) { return frame_text_line(util::base64_encode(Bytes{0, 0, 1, 2, 3, 4})); }, "wrong chunk length"},
        {"a zero length alone", [](std::uint8_t) { return frame_text_line("AAA="); }, ""},
        {"one byte", [](std::uint8_t) { return frame_text_line("AA=="); }, ""},
        {"an empty first line", [](std::uint8_t) { return Bytes{0x06, 0x09, 0x0A}; }, ""},
        {"bad base64", [](std::uint8_t) { return frame_text_line("AA*A"); }, ""},
        {"bad padding", [](std::uint8_t) { return frame_text_line("AB=="); }, ""},
        {"text after padding",
         [](std::uint8_t) {
             Bytes b = frame_text_line("AAs=");
             for (char c : std::string_view("\x04\x14" "AAAA\n")) b.push_back(static_cast<std::uint8_t>(c));
             return b;
         },
         ""},
        {"length 3",
         [](std::uint8_t) { return frame_text_line(util::base64_encode(Bytes{0, 3, 1, 2, 3})); }, ""},
        {"header op 4",
         [](std::uint8_t seq) {
             Bytes f{0, 11, 4, 0, 0, 1, 0, 1, seq, 0, 0xA0};
             const auto crc = util::crc16_xmodem(std::span(f).subspan(2));
             f.push_back(static_cast<std::uint8_t>(crc >> 8));
             f.push_back(static_cast<std::uint8_t>(crc));
             return frame_text_line(util::base64_encode(f));
         },
         ""},
        {"truncated CBOR",
         [](std::uint8_t seq) { return encode_request(128, NmpOp::ReadRsp, NmpGroup::Image, 0, Bytes{0xA1, 0x01}, seq).bytes; },
         ""},
        {"bytes after the CBOR item",
         [](std::uint8_t seq) { return encode_request(128, NmpOp::ReadRsp, NmpGroup::Image, 0, Bytes{0xA0, 0x00}, seq).bytes; },
         ""},
        {"nesting 128",
         [](std::uint8_t seq) {
             Bytes body(128, 0x81);
             body.push_back(0);
             return encode_request(128, NmpOp::ReadRsp, NmpGroup::Image, 0, body, seq).bytes;
         },
         ""},
    };
    for (const Case& c : cases) {
        device.script_fault(custom(c.reply));
        auto r = list();
        ASSERT_FALSE(r) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message) << c.what;
        }
        ASSERT_TRUE(device.device().wait_until_idle()) << "waiting for the simulator to write " << c.what;
        // The next exchange starts afresh.
        auto next = list();
        EXPECT_TRUE(next) << c.what << ": " << next.error().text();
    }
    EXPECT_EQ(logs.count_starting("no response from device (timeout or error): read error, expected: 6, read: 65"), 1u);
}

TEST_F(SmpTransport, ADeviceThatNeverEndsItsLineFailsWithinTheBound) {
    device.script_fault({Fault::kind::endless_line, 0, 200000});
    auto r = list();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "reply too long");
}

TEST_F(SmpTransport, ADeviceSendingEmptyLinesForeverFailsWithinTheBound) {
    device.script_fault(custom([](std::uint8_t) {
        Bytes b = frame_text_line("AAsA");
        for (int i = 0; i < 100000; ++i) b.insert(b.end(), {0x04, 0x14, 0x0A});
        return b;
    }));
    auto r = list();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "reply too long");
}

TEST_F(SmpTransport, ADeviceThatStaysSilentTimesOut) {
    ASSERT_TRUE(transport->set_timeout(std::chrono::milliseconds(20)));
    device.script_fault({Fault::kind::drop});
    auto r = list();
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().cause);
    EXPECT_EQ(r.error().cause->kind, serial_port::ErrorKind::TimedOut);
    EXPECT_EQ(logs.count_starting("no response from device (timeout or error): "), 1u);
}

TEST(SmpTransportOpen, PortsThatCannotBeOpenedNameThemselves) {
    smp_test::TempDir dir;
    for (const std::string& path : {std::string("/nonexistent/ttyACM9"), dir.path().string()}) {
        TransportSettings s;
        s.port_name = path;
        auto t = SerialTransport::open(s);
        ASSERT_FALSE(t) << path;
        EXPECT_EQ(t.error().message, "failed to open serial port " + path);
        ASSERT_TRUE(t.error().cause) << path;
        EXPECT_NE(t.error().text(), t.error().message);
    }
    for (const char* name : {"test", "TEST", "Test"}) {
        TransportSettings s;
        s.port_name = name;
        auto t = SerialTransport::open(s);
        ASSERT_TRUE(t) << name;
        EXPECT_EQ((*t)->port().name(), "test");
    }
}

}  // namespace
