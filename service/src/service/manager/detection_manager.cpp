#include "service/manager/detection_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/os.hpp"
#include "core/setting_binding.hpp"
#include "devices/detector.hpp"
#include "protocol/utils.hpp"
#include "service/manager/port_claims.hpp"
#include "protocol/usb_vendor_ids.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

// The manager the settings' change callback reaches: the engine has one at a
// time, and a test its own.
std::atomic<detection_manager*> g_live{nullptr};

void on_additional_ports_named() {
    if (auto* live = g_live.load()) live->ports_named(*s_detection.additional_ports.load());
}

// The majors of the Unix 98 pty slaves.
bool is_pty(const struct stat& node) {
    constexpr unsigned first_pty_major = 136, pty_majors = 8;
    return S_ISCHR(node.st_mode) && major(node.st_rdev) >= first_pty_major &&
           major(node.st_rdev) < first_pty_major + pty_majors;
}

// The node a descriptor holds has no name left: its pty has hung up.
bool pty_hung_up(const descriptors::Fd& pty) {
    struct stat node {};
    return ::fstat(pty.get(), &node) != 0 || node.st_nlink == 0;
}

template <std::size_t N>
std::vector<std::string> strings(const std::array<std::string_view, N>& table) {
    return {table.begin(), table.end()};
}

}  // namespace

// Defaults from constant tables only: other translation units may not be
// initialised yet.
detection_settings::detection_settings()
    : allowed_vendor_id_filter(strings(protocol::vendor_id_all_korva)),
      port_name_substring_filter(std::vector<std::string>{"ttyACM", "ttyUSB", "rfcomm"}),
      torvik3x_description_filter(std::vector<std::string>{"Korva torvik3x"}),
      wireless_sarn_grip_description_filter(
          std::vector<std::string>{"Korva USB Transceiver", "Korva Handle"}) {}

detection_settings s_detection;

namespace {

using core::setting_def;
using core::setting_flag::advanced;

const bool s_registered = [] {
    using core::bind_setting;
    using settings::setting_def_of;
    auto& d = s_detection;
    bind_setting(setting_def_of("devices/detection/excluded_ports"), d.excluded_ports);
    bind_setting(setting_def_of("devices/detection/max_retries"), d.max_retries);
    bind_setting(setting_def_of("devices/detection/handshake_timeout_s"), d.handshake_timeout_s);
    bind_setting(setting_def{"devices/detection/failure_log_delay_s",
                             "Delay before re-logging a detection failure, in seconds (1-60)",
                             advanced, 1, 60},
                 d.failure_log_delay_s);
    bind_setting(setting_def{"devices/detection/allowed_vendor_id_filter",
                             "USB vendor IDs allowed during port enumeration", advanced},
                 d.allowed_vendor_id_filter);
    bind_setting(setting_def{"devices/detection/port_name_substring_filter",
                             "Platform-specific port name substrings to match", advanced},
                 d.port_name_substring_filter);
    bind_setting(
        setting_def{"devices/detection/wireless_sarn_grip_description_filter",
                    "Port description substrings for wireless VaveRode detection", advanced},
        d.wireless_sarn_grip_description_filter);
    bind_setting(setting_def{"devices/detection/torvik3x_description_filter",
                             "Port description substrings for Torvik3x detection", advanced},
                 d.torvik3x_description_filter);
    bind_setting(setting_def_of("devices/detection/additional_ports"), d.additional_ports);
    core::settings::register_setting_callback("devices/detection/additional_ports",
                                              [] { on_additional_ports_named(); });
    core::settings::register_setting_alias("devices/detection/extra_ports",
                                           "devices/detection/additional_ports", 0);
    return true;
}();

}  // namespace

namespace {

using devices::detection_status;

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

bool filter_selects_everything(const std::vector<std::string>& filters) {
    return filters.empty() ||
           std::any_of(filters.begin(), filters.end(), [](const auto& f) { return f.empty(); });
}

core::json::value availability(const std::map<std::string, bool>& map) {
    core::json::value::array_t out;
    for (const auto& [port, available] : map) {
        core::json::value entry;
        entry["port_name"] = port;
        entry["available"] = available;
        out.push_back(std::move(entry));
    }
    return out;
}

core::json::value names(const std::vector<std::string>& list) {
    core::json::value::array_t out(list.begin(), list.end());
    return out;
}

}  // namespace

