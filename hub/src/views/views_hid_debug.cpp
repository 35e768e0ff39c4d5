#include "views/views_hid_debug.hpp"

#include "hid/manager/controller_frame.hpp"

namespace device_manager::views::views_hid_debug {

using framework::Answer;
using Json = device_manager::ordered_json;

Json to_json(const MonitorBoundsInfo& m) {
    return Json{{"name", m.name ? Json(*m.name) : Json()}, {"x", m.x},         {"y", m.y},
                {"width", m.width},                        {"height", m.height}, {"scale_factor", m.scale_factor},
                {"is_primary", m.is_primary}};
}

// The snapshot's own text read back, so that the page gets its floats in
// their shortest 32-bit form.
Json to_json(const HidDebugSnapshot& s) { return Json::parse(hid::manager::to_text(s)); }

Expected<framework::WindowConfig> hid_debug_window_config() {
    return framework::window_config_from_json(Json{
        {"label", label},
        {"url", "windows/hid-debug/index.html"},
        {"title", "Korva Hub - pointing device"},
        {"visible", false},
        {"width", 800},
        {"height", 600},
        {"minWidth", 400},
        {"minHeight", 320},
        {"center", true},
        {"transparent", true},
        {"titleBarStyle", "Transparent"},
        {"scrollBarStyle", "fluentOverlay"},
        {"windowEffects", {{"effects", {"mica", "acrylic", "blur"}}}},
    });
}

std::vector<MonitorBoundsInfo> monitor_bounds(const std::vector<framework::MonitorInfo>& monitors) {
    std::optional<std::string> primary;
    for (const auto& m : monitors)
        if (m.is_primary) {
            primary = m.name;
            break;
        }
    // Single precision, as the page's layout maths expects.
    const auto logical = [](int v, double s) { return double(float(v) / float(s)); };
    std::vector<MonitorBoundsInfo> out;
    out.reserve(monitors.size());
    for (const auto& m : monitors)
        out.push_back({m.name, logical(m.x, m.scale_factor), logical(m.y, m.scale_factor),
                       logical(m.width, m.scale_factor), logical(m.height, m.scale_factor), m.scale_factor,
                       m.name && primary && *m.name == *primary});
    return out;
}

Expected<std::vector<MonitorBoundsInfo>> get_monitor_bounds_info(framework::AppHandle& app) {
    return monitor_bounds(app.monitors());
}

void emit_closed(framework::AppHandle& app) { app.emit("hid-debug-window-closed", nullptr); }

Answer get_hid_debug_state(const std::optional<HidDebugSnapshot>& published) {
    return published ? to_json(*published) : Json();
}

Answer get_monitor_bounds_info_command(framework::AppHandle& app) {
    const auto all = get_monitor_bounds_info(app);
    if (!all) return Answer::failure(all.error());
    Json out = Json::array();
    for (const auto& m : *all) out.push_back(to_json(m));
    return out;
}

Answer open_or_raise(framework::AppHandle& app, std::string_view label,
                     const std::function<Expected<framework::WindowConfig>()>& config) {
    if (!app.has_window(label)) {
        const auto c = config();
        if (!c) return Answer::failure(c.error());
        const auto built = app.create_window(*c);
        if (!built && !app.has_window(label)) return Answer::failure(built.error());
    }
    if (const auto shown = app.show(label); !shown) return Answer::failure(shown.error());
    if (const auto focused = app.focus(label); !focused) return Answer::failure(focused.error());
    return Json();
}

framework::Task<Answer> open_hid_debug_window(framework::AppHandle& app) {
    co_return open_or_raise(app, label, hid_debug_window_config);
}

framework::Task<Answer> close_hid_debug_window(framework::AppHandle& app) {
    if (app.has_window(label))
        if (const auto closed = app.close(label); !closed) co_return Answer::failure(closed.error());
    co_return Json();
}

}  // namespace device_manager::views::views_hid_debug
