#include "service/manager/events_channels.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "service/events/channel_events.hpp"
#include "service/events/session_events.hpp"
#include "service/serialization/serial_options_query.hpp"

namespace korva::service {
namespace {

using events::event_stage;

bool stage_admits(event_stage stage, const serialization::serial_options& o) noexcept {
    switch (stage) {
        case event_stage::stable: return true;
        case event_stage::preview: return o.preview.enabled;
        case event_stage::experimental: return o.experimental.enabled;
    }
    return false;
}

bool admits(const events::base_event& e, const serialization::serial_options& o) noexcept {
    if (!stage_admits(e.get_stage(), o)) return false;
    const auto extra = e.get_extra_stage();
    return !extra || stage_admits(*extra, o);
}

// The length of the well-formed UTF-8 sequence at text[i], or 0; `bad` is
// then the length of its maximal ill-formed subpart.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& bad) noexcept {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const bool fits = i + k < text.size() &&
                          (k == 1 ? at(i + k) >= low && at(i + k) <= high
                                  : at(i + k) >= 0x80 && at(i + k) <= 0xBF);
        if (!fits) {
            bad = k;
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string sanitize_utf8_prefix(std::string_view text, std::size_t limit) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(std::min(limit, text.size()));
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(text, i, bad);
        const std::string_view piece = n ? text.substr(i, n) : replacement;
        if (out.size() + piece.size() > limit) break;
        out.append(piece);
        i += n ? n : bad;
    }
    return out;
}

websocket_events_channel::websocket_events_channel(events::event_bus& bus) : _bus(bus) {
    _service.on_open = [this](const std::shared_ptr<net::ws_channel>& c, const net::http_request& r) {
        on_client_connect(c, &r);
    };
    _service.on_message = [this](const std::shared_ptr<net::ws_channel>& c, std::string_view m) {
        on_client_message(c, m);
    };
    _service.on_close = [this](const std::shared_ptr<net::ws_channel>& c) { on_client_disconnect(c); };
    _subscription = _bus.subscribe_any([this](const events::base_event& e) { on_any_event_dispatch(e); });
}

websocket_events_channel::~websocket_events_channel() = default;

void websocket_events_channel::on_client_connect(const std::shared_ptr<net::ws_channel>& connection,
                                                 const net::http_request* upgrade) {
    const auto options = upgrade ? stage_masters_from_request(*upgrade)
                                 : serialization::serial_options::from_global_settings();
    if (upgrade && options.preview.enabled) {
        const auto required = upgrade->param("required_version");
        if (!required.empty()) {
            const auto check = events::check_version(required);
            if (!check.satisfied) {
                KORVA_PUBLISH_EVENT_ON(_bus, check.mismatch_event());
                KORVA_WARNING("[events] closing subscription ({}): required version '{}' not satisfied",
                              k_version_mismatch_code, required);
                connection->close(k_version_mismatch_code, "version mismatch");
                return;
            }
        }
    }
    std::lock_guard lock(_mutex);
    _clients.push_back({connection, options});
}

void websocket_events_channel::on_client_disconnect(const std::shared_ptr<net::ws_channel>& connection) {
    std::lock_guard lock(_mutex);
    std::erase_if(_clients, [&](const events_client& c) { return c.connection == connection; });
}

void websocket_events_channel::on_client_message(const std::shared_ptr<net::ws_channel>& connection,
                                                 std::string_view message) {
    {
        std::lock_guard lock(_mutex);
        const auto it = std::find_if(_clients.begin(), _clients.end(),
                                     [&](const events_client& c) { return c.connection == connection; });
        // Echoing every frame would let one client flood every other.
        if (it == _clients.end() || !it->invalid_io_gate.pass(events::gate_now_ms())) return;
    }
    _bus.enqueue(events::event<events::invalid_io_channel_event_data>(
        "This websocket channel is output only",
        {sanitize_utf8_prefix(message, k_received_data_limit)}));
}

void websocket_events_channel::on_any_event_dispatch(const events::base_event& e) {
    std::lock_guard lock(_mutex);
    if (_clients.empty()) return;
    const std::string text = e.serialize();
    _overflowed.clear();
    for (const auto& client : _clients) {
        if (!admits(e, client.options)) continue;
        if (client.connection->queued_bytes() + text.size() > k_backlog_limit) {
            _overflowed.push_back(client.connection);
            continue;
        }
        client.connection->send(text);
    }
    if (_overflowed.empty()) return;
    for (const auto& connection : _overflowed) {
        KORVA_WARNING("[events] client #{} ({}) is not reading: more than {} bytes unsent, closing (1008)",
                      connection->id(), connection->peer(), k_backlog_limit);
        connection->close(1008, "");
    }
    std::erase_if(_clients, [&](const events_client& c) {
        return std::find(_overflowed.begin(), _overflowed.end(), c.connection) != _overflowed.end();
    });
    _overflowed.clear();
}

std::size_t websocket_events_channel::client_count() const {
    std::lock_guard lock(_mutex);
    return _clients.size();
}

tracy_events_channel::tracy_events_channel(events::event_bus& bus)
    : _subscription(bus.subscribe_any([](const events::base_event&) {})) {}

}  // namespace korva::service
