#include "firmware/firmware_management/events.hpp"

#include "crash/breadcrumbs.hpp"
#include "framework/log.hpp"
#include "telemetry/mod.hpp"

namespace device_manager::firmware::firmware_management {

namespace {
constexpr std::string_view torvik_target = "firmware::torvik";

device_manager::ordered_json or_null(const std::optional<std::string>& text) {
    return text ? device_manager::ordered_json(*text) : device_manager::ordered_json(nullptr);
}

// Reporting never fails an update a second time.
template <class F>
void quietly(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}
}  // namespace

device_manager::ordered_json to_json(const Payload& payload) {
    return {{"message", payload.message}, {"progress", payload.progress}};
}

void emit_progress(framework::AppHandle& app, const Payload& payload) {
    quietly([&] { app.emit("update_progress", to_json(payload)); });
}

void emit_firmware_step(framework::AppHandle& app, std::string_view step, std::string_view status,
                        std::optional<std::string_view> code) {
    quietly([&] {
        // Keys alphabetical, the order this event has always had.
        auto body = device_manager::ordered_json::object();
        if (code) body["code"] = *code;
        body["status"] = status;
        body["step"] = step;
        app.emit("firmware_step", body);
    });
    quietly([&] {
        if (framework::log_enabled(framework::LogLevel::Info, torvik_target)) {
            std::string line = "step=" + std::string(step) + " status=" + std::string(status);
            if (code) line += " code=" + std::string(*code);
            framework::log_write(framework::LogLevel::Info, torvik_target, line);
        }
    });
    quietly([&] {
        std::string message = std::string(step) + ":" + std::string(status);
        if (code) message.append(":").append(*code);
        crash::Breadcrumb crumb;
        crumb.category = "firmware";
        crumb.message = std::move(message);
        crash::add_breadcrumb(std::move(crumb));
    });
}

void record_firmware_update(std::string_view event, std::string_view device_family,
                            const std::optional<std::string>& device_type, const std::optional<std::string>& from_version,
                            const std::optional<std::string>& to_version, const std::optional<std::string>& error_class) {
    quietly([&] {
        device_manager::ordered_json properties = {{"device_family", device_family},
                                     {"device_type", or_null(device_type)},
                                     {"from_version", or_null(from_version)},
                                     {"to_version", or_null(to_version)},
                                     {"error_class", or_null(error_class)}};
        (void)telemetry::record(event, std::move(properties));
    });
}

}  // namespace device_manager::firmware::firmware_management
