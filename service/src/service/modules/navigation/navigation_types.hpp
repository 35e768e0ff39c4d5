#pragma once

// What the navigation module, its behaviours and its clients share: the
// modes, the behaviour interface, the results of the module's actions, the
// output records and the configure command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <glm/vec3.hpp>

#include "core/json/glm.hpp"
#include "service/events/input_events.hpp"
#include "service/modules/navigation/bubble_navigation_settings.hpp"
#include "service/modules/navigation/clutch_navigation_settings.hpp"

namespace korva::modules::navigation {

enum class navigation_mode : std::uint32_t { disabled = 0, bubble = 1, clutch = 2 };
BOOST_DESCRIBE_ENUM(navigation_mode, disabled, bubble, clutch)

// "bubble", "clutch"; "unknown" for a mode without a descriptor.
std::string_view mode_name(navigation_mode mode) noexcept;

class base_navigation_behaviour {
public:
    virtual ~base_navigation_behaviour() = default;
    virtual navigation_mode mode() const = 0;
    virtual void tick() = 0;
    virtual bool engage() { return true; }
    // The module calls it before it removes the behaviour.
    virtual void disengage() {}
    virtual bool is_engaged() const = 0;
    // A navigation_state_output, or empty when the mode has no state to show.
    virtual std::string serialize_state() const = 0;
    // A navigation_config_output of the current settings.
    virtual std::string serialize_config() const = 0;
};

struct navigation_action_result {
    int status = 200;
    std::string message;
    std::optional<std::string> config;  // navigation_config_output text
    // A refusal of invalid settings: the invalid-value event to raise.
    std::optional<service::events::invalid_value_event_data> invalid;
    // Refused, told to no one, because the session's writes had ended: the
    // route answers as for a session it cannot find.
    bool session_gone = false;
};

struct navigation_status_output {
    navigation_mode mode = navigation_mode::disabled;
    std::optional<bool> engaged;
};
BOOST_DESCRIBE_STRUCT(navigation_status_output, (), (mode, engaged))

struct bubble_state_output {
    glm::vec3 center{0.f};
    float collision_extra_inflate = 0.f;
};
BOOST_DESCRIBE_STRUCT(bubble_state_output, (), (center, collision_extra_inflate))

struct navigation_state_output {
    std::optional<bubble_state_output> bubble;
};
BOOST_DESCRIBE_STRUCT(navigation_state_output, (), (bubble))

struct navigation_config_output {
    std::optional<bubble_navigation_settings> bubble;
    std::optional<clutch_navigation_settings> clutch;
};
BOOST_DESCRIBE_STRUCT(navigation_config_output, (), (bubble, clutch))

struct navigation_configure_cmd {
    std::optional<bool> execute;
    navigation_mode mode = navigation_mode::disabled;
    // The process-wide bubble defaults as they stand when the command is made.
    std::optional<bubble_navigation_settings> bubble = bubble_navigation_defaults();
    std::optional<clutch_navigation_settings> clutch;
};
BOOST_DESCRIBE_STRUCT(navigation_configure_cmd, (), (execute, mode, bubble, clutch))

}  // namespace korva::modules::navigation
