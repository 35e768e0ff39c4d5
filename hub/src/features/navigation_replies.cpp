#include "features/navigation_replies.hpp"

#include "service/json_text.hpp"
#include "util/strings.hpp"

namespace device_manager::features::navigation_replies {

bool toggled_hold(std::optional<std::string_view> body) {
    if (!body) return true;
    const auto value = json::parse_value(*body);
    if (!value || !value->is_object()) return true;
    const auto data = value->find("data");
    if (data == value->end() || !data->is_object()) return true;
    const auto held = data->find("held");
    if (held == data->end() || !held->is_boolean()) return true;
    return !held->get<bool>();
}

std::string body_excerpt(std::string_view body) { return util::strings::log_excerpt(json::valid_utf8(body)); }

}  // namespace device_manager::features::navigation_replies
