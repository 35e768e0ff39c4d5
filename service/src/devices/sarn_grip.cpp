#include "devices/sarn_grip.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/log.hpp"

namespace korva::devices {

sarn_grip::sarn_grip(std::string port, boost::asio::io_context& io, grip_clocks clocks,
                     std::int64_t reply_timeout_ms)
    : _port(std::move(port)),
      _clocks(std::move(clocks)),
      _client(_port, reply_timeout_ms, io) {
    _state.port = _port;
}

sarn_grip::~sarn_grip() {
    _client.stop();
    KORVA_INFO("VaveRode device ({}) stopped on port({})", _state.device_id, _port);
}

bool sarn_grip::start() {
    {
        std::lock_guard lock(_state_mutex);
        if (_state.started) {
            KORVA_ERROR(
                "Condition \"_state.started\" is true. Returning: false\n{}",
                fmt::format("sarn grip on port({}) is already started: skipping...", _port));
            return false;
        }
    }
    KORVA_DEBUG("[sarn_grip #?] starting client on port({})", _port);
    _client.bind_owner(weak_from_this());
    const bool started = _client.start();
    {
        std::lock_guard lock(_state_mutex);
        _state.started = started;
        _halted = !started;
    }
    if (!started) {
        KORVA_ERROR("[sarn_grip #?] client.start() failed on port({}): aborting", _port);
        stop();
        return false;
    }
    const auto self = shared_from_this();
    _client.add_listener(std::static_pointer_cast<protocol::device_client_listener>(self));
    _client.add_listener(std::static_pointer_cast<protocol::sarn_grip_protocol_listener>(self));
    _client.send_state_update();
    KORVA_INFO("[sarn_grip #?] started on port({})", _port);
    return true;
}

void sarn_grip::stop() {
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        _halted = true;
        if (!_state.started) {
            KORVA_TRACE("[sarn_grip #{}] stop() called but already stopped", _state.device_id);
            return;
        }
        id = _state.device_id;
    }
    KORVA_INFO("[sarn_grip #{}] stopping on port({})", id, _port);
    {
        std::lock_guard lock(_state_mutex);
        _state.ready = false;
        _state.started = false;
    }
    _client.stop();
    const auto self = shared_from_this();
    _client.remove_listener(std::static_pointer_cast<protocol::device_client_listener>(self));
    _client.remove_listener(std::static_pointer_cast<protocol::sarn_grip_protocol_listener>(self));
    std::lock_guard lock(_state_mutex);
    _state.button = false;
    _state.error = 0;
    _state.hall = 0;
    _state.orientation = glm::quat(0.0f, 0.0f, 0.0f, 0.0f);
}

sarn_grip::state sarn_grip::get_state() const {
    std::lock_guard lock(_state_mutex);
    return _state;
}

bool sarn_grip::is_ready() const {
    std::lock_guard lock(_state_mutex);
    return _state.ready;
}

std::string sarn_grip::device_id() const {
    std::lock_guard lock(_state_mutex);
    return _state.device_id;
}

void sarn_grip::on_status_update_received(const protocol::sarn_grip_status_update_payload& p) {
    bool first = false;
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        if (_halted) return;
        if (!_state.ready) {
            const fmt::format_int text(p.id);
            if (std::string_view(text.data(), text.size()) != _state.device_id) {
                _state.device_id.assign(text.data(), text.size());
                // Session views keep what they found by id until the epoch moves.
                touch_lookup_epoch();
            }
            KORVA_INFO("[sarn_grip #{}] first status_update on port({}) -> ready",
                       _state.device_id, _port);
            first = true;
        }
        _state.ready = true;
        _state.button = p.aux_tag >= 2 && p.aux_data[0] != 0;
        _state.error = p.error;
        _state.hall = p.hall;
        // The floats sit unaligned in a packed record.
        float f[4];
        std::memcpy(f, p.orientation, sizeof(f));  // w, x, y, z
        if (std::isfinite(f[0]) && std::isfinite(f[1]) && std::isfinite(f[2]) &&
            std::isfinite(f[3])) {
            _state.orientation = glm::quat(f[0], f[1], f[2], f[3]);
        } else {
            // The link has no checksum: keep the last good orientation.
            const auto now_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    _clocks.steady().time_since_epoch())
                    .count());
            auto& gate = _bad_orientation_gate;
            if (const auto held = gate.pass(now_ms)) {
                KORVA_WARNING(
                    "[sarn_grip #{}] non-finite orientation in status_update on port({}): keeping "
                    "the previous one ({} suppressed)",
                    _state.device_id, _port, *held);
            }
        }
        if (first) id = _state.device_id;
    }
    _client.send_state_update();
    if (first) notify_all(&device_update_listener::on_device_ready, device_type::sarn_grip, id);
}

void sarn_grip::on_message_received() {
    std::string id;
    {
        std::lock_guard lock(_state_mutex);
        if (_halted || !_state.ready) return;
        id = _state.device_id;
    }
    notify_all(&device_update_listener::on_device_update, device_type::sarn_grip, id);
}

void sarn_grip::on_stop() {
    const auto id = device_id();
    KORVA_WARNING("[sarn_grip #{}] client reported stop on port({}): propagating", id, _port);
    notify_all(&device_update_listener::on_device_stop, device_type::sarn_grip, id, _port);
}

void sarn_grip::on_timeout() {
    const auto id = device_id();
    KORVA_WARNING("[sarn_grip #{}] protocol timeout on port({}): propagating as device stop", id,
                  _port);
    notify_all(&device_update_listener::on_device_stop, device_type::sarn_grip, id, _port);
}

}  // namespace korva::devices
