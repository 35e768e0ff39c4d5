#pragma once

// The internal form of one client message: what the wire formats of both
// versions fill and the sessions apply. Plain values, copied member by member.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "core/math/basis.hpp"
#include "core/math/euler.hpp"
#include "core/math/transform.hpp"
#include "service/serialization/serial_options_patch.hpp"
#include "service/sessions/device_config_preset.hpp"

namespace korva::service::sessions {

// Whether a configuration applies to one session or to the device for all.
enum class config_scope : std::uint8_t { session = 0, device = 1 };

}  // namespace korva::service::sessions

namespace korva::service::commands {

enum class body_orientation_trigger_mode : std::uint8_t { freeze = 0, inkwell = 1, continuous = 2 };

// Bits of command::flags.
inline constexpr std::uint32_t no_execute = 1u << 0;  // carried, never applied

// What every command may carry; an absent member was not given.
struct command {
    std::uint32_t flags = 0;
    std::optional<glm::vec3> position;
    std::optional<glm::vec3> vector;
    std::optional<float> scalar;
    std::optional<float> gain;
    std::optional<core::math::angles3> angles;
    std::optional<core::math::angles3> torques;
    std::optional<core::transform> transform;  // never set by the wire formats
    std::optional<glm::quat> rotation;
    std::optional<glm::vec3> scale;
    std::optional<glm::vec3> pivot;
    bool clear_pivot = false;
    std::optional<core::basis_converter> basis;
    std::optional<sessions::device_config_preset_name> preset;
    std::optional<std::string> name;  // profile name
    std::optional<std::string> required_version;
    std::optional<std::array<std::uint8_t, 20>> extension_data;
    std::optional<serialization::serial_options_patch> serialization;
    std::optional<sessions::config_scope> scope;
    std::optional<body_orientation_trigger_mode> trigger_mode;
};

enum class session_command_type : std::uint32_t {
    unknown = 0,
    force_render_full_state = 1,
    configure_basis = 2,
    set_transform = 3,
    configure_profile = 4,
    configure_serialization = 5,
    set_basis = 6,  // the basis is in the older permutation format
    set_config_preset = 7,
};

enum class torvik_command_type : std::uint32_t {
    unknown = 0,
    configure_preset = 1,
    configure_basis = 2,
    configure_mount = 3,
    configure_body_orientation = 4,
    configure_force_gate = 5,
    configure_force_scale = 6,
    set_transform = 7,
    set_cursor_position = 8,
    set_cursor_force = 9,
    set_angular_position = 10,
    set_angular_torques = 11,
    directional_damping = 12,
    uniform_damping = 13,
    probe_position = 14,
};

enum class sarn_grip_command_type : std::uint32_t {
    unknown = 0,
    configure_preset = 1,
    configure_basis = 2,
    configure_mount = 3,
    set_transform = 4,
    probe_orientation = 5,
};

enum class wireless_sarn_grip_command_type : std::uint32_t {
    unknown = 0,
    configure_preset = 1,
    configure_basis = 2,
    configure_mount = 3,
    set_transform = 4,
    set_extension_data = 5,
    probe_orientation = 6,
};

struct session_command : command {
    session_command_type type = session_command_type::unknown;
    bool refresh = false;  // refresh every mount reference first
};

struct torvik_command : command {
    torvik_command_type type = torvik_command_type::unknown;
};

struct sarn_grip_command : command {
    sarn_grip_command_type type = sarn_grip_command_type::unknown;
};

struct wireless_sarn_grip_command : command {
    wireless_sarn_grip_command_type type = wireless_sarn_grip_command_type::unknown;
};

// A command or configuration name the service does not know, for the modules.
struct extra_command {
    std::string name;
    std::string payload;  // the JSON text of its value, unparsed

    friend bool operator==(const extra_command&, const extra_command&) = default;
};

template <class T>
using per_device = std::unordered_map<std::string, std::vector<T>>;

struct system_commands {
    std::uint32_t session_id = 0;         // 0: the sender's own session
    std::uint32_t origin_session_id = 0;  // set by the session manager
    std::vector<session_command> session_commands;
    std::vector<extra_command> session_extra_commands;
    per_device<extra_command> torvik_configures;
    per_device<extra_command> sarn_grip_configures;
    per_device<extra_command> wireless_sarn_grip_configures;
    per_device<torvik_command> torvik_commands;
    per_device<extra_command> torvik_extra_commands;
    per_device<sarn_grip_command> sarn_grip_commands;
    per_device<extra_command> sarn_grip_extra_commands;
    per_device<wireless_sarn_grip_command> wireless_sarn_grip_commands;
    per_device<extra_command> wireless_sarn_grip_extra_commands;

    // Device entries a recycled map keeps; one naming more (a flood of
    // made-up ids) is dropped whole rather than scanned on every message.
    static constexpr std::size_t k_recycled_entries = 32;

    // Empties the batch for the next message and keeps its storage: each
    // list is cleared with its capacity and each device entry stays, with an
    // empty list, unless its map names more than k_recycled_entries. Both
    // ids become 0.
    void recycle() noexcept {
        session_id = 0;
        origin_session_id = 0;
        session_commands.clear();
        session_extra_commands.clear();
        clear_lists(torvik_configures);
        clear_lists(sarn_grip_configures);
        clear_lists(wireless_sarn_grip_configures);
        clear_lists(torvik_commands);
        clear_lists(torvik_extra_commands);
        clear_lists(sarn_grip_commands);
        clear_lists(sarn_grip_extra_commands);
        clear_lists(wireless_sarn_grip_commands);
        clear_lists(wireless_sarn_grip_extra_commands);
    }

    // No command, module command or configuration at all. A device entry
    // whose list is empty counts as no entry: splitting a batch leaves such
    // entries in both halves.
    bool empty() const noexcept {
        return session_commands.empty() && session_extra_commands.empty() &&
               no_entries(torvik_configures) && no_entries(sarn_grip_configures) &&
               no_entries(wireless_sarn_grip_configures) && no_entries(torvik_commands) &&
               no_entries(torvik_extra_commands) && no_entries(sarn_grip_commands) &&
               no_entries(sarn_grip_extra_commands) && no_entries(wireless_sarn_grip_commands) &&
               no_entries(wireless_sarn_grip_extra_commands);
    }

private:
    template <class T>
    static void clear_lists(per_device<T>& map) noexcept {
        if (map.size() > k_recycled_entries) {
            per_device<T>().swap(map);
            return;
        }
        for (auto& [id, list] : map) list.clear();
    }
    template <class T>
    static bool no_entries(const per_device<T>& map) noexcept {
        return std::all_of(map.begin(), map.end(), [](const auto& e) { return e.second.empty(); });
    }
};

}  // namespace korva::service::commands
