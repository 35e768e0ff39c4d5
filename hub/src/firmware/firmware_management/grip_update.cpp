#include "firmware/firmware_management/grip_update.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "firmware/download.hpp"
#include "firmware/firmware_management/events.hpp"
#include "firmware/firmware_management/serial_hand_back.hpp"
#include "firmware/flash_error.hpp"
#include "firmware/firmware_management/temp_paths.hpp"
#include "firmware/usb_filter.hpp"
#include "framework/async.hpp"
#include "framework/log.hpp"
#include "smp_client/default.hpp"
#include "smp_client/image.hpp"

namespace device_manager::firmware::firmware_management {

namespace {

using framework::LogLevel;
using namespace std::chrono_literals;

constexpr std::string_view grip_target = "device_manager::firmware::firmware_management";
constexpr int mcuboot_polls = 15;
constexpr auto poll_pause = 2s;
constexpr int mcuboot_wait_s = 30;
constexpr std::uint32_t request_baud = 1000000;
constexpr auto request_timeout = 50ms;

void grip_log(LogLevel level, const std::string& message) { framework::log_write(level, grip_target, message); }

// The tests' stand-ins, swapped whole under the mutex.
struct GripSeams {
    std::mutex mutex;
    GripEnvironment environment;
};
GripSeams& grip_seams() {
    static GripSeams seams;
    return seams;
}
GripEnvironment grip_environment() {
    auto& seams = grip_seams();
    std::lock_guard lock(seams.mutex);
    return seams.environment;
}

void grip_progress(framework::AppHandle& app, const char* message, std::uint8_t percent = 0) {
    emit_progress(app, Payload{message, percent});
}

// offset / total in per cent, saturated into a byte; not-a-number is 0.
std::uint8_t percent_of(std::size_t offset, std::size_t total) {
    const double p = static_cast<double>(offset) / static_cast<double>(total) * 100.0;
    if (std::isnan(p) || p < 0) return 0;
    if (p > 255) return 255;
    return static_cast<std::uint8_t>(p);
}

// How a grip's restart into its boot loader went.
struct GripEntry {
    enum class Kind { entered, failed, fatal } kind = Kind::entered;
    std::string error;
};

GripEntry enter_boot_loader(const GripEnvironment& env, const std::string& port_name) {
    grip_log(LogLevel::Debug, "Starting dfu on port: " + port_name);
    const serial_port::OpenOptions options{port_name, request_baud, request_timeout};
    auto opened = env.open_port ? env.open_port(options) : serial_port::open(options);
    if (!opened) {
        grip_log(LogLevel::Error, "Failed to open port " + port_name + ": " + opened.error().message);
        return {GripEntry::Kind::failed, opened.error().message};
    }
    serial_port::SerialPort& port = **opened;
    bool entered = false;
    for (int attempt = 1; attempt <= 2 && !entered; ++attempt) {
        grip_log(LogLevel::Debug, "Attempt: " + std::to_string(attempt));
        entered = bool(zephyr_management::enter_dfu(port, port_name, env.now));
    }
    if (!entered) {
        grip_log(LogLevel::Error, "Failed to enter DFU mode on port: " + port_name);
        return {GripEntry::Kind::failed, "Failed to enter DFU mode on port: " + port_name};
    }
    grip_log(LogLevel::Debug, "Entered DFU mode on port: " + port_name);
    if (auto flushed = port.flush(); !flushed) return {GripEntry::Kind::fatal, flushed.error().message};
    return {};
}

// One poll for the boot loader: a transport that answered the image list.
struct GripPoll {
    std::shared_ptr<smp_client::Transport> transport;
    bool opened = false;
    std::string error;
};

GripPoll poll_boot_loader(const GripEnvironment& env, const smp_client::TransportSettings& settings) {
    auto opened = env.open_transport ? env.open_transport(settings) : [&]() -> smp_client::Result<std::unique_ptr<smp_client::Transport>> {
        auto serial = smp_client::SerialTransport::open(settings);
        if (!serial) return smp_client::unexpected(std::move(serial).error());
        return std::unique_ptr<smp_client::Transport>(std::move(serial).value());
    }();
    if (!opened) return {nullptr, false, opened.error().text()};
    std::shared_ptr<smp_client::Transport> transport = std::move(opened).value();
    if (auto listed = smp_client::image::list(*transport); !listed) return {nullptr, true, listed.error().text()};
    return {std::move(transport), true, {}};
}

}  // namespace

void set_grip_environment_for_test(GripEnvironment environment) {
    auto& seams = grip_seams();
    std::lock_guard lock(seams.mutex);
    seams.environment = std::move(environment);
}

void route_smp_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto level = [](smp_client::Level l) { return static_cast<LogLevel>(static_cast<int>(l)); };
        smp_client::set_log_sink({[level](smp_client::Level l, std::string_view t) { return framework::log_enabled(level(l), t); },
                                  [level](smp_client::Level l, std::string_view t, std::string_view m) {
                                      framework::log_write(level(l), t, m);
                                  }});
    });
}

