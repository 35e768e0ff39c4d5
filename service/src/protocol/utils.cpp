#include "protocol/utils.hpp"

#include <filesystem>

#include "core/log.hpp"
#include "core/utils.hpp"

namespace korva::protocol {

namespace fs = std::filesystem;

port_set list_usb_ports(const std::vector<std::string>& filters, const std::string& directory,
                        std::error_code* error) {
    port_set ports;
    if (error) error->clear();
    std::error_code ec;
    const auto status = fs::status(directory, ec);
    if (!fs::exists(status) || status.type() == fs::file_type::none) {
        KORVA_WARNING("folder({}) does not exits", directory);
        return ports;
    }
    fs::directory_iterator it(directory, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (core::contains(name, filters)) ports.insert((fs::path(directory) / name).string());
    }
    if (ec && error) *error = ec;
    return ports;
}

port_set list_serial_ports(const std::vector<std::string>& filters, const std::string& directory,
                           std::error_code* error) {
    return list_usb_ports(filters, directory, error);
}

port_set usb_reported_device_description(const std::vector<std::string>&) { return {}; }
port_set reported_device_description(const std::vector<std::string>& descriptions) {
    return usb_reported_device_description(descriptions);
}
port_set allowed_usb_port(const std::vector<std::string>&, bool) { return {}; }
port_set allowed_serial_ports(const std::vector<std::string>& filters, bool flag) {
    return allowed_usb_port(filters, flag);
}
port_set allowed_device_vendor_id(const std::vector<std::string>&, bool) { return {}; }
port_set allowed_serial_vendor_id(const std::vector<std::string>& vendor_ids, bool flag) {
    return allowed_device_vendor_id(vendor_ids, flag);
}

}  // namespace korva::protocol
