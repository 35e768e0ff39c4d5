// The X test-extension layer on a private Xvfb, watched through a second
// connection that stays open while the driver's closes: a window of its own
// records the motion, buttons and keys that arrive, and the pointer and key
// map are read back from the server.
#include "framework/input_synth.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <gtest/gtest.h>

#include "hid/io/key_state.hpp"
#include "hid/io/mouse_controller.hpp"
#include "hid/io/system_input_driver.hpp"
#include "support/fd_listing/open_descriptors.hpp"
#include "support/xvfb.hpp"

namespace {

namespace fw = device_manager::framework;
namespace hio = device_manager::hid::io;
using namespace std::chrono_literals;

struct Event {
    std::uint8_t type, detail;
    bool operator==(const Event&) const = default;
};

class Observer {
public:
    Observer() {
        c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) return;
        const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        root = screen->root;
        window = xcb_generate_id(c);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                               XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                               XCB_EVENT_MASK_POINTER_MOTION};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c, window);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the map is done
    }
    ~Observer() {
        if (c) xcb_disconnect(c);
    }
    // The next `n` button and key events (30 s at most).
    std::vector<Event> events(std::size_t n) {
        return next<Event>(n, [](const xcb_generic_event_t* e, std::uint8_t type) -> std::optional<Event> {
            if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE || type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
                return Event{type, reinterpret_cast<const xcb_key_press_event_t*>(e)->detail};
            return std::nullopt;
        });
    }
    // Where the pointer was at each of the window's next `n` motion events.
    std::vector<hio::Position> motions(std::size_t n) {
        return next<hio::Position>(n, [this](const xcb_generic_event_t* e, std::uint8_t type) -> std::optional<hio::Position> {
            const auto* m = reinterpret_cast<const xcb_motion_notify_event_t*>(e);
            if (type != XCB_MOTION_NOTIFY || m->event != window) return std::nullopt;
            return hio::Position{m->event_x, m->event_y};
        });
    }
    // Forgets the events received so far.
    void forget() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) free(e);
    }
    // The keysyms on one keycode, and remap to set them.
    std::vector<xcb_keysym_t> mapping(std::uint8_t keycode) {
        auto* r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, keycode, 1), nullptr);
        if (!r) return {};
        const auto* syms = xcb_get_keyboard_mapping_keysyms(r);
        std::vector<xcb_keysym_t> out(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
        free(r);
        return out;
    }
    void remap(std::uint8_t keycode, const std::vector<xcb_keysym_t>& keysyms) {
        xcb_change_keyboard_mapping(c, 1, keycode, static_cast<std::uint8_t>(keysyms.size()), keysyms.data());
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has taken it
    }
    // The pointer and the buttons held.
    std::pair<hio::Position, std::uint16_t> pointer() {
        auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
        if (!r) return {{-1, -1}, 0};
        const std::pair<hio::Position, std::uint16_t> out{{r->root_x, r->root_y}, r->mask};
        free(r);
        return out;
    }
    bool key_down(std::uint8_t keycode) {
        auto* r = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
        if (!r) return false;
        const bool down = r->keys[keycode / 8] & (1 << (keycode % 8));
        free(r);
        return down;
    }
    template <class T, class Pick>
    std::vector<T> next(std::size_t n, Pick&& pick) {
        std::vector<T> got;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            xcb_generic_event_t* e = xcb_poll_for_event(c);
            if (!e) {
                pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            if (auto v = pick(e, static_cast<std::uint8_t>(e->response_type & 0x7f))) got.push_back(*v);
            free(e);
        }
        return got;
    }
    template <class F>
    bool until(F&& f) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!f()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0, window = 0;
};

class InputSynthX : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb = new hub_test::Xvfb(); }
    static void TearDownTestSuite() {
        delete xvfb;
        xvfb = nullptr;
    }
    void SetUp() override {
        if (!xvfb->ok()) GTEST_SKIP() << "no display: " << xvfb->reason();
        auto opened = fw::InputSynth::open();
        ASSERT_TRUE(opened) << opened.error();
        synth = std::move(*opened);
        ASSERT_NE(observer.c, nullptr);
    }
    static inline hub_test::Xvfb* xvfb = nullptr;
    Observer observer;
    std::unique_ptr<fw::InputSynth> synth;
    std::uint8_t code(std::uint32_t keysym) {
        const auto k = synth->keycode_of(keysym);
        EXPECT_TRUE(k) << keysym;
        return k ? k->first : 0;
    }
};

hio::KeycodeSet KeycodeSetAll() { return hio::KeycodeSet().set(); }

