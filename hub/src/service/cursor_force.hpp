#pragma once

// The session command that sets one arm's cursor force, written straight
// into a byte buffer in the form the running service reads.

#include <string>
#include <string_view>

namespace device_manager::service::commands {

class WireFormat {
public:
    // "values" before service 3.5 (release part of the version), else "vector",
    // also when the version cannot be read.
    static WireFormat for_version(std::string_view service_version) noexcept;
    static WireFormat vector() noexcept { return WireFormat("vector"); }
    static WireFormat values() noexcept { return WireFormat("values"); }

    std::string_view key() const noexcept { return _key; }
    // Appends {"torvik3":[{"device_id":ID,"commands":{"set_cursor_force":{KEY:{"x":..,"y":..,"z":..}}}}]},
    // each number with six decimals, a non-finite one as 0.000000.
    void write_cursor_force(std::string& buffer, std::string_view device_id, double x, double y, double z) const;

private:
    explicit WireFormat(std::string_view key) noexcept : _key(key) {}
    std::string_view _key;
};

}  // namespace device_manager::service::commands
