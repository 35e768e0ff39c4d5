#include "framework/window_config.hpp"

namespace device_manager::framework {

namespace {

template <class T>
bool take(const device_manager::ordered_json& o, const char* key, T& out, std::string& error) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    try {
        out = it->get<T>();
        return true;
    } catch (const device_manager::ordered_json::exception&) {
        error = std::string("invalid value for `") + key + "`";
        return false;
    }
}

}  // namespace

Expected<WindowConfig> window_config_from_json(const device_manager::ordered_json& v) {
    using R = Expected<WindowConfig>;
    if (!v.is_object()) return R::failure("a window configuration must be an object");
    WindowConfig c;
    std::string e;
    std::string title;
    double mw = 0, mh = 0;
    const bool ok = take(v, "label", c.label, e) && take(v, "url", c.url, e) && take(v, "title", title, e) &&
                    take(v, "width", c.width, e) && take(v, "height", c.height, e) && take(v, "minWidth", mw, e) &&
                    take(v, "minHeight", mh, e) && take(v, "create", c.create, e) &&
                    take(v, "visible", c.visible, e) && take(v, "resizable", c.resizable, e) &&
                    take(v, "maximizable", c.maximizable, e) && take(v, "minimizable", c.minimizable, e) &&
                    take(v, "closable", c.closable, e) && take(v, "decorations", c.decorations, e) &&
                    take(v, "transparent", c.transparent, e) && take(v, "alwaysOnTop", c.always_on_top, e) &&
                    take(v, "skipTaskbar", c.skip_taskbar, e) && take(v, "shadow", c.shadow, e) &&
                    take(v, "dragDropEnabled", c.drag_drop_enabled, e) && take(v, "center", c.center, e) &&
                    take(v, "focus", c.focus, e) && take(v, "fullscreen", c.fullscreen, e) &&
                    take(v, "maximized", c.maximized, e) && take(v, "titleBarStyle", c.title_bar_style, e) &&
                    take(v, "hiddenTitle", c.hidden_title, e) && take(v, "scrollBarStyle", c.scroll_bar_style, e);
    if (!ok) return R::failure(e);
    if (c.label.empty()) return R::failure("missing field `label`");
    if (v.contains("title")) c.title = title;
    if (v.contains("minWidth")) c.min_width = mw;
    if (v.contains("minHeight")) c.min_height = mh;
    if (const auto it = v.find("windowEffects"); it != v.end() && it->is_object()) {
        if (!take(*it, "effects", c.effects, e)) return R::failure(e);
    }
    return c;
}

}  // namespace device_manager::framework
