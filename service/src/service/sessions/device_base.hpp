#pragma once

// What a session's device wrapper reports when it refuses a request: a
// capability the firmware lacks, or an arm another session drives. Both
// reports pass a rate gate first; a suppressed one publishes and logs nothing.

#include <cstdint>
#include <string_view>

#include "devices/types.hpp"
#include "protocol/capability.hpp"
#include "service/events/event_gates.hpp"
#include "service/events/event_system.hpp"

namespace korva::service::sessions {

inline constexpr std::uint64_t k_protocol_unsupported_period_ms = 10'000;
inline constexpr std::uint64_t k_device_busy_period_ms = 3'000;

// Publishes "device-protocol-unsupported" (ERROR line, DEBUG envelope, then
// the bus) at most once per 10 s for each family, device and capability;
// nothing for a capability the registry does not know.
void emit_device_protocol_unsupported(devices::device_family family, std::string_view device_id,
                                      protocol::capability capability);
void emit_device_protocol_unsupported(events::event_bus& bus, devices::device_family family,
                                      std::string_view device_id, protocol::capability capability);
// Forgets the gates of every key (a fixture's fresh start).
void reset_protocol_unsupported_gates();

// Enqueues "device-busy" unless the arm's busy gate (one per arm, period
// k_device_busy_period_ms) is closed. The caller holds the drive state's mutex.
void send_device_busy_event(events::event_bus& bus, events::event_gate& busy_gate,
                            devices::device_type type, std::string_view device_id,
                            std::uint32_t locked_by, std::uint32_t attempted_by);

}  // namespace korva::service::sessions