framework::Task<GripDone> flash_vaverode_image(framework::AppHandle& app, std::vector<std::uint8_t> image) {
    route_smp_log();
    const GripEnvironment env = grip_environment();
    // Private to this user, created afresh and gone on every ending, so that
    // nothing can be planted or swapped between the check and the upload.
    auto dir = PrivateTempDir::create();
    if (!dir) co_return GripDone::failure(dir.error());
    auto file = dir->write_file(grip_image_file, image);
    if (!file) co_return GripDone::failure(file.error());

    auto hash = zephyr_management::get_hash(image);
    if (!hash) co_return GripDone::failure(hash.error());
    {
        std::string bytes = "[";
        for (std::size_t i = 0; i < hash->size(); ++i) bytes += (i ? ", " : "") + std::to_string((*hash)[i]);
        grip_log(LogLevel::Debug, "Firmware hash: " + bytes + "]");
    }
    // A download cut short or altered never reaches a grip.
    if (auto checked = zephyr_management::check_image_hash(image, *hash); !checked)
        co_return GripDone::failure(checked.error());
    image = {};

    const auto ports = usb_filter::list_vaverode_direct_ports(env.ports ? *env.ports : usb_filter::port_roots());
    if (ports.empty()) co_return GripDone::failure(no_direct_grip_text);

    auto shared_env = std::make_shared<const GripEnvironment>(env);
    const std::string path = file->string();
    const std::vector<std::uint8_t> stored_hash = *hash;
    std::optional<std::string> last_error;
    std::size_t updated = 0;
    for (const std::string& port : ports) {
        // The serial work blocks: it runs off the runtime's workers, each
        // body named and moved in (gcc 12 and a co_await's temporaries).
        auto entering = [shared_env, port] { return enter_boot_loader(*shared_env, port); };
        const GripEntry entry = co_await framework::off_workers(std::move(entering));
        if (entry.kind == GripEntry::Kind::fatal) co_return GripDone::failure(entry.error);
        if (entry.kind == GripEntry::Kind::failed) {
            last_error = entry.error;
            continue;
        }

        smp_client::TransportSettings settings;
        settings.port_name = port;
        settings.chunk_timeout_ms = env.chunk_timeout_ms;
        std::shared_ptr<smp_client::Transport> transport;
        for (int n = 1; n <= mcuboot_polls && !transport; ++n) {
            grip_log(LogLevel::Debug, "MCUboot poll " + std::to_string(n) + "/" + std::to_string(mcuboot_polls) + " on " + port);
            grip_progress(app, "module.firmware.waitingForBoot");
            auto polling = [shared_env, settings] { return poll_boot_loader(*shared_env, settings); };
            GripPoll poll = co_await framework::off_workers(std::move(polling));
            if (!poll.opened) {
                grip_log(LogLevel::Debug, "Port " + port + " not yet available: " + poll.error);
                if (env.sleep) {
                    auto sleeping = env.sleep(poll_pause);
                    co_await std::move(sleeping);
                } else {
                    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, poll_pause);
                    co_await timer.async_wait(boost::asio::use_awaitable);
                }
            } else if (!poll.transport) {
                grip_log(LogLevel::Debug, "MCUboot not yet ready on " + port);
            } else {
                grip_log(LogLevel::Debug, "MCUboot ready after ~" + std::to_string(2 * (n - 1)) + "s on " + port);
                transport = std::move(poll.transport);
            }
        }
        if (!transport) {
            last_error = "Device on " + port + " did not enter MCUboot within " + std::to_string(mcuboot_wait_s) + "s";
            grip_log(LogLevel::Error, *last_error);
            continue;
        }

        framework::AppHandle* app_ptr = &app;
        const std::uint32_t chunk_timeout = env.chunk_timeout_ms;
        auto flashing = [transport, app_ptr, port, path, stored_hash, chunk_timeout]() -> std::optional<std::string> {
            grip_log(LogLevel::Debug, "Flashing firmware to device: " + port);
            const auto on_progress = [app_ptr](std::size_t offset, std::size_t total) {
                const std::uint8_t p = percent_of(offset, total);
                grip_log(LogLevel::Info, "Progress: " + std::to_string(p));
                grip_progress(*app_ptr, "module.firmware.flashing", p);
            };
            if (auto up = smp_client::image::upload_image(*transport, path, 0, 5, chunk_timeout, on_progress); !up)
                return up.error().text();
            grip_log(LogLevel::Debug, "Firmware flashed to device: " + port);
            grip_progress(*app_ptr, "Testing firmware");
            if (auto tested = smp_client::image::test(*transport, stored_hash, true); !tested) return tested.error().text();
            grip_log(LogLevel::Debug, "Firmware tested on device: " + port);
            grip_progress(*app_ptr, "Resetting device");
            if (auto reset = smp_client::default_group::reset(*transport); !reset) return reset.error().text();
            return std::nullopt;
        };
        const auto failed = co_await framework::off_workers(std::move(flashing));
        if (failed) co_return GripDone::failure(*failed);
        ++updated;
    }
    if (updated == ports.size()) co_return std::monostate{};
    const std::string error = last_error.value_or("");
    // A grip left behind is a failure, even when another one was updated.
    if (updated > 0)
        co_return GripDone::failure("updated " + std::to_string(updated) + " of " + std::to_string(ports.size()) +
                                    " grips; " + error);
    co_return GripDone::failure(error);
}

