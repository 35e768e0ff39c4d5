#include "framework/input_synth.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include "descriptors/descriptors.hpp"

namespace device_manager::framework {

namespace hio = hid::io;

struct InputSynth::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    // The server's keyboard mapping: `per` keysyms for each keycode from `min`.
    std::vector<xcb_keysym_t> keysyms;
    std::uint8_t min = 0;
    std::uint8_t per = 0;
    std::unordered_map<std::uint32_t, std::optional<std::pair<std::uint8_t, bool>>> found;

    ~Impl() {
        // A server that sees the socket close first discards the requests
        // it has not read yet, the last releases of a run among them: a
        // round trip has it take them before the connection goes.
        if (ok()) std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (c) xcb_disconnect(c);
    }
    bool ok() const { return c && !xcb_connection_has_error(c); }
    // The core mapping's first two columns are the first group's two levels.
    bool read_mapping() {
        const auto* setup = xcb_get_setup(c);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* map = xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
        if (!map) return false;
        min = setup->min_keycode;
        per = map->keysyms_per_keycode;
        const auto* syms = xcb_get_keyboard_mapping_keysyms(map);
        keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
        std::free(map);
        found.clear();
        return true;
    }
    // The server tells every client when its keyboard mapping changes (a
    // layout switch, xmodmap); the only events this connection gets. Taken
    // before each lookup, so that no key is typed by a stale mapping.
    void take_events() {
        bool changed = false;
        while (auto* e = xcb_poll_for_event(c)) {
            if ((e->response_type & 0x7f) == XCB_MAPPING_NOTIFY &&
                reinterpret_cast<const xcb_mapping_notify_event_t*>(e)->request == XCB_MAPPING_KEYBOARD)
                changed = true;
            std::free(e);
        }
        if (changed) read_mapping();
    }
    bool fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        if (!ok()) return false;
        xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root : XCB_NONE, x, y, 0);
        return xcb_flush(c) > 0;
    }
};

std::uint32_t keysym_of(hio::KeyCode key) noexcept {
    using N = hio::KeyCode::Name;
    switch (key.name) {
    case N::Shift:
    case N::LShift: return XKB_KEY_Shift_L;
    case N::RShift: return XKB_KEY_Shift_R;
    case N::Control:
    case N::LControl: return XKB_KEY_Control_L;
    case N::RControl: return XKB_KEY_Control_R;
    case N::Alt: return XKB_KEY_Alt_L;
    case N::Meta: return XKB_KEY_Super_L;
    case N::UpArrow: return XKB_KEY_Up;
    case N::DownArrow: return XKB_KEY_Down;
    case N::LeftArrow: return XKB_KEY_Left;
    case N::RightArrow: return XKB_KEY_Right;
    case N::Return: return XKB_KEY_Return;
    case N::Escape: return XKB_KEY_Escape;
    case N::Tab: return XKB_KEY_Tab;
    case N::Space: return XKB_KEY_space;
    case N::Backspace: return XKB_KEY_BackSpace;
    case N::Delete: return XKB_KEY_Delete;
    case N::Unicode: return xkb_utf32_to_keysym(key.character);
    default: break;
    }
    if (key.name >= N::F1 && key.name <= N::F12)
        return XKB_KEY_F1 + static_cast<std::uint32_t>(key.name) - static_cast<std::uint32_t>(N::F1);
    return XKB_KEY_NoSymbol;
}

InputSynth::InputSynth(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
InputSynth::~InputSynth() = default;

Expected<std::unique_ptr<InputSynth>> InputSynth::open(const char* display) {
    using R = Expected<std::unique_ptr<InputSynth>>;
    if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w)
        return R::failure("Wayland input emulation is not available in this build");
    auto impl = std::make_unique<Impl>();
    int screen = 0;
    impl->c = xcb_connect(display, &screen);
    if (const int e = xcb_connection_has_error(impl->c))
        return R::failure("cannot connect to the X display (xcb error " + std::to_string(e) + ")");
    // libxcb opens its socket itself; the programs the hub starts must not keep it.
    descriptors::close_on_exec(xcb_get_file_descriptor(impl->c));
    const auto* ext = xcb_get_extension_data(impl->c, &xcb_test_id);
    if (!ext || !ext->present) return R::failure("the X display has no XTEST extension");
    auto it = xcb_setup_roots_iterator(xcb_get_setup(impl->c));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return R::failure("the X display has no such screen");
    impl->root = it.data->root;
    if (!impl->read_mapping()) return R::failure("cannot read the X display's keyboard mapping");
    return std::unique_ptr<InputSynth>(new InputSynth(std::move(impl)));
}

bool InputSynth::connected() const { return _impl->ok(); }

std::optional<std::pair<std::uint8_t, bool>> InputSynth::keycode_of(std::uint32_t keysym) {
    if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
    _impl->take_events();
    if (const auto it = _impl->found.find(keysym); it != _impl->found.end()) return it->second;
    std::optional<std::pair<std::uint8_t, bool>> hit;
    const std::size_t per = _impl->per;
    for (std::size_t level = 0; level < std::min<std::size_t>(2, per) && !hit; ++level)
        for (std::size_t i = 0; i * per + level < _impl->keysyms.size() && !hit; ++i) {
            auto sym = _impl->keysyms[i * per + level];
            // A letter alone in its first column has its capital on the second.
            if (level == 1 && sym == XKB_KEY_NoSymbol) sym = xkb_keysym_to_upper(_impl->keysyms[i * per]);
            if (sym == keysym)
                hit = std::pair{static_cast<std::uint8_t>(_impl->min + i), level == 1};
        }
    _impl->found.emplace(keysym, hit);
    return hit;
}

