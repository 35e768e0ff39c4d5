#include "framework/global_shortcut.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <xcb/xcb.h>
// The XKB header names a member "explicit", a C++ keyword.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#ifdef __clang__
#pragma clang diagnostic pop
#endif

#include "descriptors/descriptors.hpp"
#include "framework/log.hpp"

namespace device_manager::framework {

namespace {

constexpr std::string_view log_target = "device_manager::framework::global_shortcut";
constexpr std::uint32_t num_lock_keysym = 0xff7f;
constexpr std::uint16_t lock_mask = XCB_MOD_MASK_LOCK;

struct Grab {
    std::string accelerator;
    Chord chord;
    std::string canonical;
    ShortcutHandler handler;
    xcb_keycode_t keycode = 0;
    bool down = false;
};

}  // namespace

struct X11Shortcuts::Impl {
    Post post;
    xcb_connection_t* conn = nullptr;
    std::uint8_t xkb_event = 0;  // the extension's first event code
    xcb_window_t root = 0;
    int wake = -1;
    std::thread reader;

    std::mutex mutex;  // everything below
    bool lost = false;
    // The server's core keyboard mapping: keysyms_per keysyms from min_keycode on.
    xcb_keycode_t min_keycode = 8;
    int keysyms_per = 0;
    std::vector<xcb_keysym_t> keysyms;
    std::uint16_t num_lock = XCB_MOD_MASK_2;
    std::map<std::string, Grab> grabs;  // by canonical chord

    ~Impl() {
        if (wake >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
        }
        if (reader.joinable()) reader.join();
        if (conn) xcb_disconnect(conn);
        if (wake >= 0) ::close(wake);
    }

    void poke() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
    }

    // Under the mutex.
    bool connection_lost() {
        if (!lost && xcb_connection_has_error(conn)) lost = true;
        return lost;
    }

