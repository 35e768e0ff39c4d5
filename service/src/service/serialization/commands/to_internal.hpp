#pragma once

// The read command messages of both wire versions into the internal batch.
// Each device entry a message names replaces the batch's lists for that id;
// entries it does not name are left as they are, so a reused batch whose
// lists were emptied reads as if it were new.

#include "core/math/transform.hpp"
#include "service/commands/system_commands.hpp"
#include "service/serialization/commands/v3_0.hpp"
#include "service/serialization/commands/v3_1.hpp"
#include "service/serialization/serial_options.hpp"
#include "service/serialization/transform_patch.hpp"
#include "service/serialization/wire_enums.hpp"
#include "service/sessions/device_config_preset.hpp"

namespace korva::serialization::commands {

// Per device id, one internal command per record, in array order. Reports nothing.
void to_internal(const v3_0::devices_commands& message, service::commands::system_commands& batch);

// Session block, then every device entry; deprecated and missing values are
// reported (reports.hpp) and the commands still converted. Rotations given
// as Euler angles follow the options' euler.degrees and euler.order.
void to_internal(const v3_1::incoming_commands& message, service::commands::system_commands& batch,
                 const serial_options& options);

// Wire preset names to the presets a session applies.
void to_internal(const sessions::v3_1::preset_name& name,
                 service::sessions::device_config_preset_name& out);
service::sessions::device_config_preset_name map_preset_name(
    const sessions::v3_1::preset_name& name);

}  // namespace korva::serialization::commands

namespace korva::serialization::commands::v3_1 {

// A whole transform for HTTP replies: every member present, Euler angles when
// the options ask for them.
transform_patch to_serializable(const core::transform& t, const serial_options& options);

}  // namespace korva::serialization::commands::v3_1
