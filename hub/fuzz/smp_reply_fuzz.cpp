// A port that serves any bytes to one exchange: it ends in an error or in a
// header and a value, and what it holds stays bounded by the longest frame.
#include <cstdlib>
#include <cstring>

#include "serial_port/serial_port.hpp"
#include "smp_client/transfer.hpp"

namespace {

using namespace serial_port;

class BytesPort final : public SerialPort {
public:
    BytesPort(const unsigned char* data, std::size_t size) : _data(data), _size(size) {}
    std::string name() const override { return "fuzz"; }
    Result<std::uint32_t> baud_rate() const override { return 9600u; }
    Result<DataBits> data_bits() const override { return DataBits::Eight; }
    Result<FlowControl> flow_control() const override { return FlowControl::None; }
    Result<Parity> parity() const override { return Parity::None; }
    Result<StopBits> stop_bits() const override { return StopBits::One; }
    std::chrono::milliseconds timeout() const override { return {}; }
    Result<> set_baud_rate(std::uint32_t) override { return {}; }
    Result<> set_data_bits(DataBits) override { return {}; }
    Result<> set_flow_control(FlowControl) override { return {}; }
    Result<> set_parity(Parity) override { return {}; }
    Result<> set_stop_bits(StopBits) override { return {}; }
    Result<> set_timeout(std::chrono::milliseconds) override { return {}; }
    Result<> write_request_to_send(bool) override { return {}; }
    Result<> write_data_terminal_ready(bool) override { return {}; }
    Result<bool> read_clear_to_send() override { return true; }
    Result<bool> read_data_set_ready() override { return true; }
    Result<bool> read_ring_indicator() override { return true; }
    Result<bool> read_carrier_detect() override { return true; }
    Result<> set_break() override { return {}; }
    Result<> clear_break() override { return {}; }
    Result<std::uint32_t> bytes_to_read() override { return 0u; }
    Result<std::uint32_t> bytes_to_write() override { return 0u; }
    Result<> clear(ClearBuffer) override { return {}; }
    Result<std::unique_ptr<SerialPort>> try_clone() const override { return unexpected(Error{}); }
    Result<std::size_t> read(std::span<std::uint8_t> into) override {
        if (_at == _size) return unexpected(Error{ErrorKind::TimedOut, "Operation timed out"});
        const std::size_t n = std::min(into.size(), _size - _at);
        std::memcpy(into.data(), _data + _at, n);
        _at += n;
        return n;
    }
    Result<std::size_t> write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
    Result<> flush() override { return {}; }
    std::size_t consumed() const { return _at; }

private:
    const unsigned char* _data;
    std::size_t _size;
    std::size_t _at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    auto port = std::make_unique<BytesPort>(data, size);
    BytesPort& p = *port;
    smp_client::SerialTransport transport({}, std::move(port));
    const auto reply = transport.transceive(smp_client::NmpOp::Read, smp_client::NmpGroup::Image, 0, {});
    // However long the input, no more than two frames' worth of text is read.
    if (p.consumed() > 2 * smp_client::max_reply_text + 2) std::abort();
    if (reply && reply->header.op != smp_client::NmpOp::ReadRsp) std::abort();
    return 0;
}
