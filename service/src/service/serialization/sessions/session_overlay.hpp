#pragma once
// The session's view laid over the device records of a snapshot: only the
// devices the session registered stay, each as the session sees it.

#include <cstdint>
#include <string>

#include "devices/types.hpp"
#include "service/serialization/devices/all.hpp"
#include "service/serialization/serial_options.hpp"

namespace korva::service::sessions {
class session;
}

namespace korva::serialization::sessions {

// Sets the session members and overlays every device record in place; the
// records of unregistered devices are removed and their misses logged.
void to_serializable(const service::sessions::session& session, devices::v3_1::all& all,
                     const serial_options& options);
void to_serializable(const service::sessions::session& session, devices::v3_1::all_streaming& all,
                     const serial_options& options);
// Version 3.0: cursor values in the application space, unregistered devices
// removed; the session member is filled apart.
void to_serializable(const service::sessions::session& session, devices::v3_0::all& all);

// A device the session has not registered: one DEBUG line at its first miss,
// then at most one WARNING per 10 s with the misses since the last line.
// The plain form reads the steady clock (events::gate_now_ms).
void log_unregistered_device(const service::sessions::session& session,
                             ::korva::devices::device_type type, const std::string& device_id);
void log_unregistered_device_at(std::uint64_t now_ms, const service::sessions::session& session,
                                ::korva::devices::device_type type, const std::string& device_id);

}  // namespace korva::serialization::sessions
