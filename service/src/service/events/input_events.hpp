#pragma once

// What a client sent that the service did not take as written.

#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "service/events/event.hpp"

namespace korva::service::events {

// A command, or the command that used a field, under a name kept only for
// older clients.
struct command_deprecated_event_data {
    static constexpr std::string_view wire_name = "command-deprecated";
    static constexpr event_category category = event_category::input;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string command;
};
BOOST_DESCRIBE_STRUCT(command_deprecated_event_data, (), (command))

// A value that is missing or was refused. Filled before the event is built by
// validators that report through it.
struct invalid_value_event_data {
    static constexpr std::string_view wire_name = "invalid-value";
    static constexpr event_category category = event_category::input;
    static constexpr event_level default_level = event_level::error;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string field;    // name or dotted path of the value
    std::string reason;   // why it is refused
    std::string context;  // the command, module or operation
};
BOOST_DESCRIBE_STRUCT(invalid_value_event_data, (), (field, reason, context))

}  // namespace korva::service::events
