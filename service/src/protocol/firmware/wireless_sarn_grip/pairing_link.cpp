#include "protocol/firmware/wireless_sarn_grip/pairing_link.hpp"

#include <vector>

#include <boost/asio/error.hpp>

#include "core/log.hpp"
#include "core/os.hpp"
#include "protocol/detail/serial_port.hpp"

namespace korva::protocol::wsg_pairing {

std::string_view port_role_word(port_role role) noexcept {
    return role == port_role::transceiver ? "transceiver" : "handle";
}

pairing_link::pairing_link(boost::asio::io_context& io, std::string transceiver_port,
                           std::string handle_port, frame_handler on_frame,
                           closed_handler on_closed, present_check port_present_check)
    : _on_frame(std::move(on_frame)),
      _on_closed(std::move(on_closed)),
      _port_present_check(std::move(port_present_check)) {
    _ports[0].name = std::move(transceiver_port);
    _ports[1].name = std::move(handle_port);
    for (auto& p : _ports) p.serial = std::make_unique<detail::serial_port>(io);
}

pairing_link::~pairing_link() { shutdown(); }

bool pairing_link::open(port_role role) {
    auto& p = at(role);
    if (p.serial->is_open()) return true;
    // Options are part of the open: a port that refuses them is closed again.
    if (const auto ec = p.serial->open(p.name)) {
        KORVA_TRACE("[wsg_pairing][port {}] open failed: {}", p.name, ec.message());
        return false;
    }
    if (!core::os::flush_serial_io(p.serial->native_handle()))
        KORVA_TRACE("[wsg_pairing][port {}] flush_serial_io failed: continuing anyway", p.name);
    p.reader.clear();
    ++p.generation;
    KORVA_DEBUG("[wsg_pairing][port {}] opened ({})", p.name, port_role_word(role));
    start_read(role);
    return true;
}

void pairing_link::close(port_role role) {
    auto& p = at(role);
    ++p.generation;
    if (!p.serial->is_open()) return;
    p.serial->close();
    p.reader.clear();
    KORVA_DEBUG("[wsg_pairing][port {}] closed ({})", p.name, port_role_word(role));
}

bool pairing_link::is_open(port_role role) const { return at(role).serial->is_open(); }

bool pairing_link::send(port_role role, std::span<const std::uint8_t> bytes) {
    auto& p = at(role);
    if (!p.serial->is_open()) return false;
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    p.serial->async_write_all(
        buffer->data(), buffer->size(),
        [self = shared_from_this(), role, buffer, generation = p.generation](
            const boost::system::error_code& ec, std::size_t) {
            if (!ec || ec == boost::asio::error::operation_aborted) return;
            const auto& port = self->at(role);
            if (port.generation != generation) return;
            KORVA_DEBUG("[wsg_pairing][port {}] write failed: {}", port.name, ec.message());
        });
    return true;
}

bool pairing_link::port_present(port_role role) const {
    const auto& name = at(role).name;
    if (!_port_present_check || name.empty()) return false;
    return _port_present_check(name);
}

void pairing_link::shutdown() {
    _on_frame = nullptr;
    _on_closed = nullptr;
    close(port_role::transceiver);
    close(port_role::handle);
}

const std::string& pairing_link::port_name(port_role role) const { return at(role).name; }

void pairing_link::start_read(port_role role) {
    auto& p = at(role);
    p.serial->async_read_some(
        p.read_buffer.data(), p.read_buffer.size(),
        [self = shared_from_this(), role, generation = p.generation](
            const boost::system::error_code& ec, std::size_t n) {
            auto& port = self->at(role);
            if (port.generation != generation) return;
            if (ec == boost::asio::error::operation_aborted) return;
            if (ec) {
                KORVA_DEBUG("[wsg_pairing][port {}] read ended: {}", port.name, ec.message());
                self->close(role);
                // A copy: the callback may shut the link down and empty the member.
                if (auto on_closed = self->_on_closed) on_closed(role);
                return;
            }
            self->on_read(role, generation, n);
        });
}

void pairing_link::on_read(port_role role, std::int32_t generation, std::size_t n) {
    auto& p = at(role);
    const auto frames = p.reader.feed({p.read_buffer.data(), n});
    for (const auto& f : frames) {
        if (!_on_frame) break;
        auto on_frame = _on_frame;
        on_frame(role, f);
        if (p.generation != generation) break;
    }
    if (p.generation == generation && p.serial->is_open()) start_read(role);
}

}  // namespace korva::protocol::wsg_pairing
