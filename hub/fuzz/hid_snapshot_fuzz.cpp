// Any text through the frame read, with a yaw, a speed threshold and a slow
// flag taken from the input's first bytes: a frame whose every field is
// finite, or an error naming one of the two devices. The same text read as
// a device entry of the pair reads or is refused with the reader's message.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "hid/manager/controller_frame.hpp"

namespace {

bool finite(glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace m = device_manager::hid::manager;
    if (size < 2 * sizeof(float) + 1) return 0;
    float yaw, threshold;
    std::memcpy(&yaw, data, sizeof yaw);
    std::memcpy(&threshold, data + sizeof yaw, sizeof threshold);
    // The settings keep the yaw a finite angle.
    if (!std::isfinite(yaw)) yaw = 0;
    const bool slow = data[2 * sizeof(float)] & 1;
    const std::string_view text(reinterpret_cast<const char*>(data) + 2 * sizeof(float) + 1, size - 2 * sizeof(float) - 1);

    static m::FrameReader reader;
    const auto r = reader.parse_text(text, slow, {}, yaw, threshold);
    if (r.frame.has_value() == r.error.has_value()) std::abort();
    if (r.frame) {
        const auto& f = *r.frame;
        if (!finite(f.cursor_position) || !finite(f.cursor_velocity) || !finite(f.grip_end_position) ||
            !finite(f.grip_end_low_point) || !finite(f.orientation[0]) || !finite(f.orientation[1]) ||
            !finite(f.orientation[2]) || !std::isfinite(f.speed_filter.value) || !f.speed_filter.primed)
            std::abort();
    } else if (r.error->key != "torvik3" && r.error->key != "wireless_sarn_grip") {
        std::abort();
    }

    const auto value = device_manager::ordered_json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
        const auto config = m::read_device_config(value);
        if (!config && config.error().empty()) std::abort();
    }
    return 0;
}
