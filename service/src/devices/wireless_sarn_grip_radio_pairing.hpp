#pragma once

// One radio pairing of a wireless grip handle with its USB transceiver: a
// time-driven state machine over the two-port pairing link. It reads what it
// needs, writes the new network to the handle (over its cable, or over the air
// with the transceiver in pairing mode) and, in replace mode, to the
// transceiver, and puts back what it changed before it reports a failure.
//
// Every entry point runs on the I/O thread that runs the link; no lock. Time
// limits are checked only in tick(), against the `now` the caller passes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "devices/wireless_sarn_grip_radio_pairing_types.hpp"
#include "protocol/firmware/wireless_sarn_grip/pairing_link.hpp"

namespace boost::asio {
class io_context;
}

namespace korva::devices::wireless_sarn_grip_radio_pairing {

using protocol::wsg_pairing::frame;
using protocol::wsg_pairing::pairing_io;
using protocol::wsg_pairing::port_role;

class pairing_sequencer : public std::enable_shared_from_this<pairing_sequencer> {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using port_present_fn = std::function<bool(const std::string&)>;

    enum class phase : std::uint8_t {
        idle = 0,
        open_transceiver = 1,
        await_transceiver_cfg = 2,
        open_handle = 3,
        await_handle_id = 4,
        await_handle_cfg = 5,
        await_handle_write = 6,
        await_handle_reopen = 7,
        await_handle_readback = 8,
        await_pairing_mode = 9,
        transceiver_rebooting = 10,
        await_transceiver_reopen = 11,
        scan = 12,
        await_radio_write = 13,
        await_transceiver_write = 14,
        await_transceiver_readback = 15,
        await_restart = 16,
        restore_transceiver = 17,
        reopen_handle_for_restore = 18,
        restore_handle = 19,
        done = 20,
    };

    // Role transceiver is the first port, handle the second. The link's
    // callbacks reach the sequencer through a weak reference. Opens nothing.
    static std::shared_ptr<pairing_sequencer> create(boost::asio::io_context& io,
                                                     std::string transceiver_port,
                                                     std::string handle_port,
                                                     port_present_fn port_present,
                                                     std::uint64_t seed,
                                                     const pairing_timeouts& timeouts);

    // Over any link; the generator takes the low 32 bits of the seed.
    pairing_sequencer(std::shared_ptr<pairing_io> link, std::uint64_t seed,
                      const pairing_timeouts& timeouts);
    pairing_sequencer(const pairing_sequencer&) = delete;
    pairing_sequencer& operator=(const pairing_sequencer&) = delete;

    bool running() const noexcept { return _phase != phase::idle && _phase != phase::done; }
    void start(time_point now, const pairing_options& options);
    void tick(time_point now);
    void on_frame(port_role role, const frame& f, time_point now);
    void on_port_lost(port_role role, time_point now);
    // Ends the run without reporting: both callbacks dropped, the link shut.
    void shutdown();

    phase current_phase() const noexcept { return _phase; }
    const pairing_result& result() const noexcept { return _result; }

    // Called on every step entered; and once when a run ends (not after shutdown).
    std::function<void(step)> on_step;
    std::function<void(const pairing_result&)> on_finished;

private:
    void enter(phase p, time_point now);
    void enter_step(step s);
    void send(port_role role, std::uint8_t type, std::span<const std::uint8_t> payload,
              time_point now);
    void send(port_role role, std::uint8_t type, time_point now) { send(role, type, {}, now); }
    void send_cfg(port_role role, std::uint8_t type, const wireless_sarn_grip_net_cfg& cfg,
                  time_point now);
    void send_pairing_mode(std::uint8_t value, time_point now);
    bool since(time_point from, std::int64_t ms, time_point now) const;
    bool reopened(port_role role, time_point now);

    void try_open(bool at_entry, time_point now);
    void retry_read(time_point now);
    void on_reply(const frame& f, time_point now);
    bool on_reboot_started(port_role role, time_point now);
    void on_handle_cfg_written(time_point now);
    void configure_transceiver(time_point now);
    void on_transceiver_configured(time_point now);
    void evaluate_scan(time_point now);
    void fail(failure reason, std::string message, time_point now);
    void restore_next(time_point now);
    void finish();

    std::shared_ptr<pairing_io> _link;
    pairing_timeouts _timeouts;
    std::mt19937 _generator;
    pairing_options _options;
    phase _phase = phase::idle;
    step _current_step = step::reading_transceiver_config;
    time_point _phase_entered_at{};
    time_point _last_send_at{};
    std::uint8_t _attempt = 0;
    std::uint8_t _index_counter = 0;
    std::uint8_t _pending_index = 0;
    std::uint8_t _pending_type = 0;
    port_role _pending_role = port_role::transceiver;
    std::optional<wireless_sarn_grip_net_cfg> _transceiver_cfg;
    std::optional<wireless_sarn_grip_net_cfg> _handle_cfg;
    wireless_sarn_grip_net_cfg _new_cfg{};
    std::optional<std::uint16_t> _handle_id;
    std::set<std::uint16_t> _seen_handles;
    std::optional<std::set<std::uint16_t>> _previous_scan;
    bool _transceiver_in_pairing_mode = false;
    bool _handle_needs_restore = false;
    bool _handle_configured = false;
    bool _handle_outcome_uncertain = false;
    bool _transceiver_outcome_uncertain = false;
    pairing_result _result;
};

}  // namespace korva::devices::wireless_sarn_grip_radio_pairing
