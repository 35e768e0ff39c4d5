#pragma once

// Bubble navigation: rate control of a session's workspace from a bubble
// around a centre in the arm's mount space. Inside the bubble nothing moves; a
// tactile bump marks its surface; beyond it, in the velocity zone, the
// workspace moves along the bubble's outward normal, faster with depth, while
// springs, damping and a wall hold the hand.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <glm/vec3.hpp>

#include "core/math/sdf/eval.hpp"
#include "core/math/transform.hpp"
#include "devices/types.hpp"
#include "service/modules/navigation/bubble_navigation_settings.hpp"
#include "service/modules/navigation/grip_inputs.hpp"
#include "service/modules/navigation/navigation_types.hpp"

namespace korva::service {
class devices_manager;
namespace sessions {
class session;
class torvik3;
}  // namespace sessions
}  // namespace korva::service

namespace korva::modules::navigation {

class navigation_module;

namespace sdf_eval = core::math::sdf::sdf3::eval;

// The arm's reachable volume in its device space, negative inside.
sdf_eval::sdf_function make_workspace_sdf(devices::device_type type);
// One projection step of `point` to about `margin` inside the volume; false,
// `out` untouched, where the gradient vanishes or is not finite.
bool clamp_to_sdf(const glm::vec3& point, float margin, const sdf_eval::sdf_function& sdf,
                  glm::vec3& out);

struct bubble_state {
    glm::vec3 bubble_center{0.f};        // mount space, m
    glm::vec3 last_force{0.f};           // device space, N: what this behaviour added last
    glm::vec3 collision_direction{0.f};  // unit, mount space
    glm::vec3 escape_direction{0.f};
    float collision_extra_inflate = 0.f;  // m
    float escape_length = 0.f;            // m
    float escape_progress = 0.f;          // m
    float entry_speed = 0.f;              // m/s
    bool in_velocity_zone = false;
    bool initialised = false;
    bool colliding = false;
    bool avatar_clamped = false;
    bool transition_active = false;
    float transition_progress = 0.f;
    glm::vec3 transition_start{0.f};   // mount space
    glm::vec3 transition_target{0.f};  // mount space
};

// Moves a mount-space centre into the device workspace with a margin.
struct workspace_projection {
    bool (*project)(const void* context, glm::vec3& center, float margin) = nullptr;
    const void* context = nullptr;
};

// One tick's readings, all in mount space but the transforms (workspace space).
struct bubble_inputs {
    glm::vec3 p{0.f};
    glm::vec3 v{0.f};
    float dt = 0.f;
    core::transform w0 = core::transform::identity();
    // |f − last_force|², device space, and its direction in mount space (zero
    // when there is none).
    float external_sq = 0.f;
    glm::vec3 external_dir{0.f};
};

struct bubble_step_result {
    enum class outcome : std::uint8_t { idle, abandon, apply } what = outcome::idle;
    const char* trace = nullptr;  // why the tick was abandoned
    glm::vec3 force{0.f};         // mount space, N
};

// Steps 5 to 15 of a tick over `state` (a copy the caller commits) and `t`
// (the workspace transform to write): the force, the zones, the collision
// detector, the follow step and the avatar clamp. Allocates nothing.
bubble_step_result bubble_step(bubble_state& state, const bubble_navigation_settings& s,
                               const sdf_eval::sdf_function& bubble_sdf,
                               const sdf_eval::sdf_function& avatar_sdf, const bubble_inputs& in,
                               core::transform& t, const workspace_projection& bound);

inline constexpr float k_max_bubble_force = 20.f;  // N

class bubble_navigation final : public base_navigation_behaviour {
public:
    using state = bubble_state;

    static navigation_action_result descriptor_start(
        navigation_module& module, const std::shared_ptr<service::sessions::session>& session,
        const std::shared_ptr<service::sessions::torvik3>& device,
        const navigation_configure_cmd& cmd);

    bubble_navigation(std::shared_ptr<service::sessions::session> session,
                      const std::shared_ptr<service::sessions::torvik3>& device,
                      const bubble_navigation_settings& settings,
                      service::devices_manager* devices);

    navigation_mode mode() const override { return navigation_mode::bubble; }
    void tick() override;
    bool is_engaged() const override { return _applied; }
    std::string serialize_state() const override;
    std::string serialize_config() const override;

    void update(const bubble_navigation_settings& settings);
    void apply_active(const std::optional<core::json::raw_json>& override_patch);
    bubble_navigation_settings effective_settings(
        const std::optional<core::json::raw_json>& override_patch) const;
    bubble_navigation_settings get_settings() const { return _base_settings; }
    const state& get_state() const noexcept { return _nav_state; }

private:
    void reset_engagement() noexcept;
    bool project_into_workspace(glm::vec3& center, float margin) const;

    std::shared_ptr<service::sessions::session> _session_ref;
    std::shared_ptr<service::sessions::torvik3> _arm_view;
    state _nav_state;
    bubble_navigation_settings _base_settings;
    grip_inputs _grip_bindings;
    bubble_navigation_settings _active_settings;
    std::optional<core::json::raw_json> _active_override;
    bool _applied = false;
    // The functions the state's handles refer to; rebuilt with the active settings.
    sdf_eval::sdf_function _bubble_fn;
    sdf_eval::sdf_function _avatar_fn;
    sdf_eval::sdf_function _workspace_fn;
};

}  // namespace korva::modules::navigation
