#include "service/sessions/session.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "service/events/event_system.hpp"
#include "service/events/session_events.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service::sessions {

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    using service::settings::setting_def_of;
    bind_setting(setting_def_of("session/min_simulation_rate_hz"),
                 g_settings.min_simulation_rate_hz);
    bind_setting(setting_def_of("devices/*torvik/filters/force_gate/gain"),
                 g_settings.force_gate_gain);
    return true;
}();

std::atomic<std::uint64_t> s_next_token{1};
std::atomic<std::uint64_t> s_generation_band{0};

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// An optional '-' and at least one digit, nothing else.
bool is_signed_number(std::string_view s) {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    return all_digits(s);
}

// Digits of an unsigned field; a value beyond the field stops at its maximum.
template <class T>
T saturating_unsigned(std::string_view digits) {
    constexpr T top = std::numeric_limits<T>::max();
    T value = 0;
    for (const char c : digits) {
        const T d = static_cast<T>(c - '0');
        if (value > (top - d) / 10) return top;
        value = static_cast<T>(value * 10 + d);
    }
    return value;
}

std::int32_t saturating_signed(std::string_view text) {
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    // The magnitude of the lowest value is one more than the highest.
    const auto magnitude = saturating_unsigned<std::uint64_t>(text);
    constexpr auto high = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (negative)
        return magnitude > high ? std::numeric_limits<std::int32_t>::min()
                                : -static_cast<std::int32_t>(magnitude);
    return magnitude > high ? std::numeric_limits<std::int32_t>::max()
                            : static_cast<std::int32_t>(magnitude);
}

void parse_named(session_selector& s, std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos && is_signed_number(text.substr(colon + 1))) {
        s.name = std::string(text.substr(0, colon));
        s.index = saturating_signed(text.substr(colon + 1));
        s.has_index = true;
        s.ambiguous = false;
        return;
    }
    s.name = std::string(text);
    s.ambiguous = true;
}

bool starts_name(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '*' || c == '?';
}

}  // namespace

session_selector parse_selector(std::string_view text) {
    session_selector s;
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) {
        s.error = "empty session selector";
        return s;
    }
    s.text = std::string(text);
    if (text == "*" || text == "all") return s;
    s.all = false;
    const char first = text.front();
    if (first == '#') {
        const auto digits = text.substr(1);
        if (digits.empty()) {
            s.error = "empty session id after '#'";
        } else if (!all_digits(digits)) {
            s.error = "invalid session id after '#'";
        } else {
            s.id = saturating_unsigned<std::uint32_t>(digits);
            s.ambiguous = false;
        }
        return s;
    }
    if (all_digits(text)) {
        s.id = saturating_unsigned<std::uint32_t>(text);
        s.ambiguous = false;
        return s;
    }
    if (starts_name(first)) {
        parse_named(s, text);
        return s;
    }
    if (first == ':') {
        const auto rest = text.substr(1);
        if (rest.empty()) {
            s.error = "empty session selector after ':'";
        } else if (is_signed_number(rest)) {
            s.index = saturating_signed(rest);
            s.has_index = true;
            s.ambiguous = false;
        } else if (starts_name(rest.front())) {
            parse_named(s, rest);
        } else {
            s.error = fmt::format("invalid session selector '{}'", s.text);
        }
        return s;
    }
    s.error = fmt::format("invalid session selector '{}'", s.text);
    return s;
}

std::string_view to_string(session::state s) noexcept {
    switch (s) {
    case session::state::init: return "init";
    case session::state::running: return "running";
    case session::state::closing: return "closing";
    case session::state::stopped: return "stopped";
    }
    return "unknown";
}

// ---- registry ----

session::session_devices::session_devices() : _current(std::make_shared<const lists>()) {}

std::shared_ptr<const session::session_devices::lists> session::session_devices::snapshot() const {
    std::lock_guard lock(_mutex);
    return _current;
}

// ---- record ----

session::session(std::uint32_t id, devices_manager& devices_manager)
    : _id(id),
      _token(s_next_token.fetch_add(1)),
      _serial_options(serialization::serial_options::from_global_settings()),
      _devices_manager(devices_manager),
      _generation(next_generation_seed()) {
    _info.id = id;
    _info.created_at = std::chrono::system_clock::now();
}

session::~session() = default;

session_info session::get_info() const {
    std::lock_guard lock(_mutex);
    return _info;
}

std::string session::get_profile() const {
    std::lock_guard lock(_mutex);
    return _info.profile;
}

serialization::serial_options session::get_serial_options() const {
    std::lock_guard lock(_mutex);
    return _serial_options;
}

float session::default_force_gate_gain() noexcept {
    return g_settings.force_gate_gain.load();
}

std::uint64_t session::next_generation_seed() noexcept {
    return s_generation_band.fetch_add(1) << 32;
}

void session::set_state(state new_state) {
    const state old = _state.load();
    if (old == new_state) return;
    KORVA_DEBUG("[session #{}] {} -> {}", _id, to_string(old), to_string(new_state));
    _state.store(new_state);
}

void session::set_peer_info(session_info::peer_info peer) {
    std::lock_guard lock(_mutex);
    _info.peer = std::move(peer);
}

}  // namespace korva::service::sessions
