#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

#include "core/time_gate.hpp"
#include "devices/torvik3.hpp"
#include "service/sessions/commands_processor.hpp"

namespace korva::service {
class devices_manager;
struct service_context;
}  // namespace korva::service

// Speed limiter for client cursor-position commands: while enabled it takes
// each one over as the arm's target and, once per tick, leads the arm toward
// it at no more than max_vel, never further ahead of the arm than a short lead.
// A cursor-force command for the arm ends the limiting.
class safe_trajectory final : public korva::service::command_preprocessor_plugin {
public:
    // Positions in the arm's device frame, metres.
    struct tracked_device {
        bool reset = true;  // the next update restarts at the arm's position
        float lead_limit = 0.01f;
        glm::vec3 target{0.f};
        glm::vec3 last_target{0.f};
        glm::vec3 commanded{0.f};
        glm::vec3 offset{0.f};
        // The session whose client set the target: the entry ends with it.
        std::weak_ptr<korva::service::sessions::session> session;
    };

    safe_trajectory(korva::service::devices_manager& devices,
                    const korva::service::service_context& context);

    // Any thread that processes a batch.
    void preprocess_commands(const std::shared_ptr<korva::service::sessions::session>& session,
                             korva::service::commands::system_commands& batch) override;
    // Main-loop thread.
    void update();

    std::optional<tracked_device> tracked(std::string_view arm_id) const;

private:
    struct work_item {
        std::string id;
        tracked_device entry;  // its session copied only when `_revision` moved
        bool drop = false;
        // The arm last found for `id`, and the device lookup epoch then.
        std::weak_ptr<korva::devices::torvik3> arm;
        std::uint64_t arm_epoch = 0;
    };
    // The item's arm, looked up again only once the devices moved.
    bool find_arm(work_item& item, std::shared_ptr<korva::devices::torvik3>& out) const;

    // The caller holds `_mutex`.
    tracked_device* find_locked(std::string_view arm_id);
    void take_over(const std::shared_ptr<korva::service::sessions::session>& session,
                   const std::string& arm_id, korva::service::commands::torvik_command& command);
    // The item's next commanded point, from the arm's position `p`.
    void step(work_item& item, const glm::vec3& p) const;
    void warn_rate_limited(korva::core::time_gate& gate, std::string_view text);

    korva::service::devices_manager& _devices;
    const korva::service::service_context& _context;
    mutable std::mutex _mutex;
    std::vector<std::pair<std::string, tracked_device>> _tracks;  // in first-seen order
    // Moves when `_tracks` gains or loses an entry or an entry's session
    // changes: until then `_work` lines up with `_tracks` index for index.
    std::uint64_t _revision = 1;
    korva::core::time_gate _missing_position_gate{1000};
    korva::core::time_gate _non_finite_gate{1000};
    // Main-loop scratch, kept from tick to tick so that a tick allocates nothing.
    std::vector<work_item> _work;
    std::uint64_t _work_revision = 0;  // `_revision` when `_work` was lined up
};
