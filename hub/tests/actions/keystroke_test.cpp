#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "actions/action_commands.hpp"
#include "actions/dispatch.hpp"
#include "actions/keystroke.hpp"
#include "features/undo.hpp"
#include "support/fake_app.hpp"
#include "support/invoke.hpp"
#include "support/log_file.hpp"
#include "support/paused_clock.hpp"

namespace ks = device_manager::actions::keystroke;
using device_manager::hid::io::KeyCode;
using Name = KeyCode::Name;

namespace {

std::string keys_text(const ks::ParsedAccelerator& p) {
    std::string out;
    for (const auto& m : p.modifiers) out += device_manager::hid::io::debug_text(m) + " ";
    return out + "| " + device_manager::hid::io::debug_text(p.key);
}

TEST(Keystroke, ParsesAcceleratorsIntoHeldKeysAndAKeyOrOneOfThreeErrors) {
    struct Case {
        std::string text, keys, error;
    };
    const std::vector<Case> cases{
        {"Control + c", "Control | Unicode('c')", ""},
        {"Control+c", "Control | Unicode('c')", ""},
        {"Control++c", "Control | Unicode('c')", ""},
        {"Control++", "| Control", ""},
        {"a+b", "Unicode('a') | Unicode('b')", ""},
        {"Shift+Alt+F4", "Shift Alt | F4", ""},
        {"", "", "empty keystroke accelerator: \"\""},
        {"+", "", "empty keystroke accelerator: \"+\""},
        {"+ +", "", "empty keystroke accelerator: \"+ +\""},
        {"\t+\n", "", "empty keystroke accelerator: \"\\t+\\n\""},
        {"Ctrl+c", "", "UnknownKey(\"Ctrl\")"},
        {"Control+mouse_left", "", "not a keyboard key: MouseLeft"},
        {"Control+Mouse_Forward", "", "not a keyboard key: MouseForward"},
        {"Ctrl+mouse_left", "", "UnknownKey(\"Ctrl\")"},
        {"Control+\xc3\xa9t\xc3\xa9", "", "UnknownKey(\"\xc3\xa9t\xc3\xa9\")"},
    };
    for (const auto& c : cases) {
        const auto parsed = ks::parse_accelerator(c.text);
        EXPECT_EQ(parsed ? keys_text(*parsed) : "", c.keys) << c.text;
        EXPECT_EQ(parsed ? "" : parsed.error(), c.error) << c.text;
    }
    const auto huge = ks::parse_accelerator(std::string(64 * 1024, 'x'));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().rfind("UnknownKey(\"xxx", 0), 0u);
    EXPECT_EQ(ks::parse_accelerator(std::string(64 * 1024, '+')).error().size(),
              std::string("empty keystroke accelerator: \"\"").size() + 64 * 1024);
}

// Records what it is asked and refuses the chosen press. The user holds the
// keys of `looks` front, one entry a look, the last for good.
class ScriptedSynth final : public ks::KeySynth {
public:
    explicit ScriptedSynth(std::optional<KeyCode> refuse = std::nullopt) : _refuse(refuse) {}
    device_manager::framework::Done press(KeyCode k) override {
        if (_refuse && k == *_refuse) return device_manager::framework::Done::failure("refused " + debug_text(k));
        events.push_back("down " + debug_text(k));
        return std::monostate{};
    }
    device_manager::framework::Done release(KeyCode k) override {
        events.push_back("up " + debug_text(k));
        return std::monostate{};
    }
    std::vector<std::uint8_t> held_modifiers() override {
        ++looked;
        if (looks.empty()) return {};
        auto now = looks.front();
        if (looks.size() > 1) looks.erase(looks.begin());
        return now;
    }
    std::vector<std::string> events;
    std::vector<std::vector<std::uint8_t>> looks;
    int looked = 0;

private:
    static std::string debug_text(KeyCode k) { return device_manager::hid::io::debug_text(k); }
    std::optional<KeyCode> _refuse;
};

