#pragma once
// A ServiceRig over the built service library: no external service (its
// configuration names a port nothing listens on), and the embedded service's
// configuration on free ports, scanning only the given simulators.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/service_host.hpp"
#include "support/service_rig.hpp"
#include "support/stub_server.hpp"

namespace hub_test {

inline void use_built_library(ServiceRig& rig) {
    std::filesystem::create_symlink(KORVA_SERVICE_LIBRARY, rig.app.root() / "res" / "libkorva-service-shared.so");
    rig.managed = std::make_shared<mg::LockedManager>(rig.app, rig.options());
    rig.write_external("korva-torvik-service-config.json",
                       "{\"networking/http/port\":" + std::to_string(closed_port()) + "}");
}

// The service's own keys with the hub's "networking" rows beside them.
inline std::string embedded_service_config(const korva::test::host_ports& p, const std::vector<std::string>& devices) {
    std::string list;
    for (const auto& d : devices) list += (list.empty() ? "\"" : ",\"") + d + "\"";
    auto j = nlohmann::json::parse(korva::test::port_settings(
        p.http, p.http, p.ws, p.events,
        ",\"devices/detection/additional_ports\":[" + list + "],\"devices/detection/scan_period_ms\":100"));
    j["networking"] = {{"http", {{"port", p.http}}}, {"simulation", {{"port", p.ws}}}, {"events", {{"port", p.events}}}};
    return j.dump();
}

}  // namespace hub_test
