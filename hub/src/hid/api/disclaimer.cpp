#include "hid/api/gesture_files.hpp"

#include "service/json_text.hpp"

namespace device_manager::hid::api::management {

std::string stored_form(nlohmann::json object) {
    object["_disclaimer"] = std::string(disclaimer_text);
    // The parsed value's objects keep their keys in byte order.
    return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string add_disclaimer(std::string_view text) {
    auto value = json::parse_value(text);
    if (!value || !value->is_object()) return std::string(text);
    return stored_form(std::move(*value));
}

}  // namespace device_manager::hid::api::management
