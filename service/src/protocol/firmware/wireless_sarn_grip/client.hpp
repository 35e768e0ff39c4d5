#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "protocol/detail/async_gate.hpp"
#include "protocol/detail/timers.hpp"
#include "protocol/device_client_listener.hpp"
#include "protocol/firmware/wireless_sarn_grip/listener.hpp"
#include "protocol/firmware/wireless_sarn_grip/protocol.hpp"
#include "protocol/triage_oldest_first.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::protocol {

namespace detail {
class serial_port;
}

// The clocks of the client: the steady one paces the checksum statistics, the
// wall one stamps extension data. Tests replace them.
struct wireless_sarn_grip_clocks {
    std::function<std::chrono::steady_clock::time_point()> steady = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::int64_t()> wall_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
};

// The service's end of a wireless grip's USB transceiver: reads the SLIP
// stream, reports every valid frame, and writes the newest request of each
// type one after another without waiting for replies. Silence stops it.
class wireless_sarn_grip_firmware_client : public device_client_observable,
                                           public wireless_sarn_grip_protocol_observable {
public:
    using device_client_observable::add_listener;
    using device_client_observable::remove_listener;
    using wireless_sarn_grip_protocol_observable::add_listener;
    using wireless_sarn_grip_protocol_observable::remove_listener;

    static constexpr std::size_t k_read_size = 20;
    static constexpr std::size_t k_piece_capacity = 255;
    static constexpr std::chrono::seconds k_statistics_period{5};

    wireless_sarn_grip_firmware_client(std::string port_name, std::int64_t timeout_ms,
                                       boost::asio::io_context& io,
                                       wireless_sarn_grip_clocks clocks = {});
    ~wireless_sarn_grip_firmware_client() override;
    wireless_sarn_grip_firmware_client(const wireless_sarn_grip_firmware_client&) = delete;
    wireless_sarn_grip_firmware_client& operator=(const wireless_sarn_grip_firmware_client&) =
        delete;

    bool start();
    void stop();
    void reset();
    void reset_stats();
    void set_timeout(std::int64_t timeout_ms);
    // Before start: handlers started afterwards do nothing once the owner is gone.
    void bind_owner(std::weak_ptr<const void> owner);

    void send_handle_info_request(std::uint16_t handle_id);
    void send_transceiver_info_request();
    // True when an earlier parameter write was replaced before reaching the port.
    bool send_handle_parameter_set(std::uint16_t handle_id, std::uint8_t parameter,
                                   std::uint16_t value);
    void send_user_data_update(const std::array<std::uint8_t, 20>& data);

    const std::string& port_name() const noexcept { return _port_name; }
    bool is_started() const noexcept { return _started.load(); }

    struct statistics {
        std::uint64_t ok = 0;
        std::uint64_t bad = 0;
        std::uint64_t decode_failures = 0;
        std::uint64_t total = 0;
    };
    statistics stats() const noexcept;

private:
    using queue_t =
        triage_oldest_first<wireless_sarn_grip_handle_info_message,
                            wireless_sarn_grip_transceiver_info_message,
                            wireless_sarn_grip_extension_data_message,
                            wireless_sarn_grip_parameter_set_message>;
    class completion;

    template <class M, class Fill>
    void stage(M& stored, Fill fill);
    // Expects the request mutex held.
    void try_write_locked();
    void write_message(std::uint8_t code);
    // The stored request of a queued type.
    template <class M>
    M& stored();
    void read_message(std::uint64_t session);
    void on_read(std::size_t n, std::uint64_t session);
    void append_piece(std::span<const std::uint8_t> bytes);
    void process_chunked_data();
    void check_statistics();
    void process_message();
    void on_write_done();
    void stop_network();
    void on_deadline();
    // Whether this call stopped a started client; a time-out logs so first.
    bool stop_client(bool timed_out);

    const std::string _port_name;
    const wireless_sarn_grip_clocks _clocks;
    std::atomic<bool> _started{false};
    std::atomic<bool> _write_in_flight{false};
    // Bumped by every start and stop, so completions of an earlier link are ignored.
    std::atomic<std::uint64_t> _session{0};
    bool _statistics_checked = false;  // the first piece always runs a check
    std::chrono::steady_clock::time_point _last_statistics{};
    std::atomic<std::uint64_t> _frames_ok{0};
    std::atomic<std::uint64_t> _frames_bad{0};
    std::atomic<std::uint64_t> _decode_failures{0};
    std::atomic<std::uint64_t> _frames_total{0};
    std::unique_ptr<detail::serial_port> _port;
    std::atomic<std::int64_t> _timeout_ms;
    timeout _deadline;

    std::array<std::uint8_t, k_read_size> _read_buffer{};
    std::array<std::uint8_t, k_piece_capacity + 1> _piece{};
    std::size_t _piece_fill = 0;
    std::vector<std::uint8_t> _decoded;

    // Guards the stored requests, the queue, the staged flag and the started
    // and in-flight checks before a write.
    std::mutex _request_mutex;
    queue_t _queue;
    std::vector<std::uint8_t> _next_codes;
    wireless_sarn_grip_handle_info_message _handle_info;
    wireless_sarn_grip_transceiver_info_message _transceiver_info;
    wireless_sarn_grip_extension_data_message _extension_data;
    wireless_sarn_grip_parameter_set_message _parameter_set;
    bool _parameter_set_staged = false;

    std::shared_ptr<detail::async_gate> _gate = std::make_shared<detail::async_gate>();
    std::weak_ptr<const void> _owner;
    bool _has_owner = false;
    // Serialises start and stop, and the start of each read against them.
    std::mutex _stop_mutex;
};

}  // namespace korva::protocol
