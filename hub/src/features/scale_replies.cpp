#include "features/scale_replies.hpp"

#include <cmath>

#include "framework/ordered_json.hpp"

namespace device_manager::features {

namespace {

using Json = device_manager::ordered_json;

std::optional<double> finite_number(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

Json parse(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

}  // namespace

std::optional<double> gain_of_reply(std::string_view body) {
    const auto reply = parse(body);
    if (reply.is_object()) {
        const auto data = reply.find("data");
        if (data == reply.end()) return std::nullopt;
        if (data->is_string()) return finite_number(parse(data->get_ref<const std::string&>()));
        return finite_number(*data);
    }
    return finite_number(reply);
}

std::optional<double> scale_x_of_reply(std::string_view body) {
    const auto reply = parse(body);
    static const Json::json_pointer at("/data/transform/scale/x");
    if (!reply.is_object() || !reply.contains(at)) return std::nullopt;
    const auto x = finite_number(reply.at(at));
    if (!x || *x <= 0) return std::nullopt;
    return x;
}

}  // namespace device_manager::features
