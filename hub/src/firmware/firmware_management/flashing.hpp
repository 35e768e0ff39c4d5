#pragma once

// Writing an arm's board: the reboot into its USB boot loader through a
// 134-baud open of its port, the intermediate image for arms on firmware 6
// or older, the loader run, and what a failure leaves for the next attempt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "firmware/flash_error.hpp"
#include "framework/app_handle.hpp"
#include "framework/runtime.hpp"
#include "serial_port/listing.hpp"
#include "serial_port/serial_port.hpp"

namespace device_manager::firmware::firmware_management {

inline constexpr const char* flash_success_text = "Firmware Updated";
inline constexpr const char* no_prep_image_text = "the intermediate firmware image is not part of this build";

// The success text or the failure record.
using FlashOutcome = std::variant<std::string, flash_error::FirmwareFailure>;

// What flashing reaches of the machine. Empty members take the real thing:
// the serial-port layer, runtime timers, the image built in, standard output.
struct FlashEnvironment {
    serial_port::ListOptions ports;
    std::function<serial_port::Result<std::unique_ptr<serial_port::SerialPort>>(const serial_port::OpenOptions&)>
        open_port;
    std::function<framework::Task<void>(std::chrono::milliseconds)> sleep;
    std::optional<std::vector<std::uint8_t>> prep_image;
    std::function<void(std::string_view line)> print;
};
void set_flash_environment_for_test(FlashEnvironment environment);

// The intermediate image this build carries; empty when it carries none.
std::span<const std::uint8_t> builtin_prep_image() noexcept;

// Whether the two-stage path can run: the test environment's image or the build's.
bool has_prep_image();

// Asks the board on `port` to restart into its boot loader.
std::optional<flash_error::errors::ComPort> reboot_teensy(const std::string& port, framework::AppHandle& app);

framework::Task<FlashOutcome> flash_device(framework::AppHandle& app, std::string device_id, std::string port,
                                           std::string hex_path, std::uint32_t expected_blocks, bool upgrade_6_to_7,
                                           bool resuming, bool write_attempted);

}  // namespace device_manager::firmware::firmware_management
