#include <fmt/format.h>

#include "service/events/config_events.hpp"
#include "service/events/firmware_events.hpp"

namespace korva::service::events {

event<serialization_option_inert_event_data> option_inert_event(std::string session_id,
                                                                std::string knob,
                                                                std::string stage) {
    auto message = fmt::format("Serialization knob '{}' has no effect: enable '{}' first", knob, stage);
    return {std::move(message), {std::move(session_id), std::move(knob), std::move(stage)}};
}

event<device_calibration_failed_event_data> calibration_failed_event(
    std::string device_id, const calibration_failure& failure) {
    return {std::string(failure.message),
            {devices::device_family::torvik, std::move(device_id), std::string(failure.reason)}};
}

}  // namespace korva::service::events
