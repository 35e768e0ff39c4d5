#include "service/serialization/overlay.hpp"

namespace korva::serialization {

std::vector<inert_knob> inert_knobs(const serial_options_patch& patch,
                                    const serial_options& options) {
    std::vector<inert_knob> out;
    const auto add = [&out](const auto& knob, const char* path, api_stage stage) {
        if (knob) out.push_back({path, stage});
    };
    if (patch.sarn_grip && !options.experimental.enabled) {
        const auto& g = *patch.sarn_grip;
        add(g.legacy_mode, "sarn_grip.legacy_mode", api_stage::experimental);
        add(g.explicit_custom, "sarn_grip.explicit_custom", api_stage::experimental);
        if (g.extended_data) {
            add(g.extended_data->raw_data, "sarn_grip.extended_data.raw_data",
                api_stage::experimental);
            add(g.extended_data->custom_fields, "sarn_grip.extended_data.custom_fields",
                api_stage::experimental);
        }
    }
    if (!options.preview.enabled) {
        if (patch.euler) {
            add(patch.euler->output, "euler.output", api_stage::preview);
            add(patch.euler->degrees, "euler.degrees", api_stage::preview);
            add(patch.euler->order, "euler.order", api_stage::preview);
        }
        if (patch.transform)
            add(patch.transform->nested_shape, "transform.nested_shape", api_stage::preview);
        if (patch.mount) add(patch.mount->scope, "mount.scope", api_stage::preview);
    }
    return out;
}

}  // namespace korva::serialization
