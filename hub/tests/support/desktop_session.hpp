#pragma once
// A desktop on a private X server, of either kind a user may have: Xvfb with
// openbox, and with xcompmgr compositing or without. Under every window lies
// a backdrop of one plain colour that no page of the hub paints, so that
// whatever of it shows through a window is seen. The screen is read back as
// the user sees it, as xwd takes a screenshot of it, and a window's own
// pixels with their alpha.
//
//     hub_test::DesktopSession desktop(hub_test::Compositing::xcompmgr);
//     if (desktop.missing()) GTEST_SKIP() << desktop.reason();
//     ASSERT_TRUE(desktop.ok()) << desktop.reason();
//     ... start the program (DISPLAY names this display) ...
//     const auto shown = desktop.screen(*desktop.frame(window));
//     EXPECT_EQ(shown.share(hub_test::DesktopSession::backdrop), 0.0);

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "support/window_manager.hpp"
#include "support/xvfb.hpp"

namespace hub_test {

enum class Compositing { none, xcompmgr };

inline const char* name_of(Compositing c) { return c == Compositing::none ? "WithoutACompositor" : "WithXcompmgr"; }

// Pixels as 0xAARRGGBB, row by row; opaque where the drawable has no alpha.
struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;

    std::uint32_t at(int x, int y) const { return argb[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
    // The share of pixels whose colour lies within `tolerance` of `rgb` in each channel.
    double share(std::uint32_t rgb, int tolerance = 4) const {
        if (argb.empty()) return 0;
        std::size_t n = 0;
        for (const auto p : argb) n += near(p, rgb, tolerance);
        return double(n) / double(argb.size());
    }
    // The share of pixels that differ from `other`'s at the same place.
    double differs_from(const Pixels& other, int tolerance = 8) const {
        if (argb.size() != other.argb.size() || argb.empty()) return 1;
        std::size_t n = 0;
        for (std::size_t i = 0; i < argb.size(); ++i) n += !near(argb[i], other.argb[i], tolerance);
        return double(n) / double(argb.size());
    }
    static bool near(std::uint32_t p, std::uint32_t rgb, int tolerance) {
        for (int shift : {16, 8, 0})
            if (std::abs(int((p >> shift) & 0xff) - int((rgb >> shift) & 0xff)) > tolerance) return false;
        return true;
    }
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

class DesktopSession {
public:
    static constexpr std::uint32_t backdrop = 0xff00ff;

    explicit DesktopSession(Compositing compositing, const std::string& geometry = "1280x1024x24") : _x(geometry) {
        const bool compositor = compositing == Compositing::xcompmgr;
        for (const char* program : {"openbox", "xwd", compositor ? "xcompmgr" : nullptr})
            if (program && std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) != 0) {
                _missing = true;
                _reason = std::string(program) + " is not installed (scripts/install-deps installs it)";
                return;
            }
        if (!_x.ok()) {
            _missing = true;
            _reason = _x.reason();
            return;
        }
        _c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(_c)) {
            _reason = "cannot connect to " + _x.display();
            return;
        }
        const auto* s = xcb_setup_roots_iterator(xcb_get_setup(_c)).data;
        _root = s->root;
        _size = {0, 0, s->width_in_pixels, s->height_in_pixels};
        _wm.emplace();
        if (!until([&] { return !_wm->running() || window_manager_runs(); }) || !_wm->running()) {
            _reason = "openbox did not come up";
            return;
        }
        // A window manager still starting drops map requests: asked again until it maps.
        const xcb_window_t back = backdrop_window();
        if (!until([&] { return map(back); })) {
            _reason = "openbox never mapped the backdrop";
            return;
        }
        if (compositor) {
            _compositor.emplace(std::vector<std::string>{"xcompmgr"});
            if (!until([&] { return !_compositor->running() || composited(); }) || !_compositor->running()) {
                _reason = "xcompmgr did not come up";
                return;
            }
        }
        // The backdrop shows where nothing lies over it: the desktop is ready.
        if (!until([&] { return screen({0, 0, 16, 16}).share(backdrop, 0) == 1.0; })) {
            _reason = "the backdrop never showed";
            return;
        }
        _ok = true;
    }
    ~DesktopSession() {
        _compositor.reset();
        _wm.reset();
        if (_c) xcb_disconnect(_c);
    }
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool ok() const { return _ok; }
    // Not ok because this machine lacks a program of the desktop: a test skips.
    bool missing() const { return _missing; }
    const std::string& reason() const { return _reason; }
    const std::string& display() const { return _x.display(); }
    Rect size() const { return _size; }

    // What the screen shows in `r`, clipped to the screen.
    Pixels screen(Rect r) const {
        r.width = std::min(r.width, _size.width - r.x);
        r.height = std::min(r.height, _size.height - r.y);
        if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0) return {};
        return image(_root, r, false);
    }
    // The window's own pixels, with their alpha when it has an alpha channel.
    Pixels content(xcb_window_t w) const {
        auto* g = xcb_get_geometry_reply(_c, xcb_get_geometry(_c, w), nullptr);
        if (!g) return {};
        const Rect r{0, 0, g->width, g->height};
        const bool alpha = g->depth == 32;
        std::free(g);
        return image(w, r, alpha);
    }
    // The screen around the window, `margin` pixels each side, as the user
    // sees it once it holds still: two reads a moment apart alike, or the
    // last one after 30 s. Empty while the window is not on the screen.
    Pixels still_around(xcb_window_t w, int margin) const {
        const auto at = frame(w);
        if (!at) return {};
        const Rect around{std::max(0, at->x - margin), std::max(0, at->y - margin), at->width + 2 * margin,
                          at->height + 2 * margin};
        auto shown = screen(around);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            // A moment between two reads, not a wait for a result.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            auto now = screen(around);
            const bool still = now.argb == shown.argb;
            shown = std::move(now);
            if (still) break;
        }
        return shown;
    }
    // Where the window lies on the screen, without its frame.
    std::optional<Rect> frame(xcb_window_t w) const {
        auto* g = xcb_get_geometry_reply(_c, xcb_get_geometry(_c, w), nullptr);
        if (!g) return std::nullopt;
        auto* t = xcb_translate_coordinates_reply(_c, xcb_translate_coordinates(_c, w, _root, 0, 0), nullptr);
        std::optional<Rect> r;
        if (t) r = Rect{t->dst_x, t->dst_y, g->width, g->height};
        std::free(t);
        std::free(g);
        return r;
    }
    // Moves a window of the program as a user dragging it would, and waits
    // until the window manager has put it there.
    bool move(xcb_window_t w, int x, int y) {
        const std::uint32_t to[] = {std::uint32_t(x), std::uint32_t(y)};
        xcb_configure_window(_c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, to);
        xcb_flush(_c);
        return until([&] {
            const auto r = frame(w);
            return r && std::abs(r->x - x) <= 8 && std::abs(r->y - y) <= 32;
        });
    }
    bool composited() const { return selection_owned("_NET_WM_CM_S0"); }

    // The screen as xwd takes it, as screenshot tools of the desktop do:
    // each window read on its own and laid over the others (nothing when
    // xwd is missing or fails).
    std::optional<Pixels> screenshot(Rect r) const {
        FILE* f = ::popen(("xwd -root -silent -display " + display() + " 2>/dev/null").c_str(), "r");
        if (!f) return std::nullopt;
        std::string dump;
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) dump.append(buf, n);
        if (::pclose(f) != 0) return std::nullopt;
        return from_xwd(dump, r);
    }

