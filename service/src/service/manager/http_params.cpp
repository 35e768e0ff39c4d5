#include "service/manager/http_params.hpp"

namespace korva::service {

std::optional<bool> parse_bool_param(const net::http_request& request, std::string_view name) {
    if (!request.has_param(name)) return std::nullopt;
    const auto v = request.param(name);
    if (v == "true" || v == "1") return true;
    if (v == "false" || v == "0") return false;
    return std::nullopt;
}

serialization::serial_options stage_masters_from_request(const net::http_request& request) {
    auto options = serialization::serial_options::from_global_settings();
    if (const auto preview = parse_bool_param(request, "preview")) options.preview.enabled = *preview;
    if (const auto experimental = parse_bool_param(request, "experimental"))
        options.experimental.enabled = *experimental;
    return options;
}

}  // namespace korva::service
