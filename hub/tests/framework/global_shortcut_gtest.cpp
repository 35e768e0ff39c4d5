// Global shortcuts on a private Xvfb: the real facility, keys injected by a
// second client through the X test extension, a focused window of the tests
// that records what reaches it, a third client's grab, lock keys and a
// layout switched under a running facility; then the keyboard source on it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <gtest/gtest.h>

#include "framework/global_shortcut.hpp"
#include "framework/input_synth.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "support/xvfb.hpp"
#include "triggers/sources/source.hpp"

namespace {

namespace fw = device_manager::framework;
namespace hio = device_manager::hid::io;
using namespace std::chrono_literals;
using fw::ShortcutState;

// Another X client: a focused window recording the keys it gets, raw
// key injection for the lock keys, and grabs of its own.
class Client {
public:
    Client() {
        c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) return;
        const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        root = screen->root;
        window = xcb_generate_id(c);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c, window);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        sync();
    }
    // Its grabs go before it does: the server notices a hang-up only when it
    // next reads the socket, so a grab made right after could still collide.
    ~Client() {
        if (!c) return;
        if (!xcb_connection_has_error(c)) ungrab(XCB_GRAB_ANY, XCB_MOD_MASK_ANY);
        xcb_disconnect(c);
    }
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
    void key(std::uint8_t code, bool press) {
        xcb_test_fake_input(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }
    void tap(std::uint8_t code) {
        key(code, true);
        key(code, false);
    }
    void ungrab(std::uint8_t code, std::uint16_t mods) {
        std::free(xcb_request_check(c, xcb_ungrab_key_checked(c, code, root, mods)));
    }
    bool grab(std::uint8_t code, std::uint16_t mods) {
        auto* e = xcb_request_check(c, xcb_grab_key_checked(c, 1, root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(e);
        return e == nullptr;
    }
    // The keys the focused window got: (press?, keycode).
    std::vector<std::pair<bool, std::uint8_t>> keys() {
        std::vector<std::pair<bool, std::uint8_t>> out;
        while (auto* e = xcb_poll_for_event(c)) {
            const auto type = e->response_type & 0x7f;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
                out.emplace_back(type == XCB_KEY_PRESS, reinterpret_cast<xcb_key_press_event_t*>(e)->detail);
            std::free(e);
        }
        return out;
    }
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0, window = 0;
};

class Recorder {
public:
    explicit Recorder(hub_test::FakeApp& app) : _app(app) {}
    fw::ShortcutHandler handler() {
        return [this](const fw::ShortcutEvent& e) {
            std::lock_guard l(_mutex);
            _events.push_back({e.accelerator, e.state, _app.on_main_thread()});
        };
    }
    struct Event {
        std::string accelerator;
        ShortcutState state;
        bool on_main;
        bool operator==(const Event&) const = default;
    };
    std::vector<Event> events() {
        std::lock_guard l(_mutex);
        return _events;
    }
    bool has(std::size_t n) {
        return hub_test::eventually([&] { return events().size() >= n; });
    }

private:
    hub_test::FakeApp& _app;
    std::mutex _mutex;
    std::vector<Event> _events;
};

class GlobalShortcutGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb = new hub_test::Xvfb(); }
    static void TearDownTestSuite() {
        delete xvfb;
        xvfb = nullptr;
    }
    void SetUp() override {
        if (!xvfb->ok()) GTEST_SKIP() << "no display: " << xvfb->reason();
        auto opened = fw::X11Shortcuts::open([this](std::function<void()> job) { app.post_main(std::move(job)); });
        ASSERT_TRUE(opened) << opened.error();
        shortcuts = std::move(*opened);
        auto synthesis = fw::InputSynth::open();
        ASSERT_TRUE(synthesis) << synthesis.error();
        synth = std::move(*synthesis);
        ASSERT_NE(client.c, nullptr);
    }
    std::uint8_t code(std::uint32_t keysym) {
        const auto k = synth->keycode_of(keysym);
        EXPECT_TRUE(k) << keysym;
        return k ? k->first : 0;
    }
    void alt_c(bool alt_first_up = false) {
        synth->key({hio::KeyCode::Name::Alt}, hio::InputDirection::Press);
        synth->key(hio::KeyCode::unicode('c'), hio::InputDirection::Press);
        if (alt_first_up) synth->key({hio::KeyCode::Name::Alt}, hio::InputDirection::Release);
        synth->key(hio::KeyCode::unicode('c'), hio::InputDirection::Release);
        if (!alt_first_up) synth->key({hio::KeyCode::Name::Alt}, hio::InputDirection::Release);
    }
    std::vector<Recorder::Event> press_release(const char* acc) {
        return {{acc, ShortcutState::Pressed, true}, {acc, ShortcutState::Released, true}};
    }

    static inline hub_test::Xvfb* xvfb = nullptr;
    hub_test::FakeApp app;
    Client client;
    Recorder rec{app};
    std::unique_ptr<fw::X11Shortcuts> shortcuts;
    std::unique_ptr<fw::InputSynth> synth;
};

