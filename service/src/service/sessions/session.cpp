#include "service/sessions/session.hpp"
#include "service/sessions/sessions_manager.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <thread>
#include <type_traits>

#include "core/lasting.hpp"
#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "devices/sarn_grip.hpp"
#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/events/session_events.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/sessions/sarn_grip.hpp"
#include "service/sessions/torvik3.hpp"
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
std::atomic<void (*)(const session&)> s_write_seam{nullptr};

// In a tree built for tests, a run of the built library may pause every
// write for KORVA_TEST_WRITE_PAUSE_US microseconds before its hold, so that
// sessions closing while their clients write meet the window between a
// request's look-up and its write far more often. 0: no pause.
std::chrono::microseconds test_run_write_pause() {
#ifdef KORVA_TEST_SEAMS
    static const std::chrono::microseconds pause = [] {
        const char* text = std::getenv("KORVA_TEST_WRITE_PAUSE_US");
        std::int64_t value = 0;
        if (text) {
            const auto end = text + std::strlen(text);
            if (std::from_chars(text, end, value).ptr != end) value = 0;
        }
        if (value > 0)
            KORVA_INFO("[sessions] every write for a session pauses {} us in this test run", value);
        return std::chrono::microseconds(std::max<std::int64_t>(value, 0));
    }();
    return pause;
#else
    return std::chrono::microseconds(0);
#endif
}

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

namespace {

// A start or stop that the current state refuses: warned, nothing else.
bool refused_in(std::uint32_t id, session::state current,
                std::initializer_list<session::state> refusing) {
    if (std::find(refusing.begin(), refusing.end(), current) == refusing.end()) return false;
    KORVA_WARNING("[session #{}] already {} session, skipped...", id, to_string(current));
    return true;
}

}  // namespace

void session::start() {
    if (refused_in(_id, get_state(), {state::running, state::closing})) return;
    _writes_ended.store(false);
    const auto held = devices.snapshot();
    for (const auto& arm : held->arms) arm->reset_force_scale(config_scope::session);
    set_state(state::running);
    notify_all(&session_listener::on_session_start, _id);
    const events::event<events::session_started_event_data> started{
        fmt::format("[session #{}] started", _id), {std::to_string(_id), get_profile()}};
    KORVA_PUBLISH_EVENT(started);
}

void session::stop() {
    if (refused_in(_id, get_state(), {state::closing, state::stopped})) return;
    end_writes();
    set_state(state::closing);
    notify_all(&session_listener::on_session_stop, _id);
    set_state(state::stopped);
    const events::event<events::session_stopped_event_data> stopped{
        fmt::format("[session #{}] stopped", _id), {std::to_string(_id), get_profile()}};
    KORVA_PUBLISH_EVENT(stopped);
}

// ---- writes ----

// A hold counts itself in before it looks at the end, and the end is marked
// before the count is read, all sequentially consistent: a hold that finds no
// end is counted by the end's wait, and one the wait missed finds the end.
session::write_hold session::hold_writes() const {
    if (const auto seam = s_write_seam.load())
        seam(*this);
    else if (const auto pause = test_run_write_pause(); pause.count() > 0)
        std::this_thread::sleep_for(pause);
    _write_holds.fetch_add(1);
    write_hold hold(this);
    if (_writes_ended.load()) return {};
    return hold;
}

session::write_hold& session::write_hold::operator=(write_hold&& other) noexcept {
    if (this != &other) {
        write_hold gone(std::move(*this));
        _session = std::exchange(other._session, nullptr);
    }
    return *this;
}

session::write_hold::~write_hold() {
    if (!_session) return;
    auto& holds = _session->_write_holds;
    if (holds.fetch_sub(1) == 1 && _session->_writes_ended.load()) holds.notify_all();
}

void session::end_writes() {
    _writes_ended.store(true);
    for (auto held = _write_holds.load(); held != 0; held = _write_holds.load())
        _write_holds.wait(held);
}

void session::set_write_seam_for_test(void (*seam)(const session&)) noexcept {
    s_write_seam.store(seam);
}

// ---- announcements ----

namespace {

bool rotates_presets(const session::config_flag& flag) {
    return flag.scope == config_scope::device &&
           (flag.lane == "config.mount" || flag.lane == "config.body_orientation");
}

}  // namespace

