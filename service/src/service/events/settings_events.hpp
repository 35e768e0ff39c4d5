#pragma once

#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "service/events/event.hpp"

namespace korva::service::events {

struct settings_invalid_key_data {
    static constexpr std::string_view wire_name = "settings-invalid-key";
    static constexpr event_category category = event_category::input;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string key;
};
BOOST_DESCRIBE_STRUCT(settings_invalid_key_data, (), (key))

struct settings_deprecated_key_event_data {
    static constexpr std::string_view wire_name = "settings-deprecated-key";
    static constexpr event_category category = event_category::input;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string deprecated_key;
    std::string canonical_key;
};
BOOST_DESCRIBE_STRUCT(settings_deprecated_key_event_data, (), (deprecated_key, canonical_key))

}  // namespace korva::service::events
