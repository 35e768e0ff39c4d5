#include "firmware/firmware_management/flashing.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "firmware/firmware_management/events.hpp"
#include "firmware/firmware_management/loader_runner.hpp"
#include "firmware/firmware_management/retry_contexts.hpp"
#include "firmware/firmware_management/temp_paths.hpp"
#include "firmware/usb_filter.hpp"
#include "framework/log.hpp"

namespace device_manager::firmware::firmware_management {

namespace {

namespace errors = flash_error::errors;
using flash_error::FirmwareFailure;
using flash_error::FlashStage;
using flash_error::Recovery;
using namespace std::chrono_literals;

constexpr std::string_view flashing_target = "firmware::torvik";
constexpr std::uint32_t loader_wait_ms = 20000;
constexpr std::uint32_t boot_only_wait_ms = 5000;

std::mutex environment_mutex;
FlashEnvironment& environment_storage() {
    // The ports' roots are the grips' (KORVA_SYS_ROOT and KORVA_DEV_ROOT):
    // one machine, one view of its serial devices.
    static FlashEnvironment e = [] {
        FlashEnvironment f;
        f.ports = usb_filter::port_roots();
        return f;
    }();
    return e;
}
FlashEnvironment environment() {
    std::lock_guard lock(environment_mutex);
    return environment_storage();
}

framework::Task<void> pause(const FlashEnvironment& env, std::chrono::milliseconds d) {
    if (env.sleep) {
        auto sleeping = env.sleep(d);
        co_await std::move(sleeping);
        co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

void log(framework::LogLevel level, const std::string& message) { framework::log_write(level, flashing_target, message); }

void progress(framework::AppHandle& app, const char* message, std::uint8_t percent) {
    emit_progress(app, Payload{message, percent});
}

// A path the loader can take: UTF-8 and no NUL; otherwise the refusal.
std::optional<std::string> path_refusal(const std::string& path, const char* not_utf8) {
    if (flash_error::utf8_lossy(path) != path) return std::string(not_utf8);
    if (const auto nul = path.find('\0'); nul != std::string::npos)
        return "nul byte found in provided data at position: " + std::to_string(nul);
    return std::nullopt;
}

// A poisoned table skips the insertion; the failure it belongs to stands.
void remember(const std::string& device_id, RetryContext context) {
    try {
        retry_contexts().insert(device_id, std::move(context));
    } catch (...) {
    }
}

std::optional<BoardFilter> filter_for(const std::optional<serial_port::UsbLocation>& location,
                                      const FlashEnvironment& env) {
    if (!location) return std::nullopt;
    return BoardFilter{*location, env.ports.sysfs_root};
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct Classified {
    FlashStage stage;
    flash_error::FirmwareError error;
};

Classified classify(const LoaderResult& r, const std::string& hex_path) {
    const std::string text = lowered(r.detail);
    if (text.find("timed out") != std::string::npos)
        return {FlashStage::Bootloader, errors::BootloaderTimeout{loader_wait_ms}};
    if (text.find("error reading intel hex file") != std::string::npos)
        return {FlashStage::Flash, errors::HexOpen{flash_error::utf8_lossy(hex_path), r.detail}};
    if (text.find("error writing to teensy") != std::string::npos)
        return {FlashStage::Flash, errors::Write{r.blocks_written, r.detail}};
    if (text.find("error sending boot command") != std::string::npos)
        return {FlashStage::Reboot, errors::Loader{r.exit_code, r.detail}};
    return {FlashStage::Flash, errors::Loader{r.exit_code, r.detail}};
}

const char* step_of(FlashStage stage) {
    switch (stage) {
        case FlashStage::Bootloader: return "bootloader";
        case FlashStage::Reboot: return "reboot";
        default: return "flash";
    }
}

// After a failed run: a board that was being written must be resumed; one
// that was not is started on the firmware it holds, and kept for a resume
// when that fails too and it was found in its boot loader.
framework::Task<Recovery> recover(const std::string& device_id, const std::string& port, const LoaderResult& failed,
                                  bool write_attempted, bool upgrade_6_to_7,
                                  const std::optional<serial_port::UsbLocation>& location,
                                  const FlashEnvironment& env) {
    if (failed.write_started || write_attempted) {
        remember(device_id, RetryContext{port, true, upgrade_6_to_7, location});
        co_return Recovery::RetryRequired;
    }
    auto booting = run_loader(nullptr, std::nullopt, boot_only_wait_ms, 0, true, filter_for(location, env));
    const auto booted = co_await std::move(booting);
    if (booted && booted->exit_code == 0) co_return Recovery::BootedPreviousFirmware;
    if (failed.bootloader_found) remember(device_id, RetryContext{port, false, upgrade_6_to_7, location});
    co_return Recovery::BootFailed;
}

// How the preparation failed: a message, or the prep run's own result.
using PrepFailure = std::variant<std::string, LoaderResult>;

std::string port_error_text(const serial_port::Error& e) { return e.message; }

// Writes the intermediate image and sends the board, wherever it came back,
// into its boot loader again. `location` follows the board.
framework::Task<std::optional<PrepFailure>> prepare(framework::AppHandle& app, const std::string& port,
                                                    std::span<const std::uint8_t> image,
                                                    std::optional<serial_port::UsbLocation>& location,
                                                    const FlashEnvironment& env) {
    auto before = serial_port::available_ports(env.ports);
    if (!before) co_return PrepFailure{"Error listing serial ports: " + port_error_text(before.error())};

    {
        // Private to this user and gone with the preparation, on every path.
        auto dir = PrivateTempDir::create();
        if (!dir) co_return PrepFailure{dir.error()};
        auto file = dir->write_file("prep.hex", image);
        if (!file) co_return PrepFailure{file.error()};
        const std::string path = file->string();
        if (auto refused = path_refusal(path, "prep firmware path is not valid UTF-8")) co_return PrepFailure{*refused};

        auto running = run_loader(&app, path, loader_wait_ms, 0, false, filter_for(location, env));
        auto ran = co_await std::move(running);
        if (!ran) co_return PrepFailure{ran.error()};
        if (ran->exit_code != 0) co_return PrepFailure{std::move(*ran)};
    }

    if (env.print) {
        env.print("Device ready for 7");
    } else {
        std::fputs("Device ready for 7\n", stdout);
        std::fflush(stdout);
    }
    progress(app, "module.firmware.deviceReadyFor7", 25);
    co_await pause(env, 5s);

    progress(app, "module.firmware.waitingForDevice", 30);
    auto after = serial_port::available_ports(env.ports);
    if (!after) co_return PrepFailure{port_error_text(after.error())};

    std::string target;
    const auto named = [](const std::string& name) {
        return [&name](const serial_port::PortInfo& p) { return p.port_name == name; };
    };
    if (std::any_of(after->begin(), after->end(), named(port))) {
        target = port;
    } else {
        progress(app, "module.firmware.newPortCheck", 35);
        for (const auto& p : *after)
            if (std::none_of(before->begin(), before->end(), named(p.port_name))) {
                target = p.port_name;
                break;
            }
        if (target.empty()) co_return PrepFailure{std::string("Device not found")};
        progress(app, "module.firmware.deviceFoundOnNewPort", 40);
    }

    progress(app, "module.firmware.flashing7", 45);
    if (auto here = serial_port::usb_location(target, env.ports)) location = here;
    if (auto failed = reboot_teensy(target, app)) co_return PrepFailure{flash_error::diagnostic(*failed)};
    co_return std::nullopt;
}

}  // namespace

void set_flash_environment_for_test(FlashEnvironment e) {
    std::lock_guard lock(environment_mutex);
    environment_storage() = std::move(e);
}

bool has_prep_image() {
    const auto env = environment();
    return env.prep_image ? !env.prep_image->empty() : !builtin_prep_image().empty();
}

std::optional<errors::ComPort> reboot_teensy(const std::string& port, framework::AppHandle& app) {
    const auto env = environment();
    const serial_port::OpenOptions options{port, 134, 50ms};
    auto opened = env.open_port ? env.open_port(options) : serial_port::open(options);
    if (!opened) {
        const std::string text = port_error_text(opened.error());
        log(framework::LogLevel::Error, "Failed to open Teensy serial port " + port + ": " + text);
        progress(app, "module.firmware.errorOpeningSerialPort", 16);
        return errors::ComPort{port, text};
    }
    log(framework::LogLevel::Info, "Sent reboot signal to Teensy on " + port);
    progress(app, "module.firmware.readyToFlash", 16);
    opened->reset();
    return std::nullopt;
}

framework::Task<FlashOutcome> flash_device(framework::AppHandle& app, std::string device_id, std::string port,
                                           std::string hex_path, std::uint32_t expected_blocks, bool upgrade_6_to_7,
                                           bool resuming, bool write_attempted) {
    const auto env = environment();
    std::span<const std::uint8_t> prep_image = env.prep_image ? std::span<const std::uint8_t>(*env.prep_image)
                                                              : builtin_prep_image();
    if (upgrade_6_to_7 && prep_image.empty()) {
        // Refused before anything reaches the arm: half of the two-stage path
        // would leave it without working firmware.
        emit_firmware_step(app, "flash", "failed", "loader");
        co_return FirmwareFailure{FlashStage::Flash, errors::Loader{-1, no_prep_image_text}, Recovery::NotNeeded};
    }

    // The only boot loader this attempt writes: where the arm sits on USB,
    // or, when resuming, where the failed attempt left it.
    std::optional<serial_port::UsbLocation> location;
    if (resuming) {
        if (auto kept = retry_contexts().lookup(device_id)) location = kept->usb_location;
    } else {
        location = serial_port::usb_location(port, env.ports);
    }

    co_await pause(env, 2s);
    progress(app, "module.firmware.stoppedService", 15);
    emit_firmware_step(app, "bootloader", "active");

    if (!resuming) {
        if (auto failed = reboot_teensy(port, app)) {
            emit_firmware_step(app, "bootloader", "failed", flash_error::code(*failed));
            co_return FirmwareFailure{FlashStage::Bootloader, std::move(*failed), Recovery::NotNeeded};
        }
        co_await pause(env, 2s);
    }
    progress(app, "module.firmware.devicePrepped", 20);

    if (upgrade_6_to_7) {
        auto preparing = prepare(app, port, prep_image, location, env);
        auto failed = co_await std::move(preparing);
        if (failed) {
            if (auto* message = std::get_if<std::string>(&*failed)) {
                emit_firmware_step(app, "flash", "failed", "loader");
                co_return FirmwareFailure{FlashStage::Flash, errors::Loader{-1, std::move(*message)}, Recovery::NotNeeded};
            }
            const auto& run = std::get<LoaderResult>(*failed);
            auto recovering = recover(device_id, port, run, write_attempted, true, location, env);
            const Recovery recovery = co_await std::move(recovering);
            emit_firmware_step(app, "flash", "failed", "loader");
            co_return FirmwareFailure{FlashStage::Flash,
                                      errors::Loader{run.exit_code, "Error flashing prep firmware: " + run.detail},
                                      recovery};
        }
    }

    if (auto refused = path_refusal(hex_path, "firmware path is not valid UTF-8"))
        co_return FirmwareFailure{FlashStage::Flash, errors::HexOpen{flash_error::utf8_lossy(hex_path), *refused},
                                  Recovery::NotNeeded};

    emit_firmware_step(app, "flash", "active");
    auto running = run_loader(&app, hex_path, loader_wait_ms, expected_blocks, false, filter_for(location, env));
    auto ran = co_await std::move(running);
    if (!ran)
        co_return FirmwareFailure{FlashStage::Flash, errors::Loader{-1, ran.error()}, Recovery::RetryRequired};

    if (ran->exit_code == 0) {
        emit_firmware_step(app, "flash", "done");
        emit_firmware_step(app, "reboot", "active");
        emit_firmware_step(app, "reboot", "done");
        progress(app, "module.firmware.flashed", 90);
        progress(app, "module.firmware.flashSuccess", 100);
        co_return std::string(flash_success_text);
    }

    auto classified = classify(*ran, hex_path);
    auto recovering = recover(device_id, port, *ran, write_attempted, false, location, env);
    const Recovery recovery = co_await std::move(recovering);
    emit_firmware_step(app, step_of(classified.stage), "failed", flash_error::code(classified.error));
    co_return FirmwareFailure{classified.stage, std::move(classified.error), recovery};
}

}  // namespace device_manager::firmware::firmware_management
