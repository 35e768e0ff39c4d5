#pragma once
// The embedded service's configuration text on the given ports, scanning only
// the given devices: the service's own keys with the hub's "networking" rows
// beside them.

#include <string>
#include <vector>

#include "framework/ordered_json.hpp"

#include "support/service_host.hpp"

namespace hub_test {

inline std::string embedded_service_config(const korva::test::host_ports& p, const std::vector<std::string>& devices) {
    std::string list;
    for (const auto& d : devices) list += (list.empty() ? "\"" : ",\"") + d + "\"";
    auto j = device_manager::ordered_json::parse(korva::test::port_settings(
        p.http, p.http, p.ws, p.events,
        ",\"devices/detection/additional_ports\":[" + list + "],\"devices/detection/scan_period_ms\":100"));
    j["networking"] = {{"http", {{"port", p.http}}}, {"simulation", {{"port", p.ws}}}, {"events", {{"port", p.events}}}};
    return j.dump();
}

}  // namespace hub_test
