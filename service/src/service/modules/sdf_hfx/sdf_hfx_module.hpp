#pragma once

// The SDF haptic effects module: the effect store, its tick, the "sdf"
// session entries, the "sdf" snapshot members and the SDF HTTP routes.

#include <memory>
#include <string>
#include <string_view>

#include "core/json/error.hpp"
#include "core/modules.hpp"
#include "service/manager/http_reply.hpp"
#include "service/modules/sdf_hfx/sdf_hfx_manager.hpp"
#include "service/sessions/commands_processor.hpp"

namespace korva::net {
struct http_service;
}

namespace korva::modules::sdf_hfx {

class sdf_hfx_module : public core::module,
                       public service::command_handler_plugin,
                       public service::serialization_plugin {
public:
    using session_ptr = std::shared_ptr<service::sessions::session>;

    // Joins the command processor's registries and, in a started engine,
    // puts the routes on its HTTP service.
    // `now_ns`: the store's clock (the steady clock unless a test sets one).
    explicit sdf_hfx_module(sdf_hfx_manager::clock now_ns = nullptr);
    ~sdf_hfx_module() override;
    sdf_hfx_module(const sdf_hfx_module&) = delete;
    sdf_hfx_module& operator=(const sdf_hfx_module&) = delete;

    void tick() override;
    std::string_view name() const override { return "SDF-HFX"; }

    bool can_handle_configure(devices::device_family family, std::string_view name,
                              int& code) override;
    void handle_configure(const session_ptr& session, devices::device_family family,
                          std::string_view device_id, int code,
                          std::string_view payload) override;
    bool can_handle_command(devices::device_family family, std::string_view name,
                            int& code) override;
    void handle_command(const session_ptr& session, devices::device_family family,
                        std::string_view device_id, int code, std::string_view payload) override;
    void contribute_session_full_payload(const service::sessions::session& session,
                                         extra_map& state, extra_map& status,
                                         extra_map& config) override;
    void contribute_session_streaming_payload(const service::sessions::session& session,
                                              extra_map& state, extra_map& status) override;

    // False when the session's writes had ended.
    bool handle_update_sdf_cmd(const session_ptr& session, const std::string& device_id,
                               const sdf_hfx_patch& patch, space s) const;
    void handle_remove_sdf_cmd(const session_ptr& session, const std::string& device_id,
                               const std::string& hfx_id) const;

    void init_http_routes(net::http_service& http) const;
    int handle_http_request(const service::http_context_ptr& ctx) const;
    int handle_flat_http_request(const service::http_context_ptr& ctx) const;

    sdf_hfx_manager& store() noexcept { return *_store; }

private:
    // The session's listing; false when it holds no effect.
    bool session_listing(const service::sessions::session& session, sdf_list& out) const;
    // Reads an entry's payload, logging a failure at most once a second.
    template <class Record>
    bool read_entry(const session_ptr& session, std::string_view payload, Record& out) const;
    template <class Record>
    void report_unreadable(const service::sessions::session& session, core::json::error_code code,
                           std::string_view payload) const;
    // `count` entries for the arm, told as one.
    void report_missing_device(const service::sessions::session& session,
                               std::string_view device_id, std::size_t count) const;

    int http_get(const service::http_context_ptr& ctx,
                 const service::sessions::session_selector& sessions,
                 const devices::device_selector& arms, const std::string& hfx_id) const;
    int http_write(const service::http_context_ptr& ctx,
                   const service::sessions::session_selector& sessions,
                   const devices::device_selector& arms, const std::string& hfx_id,
                   bool post) const;
    int http_delete(const service::http_context_ptr& ctx,
                    const service::sessions::session_selector& sessions,
                    const devices::device_selector& arms, const std::string& hfx_id) const;
    int reply_listing(const service::http_context_ptr& ctx,
                      const service::sessions::session_selector& sessions,
                      const devices::device_selector& arms, const std::string& filter) const;
    // The session's "sdf" status, when it holds effects or a refusal is to
    // be told in this reply.
    void add_status(const service::sessions::session& session, std::size_t count,
                    extra_map& status) const;
    // 409, naming the limit the set would pass; a set that was partly kept
    // lists what the session holds. A set refused for a session that had
    // gone gets the answer of a session the selector no longer finds.
    int reply_refusal(const service::http_context_ptr& ctx,
                      const sdf_hfx_manager::refusal& refused,
                      const service::sessions::session& session,
                      const service::sessions::session_selector& sessions) const;

    std::shared_ptr<sdf_hfx_manager> _store;
};

}  // namespace korva::modules::sdf_hfx
