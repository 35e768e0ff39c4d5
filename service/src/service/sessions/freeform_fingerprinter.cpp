#include "service/sessions/freeform_fingerprinter.hpp"

#include <array>
#include <mutex>
#include <unordered_map>

#include "core/lasting.hpp"
#include "core/log.hpp"
#include "core/setting_binding.hpp"
#include "service/commands/system_commands.hpp"
#include "service/events/event_gates.hpp"
#include "service/sessions/session.hpp"
#include "service/sessions/torvik3.hpp"
#include "service/settings/setting_defs.hpp"

namespace korva::service {

namespace {

const bool s_registered = [] {
    using core::bind_setting;
    using settings::setting_def_of;
    bind_setting(setting_def_of("session/freeform/drop_threshold"), s_drop_threshold);
    bind_setting(setting_def_of("session/freeform/min_drop_rate_hz"), s_min_drop_rate_hz);
    bind_setting(setting_def_of("session/freeform/max_drop_rate_hz"), s_max_drop_rate_hz);
    bind_setting(setting_def_of("session/freeform/arm_timeout_ms"), s_arm_timeout_ms);
    return true;
}();

struct fingerprint_state {
    bool basis_seen = false;
    std::uint32_t drop_count = 0;  // since first_drop_ms
    std::uint64_t first_drop_ms = 0;
    bool fired = false;
};

std::mutex g_mutex;
core::lasting<std::unordered_map<std::uint32_t, fingerprint_state>> g_state;

// The older permutation format's X, -Z, Y.
bool is_basis_sign(const commands::session_command& c) {
    constexpr std::array<std::uint8_t, 3> sign{0, 5, 1};
    return c.type == commands::session_command_type::set_basis && c.basis &&
           c.basis->is_deprecated() && c.basis->get_permutation().codes == sign;
}

// True exactly once per session. The caller holds g_mutex.
bool check_and_fire_locked(fingerprint_state& state) {
    if (state.fired || !state.basis_seen || state.drop_count < s_drop_threshold.load())
        return false;
    const auto now = events::gate_now_ms();
    const auto elapsed_ms = now > state.first_drop_ms ? now - state.first_drop_ms : 0;
    if (elapsed_ms == 0) return false;
    const double rate = state.drop_count / (static_cast<double>(elapsed_ms) / 1000.0);
    if (rate >= s_min_drop_rate_hz.load()) {
        if (rate > s_max_drop_rate_hz.load()) return false;  // too fast: keep counting
        state.fired = true;
        return true;
    }
    if (elapsed_ms > s_arm_timeout_ms.load()) {
        state.drop_count = 0;
        state.first_drop_ms = 0;
    }
    return false;
}

void apply_freeform_profile(const std::shared_ptr<sessions::session>& session) {
    KORVA_INFO("[session #{}] Zuvarave DLL detected ! Applying profile + pellan_zup preset...",
               session->id());
    commands::session_command profile;
    profile.type = commands::session_command_type::configure_profile;
    profile.name = freeform_fingerprinter::k_profile;
    session->process_command(profile);

    commands::torvik_command preset;
    preset.type = commands::torvik_command_type::configure_preset;
    preset.preset = sessions::device_config_preset_name::pellan_zup;
    const auto held = session->devices.snapshot();
    for (const auto& arm : held->arms)
        if (arm->device_type() == devices::device_type::pellan)
            session->process_command(arm->device_id(), preset);
}

// The common entry: a session on another profile is never examined. Runs
// `step` on the session's state under g_mutex, then acts when it fires.
template <class Step>
void examine(const std::shared_ptr<sessions::session>& session, Step&& step) {
    if (!session || session->get_profile() != "default") return;
    bool fire = false;
    {
        std::lock_guard lock(g_mutex);
        auto& state = (*g_state)[session->id()];
        if (state.fired) return;
        step(state);
        fire = check_and_fire_locked(state);
    }
    if (fire) apply_freeform_profile(session);
}

}  // namespace

namespace freeform_fingerprinter {

void observe_payload(const std::shared_ptr<sessions::session>& session,
                     const commands::system_commands& batch) {
    examine(session, [&](fingerprint_state& state) {
        if (state.basis_seen) return;
        for (const auto& c : batch.session_commands) {
            if (!is_basis_sign(c)) continue;
            state.basis_seen = true;
            return;
        }
    });
}

void on_probe_dropped(const std::shared_ptr<sessions::session>& session) {
    examine(session, [](fingerprint_state& state) {
        if (state.drop_count == 0) state.first_drop_ms = events::gate_now_ms();
        ++state.drop_count;
    });
}

void on_session_closed(std::uint32_t session_id) {
    std::lock_guard lock(g_mutex);
    g_state->erase(session_id);
}

}  // namespace freeform_fingerprinter

}  // namespace korva::service
