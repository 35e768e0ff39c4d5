#pragma once

// A user at a display, through the tests' own X connection: windows found
// by title, presses and key strokes sent with XTest. Include it last: Xlib's
// macros clash with most headers.

#include <chrono>
#include <optional>
#include <string>

#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace hub_test {

inline std::string window_name(Display* d, Window w) {
    Atom net = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False), type;
    int format;
    unsigned long n, rest;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(d, w, net, 0, 1024, False, utf8, &type, &format, &n, &rest, &data) == Success && data) {
        name.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
    }
    return name;
}

// A mapped window of the tree under `w`, `w` first, for which
// `is(window, attributes)` holds.
template <class F>
std::optional<Window> find_mapped_if(Display* d, Window w, F&& is) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && is(w, a)) return w;
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) found = find_mapped_if(d, kids[i], is);
    if (kids) XFree(kids);
    return found;
}

// A mapped top-level window with this title, searched through the whole tree.
inline std::optional<Window> find_mapped(Display* d, Window w, const std::string& title) {
    return find_mapped_if(d, w, [&](Window c, const XWindowAttributes& a) { return a.width > 100 && window_name(d, c) == title; });
}

inline std::optional<Window> wait_for_window(Display* d, const std::string& title,
                                             std::chrono::seconds wait = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        if (auto w = find_mapped(d, DefaultRootWindow(d), title)) return w;
        ::usleep(50'000);
    }
    return std::nullopt;
}

// The hub's mapped top-level window of the pie's size, if one shows.
inline std::optional<Window> pie_window(Display* d) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && a.width == 600 && a.height == 600 &&
            window_name(d, kids[i]) == "Korva Hub - pie menu")
            found = kids[i];
    }
    if (kids) XFree(kids);
    return found;
}

// As a window manager's close button.
inline void close_window(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}

// A press of the main page at (x, y) CSS pixels from its top-left, as a
// user's click.
inline void press(Display* d, Window w, int x, int y) {
    Window child;
    int rx = 0, ry = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XFlush(d);
}

// Printable ASCII typed key by key on the keyboard's map, with Shift where
// the map puts the character there; false for a character it lacks.
inline bool type_text(Display* d, const std::string& text) {
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (const char c : text) {
        const KeySym sym = static_cast<unsigned char>(c);
        if (c < 0x20 || c > 0x7e) return false;
        const KeyCode code = XKeysymToKeycode(d, sym);
        if (code == 0) return false;
        const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
        if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    }
    XFlush(d);
    return true;
}

// What a field held replaced by `text`: Ctrl+A, then the keys.
inline bool replace_text(Display* d, const std::string& text) {
    const KeyCode control = XKeysymToKeycode(d, XK_Control_L), a = XKeysymToKeycode(d, XK_a);
    XTestFakeKeyEvent(d, control, True, CurrentTime);
    XTestFakeKeyEvent(d, a, True, CurrentTime);
    XTestFakeKeyEvent(d, a, False, CurrentTime);
    XTestFakeKeyEvent(d, control, False, CurrentTime);
    return type_text(d, text);
}

}  // namespace hub_test