TEST_F(GlobalShortcutGui, APressAndAReleaseReachTheHandlerOnTheMainLoop) {
    ASSERT_TRUE(shortcuts->register_shortcut("Alt+C", rec.handler()));
    alt_c();
    ASSERT_TRUE(rec.has(2)) << "waited for the press and the release";
    EXPECT_EQ(rec.events(), press_release("Alt+C"));
    ASSERT_TRUE(shortcuts->unregister_shortcut("Alt+C"));
    client.keys();
    alt_c();
    // Ungrabbed, the key goes to the focused window again.
    const std::pair<bool, std::uint8_t> c_down{true, code(XKB_KEY_c)};
    std::vector<std::pair<bool, std::uint8_t>> seen;
    ASSERT_TRUE(hub_test::eventually([&] {
        for (auto k : client.keys()) seen.push_back(k);
        return std::find(seen.begin(), seen.end(), c_down) != seen.end();
    })) << "waited for the focused window to get c";
    ASSERT_TRUE(shortcuts->register_shortcut("Alt+C", rec.handler())) << "registered again";
}

TEST_F(GlobalShortcutGui, AHeldShortcutIsOnePressAndOneRelease) {
    ASSERT_TRUE(shortcuts->register_shortcut("Alt+C", rec.handler()));
    synth->key({hio::KeyCode::Name::Alt}, hio::InputDirection::Press);
    synth->key(hio::KeyCode::unicode('c'), hio::InputDirection::Press);
    // Long enough for the server's auto-repeat (after 660 ms, every 40 ms).
    std::this_thread::sleep_for(1500ms);
    synth->key(hio::KeyCode::unicode('c'), hio::InputDirection::Release);
    synth->key({hio::KeyCode::Name::Alt}, hio::InputDirection::Release);
    ASSERT_TRUE(rec.has(2)) << "waited for the release";
    // Whatever else was on its way has arrived once a later shortcut has.
    ASSERT_TRUE(shortcuts->register_shortcut("Alt+X", rec.handler()));
    synth->key({hio::KeyCode::Name::Alt}, hio::InputDirection::Press);
    synth->key(hio::KeyCode::unicode('x'), hio::InputDirection::Press);
    synth->key(hio::KeyCode::unicode('x'), hio::InputDirection::Release);
    synth->key({hio::KeyCode::Name::Alt}, hio::InputDirection::Release);
    ASSERT_TRUE(rec.has(4)) << "waited for Alt+X";
    auto expected = press_release("Alt+C");
    for (auto& e : press_release("Alt+X")) expected.push_back(e);
    EXPECT_EQ(rec.events(), expected);
}

// While held, the chord's grab takes what is typed: a keystroke waits.
TEST_F(GlobalShortcutGui, AChordIsHeldFromItsPressUntilItsKeyIsLetGo) {
    ASSERT_TRUE(shortcuts->register_shortcut("Alt+C", rec.handler()));
    EXPECT_FALSE(shortcuts->any_held());
    synth->key({hio::KeyCode::Name::Alt}, hio::InputDirection::Press);
    synth->key(hio::KeyCode::unicode('c'), hio::InputDirection::Press);
    ASSERT_TRUE(rec.has(1)) << "waited for the press";
    EXPECT_TRUE(shortcuts->any_held());
    client.keys();
    synth->key(hio::KeyCode::unicode('x'), hio::InputDirection::Press);
    synth->key(hio::KeyCode::unicode('x'), hio::InputDirection::Release);
    client.sync();
    EXPECT_TRUE(client.keys().empty()) << "a key typed under the grab reached the focused window";
    synth->key(hio::KeyCode::unicode('c'), hio::InputDirection::Release);
    ASSERT_TRUE(rec.has(2)) << "waited for the release";
    EXPECT_FALSE(shortcuts->any_held()) << "Alt is still down, but the grab has ended";
    synth->key({hio::KeyCode::Name::Alt}, hio::InputDirection::Release);
    ASSERT_TRUE(shortcuts->unregister_shortcut("Alt+C"));
}

