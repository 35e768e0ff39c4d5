#include "service/modules/torvik_ux/device_event_router.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <concurrentqueue/concurrentqueue.h>
#include <fmt/format.h>

#include "core/lasting.hpp"
#include "core/log.hpp"
#include "devices/torvik3.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"
#include "service/events/firmware_events.hpp"
#include "service/manager/devices_manager.hpp"

namespace korva::service {

namespace {

using events::event;
using events::event_level;
using protocol::torvik3_fsm_state_name;

constexpr std::uint8_t k_state = 0xBA, k_safety = 0xBB, k_data = 0xBC;

struct notification_row {
    std::uint8_t header;
    std::uint8_t code;
    std::string_view name;
    bool deprecated;
};

// The codes the firmware sends; the deprecated ones are those of firmware
// older than 7.7.0.
constexpr std::array<notification_row, 21> notification_registry{{
    {k_state, 0x11, "fsm_state", false},
    {k_state, 0x12, "calibration_lock", false},
    {k_state, 0x51, "fold_state", false},
    {k_state, 0x01, "inkwell_calibrated", true},
    {k_state, 0x02, "fsm_state", true},
    {k_state, 0x0A, "calibration_lock", true},
    {k_safety, 0x11, "high_impulse", false},
    {k_safety, 0x12, "high_velocity", false},
    {k_safety, 0x13, "unwanted_vibration", false},
    {k_safety, 0x14, "constant_force", false},
    {k_safety, 0x15, "fold", false},
    {k_safety, 0x16, "spring_limit", false},
    {k_safety, 0x17, "power_supply", false},
    {k_safety, 0x18, "motor_driver", false},
    {k_safety, 0x01, "ebrake", true},
    {k_safety, 0x02, "ebrake", true},
    {k_safety, 0x03, "fod_stage", true},
    {k_safety, 0x04, "stall", true},
    {k_safety, 0x05, "stability_ceiling", true},
    {k_data, 0x43, "inkwell_calibrated", false},
    {k_data, 0x44, "config_changed", false},
}};

const notification_row* find_row(std::uint8_t header, std::uint8_t code) {
    for (const auto& row : notification_registry)
        if (row.header == header && row.code == code) return &row;
    return nullptr;
}

// The event level of a byte's severity band.
event_level level_of(std::uint8_t byte) {
    constexpr event_level by_band[] = {event_level::info,  event_level::info,
                                       event_level::notice, event_level::warning,
                                       event_level::error, event_level::critical,
                                       event_level::fatal};
    for (std::size_t i = 0; i < events::k_safety_tier_bands.size(); ++i)
        if (byte <= events::k_safety_tier_bands[i].last) return by_band[i];
    return event_level::fatal;
}

std::string hex(std::uint8_t byte) { return fmt::format("0x{:02X}", byte); }

template <class T>
void publish(T payload, std::string message, event_level level) {
    event<T> e(std::move(message), std::move(payload));
    e.level = level;
    KORVA_PUBLISH_EVENT(e);
}

events::device_state_notification_event_data make_state_data(const std::string& device_id,
                                                              std::string_view channel,
                                                              std::string current_state,
                                                              std::string previous_state,
                                                              std::uint8_t b0, std::uint8_t b1) {
    return {devices::device_family::torvik, device_id, std::string(channel),
            std::move(current_state), std::move(previous_state), b0, b1};
}

events::device_safety_notification_event_data make_safety_data(const std::string& device_id,
                                                                std::string_view channel,
                                                                std::uint8_t b0, std::uint8_t b1) {
    return {devices::device_family::torvik,
            device_id,
            std::string(channel),
            std::string(events::safety_tier_name(b0)),
            std::string(events::safety_tier_name(b1)),
            b0,
            b1};
}

events::device_data_notification_event_data make_data_data(const std::string& device_id,
                                                            std::string_view data_type,
                                                            std::uint8_t b0, std::uint8_t b1) {
    return {devices::device_family::torvik, device_id, std::string(data_type), b0, b1};
}

std::string safety_message(std::uint8_t code, std::uint8_t b0, std::uint8_t b1) {
    const bool raised = b0 >= b1;
    switch (code) {
        case 0x11: return raised ? "High impulse detected" : "High impulse cleared";
        case 0x12: return raised ? "High velocity detected" : "High velocity cleared";
        case 0x13: return raised ? "Unwanted vibration detected" : "Unwanted vibration cleared";
        case 0x14: return raised ? "Constant force detected" : "Constant force cleared";
        case 0x15: return raised ? "Device folded - force disabled" : "Device unfolded";
        case 0x16: return raised ? "Spring limit reached" : "Spring limit cleared";
        case 0x17: return raised ? "Power supply lost" : "Power restored";
        case 0x18:
            return raised ? "Motor driver fault - brake held until released"
                          : "Motor driver fault cleared";
        default: return fmt::format("Safety notification ({})", hex(code));
    }
}

std::string fsm_message(std::uint8_t b0) {
    switch (b0) {
        case 0x40: return "Device idle";
        case 0x41: return "Device waiting for calibration";
        case 0x42: return "Device in setup";
        case 0x43: return "Joint force control active";
        case 0x44: return "Joint position control active";
        case 0x45: return "Cursor force control active";
        case 0x46: return "Cursor position control active";
        case 0x47: return "Device returning to home";
        case 0x48: return "Device reached home";
        case 0x70: return "Emergency brake engaged";
        case 0xA0: return "Device entered an error state";
        default: return fmt::format("Device state changed ({})", torvik3_fsm_state_name(b0));
    }
}

std::string config_name(std::uint8_t b1) {
    switch (b1) {
        case 0xD4: return "workspace_boundary";
        case 0xE1: return "gravity_compensation";
        case 0xE2: return "torque_scaling";
        case 0xE3: return "handedness";
        case 0xE4: return "config.mount";
        case 0xE6: return "max_velocity_dampening";
        case 0xE7: return "home_return";
        case 0xED: return "safety";
        default: return fmt::format("unknown({})", hex(b1));
    }
}

// Kept for the process: a restarted engine still remembers its warnings.
events::gate_table& deprecation_gates() {
    static core::lasting<events::gate_table> gates{10'000};
    return *gates;
}

void warn_if_deprecated(std::uint8_t header, std::uint8_t code, const std::string& device_id) {
    const auto* row = find_row(header, code);
    if (!row || !row->deprecated) return;
    auto text = fmt::format(
        "[device_event_router] #{} on legacy firmware (< 7.7.0): notification {}/{} uses the "
        "deprecated path",
        device_id, hex(header), hex(code));
    if (!deprecation_gates().pass(text, events::gate_now_ms())) return;
    events::device_protocol_deprecated_event_data data;
    data.device_family = devices::device_family::torvik;
    data.device_id = device_id;
    data.header_code = header;
    data.sub_code = code;
    data.scope = protocol::protocol_scope::sub_code;
    KORVA_PUBLISH_EVENT(event(std::move(text), std::move(data)));
}

std::uint8_t legacy_stage_value(std::uint8_t stage) {
    if (stage <= 1) return 0x40;
    if (stage == 2) return 0xA0;
    if (stage == 3) return 0xD0;
    return 0x00;
}

template <class Pending, class Queue, class Rule>
void drain(Queue& queue, Rule rule) {
    Pending item;
    while (queue.try_dequeue(item)) rule(item);
}

}  // namespace

struct device_event_router::queues {
    moodycamel::ConcurrentQueue<pending_state> state;
    moodycamel::ConcurrentQueue<pending_safety> safety;
    moodycamel::ConcurrentQueue<pending_data> data;
};

device_event_router::device_event_router()
    : device_event_router(engine::get_instance()->devices()) {}

device_event_router::device_event_router(const devices_manager& devices)
    : _devices(devices), _queues(std::make_unique<queues>()) {}

device_event_router::~device_event_router() = default;

// Each line is written once its notification is queued, so that whoever reads
// it may count on the next update to publish it.
void device_event_router::on_state_notification(
    devices::device_type type, const std::string& id,
    const protocol::torvik3_state_notification_payload& p) {
    _queues->state.enqueue({devices::device_family::torvik, id, p});
    KORVA_DEBUG("[device_event_router] received 0xBA from {} #{}", type, id);
}

void device_event_router::on_safety_notification(
    devices::device_type type, const std::string& id,
    const protocol::torvik3_safety_notification_payload& p) {
    _queues->safety.enqueue({devices::device_family::torvik, id, p});
    KORVA_DEBUG("[device_event_router] received 0xBB from {} #{}", type, id);
}

void device_event_router::on_data_notification(
    devices::device_type type, const std::string& id,
    const protocol::torvik3_data_notification_payload& p) {
    _queues->data.enqueue({devices::device_family::torvik, id, p});
    KORVA_DEBUG("[device_event_router] received 0xBC from {} #{}", type, id);
}

void device_event_router::update() {
    _devices.torvik3s(true, _arms);
    for (const auto& arm : _arms) {
        const auto serial = arm->instance_serial();
        auto id = arm->device_id();
        const auto it = _registrations.find(id);
        if (it != _registrations.end() && it->second >= serial) continue;
        arm->add_listener(shared_from_this());
        KORVA_DEBUG("[device_event_router] registered on torvik3 #{}", id);
        _registrations.insert_or_assign(std::move(id), serial);
    }
    _arms.clear();
    drain<pending_state>(_queues->state, [](const pending_state& n) {
        publish_state(n.device_id, n.payload.id, n.payload.data[0], n.payload.data[1]);
    });
    drain<pending_safety>(_queues->safety, [](const pending_safety& n) {
        publish_safety(n.device_id, n.payload.id, n.payload.data[1], n.payload.data[2]);
    });
    drain<pending_data>(_queues->data, [](const pending_data& n) {
        publish_data(n.device_id, n.payload.id, n.payload.flags, n.payload.subcode);
    });
}

void device_event_router::publish_state(const std::string& device_id, std::uint8_t code,
                                        std::uint8_t b0, std::uint8_t b1) {
    warn_if_deprecated(k_state, code, device_id);
    if (code == 0x01)
        return publish(make_data_data(device_id, "inkwell_calibrated", b0, b1),
                       "Inkwell calibration recorded", level_of(std::max<std::uint8_t>(0x01, b0)));
    if (code == 0x0A)
        return publish(make_state_data(device_id, "calibration_lock", "calibration_locked",
                                       "calibration_unlocked", b0, b1),
                       "Calibration locked", level_of(std::max<std::uint8_t>(0x0A, b0)));
    if (code == 0x02) {
        b0 = protocol::torvik3_legacy_fsm_state_id_to_v2(b0);
        b1 = protocol::torvik3_legacy_fsm_state_id_to_v2(b1);
        code = 0x11;
    }
    const auto level = level_of(std::max(code, b0));
    const auto* row = find_row(k_state, code);
    if (!row)
        return publish(make_state_data(device_id, fmt::format("unknown({})", hex(code)), hex(b0),
                                       hex(b1), b0, b1),
                       fmt::format("Unknown device state ({})", hex(code)), level);
    std::string message, current, previous;
    if (code == 0x11) {
        message = fsm_message(b0);
        current = torvik3_fsm_state_name(b0);
        previous = torvik3_fsm_state_name(b1);
    } else if (code == 0x12) {
        const auto locked = [](std::uint8_t v) {
            return v >= 0x70 ? "calibration_locked" : "calibration_unlocked";
        };
        message = b0 >= 0x70 ? "Calibration locked" : "Calibration unlocked";
        current = locked(b0);
        previous = locked(b1);
    } else if (code == 0x51) {
        const auto folded = [](std::uint8_t v) { return v == 1 ? "device_folded" : "device_unfolded"; };
        message = b0 == 1 ? "Device folded" : "Device unfolded";
        current = folded(b0);
        previous = folded(b1);
    } else {
        message = fmt::format("Device state ({})", hex(code));
        current = previous = "unknown";
    }
    publish(make_state_data(device_id, row->name, std::move(current), std::move(previous), b0, b1),
            std::move(message), level);
}

void device_event_router::publish_safety(const std::string& device_id, std::uint8_t code,
                                         std::uint8_t b0, std::uint8_t b1) {
    warn_if_deprecated(k_safety, code, device_id);
    if (const auto* row = find_row(k_safety, code); row && row->deprecated) {
        switch (code) {
            case 0x01:
                return publish(make_state_data(device_id, "fsm_state",
                                               std::string(torvik3_fsm_state_name(0x70)),
                                               "unknown", 0x70, 0x00),
                               "Emergency brake engaged", event_level::warning);
            case 0x02:
                return publish(make_state_data(device_id, "fsm_state", "unknown",
                                               std::string(torvik3_fsm_state_name(0x70)), 0xD0,
                                               0x70),
                               "Emergency brake released", event_level::notice);
            case 0x03:
                // Only a change across stage 1 is reported.
                if ((b0 > 1) == (b1 > 1)) return;
                b0 = legacy_stage_value(b0);
                b1 = legacy_stage_value(b1);
                code = 0x13;
                break;
            case 0x05:
                code = 0x13;
                b0 = 0x70;
                b1 = 0x40;
                break;
            default: return;
        }
    }
    const auto level = level_of(std::max(code, b0));
    const auto* row = find_row(k_safety, code);
    if (!row)
        return publish(make_safety_data(device_id, fmt::format("unknown({})", hex(code)), b0, b1),
                       fmt::format("Unknown safety notification ({})", hex(code)), level);
    if (row->deprecated) return;
    publish(make_safety_data(device_id, row->name, b0, b1), safety_message(code, b0, b1), level);
}

void device_event_router::publish_data(const std::string& device_id, std::uint8_t code,
                                       std::uint8_t b0, std::uint8_t b1) {
    if (code == 0x43)
        return publish(make_data_data(device_id, "inkwell_calibrated", b0, b1),
                       "Inkwell calibration recorded", level_of(0x43));
    if (code == 0x44)
        return publish(make_data_data(device_id, "config_changed", b0, b1),
                       fmt::format("Device config update (EEPROM: {}) - {}", b0 != 0, config_name(b1)),
                       level_of(0x44));
    publish(make_data_data(device_id, fmt::format("unknown({})", hex(code)), b0, b1),
            fmt::format("Unknown device data notification ({})", hex(code)), level_of(code));
}

void device_event_router::reset_deprecation_gates() { deprecation_gates().clear(); }

}  // namespace korva::service
