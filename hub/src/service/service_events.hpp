#pragma once

// Desktop notifications of device events: their translated texts, showing
// one on the desktop's notification service, and the version comparison of
// the firmware check.

#include <map>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"

namespace device_manager::service::service_events {

class ServiceEventsSocket {
public:
    // The text of "translations"[key] in "settings.json", filled from
    // `placeholders`; the key itself when there is none (a warning is logged).
    static std::string translate(framework::AppHandle& app, std::string_view key,
                                 const std::map<std::string, std::string>* placeholders = nullptr);
};

// Returns at once; a thread of its own shows the notification (summary and
// body only) and logs when that fails.
void spawn_notification(std::string title, std::string body);

// True when version text a is older than b.
bool semver_less_than(std::string_view a, std::string_view b);

}  // namespace device_manager::service::service_events
