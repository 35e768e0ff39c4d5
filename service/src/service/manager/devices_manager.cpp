#include "service/manager/devices_manager.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/ranges.h>

#include "core/lasting.hpp"
#include "core/log.hpp"
#include "core/os.hpp"
#include "core/json_serializer.hpp"
#include "core/setting_binding.hpp"
#include "devices/sarn_grip.hpp"
#include "devices/wireless_sarn_grip_radio_pairing.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "service/events/device_events.hpp"
#include "service/events/event_system.hpp"
#include "service/main_loop.hpp"
#include "service/manager/port_claims.hpp"
#include "service/serialization/devices/sarn_grip.hpp"
#include "service/serialization/devices/torvik3.hpp"
#include "service/serialization/devices/wireless_sarn_grip.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

const bool s_registered = [] {
    core::bind_setting(settings::setting_def_of("devices/detection/block_looping_ports"),
                       settings::block_device_ready_on_loop_detection);
    return true;
}();

using devices::device_family;
using devices::sarn_grip;
using devices::torvik3;
using devices::wireless_sarn_grip;

// What the update cycle and the removal need to know of a device class.
template <class T>
struct family_traits;

template <>
struct family_traits<torvik3> {
    static constexpr const char* name = "torvik3";
    static constexpr device_family family = device_family::torvik;
    static bool ready(const torvik3& d) { return d.is_ready(); }
    static bool started(const torvik3& d) { return d.get_state(false).started; }
    static bool running(const torvik3& d) { return d.client_running(); }
    static bool timed_out(const torvik3& d) { return d.client_timed_out(); }
};

template <>
struct family_traits<sarn_grip> {
    static constexpr const char* name = "sarn_grip";
    static constexpr device_family family = device_family::sarn_grip;
    static bool ready(const sarn_grip& d) { return d.is_ready(); }
    static bool started(const sarn_grip& d) { return d.get_state().started; }
    static bool running(const sarn_grip& d) { return d.client_running(); }
    static bool timed_out(const sarn_grip&) { return false; }
};

template <>
struct family_traits<wireless_sarn_grip> {
    static constexpr const char* name = "wireless_sarn_grip";
    static constexpr device_family family = device_family::sarn_grip;
    static bool ready(const wireless_sarn_grip& d) { return d.is_ready(); }
    static bool started(wireless_sarn_grip& d) { return d.get_state().started; }
    static bool running(const wireless_sarn_grip& d) { return d.client_running(); }
    static bool timed_out(const wireless_sarn_grip&) { return false; }
};

template <class T>
bool find_by(const std::vector<std::shared_ptr<T>>& list, std::shared_ptr<T>& out, auto match) {
    out.reset();
    for (const auto& d : list)
        if (match(*d)) {
            out = d;
            return true;
        }
    return false;
}

template <class T>
bool find_id(std::mutex& m, const std::vector<std::shared_ptr<T>>& list, const std::string& id,
             std::shared_ptr<T>& out) {
    std::lock_guard lock(m);
    return find_by(list, out, [&](const T& d) { return d.device_id() == id; });
}

template <class T>
bool find_port(const std::vector<std::shared_ptr<T>>& list, const std::string& port,
               std::shared_ptr<T>& out) {
    return find_by(list, out, [&](const T& d) { return d.port_name() == port; });
}

}  // namespace

void device_events_binder::on_device_update(devices::device_type, const std::string&) {
    main_loop::get_instance()->schedule_tick();
}

void device_events_binder::on_device_ready(devices::device_type, const std::string&) {
    std::lock_guard lock(_mutex);
    if (_manager) _manager->notify_ready_hint();
}

void device_events_binder::on_device_stop(devices::device_type type, const std::string& id,
                                          const std::string& port) {
    std::lock_guard lock(_mutex);
    if (!_manager) return;
    KORVA_WARNING("[{} #{}] device stop callback from port({}): flagging for removal", type, id,
                  port);
    _manager->flag_stopped_port(port);
}

void device_events_binder::detach() {
    std::lock_guard lock(_mutex);
    _manager = nullptr;
}

devices_manager::devices_manager(boost::asio::io_context& io_context, events::event_bus* bus)
    : io(io_context),
      events_binder(std::make_shared<device_events_binder>(*this)),
      usb_reset([](const std::string& port) { return core::os::usb_io_port_reset(port.c_str()); }),
      _bus(bus) {
    devices::device_base::touch_lookup_epoch();
}

devices_manager::~devices_manager() {
    events_binder->detach();
    devices::device_base::touch_lookup_epoch();
}

events::event_bus& devices_manager::bus() const {
    return _bus ? *_bus : events::event_bus::instance();
}

void devices_manager::set_ready_hint(std::function<void()> hint) { ready_hint = std::move(hint); }

void devices_manager::notify_ready_hint() const {
    if (ready_hint) ready_hint();
}

