#include "smp_client/test_serial_port.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "smp_client/transfer.hpp"
#include "smp_client/util.hpp"

namespace smp_client {

namespace {

serial_port::Error malformed(const std::string& why) {
    return {serial_port::ErrorKind::InvalidData, "malformed request: " + why};
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
        out.push_back(static_cast<std::uint8_t>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
    }
    return out;
}

}  // namespace

ImageStateEntry TestSerialPort::initial_entry() {
    ImageStateEntry e;
    e.image = 1;
    e.slot = 0;
    e.version = "1.0.0";
    e.hash = from_hex("61ddbce8f52e53715f57b360a5af0700ba17122114c94a11b86d9097f7e09cc3");
    e.active = true;
    return e;
}

TestSerialPort::TestSerialPort() : _images{initial_entry()} {}

serial_port::Result<std::unique_ptr<serial_port::SerialPort>> TestSerialPort::try_clone() const {
    return serial_port::unexpected(serial_port::Error{serial_port::ErrorKind::Unsupported, "not implemented"});
}

serial_port::Result<std::size_t> TestSerialPort::read(std::span<std::uint8_t> into) {
    const std::size_t n = std::min(into.size(), _replies.size() - _read);
    if (n > 0) std::memcpy(into.data(), _replies.data() + _read, n);
    _read += n;
    return n;
}

serial_port::Result<std::size_t> TestSerialPort::write(std::span<const std::uint8_t> bytes) {
    auto reply = answer(bytes);
    if (!reply) return serial_port::unexpected(std::move(reply).error());
    _replies.insert(_replies.end(), reply->begin(), reply->end());
    if (_pacing) std::this_thread::sleep_for(std::chrono::milliseconds(bytes.size() / 10));
    return bytes.size();
}

serial_port::Result<std::vector<std::uint8_t>> TestSerialPort::answer(std::span<const std::uint8_t> input) {
    if (input.empty()) return serial_port::unexpected(malformed("nothing written"));
    std::vector<std::uint8_t> frame;
    while (!input.empty()) {
        if (input.size() < 2) return serial_port::unexpected(malformed("a line without its marker"));
        input = input.subspan(2);
        const auto end = std::find(input.begin(), input.end(), std::uint8_t{0x0A});
        if (end == input.end()) return serial_port::unexpected(malformed("a line without its end"));
        const auto length = static_cast<std::size_t>(end - input.begin());
        auto decoded = util::base64_decode(std::string_view(reinterpret_cast<const char*>(input.data()), length));
        if (!decoded) return serial_port::unexpected(malformed(decoded.error().message));
        frame.insert(frame.end(), decoded->begin(), decoded->end());
        input = input.subspan(length + 1);
    }
    if (frame.size() < 4) return serial_port::unexpected(malformed("a frame of " + std::to_string(frame.size()) + " bytes"));
    const auto checked = std::span<const std::uint8_t>(frame).subspan(2, frame.size() - 4);
    const auto crc = static_cast<std::uint16_t>((frame[frame.size() - 2] << 8) | frame[frame.size() - 1]);
    if (util::crc16_xmodem(checked) != crc)
        return serial_port::unexpected(serial_port::Error{serial_port::ErrorKind::InvalidData, "wrong checksum"});

    std::span<const std::uint8_t> body = checked;
    auto header = NmpHdr::deserialize(body);
    if (!header) return serial_port::unexpected(malformed(header.error().message));

    std::vector<std::uint8_t> reply_body;
    NmpOp op = NmpOp::WriteRsp;
    std::uint8_t id = 5;
    std::size_t line_length = 100;
    if (header->id == 5) {
        reply_body = {0xF6};
    } else if (header->id == 1) {
        auto req = decode_image_upload_req(body);
        if (!req) return serial_port::unexpected(malformed(req.error().message));
        if (req->off == 0) {
            if (!req->len) return serial_port::unexpected(malformed("a first upload request without `len`"));
            _upload_length = *req->len;
        }
        const std::uint32_t reached =
            std::min<std::uint32_t>(req->off + static_cast<std::uint32_t>(req->data.size()), _upload_length);
        cbor::write_head(5, 2, reply_body);
        cbor::write_text("off", reply_body);
        cbor::write_head(0, reached, reply_body);
        cbor::write_text("rc", reply_body);
        cbor::write_head(0, 0, reply_body);
        id = 1;
        line_length = 4096;
    } else if (header->id == 0 && header->op == NmpOp::Read) {
        reply_body = encode(ImageStateRsp{_images, std::nullopt});
        op = NmpOp::ReadRsp;
        id = 0;
    } else if (header->id == 0 && header->op == NmpOp::Write) {
        reply_body = {0xF6};
    } else {
        return std::vector<std::uint8_t>{};
    }
    return encode_request(line_length, op, NmpGroup::Image, id, reply_body, header->seq).bytes;
}

}  // namespace smp_client