constexpr std::uint8_t press = XCB_BUTTON_PRESS, release = XCB_BUTTON_RELEASE, kpress = XCB_KEY_PRESS,
                       krelease = XCB_KEY_RELEASE;

// libxcb opens the display's socket itself: the programs the hub starts must
// not keep it.
TEST_F(InputSynthX, ItsConnectionClosesOnExec) {
    std::vector<int> before;
    for (const auto& d : hub_test::open_descriptors()) before.push_back(d.number);
    auto another = fw::InputSynth::open();
    ASSERT_TRUE(another) << another.error();
    std::vector<std::string> added, kept;
    for (const auto& d : hub_test::open_descriptors())
        if (std::find(before.begin(), before.end(), d.number) == before.end()) {
            added.push_back(d.line());
            if (!d.close_on_exec) kept.push_back(d.line());
        }
    EXPECT_FALSE(added.empty()) << "no descriptor came with the connection";
    EXPECT_EQ(kept, std::vector<std::string>{});
}

TEST_F(InputSynthX, ThePointerGoesWhereItIsSentAndIsReadBack) {
    // From a corner, so that each move below is a motion the window sees.
    ASSERT_TRUE(synth->move_absolute(0, 0));
    ASSERT_TRUE(observer.until([&] { return observer.pointer().first == hio::Position{0, 0}; }));
    observer.forget();  // the query's reply came after the corner's motion
    ASSERT_TRUE(synth->move_absolute(300, 200));
    EXPECT_TRUE(observer.until([&] { return observer.pointer().first == hio::Position{300, 200}; }));
    ASSERT_TRUE(synth->move_relative(5, -3));
    EXPECT_TRUE(observer.until([&] { return observer.pointer().first == hio::Position{305, 197}; }));
    EXPECT_EQ(synth->pointer(), (hio::Position{305, 197}));
    EXPECT_EQ(observer.motions(2), (std::vector<hio::Position>{{300, 200}, {305, 197}}));
}

TEST_F(InputSynthX, ButtonsArriveByTheirNumbersAndScrollAsClicksOfFourToSeven) {
    synth->move_absolute(10, 10);
    for (const auto b : {hio::MouseButton::Left, hio::MouseButton::Middle, hio::MouseButton::Right,
                         hio::MouseButton::Back, hio::MouseButton::Forward}) {
        synth->button(b, hio::InputDirection::Press);
        synth->button(b, hio::InputDirection::Release);
    }
    EXPECT_EQ(observer.events(10), (std::vector<Event>{{press, 1}, {release, 1}, {press, 2}, {release, 2}, {press, 3},
                                                       {release, 3}, {press, 8}, {release, 8}, {press, 9}, {release, 9}}));
    synth->scroll_clicks(2, hio::ScrollAxis::Vertical);
    synth->scroll_clicks(1, hio::ScrollAxis::Horizontal);
    synth->scroll_clicks(-1, hio::ScrollAxis::Vertical);
    synth->scroll_clicks(-1, hio::ScrollAxis::Horizontal);
    EXPECT_EQ(observer.events(10), (std::vector<Event>{{press, 5}, {release, 5}, {press, 5}, {release, 5}, {press, 6},
                                                       {release, 6}, {press, 4}, {release, 4}, {press, 7}, {release, 7}}));
    // Near the 32-bit limit: a thousand clicks, the rest dropped.
    synth->scroll_clicks(std::numeric_limits<std::int32_t>::min(), hio::ScrollAxis::Vertical);
    synth->button(hio::MouseButton::Right, hio::InputDirection::Press);
    synth->button(hio::MouseButton::Right, hio::InputDirection::Release);
    const auto clicks = observer.events(2 * fw::max_scroll_clicks + 2);
    ASSERT_EQ(clicks.size(), 2u * fw::max_scroll_clicks + 2);
    EXPECT_EQ(clicks[0], (Event{press, 4}));
    EXPECT_EQ(clicks[2 * fw::max_scroll_clicks], (Event{press, 3})) << "exactly 1,000 clicks came before";
}

