#pragma once
// A window of the test that records every key press and release it gets,
// with the modifier state, on its own xcb connection; the server's key map
// tells which keys are down. Unmanaged it takes the focus itself; managed,
// the window manager maps and focuses it as any application's window.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

#include <poll.h>
#include <xcb/xcb.h>

namespace hub_test {

struct Key {
    bool down;
    std::uint8_t keycode;
    std::uint16_t state;
    bool operator==(const Key&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const Key& k) {
    return o << (k.down ? "down " : "up ") << int(k.keycode) << " state " << k.state;
}

class KeyWindow {
public:
    explicit KeyWindow(bool managed = false) {
        c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) return;
        const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        root = screen->root;
        window = xcb_generate_id(c);
        const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
        if (managed) {
            const std::uint32_t values[] = {mask};
            xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 400, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, XCB_CW_EVENT_MASK, values);
        } else {
            const std::uint32_t values[] = {1, mask};
            xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        }
        xcb_map_window(c, window);
        if (!managed) xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    ~KeyWindow() {
        if (c) xcb_disconnect(c);
    }
    KeyWindow(const KeyWindow&) = delete;
    KeyWindow& operator=(const KeyWindow&) = delete;

    // Takes in what the server has sent so far, without waiting.
    void drain() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            const auto type = e->response_type & 0x7f;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e);
                received.push_back({type == XCB_KEY_PRESS, k->detail, k->state});
            } else if (type == XCB_UNMAP_NOTIFY && reinterpret_cast<const xcb_unmap_notify_event_t*>(e)->window == _watched) {
                unmapped_after.push_back(received.size());
            }
            free(e);
        }
    }
    // The next `n` key events (30 s at most).
    std::vector<Key> keys(std::size_t n) {
        const auto from = _taken;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            drain();
            if (received.size() >= from + n || std::chrono::steady_clock::now() >= deadline) break;
            pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&p, 1, 100);
        }
        const auto to = std::min(received.size(), from + n);
        _taken = to;
        return {received.begin() + static_cast<std::ptrdiff_t>(from), received.begin() + static_cast<std::ptrdiff_t>(to)};
    }
    // The keycodes the server holds down now.
    std::vector<int> down() {
        std::vector<int> out;
        auto* r = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
        if (!r) return {-1};
        for (int k = 8; k < 256; ++k)
            if (r->keys[k / 8] & (1 << (k % 8))) out.push_back(k);
        free(r);
        return out;
    }
    // Another client's window whose unmaps are noted among the keys, in the
    // server's order: `unmapped_after` holds how many keys had come before each.
    void watch_unmaps_of(xcb_window_t other) {
        _watched = other;
        const std::uint32_t values[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_change_window_attributes(c, other, XCB_CW_EVENT_MASK, values);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    bool focused() {
        auto* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        const bool mine = r && r->focus == window;
        free(r);
        return mine;
    }
    // Asks the window manager to focus this window, as a pager would.
    void activate() {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = window;
        e.type = atom("_NET_ACTIVE_WINDOW");
        e.data.data32[0] = 2;
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&e));
        xcb_flush(c);
    }
    // The pointer over this window: keys still reach it while the focus
    // falls back to the pointer's window.
    void point_at() {
        xcb_warp_pointer(c, XCB_NONE, window, 0, 0, 0, 0, 20, 20);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    // A window manager has announced itself on the root window.
    bool window_manager_running() {
        auto* r = xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool there = r && xcb_get_property_value_length(r) == 4;
        free(r);
        return there;
    }

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_window_t window = 0;
    std::vector<Key> received;
    std::vector<std::size_t> unmapped_after;

private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                        nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        free(r);
        return a;
    }
    std::size_t _taken = 0;
    xcb_window_t _watched = 0;
};

}  // namespace hub_test
