#pragma once

// Writing a new image into every grip cabled to the computer: its stored
// hash checked against the image, each grip sent into MCUboot, the image
// uploaded over SMP, marked for test with confirm, and the grip reset.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/async.hpp"
#include "framework/commands.hpp"
#include "framework/expected.hpp"
#include "framework/runtime.hpp"
#include "firmware/zephyr_management.hpp"
#include "serial_port/listing.hpp"
#include "serial_port/serial_port.hpp"
#include "smp_client/transfer.hpp"

namespace device_manager::firmware::firmware_management {

using GripDone = Expected<std::monostate>;

inline constexpr const char* grip_image_file = "vaverode_firmware.bin";
inline constexpr const char* no_direct_grip_text =
    "VaveRode must be connected directly via USB cable, not through the wireless dongle. Please connect the "
    "VaveRode's cable directly to your computer and try again.";

// What the grip update reaches of the machine. Empty members take the real
// thing: the roots of usb_filter::port_roots, the serial-port layer, the SMP
// transport, runtime timers and the steady clock.
struct GripEnvironment {
    std::optional<serial_port::ListOptions> ports;
    std::function<serial_port::Result<std::unique_ptr<serial_port::SerialPort>>(const serial_port::OpenOptions&)>
        open_port;
    std::function<smp_client::Result<std::unique_ptr<smp_client::Transport>>(const smp_client::TransportSettings&)>
        open_transport;
    std::function<framework::Task<void>(std::chrono::milliseconds)> sleep;
    zephyr_management::SteadyNow now;
    // The upload's wait for each chunk's answer; tests on a loaded machine
    // give it more.
    std::uint32_t chunk_timeout_ms = 200;
};
void set_grip_environment_for_test(GripEnvironment environment);

// The smp_client library's records go to the hub's log.
void route_smp_log();

// The update from the downloaded image on: every cabled grip, one after the
// other. Succeeds only when every grip listed was updated.
framework::Task<GripDone> flash_vaverode_image(framework::AppHandle& app, std::vector<std::uint8_t> image);

// Grip updates run one at a time (a double click starts two), in the order
// they were asked for; arm updates have their own lock.
inline framework::AsyncMutex& grip_update_lock() {
    static framework::AsyncMutex lock;
    return lock;
}

// Downloads the image at `bin` (behind "https://" unless it names its
// scheme) and writes it into every cabled grip.
framework::Task<GripDone> flash_vaverode(framework::AppHandle& app, std::string bin);
// Takes the service off the serial ports first and, when no other update
// still runs, gives them back after, whatever the outcome.
framework::Task<GripDone> update_vaverode_firmware_inner(framework::AppHandle& app, std::string bin);
// The command body: one update at a time, its start and outcome in telemetry.
framework::Task<GripDone> update_vaverode_firmware(framework::AppHandle& app, std::string bin,
                                                   std::optional<std::string> from_version,
                                                   std::optional<std::string> to_version,
                                                   std::optional<std::string> device_type);

// "check_vaverode_direct_usb" and "update_vaverode_firmware".
void register_grip_firmware_commands(framework::Commands& commands, framework::AppHandle& app);

}  // namespace device_manager::firmware::firmware_management