TEST_F(InputSynthX, KeysArriveWithTheirKeysymsAndAShiftedCharacterInsideAShift) {
    const auto shift = code(XKB_KEY_Shift_L), z = code(XKB_KEY_z);
    ASSERT_EQ(synth->keycode_of(XKB_KEY_Z), (std::pair<std::uint8_t, bool>{z, true}));
    synth->key(hio::KeyCode::unicode('Z'), hio::InputDirection::Press);
    synth->key(hio::KeyCode::unicode('Z'), hio::InputDirection::Release);
    synth->key(hio::KeyCode::unicode('z'), hio::InputDirection::Press);
    synth->key(hio::KeyCode::unicode('z'), hio::InputDirection::Release);
    EXPECT_EQ(observer.events(6), (std::vector<Event>{{kpress, shift}, {kpress, z}, {krelease, z}, {krelease, shift},
                                                      {kpress, z}, {krelease, z}}));
    using N = hio::KeyCode::Name;
    std::vector<Event> want;
    for (const auto& [name, sym] : {std::pair{N::Return, XKB_KEY_Return}, {N::F12, XKB_KEY_F12}, {N::Meta, XKB_KEY_Super_L}}) {
        synth->key({name, 0}, hio::InputDirection::Press);
        synth->key({name, 0}, hio::InputDirection::Release);
        want.push_back({kpress, code(sym)});
        want.push_back({krelease, code(sym)});
    }
    EXPECT_EQ(observer.events(6), want);
    // A character the keymap lacks is dropped.
    EXPECT_FALSE(synth->key(hio::KeyCode::unicode(0x2603), hio::InputDirection::Press));
}

TEST_F(InputSynthX, AKeyboardMappingChangedOnTheServerIsReadAgain) {
    // A keycode the server's mapping leaves empty takes a keysym it had nowhere.
    const auto* setup = xcb_get_setup(observer.c);
    std::optional<std::uint8_t> spare;
    std::vector<xcb_keysym_t> empty;
    for (int k = setup->max_keycode; k >= setup->min_keycode && !spare; --k) {
        empty = observer.mapping(static_cast<std::uint8_t>(k));
        if (!empty.empty() && std::all_of(empty.begin(), empty.end(), [](auto s) { return s == XKB_KEY_NoSymbol; }))
            spare = static_cast<std::uint8_t>(k);
    }
    ASSERT_TRUE(spare) << "the server's mapping has no empty keycode";
    const auto snowman = hio::KeyCode::unicode(0x2603);
    const auto sym = fw::keysym_of(snowman);
    ASSERT_FALSE(synth->keycode_of(sym));
    auto with = empty;
    with[0] = sym;
    observer.remap(*spare, with);
    struct Restore {
        Observer& o;
        std::uint8_t k;
        std::vector<xcb_keysym_t> syms;
        ~Restore() { o.remap(k, syms); }
    } restore{observer, *spare, empty};
    EXPECT_TRUE(observer.until([&] { return synth->keycode_of(sym).has_value(); })) << "the old mapping stayed";
    EXPECT_EQ(synth->keycode_of(sym), (std::pair<std::uint8_t, bool>{*spare, false}));
    EXPECT_EQ(synth->keycodes_of(sym), std::vector<std::uint8_t>{*spare});
    EXPECT_TRUE(synth->key(snowman, hio::InputDirection::Press));
    EXPECT_TRUE(synth->key(snowman, hio::InputDirection::Release));
    EXPECT_EQ(observer.events(2), (std::vector<Event>{{kpress, *spare}, {krelease, *spare}}));
    // Taken off again, it is gone from the lookups too.
    observer.remap(*spare, empty);
    EXPECT_TRUE(observer.until([&] { return !synth->keycode_of(sym); })) << "the keysym stayed found";
    EXPECT_TRUE(synth->keycodes_of(sym).empty());
    EXPECT_FALSE(synth->key(snowman, hio::InputDirection::Press));
}

TEST_F(InputSynthX, WhatARunLeftPressedIsReleasedWhenItsOutputThreadEnds) {
    const auto shift = code(XKB_KEY_Shift_L);
    auto made = hio::create_threaded_driver(std::make_unique<hio::SystemInputDriver>(std::move(synth), nullptr));
    ASSERT_TRUE(made) << made.error();
    auto& out = **made;
    out.move_mouse(50, 50, hio::CoordinateMode::Absolute);
    out.key({hio::KeyCode::Name::Shift, 0}, hio::InputDirection::Press);
    out.button(hio::MouseButton::Middle, hio::InputDirection::Press);
    EXPECT_EQ(out.location(), (hio::Position{50, 50}));
    EXPECT_TRUE(observer.until([&] { return observer.key_down(shift) && (observer.pointer().second & XCB_BUTTON_MASK_2); }));
    ASSERT_TRUE(out.drain(std::chrono::steady_clock::now() + 30s));
    // The server takes the released connection's last requests in its own
    // time; without the releases they would stay down for good.
    EXPECT_TRUE(observer.until([&] { return !observer.key_down(shift); })) << "Shift stayed down";
    EXPECT_TRUE(observer.until([&] { return !(observer.pointer().second & XCB_BUTTON_MASK_2); }))
        << "the middle button stayed down";
}