TEST_F(GlobalShortcutGui, AltLetGoFirstStillReleases) {
    ASSERT_TRUE(shortcuts->register_shortcut("Alt+C", rec.handler()));
    alt_c(true);
    ASSERT_TRUE(rec.has(2)) << "waited for the release";
    EXPECT_EQ(rec.events(), press_release("Alt+C"));
}

TEST_F(GlobalShortcutGui, ItFiresWithNumLockAndCapsLockOn) {
    ASSERT_TRUE(shortcuts->register_shortcut("Alt+C", rec.handler()));
    const auto num = code(XKB_KEY_Num_Lock), caps = code(XKB_KEY_Caps_Lock);
    ASSERT_NE(num, 0);
    ASSERT_NE(caps, 0);
    client.tap(num);
    alt_c();
    ASSERT_TRUE(rec.has(2)) << "waited for Alt+C with NumLock on";
    client.tap(caps);
    alt_c();
    ASSERT_TRUE(rec.has(4)) << "waited for Alt+C with both locks on";
    client.tap(num);
    alt_c();
    ASSERT_TRUE(rec.has(6)) << "waited for Alt+C with CapsLock on";
    client.tap(caps);
    auto expected = press_release("Alt+C");
    for (int i = 0; i < 2; ++i)
        for (auto& e : press_release("Alt+C")) expected.push_back(e);
    EXPECT_EQ(rec.events(), expected);
}

TEST_F(GlobalShortcutGui, RefusesAChordAnotherClientHoldsOrThatIsRegisteredUnderAnotherText) {
    Client other;
    ASSERT_TRUE(other.grab(code(XKB_KEY_c), XCB_MOD_MASK_1));
    const auto held = shortcuts->register_shortcut("Alt+C", rec.handler());
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "Alt+C is already grabbed by another client");

    ASSERT_TRUE(shortcuts->register_shortcut("Alt+X", rec.handler()));
    const auto twice = shortcuts->register_shortcut("alt+x", rec.handler());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "already registered as 'Alt+X'");
    const auto bad = shortcuts->register_shortcut("Alt+", rec.handler());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "unknown key ``");
}

TEST_F(GlobalShortcutGui, AKeyTheKeymapLacksIsRefusedAndNothingIsGrabbed) {
    // The highest function key this server's keymap lacks.
    int f = 24;
    while (f > 12 && synth->keycode_of(XKB_KEY_F1 + static_cast<std::uint32_t>(f - 1))) --f;
    if (f == 12) GTEST_SKIP() << "this keymap has every function key";
    const auto accelerator = "Alt+F" + std::to_string(f);
    const auto absent = shortcuts->register_shortcut(accelerator, rec.handler());
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "`" + accelerator + "` is not on this keyboard");
    // Keycode 0 would have been the whole keyboard: every key still reaches the window.
    client.keys();
    synth->key({hio::KeyCode::Name::Alt}, hio::InputDirection::Press);
    synth->key(hio::KeyCode::unicode('q'), hio::InputDirection::Press);
    synth->key(hio::KeyCode::unicode('q'), hio::InputDirection::Release);
    synth->key({hio::KeyCode::Name::Alt}, hio::InputDirection::Release);
    std::vector<std::pair<bool, std::uint8_t>> seen;
    ASSERT_TRUE(hub_test::eventually([&] {
        for (auto k : client.keys()) seen.push_back(k);
        return seen.size() >= 4;
    })) << "waited for the window to get Alt+Q";
}

