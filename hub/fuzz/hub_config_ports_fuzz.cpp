// Any configuration text gives three ports: defaults or the port found, never a failure.
#include <cstdlib>
#include <string>

#include "service/service_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace sm = device_manager::service::service_manager;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto ports = sm::find_service_ports(text);
    // Parsed once more, the same text gives the same ports.
    if (sm::find_service_ports(text) != ports) std::abort();
    return 0;
}
