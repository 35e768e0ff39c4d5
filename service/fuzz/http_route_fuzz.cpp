// A request line's method and target through the target decoder, the route
// table and the static-path check.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/router.hpp"
#include "net/static_files.hpp"
#include "net/url.hpp"

namespace {

using korva::net::route_table;

const route_table& table() {
    static const route_table t = [] {
        route_table r;
        const std::pair<const char*, const char*> routes[] = {
            {"GET", "/"},
            {"GET", "/version"},
            {"GET", "/{endpoint}/version"},
            {"GET", "/settings"},
            {"GET", "/settings/"},
            {"GET", "/settings/*"},
            {"POST", "/settings/*"},
            {"GET", "/{endpoint}/devices"},
            {"POST", "/ports/{port}/reset"},
            {"GET", "/sessions/{session}"},
            {"GET", "/sessions/{session}/config/serialization/sarn_grip/{key}"},
            {"GET", "/sessions/{session}/config/serialization/sarn_grip/extended_data/{subkey}"},
            {"POST", "/{device_type}/{id_or_index}/commands/safety/motor_driver:release"},
            {"PATCH", "/{device_type}/{id_or_index}/config/mount"},
        };
        for (const auto& [method, pattern] : routes)
            r.add(method, pattern, [](const auto&) { return 200; });
        return r;
    }();
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto space = input.find(' ');
    const std::string_view method = input.substr(0, space);
    const std::string_view target =
        space == std::string_view::npos ? std::string_view{} : input.substr(space + 1);
    const auto [path, query] = korva::net::split_target(target);

    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::string>> params;
    if (korva::net::split_path(path, segments) && korva::net::parse_query(query, params)) {
        const std::size_t from_query = params.size();
        if (const auto* handler = table().find(method, segments, params)) {
            if (!*handler) std::abort();
            // Path values are non-empty segments placed before the query's.
            for (std::size_t i = 0; i + from_query < params.size(); ++i)
                if (params[i].second.empty()) std::abort();
        }
    }

    const auto file = korva::net::load_static_file({}, path);
    const auto decoded = korva::net::percent_decode(path);
    const bool allowed = decoded && korva::net::static_path_allowed(*decoded);
    if (allowed == (file.status == 400)) std::abort();
    if (allowed && decoded->find("/..") != std::string::npos) std::abort();
    return 0;
}
