#include "firmware/firmware_management/loader_runner.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <filesystem>
#include <limits>
#include <vector>

#include "descriptors/descriptors.hpp"
#include "firmware/firmware_management/events.hpp"
#include "firmware/flash_error.hpp"
#include "firmware/teensy_wrapper.h"
#include "framework/async.hpp"
#include "framework/log.hpp"

namespace device_manager::firmware::firmware_management {

namespace {

constexpr std::string_view teensy_target = "firmware::teensy";

struct LoaderProgress {
    framework::AppHandle* app = nullptr;
    std::uint32_t expected_blocks = 0;
    std::uint32_t blocks_written = 0;
};

// Guarded by loader_progress_lock().
std::optional<LoaderProgress> current_progress;
// Set by the callback on the loader's thread, read by the run on the same one.
std::atomic<bool> bootloader_found{false};
// Guarded by loader_lock(): set by a run, read by the loader's filter calls inside it.
std::optional<BoardFilter> current_board;

int accept_current_board(const char* bus_dirname, const char* device_filename) {
    try {
        return current_board && board_at(*current_board, bus_dirname, device_filename) ? 1 : 0;
    } catch (...) {
        // Called from the loader's C frames: nothing may leave.
        return 0;
    }
}

std::optional<std::uint32_t> decimal(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> attribute_number(const std::filesystem::path& file) {
    const auto text = descriptors::read_whole(file);
    if (!text) return std::nullopt;
    return decimal(std::string_view(*text).substr(0, text->find('\n')));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void set_loader_progress(std::optional<LoaderProgress> p) {
    // A poisoned context is left as it is.
    (void)loader_progress_lock().run([&] { current_progress = p; });
}

}  // namespace

bool board_at(const BoardFilter& filter, const char* bus_dirname, const char* device_filename) {
    if (!bus_dirname || !device_filename) return false;
    const auto bus = decimal(bus_dirname);
    const auto device = decimal(device_filename);
    if (!bus || !device || *bus != filter.location.bus) return false;
    // The device's sysfs directory is named by its port path.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(fs::path(filter.sysfs_root) / "bus" / "usb" / "devices", ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (attribute_number(it->path() / "busnum") == bus && attribute_number(it->path() / "devnum") == device)
            return it->path().filename().string() == filter.location.port_path;
    }
    return false;
}

PoisonMutex& loader_lock() {
    static PoisonMutex m;
    return m;
}

PoisonMutex& loader_progress_lock() {
    static PoisonMutex m;
    return m;
}

std::uint8_t flashing_percent(std::uint32_t blocks_written, std::uint32_t expected_blocks) noexcept {
    if (expected_blocks == 0) return 20;
    const std::uint64_t done = std::min(blocks_written, expected_blocks);
    return static_cast<std::uint8_t>(20 + done * 70 / expected_blocks);
}

void teensy_log_callback(int is_error, const char* text) noexcept {
    if (!text) return;
    try {
        const std::string piece = flash_error::utf8_lossy(text);
        std::string_view trimmed = piece;
        while (!trimmed.empty() && is_blank(trimmed.front())) trimmed.remove_prefix(1);
        while (!trimmed.empty() && is_blank(trimmed.back())) trimmed.remove_suffix(1);
        const bool dots = !trimmed.empty() && trimmed.find_first_not_of('.') == std::string_view::npos;
        const std::uint32_t dot_count = dots ? static_cast<std::uint32_t>(trimmed.size()) : 0;

        std::string_view message = piece;
        while (!message.empty() && is_blank(message.back())) message.remove_suffix(1);
        if (is_error != 0)
            framework::log_write(framework::LogLevel::Error, teensy_target, message);
        else if (!trimmed.empty() && !dots)
            framework::log_write(framework::LogLevel::Info, teensy_target, message);

        const bool found = piece.find("Found HalfKay Bootloader") != std::string::npos;
        if (found) bootloader_found = true;

        (void)loader_progress_lock().run([&] {
            if (!current_progress || !current_progress->app) return;
            if (found) emit_firmware_step(*current_progress->app, "bootloader", "done");
            if (dot_count > 0) {
                const std::uint64_t sum = std::uint64_t{current_progress->blocks_written} + dot_count;
                current_progress->blocks_written = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
                emit_progress(*current_progress->app, {"module.firmware.flashing",
                                               flashing_percent(current_progress->blocks_written, current_progress->expected_blocks)});
            }
        });
    } catch (...) {
        // The loader's C frames are above: nothing may leave this callback.
    }
}

Expected<LoaderResult> run_loader_blocking(framework::AppHandle* app, const std::optional<std::string>& hex_path,
                                           std::uint32_t wait_timeout_ms, std::uint32_t expected_blocks, bool boot_only,
                                           const std::optional<BoardFilter>& board) {
    LoaderResult result;
    const bool ran = loader_lock().run([&] {
        set_loader_progress(app ? std::optional<LoaderProgress>(LoaderProgress{app, expected_blocks, 0}) : std::nullopt);
        teensy_set_log_callback(&teensy_log_callback);
        current_board = board;
        teensy_set_device_filter(board ? &accept_current_board : nullptr);
        teensy_set_wait_timeout_ms(static_cast<int>(std::min<std::uint32_t>(wait_timeout_ms, 0x7FFFFFFF)));
        bootloader_found = false;

        std::vector<std::string> args{"teensy_loader_cli", "--mcu", "TEENSY41"};
        if (boot_only) args.emplace_back("-b");
        args.emplace_back("-w");
        args.emplace_back("-v");
        if (hex_path) args.push_back(*hex_path);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        result.exit_code = teensy_loader_cli(static_cast<int>(args.size()), argv.data());

        result.detail = flash_error::loader_error_detail();
        result.write_started = teensy_write_started() != 0;
        result.blocks_written = static_cast<std::uint32_t>(std::max(0, teensy_blocks_written()));
        result.bootloader_found = bootloader_found;
        framework::log_write(framework::LogLevel::Info, teensy_target,
                             "loader finished exit=" + std::to_string(result.exit_code) +
                                 " bootloader_found=" + (result.bootloader_found ? "true" : "false") +
                                 " write_started=" + (result.write_started ? "true" : "false") +
                                 " blocks_written=" + std::to_string(result.blocks_written));
        teensy_set_device_filter(nullptr);
        current_board.reset();
        set_loader_progress(std::nullopt);
    });
    if (!ran) return Expected<LoaderResult>::failure(poisoned_lock_text);
    return result;
}

Expected<HexCheck> verify_hex(const std::string& hex_path) {
    HexCheck check;
    const bool ran = loader_lock().run([&] {
        teensy_set_log_callback(&teensy_log_callback);
        check.result_code = teensy_verify_hex(hex_path.c_str());
        check.block_size = teensy_block_size();
        check.expected_blocks = static_cast<std::uint32_t>(std::max(0, teensy_expected_blocks()));
        check.detail = flash_error::loader_error_detail();
    });
    if (!ran) return Expected<HexCheck>::failure(poisoned_lock_text);
    return check;
}

framework::Task<Expected<LoaderResult>> run_loader(framework::AppHandle* app, std::optional<std::string> hex_path,
                                                   std::uint32_t wait_timeout_ms, std::uint32_t expected_blocks,
                                                   bool boot_only, std::optional<BoardFilter> board) {
    // A named body, moved in: gcc 12 releases the temporaries of a co_await
    // twice when a suspended caller goes with its runtime.
    auto body = [=]() -> Expected<LoaderResult> {
        try {
            return run_loader_blocking(app, hex_path, wait_timeout_ms, expected_blocks, boot_only, board);
        } catch (const std::exception& e) {
            return Expected<LoaderResult>::failure(std::string("the loader task failed: ") + e.what());
        } catch (...) {
            return Expected<LoaderResult>::failure("the loader task failed");
        }
    };
    co_return co_await framework::off_workers(std::move(body));
}

}  // namespace device_manager::firmware::firmware_management