detection_manager::detection_manager(boost::asio::io_context& io_context,
                                     std::string device_directory, clock_t now_ms)
    : io(io_context), _directory(std::move(device_directory)), _now_ms(std::move(now_ms)) {
    if (!_now_ms) _now_ms = steady_ms;
    publish();
    g_live.store(this);
}

detection_manager::~detection_manager() {
    detection_manager* self = this;
    g_live.compare_exchange_strong(self, nullptr);
}

void detection_manager::update() {
    update_ports();
    update_detection();
    update_available();
    publish();
}

void detection_manager::skip_port(const std::string& port, skip why, std::uint64_t now) {
    auto& gate = skip_gates[port];
    gate.interval_ms = failure_log_delay_ms;
    const auto passed = gate.pass(now);
    if (!passed) return;
    const auto held = *passed;
    switch (why) {
        case skip::excluded:
            if (held != 0)
                KORVA_INFO("[detection][port {}] has been blacklisted: skipping (x{})", port,
                           held + 1);
            else
                KORVA_INFO("[detection][port {}] has been blacklisted: skipping", port);
            return;
        case skip::extra_excluded:
            KORVA_INFO("[detection][port {}] extra_port is also blacklisted: skipping", port);
            return;
        case skip::extra_not_device:
            KORVA_WARNING("[detection][port {}] extra_port is not a character device: skipping",
                          port);
            return;
        case skip::extra_other_pty:
            KORVA_INFO("[detection][port {}] extra_port is another pseudo-terminal than the one "
                       "found there: skipping until devices/detection/additional_ports names it "
                       "again",
                       port);
            return;
        case skip::claimed:
            KORVA_DEBUG("[detection][port {}] claimed by a service operation: skipping", port);
            return;
    }
}

void detection_manager::update_ports() {
    // +1: a clock reading of 0 must not look like a gate that never opened.
    const std::uint64_t now = _now_ms() + 1;
    failure_log_delay_ms = std::uint64_t{s_detection.failure_log_delay_s.load()} * 1000;

    const auto filters = s_detection.port_name_substring_filter.load();
    std::set<std::string> listed;
    if (filter_selects_everything(*filters)) {
        // It would probe consoles and watchdogs alike.
        if (!_filter_refused)
            KORVA_WARNING(
                "[detection] port name filter selects every entry of {}: no port is enumerated",
                _directory);
        _filter_refused = true;
    } else {
        _filter_refused = false;
        std::error_code error;
        listed = protocol::list_serial_ports(*filters, _directory, &error);
        if (error) {
            KORVA_WARNING("[detection] listing {} failed ({}): keeping the previous listing",
                          _directory, error.message());
            listed = listed_ports;
        }
    }
    {
        std::lock_guard lock(mutex);
        present_ports = listed;
    }
    if (listed != listed_ports) {
        KORVA_TRACE("[detection] list_serial_ports changed: {} port(s): {}", listed.size(),
                    fmt::join(listed, ", "));
        listed_ports = listed;
    }

    const auto excluded = s_detection.excluded_ports.load();
    const auto additional = s_detection.additional_ports.load();
    std::set<std::string> candidates;
    for (const auto& port : listed) {
        if (excluded->contains(port))
            skip_port(port, skip::excluded, now);
        else
            candidates.insert(port);
    }
    for (const auto& port : *additional) {
        if (excluded->contains(port)) {
            skip_port(port, skip::extra_excluded, now);
            continue;
        }
        // A candidate while its path exists: it may be plugged in later.
        struct stat st {};
        if (::stat(port.c_str(), &st) != 0) continue;
        if (!S_ISCHR(st.st_mode)) {
            skip_port(port, skip::extra_not_device, now);
            continue;
        }
        if (!same_device_as_found(port)) {
            skip_port(port, skip::extra_other_pty, now);
            continue;
        }
        candidates.insert(port);
    }
    {
        // A port named again later is found afresh.
        std::lock_guard lock(_named_mutex);
        std::erase_if(_named_ports, [&](const auto& named) {
            return std::find(additional->begin(), additional->end(), named.first) ==
                   additional->end();
        });
    }
    if (claims) {
        std::set<std::string> claimed;
        {
            std::lock_guard lock(claims->mutex);
            claimed = claims->ports;
        }
        for (const auto& port : claimed)
            if (candidates.erase(port)) skip_port(port, skip::claimed, now);
    }

    for (auto& [port, seen] : ports) {
        if (candidates.contains(port)) {
            if (!seen) {
                KORVA_INFO("[detection][port {}] port re-appeared after being unseen", port);
                // Its next skip is reported at once.
                skip_gates.erase(port);
            }
            seen = true;
            continue;
        }
        if (seen)
            KORVA_INFO("[detection][port {}] port disappeared: marking all classifications false",
                       port);
        seen = false;
        ports_torvik3[port] = false;
        ports_torvik3x[port] = false;
        ports_sarn_grip[port] = false;
        ports_wireless_sarn_grip[port] = false;
    }
    for (const auto& port : candidates) {
        if (ports.contains(port)) continue;
        const bool extra = std::find(additional->begin(), additional->end(), port) !=
                           additional->end();
        const auto retries = s_detection.max_retries.load();
        const auto timeout_s = s_detection.handshake_timeout_s.load();
        KORVA_INFO(
            "[detection][port {}] new port discovered: creating detector (max_retry={}, "
            "timeout={}s, source={})",
            port, retries, timeout_s, extra ? "extra_ports" : "enumerated");
        detectors.emplace(port, std::make_unique<devices::detector>(port, retries, timeout_s, io));
        ports[port] = true;
        ports_torvik3[port] = false;
        ports_torvik3x[port] = false;
        ports_sarn_grip[port] = false;
        ports_wireless_sarn_grip[port] = false;
    }
}

