#pragma once

// Serial ports: one interface that a real port, a simulated device and the
// tests' doubles implement, and the opening of a real port (raw 8N1, no flow
// control, exclusive, a per-read time-out).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "serial_port/expected.hpp"

namespace serial_port {

enum class ErrorKind {
    NoDevice,      // the path names no port, or the device went away
    InvalidInput,  // a setting the port cannot take
    InvalidData,   // bytes the other side cannot take apart
    TimedOut,
    UnexpectedEof,  // fewer bytes than asked for and no more to come
    Unsupported,
    Io,
};

struct Error {
    ErrorKind kind = ErrorKind::Io;
    std::string message;
    int os_error = 0;  // errno where the system failed, else 0
};

Error os_error(ErrorKind kind, std::string_view what, int errno_value);

template <class T = Ok>
using Result = Expected<T, Error>;

enum class DataBits { Five, Six, Seven, Eight };
enum class Parity { None, Odd, Even };
enum class StopBits { One, Two };
enum class FlowControl { None, Software, Hardware };
enum class ClearBuffer { Input, Output, All };

class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual std::string name() const = 0;
    virtual Result<std::uint32_t> baud_rate() const = 0;
    virtual Result<DataBits> data_bits() const = 0;
    virtual Result<FlowControl> flow_control() const = 0;
    virtual Result<Parity> parity() const = 0;
    virtual Result<StopBits> stop_bits() const = 0;
    virtual std::chrono::milliseconds timeout() const = 0;

    virtual Result<> set_baud_rate(std::uint32_t baud) = 0;
    virtual Result<> set_data_bits(DataBits bits) = 0;
    virtual Result<> set_flow_control(FlowControl flow) = 0;
    virtual Result<> set_parity(Parity parity) = 0;
    virtual Result<> set_stop_bits(StopBits bits) = 0;
    virtual Result<> set_timeout(std::chrono::milliseconds timeout) = 0;

    virtual Result<> write_request_to_send(bool level) = 0;
    virtual Result<> write_data_terminal_ready(bool level) = 0;
    virtual Result<bool> read_clear_to_send() = 0;
    virtual Result<bool> read_data_set_ready() = 0;
    virtual Result<bool> read_ring_indicator() = 0;
    virtual Result<bool> read_carrier_detect() = 0;
    virtual Result<> set_break() = 0;
    virtual Result<> clear_break() = 0;

    virtual Result<std::uint32_t> bytes_to_read() = 0;
    virtual Result<std::uint32_t> bytes_to_write() = 0;
    virtual Result<> clear(ClearBuffer which) = 0;
    virtual Result<std::unique_ptr<SerialPort>> try_clone() const = 0;

    // Reads what is there, waiting at most the time-out for the first byte.
    // A real port fails TimedOut when nothing came; 0 means no more will come.
    virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
    virtual Result<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
    // Waits until everything written has been sent.
    virtual Result<> flush() = 0;

    // Fails UnexpectedEof "failed to fill whole buffer" when a read gives 0.
    Result<> read_exact(std::span<std::uint8_t> into);
    Result<> write_all(std::span<const std::uint8_t> bytes);
};

struct OpenOptions {
    std::string path;
    std::uint32_t baud_rate = 9600;
    std::chrono::milliseconds timeout{0};
};

// A real port: the path opened without becoming the controlling terminal,
// claimed exclusively (TIOCEXCL and an advisory lock, which also stops a root
// process), raw 8N1 without flow control at the baud rate. The modem lines
// are left as the driver has them.
Result<std::unique_ptr<SerialPort>> open(const OpenOptions& options);

}  // namespace serial_port
