#pragma once
// A serial port in memory: reads hand out scripted bytes one read at a time
// (each entry at most as much as the read asks for), or scripted errors, and
// time out once the script is spent; writes are kept, and flush (after a
// number of passing ones) or write can be made to fail.

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "serial_port/serial_port.hpp"

namespace hub_test {

class ScriptedPort final : public serial_port::SerialPort {
public:
    using Error = serial_port::Error;
    template <class T = serial_port::Ok>
    using Result = serial_port::Result<T>;
    // Bytes, or a failing read.
    using Entry = std::variant<std::vector<std::uint8_t>, Error>;

    explicit ScriptedPort(std::deque<Entry> script = {}) : _script(std::move(script)) {}

    std::optional<Error> flush_error;
    std::size_t flushes_before_error = 0;  // flushes that pass before flush_error applies
    std::optional<Error> write_error;
    std::vector<std::uint8_t> written;
    std::size_t reads = 0;

    std::string name() const override { return "scripted"; }
    Result<std::uint32_t> baud_rate() const override { return 1000000u; }
    Result<serial_port::DataBits> data_bits() const override { return serial_port::DataBits::Eight; }
    Result<serial_port::FlowControl> flow_control() const override { return serial_port::FlowControl::None; }
    Result<serial_port::Parity> parity() const override { return serial_port::Parity::None; }
    Result<serial_port::StopBits> stop_bits() const override { return serial_port::StopBits::One; }
    std::chrono::milliseconds timeout() const override { return std::chrono::milliseconds(50); }
    Result<> set_baud_rate(std::uint32_t) override { return {}; }
    Result<> set_data_bits(serial_port::DataBits) override { return {}; }
    Result<> set_flow_control(serial_port::FlowControl) override { return {}; }
    Result<> set_parity(serial_port::Parity) override { return {}; }
    Result<> set_stop_bits(serial_port::StopBits) override { return {}; }
    Result<> set_timeout(std::chrono::milliseconds) override { return {}; }
    Result<> write_request_to_send(bool) override { return {}; }
    Result<> write_data_terminal_ready(bool) override { return {}; }
    Result<bool> read_clear_to_send() override { return true; }
    Result<bool> read_data_set_ready() override { return true; }
    Result<bool> read_ring_indicator() override { return false; }
    Result<bool> read_carrier_detect() override { return true; }
    Result<> set_break() override { return {}; }
    Result<> clear_break() override { return {}; }
    Result<std::uint32_t> bytes_to_read() override { return 0u; }
    Result<std::uint32_t> bytes_to_write() override { return 0u; }
    Result<> clear(serial_port::ClearBuffer) override { return {}; }
    Result<std::unique_ptr<SerialPort>> try_clone() const override {
        return serial_port::unexpected(Error{serial_port::ErrorKind::Unsupported, "no clone"});
    }

    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        ++reads;
        if (_script.empty())
            return serial_port::unexpected(Error{serial_port::ErrorKind::TimedOut, "Operation timed out"});
        if (auto* e = std::get_if<Error>(&_script.front())) {
            Error error = *e;
            _script.pop_front();
            return serial_port::unexpected(std::move(error));
        }
        auto& bytes = std::get<std::vector<std::uint8_t>>(_script.front());
        const std::size_t n = std::min(into.size(), bytes.size());
        if (n) std::memcpy(into.data(), bytes.data(), n);
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        if (bytes.empty()) _script.pop_front();
        return n;
    }
    Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        if (write_error) return serial_port::unexpected(*write_error);
        written.insert(written.end(), bytes.begin(), bytes.end());
        return bytes.size();
    }
    Result<> flush() override {
        if (flush_error && flushes_before_error == 0) return serial_port::unexpected(*flush_error);
        if (flushes_before_error > 0) --flushes_before_error;
        return {};
    }

private:
    std::deque<Entry> _script;
};

}  // namespace hub_test
