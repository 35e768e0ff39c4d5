// Keystrokes typed into a focused window of the test on a private Xvfb: the
// window records every key press and release with the modifier state, and
// the server's key map tells which keys are still down after each keystroke.
#include <future>
#include <optional>
#include <vector>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <gtest/gtest.h>

#include "actions/keystroke.hpp"
#include "features/undo.hpp"
#include "framework/input_synth.hpp"
#include "support/fake_app.hpp"
#include "support/key_window.hpp"
#include "support/paused_clock.hpp"
#include "support/xvfb.hpp"

namespace {

namespace ks = device_manager::actions::keystroke;
namespace fw = device_manager::framework;
using device_manager::hid::io::KeyCode;

using hub_test::Key;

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
    void TearDown() override {
        ks::set_opener_for_test(nullptr);
        device_manager::features::undo::set_clock_for_test(nullptr);
    }
    std::uint8_t code(std::uint32_t keysym) {
        const auto k = lookup->keycode_of(keysym);
        EXPECT_TRUE(k) << keysym;
        return k ? k->first : 0;
    }
    fw::Done send(const std::string& accelerator) { return app.run(ks::send(app, accelerator, true)); }

    static inline hub_test::Xvfb* xvfb = nullptr;
    std::optional<hub_test::KeyWindow> window;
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

// The user, another client of the display, still holds the shortcut's Alt
// when the keystroke starts and lets go of it while the keystroke waits.
TEST_F(KeystrokeGui, AModifierTheUserHoldsHoldsTheKeystrokeBackAndIsNeverPressedByIt) {
    using device_manager::hid::io::InputDirection;
    const auto clock = std::make_shared<hub_test::PausedClock>();
    device_manager::features::undo::set_clock_for_test(clock);
    const KeyCode alt{KeyCode::Name::Alt, 0};
    const auto alt_code = code(XKB_KEY_Alt_L), ctrl = code(XKB_KEY_Control_L), c = code(XKB_KEY_c);
    constexpr std::uint16_t alt_mask = XCB_MOD_MASK_1;
    ASSERT_TRUE(lookup->key(alt, InputDirection::Press));
    ASSERT_EQ(window->keys(1), (std::vector<Key>{{true, alt_code, 0}}));

    auto sending = std::async(std::launch::async, [&] { return app.run(ks::send(app, "Control+c", true)); });
    ASSERT_TRUE(clock->wait_for_pauses(ks::held_keys_poll));
    window->drain();
    EXPECT_EQ(window->received.size(), 1u) << "typed, or touched Alt, while the user held it";
    ASSERT_TRUE(lookup->key(alt, InputDirection::Release));
    clock->advance(ks::held_keys_poll);
    ASSERT_TRUE(sending.get());
    EXPECT_EQ(window->keys(5), (std::vector<Key>{{false, alt_code, alt_mask},
                                                 {true, ctrl, 0},
                                                 {true, c, control_mask},
                                                 {false, c, control_mask},
                                                 {false, ctrl, control_mask}}));
    EXPECT_TRUE(window->down().empty());

    // Held on: the keystroke is refused, naming the key, and the key stays the user's.
    ASSERT_TRUE(lookup->key(alt, InputDirection::Press));
    ASSERT_EQ(window->keys(1), (std::vector<Key>{{true, alt_code, 0}}));
    auto refusing = std::async(std::launch::async, [&] { return app.run(ks::send(app, "Control+c", true)); });
    for (int i = 0; i < ks::held_keys_polls; ++i) {
        ASSERT_TRUE(clock->wait_for_pauses(ks::held_keys_poll)) << i;
        clock->advance(ks::held_keys_poll);
    }
    const auto refused = refusing.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not typed: Alt_L was still held down after 2 s");
    EXPECT_EQ(window->down(), std::vector<int>{alt_code});
    ASSERT_TRUE(lookup->key(alt, InputDirection::Release));
    EXPECT_EQ(window->keys(1), (std::vector<Key>{{false, alt_code, alt_mask}}));
}

// Ten callers send a keystroke at once while the user holds Alt: once Alt
// is let go each reaches the window whole, one after another.
TEST_F(KeystrokeGui, KeystrokesSentSideBySideBehindAHeldAltAreTypedWholeOneAfterAnother) {
    using device_manager::hid::io::InputDirection;
    constexpr int callers = 10;
    const auto clock = std::make_shared<hub_test::PausedClock>();
    device_manager::features::undo::set_clock_for_test(clock);
    const KeyCode alt{KeyCode::Name::Alt, 0};
    const auto alt_code = code(XKB_KEY_Alt_L), ctrl = code(XKB_KEY_Control_L), c = code(XKB_KEY_c);
    ASSERT_TRUE(lookup->key(alt, InputDirection::Press));
    ASSERT_EQ(window->keys(1), (std::vector<Key>{{true, alt_code, 0}}));

    std::vector<std::future<fw::Done>> sending;
    for (int i = 0; i < callers; ++i)
        sending.push_back(std::async(std::launch::async, [&] { return app.run(ks::send(app, "Control+c", true)); }));
    ASSERT_TRUE(clock->wait_for_pauses(ks::held_keys_poll));
    ASSERT_TRUE(lookup->key(alt, InputDirection::Release));
    // A look that still found Alt down pauses once more: that pause ends at once.
    for (auto& s : sending) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (s.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < until)
            if (clock->pending()) clock->advance(ks::held_keys_poll);
        ASSERT_EQ(s.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "a keystroke unanswered after 60 s";
        const auto sent = s.get();
        EXPECT_TRUE(sent) << sent.error();
    }
    std::vector<Key> expected{{false, alt_code, XCB_MOD_MASK_1}};
    for (int i = 0; i < callers; ++i)
        expected.insert(expected.end(), {{true, ctrl, 0}, {true, c, control_mask}, {false, c, control_mask},
                                         {false, ctrl, control_mask}});
    EXPECT_EQ(window->keys(expected.size()), expected);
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
