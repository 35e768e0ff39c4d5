#pragma once

// Navigation starting, stopping or being updated on one arm of one session.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "service/events/event.hpp"
#include "service/modules/navigation/navigation_types.hpp"

namespace korva::modules::navigation {

#define KORVA_NAVIGATION_EVENT(type, wire)                                                \
    struct type {                                                                         \
        static constexpr std::string_view wire_name = wire;                               \
        static constexpr service::events::event_category category =                       \
            service::events::event_category::feature;                                     \
        static constexpr service::events::event_level default_level =                     \
            service::events::event_level::notice;                                         \
        static constexpr service::events::event_stage default_stage =                     \
            service::events::event_stage::stable;                                         \
                                                                                          \
        std::uint32_t session_id = 0;                                                     \
        std::string device_id;                                                            \
        navigation_mode mode = navigation_mode::disabled;                                 \
    };                                                                                    \
    BOOST_DESCRIBE_STRUCT(type, (), (session_id, device_id, mode))

KORVA_NAVIGATION_EVENT(navigation_started_event_data, "navigation-started")
KORVA_NAVIGATION_EVENT(navigation_stopped_event_data, "navigation-stopped")
KORVA_NAVIGATION_EVENT(navigation_updated_event_data, "navigation-updated")

#undef KORVA_NAVIGATION_EVENT

}  // namespace korva::modules::navigation