TEST_F(GlobalShortcutGui, AfterALayoutSwitchAShortcutFollowsItsKey) {
    const auto z_before = code(XKB_KEY_z);
    ASSERT_TRUE(shortcuts->register_shortcut("Alt+Z", rec.handler()));
    // This test's clients hold the server, so the layout stays.
    ASSERT_EQ(std::system("setxkbmap de"), 0);
    ASSERT_TRUE(hub_test::eventually([&] { return synth->keycode_of(XKB_KEY_z) && code(XKB_KEY_z) != z_before; }))
        << "waited for the new layout";
    const auto restore = [] { return std::system("setxkbmap us"); };
    // Until the facility holds the new key, Alt+Z reaches the focused window
    // whole; a probing grab of another client would race the regrab and win.
    client.keys();
    bool fired = false;
    for (int round = 0; round < 100 && !fired; ++round) {
        synth->key({hio::KeyCode::Name::Alt}, hio::InputDirection::Press);
        synth->key(hio::KeyCode::unicode('z'), hio::InputDirection::Press);
        synth->key(hio::KeyCode::unicode('z'), hio::InputDirection::Release);
        synth->key({hio::KeyCode::Name::Alt}, hio::InputDirection::Release);
        std::size_t seen = 0;
        ASSERT_TRUE(hub_test::eventually([&] {
            seen += client.keys().size();
            fired = rec.events().size() >= 2;
            return fired || seen >= 4;
        })) << "waited for Alt+Z to reach the window or the facility";
    }
    EXPECT_EQ(restore(), 0);
    ASSERT_TRUE(fired) << "waited for Alt+Z on the new layout";
    EXPECT_EQ(rec.events(), press_release("Alt+Z"));
}

TEST_F(GlobalShortcutGui, AnEndedServerAnswersErrorsAtOnceAndItsReaderSaysSoOnce) {
    hub_test::LogFile log;
    const std::string display = xvfb->display();
    auto gone = std::make_unique<hub_test::Xvfb>();
    ::setenv("DISPLAY", display.c_str(), 1);  // the other tests' server stays the default
    ASSERT_TRUE(gone->ok()) << gone->reason();
    auto opened = fw::X11Shortcuts::open([this](std::function<void()> job) { app.post_main(std::move(job)); },
                                         gone->display().c_str());
    ASSERT_TRUE(opened) << opened.error();
    auto facility = std::move(*opened);
    ASSERT_TRUE(facility->register_shortcut("Alt+C", rec.handler()));
    gone.reset();
    ASSERT_TRUE(hub_test::eventually([&] { return log.has("global shortcuts: the X server connection is gone"); }))
        << "waited for the reader to end";
    const auto registering = facility->register_shortcut("Alt+X", rec.handler());
    ASSERT_FALSE(registering);
    EXPECT_EQ(registering.error(), "the X server is gone");
    const auto unregistering = facility->unregister_shortcut("Alt+C");
    ASSERT_FALSE(unregistering);
    EXPECT_EQ(unregistering.error(), "the X server is gone");
    facility.reset();
    EXPECT_EQ(log.count("global shortcuts: the X server connection is gone"), 1u);
}

// The keyboard source on the real facility.
class KeyboardSourceGui : public GlobalShortcutGui {};

TEST_F(KeyboardSourceGui, RefusalsPassThroughAndEdgesComeOnTheMainLoopRoundAfterRound) {
    using namespace device_manager::triggers;
    using namespace device_manager::triggers::sources;
    app.shortcuts = shortcuts.get();
    std::mutex mutex;
    std::vector<std::tuple<Edge, std::optional<std::string>, bool>> edges;
    const auto sink = std::make_shared<const EdgeFn>([&](Edge e, std::optional<std::string> d) {
        std::lock_guard l(mutex);
        edges.emplace_back(e, std::move(d), app.on_main_thread());
    });
    const TriggerKind kind = Keyboard{"Alt+C"};
    {
        Client other;
        ASSERT_TRUE(other.grab(code(XKB_KEY_c), XCB_MOD_MASK_1));
        const auto refused = KeyboardSource{}.register_binding(TriggerCtx{app, kind, sink});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "register shortcut 'Alt+C': Alt+C is already grabbed by another client");
    }
    for (int round = 0; round < 2; ++round) {
        auto handle = KeyboardSource{}.register_binding(TriggerCtx{app, kind, sink});
        ASSERT_TRUE(handle) << handle.error();
        alt_c();
        ASSERT_TRUE(hub_test::eventually([&] {
            std::lock_guard l(mutex);
            return edges.size() >= 2u * (round + 1);
        })) << "waited for the edges of round " << round;
    }
    std::lock_guard l(mutex);
    EXPECT_EQ(edges, (decltype(edges){{Edge::Press, std::nullopt, true},
                                      {Edge::Release, std::nullopt, true},
                                      {Edge::Press, std::nullopt, true},
                                      {Edge::Release, std::nullopt, true}}));
    app.shortcuts = nullptr;
}

}  // namespace
