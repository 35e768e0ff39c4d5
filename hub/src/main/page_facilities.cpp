#include "main/page_facilities.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <gio/gio.h>

#include "service/service_events.hpp"

namespace device_manager::shell {

namespace {

using framework::Answer;
using framework::Json;

// A text member, or none when absent or not a text.
std::optional<std::string> text(const Json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

framework::Done open_with_desktop(const std::string& address) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return std::monostate{};
    std::string why = error ? error->message : "no handler";
    g_clear_error(&error);
    return framework::Done::failure(why);
}

// One notification of the page's: a title, and a body that may be left out.
Answer notify_one(const Json& n, const std::function<void(std::string, std::string)>& notify, const std::string& op) {
    if (!n.is_object()) return Answer::failure(op + " needs an object with a title");
    const auto title = text(n, "title");
    if (!title || title->empty()) return Answer::failure(op + " needs a title");
    const auto body = n.find("body");
    if (body != n.end() && !body->is_null() && !body->is_string()) return Answer::failure(op + ": body must be a text");
    notify(*title, body != n.end() && body->is_string() ? body->get<std::string>() : std::string());
    return Json();
}

}  // namespace

std::string refuse_address(const std::string& address) {
    const auto colon = address.find(':');
    std::string scheme = address.substr(0, colon == std::string::npos ? 0 : colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool web = scheme == "http" || scheme == "https";
    if (!web && scheme != "mailto")
        return "shell.open opens only http, https and mailto addresses, not '" + address + "'";
    // Whatever the handler would read past a blank or a control character is
    // not part of the address the page named.
    const bool plain = std::all_of(address.begin(), address.end(), [](unsigned char c) { return c > 0x20 && c != 0x7f; });
    if (!plain || !g_uri_is_valid(address.c_str(), G_URI_FLAGS_NONE, nullptr) ||
        (web && address.compare(colon, 3, "://") != 0) || address.size() == colon + (web ? 3 : 1))
        return "shell.open: '" + address + "' is not a valid address";
    return {};
}

std::vector<std::pair<std::string, PageFacility>> page_facilities(PageFacilityHooks hooks) {
    auto notify = hooks.notify ? std::move(hooks.notify) : [](std::string title, std::string body) {
        service::service_events::spawn_notification(std::move(title), std::move(body));
    };
    auto open = hooks.open_address ? std::move(hooks.open_address) : open_with_desktop;
    std::vector<std::pair<std::string, PageFacility>> out;

    for (const char* op : {"notification.notify", "notification.show"})
        out.emplace_back(op, [notify, op = std::string(op)](const Json& args, const std::string&) {
            return notify_one(args, notify, op);
        });
    out.emplace_back("notification.batch", [notify](const Json& args, const std::string&) -> Answer {
        const auto list = args.find("notifications");
        if (list == args.end() || !list->is_array())
            return Answer::failure("notification.batch needs a list of notifications");
        // All are checked before the first is shown: a bad entry shows none.
        for (const auto& n : *list)
            if (!n.is_object() || !text(n, "title") || text(n, "title")->empty())
                return Answer::failure("notification.batch: every notification needs a title");
        for (const auto& n : *list)
            if (auto r = notify_one(n, notify, "notification.batch"); !r) return r;
        return Json();
    });
    // Nothing on this desktop asks the user before an application notifies.
    out.emplace_back("notification.is_permission_granted", [](const Json&, const std::string&) { return Answer(Json(true)); });
    for (const char* op : {"notification.permission_state", "notification.request_permission", "notification.check_permissions"})
        out.emplace_back(op, [](const Json&, const std::string&) { return Answer(Json("granted")); });

    out.emplace_back("shell.open", [open](const Json& args, const std::string&) -> Answer {
        if (const auto with = args.find("with"); with != args.end() && !with->is_null())
            return Answer::failure("shell.open runs no program: addresses go to the desktop's default handler");
        const auto address = text(args, "path");
        if (!address) return Answer::failure("shell.open needs the address to open as \"path\"");
        if (auto why = refuse_address(*address); !why.empty()) return Answer::failure(std::move(why));
        if (auto r = open(*address); !r) return Answer::failure("shell.open: " + r.error());
        return Json();
    });

    // These privacy gates are another desktop's: here nothing withholds them.
    for (const char* what : {"accessibility", "camera", "full_disk_access", "input_monitoring", "microphone", "screen_recording"}) {
        out.emplace_back(std::string("permissions.check_") + what, [](const Json&, const std::string&) { return Answer(Json(true)); });
        out.emplace_back(std::string("permissions.request_") + what, [](const Json&, const std::string&) { return Answer(Json(true)); });
    }
    return out;
}

}  // namespace device_manager::shell
