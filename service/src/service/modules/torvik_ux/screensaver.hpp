#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

#include "devices/torvik3.hpp"
#include "service/screensaver/path.hpp"

namespace korva::service {
class devices_manager;
}

enum class screensaver_status : std::uint8_t {
    monitoring = 0,
    starting = 1,
    planning = 2,
    onboarding = 3,
    on_path = 4,
    offboarding = 5,
};

// The idle animation: an arm left at rest for five seconds is taken over
// (clients see it frozen and their commands to it are void), led onto a small
// loop and kept on it until someone takes hold of it; its forces are then
// muted for half a second. Entries follow the devices manager: a replaced arm
// object starts again in monitoring, a vanished arm is forgotten.
// Main-loop thread only.
class screensaver_extension {
public:
    static constexpr std::uint64_t k_rest_ms = 5000;
    static constexpr std::uint64_t k_offboarding_ms = 500;
    static constexpr float k_rest_radius_m = 0.01f;
    static constexpr float k_loop_threshold_m = 0.015f;
    static constexpr float k_approach_threshold_m = 0.06f;

    struct arm_entry {
        std::shared_ptr<korva::devices::torvik3> arm;
        std::uint64_t serial = 0;
        screensaver_status status = screensaver_status::monitoring;
        bool has_reference = false;
        glm::vec3 reference{0.f};
        std::uint64_t last_motion_ms = 0;  // the events' steady clock
        korva::service::path onboarding;
        std::uint64_t onboarding_start_ms = 0;
        std::uint64_t path_start_ms = 0;
        std::uint64_t offboarding_start_ms = 0;
        bool handedness_warned = false;
    };

    explicit screensaver_extension(korva::service::devices_manager& devices);

    void update();

    void start_screensaving(std::string_view id, arm_entry& entry);
    void stop_screensaving(std::string_view id, arm_entry& entry);
    void stop_offboarding(std::string_view id, arm_entry& entry);

    const arm_entry* entry(const std::string& id) const;

private:
    // Refreshes `_arms` from the devices manager.
    void follow_devices();
    void handle(const std::string& id, arm_entry& entry, std::uint64_t now);
    // The loop for this arm, as planning chooses it.
    korva::service::path& loop_for(const korva::devices::torvik3::motion_summary& arm);

    korva::service::devices_manager& _devices;
    korva::service::path _left_handed_path;
    korva::service::path _right_handed_path;
    korva::service::path _pellan_path;
    std::map<std::string, arm_entry, std::less<>> _arms;
    // Scratch kept from tick to tick.
    std::vector<std::shared_ptr<korva::devices::torvik3>> _listed;
    std::vector<std::string> _listed_ids;
    // The device lookup epoch of the last follow, and whether it knew every
    // arm's id.
    std::uint64_t _followed_epoch = 0;
    bool _ids_known = false;
};