TEST(Keystroke, TypesHeldKeysAroundTheClickAndReleasesWhatItPressedOnFailure) {
    struct Case {
        std::string accelerator;
        std::optional<KeyCode> refuse;
        std::vector<std::string> events;
        std::string error;
    };
    const KeyCode control{Name::Control, 0}, shift{Name::Shift, 0};
    const std::vector<Case> cases{
        {"Control+c", {}, {"down Control", "down Unicode('c')", "up Unicode('c')", "up Control"}, ""},
        {"1+2+3", {}, {"down Unicode('1')", "down Unicode('2')", "down Unicode('3')", "up Unicode('3')", "up Unicode('2')",
                       "up Unicode('1')"}, ""},
        {"Control+Shift+x", shift, {"down Control", "up Control"}, "refused Shift"},
        {"Control+x", control, {}, "refused Control"},
        {"Control+Shift+x", KeyCode::unicode('x'), {"down Control", "down Shift", "up Shift", "up Control"},
         "refused Unicode('x')"},
    };
    for (const auto& c : cases) {
        ScriptedSynth synth(c.refuse);
        const auto typed = ks::type_accelerator(synth, *ks::parse_accelerator(c.accelerator));
        EXPECT_EQ(synth.events, c.events) << c.accelerator;
        EXPECT_EQ(typed ? "" : typed.error(), c.error) << c.accelerator;
    }
}

// The sender over a scripted synthesiser and a paused clock.
class KeystrokeSend : public ::testing::Test {
protected:
    KeystrokeSend() {
        device_manager::features::undo::set_clock_for_test(clock);
        ks::set_opener_for_test([this]() -> device_manager::Expected<std::unique_ptr<ks::KeySynth>> {
            if (!open_error.empty()) return device_manager::Expected<std::unique_ptr<ks::KeySynth>>::failure(open_error);
            ++opened;
            return std::unique_ptr<ks::KeySynth>(std::make_unique<Forwarding>(*this));
        });
    }
    ~KeystrokeSend() override {
        ks::set_opener_for_test(nullptr);
        device_manager::features::undo::set_clock_for_test(nullptr);
    }
    struct Forwarding final : ks::KeySynth {
        explicit Forwarding(KeystrokeSend& t) : t(t) {}
        ~Forwarding() override { ++t.closed; }
        device_manager::framework::Done press(KeyCode k) override {
            std::lock_guard l(t.mutex);
            return t.synth.press(k);
        }
        device_manager::framework::Done release(KeyCode k) override {
            std::lock_guard l(t.mutex);
            return t.synth.release(k);
        }
        std::vector<std::uint8_t> held_modifiers() override {
            std::lock_guard l(t.mutex);
            return t.synth.held_modifiers();
        }
        KeystrokeSend& t;
    };
    std::vector<std::string> events() {
        std::lock_guard l(mutex);
        return synth.events;
    }
    std::future<device_manager::framework::Done> start(std::string accelerator, bool immediate) {
        return std::async(std::launch::async, [this, accelerator, immediate] {
            return app.run(ks::send(app, accelerator, immediate));
        });
    }

    std::mutex mutex;
    ScriptedSynth synth;
    std::string open_error;
    std::atomic<int> opened{0}, closed{0};
    std::shared_ptr<hub_test::PausedClock> clock = std::make_shared<hub_test::PausedClock>();
    hub_test::LogFile log;
    hub_test::FakeApp app;
};

TEST_F(KeystrokeSend, AShortcutTypesAtOnceAndAPieKeystrokeAfterThePieIsHiddenAnd120Ms) {
    const std::vector<std::string> typed{"down Control", "down Unicode('c')", "up Unicode('c')", "up Control"};
    EXPECT_TRUE(start("Control+c", true).get());
    EXPECT_EQ(events(), typed);
    EXPECT_EQ(clock->pending(), 0u);

    for (const bool with_pie : {true, false}) {
        {
            std::lock_guard l(mutex);
            synth.events.clear();
        }
        if (with_pie) ASSERT_TRUE(app.create_window({.label = "pie", .url = "pie.html"}));
        else ASSERT_TRUE(app.close("pie"));
        auto sending = start("Control+c", false);
        ASSERT_TRUE(clock->wait_for_pauses(ks::pie_focus_wait));
        EXPECT_TRUE(events().empty());
        const auto calls = app.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide pie"), 1) << with_pie;
        clock->advance(ks::pie_focus_wait);
        EXPECT_TRUE(sending.get());
        EXPECT_EQ(events(), typed);
    }
}

