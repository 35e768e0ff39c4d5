#pragma once
// The system unit's stand-in: the tests' "systemctl" (service/tools), put
// first on the path, starts korva-service-host with the unit's configuration
// in `dir` and stops it again; a start returns once the service is up. Every
// program started meanwhile inherits the path and the stand-in's settings.
// Whatever the test did, the unit is stopped at the end.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace hub_test {

class SystemctlStandIn {
public:
    SystemctlStandIn(const std::filesystem::path& dir, const std::string& config) {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "korva-torvik-service-config.json") << config;
        _env.set("PATH", std::string(KORVA_HUB_TEST_TOOLS) + ":" + std::getenv("PATH"));
        _env.set("FAKE_SYSTEMCTL_DIR", dir.string());
        _env.set("FAKE_SYSTEMCTL_HOST", KORVA_SERVICE_HOST);
        _env.set("FAKE_SYSTEMCTL_LIBRARY", KORVA_SERVICE_LIBRARY);
        _env.unset("FAKE_SYSTEMCTL_FAIL");
        _env.unset("FAKE_SYSTEMCTL_LOG");
    }
    ~SystemctlStandIn() { control("stop"); }
    SystemctlStandIn(const SystemctlStandIn&) = delete;
    SystemctlStandIn& operator=(const SystemctlStandIn&) = delete;

    // As "systemctl VERB korva-torvik-service" typed here.
    bool control(const std::string& verb) {
        return std::system(("systemctl " + verb + " korva-torvik-service").c_str()) == 0;
    }

private:
    Env _env;
};

}  // namespace hub_test
