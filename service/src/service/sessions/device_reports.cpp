// What a session's device views report on the event bus: a capability the
// device firmware lacks, and an arm another session drives.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/lasting.hpp"
#include "service/events/device_events.hpp"
#include "service/sessions/device_base.hpp"

namespace korva::service::sessions {
namespace {

events::gate_table& unsupported_gates() {
    static core::lasting<events::gate_table> gates{k_protocol_unsupported_period_ms};
    return *gates;
}

}  // namespace

void emit_device_protocol_unsupported(devices::device_family family, std::string_view device_id,
                                      protocol::capability capability) {
    emit_device_protocol_unsupported(events::event_bus::instance(), family, device_id, capability);
}

void emit_device_protocol_unsupported(events::event_bus& bus, devices::device_family family,
                                      std::string_view device_id, protocol::capability capability) {
    const auto* row = protocol::find_capability(capability);
    if (!row) return;
    const auto family_name = devices::to_string(family);
    if (!unsupported_gates().pass(fmt::format("{}#{}/{}", family_name, device_id, row->name),
                                  events::gate_now_ms()))
        return;
    events::event<events::device_protocol_unsupported_event_data> e(
        fmt::format("[{} #{}] {} not supported by the device firmware; request rejected",
                    family_name, device_id, row->name),
        {family, std::string(device_id), row->header, row->subcode, std::nullopt, row->scope});
    KORVA_PUBLISH_EVENT_ON(bus, e);
}

void reset_protocol_unsupported_gates() { unsupported_gates().clear(); }

void send_device_busy_event(events::event_bus& bus, events::event_gate& busy_gate,
                            devices::device_type type, std::string_view device_id,
                            std::uint32_t locked_by, std::uint32_t attempted_by,
                            std::uint64_t now_ms) {
    if (!busy_gate.pass(now_ms)) return;
    bus.enqueue(events::event<events::device_busy_event_data>(
        fmt::format("{} #{} is busy (locked by session #{})", devices::to_string(type), device_id,
                    locked_by),
        {std::string(device_id), locked_by, attempted_by}));
}

}  // namespace korva::service::sessions
