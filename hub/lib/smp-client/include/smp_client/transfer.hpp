#pragma once

// SMP over a serial console: one request and its reply per exchange, framed
// as base64 console lines with a length and a CRC.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "serial_port/serial_port.hpp"
#include "smp_client/cbor.hpp"
#include "smp_client/error.hpp"
#include "smp_client/nmp_hdr.hpp"

namespace smp_client {

// The base64 text of the longest frame there is (2 + 65,535 bytes): a reply
// past it fails "reply too long".
inline constexpr std::size_t max_reply_text = (2 + 65535 + 2) / 3 * 4;

struct TransportSettings {
    std::string port_name;
    std::size_t line_length = 128;
    std::size_t mtu = 128;  // image bytes per upload request
    std::uint32_t open_timeout_s = 10;
    std::uint32_t chunk_timeout_ms = 200;
    std::uint32_t baud_rate = 1000000;
};

struct Reply {
    NmpHdr header;
    cbor::Value body;
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual Result<Reply> transceive(NmpOp op, NmpGroup group, std::uint8_t id, std::span<const std::uint8_t> body) = 0;
    virtual Result<> set_timeout(std::chrono::milliseconds timeout) = 0;
    virtual std::size_t mtu() const = 0;
    virtual std::size_t linelength() const = 0;
};

// The process's sequence counter: from a random start, one step per request,
// 255 wrapping to 0.
std::uint8_t next_seq_id();

struct EncodedRequest {
    std::vector<std::uint8_t> bytes;  // every console line
    NmpHdr header;
};
// Lines of at most line_length - 4 base64 characters between their marker
// (06 09 first, 04 14 after) and a newline.
EncodedRequest encode_request(std::size_t line_length, NmpOp op, NmpGroup group, std::uint8_t id,
                              std::span<const std::uint8_t> body, std::uint8_t seq);

class SerialTransport final : public Transport {
public:
    // "test" in any case opens the simulated boot loader instead of a port.
    static Result<std::unique_ptr<SerialTransport>> open(const TransportSettings& settings);
    // Over a port the caller opened (tests, doubles).
    SerialTransport(TransportSettings settings, std::unique_ptr<serial_port::SerialPort> port);

    Result<Reply> transceive(NmpOp op, NmpGroup group, std::uint8_t id, std::span<const std::uint8_t> body) override;
    Result<> set_timeout(std::chrono::milliseconds timeout) override;
    std::size_t mtu() const override { return _settings.mtu; }
    std::size_t linelength() const override { return _settings.line_length; }

    serial_port::SerialPort& port() noexcept { return *_port; }
    const TransportSettings& settings() const noexcept { return _settings; }

private:
    Result<std::vector<std::uint8_t>> read_reply();

    TransportSettings _settings;
    std::unique_ptr<serial_port::SerialPort> _port;
};

}  // namespace smp_client
