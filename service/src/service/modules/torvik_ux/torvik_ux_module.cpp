#include "service/modules/torvik_ux/torvik_ux_module.hpp"

#include "core/json_serializer.hpp"
#include "core/log.hpp"
#include "devices/torvik3.hpp"
#include "net/server.hpp"
#include "service/engine/engine.hpp"
#include "service/events/event_gates.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_manager.hpp"
#include "service/serialization/commands/command_data.hpp"
#include "service/sessions/device_base.hpp"
#include "service/sessions/session.hpp"

namespace {

using namespace korva;

service::devices_manager& engine_devices() { return service::engine::get_instance()->devices(); }

}  // namespace

torvik_ux_module::torvik_ux_module()
    : pairing_table(engine_devices()),
      _devices(engine_devices()),
      _auto_pair(_devices, pairing_table),
      _idle_animation(_devices),
      _attach_tracking(pairing_table),
      _grip_hook(service::engine::get_instance()->context(), _devices, pairing_table),
      _safe_trajectory(_devices, service::engine::get_instance()->context()),
      _notification_routing(std::make_shared<service::device_event_router>(_devices)),
      _calibration_notifier(std::make_shared<service::calibration_notifier>(pairing_table, _devices)) {
    service::command_processor::add_command_preprocessor_plugin(&_safe_trajectory);
    service::command_processor::add_command_handler_plugin(this);
    if (auto* http = service::engine::get_instance()->get_http_manager())
        init_http_routes(http->service());
}

torvik_ux_module::~torvik_ux_module() {
    service::command_processor::remove_command_handler_plugin(this);
    service::command_processor::remove_command_preprocessor_plugin(&_safe_trajectory);
}

// Each step sees the pairing changes of the steps before it.
void torvik_ux_module::tick() {
    _auto_pair.update();
    _attach_tracking.update();
    _idle_animation.update();
    _grip_hook.update();
    _safe_trajectory.update();
    _notification_routing->update();
    _calibration_notifier->update();
}

bool torvik_ux_module::can_handle_command(devices::device_family family, std::string_view name,
                                          int& tag) {
    if (family != devices::device_family::torvik || name != "safety") return false;
    tag = 1;
    return true;
}

void torvik_ux_module::handle_command(const std::shared_ptr<service::sessions::session>& session,
                                      devices::device_family, std::string_view device_id, int,
                                      std::string_view payload) {
    serialization::commands::v3_1::safety_commands command;
    if (!serialization::serializer<serialization::format::json>::deserialize(payload, command))
        return;
    if (!serialization::commands::v3_1::requests_motor_driver_release(command)) return;
    if (!session->get_serial_options().experimental.enabled)
        return warn_safety(session->id(), device_id,
                           "the motor_driver stage is not enabled for this session");
    std::shared_ptr<devices::torvik3> arm;
    if (!_devices.get_by_id(std::string(device_id), arm))
        return warn_safety(session->id(), device_id, "unknown device");
    if (!arm->send_motor_driver_release()) {
        service::sessions::emit_device_protocol_unsupported(
            devices::device_family::torvik, device_id, protocol::capability::motor_driver);
        warn_safety(session->id(), device_id, "unsupported by the device firmware");
    }
}

void torvik_ux_module::warn_safety(std::uint32_t session_id, std::string_view device_id,
                                   std::string_view reason) {
    bool pass = false;
    {
        std::lock_guard lock(_safety_warning_mutex);
        pass = _safety_warning_gate.pass(service::events::gate_now_ms()).has_value();
    }
    if (pass)
        KORVA_WARNING("[session #{}][torvik3 #{}] motor_driver release ignored: {}", session_id,
                      device_id, reason);
}

void torvik_ux_module::init_http_routes(net::http_service& service) {
    KORVA_INFO("Initializing Torvik_UX module http routes");
    KORVA_INFO("Adding http route: {} [GET, POST, DELETE]", k_pairing_route);
    for (const auto* method : {"GET", "POST", "DELETE"})
        service.routes.add(method, k_pairing_route,
                           [this](const service::http_context_ptr& ctx) { return grip_pairing(ctx); });
}
