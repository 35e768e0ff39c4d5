#pragma once

// The tuning of clutch navigation: the record, its JSON form and validation,
// and the process-wide values under "features/navigation/clutch/".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <fmt/format.h>

#include "service/events/input_events.hpp"
#include "service/modules/navigation/grip_inputs.hpp"

namespace korva::modules::navigation {

enum class clutch_components : std::uint32_t { position = 0, rotation = 1, both = 2 };
BOOST_DESCRIBE_ENUM(clutch_components, position, rotation, both)

struct clutch_sarn_grip_options {
    // At release: the grip's rotation lock is released with compensation into
    // its workspace transform (true) or dropped (false).
    bool transform_workspace = true;
};
BOOST_DESCRIBE_STRUCT(clutch_sarn_grip_options, (), (transform_workspace))

struct clutch_navigation_settings {
    bool engaged = false;
    float motion_scale = 0.f;  // 0 frozen, 1 unchanged
    clutch_components components = clutch_components::position;
    float force_scale = 1.f;  // 0 muted while repositioning
    bool live = false;
    std::optional<std::vector<navigation_input>> inputs;
    clutch_sarn_grip_options sarn_grip;

    // The first rule broken, in `out` (context "clutch_settings").
    bool is_valid(service::events::invalid_value_event_data& out) const;
};
BOOST_DESCRIBE_STRUCT(clutch_navigation_settings, (),
                      (engaged, motion_scale, components, force_scale, live, inputs, sarn_grip))

// A copy of the process-wide clutch defaults (their motion and force scales).
clutch_navigation_settings clutch_navigation_defaults();
bool clutch_feature_enabled() noexcept;
float clutch_max_motion_scale() noexcept;
float clutch_max_force_scale() noexcept;

namespace detail {
std::string json_text(const clutch_navigation_settings& s);
}

}  // namespace korva::modules::navigation

template <>
struct fmt::formatter<korva::modules::navigation::clutch_navigation_settings>
    : fmt::formatter<std::string> {
    template <class FormatContext>
    auto format(const korva::modules::navigation::clutch_navigation_settings& s,
                FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string>::format(korva::modules::navigation::detail::json_text(s),
                                                   ctx);
    }
};