    Done load_keymap() {
        const auto* setup = xcb_get_setup(conn);
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        auto* mapping =
            xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count), nullptr);
        if (!mapping) return Done::failure("the X server's keymap cannot be read");
        const auto* syms = xcb_get_keyboard_mapping_keysyms(mapping);
        keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(mapping));
        keysyms_per = mapping->keysyms_per_keycode;
        min_keycode = setup->min_keycode;
        std::free(mapping);
        num_lock = XCB_MOD_MASK_2;
        const auto num = keycode_of(num_lock_keysym);
        auto* reply = xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr);
        if (reply && num) {
            const auto* codes = xcb_get_modifier_mapping_keycodes(reply);
            const int per = reply->keycodes_per_modifier;
            for (int mod = 0; mod < 8; ++mod)
                for (int i = 0; i < per; ++i)
                    if (codes[mod * per + i] == *num) num_lock = static_cast<std::uint16_t>(1u << mod);
        }
        std::free(reply);
        return Done(std::monostate{});
    }

    // The first keycode whose first group carries the keysym on its first two levels.
    std::optional<xcb_keycode_t> keycode_of(std::uint32_t keysym) const {
        if (keysyms_per <= 0) return std::nullopt;
        const auto codes = keysyms.size() / static_cast<std::size_t>(keysyms_per);
        for (int level = 0; level < std::min(2, keysyms_per); ++level)
            for (std::size_t k = 0; k < codes; ++k)
                if (keysyms[k * static_cast<std::size_t>(keysyms_per) + static_cast<std::size_t>(level)] == keysym)
                    return static_cast<xcb_keycode_t>(min_keycode + k);
        return std::nullopt;
    }

    std::array<std::uint16_t, 4> variants(std::uint16_t mods) const {
        return {mods, static_cast<std::uint16_t>(mods | lock_mask), static_cast<std::uint16_t>(mods | num_lock),
                static_cast<std::uint16_t>(mods | lock_mask | num_lock)};
    }

    void ungrab(xcb_keycode_t code, std::uint16_t mods) {
        std::vector<xcb_void_cookie_t> cookies;
        for (const auto m : variants(mods)) cookies.push_back(xcb_ungrab_key_checked(conn, code, root, m));
        for (const auto c : cookies) std::free(xcb_request_check(conn, c));
    }

    // Every lock variant, or none: BadAccess means another client holds one.
    Done grab(const Grab& g) {
        std::vector<xcb_void_cookie_t> cookies;
        for (const auto m : variants(g.chord.modifiers))
            cookies.push_back(xcb_grab_key_checked(conn, 1, root, m, g.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        bool refused = false;
        for (const auto c : cookies)
            if (auto* e = xcb_request_check(conn, c)) {
                refused = true;
                std::free(e);
            }
        if (refused) {
            ungrab(g.keycode, g.chord.modifiers);
            return Done::failure(g.accelerator + " is already grabbed by another client");
        }
        if (connection_lost()) return Done::failure("the X server is gone");
        return Done(std::monostate{});
    }

    // The keymap may have changed (a new layout, or only another keyboard
    // device): a grab follows its keysym only when its keycode moved, so
    // that no press falls into a gap between an ungrab and a grab.
    void regrab() {
        const auto old_num_lock = num_lock;
        std::vector<std::pair<Grab*, xcb_keycode_t>> before;
        for (auto& [key, g] : grabs) before.emplace_back(&g, g.keycode);
        if (!load_keymap()) return;
        for (auto& [g, code] : before) {
            const auto now = keycode_of(g->chord.keysym);
            if (now && *now == code && num_lock == old_num_lock) continue;
            // The old lock variants, then the new ones.
            const auto new_num_lock = num_lock;
            num_lock = old_num_lock;
            ungrab(code, g->chord.modifiers);
            num_lock = new_num_lock;
            g->down = false;
            if (!now) {
                log_write(LogLevel::Warn, log_target, "global shortcut " + g->accelerator + " lost: its key is gone");
                continue;
            }
            g->keycode = *now;
            if (const auto done = grab(*g); !done)
                log_write(LogLevel::Warn, log_target, "global shortcut " + g->accelerator + " lost: " + done.error());
        }
    }

    void deliver(const Grab& g, ShortcutState state) {
        post([handler = g.handler, event = ShortcutEvent{g.accelerator, state}] { handler(event); });
    }

    void on_event(const xcb_generic_event_t* e) {
        const auto type = e->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e);
            const auto state = static_cast<std::uint16_t>(k->state & ~(lock_mask | num_lock) & 0xff);
            for (auto& [key, g] : grabs) {
                if (g.keycode != k->detail) continue;
                if (type == XCB_KEY_PRESS && state == g.chord.modifiers && !g.down) {
                    g.down = true;
                    deliver(g, ShortcutState::Pressed);
                } else if (type == XCB_KEY_RELEASE && g.down) {
                    // Whatever the modifiers: they may have been let go first.
                    g.down = false;
                    deliver(g, ShortcutState::Released);
                }
            }
            return;
        }
        // A client of the keyboard extension hears of a changed mapping (a
        // new layout, or another keyboard device) through the extension only.
        if (type == XCB_MAPPING_NOTIFY) regrab();
        if (type == xkb_event) {
            const auto xkb_type = reinterpret_cast<const xcb_xkb_new_keyboard_notify_event_t*>(e)->xkbType;
            if (xkb_type == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkb_type == XCB_XKB_MAP_NOTIFY) regrab();
        }
    }

    void read_events() {
        const int fd = xcb_get_file_descriptor(conn);
        for (;;) {
            {
                std::lock_guard l(mutex);
                while (auto* e = xcb_poll_for_event(conn)) {
                    on_event(e);
                    std::free(e);
                }
                if (connection_lost()) {
                    log_write(LogLevel::Warn, log_target, "global shortcuts: the X server connection is gone");
                    return;
                }
            }
            std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[1].revents & POLLIN) {
                std::uint64_t n = 0;
                [[maybe_unused]] const auto r = ::read(wake, &n, sizeof n);
                if (stopping.load()) return;
            }
        }
    }
    std::atomic<bool> stopping{false};
};