framework::Task<GripDone> flash_vaverode(framework::AppHandle& app, std::string bin) {
    grip_progress(app, "module.firmware.downloadingFirmware");
    // Whatever the status, the body is taken as the image: an error page
    // fails at the hash.
    auto fetching = download::get(download::firmware_url(bin));
    auto outcome = co_await std::move(fetching);
    if (const auto* failed = std::get_if<download::Failure>(&outcome)) co_return GripDone::failure(failed->detail);
    const std::string& body = std::get<download::Reply>(outcome).body;
    auto flashing = flash_vaverode_image(app, std::vector<std::uint8_t>(body.begin(), body.end()));
    co_return co_await std::move(flashing);
}

framework::Task<GripDone> update_vaverode_firmware_inner(framework::AppHandle& app, std::string bin) {
    auto taking = take_serial_ports();
    auto held = co_await std::move(taking);
    if (!held) co_return GripDone::failure(held.error());
    auto flashing = flash_vaverode(app, std::move(bin));
    GripDone done = co_await std::move(flashing);
    auto giving_back = held->give_back();
    co_await std::move(giving_back);
    co_return done;
}

framework::Task<GripDone> update_vaverode_firmware(framework::AppHandle& app, std::string bin,
                                                   std::optional<std::string> from_version,
                                                   std::optional<std::string> to_version,
                                                   std::optional<std::string> device_type) {
    auto locking = grip_update_lock().lock();
    auto guard = co_await std::move(locking);
    record_firmware_update("firmware_update_started", "vaverode", device_type, from_version, to_version, std::nullopt);
    auto updating = update_vaverode_firmware_inner(app, std::move(bin));
    GripDone done = co_await std::move(updating);
    if (done)
        record_firmware_update("firmware_update_completed", "vaverode", device_type, from_version, to_version,
                               std::nullopt);
    else
        record_firmware_update("firmware_update_failed", "vaverode", device_type, from_version, to_version,
                               std::string(flash_error::firmware_error_class(done.error())));
    co_return done;
}

void register_grip_firmware_commands(framework::Commands& commands, framework::AppHandle& app) {
    commands.add_sync("check_vaverode_direct_usb", [](const framework::Args&, const framework::Invocation&) -> framework::Answer {
        return device_manager::ordered_json(usb_filter::check_vaverode_direct_usb());
    });
    commands.add_async("update_vaverode_firmware",
                       [&app](framework::Args a, framework::Invocation) -> framework::Task<framework::Answer> {
                           auto bin = a.get<std::string>("bin");
                           auto from = a.optional<std::string>("fromVersion");
                           auto to = a.optional<std::string>("toVersion");
                           auto type = a.optional<std::string>("deviceType");
                           if (!bin) co_return framework::Answer::failure(bin.error());
                           if (!from) co_return framework::Answer::failure(from.error());
                           if (!to) co_return framework::Answer::failure(to.error());
                           if (!type) co_return framework::Answer::failure(type.error());
                           auto updating = update_vaverode_firmware(app, std::move(*bin), std::move(*from), std::move(*to),
                                                                    std::move(*type));
                           auto done = co_await std::move(updating);
                           if (!done) co_return framework::Answer::failure(done.error());
                           co_return device_manager::ordered_json(nullptr);
                       });
}

}  // namespace device_manager::firmware::firmware_management
