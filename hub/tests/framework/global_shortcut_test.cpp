// The global shortcuts' accelerator syntax, and the keyboard source over a
// facility of the test's that records registrations and can refuse them.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/global_shortcut.hpp"
#include "support/fake_app.hpp"
#include "support/log_file.hpp"
#include "triggers/sources/source.hpp"

namespace global_shortcut_test {

namespace fw = device_manager::framework;
using fw::Chord;
constexpr std::uint16_t shift = 0x1, control = 0x4, alt = 0x8, super = 0x40, altgr = 0x80;

TEST(GlobalShortcut, AcceleratorsParseToOneChordAndOneCanonicalText) {
    struct Case {
        const char* text;
        Chord chord;
        const char* canonical;
    };
    const std::vector<Case> cases{
        {"Alt+C", {alt, 'c'}, "Alt+C"},
        {"alt+c", {alt, 'c'}, "Alt+C"},
        {" Alt + X ", {alt, 'x'}, "Alt+X"},
        {"Ctrl+Shift+A", {control | shift, 'a'}, "Control+Shift+A"},
        {"CmdOrCtrl+K", {control, 'k'}, "Control+K"},
        {"CommandOrControl+Option+7", {control | alt, '7'}, "Control+Alt+7"},
        {"Super+Meta+Cmd+Command+F12", {super, 0xffc9}, "Super+F12"},
        {"AltGr+F24", {altgr, 0xffd5}, "AltGr+F24"},
        {"Ctrl+Enter", {control, 0xff0d}, "Control+Return"},
        {"Ctrl+Esc", {control, 0xff1b}, "Control+Escape"},
        {"Alt+ArrowUp", {alt, 0xff52}, "Alt+Up"},
        {"Alt+pagedown", {alt, 0xff56}, "Alt+PageDown"},
        {"Space", {0, 0x20}, "Space"},
        {"A", {0, 'a'}, "A"},
    };
    for (const auto& c : cases) {
        const auto chord = fw::parse_accelerator(c.text);
        ASSERT_TRUE(chord) << c.text << ": " << chord.error();
        EXPECT_EQ(*chord, c.chord) << c.text;
        EXPECT_EQ(fw::canonical_accelerator(*chord), c.canonical) << c.text;
        EXPECT_EQ(*fw::parse_accelerator(fw::canonical_accelerator(*chord)), *chord) << c.text;
    }
}

TEST(GlobalShortcut, BadAcceleratorsAreRefusedWithOneOfTheFixedTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases{
        {"", "empty accelerator"},
        {"  ", "empty accelerator"},
        {"+", "unknown key ``"},
        {" + ", "unknown key ``"},
        {"Ctrl+", "unknown key ``"},
        {"Control++", "unknown key ``"},
        {"C+Alt", "no modifier may follow the key"},
        {"Ctrl", "unknown key `Ctrl`"},
        {"Alt+F25", "unknown key `F25`"},
        {"Alt+F0", "unknown key `F0`"},
        {"Hyper+C", "unknown key `Hyper`"},
        {"Alt+\xc3\xa4", "unknown key `\xc3\xa4`"},
        {"Alt+\x01", "unknown key `\x01`"},
        {std::string(65536, 'A'), "unknown key `" + std::string(65536, 'A') + "`"},
    };
    for (const auto& c : cases) {
        const auto chord = fw::parse_accelerator(c.text);
        ASSERT_FALSE(chord) << c.text.substr(0, 40);
        EXPECT_EQ(chord.error(), c.error) << c.text.substr(0, 40);
    }
}

// Registrations by text, each refusable.
struct FakeShortcuts final : fw::GlobalShortcuts {
    std::map<std::string, fw::ShortcutHandler> registered;
    std::string refuse_register, refuse_unregister;
    fw::Done register_shortcut(const std::string& accelerator, fw::ShortcutHandler handler) override {
        if (!refuse_register.empty()) return fw::Done::failure(refuse_register);
        registered[accelerator] = std::move(handler);
        return fw::Done(std::monostate{});
    }
    fw::Done unregister_shortcut(const std::string& accelerator) override {
        if (!refuse_unregister.empty()) return fw::Done::failure(refuse_unregister);
        registered.erase(accelerator);
        return fw::Done(std::monostate{});
    }
};

using namespace device_manager::triggers;
using namespace device_manager::triggers::sources;

TEST(GlobalShortcut, TheKeyboardSourceTurnsEventsIntoEdgesAndHandsRefusalsOn) {
    hub_test::LogFile log;
    hub_test::FakeApp app;
    FakeShortcuts shortcuts;
    app.shortcuts = &shortcuts;
    std::vector<std::pair<Edge, std::optional<std::string>>> edges;
    const auto sink = std::make_shared<const EdgeFn>(
        [&](Edge e, std::optional<std::string> d) { edges.emplace_back(e, std::move(d)); });
    const TriggerKind kind = Keyboard{"Alt+C"};

    shortcuts.refuse_register = "E";
    const auto refused = KeyboardSource{}.register_binding(TriggerCtx{app, kind, sink});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "register shortcut 'Alt+C': E");
    shortcuts.refuse_register.clear();
    {
        auto handle = KeyboardSource{}.register_binding(TriggerCtx{app, kind, sink});
        ASSERT_TRUE(handle) << handle.error();
        EXPECT_EQ(handle->kind(), RegistrationHandle::Kind::Shortcut);
        ASSERT_TRUE(shortcuts.registered.contains("Alt+C"));
        shortcuts.registered["Alt+C"]({"Alt+C", fw::ShortcutState::Pressed});
        shortcuts.registered["Alt+C"]({"Alt+C", fw::ShortcutState::Released});
    }
    EXPECT_TRUE(shortcuts.registered.empty()) << "the handle unregistered it";
    EXPECT_EQ(edges, (decltype(edges){{Edge::Press, std::nullopt}, {Edge::Release, std::nullopt}}));
    {
        auto handle = KeyboardSource{}.register_binding(TriggerCtx{app, kind, sink});
        ASSERT_TRUE(handle);
        shortcuts.refuse_unregister = "E";
    }
    EXPECT_EQ(log.count("[triggers] failed to unregister shortcut Alt+C: E"), 1u);
}

}  // namespace global_shortcut_test
