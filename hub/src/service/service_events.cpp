#include "service/service_events.hpp"

#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include <gio/gio.h>

#include "framework/log.hpp"
#include "util/store.hpp"
#include "util/strings.hpp"

namespace device_manager::service::service_events {

namespace {

constexpr std::string_view target = "device_manager::service::service_events";
// A notification service that never answers frees its thread after this.
constexpr int notify_timeout_ms = 10'000;

void warn(std::string_view message) { framework::log_write(framework::LogLevel::Warn, target, message); }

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
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", "", 0u, "", summary.c_str(), text.c_str(), nullptr, &hints, -1),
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
    framework::log_write(framework::LogLevel::Error, target, "Failed to show notification: " + std::string(why));
}

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::optional<std::string_view> pre;
};

std::uint64_t piece_number(std::string_view piece) {
    std::uint64_t v = 0;
    if (piece.empty()) return 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

Version parse(std::string_view text) {
    text = text.substr(0, text.find('+'));
    Version v;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = text.substr(dash + 1);
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (auto* part : parts) {
        const auto dot = text.find('.');
        *part = piece_number(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text = text.substr(dot + 1);
    }
    return v;
}

}  // namespace

std::string ServiceEventsSocket::translate(framework::AppHandle& app, std::string_view key,
                                           const std::map<std::string, std::string>* placeholders) {
    const auto all = util::store::settings_value_or_default(app, "translations", nullptr);
    if (!all.is_object()) {
        warn("Translations not found in settings");
        return std::string(key);
    }
    const auto it = all.find(key);
    if (it == all.end()) {
        warn("Translation not found for key: " + std::string(key));
        return std::string(key);
    }
    std::string text = it->is_string() ? it->get<std::string>() : std::string();
    return placeholders ? util::strings::interpolate(std::move(text), *placeholders) : text;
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

bool semver_less_than(std::string_view a, std::string_view b) {
    const auto x = parse(a), y = parse(b);
    const auto cx = std::tie(x.major, x.minor, x.patch), cy = std::tie(y.major, y.minor, y.patch);
    if (cx != cy) return cx < cy;
    if (!x.pre) return false;
    if (!y.pre) return true;
    return *x.pre < *y.pre;
}

}  // namespace device_manager::service::service_events
