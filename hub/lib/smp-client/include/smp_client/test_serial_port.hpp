#pragma once

// A boot loader in memory behind the serial-port interface: each write is one
// request, answered at once into a buffer that the following reads drain. It
// lets the operations run without a device (the port name "test").

#include <cstdint>
#include <vector>

#include "serial_port/serial_port.hpp"
#include "smp_client/nmp_hdr.hpp"

namespace smp_client {

class TestSerialPort final : public serial_port::SerialPort {
public:
    TestSerialPort();

    std::string name() const override { return "test"; }
    serial_port::Result<std::uint32_t> baud_rate() const override { return 115200u; }
    serial_port::Result<serial_port::DataBits> data_bits() const override { return serial_port::DataBits::Eight; }
    serial_port::Result<serial_port::FlowControl> flow_control() const override { return serial_port::FlowControl::None; }
    serial_port::Result<serial_port::Parity> parity() const override { return serial_port::Parity::None; }
    serial_port::Result<serial_port::StopBits> stop_bits() const override { return serial_port::StopBits::One; }
    std::chrono::milliseconds timeout() const override { return std::chrono::seconds(1); }

    serial_port::Result<> set_baud_rate(std::uint32_t) override { return {}; }
    serial_port::Result<> set_data_bits(serial_port::DataBits) override { return {}; }
    serial_port::Result<> set_flow_control(serial_port::FlowControl) override { return {}; }
    serial_port::Result<> set_parity(serial_port::Parity) override { return {}; }
    serial_port::Result<> set_stop_bits(serial_port::StopBits) override { return {}; }
    serial_port::Result<> set_timeout(std::chrono::milliseconds) override { return {}; }

    serial_port::Result<> write_request_to_send(bool) override { return {}; }
    serial_port::Result<> write_data_terminal_ready(bool) override { return {}; }
    serial_port::Result<bool> read_clear_to_send() override { return true; }
    serial_port::Result<bool> read_data_set_ready() override { return true; }
    serial_port::Result<bool> read_ring_indicator() override { return true; }
    serial_port::Result<bool> read_carrier_detect() override { return true; }
    serial_port::Result<> set_break() override { return {}; }
    serial_port::Result<> clear_break() override { return {}; }

    serial_port::Result<std::uint32_t> bytes_to_read() override { return 0u; }
    serial_port::Result<std::uint32_t> bytes_to_write() override { return 0u; }
    serial_port::Result<> clear(serial_port::ClearBuffer) override { return {}; }
    serial_port::Result<std::unique_ptr<serial_port::SerialPort>> try_clone() const override;

    // Never waits: 0 bytes once the buffer is drained.
    serial_port::Result<std::size_t> read(std::span<std::uint8_t> into) override;
    // One whole request per call; input that cannot be taken apart fails
    // InvalidData and queues nothing.
    serial_port::Result<std::size_t> write(std::span<const std::uint8_t> bytes) override;
    serial_port::Result<> flush() override { return {}; }

    const std::vector<std::uint8_t>& replies() const noexcept { return _replies; }
    std::size_t read_position() const noexcept { return _read; }
    // The pause a write takes (1 ms per 10 bytes); tests may turn it off.
    void set_pacing(bool on) noexcept { _pacing = on; }

    static ImageStateEntry initial_entry();

private:
    serial_port::Result<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> request);

    std::vector<std::uint8_t> _replies;
    std::vector<ImageStateEntry> _images;
    std::size_t _read = 0;
    std::uint32_t _upload_length = 0;
    bool _pacing = true;
};

}  // namespace smp_client
