// Any dotted path into any object: after setting it, the value at the path is
// the one set; after removing it, the path is absent.
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/json_text.hpp"
#include "service/settings_paths.hpp"

namespace {

namespace ds = device_manager::service::service_device_settings;
using Json = device_manager::ordered_json;

// The value at the path, or none.
const Json* at(const Json& o, std::string_view path) {
    const Json* node = &o;
    for (;;) {
        if (!node->is_object()) return nullptr;
        const auto dot = path.find('.');
        const auto it = node->find(std::string(path.substr(0, dot)));
        if (it == node->end()) return nullptr;
        if (dot == std::string_view::npos) return &*it;
        node = &*it;
        path.remove_prefix(dot + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    // Path, NUL, then the object's JSON text.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string_view path = input.substr(0, nul);
    Json object = Json::object();
    if (nul != std::string_view::npos)
        if (auto parsed = device_manager::json::parse_value(input.substr(nul + 1)); parsed && parsed->is_object())
            object = std::move(*parsed);

    const Json value = {{"set", path.size()}};
    ds::set_nested(object, path, value);
    const Json* found = at(object, path);
    if (!found || *found != value) std::abort();
    ds::remove_nested(object, path);
    if (at(object, path)) std::abort();
    return 0;
}
