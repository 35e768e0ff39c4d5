#include "service/notifications.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include <gio/gio.h>

#include "framework/log.hpp"
#include "service/service_device.hpp"
#include "service/service_events.hpp"
#include "util/store.hpp"

namespace device_manager::service::service_events {

namespace {

// A notification service that never answers frees its thread after this.
constexpr int notify_timeout_ms = 10'000;

std::string valid_utf8(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

// The service's answer, or its error text.
std::optional<std::string> notify(const std::string& title, const std::string& body) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string why = error ? error->message : "no session bus";
        g_clear_error(&error);
        return why;
    }
    const auto summary = valid_utf8(title), text = valid_utf8(body);
    // The desktop names the sender with it; the program sets it at its start.
    const gchar* application = g_get_application_name();
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", application ? application : "", 0u, "", summary.c_str(), text.c_str(), nullptr,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, notify_timeout_ms, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::string why = error ? error->message : "no answer";
        g_clear_error(&error);
        return why;
    }
    g_variant_unref(reply);
    return std::nullopt;
}

void failed(std::string_view why) {
    framework::log_write(framework::LogLevel::Error, log_target, "Failed to show notification: " + std::string(why));
}

}  // namespace

NotificationTexts NotificationTexts::fetch(framework::AppHandle& app) {
    NotificationTexts t;
    for (const auto key : keys) t.text.emplace(std::string(key), ServiceEventsSocket::translate(app, key));
    t.translations = util::store::settings_value_or_default(app, "translations", nullptr);
    return t;
}

const std::string& NotificationTexts::operator[](std::string_view key) const {
    static const std::string none;
    const auto it = text.find(key);
    return it == text.end() ? none : it->second;
}

void DeviceNames::learn(const service_json::UnifiedDeviceList& list) {
    const auto listed = service_device::device_extras(list);
    for (const auto* devices : {&listed.devices, &listed.grips})
        for (const auto& d : *devices) _names.insert_or_assign(d.id, d.name);
}

std::string DeviceNames::operator()(const std::string& id) const {
    const auto it = _names.find(id);
    return it == _names.end() ? id : it->second;
}

void spawn_notification(std::string title, std::string body) {
    try {
        std::thread([title = std::move(title), body = std::move(body)] {
            if (const auto why = notify(title, body)) failed(*why);
        }).detach();
    } catch (const std::system_error& e) {
        failed(e.what());
    }
}

}  // namespace device_manager::service::service_events