void session::flag_config_updated(const config_flag& flag) {
    bool rotated = false;
    std::string profile;
    {
        std::lock_guard lock(_mutex);
        if (rotates_presets(flag)) rotated = _mark_rotated_presets_custom_locked();
        profile = _info.profile;
    }
    _announce_config_updated(flag, profile);
    if (rotated) _announce_config_updated({"config.preset", config_scope::session}, profile);
}

void session::flag_config_updated_no_lock(const config_flag& flag) {
    const bool rotated = rotates_presets(flag) && _mark_rotated_presets_custom_locked();
    _announce_config_updated(flag, _info.profile);
    if (rotated) _announce_config_updated({"config.preset", config_scope::session}, _info.profile);
}

void session::_announce_config_updated(const config_flag& flag, const std::string& profile) {
    _generation.fetch_add(1);
    _config_changed.store(true);
    notify_all(&session_listener::on_session_updated, _id, flag.lane);
    // --- protocol ---
    if (auto* m = get_manager())
        m->notify_session_event({session_event::updated, _id, flag.lane, {}, {}});
    // --- end protocol ---
    if (flag.lane.empty()) return;
    using wire_scope = events::session_config_scope;
    const auto scope = flag.scope == config_scope::device ? wire_scope::device : wire_scope::session;
    for (const auto& e : events::session_updated_events(_id, profile, flag.lane, scope))
        KORVA_PUBLISH_EVENT(e);
}

void session::request_full_snapshot() noexcept {
    _generation.fetch_add(1);
    _config_changed.store(true);
}

bool session::get_and_reset_config_changed() noexcept {
    return _config_changed.exchange(false);
}

void session::_notify_peers_of_device_config_change(devices::device_family family,
                                                    const std::string& device_id,
                                                    const std::string& lane) const {
    // --- protocol ---
    if (auto* m = get_manager()) m->queue_config_change_notification(family, device_id, lane, _id);
    // --- end protocol ---
}

// ---- force gates and scales ----

void session::retire_force_gates() {
    std::lock_guard lock(_mutex);
    const auto held = devices.snapshot();
    for (const auto& arm : held->arms) arm->retire_force_gate();
}

void session::recover_force_scale_on_owner_close(std::uint32_t closing) {
    std::lock_guard lock(_mutex);
    const auto held = devices.snapshot();
    for (const auto& arm : held->arms) arm->recover_force_scale_if_borrower_left(closing);
}

// ---- presets ----

void session::apply_preset(device_config_preset_name name) {
    std::lock_guard lock(_mutex);
    const auto held = devices.snapshot();
    for (const auto& arm : held->arms) arm->apply_preset(name, false);
    for (const auto& grip : held->grips) grip->apply_preset(name, false);
    flag_config_updated_no_lock({"config.preset", config_scope::session});
}

bool session::apply_preset(const devices::device_selector& selector, device_config_preset_name name) {
    std::lock_guard lock(_mutex);
    bool applied = false;
    if (selector.family == devices::device_family::torvik) {
        std::shared_ptr<torvik3> view;
        if (!select_unique_device(selector, view)) return false;
        applied = view->apply_preset(name, false);
    } else if (selector.family == devices::device_family::sarn_grip) {
        std::shared_ptr<sarn_grip> view;
        if (!select_unique_device(selector, view)) return false;
        applied = view->apply_preset(name, false);
    } else {
        return false;
    }
    if (applied) flag_config_updated_no_lock({"config.preset", config_scope::session});
    return applied;
}

bool session::apply_preset(devices::device_family family, const std::string& device_id,
                           device_config_preset_name name) {
    std::lock_guard lock(_mutex);
    if (family == devices::device_family::torvik) {
        const auto view = devices.get<torvik3>(device_id);
        if (!view) return false;
        view->apply_preset(name, false);
    } else if (family == devices::device_family::sarn_grip) {
        const auto view = devices.get<sarn_grip>(device_id);
        if (!view) return false;
        view->apply_preset(name, false);
    } else {
        return false;
    }
    flag_config_updated_no_lock({"config.preset", config_scope::session});
    return true;
}

std::optional<device_config_preset_name> session::get_preset(devices::device_family family,
                                                             const std::string& device_id) const {
    std::lock_guard lock(_mutex);
    if (family == devices::device_family::torvik) {
        if (const auto view = devices.get<torvik3>(device_id)) return view->get_preset_name();
    } else if (family == devices::device_family::sarn_grip) {
        if (const auto view = devices.get<sarn_grip>(device_id)) return view->get_preset_name();
    }
    return std::nullopt;
}

