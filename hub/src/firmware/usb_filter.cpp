#include "firmware/usb_filter.hpp"

#include <cstdlib>

#include "framework/log.hpp"

namespace device_manager::firmware::usb_filter {

namespace {
constexpr std::string_view target = "device_manager::firmware::usb_filter";
// macOS's call-in devices; never a grip here.
constexpr std::string_view excluded_prefix = "/dev/tty.";

std::string root_or(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value && *value ? value : fallback;
}
}  // namespace

std::vector<std::string> vaverode_direct_ports(const std::vector<serial_port::PortInfo>& ports) {
    std::vector<std::string> names;
    for (const auto& port : ports) {
        if (port.type != serial_port::PortType::Usb || !port.usb) continue;
        const auto& usb = *port.usb;
        if (usb.vid != grip_vendor_id || usb.pid != grip_product_id) continue;
        if (!usb.product || *usb.product != grip_product) continue;
        if (port.port_name.starts_with(excluded_prefix)) continue;
        names.push_back(port.port_name);
    }
    return names;
}

serial_port::ListOptions port_roots() {
    return {root_or("KORVA_SYS_ROOT", "/sys"), root_or("KORVA_DEV_ROOT", "/dev")};
}

std::vector<std::string> list_vaverode_direct_ports(const serial_port::ListOptions& roots) {
    auto ports = serial_port::available_ports(roots);
    if (!ports) {
        framework::log_write(framework::LogLevel::Warn, target, "Failed to list serial ports: " + ports.error().message);
        return {};
    }
    return vaverode_direct_ports(*ports);
}

bool check_vaverode_direct_usb() { return !list_vaverode_direct_ports().empty(); }

}  // namespace device_manager::firmware::usb_filter
