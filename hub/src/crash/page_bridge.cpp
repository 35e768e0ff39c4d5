#include "crash/page_bridge.hpp"

#include "crash/start.hpp"

namespace device_manager::crash {

namespace {

using framework::Answer;
using framework::Json;

std::string text(const Json& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const std::string& page_script() {
    static const std::string script = R"JS((function () {
  const hub = window.__KORVA__;
  if (!hub || window.__KORVA_CRASH__) return;
  Object.defineProperty(window, "__KORVA_CRASH__", { value: true });
  const report = (kind, message, stack, where) =>
    Promise.resolve(hub.call("crash.envelope", {
      kind, message: String(message), stack: stack ? String(stack) : "", where: where || "" })).catch(() => {});
  window.addEventListener("error", (e) =>
    report("error", e.message, e.error && e.error.stack,
           e.filename ? e.filename + ":" + e.lineno + ":" + e.colno : ""));
  window.addEventListener("unhandledrejection", (e) => {
    const r = e.reason;
    report("unhandledrejection", r && r.message !== undefined ? r.message : r, r && r.stack, "");
  });
})();)JS";
    return script;
}

void register_page_bridge(framework::Application& app) {
    app.add_facility("crash.breadcrumb", [](const Json& args, const std::string& label) -> Answer {
        const auto message = text(args, "message");
        if (message.empty()) return Answer::failure("crash.breadcrumb needs a message");
        Breadcrumb crumb;
        crumb.category = text(args, "category");
        if (crumb.category.empty()) crumb.category = "page:" + label;
        crumb.message = message;
        if (const auto level = breadcrumb_from_json(Json{{"level", text(args, "level")}})) crumb.level = level->level;
        if (const auto d = args.find("data"); d != args.end()) crumb.data = *d;
        add_breadcrumb(std::move(crumb));
        return Json();
    });
    app.add_facility("crash.envelope", [](const Json& args, const std::string& label) -> Answer {
        auto* client = current_client();
        if (!client) return Json(false);
        std::string message = "page error in window " + label + ": " + text(args, "message");
        if (const auto where = text(args, "where"); !where.empty()) message += " (" + where + ")";
        if (const auto stack = text(args, "stack"); !stack.empty()) message += "\n" + stack;
        return Json(client->capture(make_report("error", "page", std::move(message))));
    });
}

}  // namespace device_manager::crash
