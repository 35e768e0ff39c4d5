#include "devices/wireless_sarn_grip_radio_pairing.hpp"

#include <array>
#include <utility>

#include "core/log.hpp"

namespace korva::devices::wireless_sarn_grip_radio_pairing {

namespace wsg = protocol::wsg_pairing;
using wsg::port_role_word;

pairing_sequencer::pairing_sequencer(std::shared_ptr<pairing_io> link, std::uint64_t seed,
                                     const pairing_timeouts& timeouts)
    : _link(std::move(link)),
      _timeouts(timeouts),
      _generator(static_cast<std::uint32_t>(seed)) {}

std::shared_ptr<pairing_sequencer> pairing_sequencer::create(boost::asio::io_context& io,
                                                             std::string transceiver_port,
                                                             std::string handle_port,
                                                             port_present_fn port_present,
                                                             std::uint64_t seed,
                                                             const pairing_timeouts& timeouts) {
    wsg::pairing_forwarding<pairing_sequencer> forwarding;
    auto link = std::make_shared<wsg::pairing_link>(
        io, std::move(transceiver_port), std::move(handle_port), forwarding.frame_handler(),
        forwarding.closed_handler(), std::move(port_present));
    auto sequencer = std::make_shared<pairing_sequencer>(std::move(link), seed, timeouts);
    forwarding.bind(sequencer);
    return sequencer;
}

bool pairing_sequencer::since(time_point from, std::int64_t ms, time_point now) const {
    return now - from >= std::chrono::milliseconds(ms);
}

void pairing_sequencer::enter(phase p, time_point now) {
    _phase = p;
    _phase_entered_at = now;
    _last_send_at = now;
}

void pairing_sequencer::enter_step(step s) {
    _current_step = s;
    KORVA_DEBUG("[radio_pairing] step '{}'", to_string(s));
    if (on_step) {
        const auto callback = on_step;  // it may replace itself
        callback(s);
    }
}

void pairing_sequencer::send(port_role role, std::uint8_t type,
                             std::span<const std::uint8_t> payload, time_point now) {
    _last_send_at = now;
    _index_counter = _index_counter == 255 ? 1 : static_cast<std::uint8_t>(_index_counter + 1);
    _pending_index = _index_counter;
    _pending_type = type;
    _pending_role = role;
    const auto bytes = wsg::encode_frame(type, _pending_index, payload);
    if (!_link->send(role, bytes))
        KORVA_DEBUG("[radio_pairing] send 0x{:02X} on the {} port failed: port not open", type,
                    port_role_word(role));
}

void pairing_sequencer::send_cfg(port_role role, std::uint8_t type,
                                 const wireless_sarn_grip_net_cfg& cfg, time_point now) {
    const auto bytes = wsg::net_cfg_bytes(cfg);
    send(role, type, bytes, now);
}

void pairing_sequencer::send_pairing_mode(std::uint8_t value, time_point now) {
    const std::array<std::uint8_t, 1> payload{value};
    send(port_role::transceiver, message::pairing_mode, payload, now);
}

// A port that must come back is looked for once per retry interval.
bool pairing_sequencer::reopened(port_role role, time_point now) {
    if (!since(_last_send_at, _timeouts.port_retry_interval_ms, now)) return false;
    _last_send_at = now;
    return _link->port_present(role) && _link->open(role);
}

void pairing_sequencer::start(time_point now, const pairing_options& options) {
    KORVA_FAIL_IF_MSG(running(),
                      "[radio_pairing] start called while a sequence is running: ignoring");
    _result = pairing_result{};
    _options = options;
    _transceiver_cfg.reset();
    _handle_cfg.reset();
    _handle_id.reset();
    _seen_handles.clear();
    _previous_scan.reset();
    _transceiver_in_pairing_mode = false;
    _handle_needs_restore = false;
    _handle_configured = false;
    _handle_outcome_uncertain = false;
    _transceiver_outcome_uncertain = false;
    enter_step(step::reading_transceiver_config);
    enter(phase::open_transceiver, now);
    try_open(true, now);
}

void pairing_sequencer::try_open(bool at_entry, time_point now) {
    const bool transceiver = _phase == phase::open_transceiver;
    const auto role = transceiver ? port_role::transceiver : port_role::handle;
    if (since(_phase_entered_at, _timeouts.port_open_timeout_ms, now))
        return fail(failure::port_unavailable,
                    fmt::format("the {} port could not be opened", port_role_word(role)), now);
    if (!at_entry && !since(_last_send_at, _timeouts.port_retry_interval_ms, now)) return;
    _last_send_at = now;
    if (!_link->is_open(role) && !_link->open(role)) return;
    enter(transceiver ? phase::await_transceiver_cfg : phase::await_handle_id, now);
    _attempt = 1;
    send(role, transceiver ? message::read_config : message::handle_identity, now);
}

void pairing_sequencer::retry_read(time_point now) {
    if (!since(_last_send_at, _timeouts.reply_timeout_ms, now)) return;
    if (_phase == phase::await_handle_id) {
        enter(phase::await_handle_cfg, now);
        _attempt = 1;
        return send(port_role::handle, message::read_handle_config, now);
    }
    const bool transceiver = _phase == phase::await_transceiver_cfg;
    if (_attempt < _timeouts.query_attempts) {
        ++_attempt;
        return transceiver ? send(port_role::transceiver, message::read_config, now)
                           : send(port_role::handle, message::read_handle_config, now);
    }
    if (transceiver)
        fail(failure::transceiver_no_response,
             "no reply to the transceiver configuration read (0xC4)", now);
    else
        fail(failure::handle_no_response, "no reply to the handle configuration read (0xD5)",
             now);
}

void pairing_sequencer::tick(time_point now) {
    const auto& t = _timeouts;
    switch (_phase) {
    case phase::idle:
    case phase::done:
        return;
    case phase::open_transceiver:
    case phase::open_handle:
        return try_open(false, now);
    case phase::await_transceiver_cfg:
    case phase::await_handle_id:
    case phase::await_handle_cfg:
        return retry_read(now);
    case phase::await_handle_write:
        if (since(_phase_entered_at, t.reboot_timeout_ms, now)) {
            enter(phase::await_handle_readback, now);
            _attempt = 1;
            send(port_role::handle, message::read_handle_config, now);
        }
        return;
    case phase::await_handle_reopen:
        if (since(_phase_entered_at, t.reenumeration_timeout_ms, now)) {
            _handle_outcome_uncertain = true;
            return fail(failure::handle_configuration_failed,
                        "the handle port did not come back after the configuration (0xD4): it "
                        "may hold the new network",
                        now);
        }
        if (reopened(port_role::handle, now)) {
            enter(phase::await_handle_readback, now);
            _attempt = 1;
            send(port_role::handle, message::read_handle_config, now);
        }
        return;
    case phase::await_handle_readback:
        if (!since(_last_send_at, t.reply_timeout_ms, now)) return;
        if (_attempt < t.query_attempts) {
            ++_attempt;
            return send(port_role::handle, message::read_handle_config, now);
        }
        _handle_outcome_uncertain = true;
        return fail(failure::handle_configuration_failed,
                    "no reply to the handle configuration read (0xD5) after 0xD4: it may hold "
                    "the new network",
                    now);
    case phase::await_pairing_mode:
        if (since(_phase_entered_at, t.reboot_timeout_ms, now))
            fail(failure::transceiver_rejected_pairing_mode,
                 "no reply to the pairing-mode command (0xC0)", now);
        return;
    case phase::transceiver_rebooting:
        if (since(_phase_entered_at, t.reboot_settle_ms, now))
            enter(phase::await_transceiver_reopen, now);
        return;
    case phase::await_transceiver_reopen:
        if (since(_phase_entered_at, t.reenumeration_timeout_ms, now))
            return fail(failure::transceiver_not_reenumerated,
                        "transceiver port did not come back after its reboot", now);
        if (reopened(port_role::transceiver, now)) {
            enter_step(step::scanning);
            enter(phase::scan, now);
            send(port_role::transceiver, message::scan, now);
        }
        return;
    case phase::scan:
        if (since(_phase_entered_at, t.scan_timeout_ms, now))
            return fail(failure::no_handle_found,
                        fmt::format("no handle showed up in pairing mode (seen: {})",
                                    format_ids(_seen_handles)),
                        now);
        if (since(_last_send_at, t.scan_poll_interval_ms, now)) {
            evaluate_scan(now);
            if (_phase == phase::scan) send(port_role::transceiver, message::scan, now);
        }
        return;
    case phase::await_radio_write:
        if (since(_phase_entered_at, t.radio_write_timeout_ms, now)) {
            _handle_outcome_uncertain = true;
            fail(failure::handle_configuration_failed, "no reply to the handle configuration (0xD4)",
                 now);
        }
        return;
    case phase::await_transceiver_write:
        if (!since(_phase_entered_at, t.transceiver_write_timeout_ms, now)) return;
        if (_attempt < t.transceiver_write_attempts) {
            ++_attempt;
            KORVA_INFO("[radio_pairing] 0xC3 not acknowledged: attempt {}/{}", _attempt,
                       t.transceiver_write_attempts);
            enter(phase::await_transceiver_write, now);
            return send_cfg(port_role::transceiver, message::store_config, _new_cfg, now);
        }
        enter(phase::await_transceiver_readback, now);
        _attempt = 1;
        return send(port_role::transceiver, message::read_config, now);
    case phase::await_transceiver_readback:
        if (!since(_last_send_at, t.reply_timeout_ms, now)) return;
        if (_attempt < t.query_attempts) {
            ++_attempt;
            return send(port_role::transceiver, message::read_config, now);
        }
        _transceiver_outcome_uncertain = true;
        _handle_needs_restore = false;
        return fail(failure::transceiver_configuration_failed,
                    "no reply to the transceiver configuration (0xC3) or its read-back (0xC4)",
                    now);
    case phase::await_restart:
        if (since(_phase_entered_at, t.reboot_timeout_ms, now)) {
            _result.message =
                "transceiver restart (0xC0 00) not acknowledged: replug the transceiver if it "
                "stays silent";
            KORVA_WARNING("[radio_pairing] {}", _result.message);
            finish();
        }
        return;
    case phase::restore_transceiver:
    case phase::restore_handle:
        if (since(_phase_entered_at, t.restore_timeout_ms, now)) {
            const auto role = _phase == phase::restore_handle ? port_role::handle
                                                               : port_role::transceiver;
            KORVA_WARNING("[radio_pairing] restore of the {} not acknowledged: giving up",
                          port_role_word(role));
            _link->close(role);
            if (role == port_role::handle) _handle_needs_restore = false;
            else _transceiver_in_pairing_mode = false;
            restore_next(now);
        }
        return;
    case phase::reopen_handle_for_restore:
        if (since(_phase_entered_at, t.reenumeration_timeout_ms, now)) {
            KORVA_WARNING(
                "[radio_pairing] handle port could not be re-opened to restore it: giving up");
            _handle_needs_restore = false;
            return restore_next(now);
        }
        if (reopened(port_role::handle, now)) {
            enter(phase::restore_handle, now);
            send_cfg(port_role::handle, message::write_handle, *_handle_cfg, now);
        }
        return;
    }
}

void pairing_sequencer::on_frame(port_role role, const frame& f, time_point now) {
    if (!running() || role != _pending_role || f.type != _pending_type) return;
    if (f.type != message::scan && f.index != _pending_index) return;
    on_reply(f, now);
}

void pairing_sequencer::on_reply(const frame& f, time_point now) {
    const auto cfg = wsg::parse_net_cfg(f);
    switch (_phase) {
    case phase::await_transceiver_cfg:
        if (!cfg) return;
        _transceiver_cfg = cfg;
        if (_options.mode == pairing_mode::add && wsg::is_factory_default_net(*cfg))
            return fail(failure::transceiver_on_default_network,
                        "the transceiver is still on a factory network, so there is nothing to "
                        "add to: pair with mode 'replace' first",
                        now);
        if (_options.method == pairing_method::wireless) {
            _new_cfg = prepare_new_cfg(*_transceiver_cfg, _options, _generator);
            enter_step(step::transceiver_entering_pairing);
            enter(phase::await_pairing_mode, now);
            return send_pairing_mode(0x01, now);
        }
        enter_step(step::reading_handle_config);
        enter(phase::open_handle, now);
        return try_open(true, now);
    case phase::await_handle_id:
        if (const auto id = wsg::parse_handle_id(f)) _handle_id = id;
        enter(phase::await_handle_cfg, now);
        _attempt = 1;
        return send(port_role::handle, message::read_handle_config, now);
    case phase::await_handle_cfg:
        if (!cfg) return;
        _handle_cfg = cfg;
        _new_cfg = prepare_new_cfg(*_transceiver_cfg, _options, _generator);
        enter_step(step::configuring_handle);
        enter(phase::await_handle_write, now);
        return send_cfg(port_role::handle, message::write_handle, _new_cfg, now);
    case phase::await_handle_write:
        if (wsg::is_ok_reply(f)) return on_handle_cfg_written(now);
        if (wsg::is_error_reply(f))
            fail(failure::handle_configuration_failed,
                 "the handle refused the configuration (0xD4 over USB)", now);
        return;
    case phase::await_handle_readback:
        if (!cfg) return;
        if (*cfg == _new_cfg) {
            KORVA_INFO("[radio_pairing] the handle stored 0xD4 although its reply was lost: "
                       "continuing");
            return on_handle_cfg_written(now);
        }
        return fail(failure::handle_configuration_failed,
                    "the handle did not store the configuration (no reply to 0xD4)", now);
    case phase::await_pairing_mode:
        if (wsg::is_ok_reply(f)) {
            _link->close(port_role::transceiver);
            on_reboot_started(port_role::transceiver, now);
        } else if (wsg::is_error_reply(f)) {
            fail(failure::transceiver_rejected_pairing_mode,
                 "the transceiver refused the pairing-mode command (0xC0)", now);
        }
        return;
    case phase::scan:
        if (const auto seen = wsg::parse_handle_in_pairing(f); seen && seen->status == 0)
            _seen_handles.insert(seen->handle_id);
        return;
    case phase::await_radio_write:
        if (wsg::is_error_reply(f)) {
            if (_attempt < _timeouts.radio_write_attempts) {
                ++_attempt;
                KORVA_INFO("[radio_pairing] 0xD4 not completed by the transceiver: attempt {}/{}",
                           _attempt, _timeouts.radio_write_attempts);
                enter(phase::await_radio_write, now);
                return send_cfg(port_role::transceiver, message::write_handle, _new_cfg, now);
            }
            return fail(failure::handle_configuration_failed,
                        "the transceiver could not configure the handle over BLE (0xD4 ERROR)",
                        now);
        }
        if (const auto done = wsg::parse_handle_in_pairing(f)) {
            if (done->status != 0)
                return fail(failure::handle_configuration_failed,
                            fmt::format("handle 0x{:04X} configuration failed (BLE error {})",
                                        done->handle_id, done->status),
                            now);
            if (done->handle_id != _handle_id.value_or(0)) {
                _handle_outcome_uncertain = true;
                return fail(failure::unexpected_handles_found,
                            fmt::format("handle 0x{:04X} was configured instead of 0x{:04X}",
                                        done->handle_id, _handle_id.value_or(0)),
                            now);
            }
            _handle_configured = true;
            if (_options.mode == pairing_mode::add) {
                enter_step(step::restarting_transceiver);
                enter(phase::await_restart, now);
                return send_pairing_mode(0x00, now);
            }
            return configure_transceiver(now);
        }
        return;
    case phase::await_transceiver_write:
        if (wsg::is_ok_reply(f)) return on_transceiver_configured(now);
        if (!wsg::is_error_reply(f)) return;
        if (_attempt < _timeouts.transceiver_write_attempts) {
            ++_attempt;
            KORVA_INFO("[radio_pairing] 0xC3 refused by the transceiver: attempt {}/{}", _attempt,
                       _timeouts.transceiver_write_attempts);
            enter(phase::await_transceiver_write, now);
            return send_cfg(port_role::transceiver, message::store_config, _new_cfg, now);
        }
        return fail(failure::transceiver_configuration_failed,
                    "the transceiver refused the configuration (0xC3)", now);
    case phase::await_transceiver_readback:
        if (!cfg) return;
        if (*cfg == _new_cfg) {
            KORVA_INFO("[radio_pairing] 0xC3 was applied although never acknowledged: continuing");
            return on_transceiver_configured(now);
        }
        return fail(failure::transceiver_configuration_failed,
                    "the transceiver did not store the configuration (0xC3 unanswered)", now);
    case phase::await_restart:
    case phase::restore_transceiver:
        if (wsg::is_ok_reply(f)) {
            _link->close(port_role::transceiver);
            on_reboot_started(port_role::transceiver, now);
        }
        return;
    case phase::restore_handle:
        if (wsg::is_ok_reply(f)) {
            _link->close(port_role::handle);
            on_reboot_started(port_role::handle, now);
        }
        return;
    default:
        return;
    }
}

bool pairing_sequencer::on_reboot_started(port_role role, time_point now) {
    const bool transceiver = role == port_role::transceiver;
    switch (_phase) {
    case phase::await_handle_write:
        if (transceiver) return false;
        _link->close(port_role::handle);
        enter(phase::await_handle_reopen, now);
        return true;
    case phase::await_pairing_mode:
        if (!transceiver) return false;
        _transceiver_in_pairing_mode = true;
        enter(phase::transceiver_rebooting, now);
        return true;
    case phase::await_restart:
        if (!transceiver) return false;
        _transceiver_in_pairing_mode = false;
        finish();
        return true;
    case phase::restore_transceiver:
        if (!transceiver) return false;
        _result.transceiver_restored = true;
        _transceiver_in_pairing_mode = false;
        restore_next(now);
        return true;
    case phase::restore_handle:
        if (transceiver) return false;
        _result.handle_restored = true;
        _handle_needs_restore = false;
        restore_next(now);
        return true;
    default:
        return false;
    }
}

void pairing_sequencer::on_port_lost(port_role role, time_point now) {
    _link->close(role);
    if (on_reboot_started(role, now)) return;
    const bool transceiver = role == port_role::transceiver;
    switch (_phase) {
    case phase::await_transceiver_cfg:
        if (transceiver)
            return fail(failure::transceiver_no_response, "the transceiver port was lost", now);
        break;
    case phase::await_handle_id:
    case phase::await_handle_cfg:
        if (!transceiver)
            return fail(failure::handle_no_response, "the handle port was lost", now);
        break;
    case phase::await_handle_readback:
        if (!transceiver) {
            _handle_outcome_uncertain = true;
            return fail(failure::handle_configuration_failed,
                        "the handle port was lost again while checking the configuration: it may "
                        "hold the new network",
                        now);
        }
        break;
    case phase::scan:
        if (transceiver)
            return fail(failure::port_unavailable, "the transceiver port was lost", now);
        break;
    case phase::await_radio_write:
        if (transceiver) {
            _handle_outcome_uncertain = true;
            return fail(failure::handle_configuration_failed, "the transceiver port was lost",
                        now);
        }
        break;
    case phase::await_transceiver_write:
    case phase::await_transceiver_readback:
        if (transceiver) {
            _transceiver_outcome_uncertain = true;
            _handle_needs_restore = false;
            return fail(failure::transceiver_configuration_failed,
                        "the transceiver port was lost", now);
        }
        break;
    default:
        break;
    }
    KORVA_DEBUG("[radio_pairing] {} port lost while not in use (phase {}): ignored",
                port_role_word(role), static_cast<int>(_phase));
}

void pairing_sequencer::on_handle_cfg_written(time_point now) {
    _link->close(port_role::handle);
    _handle_configured = true;
    if (_options.mode == pairing_mode::add) return finish();
    _handle_needs_restore = true;
    configure_transceiver(now);
}

void pairing_sequencer::configure_transceiver(time_point now) {
    enter_step(step::configuring_transceiver);
    enter(phase::await_transceiver_write, now);
    _attempt = 1;
    send_cfg(port_role::transceiver, message::store_config, _new_cfg, now);
}

void pairing_sequencer::on_transceiver_configured(time_point now) {
    if (_options.method == pairing_method::cable) return finish();
    enter_step(step::restarting_transceiver);
    enter(phase::await_restart, now);
    send_pairing_mode(0x00, now);
}

void pairing_sequencer::evaluate_scan(time_point now) {
    if (_seen_handles.empty()) return;
    if (_seen_handles.size() > 1)
        return fail(failure::unexpected_handles_found,
                    fmt::format("several handles are in pairing mode nearby (seen: {})",
                                format_ids(_seen_handles)),
                    now);
    if (_previous_scan && *_previous_scan == _seen_handles) {
        _handle_id = *_seen_handles.begin();
        _result.handle_id = _handle_id;
        enter_step(step::configuring_handle);
        enter(phase::await_radio_write, now);
        _attempt = 1;
        return send_cfg(port_role::transceiver, message::write_handle, _new_cfg, now);
    }
    _previous_scan = _seen_handles;
}

void pairing_sequencer::fail(failure reason, std::string message, time_point now) {
    _result.failure = reason;
    _result.failed_step = _current_step;
    _result.message = std::move(message);
    _result.handle_id = _handle_id;
    KORVA_WARNING("[radio_pairing] failed at step '{}': {} ({})", to_string(_current_step),
                  to_string(reason), _result.message);
    restore_next(now);
}

void pairing_sequencer::restore_next(time_point now) {
    if (_transceiver_in_pairing_mode) {
        enter(phase::restore_transceiver, now);
        if (_link->is_open(port_role::transceiver) || _link->open(port_role::transceiver))
            return send_pairing_mode(0x00, now);
        KORVA_WARNING("[radio_pairing] transceiver port unavailable for restore: skipping");
        _transceiver_in_pairing_mode = false;
    }
    if (_handle_needs_restore && _handle_cfg) {
        _link->close(port_role::handle);
        enter(phase::reopen_handle_for_restore, now);
        return;
    }
    finish();
}

void pairing_sequencer::finish() {
    _link->close(port_role::transceiver);
    _link->close(port_role::handle);
    _phase = phase::done;
    if (_result.failure == failure::none) {
        _result.handle_id = _handle_id;
        _result.network = _new_cfg;
        KORVA_INFO("[radio_pairing] handle 0x{:04X} paired", _handle_id.value_or(0));
    } else {
        _result.handle_network = _result.handle_restored       ? network_outcome::restored
                                 : _handle_configured          ? network_outcome::new_
                                 : _handle_outcome_uncertain   ? network_outcome::unknown
                                                               : network_outcome::restored;
        _result.transceiver_network = _transceiver_outcome_uncertain ? network_outcome::unknown
                                                                     : network_outcome::restored;
        if (_result.handle_network != network_outcome::restored ||
            _result.transceiver_network != network_outcome::restored)
            KORVA_WARNING(
                "[radio_pairing] handle network '{}', transceiver network '{}': pair them again",
                to_string(_result.handle_network), to_string(_result.transceiver_network));
    }
    if (on_finished) {
        const auto callback = on_finished;  // it may shut the sequencer down
        callback(_result);
    }
}

void pairing_sequencer::shutdown() {
    _phase = phase::done;
    on_step = nullptr;
    on_finished = nullptr;
    _link->shutdown();
}

}  // namespace korva::devices::wireless_sarn_grip_radio_pairing
