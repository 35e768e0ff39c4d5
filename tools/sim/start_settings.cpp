#include "sim/start_settings.hpp"

#include <algorithm>

#include "core/json/json.hpp"

namespace korva::sim {
namespace {

namespace json = core::json;

constexpr std::string_view k_additional = "devices/detection/additional_ports";
constexpr std::string_view k_alias = "devices/detection/extra_ports";
constexpr std::string_view k_filter = "devices/detection/port_name_substring_filter";

}  // namespace

start_settings with_simulated_ports(std::string_view user, const std::vector<std::string>& ports) {
    json::value settings = json::value::object_t{};
    if (user.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        if (const auto e = json::read(user, settings); !e.ok())
            return {{},
                    "not JSON (" + std::string(json::error_name(e.code)) + " at byte " +
                        std::to_string(e.offset) + ")"};
        if (!settings.is_object()) return {{}, "not a JSON object of settings"};
    }
    auto& members = settings.get_object();
    std::vector<std::string> listed;
    for (const auto& m : members) {
        if (m.key != k_additional && m.key != k_alias) continue;
        if (!m.value.is_array()) return {{}, m.key + " is not a list of port paths"};
        for (const auto& path : m.value.get_array()) {
            if (!path.is_string()) return {{}, m.key + " is not a list of port paths"};
            listed.push_back(path.get_string());
        }
    }
    std::erase_if(members, [](const json::value::member& m) {
        return m.key == k_additional || m.key == k_alias;
    });
    for (const auto& port : ports)
        if (std::find(listed.begin(), listed.end(), port) == listed.end()) listed.push_back(port);
    json::value::array_t paths(listed.begin(), listed.end());
    members.push_back({std::string(k_additional), std::move(paths)});
    // Port names are file names: none holds a slash, so this filter lists none.
    if (!settings.find(k_filter))
        members.push_back({std::string(k_filter), json::value::array_t{"/"}});
    start_settings out;
    if (const auto e = json::write(settings, out.text); !e.ok())
        return {{}, "cannot be written back"};
    return out;
}

}  // namespace korva::sim