TEST_F(InputSynthX, TheKeyStateShowsAHeldKeyWithinTwoReadsOfItsPressAndNoneAfterItsRelease) {
    hio::KeyState state;
    ASSERT_TRUE(state.watching());
    const auto shift = state.resolve("shift"), lshift = state.resolve("LShift"), rshift = state.resolve("rshift");
    const auto control = state.resolve("control"), z = state.resolve("z"), unknown = state.resolve("f13");
    EXPECT_TRUE(shift.any());
    EXPECT_TRUE(z.any());
    EXPECT_FALSE(unknown.any());
    EXPECT_FALSE(state.held(shift));
    const auto after = [&](auto&& press, bool want) {
        press();
        EXPECT_TRUE(observer.until([&] { return observer.key_down(code(XKB_KEY_Shift_L)) == want; }));
        const auto pressed_at = state.reads();
        EXPECT_TRUE(observer.until([&] { return state.reads() >= pressed_at + 2; })) << "the key state stopped reading";
        EXPECT_EQ(state.held(shift), want);
        EXPECT_EQ(state.held(lshift), want);
        EXPECT_FALSE(state.held(rshift));
        EXPECT_FALSE(state.held(control));
    };
    after([&] { synth->key({hio::KeyCode::Name::LShift, 0}, hio::InputDirection::Press); }, true);
    after([&] { synth->key({hio::KeyCode::Name::LShift, 0}, hio::InputDirection::Release); }, false);
    hio::KeyState nowhere(":4242");
    EXPECT_FALSE(nowhere.watching());
    EXPECT_FALSE(nowhere.held(KeycodeSetAll()));
}

TEST(InputSynthOpen, WithoutADisplayOrOnWaylandItCannotOpen) {
    EXPECT_FALSE(fw::InputSynth::open(":4242"));
    EXPECT_NE(fw::InputSynth::open(":4242").error().find("xcb error"), std::string::npos);
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    const auto wayland = fw::InputSynth::open();
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_FALSE(wayland);
    EXPECT_EQ(wayland.error(), "Wayland input emulation is not available in this build");
}

// These start X servers of their own: DISPLAY comes back for the suite's.
class OwnServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* d = std::getenv("DISPLAY")) _display = d;
    }
    void TearDown() override {
        if (_display.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", _display.c_str(), 1);
    }

private:
    std::string _display;
};

TEST_F(OwnServer, LogicalPixelsOfAScaledMonitorLandInTheServersPixels) {
    hub_test::Xvfb big("3840x2160x24");
    if (!big.ok()) GTEST_SKIP() << "no display: " << big.reason();
    auto synth = fw::InputSynth::open();
    ASSERT_TRUE(synth) << synth.error();
    auto made = hio::create_threaded_driver(std::make_unique<hio::SystemInputDriver>(std::move(*synth), nullptr));
    ASSERT_TRUE(made) << made.error();
    std::shared_ptr<hio::ChannelOutputDriver> out = std::move(*made);
    hio::MouseController mc(out);
    ASSERT_EQ(mc.set_monitors({{std::nullopt, 0, 0, 3840, 2160, 2.0, true}}), 1u);
    auto s = mc.mouse_settings();
    s.velocity_factor = 0;
    s.scaling_factor = 1000;
    mc.set_mouse_settings(s);
    mc.move_mouse(0.04f, 0.04f, 0, 0, 1);  // from the centre (960, 540) to logical (1000, 500)
    EXPECT_EQ(out->location(), (hio::Position{2000, 1000}));
    ASSERT_TRUE(out->drain(std::chrono::steady_clock::now() + 30s));
}

TEST_F(OwnServer, AServerThatGoesMidRunDropsTheActionsAndTheProcessStays) {
    auto gone = std::make_unique<hub_test::Xvfb>();
    if (!gone->ok()) GTEST_SKIP() << "no display: " << gone->reason();
    auto synth = fw::InputSynth::open();
    ASSERT_TRUE(synth) << synth.error();
    auto& s = **synth;
    EXPECT_TRUE(s.move_absolute(10, 10));
    gone.reset();  // the X server ends
    // The first calls may still reach the socket's buffer; none may end the process.
    for (int i = 0; i < 100; ++i) {
        s.key(hio::KeyCode::unicode('a'), hio::InputDirection::Press);
        s.button(hio::MouseButton::Left, hio::InputDirection::Press);
        s.scroll_clicks(3, hio::ScrollAxis::Vertical);
    }
    EXPECT_EQ(s.pointer(), std::nullopt);
    EXPECT_FALSE(s.connected());
    EXPECT_FALSE(s.move_absolute(1, 1));
    EXPECT_EQ(s.key_map(), std::nullopt);
}

}  // namespace
