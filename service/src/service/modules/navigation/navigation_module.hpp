#pragma once

// The navigation module: at most one navigation behaviour per session and
// arm, ticked on the main loop, configured by the WebSocket configure entry
// "navigation" and the route "/{device_type}/{id_or_index}/config/navigation",
// reported in snapshots and announced on the event bus.
//
// Lock order: the module mutex first, then the session and view locks the
// behaviours take. The session's own lock is never held while the module is
// called.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/client_reports.hpp"
#include "core/modules.hpp"
#include "service/events/event_system.hpp"
#include "service/manager/http_reply.hpp"
#include "service/modules/navigation/navigation_types.hpp"
#include "service/sessions/commands_processor.hpp"
#include "service/sessions/session_listener.hpp"

namespace korva::net {
struct http_service;
}

namespace korva::service {
class devices_manager;
namespace sessions {
class session;
class torvik3;
}  // namespace sessions
}  // namespace korva::service

namespace korva::modules::navigation {

class navigation_module;

struct navigation_mode_descriptor {
    navigation_mode mode;
    std::string_view name;
    service::events::event_stage stage;
    navigation_action_result (*start)(navigation_module&,
                                      const std::shared_ptr<service::sessions::session>&,
                                      const std::shared_ptr<service::sessions::torvik3>&,
                                      const navigation_configure_cmd&);
};

const navigation_mode_descriptor* find_mode_descriptor(navigation_mode mode) noexcept;

// A start operation's refusal, logged at WARNING by `apply_configure`.
navigation_action_result refuse_start(int status, std::string message);
// Refuses invalid settings: 400 "{field}: {reason}", with the invalid-value
// event `apply_configure` raises.
navigation_action_result refuse_invalid(const service::events::invalid_value_event_data& report);
// The running engine's devices manager, or null.
service::devices_manager* engine_devices() noexcept;

class navigation_module final : public core::module,
                                public service::command_handler_plugin,
                                public service::serialization_plugin {
public:
    using session_ptr = std::shared_ptr<service::sessions::session>;
    using arm_ptr = std::shared_ptr<service::sessions::torvik3>;
    using behaviour_factory = std::function<std::unique_ptr<base_navigation_behaviour>()>;
    using behaviour_updater = std::function<void(base_navigation_behaviour&)>;

    // The code handed back with the configure entry; nothing else uses it.
    static constexpr int k_configure_code = 66;

    navigation_module();
    ~navigation_module() override;
    navigation_module(const navigation_module&) = delete;
    navigation_module& operator=(const navigation_module&) = delete;

    void tick() override;
    bool start() override;
    std::string_view name() const override { return "Navigation Behaviours"; }

    bool can_handle_configure(devices::device_family family, std::string_view name,
                              int& code) override;
    void handle_configure(const session_ptr& session, devices::device_family family,
                          std::string_view device_id, int code,
                          std::string_view payload) override;
    void contribute_device_full_payload(const service::sessions::session& session,
                                        devices::device_family family, std::string_view device_id,
                                        extra_map& state, extra_map& status,
                                        extra_map& config) override;
    void contribute_device_streaming_payload(const service::sessions::session& session,
                                             devices::device_family family,
                                             std::string_view device_id, extra_map& state,
                                             extra_map& status) override;

    navigation_action_result install_behaviour(const session_ptr& session, const arm_ptr& device,
                                               navigation_mode mode,
                                               const behaviour_factory& factory,
                                               const behaviour_updater& updater);
    // Starts a `Behaviour` over (session, arm, settings) or updates the
    // running one of that mode with the settings.
    template <class Behaviour, class Settings>
    navigation_action_result install(const session_ptr& session, const arm_ptr& arm,
                                     navigation_mode mode, const Settings& settings) {
        auto* const devices = engine_devices();
        return install_behaviour(
            session, arm, mode,
            [&]() -> std::unique_ptr<base_navigation_behaviour> {
                return std::make_unique<Behaviour>(session, arm, settings, devices);
            },
            [&](base_navigation_behaviour& running) {
                static_cast<Behaviour&>(running).update(settings);
            });
    }
    navigation_action_result stop_navigation(std::uint32_t session_id, const arm_ptr& device);
    void erase_session(std::uint32_t session_id);
    void erase_device(const std::string& device_id);

    // Reports a refusal (its line and event) at most once a second per
    // session; `from_session` adds the session entry's own event.
    navigation_action_result apply_configure(const session_ptr& session, const arm_ptr& arm,
                                             const navigation_configure_cmd& cmd,
                                             bool from_session = false);
    navigation_action_result get_active_config(std::uint32_t session_id, const arm_ptr& arm);

    void init_http_routes(net::http_service& service);
    int handle_http_request(const service::http_context_ptr& ctx);

    // Calls `f` with the behaviour of (session, arm), or null, under the
    // module mutex.
    template <class F>
    auto with_behaviour(std::uint32_t session_id, std::string_view device_id, F&& f) {
        std::lock_guard lock(_mutex);
        return f(find_behaviour(session_id, device_id));
    }
    std::size_t session_count() const {
        std::lock_guard lock(_mutex);
        return _behaviours.size();
    }

private:
    class lifecycle_listener final : public service::sessions::session_listener {
    public:
        explicit lifecycle_listener(navigation_module* owner) : _owner(owner) {}
        void on_session_stop(const std::uint32_t& session_id) override {
            _owner->erase_session(session_id);
        }

    private:
        navigation_module* _owner;
    };

    struct string_hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    using device_table =
        std::unordered_map<std::string, std::unique_ptr<base_navigation_behaviour>, string_hash,
                           std::equal_to<>>;

    base_navigation_behaviour* find_behaviour(std::uint32_t session_id,
                                              std::string_view device_id) const;
    void contribute(const service::sessions::session& session, devices::device_family family,
                    std::string_view device_id, extra_map& state, extra_map& status,
                    extra_map* config);

    enum class report : std::uint8_t { device_not_found, unreadable, refused, invalid };
    core::client_report_gates<report> _reports;
    mutable std::mutex _mutex;
    std::unordered_map<std::uint32_t, device_table> _behaviours;
    std::shared_ptr<lifecycle_listener> _listener;
    service::events::event_dispatcher::event_subscription_token _disconnects;
};

}  // namespace korva::modules::navigation
