#pragma once

// A radio pairing job as events clients see it: started, each step, and its
// end. All four are experimental.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "devices/types.hpp"
#include "service/events/event.hpp"
#include "service/radio_pairing/radio_pairing_types.hpp"

namespace korva::service::events {

namespace rpj = radio_pairing;

struct radio_pairing_started_event_data {
    static constexpr std::string_view wire_name = "radio-pairing-started";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::info;
    static constexpr event_stage default_stage = event_stage::experimental;

    std::uint32_t job_id = 0;
    rpj::pairing_method method = rpj::pairing_method::cable;
    rpj::pairing_mode mode = rpj::pairing_mode::replace;
    rpj::port_view transceiver;
    std::optional<rpj::handle_view> handle;    // none for the wireless method
    std::optional<rpj::network_view> network;  // the requested channel
};
BOOST_DESCRIBE_STRUCT(radio_pairing_started_event_data, (),
                      (job_id, method, mode, transceiver, handle, network))

struct radio_pairing_progress_event_data {
    static constexpr std::string_view wire_name = "radio-pairing-progress";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::info;
    static constexpr event_stage default_stage = event_stage::experimental;

    std::uint32_t job_id = 0;
    rpj::job_step step = rpj::job_step::claiming_ports;
};
BOOST_DESCRIBE_STRUCT(radio_pairing_progress_event_data, (), (job_id, step))

struct radio_pairing_succeeded_event_data {
    static constexpr std::string_view wire_name = "radio-pairing-succeeded";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::notice;
    static constexpr event_stage default_stage = event_stage::experimental;

    std::uint32_t job_id = 0;
    devices::device_family device_family = devices::device_family::sarn_grip;
    std::string device_id;  // empty when the job learned none
    rpj::port_view transceiver;
    rpj::network_view network;  // {} without a channel
    bool link_verified = false;
};
BOOST_DESCRIBE_STRUCT(radio_pairing_succeeded_event_data, (),
                      (job_id, device_family, device_id, transceiver, network, link_verified))

struct radio_pairing_failed_event_data {
    static constexpr std::string_view wire_name = "radio-pairing-failed";
    static constexpr event_category category = event_category::device;
    static constexpr event_level default_level = event_level::warning;
    static constexpr event_stage default_stage = event_stage::experimental;

    std::uint32_t job_id = 0;
    rpj::job_step step = rpj::job_step::claiming_ports;
    rpj::error_view error;
    rpj::transceiver_view transceiver;
    rpj::handle_view handle;  // always written
};
BOOST_DESCRIBE_STRUCT(radio_pairing_failed_event_data, (),
                      (job_id, step, error, transceiver, handle))

}  // namespace korva::service::events