std::optional<device_config_preset_name> session::get_preset(
    const devices::device_selector& selector) const {
    std::lock_guard lock(_mutex);
    if (selector.family == devices::device_family::torvik) {
        std::shared_ptr<torvik3> view;
        if (select_unique_device(selector, view)) return view->get_preset_name();
    } else if (selector.family == devices::device_family::sarn_grip) {
        std::shared_ptr<sarn_grip> view;
        if (select_unique_device(selector, view)) return view->get_preset_name();
    }
    return std::nullopt;
}

bool session::_mark_rotated_presets_custom_locked() {
    const float threshold = korva::devices::mount_drift_threshold_deg();
    bool any = false;
    const auto held = devices.snapshot();
    for (const auto& arm : held->arms) any = arm->mark_preset_custom_if_device_rotated(threshold) || any;
    return any;
}

// ---- workspace, mount, basis and pivot ----

namespace {

// The one view of the selector's family matching it, or null.
std::shared_ptr<device_base> unique_view(const session& s, const devices::device_selector& sel) {
    if (sel.family == devices::device_family::torvik) {
        std::shared_ptr<torvik3> view;
        if (s.select_unique_device(sel, view)) return view;
    } else if (sel.family == devices::device_family::sarn_grip) {
        std::shared_ptr<sarn_grip> view;
        if (s.select_unique_device(sel, view)) return view;
    }
    return nullptr;
}

std::shared_ptr<torvik3> unique_arm(const session& s, const devices::device_selector& sel) {
    std::shared_ptr<torvik3> view;
    if (sel.family == devices::device_family::torvik) s.select_unique_device(sel, view);
    return view;
}

std::shared_ptr<device_base> view_by_id(const session& s, devices::device_family family,
                                        const std::string& id) {
    switch (family) {
    case devices::device_family::torvik: return s.devices.get<torvik3>(id);
    case devices::device_family::sarn_grip: return s.devices.get<sarn_grip>(id);
    default: return nullptr;
    }
}

// Arms first, then grips.
template <class F>
void each_view(const session::session_devices& d, F&& f) {
    const auto held = d.snapshot();
    for (const auto& arm : held->arms) f(*arm);
    for (const auto& grip : held->grips) f(*grip);
}

using lasting_flag = core::lasting<session::config_flag>;
const lasting_flag k_mount_flag{session::config_flag{"config.mount", config_scope::session}};
const lasting_flag k_basis_flag{session::config_flag{"config.basis", config_scope::session}};
const lasting_flag k_workspace_flag{session::config_flag{"", config_scope::session}};

}  // namespace

void session::set_all_transform(const core::transform& t, bool set, space s) const {
    std::lock_guard lock(_mutex);
    each_view(devices, [&](device_base& v) { v.set_workspace_transform(t, set, s); });
}

void session::reset_all_transform() const {
    std::lock_guard lock(_mutex);
    each_view(devices, [](device_base& v) { v.reset_workspace_transform(); });
}

std::optional<core::transform> session::get_device_transform(const devices::device_selector& sel,
                                                             space s) const {
    std::lock_guard lock(_mutex);
    const auto view = unique_view(*this, sel);
    if (!view) return std::nullopt;
    return view->get_workspace_transform(s);
}

bool session::reset_device_transform(const devices::device_selector& sel) {
    std::lock_guard lock(_mutex);
    const auto view = unique_view(*this, sel);
    if (!view) return false;
    view->reset_workspace_transform();
    flag_config_updated_no_lock(*k_workspace_flag);
    return true;
}

bool session::set_device_transform(const devices::device_selector& sel, const core::transform& t,
                                   bool set, space s) {
    std::lock_guard lock(_mutex);
    const auto view = unique_view(*this, sel);
    if (!view || !view->set_workspace_transform(t, set, s)) return false;
    flag_config_updated_no_lock(*k_workspace_flag);
    return true;
}

bool session::set_device_transform_around(const devices::device_selector& sel,
                                          const core::transform& t, const glm::vec3& pivot,
                                          space s) {
    std::lock_guard lock(_mutex);
    const auto arm = unique_arm(*this, sel);
    if (!arm) return false;
    const auto converted = arm->convert_transform(t, s, space::workspace, conversion_scope::full);
    if (!arm->set_workspace_transform_around(converted, pivot, s)) return false;
    flag_config_updated_no_lock(*k_workspace_flag);
    return true;
}

std::optional<core::transform> session::get_device_mount(const devices::device_selector& sel,
                                                         space s, config_scope scope) const {
    std::lock_guard lock(_mutex);
    const auto view = unique_view(*this, sel);
    if (!view) return std::nullopt;
    return view->get_mount_transform(s, scope);
}

