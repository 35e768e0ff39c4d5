#include "firmware/firmware_management/update.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include <sys/stat.h>

#include "firmware/archive.hpp"
#include "firmware/download.hpp"
#include "firmware/firmware_management/events.hpp"
#include "firmware/firmware_management/loader_runner.hpp"
#include "firmware/firmware_management/retry_contexts.hpp"
#include "firmware/firmware_management/serial_hand_back.hpp"
#include "firmware/firmware_management/temp_paths.hpp"
#include "firmware/firmware_management/update_lock.hpp"
#include "framework/async.hpp"
#include "framework/log.hpp"
#include "service/service_device.hpp"
#include "telemetry/collector.hpp"
#include "util/store.hpp"

namespace device_manager::firmware::firmware_management {

namespace fs = std::filesystem;
namespace errors = flash_error::errors;
using flash_error::FirmwareFailure;
using flash_error::FlashStage;
using flash_error::Recovery;
using framework::LogLevel;

namespace {

constexpr std::string_view update_target = "firmware::torvik";

void update_log(LogLevel level, const std::string& message) { framework::log_write(level, update_target, message); }
void device_log(LogLevel level, const std::string& message) {
    framework::log_write(level, service::service_device::log_target, message);
}

FirmwareFailure update_failure(FlashStage stage, flash_error::FirmwareError error) {
    return FirmwareFailure{stage, std::move(error), Recovery::NotNeeded};
}

bool valid_utf8(std::string_view text) { return flash_error::utf8_lossy(text) == text; }

// The archive written into the private directory and unpacked beside it.
Expected<fs::path> unpack(const PrivateTempDir& temp, std::string body) {
    using R = Expected<fs::path>;
    const auto archive_name = "firmware_" + telemetry::uuid_v4() + ".zip";
    const auto archive_path = temp.write_file(
        archive_name, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!archive_path) return R::failure(archive_path.error());
    body.clear();
    body.shrink_to_fit();
    // Removed first when the run ends, then the archive.
    const TempPathCleanup archive_guard(*archive_path);
    const auto extract_dir = temp.path() / ("firmware_" + telemetry::uuid_v4() + "_extracted");
    if (::mkdir(extract_dir.c_str(), 0700) != 0)
        return R::failure("cannot create the extraction directory: " + std::string(std::strerror(errno)));
    auto unpacked = archive::unpack_zip(*archive_path, extract_dir);
    if (!unpacked) return R::failure(unpacked.error());
    return extract_dir;
}

// The first entry of the directory's top level named "*.hex" (lower case).
Expected<std::optional<fs::path>> find_hex(const fs::path& dir) {
    using R = Expected<std::optional<fs::path>>;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return R::failure("cannot list " + dir.string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return R::failure("cannot list " + dir.string() + ": " + ec.message());
        if (it->path().extension() == ".hex") return std::optional<fs::path>(it->path());
    }
    return std::optional<fs::path>();
}

// The answer to a Yes/No question, awaited without holding a thread.
framework::Task<bool> ask_yes_no(framework::AppHandle& app, std::string title, std::string text) {
    struct Answered {
        framework::OneShot shot;
        std::atomic<bool> yes{false};
    };
    auto answered = std::make_shared<Answered>();
    app.ask_yes_no(title, text, [answered](bool yes) {
        answered->yes = yes;
        answered->shot.fire();
    });
    auto waiting = answered->shot.wait();
    co_await std::move(waiting);
    co_return answered->yes.load();
}

// The arm of this id in the service's list: first match, exact.
framework::Task<Expected<std::optional<service_json::TorvikDevice>>> find_arm(std::string device_id) {
    using R = Expected<std::optional<service_json::TorvikDevice>>;
    auto listing = service::service_device::get_device_list();
    auto list = co_await std::move(listing);
    if (!list) co_return R::failure(list.error());
    for (auto& arm : list->arms)
        if (arm.device_id == device_id) co_return std::optional<service_json::TorvikDevice>(std::move(arm));
    co_return std::optional<service_json::TorvikDevice>();
}

// The run from the downloaded archive on.
framework::Task<FlashOutcome> update_from_archive(framework::AppHandle& app, std::string device_id,
                                                  std::shared_ptr<PrivateTempDir> temp, std::string body);

}  // namespace

framework::Task<FlashOutcome> update_device_firmware_inner(framework::AppHandle& app, std::string device_id,
                                                           std::string firmware_version) {
    update_log(LogLevel::Info, "Updating firmware for device " + device_id + ", version " + firmware_version);
    emit_progress(app, Payload{"module.firmware.downloadingFirmware", 0});
    emit_firmware_step(app, "download", "active");

    const auto url = download::firmware_url(firmware_version);
    auto fetching = download::fetch_archive(url);
    auto fetched = co_await std::move(fetching);
    if (const auto* f = std::get_if<download::Failure>(&fetched)) {
        emit_firmware_step(app, "download", "failed", "download");
        co_return update_failure(FlashStage::Download, errors::Download{url, f->status, f->detail});
    }
    auto body = std::move(std::get<download::Reply>(fetched).body);
    emit_firmware_step(app, "download", "done");
    emit_progress(app, Payload{"module.firmware.extracting", 5});
    emit_firmware_step(app, "verify", "active");

    // Everything of the run on disk lives in here, and is gone before the
    // run answers.
    auto created = PrivateTempDir::create();
    if (!created) {
        emit_firmware_step(app, "verify", "failed", "extract");
        co_return update_failure(FlashStage::Verify, errors::Extract{created.error()});
    }
    auto temp = std::make_shared<PrivateTempDir>(std::move(*created));
    std::optional<FlashOutcome> outcome;
    {
        auto running = update_from_archive(app, std::move(device_id), temp, std::move(body));
        outcome = co_await std::move(running);
    }
    temp.reset();
    co_return std::move(*outcome);
}

namespace {

framework::Task<FlashOutcome> update_from_archive(framework::AppHandle& app, std::string device_id,
                                                  std::shared_ptr<PrivateTempDir> temp, std::string body) {
    const auto verify_failure = [&](flash_error::FirmwareError error, const char* code) {
        emit_firmware_step(app, "verify", "failed", code);
        return update_failure(FlashStage::Verify, std::move(error));
    };
    struct Unpacked {
        Expected<fs::path> dir = Expected<fs::path>::failure("");
        Expected<std::optional<fs::path>> hex = Expected<std::optional<fs::path>>::failure("");
    };
    auto unpacking = framework::off_workers([temp, body = std::move(body)]() mutable {
        Unpacked out;
        out.dir = unpack(*temp, std::move(body));
        if (out.dir) out.hex = find_hex(*out.dir);
        return out;
    });
    auto unpacked = co_await std::move(unpacking);
    if (!unpacked.dir) co_return verify_failure(errors::Extract{unpacked.dir.error()}, "extract");
    if (!unpacked.hex) co_return verify_failure(errors::Extract{unpacked.hex.error()}, "extract");
    if (!*unpacked.hex) co_return verify_failure(errors::HexMissing{}, "hex_missing");

    const std::string hex_path = (*unpacked.hex)->string();
    const std::string path_text = flash_error::utf8_lossy(hex_path);
    if (!valid_utf8(hex_path))
        co_return update_failure(FlashStage::Verify, errors::HexOpen{path_text, "firmware path is not valid UTF-8"});

    auto checking = framework::off_workers([hex_path]() -> Expected<HexCheck> {
        try {
            return verify_hex(hex_path);
        } catch (const std::exception& e) {
            return Expected<HexCheck>::failure(e.what());
        }
    });
    const auto check = co_await std::move(checking);
    if (!check) co_return verify_failure(errors::HexOpen{path_text, check.error()}, "hex_open");
    if (check->result_code == -1) co_return verify_failure(errors::HexOpen{path_text, check->detail}, "hex_open");
    if (check->result_code <= 0) co_return verify_failure(errors::HexParse{path_text, check->detail}, "hex_parse");
    update_log(LogLevel::Info, "step=verify status=done bytes=" + std::to_string(check->result_code) +
                            " block_size=" + std::to_string(check->block_size) +
                            " blocks=" + std::to_string(check->expected_blocks) + " path=" + path_text);
    emit_firmware_step(app, "verify", "done");

    auto& contexts = retry_contexts();
    const auto context = contexts.lookup(device_id);

    std::optional<std::string> port;
    {
        auto finding = find_arm(device_id);
        const auto arm = co_await std::move(finding);
        if (arm && *arm && (*arm)->config && (*arm)->config->port) port = *(*arm)->config->port;
    }

    bool resuming = false, write_attempted = false, upgrade_6_to_7 = false;
    if (port) {
        contexts.remove(device_id);
    } else if (context) {
        port = context->port;
        resuming = true;
        write_attempted = context->write_attempted;
        upgrade_6_to_7 = context->upgrade_6_to_7;
    } else {
        emit_firmware_step(app, "bootloader", "failed", "com_port");
        co_return update_failure(FlashStage::Bootloader, errors::ComPort{"", "Device COM port is unavailable"});
    }

    if (!resuming) {
        device_log(LogLevel::Debug, "Getting firmware major version for device " + device_id);
        auto finding = find_arm(device_id);
        const auto arm = co_await std::move(finding);
        std::optional<std::string> reason;
        if (!arm) {
            device_log(LogLevel::Error, "Failed to get device list: " + arm.error());
            reason = arm.error();
        } else if (!*arm) {
            device_log(LogLevel::Warn, "Device " + device_id + " not found");
            reason = "Device not found";
        } else if (!(*arm)->config || !(*arm)->config->device_info) {
            device_log(LogLevel::Warn, "Missing config or device info for device " + device_id);
            reason = "Missing config or device info";
        }
        if (reason) {
            emit_firmware_step(app, "stop_service", "failed", "service_control");
            co_return update_failure(FlashStage::Bootloader, errors::ServiceControl{*reason});
        }
        upgrade_6_to_7 = (*arm)->config->device_info->major_version <= 6;
        if (upgrade_6_to_7) {
            // Without the intermediate image the two-stage path cannot run:
            // refused before the user is asked anything.
            if (!has_prep_image()) {
                emit_firmware_step(app, "flash", "failed", "loader");
                co_return FirmwareFailure{FlashStage::Flash, errors::Loader{-1, no_prep_image_text}, Recovery::NotNeeded};
            }
            auto asking = ask_yes_no(
                app, util::store::backend_translation(app, "firmware.disclaimerTitle", disclaimer_title_fallback),
                util::store::backend_translation(app, "firmware.disclaimer", disclaimer_fallback));
            if (!co_await std::move(asking)) co_return update_failure(FlashStage::Download, errors::Cancelled{});
        }
    }

    emit_progress(app, Payload{"module.firmware.stoppingService", 10});
    update_log(LogLevel::Info, "Starting firmware update on COM port " + *port);
    emit_firmware_step(app, "stop_service", "active");
    auto stopping = take_serial_ports();
    auto held = co_await std::move(stopping);
    if (!held) {
        emit_firmware_step(app, "stop_service", "failed", "service_control");
        co_return update_failure(FlashStage::StopService, errors::ServiceControl{held.error()});
    }
    emit_firmware_step(app, "stop_service", "done");

    auto flashing = flash_device(app, device_id, *port, hex_path, check->expected_blocks, upgrade_6_to_7, resuming,
                                 write_attempted);
    auto outcome = co_await std::move(flashing);
    auto giving_back = held->give_back();
    co_await std::move(giving_back);
    if (std::holds_alternative<std::string>(outcome)) contexts.remove(device_id);
    co_return outcome;
}

}  // namespace

framework::Task<framework::Answer> update_device_firmware(framework::AppHandle& app, UpdateRequest r) {
    std::optional<FlashOutcome> outcome;
    {
        auto locking = update_lock().lock();
        auto guard = co_await std::move(locking);
        record_firmware_update("firmware_update_started", "torvik", r.device_type, r.from_version, r.to_version,
                               std::nullopt);
        auto running = update_device_firmware_inner(app, r.device_id, r.firmware_version);
        outcome = co_await std::move(running);
        if (std::holds_alternative<std::string>(*outcome)) {
            record_firmware_update("firmware_update_completed", "torvik", r.device_type, r.from_version, r.to_version,
                                   std::nullopt);
        } else {
            const auto& failure = std::get<FirmwareFailure>(*outcome);
            record_firmware_update("firmware_update_failed", "torvik", r.device_type, r.from_version, r.to_version,
                                   std::string(flash_error::failure_class(failure.error)));
        }
    }
    if (const auto* text = std::get_if<std::string>(&*outcome)) co_return framework::Json(*text);
    co_return framework::json_rejection(flash_error::to_json(std::get<FirmwareFailure>(*outcome)));
}

void register_update_command(framework::Commands& commands, framework::AppHandle& app) {
    commands.add_async("update_device_firmware",
                       [&app](framework::Args a, framework::Invocation) -> framework::Task<framework::Answer> {
                           using framework::Answer;
                           UpdateRequest r;
                           auto id = a.get<std::string>("deviceId");
                           if (!id) co_return Answer::failure(id.error());
                           auto version = a.get<std::string>("firmwareVersion");
                           if (!version) co_return Answer::failure(version.error());
                           auto from = a.optional<std::string>("fromVersion");
                           if (!from) co_return Answer::failure(from.error());
                           auto to = a.optional<std::string>("toVersion");
                           if (!to) co_return Answer::failure(to.error());
                           auto type = a.optional<std::string>("deviceType");
                           if (!type) co_return Answer::failure(type.error());
                           auto running = update_device_firmware(
                               app, UpdateRequest{std::move(*id), std::move(*version), std::move(*from),
                                                  std::move(*to), std::move(*type)});
                           co_return co_await std::move(running);
                       });
}

}  // namespace device_manager::firmware::firmware_management
