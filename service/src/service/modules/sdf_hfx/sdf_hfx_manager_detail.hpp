#pragma once

// What the effect store's sources share: the probe settings, read at each
// tick, and the publication of an effect's events.

#include <cstdint>
#include <string>

#include "service/events/event_system.hpp"

namespace korva::modules::sdf_hfx::detail {

bool probe_on_zero_force() noexcept;
float probe_delay_s() noexcept;

template <class Payload>
void publish(std::uint32_t session_id, const std::string& device_id, const std::string& hfx_id) {
    const service::events::event<Payload> e{{}, {session_id, device_id, hfx_id}};
    KORVA_PUBLISH_EVENT(e);
}

}  // namespace korva::modules::sdf_hfx::detail
