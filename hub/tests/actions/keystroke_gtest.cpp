// Keystrokes typed into a focused window of the test on a private Xvfb: the
// window records every key press and release with the modifier state, and
// the server's key map tells which keys are still down after each keystroke.
#include <chrono>
#include <optional>
#include <vector>

#include <poll.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <gtest/gtest.h>

#include "actions/keystroke.hpp"
#include "framework/input_synth.hpp"
#include "support/fake_app.hpp"
#include "support/xvfb.hpp"

namespace {

namespace ks = device_manager::actions::keystroke;
namespace fw = device_manager::framework;
using device_manager::hid::io::KeyCode;
using namespace std::chrono_literals;

struct Key {
    bool down;
    std::uint8_t keycode;
    std::uint16_t state;
    bool operator==(const Key&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Key& k) {
    return o << (k.down ? "down " : "up ") << int(k.keycode) << " state " << k.state;
}

class Window {
public:
    Window() {
        c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) return;
        const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window = xcb_generate_id(c);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                          values);
        xcb_map_window(c, window);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    ~Window() {
        if (c) xcb_disconnect(c);
    }
    // The next `n` key events (30 s at most).
    std::vector<Key> keys(std::size_t n) {
        std::vector<Key> got;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            xcb_generic_event_t* e = xcb_poll_for_event(c);
            if (!e) {
                pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            const auto type = e->response_type & 0x7f;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e);
                got.push_back({type == XCB_KEY_PRESS, k->detail, k->state});
            }
            free(e);
        }
        return got;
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
    xcb_connection_t* c = nullptr;
    xcb_window_t window = 0;
};

// The input layer, refusing one chosen press as the server never would.
class Refusing final : public ks::KeySynth {
public:
    Refusing(std::unique_ptr<ks::KeySynth> inner, KeyCode refuse) : _inner(std::move(inner)), _refuse(refuse) {}
    fw::Done press(KeyCode k) override {
        if (k == _refuse) return fw::Done::failure("refused by the test");
        return _inner->press(k);
    }
    fw::Done release(KeyCode k) override { return _inner->release(k); }

private:
    std::unique_ptr<ks::KeySynth> _inner;
    KeyCode _refuse;
};

class KeystrokeGui : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb = new hub_test::Xvfb(); }
    static void TearDownTestSuite() {
        delete xvfb;
        xvfb = nullptr;
    }
    void SetUp() override {
        if (!xvfb->ok()) GTEST_SKIP() << "no display: " << xvfb->reason();
        window.emplace();
        ASSERT_NE(window->c, nullptr);
        auto opened = fw::InputSynth::open();
        ASSERT_TRUE(opened) << opened.error();
        lookup = std::move(*opened);
    }
    void TearDown() override { ks::set_opener_for_test(nullptr); }
    std::uint8_t code(std::uint32_t keysym) {
        const auto k = lookup->keycode_of(keysym);
        EXPECT_TRUE(k) << keysym;
        return k ? k->first : 0;
    }
    fw::Done send(const std::string& accelerator) { return app.run(ks::send(app, accelerator, true)); }

    static inline hub_test::Xvfb* xvfb = nullptr;
    std::optional<Window> window;
    std::unique_ptr<fw::InputSynth> lookup;
    hub_test::FakeApp app;
};

constexpr std::uint16_t control_mask = XCB_MOD_MASK_CONTROL;

TEST_F(KeystrokeGui, TypesHeldKeysAroundTheClickedKeyAndLeavesNothingDown) {
    const auto ctrl = code(XKB_KEY_Control_L), c = code(XKB_KEY_c);
    ASSERT_TRUE(send("Control+c"));
    EXPECT_EQ(window->keys(4),
              (std::vector<Key>{{true, ctrl, 0}, {true, c, control_mask}, {false, c, control_mask}, {false, ctrl, control_mask}}));
    EXPECT_TRUE(window->down().empty());

    const auto k1 = code(XKB_KEY_1), k2 = code(XKB_KEY_2), k3 = code(XKB_KEY_3);
    ASSERT_TRUE(send("1+2+3"));
    EXPECT_EQ(window->keys(6), (std::vector<Key>{{true, k1, 0}, {true, k2, 0}, {true, k3, 0}, {false, k3, 0}, {false, k2, 0},
                                                 {false, k1, 0}}));
    EXPECT_TRUE(window->down().empty());

    const auto a = code(XKB_KEY_a), b = code(XKB_KEY_b);
    ASSERT_TRUE(send("a+b"));
    EXPECT_EQ(window->keys(4), (std::vector<Key>{{true, a, 0}, {true, b, 0}, {false, b, 0}, {false, a, 0}}));
    EXPECT_TRUE(window->down().empty());
}

TEST_F(KeystrokeGui, AFailedPressLeavesNoKeyDownWhileOtherClientsStayConnected) {
    const auto ctrl = code(XKB_KEY_Control_L);
    ks::set_opener_for_test([]() -> device_manager::Expected<std::unique_ptr<ks::KeySynth>> {
        auto inner = ks::open_input_layer();
        if (!inner) return inner;
        return std::unique_ptr<ks::KeySynth>(
            std::make_unique<Refusing>(std::move(*inner), KeyCode{KeyCode::Name::Shift, 0}));
    });
    const auto refused = send("Control+Shift+x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refused by the test");
    EXPECT_EQ(window->keys(2), (std::vector<Key>{{true, ctrl, 0}, {false, ctrl, control_mask}}));
    EXPECT_TRUE(window->down().empty());

    ks::set_opener_for_test(nullptr);
    // A character the keymap lacks: the held key still goes up.
    const auto missing = send("Control+\x01");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no such key"), std::string::npos) << missing.error();
    EXPECT_EQ(window->keys(2), (std::vector<Key>{{true, ctrl, 0}, {false, ctrl, control_mask}}));
    EXPECT_TRUE(window->down().empty());
}

}  // namespace