std::vector<std::uint8_t> InputSynth::keycodes_of(std::uint32_t keysym) {
    std::vector<std::uint8_t> out;
    if (keysym == XKB_KEY_NoSymbol) return out;
    _impl->take_events();
    const std::size_t per = _impl->per;
    for (std::size_t i = 0; per && i * per < _impl->keysyms.size(); ++i)
        for (std::size_t level = 0; level < std::min<std::size_t>(2, per); ++level) {
            auto sym = _impl->keysyms[i * per + level];
            if (level == 1 && sym == XKB_KEY_NoSymbol) sym = xkb_keysym_to_upper(_impl->keysyms[i * per]);
            if (sym == keysym) {
                out.push_back(static_cast<std::uint8_t>(_impl->min + i));
                break;
            }
        }
    return out;
}

std::optional<std::array<std::uint8_t, 32>> InputSynth::key_map() {
    if (!_impl->ok()) return std::nullopt;
    _impl->take_events();  // a reader that only reads the key map would keep them queued for good
    auto* r = xcb_query_keymap_reply(_impl->c, xcb_query_keymap(_impl->c), nullptr);
    if (!r) return std::nullopt;
    std::array<std::uint8_t, 32> keys{};
    std::copy(std::begin(r->keys), std::end(r->keys), keys.begin());
    std::free(r);
    return keys;
}

std::vector<std::uint8_t> InputSynth::held_modifiers() {
    std::vector<std::uint8_t> out;
    const auto down = key_map();
    if (!down) return out;
    auto* map = xcb_get_modifier_mapping_reply(_impl->c, xcb_get_modifier_mapping(_impl->c), nullptr);
    if (!map) return out;
    const auto* codes = xcb_get_modifier_mapping_keycodes(map);
    const int per = map->keycodes_per_modifier;
    for (int mod = 0; mod < 8; ++mod) {
        if (mod == 1) continue;  // Lock
        for (int i = 0; i < per; ++i) {
            const std::uint8_t code = codes[mod * per + i];
            if (code == 0 || !((*down)[code / 8] & (1u << (code % 8)))) continue;
            // Pressed again, a lock key would toggle its lock.
            const std::size_t at = code >= _impl->min ? std::size_t{code} - _impl->min : _impl->keysyms.size();
            const std::size_t first = at * _impl->per;
            const auto sym = first < _impl->keysyms.size() ? _impl->keysyms[first] : XKB_KEY_NoSymbol;
            if (sym == XKB_KEY_Num_Lock || sym == XKB_KEY_Caps_Lock || sym == XKB_KEY_Shift_Lock ||
                sym == XKB_KEY_Scroll_Lock)
                continue;
            out.push_back(code);
        }
    }
    std::free(map);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string InputSynth::key_name(std::uint8_t code) {
    _impl->take_events();
    const std::size_t first = code >= _impl->min ? (std::size_t{code} - _impl->min) * _impl->per : _impl->keysyms.size();
    char name[64] = {};
    const auto sym = first < _impl->keysyms.size() ? _impl->keysyms[first] : XKB_KEY_NoSymbol;
    if (sym != XKB_KEY_NoSymbol && xkb_keysym_get_name(sym, name, sizeof name) > 0) return name;
    return "key " + std::to_string(code);
}

bool InputSynth::key(hio::KeyCode key, hio::InputDirection direction) {
    const auto code = keycode_of(keysym_of(key));
    if (!code) return false;
    const bool press = direction == hio::InputDirection::Press;
    const bool shifted = code->second && key.name == hio::KeyCode::Name::Unicode;
    const auto shift = shifted ? keycode_of(XKB_KEY_Shift_L) : std::nullopt;
    const std::uint8_t shift_code = shift ? shift->first : 0;
    if (shift && press) _impl->fake(XCB_KEY_PRESS, shift_code);
    const bool ok = _impl->fake(press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code->first);
    if (shift && !press) _impl->fake(XCB_KEY_RELEASE, shift_code);
    return ok;
}

bool InputSynth::button(hio::MouseButton button, hio::InputDirection direction) {
    static constexpr std::uint8_t numbers[] = {1, 2, 3, 8, 9};
    return _impl->fake(direction == hio::InputDirection::Press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE,
                       numbers[static_cast<std::size_t>(button)]);
}

namespace {
std::int16_t to_wire(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
}
}  // namespace

bool InputSynth::move_absolute(std::int32_t x, std::int32_t y) {
    return _impl->fake(XCB_MOTION_NOTIFY, 0, to_wire(x), to_wire(y));
}

bool InputSynth::move_relative(std::int32_t dx, std::int32_t dy) {
    return _impl->fake(XCB_MOTION_NOTIFY, 1, to_wire(dx), to_wire(dy));
}

bool InputSynth::scroll_clicks(std::int32_t amount, hio::ScrollAxis axis) {
    if (amount == 0) return true;
    const bool vertical = axis == hio::ScrollAxis::Vertical;
    const std::uint8_t b = amount > 0 ? (vertical ? 5 : 6) : (vertical ? 4 : 7);
    const std::int64_t steps = std::min<std::int64_t>(std::abs(static_cast<std::int64_t>(amount)), max_scroll_clicks);
    bool ok = true;
    for (std::int64_t i = 0; i < steps && ok; ++i)
        ok = _impl->fake(XCB_BUTTON_PRESS, b) && _impl->fake(XCB_BUTTON_RELEASE, b);
    return ok;
}

std::optional<hio::Position> InputSynth::pointer() {
    if (!_impl->ok()) return std::nullopt;
    auto* r = xcb_query_pointer_reply(_impl->c, xcb_query_pointer(_impl->c, _impl->root), nullptr);
    if (!r) return std::nullopt;
    const hio::Position p{r->root_x, r->root_y};
    std::free(r);
    return p;
}

}  // namespace device_manager::framework
