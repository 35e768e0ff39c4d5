#pragma once

// Recognises one outside client that names no profile, the Zuvarave plug-in,
// by how its command stream behaves (the older session basis command with
// the axes X, -Z, Y, and probes dropped at a rate within a band), and then
// gives its session the Zuvarave profile and its Pellan arms `pellan_zup`.

#include <cstdint>
#include <memory>

#include "core/setting_value.hpp"

namespace korva::service::commands {
struct system_commands;
}

namespace korva::service::sessions {
class session;
}

namespace korva::service {

// The probe-drop pattern of one outside client: drops to count before judging,
// the band (Hz) their rate must fall in, and the window (ms) after which a slow
// count restarts.
inline core::setting_value<std::uint32_t> s_drop_threshold{200};
inline core::setting_value<float> s_min_drop_rate_hz{450.0f};
inline core::setting_value<float> s_max_drop_rate_hz{800.0f};
inline core::setting_value<std::uint32_t> s_arm_timeout_ms{2000};

namespace freeform_fingerprinter {

inline constexpr const char* k_profile = "com.geomagic.freeform:2026.1";

// Callers hold no session lock. Times are read on events::gate_now_ms().
// Every batch aimed at the sender's own session, before it is classified.
void observe_payload(const std::shared_ptr<sessions::session>& session,
                     const commands::system_commands& batch);
// Once per batch whose probes were dropped.
void on_probe_dropped(const std::shared_ptr<sessions::session>& session);
// At the client's disconnect: the next session with this id starts afresh.
void on_session_closed(std::uint32_t session_id);

}  // namespace freeform_fingerprinter

}  // namespace korva::service
