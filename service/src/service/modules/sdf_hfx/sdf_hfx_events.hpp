#pragma once

// The effects' life-cycle events (raised by the store) and the cursor's
// crossings of their range and field (raised by the tick). One payload shape.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "service/events/event.hpp"

namespace korva::modules::sdf_hfx {

namespace events = service::events;

#define KORVA_SDF_HFX_EVENT(record, name)                                          \
    struct record {                                                                \
        static constexpr std::string_view wire_name = name;                        \
        static constexpr events::event_category category = events::event_category::feature; \
        static constexpr events::event_level default_level = events::event_level::notice;  \
        static constexpr events::event_stage default_stage = events::event_stage::stable;  \
                                                                                   \
        std::uint32_t session_id = 0;                                              \
        std::string device_id;                                                     \
        std::string hfx_id;                                                        \
    };                                                                             \
    BOOST_DESCRIBE_STRUCT(record, (), (session_id, device_id, hfx_id))

KORVA_SDF_HFX_EVENT(sdf_hfx_created_event_data, "sdf-sdf_hfx-created")
KORVA_SDF_HFX_EVENT(sdf_hfx_updated_event_data, "sdf-sdf_hfx-updated")
KORVA_SDF_HFX_EVENT(sdf_hfx_deleted_event_data, "sdf-sdf_hfx-deleted")
KORVA_SDF_HFX_EVENT(sdf_hfx_range_entered_event_data, "sdf-sdf_hfx-range-entered")
KORVA_SDF_HFX_EVENT(sdf_hfx_range_exited_event_data, "sdf-sdf_hfx-range-exited")
KORVA_SDF_HFX_EVENT(sdf_hfx_field_entered_event_data, "sdf-sdf_hfx-field-entered")
KORVA_SDF_HFX_EVENT(sdf_hfx_field_exited_event_data, "sdf-sdf_hfx-field-exited")

#undef KORVA_SDF_HFX_EVENT

}  // namespace korva::modules::sdf_hfx