// A shortcut of the hub's held down: its grab would take the keys typed.
struct HeldShortcuts final : device_manager::framework::GlobalShortcuts {
    device_manager::framework::Done register_shortcut(const std::string&, device_manager::framework::ShortcutHandler) override {
        return std::monostate{};
    }
    device_manager::framework::Done unregister_shortcut(const std::string&) override { return std::monostate{}; }
    bool any_held() const override { return held.load(); }
    std::atomic<bool> held{true};
};

TEST_F(KeystrokeSend, AKeystrokeWaitsForAHeldShortcutToBeLetGoAtMostTwoSeconds) {
    HeldShortcuts shortcuts;
    app.shortcuts = &shortcuts;
    const std::vector<std::string> typed{"down Control", "down Unicode('c')", "up Unicode('c')", "up Control"};
    auto sending = start("Control+c", true);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clock->wait_for_pauses(ks::held_keys_poll));
        EXPECT_TRUE(events().empty()) << "typed into the shortcut's grab";
        clock->advance(ks::held_keys_poll);
    }
    ASSERT_TRUE(clock->wait_for_pauses(ks::held_keys_poll));
    shortcuts.held = false;  // while the sender pauses: the next look sees it let go
    clock->advance(ks::held_keys_poll);
    EXPECT_TRUE(sending.get());
    EXPECT_EQ(events(), typed);

    // Never let go: typed after the last look all the same.
    {
        std::lock_guard l(mutex);
        synth.events.clear();
    }
    shortcuts.held = true;
    auto stuck = start("Control+c", true);
    for (int i = 0; i < ks::held_keys_polls; ++i) {
        ASSERT_TRUE(clock->wait_for_pauses(ks::held_keys_poll)) << i;
        clock->advance(ks::held_keys_poll);
    }
    EXPECT_TRUE(stuck.get());
    EXPECT_EQ(events(), typed);
    app.shortcuts = nullptr;
}

// A key the keystroke lifted and pressed again for the user stayed down
// once the user had let go of it meanwhile: the keystroke waits for the
// user's modifiers instead, and never touches them.
TEST_F(KeystrokeSend, WaitsForTheUsersModifiersToBeLetGoAndSaysWhichWhenTheyAreNot) {
    const std::vector<std::string> typed{"down Control", "down Unicode('c')", "up Unicode('c')", "up Control"};
    struct Case {
        std::string label;
        std::vector<std::vector<std::uint8_t>> looks;
        int pauses;
        std::vector<std::string> events;
        std::string error;
        std::string ended;  // the log's end of the wait
    };
    const std::vector<Case> cases{
        {"none held", {}, 0, typed, "", ""},
        {"Alt let go during the wait", {{64}, {64}, {64}, {}}, 3, typed, "", "goes on: key 64 let go"},
        {"Alt and Shift held on", {{50, 64}}, ks::held_keys_polls, {},
         "not typed: key 50 and key 64 were still held down after 2 s",
         "not typed: key 50 and key 64 were still held down after 2 s"},
    };
    const auto ends = [&] {
        return log.count("[actions] sendKeystroke 'Control+c' goes on: ") +
               log.count("[actions] sendKeystroke 'Control+c' not typed: ");
    };
    for (const auto& c : cases) {
        {
            std::lock_guard l(mutex);
            synth.events.clear();
            synth.looks = c.looks;
        }
        const auto ends_before = ends();
        auto sending = start("Control+c", true);
        for (int i = 0; i < c.pauses; ++i) {
            ASSERT_TRUE(clock->wait_for_pauses(ks::held_keys_poll)) << c.label << " " << i;
            EXPECT_TRUE(events().empty()) << c.label << ": typed while the user held a modifier";
            clock->advance(ks::held_keys_poll);
        }
        const auto sent = sending.get();
        EXPECT_EQ(events(), c.events) << c.label;
        EXPECT_EQ(sent ? "" : sent.error(), c.error) << c.label;
        EXPECT_EQ(ends() - ends_before, c.ended.empty() ? 0u : 1u) << c.label << "\n" << log.text();
        if (!c.ended.empty()) EXPECT_TRUE(log.has("[actions] sendKeystroke 'Control+c' " + c.ended)) << c.label;
        EXPECT_EQ(clock->pending(), 0u) << c.label;
    }
    EXPECT_TRUE(log.has("[actions] sendKeystroke 'Control+c' waits for key 64 to be let go"));
}