private:
    template <class F>
    static bool until(F&& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    xcb_atom_t atom(const char* name) const {
        auto* r = xcb_intern_atom_reply(_c, xcb_intern_atom(_c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const auto a = r ? r->atom : xcb_atom_t(XCB_NONE);
        std::free(r);
        return a;
    }
    bool selection_owned(const char* name) const {
        auto* r = xcb_get_selection_owner_reply(_c, xcb_get_selection_owner(_c, atom(name)), nullptr);
        const bool owned = r && r->owner != XCB_NONE;
        std::free(r);
        return owned;
    }
    bool window_manager_runs() const {
        auto* r = xcb_get_property_reply(
            _c, xcb_get_property(_c, 0, _root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool set = r && xcb_get_property_value_length(r) >= 4;
        std::free(r);
        return set;
    }
    // A desktop window: the window manager keeps it below every other.
    xcb_window_t backdrop_window() {
        const xcb_window_t w = xcb_generate_id(_c);
        const std::uint32_t values[] = {backdrop};
        xcb_create_window(_c, XCB_COPY_FROM_PARENT, w, _root, 0, 0, std::uint16_t(_size.width),
                          std::uint16_t(_size.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL, values);
        const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
        xcb_change_property(_c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
        return w;
    }
    // True once `w` is mapped; else asks for it once more.
    bool map(xcb_window_t w) {
        auto* a = xcb_get_window_attributes_reply(_c, xcb_get_window_attributes(_c, w), nullptr);
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        if (viewable) return true;
        xcb_map_window(_c, w);
        xcb_flush(_c);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
    }
    // An XWD file's ZPixmap of a true-colour screen, cut to `r`.
    static std::optional<Pixels> from_xwd(const std::string& dump, Rect r) {
        const auto field = [&](std::size_t i) {
            std::uint32_t v = 0;
            for (std::size_t b = 0; b < 4; ++b) v = (v << 8) | std::uint8_t(dump[i * 4 + b]);
            return v;
        };
        if (dump.size() < 100) return std::nullopt;
        const std::uint32_t header = field(0), format = field(2), width = field(4), height = field(5), lsb = field(7) == 0,
                            bits = field(11), line = field(12), colours = field(19);
        const std::size_t bytes = bits / 8, data = header + std::size_t(colours) * 12;
        if (format != XCB_IMAGE_FORMAT_Z_PIXMAP || (bytes != 3 && bytes != 4) || dump.size() < data + std::size_t(line) * height ||
            r.x < 0 || r.y < 0 || std::uint32_t(r.x + r.width) > width || std::uint32_t(r.y + r.height) > height)
            return std::nullopt;
        Pixels out{r.width, r.height, {}};
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x) {
                const auto* p = reinterpret_cast<const std::uint8_t*>(dump.data() + data + std::size_t(y) * line + x * bytes);
                std::uint32_t v = 0;
                for (std::size_t b = 0; b < bytes; ++b) v |= std::uint32_t(p[lsb ? b : bytes - 1 - b]) << (8 * b);
                out.argb.push_back(0xff000000u | (v & 0xffffff));
            }
        return out;
    }
    Pixels image(xcb_drawable_t d, Rect r, bool alpha) const {
        auto* reply = xcb_get_image_reply(
            _c,
            xcb_get_image(_c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, std::int16_t(r.x), std::int16_t(r.y), std::uint16_t(r.width),
                          std::uint16_t(r.height), ~0u),
            nullptr);
        Pixels out;
        // 24- and 32-bit drawables come as four bytes a pixel, in the server's order (little-endian here).
        if (!reply || xcb_get_image_data_length(reply) != r.width * r.height * 4) {
            std::free(reply);
            return out;
        }
        out.width = r.width;
        out.height = r.height;
        out.argb.resize(std::size_t(r.width) * std::size_t(r.height));
        std::memcpy(out.argb.data(), xcb_get_image_data(reply), out.argb.size() * 4);
        if (!alpha)
            for (auto& p : out.argb) p |= 0xff000000u;
        std::free(reply);
        return out;
    }

    Xvfb _x;
    xcb_connection_t* _c = nullptr;
    xcb_window_t _root = XCB_NONE;
    Rect _size;
    std::optional<WindowManager> _wm;
    std::optional<DesktopProgram> _compositor;
    bool _ok = false, _missing = false;
    std::string _reason;
};

}  // namespace hub_test
