#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <glm/ext/quaternion_float.hpp>

#include "core/time_gate.hpp"
#include "devices/device_base.hpp"
#include "devices/device_update_listener.hpp"
#include "devices/grip_clocks.hpp"
#include "protocol/device_client_listener.hpp"
#include "protocol/firmware/sarn_grip/client.hpp"
#include "protocol/firmware/sarn_grip/listener.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::devices {

// A grip on a cable, polled strictly: every status it sends is stored and
// answered with the request for the next one. The first status makes it ready.
class sarn_grip : public device_base,
                  public device_update_observable,
                  public protocol::device_client_listener,
                  public protocol::sarn_grip_protocol_listener,
                  public std::enable_shared_from_this<sarn_grip> {
public:
    struct state {
        std::string device_id = "invalid_id";
        std::string port;
        bool button = false;
        std::uint8_t error = 0;
        std::uint8_t hall = 0;
        glm::quat orientation{0.0f, 0.0f, 0.0f, 0.0f};
        bool ready = false;
        bool started = false;
    };

    static constexpr std::int64_t k_reply_timeout_ms = 100;
    static constexpr std::uint64_t k_bad_orientation_log_interval_ms = 1000;

    // Tests lengthen or shorten the reply time-out.
    sarn_grip(std::string port, boost::asio::io_context& io, grip_clocks clocks = {},
              std::int64_t reply_timeout_ms = k_reply_timeout_ms);
    ~sarn_grip() override;
    sarn_grip(const sarn_grip&) = delete;
    sarn_grip& operator=(const sarn_grip&) = delete;

    // The object must be held by a shared_ptr.
    bool start();
    void stop();
    state get_state() const;
    // Lets a test time a grip out as soon as it falls silent.
    void set_reply_timeout(std::int64_t reply_timeout_ms) { _client.set_timeout(reply_timeout_ms); }
    // The ready flag without a copy of the state.
    bool is_ready() const;
    // False from the moment the client stops, before the device reports it.
    bool client_running() const noexcept { return _client.is_started(); }

    std::string device_id() const override;
    std::string port_name() const override { return _port; }
    device_type get_type() const override { return device_type::sarn_grip; }
    device_family get_family() const override { return device_family::sarn_grip; }
    // The wired grip's firmware version is not read.
    protocol::fw_version get_firmware_version() const override { return {}; }

    // Client callbacks, on the I/O thread.
    void on_status_update_received(
        const protocol::sarn_grip_status_update_payload& payload) override;
    void on_stop() override;
    void on_timeout() override;
    void on_message_received() override;

private:
    const std::string _port;
    const grip_clocks _clocks;
    protocol::sarn_grip_firmware_client _client;
    mutable std::mutex _state_mutex;
    state _state;
    // Set by stop(), cleared by start(): a status already on its way when the
    // client stopped writes nothing and queues no poll.
    bool _halted = false;
    core::time_gate _bad_orientation_gate{k_bad_orientation_log_interval_ms};
};

}  // namespace korva::devices
