#pragma once

// The hub's binding to the board loader: one run or one HEX check at a time
// in the process, its output logged and its progress dots turned into
// progress from 20 to 90 per cent.

#include <cstdint>
#include <optional>
#include <string>

#include "firmware/firmware_management/poison_mutex.hpp"
#include "framework/app_handle.hpp"
#include "framework/expected.hpp"
#include "framework/runtime.hpp"
#include "serial_port/listing.hpp"

namespace device_manager::firmware::firmware_management {

inline constexpr const char* poisoned_lock_text = "poisoned lock: another task failed inside";

struct LoaderResult {
    std::string detail;  // the loader's last error, empty when none
    std::int32_t exit_code = 0;
    std::uint32_t blocks_written = 0;
    bool write_started = false;
    bool bootloader_found = false;
};

struct HexCheck {
    std::int32_t result_code = 0;  // the byte count, or -1, -2, -3
    std::int32_t block_size = 0;
    std::uint32_t expected_blocks = 0;
    std::string detail;
};

// The one boot loader a run may write: the board at this USB location,
// libusb's bus and device names matched to it through sysfs.
struct BoardFilter {
    serial_port::UsbLocation location;
    std::string sysfs_root = "/sys";
};
// Whether libusb's bus "001" and device "009" sit at the filter's location.
bool board_at(const BoardFilter& filter, const char* bus_dirname, const char* device_filename);

// The blocking bodies, for a worker thread. Without `app` a run emits
// nothing (the boot-only recovery run); without `board` it takes any one
// boot loader, and refuses several.
Expected<LoaderResult> run_loader_blocking(framework::AppHandle* app, const std::optional<std::string>& hex_path,
                                           std::uint32_t wait_timeout_ms, std::uint32_t expected_blocks, bool boot_only,
                                           const std::optional<BoardFilter>& board = std::nullopt);
Expected<HexCheck> verify_hex(const std::string& hex_path);

// The run on a thread of its own; a body that fails by an exception gives its
// text.
framework::Task<Expected<LoaderResult>> run_loader(framework::AppHandle* app, std::optional<std::string> hex_path,
                                                   std::uint32_t wait_timeout_ms, std::uint32_t expected_blocks,
                                                   bool boot_only, std::optional<BoardFilter> board = std::nullopt);

// The loader's output, piece by piece (registered with the loader).
void teensy_log_callback(int is_error, const char* text) noexcept;

// 20 plus the blocks written of those expected, times 70: 20 to 90.
std::uint8_t flashing_percent(std::uint32_t blocks_written, std::uint32_t expected_blocks) noexcept;

// The process's two locks, for the tests' hooks.
PoisonMutex& loader_lock();
PoisonMutex& loader_progress_lock();

}  // namespace device_manager::firmware::firmware_management