X11Shortcuts::X11Shortcuts(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

X11Shortcuts::~X11Shortcuts() { _impl->stopping = true; }

Expected<std::unique_ptr<X11Shortcuts>> X11Shortcuts::open(Post post, const char* display) {
    using R = Expected<std::unique_ptr<X11Shortcuts>>;
    const auto no_display = [] { return R::failure("global shortcuts need an X11 display"); };
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) return no_display();
    auto impl = std::make_unique<Impl>();
    impl->post = std::move(post);
    impl->conn = xcb_connect(display, nullptr);
    if (!impl->conn || xcb_connection_has_error(impl->conn)) return no_display();
    // libxcb opens its socket itself; the programs the hub starts must not keep it.
    descriptors::close_on_exec(xcb_get_file_descriptor(impl->conn));
    impl->root = xcb_setup_roots_iterator(xcb_get_setup(impl->conn)).data->root;
    auto* xkb = xcb_xkb_use_extension_reply(impl->conn, xcb_xkb_use_extension(impl->conn, 1, 0), nullptr);
    const bool has_xkb = xkb && xkb->supported;
    std::free(xkb);
    if (!has_xkb) return R::failure("the X server lacks the keyboard extension");
    impl->xkb_event = xcb_get_extension_data(impl->conn, &xcb_xkb_id)->first_event;
    constexpr std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    constexpr std::uint16_t maps = XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
    std::free(xcb_request_check(impl->conn, xcb_xkb_select_events_checked(impl->conn, XCB_XKB_ID_USE_CORE_KBD, events,
                                                                           0, events, maps, maps, nullptr)));
    // A held key then repeats presses only, which a grab already down ignores.
    constexpr std::uint32_t repeat = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    std::free(xcb_xkb_per_client_flags_reply(
        impl->conn, xcb_xkb_per_client_flags(impl->conn, XCB_XKB_ID_USE_CORE_KBD, repeat, repeat, 0, 0, 0), nullptr));
    if (const auto loaded = impl->load_keymap(); !loaded) return R::failure(loaded.error());
    impl->wake = descriptors::make_eventfd(0);
    if (impl->wake < 0) return R::failure("no event descriptor for global shortcuts");
    auto* raw = impl.get();
    impl->reader = std::thread([raw] { raw->read_events(); });
    return std::unique_ptr<X11Shortcuts>(new X11Shortcuts(std::move(impl)));
}

Done X11Shortcuts::register_shortcut(const std::string& accelerator, ShortcutHandler handler) {
    const auto chord = parse_accelerator(accelerator);
    if (!chord) return Done::failure(chord.error());
    auto& s = *_impl;
    Done done(std::monostate{});
    {
        std::lock_guard l(s.mutex);
        if (s.connection_lost()) return Done::failure("the X server is gone");
        const auto canonical = canonical_accelerator(*chord);
        if (const auto it = s.grabs.find(canonical); it != s.grabs.end())
            return Done::failure("already registered as '" + it->second.accelerator + "'");
        const auto code = s.keycode_of(chord->keysym);
        if (!code) return Done::failure("`" + accelerator + "` is not on this keyboard");
        Grab g{accelerator, *chord, canonical, std::move(handler), *code, false};
        done = s.grab(g);
        if (done) s.grabs.emplace(canonical, std::move(g));
    }
    s.poke();  // events this thread's replies queued
    return done;
}

bool X11Shortcuts::any_held() const {
    std::lock_guard l(_impl->mutex);
    return std::any_of(_impl->grabs.begin(), _impl->grabs.end(), [](const auto& g) { return g.second.down; });
}

Done X11Shortcuts::unregister_shortcut(const std::string& accelerator) {
    auto& s = *_impl;
    {
        std::lock_guard l(s.mutex);
        if (s.connection_lost()) return Done::failure("the X server is gone");
        auto it = s.grabs.begin();
        while (it != s.grabs.end() && it->second.accelerator != accelerator) ++it;
        if (it == s.grabs.end()) return Done::failure("`" + accelerator + "` is not registered");
        s.ungrab(it->second.keycode, it->second.chord.modifiers);
        s.grabs.erase(it);
        if (s.connection_lost()) return Done::failure("the X server is gone");
    }
    s.poke();
    return Done(std::monostate{});
}

}  // namespace device_manager::framework
