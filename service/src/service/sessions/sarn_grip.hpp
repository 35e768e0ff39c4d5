#pragma once

// A session's view of one grip, cabled or linked by radio: its orientation in
// the session's spaces and the client's extension data for handles that take
// it. A grip has no forces and no drive lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "devices/types.hpp"
#include "service/sessions/device_base.hpp"
#include "service/sessions/device_config_preset.hpp"

namespace korva::service::sessions {

class sarn_grip : public device_base {
public:
    using extension_block = std::array<std::uint8_t, 20>;

    // Registration's two forms: the wireless one applies the default preset,
    // the cabled one keeps the base's initial configuration.
    sarn_grip(const std::shared_ptr<devices::wireless_sarn_grip>& device, std::uint32_t session_id);
    sarn_grip(const std::shared_ptr<devices::sarn_grip>& device, std::uint32_t session_id);
    sarn_grip(std::uint32_t session_id, std::string device_id, devices::device_type type,
              device_config_preset_name preset = device_config_preset_name::device_defaults);
    // The whole configuration as given, preset `custom`; no preset is applied.
    sarn_grip(std::uint32_t session_id, std::string device_id, devices::device_type type,
              const device_config& config);
    ~sarn_grip() override;

    // (0, 0, 0, 0) without a device.
    glm::quat get_cursor_orientation(space s);
    void set_next_extension_data(const extension_block& data);

    // Buttons the navigation module has taken (bit 0 "a", 1 "b", 2 "c", 3 the
    // wired grip's button); the snapshot overlay hides them.
    std::atomic<std::uint8_t> input_mask{0};

    device_config_preset get_default_preset() const override;
    bool get_preset(device_config_preset_name name, device_config_preset& out) const override;
    std::shared_ptr<devices::device_base> resolve_device_base() const override;
    // A grip has no position: points move as vectors, without translation.
    glm::vec3 convert_point(glm::vec3 p, space from, space to,
                            conversion_scope scope) const override;
    std::optional<glm::quat> motion_lock_raw_rotation() const override;

private:
    // The grip's orientation, wireless first; empty without either kind.
    std::optional<glm::quat> device_orientation() const;
};

}  // namespace korva::service::sessions
