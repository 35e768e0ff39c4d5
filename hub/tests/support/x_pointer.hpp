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
    // Warps the pointer to (x, y) and waits until the server shows it there.
    bool warp(int x, int y) {
        xcb_warp_pointer(_c, XCB_NONE, root(), 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
        xcb_flush(_c);
        return until([&](Position p) { return p.first == x && p.second == y; });
    }
    // Until `ok` holds of the pointer (at most `wait`).
    template <class F>
    bool until(F ok, std::chrono::milliseconds wait = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto p = where(); p && ok(*p)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(_c)).data->root; }
    xcb_connection_t* _c;
};

}  // namespace hub_test