// Ten shortcut presses behind a held Alt: each keystroke is typed whole, in
// the order the presses came, on one connection, after one wait; refused,
// they are all refused at the end of that one wait.
TEST_F(KeystrokeSend, KeystrokesQueuedBehindAHeldModifierAreTypedWholeInTurnAfterOneWait) {
    constexpr int presses = 10;
    struct Case {
        std::string label;
        std::vector<std::vector<std::uint8_t>> looks;
        int pauses;
        bool typed;
    };
    const std::vector<Case> cases{
        {"Alt let go after three looks", {{64}, {64}, {64}, {}}, 3, true},
        {"Alt held on", {{64}}, ks::held_keys_polls, false},
    };
    const std::string refused = "failed: not typed: key 64 was still held down after 2 s";
    for (const auto& c : cases) {
        {
            std::lock_guard l(mutex);
            synth.events.clear();
            synth.looks = c.looks;
        }
        opened = closed = 0;
        const auto refused_before = log.count(refused), waits_before = log.count("waits for key 64 to be let go");
        for (int i = 0; i < presses; ++i) {
            const device_manager::actions::SendKeystroke keystroke{"Control+" + std::to_string(i)};
            device_manager::actions::dispatch(app, keystroke, false, device_manager::actions::ActionOrigin::GlobalShortcut);
        }
        for (int i = 0; i < c.pauses; ++i) {
            ASSERT_TRUE(clock->wait_for_pauses(ks::held_keys_poll)) << c.label << " " << i;
            EXPECT_EQ(clock->pending(), 1u) << c.label << ": keystrokes waiting side by side";
            EXPECT_TRUE(events().empty()) << c.label << ": typed while the user held a modifier";
            clock->advance(ks::held_keys_poll);
        }
        std::vector<std::string> expected;
        for (int i = 0; c.typed && i < presses; ++i) {
            const auto key = "Unicode('" + std::to_string(i) + "')";
            expected.insert(expected.end(), {"down Control", "down " + key, "up " + key, "up Control"});
        }
        EXPECT_TRUE(hub_test::eventually([&] {
            return events().size() >= expected.size() &&
                   log.count(refused) - refused_before == (c.typed ? 0u : std::size_t(presses));
        })) << c.label << ": " << events().size() << " key events\n" << log.text();
        EXPECT_TRUE(hub_test::eventually([&] { return closed == opened; })) << c.label << ": a connection left open";
        EXPECT_EQ(events(), expected) << c.label;
        EXPECT_EQ(opened.load(), 1) << c.label << ": connections to the display";
        EXPECT_EQ(log.count("waits for key 64 to be let go") - waits_before, 1u) << c.label;
        EXPECT_EQ(clock->pending(), 0u) << c.label;
    }
}

TEST_F(KeystrokeSend, FailuresReachThePieCommandAndOnlyTheLogFromATrigger) {
    device_manager::framework::Commands commands(app.runtime());
    device_manager::actions::register_action_commands(commands, app);
    const auto answer = [&](const std::string& accelerator) {
        auto sending = std::async(std::launch::async, [&] {
            return hub_test::invoke(commands, "pie_send_keystroke", {{"accelerator", accelerator}});
        });
        if (clock->wait_for_pauses(ks::pie_focus_wait)) clock->advance(ks::pie_focus_wait);
        const auto a = sending.get();
        return a ? a->dump() : a.error();
    };
    // A parse error answers before any wait.
    EXPECT_EQ(hub_test::invoke(commands, "pie_send_keystroke", {{"accelerator", "Ctrl+c"}}).error(),
              "UnknownKey(\"Ctrl\")");
    EXPECT_EQ(answer("Control+c"), "null");
    open_error = "cannot connect to the X display (xcb error 1)";
    EXPECT_EQ(answer("Control+c"), open_error);
    EXPECT_EQ(hub_test::invoke(commands, "pie_send_keystroke", device_manager::ordered_json::object()).error().find("accelerator") !=
                  std::string::npos,
              true);

    device_manager::actions::dispatch(app, device_manager::actions::SendKeystroke{"Ctrl+c"}, false,
                                      device_manager::actions::ActionOrigin::GlobalShortcut);
    EXPECT_TRUE(hub_test::eventually([&] { return log.has("[actions] sendKeystroke 'Ctrl+c' failed: UnknownKey(\"Ctrl\")"); }));
}

}  // namespace
