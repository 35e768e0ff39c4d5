#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "devices/types.hpp"
#include "protocol/capability.hpp"

namespace korva::devices {

// What every device class tells about itself, and whether a firmware feature
// may be used on it.
class device_base {
public:
    virtual ~device_base() = default;

    virtual std::string device_id() const = 0;
    virtual std::string port_name() const = 0;
    virtual device_type get_type() const = 0;
    virtual device_family get_family() const = 0;
    // 0.0 until the device has reported it.
    virtual protocol::fw_version get_firmware_version() const = 0;
    // The device class's veto, learnt from the firmware at run time.
    virtual bool runtime_supported(protocol::capability) const { return true; }

    // `reason` is emptied when supported, else says why not.
    bool check_supported(protocol::capability capability, std::string& reason) const;
    bool is_supported(protocol::capability capability) const;

    // Unique over the process and increasing: a device plugged in again is a
    // new object with a larger serial, which the sessions rebind to.
    static inline std::atomic<std::uint64_t> s_next_instance_serial{1};
    std::uint64_t instance_serial() const noexcept { return _instance_serial; }

    // Moves whenever a device learns its id or a device list gains or loses a
    // device: a device found by id before stays the one found until it moves.
    static inline std::atomic<std::uint64_t> s_lookup_epoch{1};
    static void touch_lookup_epoch() noexcept {
        s_lookup_epoch.fetch_add(1, std::memory_order_acq_rel);
    }

private:
    std::uint64_t _instance_serial = s_next_instance_serial.fetch_add(1);
};

// The kind of device a capability row concerns, for a device type.
protocol::protocol_family capability_kind(device_type type) noexcept;

}  // namespace korva::devices
