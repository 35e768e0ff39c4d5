#include "service/sessions/sarn_grip.hpp"

#include "core/log.hpp"
#include "devices/sarn_grip.hpp"
#include "devices/wireless_sarn_grip.hpp"

namespace korva::service::sessions {

sarn_grip::sarn_grip(const std::shared_ptr<devices::wireless_sarn_grip>& device,
                     std::uint32_t session)
    : device_base(session, device->device_id(), device->get_type(),
                  device_config_preset_name::device_defaults) {
    apply_preset(device_config_preset_name::device_defaults, true);
}

sarn_grip::sarn_grip(const std::shared_ptr<devices::sarn_grip>& device, std::uint32_t session)
    : device_base(session, device->device_id(), device->get_type()) {}

sarn_grip::sarn_grip(std::uint32_t session, std::string id, devices::device_type type,
                     device_config_preset_name preset)
    : device_base(session, std::move(id), type, preset) {
    apply_preset(preset, true);
}

sarn_grip::sarn_grip(std::uint32_t session, std::string id, devices::device_type type,
                     const device_config& config)
    : device_base(session, std::move(id), type, device_config_preset_name::custom) {
    copy_config(config);
}

sarn_grip::~sarn_grip() = default;

std::optional<glm::quat> sarn_grip::device_orientation() const {
    // get_state is not const: it advances the grip's published-heading transition.
    auto* self = const_cast<sarn_grip*>(this);
    std::shared_ptr<devices::wireless_sarn_grip> wireless;
    if (self->try_get_device(wireless)) return wireless->get_state().orientation;
    std::shared_ptr<devices::sarn_grip> wired;
    if (self->try_get_device(wired)) return wired->get_state().orientation;
    return std::nullopt;
}

glm::quat sarn_grip::get_cursor_orientation(space s) {
    const auto q = device_orientation();
    if (!q) {
        KORVA_TRACE("{}device not found, returning default", log_prefix());
        return {0.f, 0.f, 0.f, 0.f};
    }
    return convert_rotation(motion_locked_rotation(*q), space::device, s, conversion_scope::full);
}

void sarn_grip::set_next_extension_data(const extension_block& data) {
    if (device_type() != devices::device_type::custom_sarn_grip) {
        KORVA_WARNING("{}don't have extended data support, skipping user data update",
                      log_prefix());
        return;
    }
    std::shared_ptr<devices::wireless_sarn_grip> wireless;
    if (try_get_device(wireless)) wireless->set_next_extension_data(data);
}

device_config_preset sarn_grip::get_default_preset() const {
    return get_config_preset(device_config_preset_name::device_defaults, device_type());
}

bool sarn_grip::get_preset(device_config_preset_name name, device_config_preset& out) const {
    return try_get_config_preset(name, device_type(), out);
}

std::shared_ptr<devices::device_base> sarn_grip::resolve_device_base() const {
    auto* self = const_cast<sarn_grip*>(this);
    std::shared_ptr<devices::wireless_sarn_grip> wireless;
    if (self->try_get_device(wireless)) return wireless;
    std::shared_ptr<devices::sarn_grip> wired;
    if (self->try_get_device(wired)) return wired;
    return nullptr;
}

glm::vec3 sarn_grip::convert_point(glm::vec3 p, space from, space to,
                                   conversion_scope scope) const {
    if (from == to) return p;
    return convert_vector_base(p, from, to, scope);
}

std::optional<glm::quat> sarn_grip::motion_lock_raw_rotation() const {
    return device_orientation();
}

}  // namespace korva::service::sessions
