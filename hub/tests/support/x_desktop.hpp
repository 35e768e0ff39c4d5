#pragma once
// The test's own windows on the display (xcb), activated as a pager would
// through the window manager's _NET_ACTIVE_WINDOW.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <xcb/xcb.h>

#include "support/dbus_peer.hpp"

namespace hub_test {

class Desktop {
public:
    Desktop() : _c(xcb_connect(nullptr, nullptr)) {
        _root = xcb_setup_roots_iterator(xcb_get_setup(_c)).data->root;
        _active = atom("_NET_ACTIVE_WINDOW");
    }
    ~Desktop() { xcb_disconnect(_c); }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;
    bool ok() const { return xcb_connection_has_error(_c) == 0; }

    xcb_window_t window(const std::optional<std::string>& wm_class, bool map = true) {
        const xcb_window_t w = xcb_generate_id(_c);
        xcb_create_window(_c, XCB_COPY_FROM_PARENT, w, _root, 10, 10, 200, 150, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        if (wm_class)
            xcb_change_property(_c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                std::uint32_t(wm_class->size()), wm_class->data());
        if (map) xcb_map_window(_c, w);
        xcb_flush(_c);
        return w;
    }
    // Asks the window manager to activate `w`, and waits until it has.
    bool activate(xcb_window_t w) {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = w;
        e.type = _active;
        e.data.data32[0] = 2;  // from a pager
        return eventually(
            [&] {
                xcb_send_event(_c, 0, _root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                               reinterpret_cast<const char*>(&e));
                xcb_flush(_c);
                return active() == w;
            },
            "the window manager to activate the window");
    }
    // Names `w` the active window without asking the window manager.
    void set_active(xcb_window_t w) {
        xcb_change_property(_c, XCB_PROP_MODE_REPLACE, _root, _active, XCB_ATOM_WINDOW, 32, 1, &w);
        // A round trip: the server has made the change before the source asks.
        std::free(xcb_get_input_focus_reply(_c, xcb_get_input_focus(_c), nullptr));
    }
    void destroy(xcb_window_t w) {
        xcb_destroy_window(_c, w);
        xcb_flush(_c);
    }
    xcb_window_t active() {
        auto* r = xcb_get_property_reply(_c, xcb_get_property(_c, 0, _root, _active, XCB_ATOM_WINDOW, 0, 1), nullptr);
        xcb_window_t w = XCB_NONE;
        if (r && xcb_get_property_value_length(r) >= 4) w = *static_cast<xcb_window_t*>(xcb_get_property_value(r));
        std::free(r);
        return w;
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(_c, xcb_intern_atom(_c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const auto a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    }
    xcb_connection_t* _c;
    xcb_window_t _root = XCB_NONE;
    xcb_atom_t _active = XCB_NONE;
};

}  // namespace hub_test
