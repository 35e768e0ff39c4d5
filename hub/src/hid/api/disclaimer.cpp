#include "hid/api/gesture_files.hpp"

#include "service/json_text.hpp"

namespace device_manager::hid::api::management {

std::string stored_form(device_manager::ordered_json object) {
    object["_disclaimer"] = std::string(disclaimer_text);
    // The stored form has its objects' keys in byte order, whatever order they came in.
    return json::key_ordered(std::move(object)).dump(2, ' ', false, device_manager::ordered_json::error_handler_t::replace);
}

std::string add_disclaimer(std::string_view text) {
    auto value = json::parse_value(text);
    if (!value || !value->is_object()) return std::string(text);
    return stored_form(std::move(*value));
}

}  // namespace device_manager::hid::api::management
