// The in-memory boot loader behind the port name "test".
#include <gtest/gtest.h>

#include <algorithm>

#include "smp_support.hpp"
#include "smp_client/default.hpp"
#include "smp_client/image.hpp"
#include "smp_client/test_serial_port.hpp"
#include "smp_client/util.hpp"

namespace {

using namespace smp_client;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::size_t> line_lengths(std::span<const std::uint8_t> bytes) {
    std::vector<std::size_t> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == 0x0A) {
            out.push_back(i - start - 2);  // the text between marker and newline
            start = i + 1;
        }
    return out;
}

std::unique_ptr<SerialTransport> test_transport() {
    TransportSettings s;
    s.port_name = "test";
    auto t = SerialTransport::open(s);
    EXPECT_TRUE(t);
    return std::move(t).value();
}

TEST(SmpTestPort, ListAnswersTheInitialEntryInTwoLines) {
    TestSerialPort port;
    const auto request = encode_request(128, NmpOp::Read, NmpGroup::Image, 0, Bytes{0xA0}, 3);
    ASSERT_TRUE(port.write(request.bytes));
    EXPECT_EQ(line_lengths(port.replies()), (std::vector<std::size_t>{96, 88}));

    auto t = test_transport();
    auto state = image::list(*t);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->images, std::vector<ImageStateEntry>{TestSerialPort::initial_entry()});
    EXPECT_EQ(util::hex(state->images[0].hash), "61ddbce8f52e53715f57b360a5af0700ba17122114c94a11b86d9097f7e09cc3");
    EXPECT_FALSE(state->split_status);
}

TEST(SmpTestPort, UploadTestAndReset) {
    smp_test::TempDir dir;
    const auto path = dir.path() / "fw.bin";
    smp_test::write_file(path, smp_test::pattern(300));
    auto t = test_transport();
    std::vector<std::size_t> offsets;
    auto up = image::upload_image(*t, path.string(), 0, 5, 200, [&](std::size_t off, std::size_t) { offsets.push_back(off); });
    ASSERT_TRUE(up) << up.error().text();
    EXPECT_EQ(offsets, (std::vector<std::size_t>{128, 256, 300}));
    EXPECT_TRUE(image::test(*t, Bytes(32, 1), true));
    auto reset = default_group::reset(*t);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().message, "wrong response types");
}

TEST(SmpTestPort, AnUploadBeforeItsFirstChunkIsAnsweredZero) {
    auto t = test_transport();
    ImageUploadReq req;
    req.data = Bytes(128, 9);
    req.off = 128;
    auto r = t->transceive(NmpOp::Write, NmpGroup::Image, 1, encode(req));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, cbor::Value::map({{cbor::Value::text("off"), cbor::Value::unsigned_integer(0)},
                                         {cbor::Value::text("rc"), cbor::Value::unsigned_integer(0)}}));
    TestSerialPort port;
    port.set_pacing(false);
    req.off = 0;
    req.len = 300;
    ASSERT_TRUE(port.write(encode_request(128, NmpOp::Write, NmpGroup::Image, 1, encode(req), 1).bytes));
    const auto& replies = port.replies();
    // The reply's body: {"off": 128, "rc": 0}.
    const Bytes body{0xA2, 0x63, 0x6F, 0x66, 0x66, 0x18, 0x80, 0x62, 0x72, 0x63, 0x00};
    const auto expected = encode_request(4096, NmpOp::WriteRsp, NmpGroup::Image, 1, body, 1).bytes;
    EXPECT_EQ(replies, expected);
}

TEST(SmpTestPort, UnansweredRequestsQueueNothing) {
    TestSerialPort port;
    port.set_pacing(false);
    for (const auto& [op, id] : {std::pair{NmpOp::ReadRsp, 0}, std::pair{NmpOp::WriteRsp, 0}, std::pair{NmpOp::Read, 2}}) {
        ASSERT_TRUE(port.write(encode_request(128, op, NmpGroup::Image, static_cast<std::uint8_t>(id), Bytes{0xA0}, 1).bytes));
        EXPECT_TRUE(port.replies().empty());
    }
    std::uint8_t b = 0;
    auto r = port.read_exact(std::span(&b, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to fill whole buffer");
}

TEST(SmpTestPort, WritesThatCannotBeTakenApartFail) {
    const auto good = encode_request(128, NmpOp::Read, NmpGroup::Image, 0, Bytes{0xA0}, 1).bytes;
    // The image-state read with seq 0x2A and its checksum one bit off.
    Bytes damaged{0x06, 0x09};
    for (char c : util::base64_encode(Bytes{0x00, 0x0B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x2A, 0x00, 0xA0, 0xC7, 0xF8}))
        damaged.push_back(static_cast<std::uint8_t>(c));
    damaged.push_back(0x0A);
    ImageUploadReq first;
    first.data = {1};
    const auto no_len = encode_request(128, NmpOp::Write, NmpGroup::Image, 1, encode(first), 1).bytes;
    const auto bad_body = encode_request(128, NmpOp::Write, NmpGroup::Image, 1, Bytes{0xA1, 0x00}, 1).bytes;
    Bytes bad_group = encode_request(128, NmpOp::Read, static_cast<NmpGroup>(10), 0, Bytes{0xA0}, 1).bytes;
    struct Case {
        const char* what;
        Bytes input;
        std::string_view message;
    } cases[] = {
        {"damaged checksum", damaged, "wrong checksum"},
        {"empty", {}, ""},
        {"no newline", Bytes(good.begin(), good.end() - 1), ""},
        {"one marker byte", {0x06}, ""},
        {"bad base64", {0x06, 0x09, '*', '*', '*', '*', 0x0A}, ""},
        {"a short frame", {0x06, 0x09, 'A', 'A', '=', '=', 0x0A}, ""},
        {"an undecodable header", bad_group, ""},
        {"an undecodable upload body", bad_body, ""},
        {"a first upload without len", no_len, ""},
    };
    for (const Case& c : cases) {
        TestSerialPort port;
        auto r = port.write(c.input);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, serial_port::ErrorKind::InvalidData) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message) << c.what;
        } else {
            EXPECT_TRUE(r.error().message.starts_with("malformed request: ")) << c.what << ": " << r.error().message;
        }
        EXPECT_TRUE(port.replies().empty()) << c.what;
    }
}

TEST(SmpTestPort, UnreadBytesGoToTheNextExchange) {
    auto t = test_transport();
    // A reply nobody read: the port reports nothing waiting, so the next
    // exchange reads it first and finds another request's sequence number.
    const std::uint8_t stale = next_seq_id();
    ASSERT_TRUE(t->port().write(encode_request(128, NmpOp::Read, NmpGroup::Image, 0, Bytes{0xA0}, stale).bytes));
    auto r = image::list(*t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "wrong sequence number");
    EXPECT_FALSE(t->port().try_clone());
}

}  // namespace