std::optional<core::transform> session::get_device_mount(devices::device_family family,
                                                         const std::string& device_id, space s,
                                                         config_scope scope) const {
    std::lock_guard lock(_mutex);
    const auto view = view_by_id(*this, family, device_id);
    if (!view) return std::nullopt;
    return view->get_mount_transform(s, scope);
}

std::optional<bool> session::device_has_mount_storage(const devices::device_selector& sel) const {
    std::lock_guard lock(_mutex);
    const auto view = unique_view(*this, sel);
    if (!view) return std::nullopt;
    return view->has_device_mount_storage();
}

bool session::set_device_mount(const devices::device_selector& sel, const core::transform& t,
                               space s, config_scope scope) {
    std::lock_guard lock(_mutex);
    const auto view = unique_view(*this, sel);
    if (!view || !view->set_mount_transform(t, s, scope, false)) return false;
    flag_config_updated_no_lock({"config.mount", scope});
    return true;
}

bool session::reset_device_mount(const devices::device_selector& sel) {
    std::lock_guard lock(_mutex);
    const auto view = unique_view(*this, sel);
    if (!view) return false;
    view->reset_mount(config_scope::session);
    flag_config_updated_no_lock(*k_mount_flag);
    return true;
}

void session::reset_all_mount() {
    {
        std::lock_guard lock(_mutex);
        each_view(devices, [](device_base& v) { v.reset_mount(config_scope::session); });
    }
    flag_config_updated(*k_mount_flag);
}

std::optional<core::basis_converter> session::get_device_basis(
    const devices::device_selector& sel) const {
    std::lock_guard lock(_mutex);
    const auto view = unique_view(*this, sel);
    if (!view) return std::nullopt;
    return view->get_basis();
}

bool session::set_device_basis(const devices::device_selector& sel, const core::basis_converter& b) {
    std::lock_guard lock(_mutex);
    const auto view = unique_view(*this, sel);
    if (!view) return false;
    view->set_basis(b);
    flag_config_updated_no_lock(*k_basis_flag);
    return true;
}

bool session::accepts_basis_no_lock(const core::basis_converter& b) {
    if (core::basis_converter::is_valid_permutation(b.get_permutation())) return true;
    if (_refused_basis_warning.pass(events::gate_now_ms()))
        KORVA_WARNING("[session #{}] basis refused: {} does not name three different axes", _id,
                      core::axes::to_string(b.get_permutation()));
    return false;
}

void session::set_all_basis(const core::basis_converter& b) {
    {
        std::lock_guard lock(_mutex);
        if (!accepts_basis_no_lock(b)) return;
        KORVA_DEBUG("[session #{}] set all devices basis to {}", _id, b);
        each_view(devices, [&](device_base& v) { v.set_basis(b); });
    }
    flag_config_updated(*k_basis_flag);
}

std::optional<glm::vec3> session::get_device_mount_pivot(const devices::device_selector& sel,
                                                         space s) const {
    std::lock_guard lock(_mutex);
    const auto arm = unique_arm(*this, sel);
    if (!arm) return std::nullopt;
    return arm->get_mount_pivot(s);
}

bool session::set_device_mount_pivot(const devices::device_selector& sel, const glm::vec3& p,
                                     space s) {
    std::lock_guard lock(_mutex);
    const auto arm = unique_arm(*this, sel);
    if (!arm || !arm->set_mount_pivot(p, s)) return false;
    flag_config_updated_no_lock(*k_mount_flag);
    return true;
}

bool session::clear_device_mount_pivot(const devices::device_selector& sel) {
    std::lock_guard lock(_mutex);
    const auto arm = unique_arm(*this, sel);
    if (!arm) return false;
    if (arm->clear_mount_pivot()) flag_config_updated_no_lock(*k_mount_flag);
    return true;
}

bool session::follow_device_mount_pivot(const std::string& device_id, const glm::quat& rotation,
                                        std::uint64_t version) {
    std::lock_guard lock(_mutex);
    const auto arm = devices.get<torvik3>(device_id);
    return arm && arm->follow_mount_pivot(rotation, version);
}

void session::refresh_all_mount_references() const {
    std::lock_guard lock(_mutex);
    const auto held = devices.snapshot();
    for (const auto& arm : held->arms) arm->request_mount_reference_refresh();
}

}  // namespace korva::service::sessions
