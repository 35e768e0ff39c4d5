// Any status and body through the navigation features' reply readers: no
// crash; the hold read gives a JSON bool's negation or true; a body in a log
// line is UTF-8 and at most 1 KiB and its ellipsis; the gain and scale
// readers give a finite number (a scale above 0) or none, the duck's gain
// only from a 2xx reply.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "features/navigation_replies.hpp"
#include "features/scale_replies.hpp"
#include "pie/gain_reply.hpp"
#include "service/json_text.hpp"

namespace {

namespace nr = device_manager::features::navigation_replies;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

    const bool held = nr::toggled_hold(body);
    // Only a bool at "/data/held" of an object gives false, and only when it is true.
    if (!held) {
        const auto value = device_manager::json::parse_value(body);
        if (!value || !value->is_object() || !value->contains("data") || !(*value)["data"].is_object() ||
            (*value)["data"].value("held", device_manager::ordered_json()) != device_manager::ordered_json(true))
            std::abort();
    }
    if (!nr::toggled_hold(std::nullopt)) std::abort();

    const auto excerpt = nr::body_excerpt(body);
    if (device_manager::json::valid_utf8(excerpt) != excerpt) std::abort();
    if (excerpt.size() > 1024 + 3) std::abort();

    // The duck's gain read: a finite number, and only from a 2xx reply.
    const unsigned status = 100u + (unsigned(data[0]) << 8 | data[1]) % 500u;
    if (const auto gain = device_manager::pie::force_duck::gain_of_reply(status, body)) {
        if (!std::isfinite(*gain) || status < 200 || status >= 300) std::abort();
    }
    if (const auto gain = device_manager::features::gain_of_reply(body); gain && !std::isfinite(*gain)) std::abort();
    if (const auto x = device_manager::features::scale_x_of_reply(body); x && !(std::isfinite(*x) && *x > 0)) std::abort();
    return 0;
}
