#pragma once

#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace korva::protocol {

// Full port paths, ordered byte-wise.
using port_set = std::set<std::string>;

// The entries of `directory` (one level, any entry type) whose names contain
// one of the filters; an empty list keeps every entry. A missing directory
// gives an empty set with a WARNING; when it cannot be listed, `error` (if
// given) receives the cause and the set holds what was read before it.
port_set list_usb_ports(const std::vector<std::string>& filters,
                        const std::string& directory = "/dev", std::error_code* error = nullptr);
port_set list_serial_ports(const std::vector<std::string>& filters,
                           const std::string& directory = "/dev",
                           std::error_code* error = nullptr);

// USB descriptions and vendor ids have no source on Linux: always empty.
port_set usb_reported_device_description(const std::vector<std::string>& descriptions);
port_set reported_device_description(const std::vector<std::string>& descriptions);
port_set allowed_usb_port(const std::vector<std::string>& filters, bool flag);
port_set allowed_serial_ports(const std::vector<std::string>& filters, bool flag);
port_set allowed_device_vendor_id(const std::vector<std::string>& vendor_ids, bool flag);
port_set allowed_serial_vendor_id(const std::vector<std::string>& vendor_ids, bool flag);

}  // namespace korva::protocol