std::uint64_t devices_manager::clock_ms() const {
    if (clock) return clock();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

bool devices_manager::get_by_id(const std::string& id, std::shared_ptr<torvik3>& out) const {
    return find_id(torvik3_mutex, torvik3_list, id, out);
}
bool devices_manager::get_by_id(const std::string& id, std::shared_ptr<sarn_grip>& out) const {
    return find_id(sarn_grip_mutex, sarn_grip_list, id, out);
}
bool devices_manager::get_by_id(const std::string& id,
                                std::shared_ptr<wireless_sarn_grip>& out) const {
    return find_id(wireless_sarn_grip_mutex, wireless_sarn_grip_list, id, out);
}
bool devices_manager::get_by_port(const std::string& port, std::shared_ptr<torvik3>& out) const {
    return find_port(torvik3_list, port, out);
}
bool devices_manager::get_by_port(const std::string& port, std::shared_ptr<sarn_grip>& out) const {
    return find_port(sarn_grip_list, port, out);
}
bool devices_manager::get_by_port(const std::string& port,
                                  std::shared_ptr<wireless_sarn_grip>& out) const {
    return find_port(wireless_sarn_grip_list, port, out);
}

bool devices_manager::contains_torvik_id(const std::string& id) const {
    std::shared_ptr<torvik3> d;
    return get_by_id(id, d);
}

bool devices_manager::contains_grip_id(const std::string& id) const {
    std::shared_ptr<sarn_grip> g;
    if (get_by_id(id, g)) return true;
    std::shared_ptr<wireless_sarn_grip> w;
    return get_by_id(id, w);
}

device_family devices_manager::get_device_family(const std::string& id) const {
    if (contains_torvik_id(id)) return device_family::torvik;
    if (contains_grip_id(id)) return device_family::sarn_grip;
    return device_family::none;
}

devices::device_type devices_manager::get_device_type(const std::string& id) const {
    std::shared_ptr<torvik3> a;
    if (get_by_id(id, a)) return a->get_state(false).type;
    std::shared_ptr<sarn_grip> g;
    if (get_by_id(id, g)) return devices::device_type::sarn_grip;
    std::shared_ptr<wireless_sarn_grip> w;
    if (get_by_id(id, w)) return w->get_type();
    return devices::device_type::none;
}

bool devices_manager::removal_pending(const std::string& port) const {
    std::lock_guard lock(removal_mutex);
    return ports_to_remove.contains(port) || ports_being_removed.contains(port);
}

bool devices_manager::port_claimed(const std::string& port) const {
    if (!claims) return false;
    std::lock_guard lock(claims->mutex);
    return claims->ports.contains(port);
}

void devices_manager::set_serial_enable(bool enable) {
    if (enable) {
        KORVA_DEBUG("[devices] set_serial_enable(true): no-op on devices_manager");
        return;
    }
    std::size_t counts[3];
    {
        std::scoped_lock lock(torvik3_mutex, sarn_grip_mutex, wireless_sarn_grip_mutex);
        counts[0] = torvik3_list.size();
        counts[1] = sarn_grip_list.size();
        counts[2] = wireless_sarn_grip_list.size();
    }
    KORVA_INFO("[devices] serial disabled: stopping {} torvik3, {} sarn_grip, {} wireless_sarn_grip",
               counts[0], counts[1], counts[2]);
    // Stopping clears the ready flag and, for an arm, the id: both are read
    // first, so a device that was ready is reported gone under its own id, and
    // none is left for a later removal.
    const auto drop_all = [this](std::mutex& m, auto& list, auto& ready_map) {
        using T = typename std::decay_t<decltype(list)>::value_type::element_type;
        std::vector<std::shared_ptr<T>> taken;
        {
            std::lock_guard lock(m);
            taken.swap(list);
            ready_map.clear();
            devices::device_base::touch_lookup_epoch();
        }
        for (auto& d : taken) {
            const bool was_ready = family_traits<T>::ready(*d);
            const auto id = d->device_id();
            const auto port = d->port_name();
            d->stop();
            if (!was_ready) continue;
            KORVA_INFO("[{} #{}] disconnected from port({}) while ready -> device_disconnected_event",
                       family_traits<T>::name, id, port);
            KORVA_PUBLISH_EVENT_ON(bus(), events::event<events::device_disconnected_event_data>(
                                              {}, {family_traits<T>::family, id}));
        }
    };
    drop_all(torvik3_mutex, torvik3_list, torvik3_ready_by_port);
    drop_all(sarn_grip_mutex, sarn_grip_list, sarn_grip_ready_by_port);
    drop_all(wireless_sarn_grip_mutex, wireless_sarn_grip_list, wireless_sarn_grip_ready_by_port);
}

silent_port_report devices_manager::note_silent_port_failure(const std::string& port) {
    const auto now = clock_ms();
    std::lock_guard lock(silent_mutex);
    silent_port_report r;
    const auto it = silent_ports.find(port);
    if (it == silent_ports.end()) return r;
    auto& s = it->second;
    if (s.attempts == 0) {
        s.attempts = 1;
        s.first_failure_ms = now;
        r.attempts = 1;
    } else {
        ++s.attempts;
        r.attempts = s.attempts;
        r.silent_for_ms = now - s.first_failure_ms;
        if (!s.warned && s.attempts >= 3) {
            s.warned = true;
            s.warning_gate.pass(now);
            r.first_warning = true;
            r.device_id = s.device_id;
            return r;
        }
    }
    r.device_id = s.device_id;
    if (s.warned) {
        r.suppressed = s.warning_gate.suppressed;
        r.repeat_warning = s.warning_gate.pass(now).has_value();
    }
    return r;
}

std::uint32_t devices_manager::silent_port_attempts(const std::string& port) const {
    std::lock_guard lock(silent_mutex);
    const auto it = silent_ports.find(port);
    return it == silent_ports.end() ? 0 : it->second.attempts;
}

std::map<std::string, devices_manager::torvik_detected_status>
devices_manager::get_detected_torvik3_from_port_states(const std::map<std::string, bool>& t3,
                                                       const std::map<std::string, bool>& t3x) {
    std::map<std::string, torvik_detected_status> out;
    for (const auto& [port, on] : t3) out[port] = {on, 0};
    for (const auto& [port, on] : t3x)
        if (on) out[port] = {true, 1};
    return out;
}

bool devices_manager::loop_blocked(const std::string& port) const {
    std::lock_guard lock(loop_mutex);
    const auto it = port_loops.find(port);
    return it != port_loops.end() && it->second.blocked;
}

bool devices_manager::reopen_allowed(const std::string& port) {
    std::unique_lock lock(silent_mutex);
    auto& s = silent_ports[port];
    const auto now = clock_ms();
    if (!s.reopen_gate.pass(now)) {
        const auto gap = s.reopen_gate.interval_ms;
        lock.unlock();
        KORVA_TRACE("[devices][port {}] wireless sarn_grip reopen gated (silent receiver backoff, "
                    "gap {} ms)",
                    port, gap);
        return false;
    }
    s.reopen_gate.interval_ms = std::min(s.max_gap_ms, s.reopen_gate.interval_ms * s.gap_factor);
    return true;
}

void devices_manager::reset_silent_state(const std::string& port, const std::string& id) {
    std::lock_guard lock(silent_mutex);
    auto& s = silent_ports[port];
    s.reopen_gate = core::time_gate{s.initial_gap_ms};
    s.warning_gate = core::time_gate{60000};
    s.attempts = 0;
    s.first_failure_ms = 0;
    s.warned = false;
    if (!id.empty()) s.device_id = id;
}

namespace {

std::mutex s_timing_mutex;  // the arms' timing and the grips' time-outs
core::lasting<std::optional<devices::torvik3_timing>> s_arm_timing;

// In a tree built for tests, a run of the built program may widen every
// device's reply window through KORVA_TEST_REPLY_TIMEOUT_MS: its cases share
// a loaded machine, where a simulated device's answer comes late. 0: none.
std::int64_t test_run_reply_timeout_ms() {
#ifdef KORVA_TEST_SEAMS
    static const std::int64_t ms = [] {
        const char* text = std::getenv("KORVA_TEST_REPLY_TIMEOUT_MS");
        std::int64_t value = 0;
        if (text) {
            const auto end = text + std::strlen(text);
            if (std::from_chars(text, end, value).ptr != end) value = 0;
        }
        if (value > 0) KORVA_INFO("[devices] every device's reply time-out is {} ms in this test run", value);
        return std::max<std::int64_t>(value, 0);
    }();
    return ms;
#else
    return 0;
#endif
}

devices::torvik3_timing arm_timing() {
    std::lock_guard lock(s_timing_mutex);
    if (*s_arm_timing) return **s_arm_timing;
    devices::torvik3_timing timing;
    if (const auto ms = test_run_reply_timeout_ms()) timing.reply_timeout_ms = ms;
    return timing;
}

std::optional<devices_manager::grip_reply_timeouts> s_grip_timeouts;

// The grip's own time-out unless a test set one.
template <class T>
std::int64_t grip_reply_timeout_ms() {
    std::lock_guard lock(s_timing_mutex);
    const auto set = !s_grip_timeouts                      ? 0
                     : std::is_same_v<T, sarn_grip> ? s_grip_timeouts->sarn_grip_ms
                                                    : s_grip_timeouts->wireless_sarn_grip_ms;
    if (set > 0) return set;
    if (const auto ms = test_run_reply_timeout_ms()) return ms;
    return T::k_reply_timeout_ms;
}

template <class T>
std::shared_ptr<T> make_device(const std::string& port, boost::asio::io_context& io,
                               torvik3::subtype subtype) {
    if constexpr (std::is_same_v<T, torvik3>) {
        KORVA_INFO("[devices][port {}] creating torvik3 controller (subtype={})", port, subtype);
        return std::make_shared<torvik3>(subtype, port, io, arm_timing());
    } else if constexpr (std::is_same_v<T, sarn_grip>) {
        KORVA_INFO("[devices][port {}] creating wired sarn_grip controller", port);
        return std::make_shared<sarn_grip>(port, io, devices::grip_clocks{},
                                           grip_reply_timeout_ms<sarn_grip>());
    } else {
        KORVA_INFO("[devices][port {}] creating wireless sarn_grip controller", port);
        return std::make_shared<wireless_sarn_grip>(port, io, devices::grip_clocks{},
                                                    grip_reply_timeout_ms<wireless_sarn_grip>());
    }
}

constexpr const char* start_word(const char* name) {
    return name[0] == 't' ? "torvik3" : name[0] == 's' ? "wired sarn_grip" : "wireless sarn_grip";
}

}  // namespace

template <class T>
std::string devices_manager::ready_snapshot(T& device) const {
    std::string json;
    if (!core::log::is_enabled(core::log::severity::DEBUG)) return json;
    const auto options = serialization::serial_options::from_global_settings();
    using writer = serialization::serializer<serialization::format::json>;
    if constexpr (std::is_same_v<T, torvik3>) {
        serialization::torvik3::v3_1::full record;
        serialization::torvik3::to_serializable(device.get_state(false), record, options);
        writer::serialize_pretty(record, json);
    } else if constexpr (std::is_same_v<T, sarn_grip>) {
        serialization::sarn_grip::v3_1::full record;
        serialization::sarn_grip::to_serializable(device.get_state(), record, options);
        writer::serialize_pretty(record, json);
    } else {
        serialization::wireless_sarn_grip::v3_1::full record;
        serialization::wireless_sarn_grip::to_serializable(device.get_state(), record, options);
        writer::serialize_pretty(record, json);
    }
    return json;
}

void devices_manager::update(const std::map<std::string, torvik_detected_status>& arms,
                             const std::map<std::string, bool>& grips,
                             const std::map<std::string, bool>& wireless_grips) {
    std::set<std::string> flagged;
    std::set<std::string> by_stop;
    {
        std::lock_guard lock(removal_mutex);
        flagged.swap(ports_to_remove);
        by_stop.swap(ports_flagged_by_stop);
        ports_being_removed = flagged;
    }
    // Ports whose devices this cycle removed and sent back to detection. Their
    // classification was made before the removal: the device behind them may
    // have been swapped since, so nothing is opened on them until detection
    // has looked again.
    std::set<std::string> cleared;
    if (!flagged.empty()) {
        KORVA_INFO("[devices] processing {} flagged port removal(s): {}", flagged.size(), flagged);
        for (const auto& port : flagged) {
            if (by_stop.contains(port) && runs_device(port)) {
                KORVA_DEBUG("[devices][port {}] stop report of a device already replaced: port kept",
                            port);
                continue;
            }
            if (!remove_by_port(port).reclassify) continue;
            cleared.insert(port);
            ports_awaiting_detection.insert(port);
        }
        std::lock_guard lock(removal_mutex);
        ports_being_removed.clear();
    }

    const auto run = [this, &cleared]<class T>(
                         std::mutex& mutex, std::vector<std::shared_ptr<T>>& list,
                         std::map<std::string, bool>& ready_map, const std::string& port,
                         bool available, torvik3::subtype subtype) {
        using traits = family_traits<T>;
        constexpr bool wireless = std::is_same_v<T, wireless_sarn_grip>;
        if constexpr (wireless) {
            if (!available && !ports_awaiting_detection.contains(port)) {
                std::unique_lock lock(silent_mutex);
                const bool erased = silent_ports.erase(port) > 0;
                lock.unlock();
                if (erased)
                    KORVA_DEBUG("[devices][port {}] wireless receiver port unavailable: "
                                "silent-receiver backoff cleared",
                                port);
            }
        }
        if (loop_blocked(port)) {
            auto& was = ready_map[port];
            if (was)
                KORVA_WARNING("[devices][port {}] {} loop-blocked: forcing ready=false{}", port,
                              traits::name,
                              std::is_same_v<T, torvik3> ? " and skipping update" : "");
            else
                KORVA_TRACE("[devices][port {}] {} loop-blocked: skipping update", port, traits::name);
            was = false;
            return;
        }
        if (available && cleared.contains(port)) {
            KORVA_DEBUG("[devices][port {}] {} left for detection to classify again", port,
                        traits::name);
            return;
        }
        if (available) ports_awaiting_detection.erase(port);
        std::unique_lock lock(mutex);
        if (!available) return;
        std::shared_ptr<T> d;
        if (!find_port(list, port, d)) {
            if constexpr (wireless) {
                if (!reopen_allowed(port)) return;
            }
            d = make_device<T>(port, io, subtype);
            d->add_listener(events_binder);
            list.push_back(d);
            devices::device_base::touch_lookup_epoch();
        }
        const bool now_ready = traits::ready(*d);
        const auto it = ready_map.find(port);
        const bool was_ready = it != ready_map.end() && it->second;
        if constexpr (wireless) ready_map[port] = now_ready;
        lock.unlock();
        if (now_ready && !was_ready) {
            const auto id = d->device_id();
            if constexpr (wireless) reset_silent_state(port, id);
            KORVA_PUBLISH_EVENT_ON(bus(), events::event<events::device_connected_event_data>(
                                              {}, {traits::family, id}));
            if constexpr (std::is_same_v<T, torvik3>) {
                const auto json = ready_snapshot(*d);
                KORVA_INFO("[{} #{}] ready edge detected -> device_connected_event enqueued",
                           d->get_type(), id);
                KORVA_DEBUG("[{} #{}] config snapshot on ready: {}", d->get_type(), id, json);
            } else {
                KORVA_INFO("[{} #{}] ready edge on port({}) -> device_connected_event enqueued",
                           traits::name, id, port);
                KORVA_DEBUG("[{} #{}] state snapshot on ready: {}", traits::name, id,
                            ready_snapshot(*d));
            }
        } else if (was_ready && !now_ready) {
            if constexpr (wireless)
                KORVA_WARNING("[devices][port {}] {} lost ready (was={}, now={})", port, traits::name,
                              was_ready, now_ready);
            else
                KORVA_WARNING("[devices][port {}] {} lost ready (was ready={}, now ready={})", port,
                              traits::name, was_ready, now_ready);
        }
        if constexpr (!wireless) ready_map[port] = now_ready;
        if (!traits::started(*d)) {
            if constexpr (std::is_same_v<T, torvik3>) {
                d->set_type(subtype);
                KORVA_INFO("[devices][port {}] starting newly available torvik3 (subtype={})", port,
                           subtype);
            } else {
                KORVA_INFO("[devices][port {}] starting newly available {}", port,
                           start_word(traits::name));
            }
            if (!d->start()) {
                KORVA_ERROR("[devices][port {}] {}->start() returned false: flagging for removal",
                            port, traits::name);
                flag_remove_by_port(port);
            }
        }
    };
    for (const auto& [port, status] : arms)
        run(torvik3_mutex, torvik3_list, torvik3_ready_by_port, port, status.available,
            status.subtype);
    for (const auto& [port, on] : grips)
        run(sarn_grip_mutex, sarn_grip_list, sarn_grip_ready_by_port, port, on, 0);
    for (const auto& [port, on] : wireless_grips)
        run(wireless_sarn_grip_mutex, wireless_sarn_grip_list, wireless_sarn_grip_ready_by_port,
            port, on, 0);
}

bool devices_manager::flag_remove_by_port(const std::string& port) { return flag_port(port, false); }

bool devices_manager::flag_stopped_port(const std::string& port) { return flag_port(port, true); }

bool devices_manager::flag_port(const std::string& port, bool by_stop) {
    bool inserted = false;
    {
        std::lock_guard lock(removal_mutex);
        inserted = ports_to_remove.insert(port).second;
        // Any other reason removes the port whatever runs on it.
        if (!by_stop)
            ports_flagged_by_stop.erase(port);
        else if (inserted)
            ports_flagged_by_stop.insert(port);
    }
    if (inserted)
        KORVA_DEBUG("[devices][port {}] flagged for removal (will run next tick)", port);
    else
        KORVA_TRACE("[devices][port {}] removal already queued", port);
    return inserted;
}

bool devices_manager::runs_device(const std::string& port) const {
    const auto runs = [&]<class T>(std::mutex& mutex, const std::vector<std::shared_ptr<T>>& list) {
        std::lock_guard lock(mutex);
        std::shared_ptr<T> d;
        return find_port(list, port, d) && family_traits<T>::running(*d);
    };
    return runs(torvik3_mutex, torvik3_list) || runs(sarn_grip_mutex, sarn_grip_list) ||
           runs(wireless_sarn_grip_mutex, wireless_sarn_grip_list);
}

bool devices_manager::holds_port(const std::string& port) const {
    const auto holds = [&]<class T>(std::mutex& mutex, const std::vector<std::shared_ptr<T>>& list) {
        std::lock_guard lock(mutex);
        std::shared_ptr<T> d;
        return find_port(list, port, d);
    };
    return holds(torvik3_mutex, torvik3_list) || holds(sarn_grip_mutex, sarn_grip_list) ||
           holds(wireless_sarn_grip_mutex, wireless_sarn_grip_list);
}

bool devices_manager::release_wireless_sarn_grip_port(const std::string& port) {
    {
        std::lock_guard lock(wireless_sarn_grip_mutex);
        std::shared_ptr<wireless_sarn_grip> d;
        if (!get_by_port(port, d)) return false;
    }
    KORVA_INFO("[devices][port {}] releasing wireless sarn_grip for a service operation", port);
    flag_remove_by_port(port);
    return true;
}

std::shared_ptr<devices::wireless_sarn_grip_radio_pairing::pairing_sequencer>
devices_manager::create_radio_pairing(std::string transceiver_port, std::string handle_port,
                                      std::function<bool(const std::string&)> port_present,
                                      std::uint64_t seed) const {
    namespace rp = devices::wireless_sarn_grip_radio_pairing;
    return rp::pairing_sequencer::create(io, std::move(transceiver_port), std::move(handle_port),
                                         std::move(port_present), seed, rp::pairing_timeouts{});
}

devices_manager::removal devices_manager::remove_by_port(const std::string& port) {
    std::size_t removed = 0;
    bool any_ready = false;
    // An arm that was ready and then missed a reply is still on the line:
    // its classification stands and a fresh controller is opened at once,
    // whose bring-up copes with the late answer still coming in. Probing the
    // port afresh instead would meet that answer and give the port up.
    bool keeps_classification = true;
    const bool claimed = port_claimed(port);
    const auto take = [&]<class T>(std::mutex& mutex, std::vector<std::shared_ptr<T>>& list) {
        using traits = family_traits<T>;
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<T>> kept;
        for (auto& d : list) {
            if (d->port_name() != port) {
                kept.push_back(std::move(d));
                continue;
            }
            ++removed;
            const auto id = d->device_id();
            if (!traits::ready(*d) || !traits::timed_out(*d)) keeps_classification = false;
            if (traits::ready(*d)) {
                any_ready = true;
                KORVA_INFO("[{} #{}] disconnected from port({}) while ready -> device_disconnected_event",
                           traits::name, id, port);
                KORVA_PUBLISH_EVENT_ON(bus(), events::event<events::device_disconnected_event_data>(
                                                  {}, {traits::family, id}));
                disconnection_loop_detection(port, traits::family, id);
            } else if constexpr (std::is_same_v<T, wireless_sarn_grip>) {
                if (claimed) {
                    KORVA_DEBUG("[wireless_sarn_grip #{}] removed from claimed port({}) while not ready",
                                id, port);
                    continue;
                }
                const auto r = note_silent_port_failure(port);
                KORVA_DEBUG("[wireless_sarn_grip #{}] removed from port({}) while not ready: failed "
                            "attempt {}, no disconnected event",
                            id, port, r.attempts);
                if (r.first_warning) {
                    KORVA_WARNING(
                        "[devices][port {}] wireless receiver not responding after {} attempts: it "
                        "is enumerated but silent or cannot be opened. replug the receiver. "
                        "reopening is backed off (max 30000 ms)",
                        port, r.attempts);
                    KORVA_PUBLISH_EVENT_ON(
                        bus(), events::event<events::device_connection_loop_event_data>(
                                   {}, {port, r.attempts, static_cast<std::uint32_t>(r.silent_for_ms),
                                        device_family::sarn_grip, r.device_id}));
                } else if (r.repeat_warning) {
                    KORVA_WARNING("[devices][port {}] wireless receiver still not responding: {} "
                                  "failed attempts, {} attempts since the last warning. replug the "
                                  "receiver",
                                  port, r.attempts, r.suppressed + 1);
                }
            } else {
                KORVA_WARNING("[{} #{}] removed from port({}) while NOT ready - no disconnected event "
                              "emitted",
                              traits::name, id, port);
            }
        }
        list.swap(kept);
        devices::device_base::touch_lookup_epoch();
    };
    take(torvik3_mutex, torvik3_list);
    take(sarn_grip_mutex, sarn_grip_list);
    take(wireless_sarn_grip_mutex, wireless_sarn_grip_list);
    if (removed == 0) {
        KORVA_DEBUG("[devices][port {}] remove_by_port() called but no device matched", port);
        return {};
    }
    const removal result{removed, !keeps_classification};
    if (result.reclassify) {
        if (on_port_cleared) on_port_cleared(port);
    } else {
        KORVA_DEBUG("[devices][port {}] ready device missed a reply: classification kept", port);
    }
    if (claimed) {
        KORVA_INFO("[devices][port {}] cleared {} device(s); port claimed, no USB reset", port, removed);
        return result;
    }
    // A device that never got ready is no reason to reset the port again and
    // again: the reset would only start a new failed attempt.
    if (!any_ready) {
        KORVA_INFO("[devices][port {}] cleared {} device(s); none was ready, no USB reset", port,
                   removed);
        return result;
    }
    const auto outcome = usb_reset(port);
    if (outcome == core::os::usb_reset_done) {
        KORVA_INFO("[devices][port {}] cleared {} device(s); usb reset '{}'{}", port, removed, "done",
                   "");
    } else if (outcome == core::os::usb_reset_unsupported) {
        KORVA_INFO("[devices][port {}] cleared {} device(s); usb reset '{}'{}", port, removed,
                   "unsupported", " (no reset on this platform)");
    } else {
        KORVA_INFO("[devices][port {}] cleared {} device(s); usb reset '{}'{}", port, removed,
                   "failed", "");
    }
    return result;
}

void devices_manager::disconnection_loop_detection(const std::string& port, device_family family,
                                                   const std::string& id) {
    if (port_claimed(port)) {
        KORVA_DEBUG("[devices][port {}] disconnect on a claimed port: not counted", port);
        return;
    }
    const auto now = static_cast<std::int64_t>(clock_ms());
    std::lock_guard lock(loop_mutex);
    auto& l = port_loops[port];
    if (l.blocked) {
        KORVA_TRACE("[devices][port {}] disconnect on already-blocked port: ignored", port);
        return;
    }
    if (l.disconnects == 0) {
        KORVA_DEBUG("[devices][port {}] first disconnect seen: starting {}ms observation window",
                    port, k_loop_window_ms);
        l.first_disconnect_ms = now;
        l.disconnects = 1;
        return;
    }
    if (static_cast<std::uint64_t>(now - l.first_disconnect_ms) > k_loop_window_ms) {
        KORVA_DEBUG("[devices][port {}] disconnect outside {}ms window: resetting counter", port,
                    k_loop_window_ms);
        l.first_disconnect_ms = now;
        l.disconnects = 1;
        return;
    }
    ++l.disconnects;
    KORVA_DEBUG("[devices][port {}] disconnect #{} within {}ms window (threshold={})", port,
                l.disconnects, k_loop_window_ms, k_loop_threshold);
    if (l.disconnects < k_loop_threshold) return;
    if (settings::block_device_ready_on_loop_detection.load()) l.blocked = true;
    KORVA_WARNING("Detected device connection loop on port({}) [{}] ({} disconnects in {} ms). {}",
                  port, family, l.disconnects, k_loop_window_ms,
                  l.blocked ? "Disabling auto-reconnect." : "");
    KORVA_PUBLISH_EVENT_ON(bus(), events::event<events::device_connection_loop_event_data>(
                                      {}, {port, l.disconnects,
                                           static_cast<std::uint32_t>(k_loop_window_ms), family, id}));
}

void devices_manager::clear_port_block(const std::string& port) {
    bool erased = false;
    {
        std::lock_guard lock(loop_mutex);
        erased = port_loops.erase(port) > 0;
    }
    if (erased) KORVA_INFO("Device block reset for port {}", port);
    {
        std::lock_guard lock(silent_mutex);
        erased = silent_ports.erase(port) > 0;
    }
    if (erased)
        KORVA_INFO("[devices][port {}] silent-receiver backoff reset: next attempt is immediate", port);
}

namespace {

enum class device_kind { none, arm, wired_grip, wireless_grip };

device_kind kind_of(devices::device_type t) {
    using devices::device_type;
    switch (t) {
        case device_type::torvik3:
        case device_type::torvik3x:
        case device_type::pellan: return device_kind::arm;
        case device_type::sarn_grip: return device_kind::wired_grip;
        case device_type::wireless_sarn_grip:
        case device_type::custom_sarn_grip:
        case device_type::tamo:
        case device_type::ossery: return device_kind::wireless_grip;
        case device_type::none: break;
    }
    return device_kind::none;
}

bool names_handedness(const devices::device_selector& s) {
    return std::any_of(s.classes.begin(), s.classes.end(),
                       [](const std::string& c) { return c == "left" || c == "right"; });
}

template <class T>
selection_view view_of(const T& d, bool with_handedness) {
    selection_view v{d.device_id(), d.get_type(), d.get_family(), {}};
    if constexpr (std::is_same_v<T, torvik3>)
        if (with_handedness) v.handedness = d.get_state(false).handedness;
    return v;
}

template <class T, class Out, class Pick>
void list_into(std::mutex& m, const std::vector<std::shared_ptr<T>>& list, bool ready_only,
               std::vector<Out>& out, Pick pick) {
    out.clear();
    std::lock_guard lock(m);
    out.reserve(list.size());
    for (const auto& d : list)
        if (!ready_only || family_traits<T>::ready(*d)) out.push_back(pick(d));
}

template <class T, class Out, class Pick>
std::vector<Out> list_of(std::mutex& m, const std::vector<std::shared_ptr<T>>& list,
                         bool ready_only, Pick pick) {
    std::vector<Out> out;
    list_into(m, list, ready_only, out, pick);
    return out;
}

template <class T>
std::vector<std::string> ids_of(std::mutex& m, const std::vector<std::shared_ptr<T>>& list,
                                bool ready_only) {
    return list_of<T, std::string>(m, list, ready_only,
                                   [](const std::shared_ptr<T>& d) { return d->device_id(); });
}

template <class T>
std::vector<std::shared_ptr<T>> devices_of(std::mutex& m,
                                           const std::vector<std::shared_ptr<T>>& list,
                                           bool ready_only) {
    return list_of<T, std::shared_ptr<T>>(m, list, ready_only,
                                          [](const std::shared_ptr<T>& d) { return d; });
}

// The first device in list order keeps a repeated id's slot.
template <class T, class State, class Copy>
void copy_ready(std::mutex& m, const std::vector<std::shared_ptr<T>>& list,
                std::map<std::string, State>& out, Copy copy) {
    std::lock_guard lock(m);
    for (const auto& d : list) {
        if (!family_traits<T>::ready(*d)) continue;
        out.try_emplace(d->device_id(), copy(*d));
    }
}

// copy_ready into a map filled before: an id still ready keeps its entry and
// is copied onto it; the first ready device of an id wins, as there.
template <class T, class State, class CopyInto>
void refill_ready(std::mutex& m, const std::vector<std::shared_ptr<T>>& list,
                  std::map<std::string, State>& out, CopyInto copy_into) {
    std::lock_guard lock(m);
    auto first_ready = [&](const std::string& id) -> T* {
        for (const auto& d : list)
            if (family_traits<T>::ready(*d) && d->device_id() == id) return d.get();
        return nullptr;
    };
    for (auto it = out.begin(); it != out.end();) {
        if (T* d = first_ready(it->first)) {
            copy_into(*d, it->second);
            ++it;
        } else {
            it = out.erase(it);
        }
    }
    for (const auto& d : list) {
        if (!family_traits<T>::ready(*d)) continue;
        auto [it, added] = out.try_emplace(d->device_id());
        if (added) copy_into(*d, it->second);
    }
}

}  // namespace

bool selector_matches(const devices::device_selector& s, const selection_view& d) {
    if (s.all) return true;
    if (!s.id.empty()) {
        if (d.id != s.id) return false;
        if (s.type != devices::device_type::none && kind_of(s.type) != kind_of(d.type))
            return false;
    } else if (s.type != devices::device_type::none && s.type != d.type) {
        return false;
    }
    if (s.family != device_family::none && s.family != d.family) return false;
    const bool arm = d.family == device_family::torvik;
    for (const auto& c : s.classes) {
        bool pass = false;
        if (c == "left") {
            pass = arm && d.handedness == devices::torvik_handedness::left;
        } else if (c == "right") {
            pass = arm && d.handedness == devices::torvik_handedness::right;
        } else if (c == "wireless") {
            pass = d.type == devices::device_type::wireless_sarn_grip;
        } else if (c == "custom") {
            pass = d.type == devices::device_type::custom_sarn_grip;
        } else if (c == "connected") {
            const char* function = "matches";
            if (core::log::is_enabled(core::log::severity::WARNING))
                core::log::log(core::log::severity::WARNING, __FILE__, function, __LINE__,
                               "`:connected` meta class is not supported yet");
        }
        if (!pass) return false;
    }
    return true;
}

devices::devices_snapshot devices_manager::get_ready_devices_snapshot(bool presented) const {
    devices::devices_snapshot snapshot;
    copy_ready(torvik3_mutex, torvik3_list, snapshot.torvik3_states,
               [presented](const torvik3& d) { return d.get_state(presented); });
    copy_ready(sarn_grip_mutex, sarn_grip_list, snapshot.sarn_grip_states,
               [](const sarn_grip& d) { return d.get_state(); });
    copy_ready(wireless_sarn_grip_mutex, wireless_sarn_grip_list,
               snapshot.wireless_sarn_grip_states,
               [](wireless_sarn_grip& d) { return d.get_state(); });
    return snapshot;
}

void devices_manager::get_ready_devices_snapshot(bool presented,
                                                 devices::devices_snapshot& out) const {
    refill_ready(torvik3_mutex, torvik3_list, out.torvik3_states,
                 [presented](const torvik3& d, torvik3::state& s) { d.get_state(presented, s); });
    refill_ready(sarn_grip_mutex, sarn_grip_list, out.sarn_grip_states,
                 [](const sarn_grip& d, sarn_grip::state& s) { s = d.get_state(); });
    refill_ready(wireless_sarn_grip_mutex, wireless_sarn_grip_list, out.wireless_sarn_grip_states,
                 [](wireless_sarn_grip& d, wireless_sarn_grip::state& s) { s = d.get_state(); });
}

void devices_manager::torvik3_ids(bool ready_only, std::vector<std::string>& out) const {
    list_into(torvik3_mutex, torvik3_list, ready_only, out,
              [](const std::shared_ptr<torvik3>& d) { return d->device_id(); });
}
void devices_manager::sarn_grip_ids(bool ready_only, std::vector<std::string>& out) const {
    list_into(sarn_grip_mutex, sarn_grip_list, ready_only, out,
              [](const std::shared_ptr<sarn_grip>& d) { return d->device_id(); });
}
void devices_manager::wireless_sarn_grip_ids(bool ready_only,
                                             std::vector<std::string>& out) const {
    list_into(wireless_sarn_grip_mutex, wireless_sarn_grip_list, ready_only, out,
              [](const std::shared_ptr<wireless_sarn_grip>& d) { return d->device_id(); });
}
void devices_manager::torvik3s(bool ready_only, std::vector<std::shared_ptr<torvik3>>& out) const {
    list_into(torvik3_mutex, torvik3_list, ready_only, out, [](const auto& d) { return d; });
}
void devices_manager::sarn_grips(bool ready_only,
                                 std::vector<std::shared_ptr<sarn_grip>>& out) const {
    list_into(sarn_grip_mutex, sarn_grip_list, ready_only, out, [](const auto& d) { return d; });
}
void devices_manager::wireless_sarn_grips(
    bool ready_only, std::vector<std::shared_ptr<wireless_sarn_grip>>& out) const {
    list_into(wireless_sarn_grip_mutex, wireless_sarn_grip_list, ready_only, out,
              [](const auto& d) { return d; });
}
std::vector<std::string> devices_manager::torvik3_ids(bool ready_only) const {
    return ids_of(torvik3_mutex, torvik3_list, ready_only);
}
std::vector<std::string> devices_manager::sarn_grip_ids(bool ready_only) const {
    return ids_of(sarn_grip_mutex, sarn_grip_list, ready_only);
}
std::vector<std::string> devices_manager::wireless_sarn_grip_ids(bool ready_only) const {
    return ids_of(wireless_sarn_grip_mutex, wireless_sarn_grip_list, ready_only);
}
std::vector<std::shared_ptr<torvik3>> devices_manager::torvik3s(bool ready_only) const {
    return devices_of(torvik3_mutex, torvik3_list, ready_only);
}
std::vector<std::shared_ptr<sarn_grip>> devices_manager::sarn_grips(bool ready_only) const {
    return devices_of(sarn_grip_mutex, sarn_grip_list, ready_only);
}
std::vector<std::shared_ptr<wireless_sarn_grip>> devices_manager::wireless_sarn_grips(
    bool ready_only) const {
    return devices_of(wireless_sarn_grip_mutex, wireless_sarn_grip_list, ready_only);
}

template <class T>
std::vector<std::shared_ptr<T>> devices_manager::select_devices(
    const devices::device_selector& selector) const {
    std::vector<std::shared_ptr<T>> kept;
    if (!selector.error.empty()) return kept;
    std::mutex* m = nullptr;
    const std::vector<std::shared_ptr<T>>* list = nullptr;
    if constexpr (std::is_same_v<T, torvik3>) {
        m = &torvik3_mutex;
        list = &torvik3_list;
    } else if constexpr (std::is_same_v<T, sarn_grip>) {
        m = &sarn_grip_mutex;
        list = &sarn_grip_list;
    } else {
        m = &wireless_sarn_grip_mutex;
        list = &wireless_sarn_grip_list;
    }
    const bool handedness = names_handedness(selector);
    {
        std::lock_guard lock(*m);
        kept.reserve(list->size());
        for (const auto& d : *list)
            if (selector_matches(selector, view_of(*d, handedness))) kept.push_back(d);
    }
    if (selector.index < 0) return kept;
    if (static_cast<std::uint64_t>(selector.index) >= kept.size()) return {};
    return {kept[static_cast<std::size_t>(selector.index)]};
}

template std::vector<std::shared_ptr<torvik3>> devices_manager::select_devices<torvik3>(
    const devices::device_selector&) const;
template std::vector<std::shared_ptr<sarn_grip>> devices_manager::select_devices<sarn_grip>(
    const devices::device_selector&) const;
template std::vector<std::shared_ptr<wireless_sarn_grip>>
devices_manager::select_devices<wireless_sarn_grip>(const devices::device_selector&) const;

void devices_manager::ready_torvik3(std::vector<std::shared_ptr<torvik3>>& out) const {
    out.clear();
    std::lock_guard lock(torvik3_mutex);
    for (const auto& d : torvik3_list)
        if (family_traits<torvik3>::ready(*d)) out.push_back(d);
}

void devices_manager::ready_wireless_sarn_grips(
    std::vector<std::shared_ptr<wireless_sarn_grip>>& out) const {
    out.clear();
    std::lock_guard lock(wireless_sarn_grip_mutex);
    for (const auto& d : wireless_sarn_grip_list)
        if (family_traits<wireless_sarn_grip>::ready(*d)) out.push_back(d);
}

std::size_t devices_manager::device_count() const {
    std::scoped_lock lock(torvik3_mutex, sarn_grip_mutex, wireless_sarn_grip_mutex);
    return torvik3_list.size() + sarn_grip_list.size() + wireless_sarn_grip_list.size();
}

void devices_manager::set_clock_for_test(std::function<std::uint64_t()> c) { clock = std::move(c); }

void devices_manager::set_torvik3_timing_for_test(std::optional<devices::torvik3_timing> timing) {
    std::lock_guard lock(s_timing_mutex);
    *s_arm_timing = std::move(timing);
}

void devices_manager::set_grip_reply_timeouts_for_test(std::optional<grip_reply_timeouts> timeouts) {
    std::lock_guard lock(s_timing_mutex);
    s_grip_timeouts = timeouts;
}

void devices_manager::adopt_torvik3_for_test(std::shared_ptr<torvik3> d) {
    d->add_listener(events_binder);
    std::lock_guard lock(torvik3_mutex);
    torvik3_list.push_back(std::move(d));
    devices::device_base::touch_lookup_epoch();
}
void devices_manager::adopt_sarn_grip_for_test(std::shared_ptr<sarn_grip> d) {
    d->add_listener(events_binder);
    std::lock_guard lock(sarn_grip_mutex);
    sarn_grip_list.push_back(std::move(d));
    devices::device_base::touch_lookup_epoch();
}
void devices_manager::adopt_wireless_sarn_grip_for_test(std::shared_ptr<wireless_sarn_grip> d) {
    d->add_listener(events_binder);
    std::lock_guard lock(wireless_sarn_grip_mutex);
    wireless_sarn_grip_list.push_back(std::move(d));
    devices::device_base::touch_lookup_epoch();
}

void devices_manager::drop_port_for_test(const std::string& port) {
    const auto drop = [&](std::mutex& m, auto& list) {
        std::lock_guard lock(m);
        std::erase_if(list, [&](const auto& d) { return d->port_name() == port; });
        devices::device_base::touch_lookup_epoch();
    };
    drop(torvik3_mutex, torvik3_list);
    drop(sarn_grip_mutex, sarn_grip_list);
    drop(wireless_sarn_grip_mutex, wireless_sarn_grip_list);
}

}  // namespace korva::service
