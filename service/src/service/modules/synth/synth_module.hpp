#pragma once

// Vibration oscillators on arms: a session sets up to two oscillators on an
// arm of its own, by command or over HTTP, and one of the two vibration
// channels plays them as a module force on the arm every tick.
//
// One mutex guards the channels' bindings and pending updates and the
// per-session entries. It is never held while a session's lock is taken:
// the session's arm list is copied before it.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/meta.hpp"
#include "core/modules.hpp"
#include "core/setting_value.hpp"
#include "core/client_reports.hpp"
#include "devices/types.hpp"
#include "service/manager/http_reply.hpp"
#include "service/modules/synth/audio_vibration_subsystem.hpp"
#include "service/modules/synth/oscillator_settings.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/session_listener.hpp"

namespace korva::net {
struct http_service;
}

namespace korva::service::sessions {
class session;
class torvik3;
struct session_selector;
}  // namespace korva::service::sessions

namespace korva::modules::synth {

inline core::setting_value<bool> s_module_enabled{true};

// The backing values of the oscillator settings; `multi_oscillators_defaults`
// builds the two records of the HTTP list body from them.
struct oscillator_setting_values {
    core::setting_value<wave_type> shape;
    core::setting_value<float> amplitude;
    core::setting_value<float> frequency;
};
inline oscillator_setting_values s_multi_oscillators_defaults[2] = {
    {wave_type::sine_wave, 0.5f, 220.f}, {wave_type::sine_wave, 0.2f, 10.f}};

class synth_module final : public core::module, public service::command_handler_plugin {
public:
    struct synth_action_result {
        std::int32_t status = 200;
        std::string message;
        std::optional<oscillator_value> data;
        // Refused because the session's writes had ended; not sent.
        bool session_gone = false;
    };

    enum command_id : int { set_oscillator = 0, set_oscillators = 1, stop_oscillators = 2 };

    struct options {
        now_fn now = &steady_now_ns;
        audio_vibration::clock_mode clock = audio_vibration::clock_mode::thread;
        vibration_clock::seams seams = vibration_clock::real_seams();
    };

    synth_module();
    explicit synth_module(options o);
    ~synth_module() override;
    synth_module(const synth_module&) = delete;
    synth_module& operator=(const synth_module&) = delete;

    std::string_view name() const override { return "Synth"; }
    void tick() override;

    bool can_handle_command(devices::device_family family, std::string_view name,
                            int& code) override;
    void handle_command(const std::shared_ptr<service::sessions::session>& session,
                        devices::device_family family, std::string_view device_id, int code,
                        std::string_view payload) override;

    // The records are clamped in place. A channel is bound only under the
    // session's write hold: its stop then frees it.
    synth_action_result update_settings(const std::shared_ptr<service::sessions::session>& session,
                                        const std::string& device_id,
                                        oscillator_settings& settings);
    synth_action_result update_settings(const std::shared_ptr<service::sessions::session>& session,
                                        const std::string& device_id,
                                        std::vector<oscillator_settings>& settings);
    synth_action_result update_settings(const std::shared_ptr<service::sessions::session>& session,
                                        const std::string& device_id, oscillator_value& settings);

    // Every bound channel.
    synth_action_result stop();
    // The session's channels on that arm ("all": on every arm).
    synth_action_result stop(std::uint32_t session_id, const std::string& device_id);
    // The channels of the views that the selectors name: in each session the
    // session selector matches, its arms matching the device selector.
    synth_action_result stop(const service::sessions::session_selector& sessions,
                             const devices::device_selector& arms);

    // The caller holds the module mutex.
    audio_vibration_subsystem* get_vibration_system(
        const std::shared_ptr<service::sessions::torvik3>& view);
    // The two records of the channel the view has or would get.
    std::optional<std::vector<oscillator_settings>> get_settings(
        const std::shared_ptr<service::sessions::torvik3>& view);

    void init_http_routes(net::http_service& service);
    int handle_http_request(const service::http_context_ptr& ctx);

    // Told of every session's stop by both session managers.
    std::shared_ptr<service::sessions::session_listener> listener() const { return _listener; }
    audio_vibration& vibration() noexcept { return _audio; }
    // Whether a session has an entry (it set an oscillator).
    bool has_session_entry(std::uint32_t session_id);

    static std::vector<oscillator_settings> multi_oscillators_defaults();

private:
    struct session_events final : service::sessions::session_listener {
        explicit session_events(synth_module* m) : module(m) {}
        void on_session_stop(const std::uint32_t& session_id) override;
        std::atomic<synth_module*> module;
    };
    // What a session's input makes the module report, once a second per
    // session and kind.
    enum class report : std::uint8_t {
        not_found,
        all_active,
        unreadable_start,
        unreadable_stop,
        unknown_command,
        updated,
    };
    std::optional<std::uint32_t> pass_report(const service::sessions::session& session,
                                             report kind);
    std::uint64_t now_ms() const noexcept;

    audio_vibration _audio;
    const now_fn _now;
    std::mutex _mutex;
    // The sessions that set an oscillator, whose channels their stop frees;
    // entered under the session's write hold.
    std::set<std::uint32_t> _sessions;
    core::client_report_gates<report> _reports;
    std::shared_ptr<session_events> _listener;
};

}  // namespace korva::modules::synth

template <>
struct korva::core::json::meta<korva::modules::synth::synth_module::synth_action_result> {
    using T = korva::modules::synth::synth_module::synth_action_result;
    static constexpr auto fields =
        json::fields("status", &T::status, "message", &T::message, "data", &T::data);
};
