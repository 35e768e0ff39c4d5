#pragma once
// A ServiceRig over the built service library: no external service (its
// configuration names a port nothing listens on).

#include <filesystem>
#include <memory>
#include <string>

#include "support/embedded_config.hpp"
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

}  // namespace hub_test
