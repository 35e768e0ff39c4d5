#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/detail/async_gate.hpp"
#include "protocol/detail/timers.hpp"
#include "protocol/device_client_listener.hpp"
#include "protocol/firmware/sarn_grip/listener.hpp"
#include "protocol/firmware/sarn_grip/protocol.hpp"
#include "protocol/triage_oldest_first.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::protocol {

namespace detail {
class serial_port;
}

// The service's end of a wired grip link: writes the requests the device asks
// for, one at a time and oldest first, reads each answer and reports it. It
// sends nothing of its own accord.
class sarn_grip_firmware_client : public device_client_observable,
                                  public sarn_grip_protocol_observable {
public:
    using device_client_observable::add_listener;
    using device_client_observable::remove_listener;
    using sarn_grip_protocol_observable::add_listener;
    using sarn_grip_protocol_observable::remove_listener;

    sarn_grip_firmware_client(std::string port_name, std::int64_t reply_timeout_ms,
                              boost::asio::io_context& io);
    ~sarn_grip_firmware_client() override;
    sarn_grip_firmware_client(const sarn_grip_firmware_client&) = delete;
    sarn_grip_firmware_client& operator=(const sarn_grip_firmware_client&) = delete;

    // Before start: handlers started afterwards do nothing once the owner is gone.
    void bind_owner(std::weak_ptr<const void> owner);
    bool start();
    void stop();

    // Restarts the deadline of a request awaiting its reply.
    void set_timeout(std::int64_t reply_timeout_ms);

    void send_wakeup();
    // The newest payload wins, also while one is pending.
    void send_error_query(const sarn_grip_error_query_payload& payload);
    void send_state_update();

    const std::string& port_name() const noexcept { return _port_name; }
    bool is_started() const noexcept { return _started.load(); }

private:
    using queue_t = triage_oldest_first<sarn_grip_wakeup_message, sarn_grip_error_query_message,
                                        sarn_grip_state_update_message>;
    class completion;

    template <class M>
    void request();
    // The try_write_message step; expects the request mutex held.
    void try_write_locked();
    void write_message(const std::vector<std::uint8_t>& codes);
    // Reads of one exchange carry the session of its write.
    void read_message(std::uint64_t session);
    void read_payload(void* payload, std::size_t size, std::uint8_t header, std::uint64_t session);
    void on_write_done(std::uint8_t header, std::uint64_t session);
    void on_header(std::uint64_t session);
    void on_payload(std::uint8_t header, std::uint64_t session);
    // Ends the exchange and writes the next pending request, unless the link
    // was restarted meanwhile.
    void end_exchange(std::uint64_t session);
    void on_deadline();
    // True when this call stopped a running client.
    bool stop_client();
    void stop_network();

    const std::string _port_name;
    std::atomic<std::int64_t> _reply_timeout_ms;
    std::atomic<bool> _started{false};
    std::atomic<bool> _awaiting_reply{false};
    // Bumped on every stop, so completions of an earlier link are ignored.
    std::atomic<std::uint64_t> _session{0};
    std::unique_ptr<detail::serial_port> _port;
    timeout _deadline;
    // Shared with every handler in flight, which may outlive the client.
    std::shared_ptr<detail::async_gate> _gate = std::make_shared<detail::async_gate>();
    std::weak_ptr<const void> _owner;
    bool _has_owner = false;

    // Guards the queue, the stored records and the started and in-flight
    // transitions; taken before the port's own lock, never while listeners run.
    std::mutex _request_mutex;
    sarn_grip_wakeup_message _wakeup;
    sarn_grip_error_query_message _error_query;
    sarn_grip_state_update_message _state_update;
    queue_t _queue;
    std::vector<std::uint8_t> _next_codes;

    std::uint8_t _header = 0;
    sarn_grip_device_info_message _device_info;
    sarn_grip_status_update_message _status_update;
    sarn_grip_error_update_message _error_update;

    // The bytes in flight; a request stored meanwhile cannot change them.
    sarn_grip_wakeup_message _wakeup_out;
    sarn_grip_error_query_message _error_query_out;
    sarn_grip_state_update_message _state_update_out;
};

}  // namespace korva::protocol
