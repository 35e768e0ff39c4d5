#pragma once

#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "service/events/event.hpp"

namespace korva::service::events {

// Anything a client sends to the output-only events channel.
struct invalid_io_channel_event_data {
    static constexpr std::string_view wire_name = "invalid-io-channel";
    static constexpr event_category category = event_category::input;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::stable;

    std::string received_data;  // at most 256 bytes of valid UTF-8
};
BOOST_DESCRIBE_STRUCT(invalid_io_channel_event_data, (), (received_data))

}  // namespace korva::service::events
