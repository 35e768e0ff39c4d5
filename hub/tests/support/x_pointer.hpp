#pragma once
// The X pointer read back on a connection of the test's own.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include <xcb/xcb.h>

namespace hub_test {

class XPointer {
public:
    using Position = std::pair<int, int>;
    // On the display of DISPLAY, which the test's Xvfb sets.
    XPointer() : _c(xcb_connect(nullptr, nullptr)) {}
    ~XPointer() { xcb_disconnect(_c); }
    XPointer(const XPointer&) = delete;
    XPointer& operator=(const XPointer&) = delete;

    bool ok() const { return xcb_connection_has_error(_c) == 0; }
    std::optional<Position> where() const {
        auto* r = xcb_query_pointer_reply(_c, xcb_query_pointer(_c, root()), nullptr);
        if (!r) return std::nullopt;
        const Position p{r->root_x, r->root_y};
        std::free(r);
        return p;
    }
    // The keyboard's modifiers and the pointer's buttons held now
    // (XCB_MOD_MASK_SHIFT, XCB_BUTTON_MASK_2, ...).
    std::optional<std::uint16_t> mask() const {
        auto* r = xcb_query_pointer_reply(_c, xcb_query_pointer(_c, root()), nullptr);
        if (!r) return std::nullopt;
        const std::uint16_t m = r->mask;
        std::free(r);
        return m;
    }
    // Until `ok` holds of the mask (at most `wait`).
    template <class F>
    bool mask_until(F ok, std::chrono::milliseconds wait = std::chrono::seconds(30)) const {
        return poll([this] { return mask(); }, ok, wait);
    }
    // Warps the pointer to (x, y) and waits (at most `wait`) until the server shows it there.
    bool warp(int x, int y, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        xcb_warp_pointer(_c, XCB_NONE, root(), 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
        xcb_flush(_c);
        return until([&](Position p) { return p.first == x && p.second == y; }, wait);
    }
    // Until `ok` holds of the pointer (at most `wait`).
    template <class F>
    bool until(F ok, std::chrono::milliseconds wait = std::chrono::seconds(30)) const {
        return poll([this] { return where(); }, ok, wait);
    }

private:
    template <class Query, class F>
    static bool poll(Query query, F ok, std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto v = query(); v && ok(*v)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(_c)).data->root; }
    xcb_connection_t* _c;
};

}  // namespace hub_test
