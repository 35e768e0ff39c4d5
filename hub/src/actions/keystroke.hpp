#pragma once

// Typing a keystroke action's accelerator into the focused application.
// Keystrokes go through one queue in the order they were asked for, typed
// one at a time on one input synthesiser, each whole (its keys pressed and
// released, its modifiers up) before the next begins.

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
// Keys the user holds down would spoil a keystroke: a shortcut of the hub's
// takes every key typed into its grab, and modifiers would join the
// keystroke's own (Alt+Control+c for Control+c). A keystroke waits for them
// to be let go, looking this often, for at most this many looks' time (2 s),
// counted from when it joined the queue: keystrokes queued behind the same
// held keys are refused together, not 2 s apart.
inline constexpr std::chrono::milliseconds held_keys_poll{10};
inline constexpr int held_keys_polls = 200;
inline constexpr std::chrono::milliseconds let_go_wait = held_keys_poll * held_keys_polls;

// What the typing step needs of an input synthesiser.
class KeySynth {
public:
    virtual ~KeySynth() = default;
    virtual framework::Done press(hid::io::KeyCode key) = 0;
    virtual framework::Done release(hid::io::KeyCode key) = 0;
    // The modifier keys the user holds down now (a shortcut's own among
    // them), by the input layer's key number; one that cannot tell has none.
    virtual std::vector<std::uint8_t> held_modifiers() { return {}; }
    // Such a key's name, for the user ("Alt_L").
    virtual std::string key_name(std::uint8_t key) { return "key " + std::to_string(key); }
};
using SynthOpener = std::function<Expected<std::unique_ptr<KeySynth>>()>;

// The hub's input layer on DISPLAY.
Expected<std::unique_ptr<KeySynth>> open_input_layer();

// Presses the accelerator's modifiers in order, clicks the key and releases
// the modifiers backwards. Whatever it pressed is released again, in reverse
// order, on every failure: a key an XTest client holds stays down after the
// client closes while any other client is connected. It never touches a key
// it did not press: one the user holds it cannot know is still held.
framework::Done type_accelerator(KeySynth& synth, const ParsedAccelerator& accelerator);

// The end of the wait for the keys the user holds: let go (a shortcut's grab
// still held with no modifier down counts as let go), or the refusal in words.
struct LetGo {
    std::string refusal;
    explicit operator bool() const noexcept { return refusal.empty(); }
};
// Looks at the keys the user holds, every `held_keys_poll`, until none holds
// the keystroke back or the injected clock reaches `by`. The log says once
// which keys it waits for, and how the wait ended: those keys let go, or the
// refusal in the words the keystroke answers. Fails only when a look fails.
framework::Task<Expected<LetGo>> wait_for_let_go(framework::AppHandle& app, const std::shared_ptr<KeySynth>& synth,
                                                 const std::string& accelerator,
                                                 std::chrono::steady_clock::time_point by);

// Parses and queues the keystroke at once, in the caller's order, and
// answers once it was typed, or refused or failed in words. A parse error
// answers before anything is queued.
framework::Task<framework::Done> queue_keystroke(framework::AppHandle& app, std::string accelerator);

// Parses, unless `immediate` hides the "pie" window and waits 120 ms, then
// queues the keystroke (queue_keystroke).
framework::Task<framework::Done> send(framework::AppHandle& app, std::string accelerator, bool immediate);
framework::Task<framework::Done> pie_send_keystroke(framework::AppHandle& app, std::string accelerator);

// Tests: a synthesiser of their own (none: the input layer).
void set_opener_for_test(SynthOpener opener);

}  // namespace device_manager::actions::keystroke
