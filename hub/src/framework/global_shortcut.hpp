#pragma once

// Global keyboard shortcuts: a chord registered here fires from anywhere on
// the desktop. Handlers run on the application's event loop.

#include <functional>
#include <string>

#include "framework/store.hpp"

namespace device_manager::framework {

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
    std::string accelerator;  // as registered
    ShortcutState state = ShortcutState::Pressed;
};

using ShortcutHandler = std::function<void(const ShortcutEvent&)>;

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Any thread; waits only for the display server's answers.
    virtual Done register_shortcut(const std::string& accelerator, ShortcutHandler handler) = 0;
    virtual Done unregister_shortcut(const std::string& accelerator) = 0;
    // A registered chord is held down now: until it is let go, its grab
    // takes every key the desktop types.
    virtual bool any_held() const { return false; }
};

}  // namespace device_manager::framework

#include <cstdint>
#include <memory>
#include <string_view>

#include "framework/expected.hpp"

namespace device_manager::framework {

// An accelerator's chord: X modifier bits (Shift 0x1, Control 0x4, Alt 0x8,
// Super 0x40, AltGr 0x80) and the key's keysym.
struct Chord {
    std::uint16_t modifiers = 0;
    std::uint32_t keysym = 0;
    bool operator==(const Chord&) const = default;
};

// "+"-joined pieces, trimmed, case-insensitive: modifiers, then one key (a
// letter, a digit, F1 to F24 or a key name).
Expected<Chord> parse_accelerator(std::string_view text);
// The one text of a chord: modifiers in a fixed order, then the key.
std::string canonical_accelerator(const Chord& chord);

// Grabs on the root window of an X11 display, through a connection of its
// own read by a thread of its own; each event is handed to `post`, which
// runs it on the application's event loop.
class X11Shortcuts final : public GlobalShortcuts {
public:
    using Post = std::function<void(std::function<void()>)>;
    // None without an X11 display (a Wayland session included).
    static Expected<std::unique_ptr<X11Shortcuts>> open(Post post, const char* display = nullptr);
    ~X11Shortcuts() override;
    Done register_shortcut(const std::string& accelerator, ShortcutHandler handler) override;
    Done unregister_shortcut(const std::string& accelerator) override;
    bool any_held() const override;

    struct Impl;

private:
    explicit X11Shortcuts(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

}  // namespace device_manager::framework