bool detection_manager::same_device_as_found(const std::string& port) {
    std::lock_guard lock(_named_mutex);
    const auto [it, first] = _named_ports.try_emplace(port);
    auto& named = it->second;
    if (first) {
        // Not followed: a link is taken by its name.
        descriptors::Fd node(descriptors::open_file(port.c_str(), O_PATH | O_NOFOLLOW));
        struct stat found {};
        if (node && ::fstat(node.get(), &found) == 0 && is_pty(found)) named.pty = std::move(node);
        return true;
    }
    if (!named.pty) return true;
    if (!named.hung_up) named.hung_up = pty_hung_up(named.pty);
    return !named.hung_up;
}

void detection_manager::ports_named(const std::vector<std::string>& named) {
    std::lock_guard lock(_named_mutex);
    for (const auto& port : named) {
        const auto it = _named_ports.find(port);
        if (it == _named_ports.end() || !it->second.pty) continue;
        if (!it->second.hung_up && !pty_hung_up(it->second.pty)) continue;
        KORVA_INFO("[detection][port {}] extra_port named again after its pseudo-terminal hung "
                   "up: the one there now is probed",
                   port);
        _named_ports.erase(it);
    }
}

void detection_manager::update_detection() {
    auto wsg = protocol::reported_device_description(
        *s_detection.wireless_sarn_grip_description_filter.load());
    auto t3x =
        protocol::reported_device_description(*s_detection.torvik3x_description_filter.load());
    if (wsg != wsg_described_ports) {
        KORVA_TRACE("[detection] WSG-described ports changed: {}", fmt::join(wsg, ", "));
        wsg_described_ports = std::move(wsg);
    }
    if (t3x != torvik3x_described_ports) {
        KORVA_TRACE("[detection] torvik3x-described ports changed: {}", fmt::join(t3x, ", "));
        torvik3x_described_ports = std::move(t3x);
    }
    for (const auto& [port, seen] : ports) {
        auto& d = *detectors.at(port);
        if (!seen) {
            held_ports.erase(port);
            KORVA_TRACE("[detection][port {}] not seen: resetting detector", port);
            d.reset();
            continue;
        }
        // A port that went unseen while its device ran (re-listed, excluded
        // for a while, claimed and released) comes back pending.
        if (d.status == detection_status::pending && port_in_use && port_in_use(port)) {
            if (held_ports.insert(port).second)
                KORVA_DEBUG("[detection][port {}] held by a running device: not probed until it "
                            "is gone",
                            port);
            continue;
        }
        held_ports.erase(port);
        d.update(wsg_described_ports, torvik3x_described_ports);
    }
}

