#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "protocol/firmware/wireless_sarn_grip/pairing_frames.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::protocol::detail {
class serial_port;
}

namespace korva::protocol::wsg_pairing {

enum class port_role : std::uint8_t { transceiver = 0, handle = 1 };

std::string_view port_role_word(port_role role) noexcept;

// What the pairing sequence needs of its two serial ports.
class pairing_io {
public:
    virtual ~pairing_io() = default;
    virtual bool open(port_role role) = 0;
    virtual void close(port_role role) = 0;
    virtual bool is_open(port_role role) const = 0;
    // The complete wire form, as encode_frame gives it.
    virtual bool send(port_role role, std::span<const std::uint8_t> bytes) = 0;
    virtual bool port_present(port_role role) const = 0;
    virtual void shutdown() = 0;
};

// The transceiver and cabled-handle ports on the I/O context: opens them on
// request, reads continuously from each open one and reports every frame and
// every lost port. Everything runs on the I/O thread; no lock. Per-port
// generations make completions of a closed or reopened port harmless.
class pairing_link final : public pairing_io, public std::enable_shared_from_this<pairing_link> {
public:
    using frame_handler = std::function<void(port_role, const frame&)>;
    using closed_handler = std::function<void(port_role)>;
    using present_check = std::function<bool(const std::string&)>;

    static constexpr std::size_t k_read_size = 256;

    // Always owned by a shared pointer: pending transfers hold the link.
    pairing_link(boost::asio::io_context& io, std::string transceiver_port,
                 std::string handle_port, frame_handler on_frame, closed_handler on_closed,
                 present_check port_present_check);
    ~pairing_link() override;
    pairing_link(const pairing_link&) = delete;
    pairing_link& operator=(const pairing_link&) = delete;

    bool open(port_role role) override;
    // Never calls on_closed.
    void close(port_role role) override;
    bool is_open(port_role role) const override;
    // Starts a write of a copy at once; its outcome is only logged.
    bool send(port_role role, std::span<const std::uint8_t> bytes) override;
    bool port_present(port_role role) const override;
    // Both callbacks emptied, both ports closed.
    void shutdown() override;

    const std::string& port_name(port_role role) const;

private:
    struct port {
        std::string name;
        std::unique_ptr<detail::serial_port> serial;
        std::array<std::uint8_t, k_read_size> read_buffer{};
        frame_reader reader;
        std::int32_t generation = 0;
    };

    port& at(port_role role) { return _ports[static_cast<std::size_t>(role)]; }
    const port& at(port_role role) const { return _ports[static_cast<std::size_t>(role)]; }
    void start_read(port_role role);
    void on_read(port_role role, std::int32_t generation, std::size_t n);

    std::array<port, 2> _ports;
    frame_handler _on_frame;
    closed_handler _on_closed;
    present_check _port_present_check;
};

// The link's two callbacks forwarded to a sequencer built after the link:
// each handler reaches it through one shared cell holding a weak reference,
// so a handler never keeps it alive. The sequencer provides
// `on_frame(port_role, const frame&, time_point)` and
// `on_port_lost(port_role, time_point)`, called with the steady clock's now.
template <class Sequencer>
class pairing_forwarding {
public:
    pairing_link::frame_handler frame_handler() const {
        return [cell = _cell](port_role role, const frame& f) {
            if (const auto target = cell->lock())
                target->on_frame(role, f, std::chrono::steady_clock::now());
        };
    }
    pairing_link::closed_handler closed_handler() const {
        return [cell = _cell](port_role role) {
            if (const auto target = cell->lock())
                target->on_port_lost(role, std::chrono::steady_clock::now());
        };
    }
    // Once the sequencer exists.
    void bind(const std::shared_ptr<Sequencer>& target) const { *_cell = target; }

private:
    std::shared_ptr<std::weak_ptr<Sequencer>> _cell = std::make_shared<std::weak_ptr<Sequencer>>();
};

}  // namespace korva::protocol::wsg_pairing
