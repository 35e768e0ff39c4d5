#include "smp_client/transfer.hpp"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "smp_client/test_serial_port.hpp"
#include "smp_client/util.hpp"

namespace smp_client {

namespace {

constexpr std::string_view target = "smp_client::transfer";

// Markers and newlines included, a reply may be no more than twice its text:
// enough for lines of a single base64 quad, and an end to lines of none.
constexpr std::size_t max_reply_bytes = 2 * max_reply_text;

std::atomic<std::uint8_t>& counter() {
    static std::atomic<std::uint8_t> value = [] {
        std::uint8_t start = 0;
        while (::getrandom(&start, 1, 0) != 1) {
        }
        return start;
    }();
    return value;
}

void debug(std::string_view what, const std::string& detail) {
    log(Level::Debug, target, std::string(what) + detail);
}

}  // namespace

std::uint8_t next_seq_id() { return counter().fetch_add(1, std::memory_order_relaxed); }

EncodedRequest encode_request(std::size_t line_length, NmpOp op, NmpGroup group, std::uint8_t id,
                              std::span<const std::uint8_t> body, std::uint8_t seq) {
    const bool logging = log_enabled(Level::Debug, target);
    NmpHdr header{op, 0, static_cast<std::uint16_t>(body.size()), group, seq, id};
    if (logging) debug("request header: ", header.debug());

    std::vector<std::uint8_t> frame;
    frame.reserve(2 + NmpHdr::size + body.size() + 2);
    frame.resize(2);
    header.serialize(frame);
    frame.insert(frame.end(), body.begin(), body.end());
    if (logging) debug("serialized: ", util::hex(std::span(frame).subspan(2)));
    const std::uint16_t crc = util::crc16_xmodem(std::span(frame).subspan(2));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc));
    const std::size_t count = frame.size() - 2;
    frame[0] = static_cast<std::uint8_t>(count >> 8);
    frame[1] = static_cast<std::uint8_t>(count);
    if (logging) debug("encoded with packet length and checksum: ", util::hex(frame));

    const std::string text = util::base64_encode(frame);
    if (logging) debug("encoded: ", text);

    const std::size_t piece = line_length > 4 ? line_length - 4 : 1;
    EncodedRequest out{{}, header};
    out.bytes.reserve(text.size() + (text.size() / piece + 1) * 3);
    for (std::size_t at = 0; at < text.size(); at += piece) {
        if (at == 0)
            out.bytes.insert(out.bytes.end(), {0x06, 0x09});
        else
            out.bytes.insert(out.bytes.end(), {0x04, 0x14});
        const std::size_t n = std::min(piece, text.size() - at);
        out.bytes.insert(out.bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                         text.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.bytes.push_back(0x0A);
    }
    return out;
}

Result<std::unique_ptr<SerialTransport>> SerialTransport::open(const TransportSettings& settings) {
    std::string lower = settings.port_name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::unique_ptr<serial_port::SerialPort> port;
    if (lower == "test") {
        port = std::make_unique<TestSerialPort>();
    } else {
        auto opened = serial_port::open(
            {settings.port_name, settings.baud_rate, std::chrono::seconds(settings.open_timeout_s)});
        if (!opened) return unexpected(port_error("failed to open serial port " + settings.port_name, std::move(opened).error()));
        port = std::move(opened).value();
    }
    return std::make_unique<SerialTransport>(settings, std::move(port));
}

SerialTransport::SerialTransport(TransportSettings settings, std::unique_ptr<serial_port::SerialPort> port)
    : _settings(std::move(settings)), _port(std::move(port)) {}

Result<> SerialTransport::set_timeout(std::chrono::milliseconds timeout) {
    if (auto r = _port->set_timeout(timeout); !r) return unexpected(port_error(std::move(r).error()));
    return {};
}

