#include "pie/context_replies.hpp"

#include <cmath>

namespace device_manager::pie::context {

using Json = device_manager::ordered_json;

std::optional<double> scale_of_transform_reply(std::string_view body) {
    const auto value = Json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    const Json::json_pointer at("/data/transform/scale/x");
    if (!value.contains(at)) return std::nullopt;
    const auto& x = value.at(at);
    if (!x.is_number()) return std::nullopt;
    const double scale = x.get<double>();
    if (!std::isfinite(scale) || scale <= 0) return std::nullopt;
    return scale;
}

std::optional<Json> section_of_reply(std::string_view body) {
    auto value = Json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    if (value.is_object() && value.contains("data")) return std::move(value["data"]);
    return value;
}

std::optional<std::string> basis_of(const std::optional<Json>& section) {
    if (!section || !section->is_object()) return std::nullopt;
    const auto it = section->find("permutation");
    if (it == section->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<Json> mount_of(std::optional<Json> section) {
    if (!section) return std::nullopt;
    Json mount = section->is_object() && section->contains("transform") ? std::move((*section)["transform"])
                                                                        : std::move(*section);
    // The context reads null back as none.
    if (mount.is_null()) return std::nullopt;
    return mount;
}

}  // namespace device_manager::pie::context
