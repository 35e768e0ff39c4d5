#pragma once

// Typing a keystroke action's accelerator into the focused application: one
// fresh input synthesiser per keystroke, on a thread of its own, nothing
// serialising two keystrokes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "actions/keystroke_parse.hpp"
#include "framework/app_handle.hpp"
#include "framework/runtime.hpp"
#include "framework/store.hpp"

namespace device_manager::actions::keystroke {

// The pie window is hidden first and the focus given this long to go back.
inline constexpr std::chrono::milliseconds pie_focus_wait{120};
// While a shortcut of the hub's is held, its grab takes every key typed: a
// keystroke waits for it to be let go, looking this often, at most this many
// times (2 s).
inline constexpr std::chrono::milliseconds shortcut_release_poll{10};
inline constexpr int shortcut_release_polls = 200;

// What the typing step needs of an input synthesiser.
class KeySynth {
public:
    virtual ~KeySynth() = default;
    virtual framework::Done press(hid::io::KeyCode key) = 0;
    virtual framework::Done release(hid::io::KeyCode key) = 0;
    // The modifier keys the user holds down now (a shortcut's own among
    // them), by the input layer's key number; one that cannot tell has none.
    virtual std::vector<std::uint8_t> held_modifiers() { return {}; }
    // Such a key let go, or pressed again.
    virtual framework::Done release_held(std::uint8_t key);
    virtual framework::Done press_held(std::uint8_t key);
};
using SynthOpener = std::function<Expected<std::unique_ptr<KeySynth>>()>;

// The hub's input layer on DISPLAY.
Expected<std::unique_ptr<KeySynth>> open_input_layer();

// Lets go of the modifiers the user holds, presses the accelerator's
// modifiers in order, clicks the key, releases the modifiers backwards, and
// puts back the user's modifiers that are not down again: the keystroke
// reaches the application with its own modifiers only. Whatever it pressed
// is released again, in reverse order, on every failure: a key an XTest
// client holds stays down after the client closes while any other client is
// connected.
framework::Done type_accelerator(KeySynth& synth, const ParsedAccelerator& accelerator);

// Parses, unless `immediate` hides the "pie" window and waits 120 ms, waits
// for a held shortcut of the hub's to be let go, then types on a worker
// thread.
framework::Task<framework::Done> send(framework::AppHandle& app, std::string accelerator, bool immediate);
framework::Task<framework::Done> pie_send_keystroke(framework::AppHandle& app, std::string accelerator);

// Tests: a synthesiser of their own (none: the input layer).
void set_opener_for_test(SynthOpener opener);

}  // namespace device_manager::actions::keystroke