Result<std::vector<std::uint8_t>> SerialTransport::read_reply() {
    std::string text;
    std::vector<std::uint8_t> decoded;
    std::size_t decoded_upto = 0;  // text already decoded
    bool padded = false;
    std::size_t expected = 0;
    std::size_t received = 0;
    std::uint8_t byte = 0;
    const auto too_long = [] { return unexpected(error("reply too long")); };

    for (bool first = true;; first = false) {
        const std::uint8_t markers[2] = {static_cast<std::uint8_t>(text.empty() ? 0x06 : 0x04),
                                         static_cast<std::uint8_t>(text.empty() ? 0x09 : 0x14)};
        for (int k = 0; k < 2; ++k) {
            if (++received > max_reply_bytes) return too_long();
            auto r = _port->read_exact(std::span(&byte, 1));
            const bool very_first = first && k == 0;
            if (!r) {
                Error e = port_error(std::move(r).error());
                if (very_first) log(Level::Warn, target, "no response from device (timeout or error): " + e.text());
                return unexpected(std::move(e));
            }
            if (byte != markers[k]) {
                Error e = error("read error, expected: " + std::to_string(markers[k]) + ", read: " + std::to_string(byte));
                if (very_first) log(Level::Warn, target, "no response from device (timeout or error): " + e.text());
                return unexpected(std::move(e));
            }
        }
        for (;;) {
            if (++received > max_reply_bytes) return too_long();
            auto r = _port->read_exact(std::span(&byte, 1));
            if (!r) return unexpected(port_error(std::move(r).error()));
            if (byte == 0x0A) break;
            if (text.size() >= max_reply_text) return too_long();
            text += static_cast<char>(byte);
        }
        // The whole text decodes as the lines arrive, so each line decodes
        // once: the same result as decoding all of it again, in linear time.
        const std::string_view fresh = std::string_view(text).substr(decoded_upto);
        if (padded && !fresh.empty())
            return unexpected(error("base64: text after the padding at offset " + std::to_string(decoded_upto)));
        auto piece = util::base64_decode(fresh);
        if (!piece) return unexpected(std::move(piece).error());
        decoded.insert(decoded.end(), piece->begin(), piece->end());
        padded = !fresh.empty() && fresh.back() == '=';
        decoded_upto = text.size();

        if (expected == 0 && decoded.size() >= 2) {
            expected = static_cast<std::size_t>((decoded[0] << 8) | decoded[1]);
            if (expected != 0) debug("expected length: ", std::to_string(expected));
        }
        if (decoded.size() < 2 || decoded.size() - 2 >= expected) break;
    }
    if (log_enabled(Level::Debug, target)) debug("result string: ", text);
    return decoded;
}

Result<Reply> SerialTransport::transceive(NmpOp op, NmpGroup group, std::uint8_t id, std::span<const std::uint8_t> body) {
    const std::uint8_t seq = next_seq_id();
    const EncodedRequest request = encode_request(_settings.line_length, op, group, id, body, seq);

    auto waiting = _port->bytes_to_read();
    if (!waiting) return unexpected(port_error(std::move(waiting).error()));
    for (std::uint32_t k = 0; k < *waiting; ++k) {
        std::uint8_t discarded = 0;
        if (auto r = _port->read_exact(std::span(&discarded, 1)); !r) return unexpected(port_error(std::move(r).error()));
    }
    if (auto r = _port->write_all(request.bytes); !r) return unexpected(port_error(std::move(r).error()));

    auto frame = read_reply();
    if (!frame) return unexpected(std::move(frame).error());
    const std::vector<std::uint8_t>& bytes = *frame;
    if (bytes.size() < 2) return unexpected(error("malformed reply: " + std::to_string(bytes.size()) + " bytes"));
    const std::size_t length = static_cast<std::size_t>((bytes[0] << 8) | bytes[1]);
    if (length != bytes.size() - 2) return unexpected(error("wrong chunk length"));
    if (bytes.size() < 4) return unexpected(error("malformed reply: a frame of " + std::to_string(bytes.size()) + " bytes"));
    const auto checked = std::span(bytes).subspan(2, bytes.size() - 4);
    const std::uint16_t crc = static_cast<std::uint16_t>((bytes[bytes.size() - 2] << 8) | bytes[bytes.size() - 1]);
    if (util::crc16_xmodem(checked) != crc) return unexpected(error("wrong checksum"));
    if (checked.size() < NmpHdr::size)
        return unexpected(error("malformed reply: a header of " + std::to_string(checked.size()) + " bytes"));

    std::span<const std::uint8_t> rest = checked;
    auto header = NmpHdr::deserialize(rest);
    if (!header) return unexpected(std::move(header).error());
    if (log_enabled(Level::Debug, target)) {
        debug("response header: ", header->debug());
        debug("cbor: ", util::hex(rest));
    }
    auto value = cbor::decode(rest);
    if (!value) return unexpected(std::move(value).error());

    if (header->seq != request.header.seq) return unexpected(error("wrong sequence number"));
    if (op != NmpOp::Read && op != NmpOp::Write) return unexpected(error("unexpected request op type"));
    const NmpOp answer = op == NmpOp::Read ? NmpOp::ReadRsp : NmpOp::WriteRsp;
    if (header->op != answer || header->group != group) return unexpected(error("wrong response types"));
    return Reply{*header, std::move(value).value()};
}

}  // namespace smp_client