void detection_manager::update_available() {
    ports_available.clear();
    ports_torvik3_available.clear();
    ports_torvik3x_available.clear();
    ports_sarn_grip_available.clear();
    ports_wireless_sarn_grip_available.clear();
    ports_unavailable.clear();
    for (const auto& [port, d] : detectors) {
        const auto status = d->status;
        ports_torvik3[port] = status == detection_status::torvik3;
        ports_torvik3x[port] = status == detection_status::torvik3x;
        ports_sarn_grip[port] = status == detection_status::sarn_grip;
        ports_wireless_sarn_grip[port] = status == detection_status::wireless_sarn_grip;
        switch (status) {
            case detection_status::torvik3: ports_torvik3_available.push_back(port); break;
            case detection_status::torvik3x: ports_torvik3x_available.push_back(port); break;
            case detection_status::sarn_grip: ports_sarn_grip_available.push_back(port); break;
            case detection_status::wireless_sarn_grip:
                ports_wireless_sarn_grip_available.push_back(port);
                break;
            default: ports_unavailable.push_back(port); continue;
        }
        ports_available.push_back(port);
    }
    const std::array<std::uint64_t, 6> counts{
        ports_available.size(),          ports_torvik3_available.size(),
        ports_torvik3x_available.size(), ports_sarn_grip_available.size(),
        ports_wireless_sarn_grip_available.size(), ports_unavailable.size()};
    if (counts != summary_counts) {
        summary_counts = counts;
        KORVA_TRACE(
            "[detection] classification summary changed: available={} (t3={}, t3x={}, sg={}, "
            "wsg={}) unavailable={}",
            counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]);
    }
}

bool detection_manager::port_present(const std::string& port) const {
    std::lock_guard lock(mutex);
    return present_ports.contains(port);
}

void detection_manager::set_serial_enable(bool enable) {
    if (enable) {
        KORVA_DEBUG("[detection] set_serial_enable(true): no-op, detectors already live");
        return;
    }
    KORVA_INFO("[detection] serial disabled: resetting {} detector(s)", detectors.size());
    for (const auto& [port, d] : detectors) {
        KORVA_DEBUG("[detection][port {}] reset() due to serial disable", port);
        d->reset();
    }
    publish();
}

void detection_manager::reset_port(const std::string& port) {
    const auto it = detectors.find(port);
    if (it == detectors.end()) return;
    KORVA_DEBUG("[detection][port {}] reset() after its device was removed", port);
    it->second->reset();
}

radio_pairing_ports detection_manager::radio_pairing_candidates() const {
    auto ports = protocol::list_serial_ports({}, _directory);
    {
        std::lock_guard lock(mutex);
        ports.insert(present_ports.begin(), present_ports.end());
    }
    const core::os::usb_roots roots{.sys = _sys_root};
    radio_pairing_ports out;
    for (const auto& p : ports) {
        const auto product = core::os::usb_product_of_port(p, roots);
        if (product == TRANSCEIVER_USB_PRODUCT) out.transceivers.push_back(p);
        else if (product == HANDLE_USB_PRODUCT) out.handles.push_back(p);
    }
    return out;
}

// Built on the detection thread after each step, so a reader on another
// thread sees one whole step and never a map being changed.
void detection_manager::publish() {
    core::json::value record;
    record["max_number_retry"] = 0;
    record["timeout"] = 0;
    record["ports"] = availability(ports);
    record["ports_torvik3"] = availability(ports_torvik3);
    record["ports_torvik3x"] = availability(ports_torvik3x);
    record["ports_sarn_grip"] = availability(ports_sarn_grip);
    record["ports_available"] = names(ports_available);
    record["ports_torvik3_available"] = names(ports_torvik3_available);
    record["ports_torvik3x_available"] = names(ports_torvik3x_available);
    record["ports_sarn_grip_available"] = names(ports_sarn_grip_available);
    core::json::value::array_t list;
    for (const auto& [port, d] : detectors) {
        core::json::value entry;
        entry["port_name"] = port;
        entry["detector"] = d->to_json();
        list.push_back(std::move(entry));
    }
    record["detectors"] = std::move(list);
    auto shared = std::make_shared<const core::json::value>(std::move(record));
    std::lock_guard lock(_record_mutex);
    _record = std::move(shared);
}

core::json::value detection_manager::to_json() const {
    std::shared_ptr<const core::json::value> record;
    {
        std::lock_guard lock(_record_mutex);
        record = _record;
    }
    auto out = *record;
    out["max_number_retry"] = static_cast<double>(s_detection.max_retries.load());
    out["timeout"] = static_cast<double>(s_detection.handshake_timeout_s.load());
    return out;
}

}  // namespace korva::service
