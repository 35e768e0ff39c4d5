#pragma once

// The desktop's notifications of device events: the texts a connection reads
// for them, the names they give devices, and the showing of one.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "framework/ordered_json.hpp"

#include "framework/app_handle.hpp"
#include "service/service_json.hpp"

namespace device_manager::service::service_events {

// The texts of one connection's notifications, read once when it is up.
struct NotificationTexts {
    static constexpr std::string_view keys[] = {
        "newDevice",        "deviceDisconnected", "goodbye",        "batteryLow",          "batteryCritical",
        "pleaseCharge",     "genericError",       "calibrationFailed", "penNotAttached",   "penNotConnected",
        "penAsleep",        "firmwareUpdateAvailable", "firmwareUpdateBody", "hidAutoStopped", "hidAutoStoppedBody",
        "hidStarted",       "hidStartedBody",     "gripRepaired",   "gripRepairedBody"};
    std::map<std::string, std::string, std::less<>> text;
    device_manager::ordered_json translations;  // the whole setting as read

    static NotificationTexts fetch(framework::AppHandle& app);
    const std::string& operator[](std::string_view key) const;
};

// The names the main page's device list gives, learnt from every list the
// events client reads, so that a device that has gone is named as it was.
class DeviceNames {
public:
    void learn(const service_json::UnifiedDeviceList& list);
    // Its name, or its id when no list named it.
    std::string operator()(const std::string& id) const;

private:
    std::map<std::string, std::string, std::less<>> _names;
};

// Returns at once; a thread of its own shows the notification (summary and
// body only) and logs when that fails.
void spawn_notification(std::string title, std::string body);

}  // namespace device_manager::service::service_events
