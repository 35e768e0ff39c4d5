#include "actions/keystroke.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "features/force_scale.hpp"
#include "framework/async.hpp"
#include "framework/input_synth.hpp"

namespace device_manager::actions::keystroke {

namespace {

using framework::Done;
using framework::Task;
using hid::io::InputDirection;
using hid::io::KeyCode;

class InputLayerSynth final : public KeySynth {
public:
    explicit InputLayerSynth(std::unique_ptr<framework::InputSynth> synth) : _synth(std::move(synth)) {}
    Done press(KeyCode key) override { return act(key, InputDirection::Press, "press"); }
    Done release(KeyCode key) override { return act(key, InputDirection::Release, "release"); }
    std::vector<std::uint8_t> held_modifiers() override { return _synth->held_modifiers(); }
    Done release_held(std::uint8_t key) override { return act_held(key, InputDirection::Release); }
    Done press_held(std::uint8_t key) override { return act_held(key, InputDirection::Press); }

private:
    Done act_held(std::uint8_t key, InputDirection direction) {
        if (_synth->keycode(key, direction)) return std::monostate{};
        return Done::failure("the X display connection was lost");
    }
    Done act(KeyCode key, InputDirection direction, std::string_view what) {
        if (_synth->key(key, direction)) return std::monostate{};
        if (!_synth->connected()) return Done::failure("the X display connection was lost");
        return Done::failure("cannot " + std::string(what) + " " + hid::io::debug_text(key) +
                             ": the keyboard mapping has no such key");
    }
    std::unique_ptr<framework::InputSynth> _synth;
};

std::mutex opener_mutex;
SynthOpener test_opener;

SynthOpener opener() {
    std::lock_guard l(opener_mutex);
    if (test_opener) return test_opener;
    return open_input_layer;
}

Done type_with(const SynthOpener& open, const ParsedAccelerator& accelerator) {
    try {
        auto synth = open();
        if (!synth) return Done::failure(synth.error());
        return type_accelerator(**synth, accelerator);
    } catch (const std::exception& e) {
        return Done::failure(std::string("the keystroke worker failed: ") + e.what());
    }
}

}  // namespace

Expected<std::unique_ptr<KeySynth>> open_input_layer() {
    auto synth = framework::InputSynth::open();
    if (!synth) return Expected<std::unique_ptr<KeySynth>>::failure(synth.error());
    return std::unique_ptr<KeySynth>(std::make_unique<InputLayerSynth>(std::move(*synth)));
}

Done KeySynth::release_held(std::uint8_t) { return Done::failure("this input layer cannot let go of held keys"); }
Done KeySynth::press_held(std::uint8_t) { return Done::failure("this input layer cannot press held keys"); }

namespace {

Done type_keys(KeySynth& synth, const ParsedAccelerator& accelerator) {
    std::vector<KeyCode> held;
    const auto release_held = [&] {
        for (auto it = held.rbegin(); it != held.rend(); ++it) (void)synth.release(*it);
    };
    for (const auto& modifier : accelerator.modifiers) {
        if (auto pressed = synth.press(modifier); !pressed) {
            release_held();
            return pressed;
        }
        held.push_back(modifier);
    }
    Done result = synth.press(accelerator.key);
    if (result) result = synth.release(accelerator.key);
    release_held();
    return result;
}

}  // namespace

Done type_accelerator(KeySynth& synth, const ParsedAccelerator& accelerator) {
    // Held through the keystroke, the user's modifiers (the shortcut's own
    // still down) would join the keystroke's: Alt+Control+c for Control+c.
    std::vector<std::uint8_t> lifted;
    for (const auto key : synth.held_modifiers())
        if (synth.release_held(key)) lifted.push_back(key);
    Done result = type_keys(synth, accelerator);
    if (lifted.empty()) return result;
    // A key down again was pressed anew meanwhile: pressed twice it would repeat.
    const auto down = synth.held_modifiers();
    for (const auto key : lifted)
        if (std::find(down.begin(), down.end(), key) == down.end()) (void)synth.press_held(key);
    return result;
}

Task<Done> send(framework::AppHandle& app, std::string accelerator, bool immediate) {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) co_return Done::failure(parsed.error());
    if (!immediate) {
        if (app.has_window("pie")) (void)app.hide("pie");
        auto waiting = features::force_scale::pause(pie_focus_wait);
        co_await std::move(waiting);
    }
    if (auto* shortcuts = app.global_shortcuts()) {
        for (int i = 0; i < shortcut_release_polls && shortcuts->any_held(); ++i) {
            auto waiting = features::force_scale::pause(shortcut_release_poll);
            co_await std::move(waiting);
        }
    }
    auto typing = framework::off_workers([open = opener(), keys = std::move(*parsed)]() { return type_with(open, keys); });
    co_return co_await std::move(typing);
}

Task<Done> pie_send_keystroke(framework::AppHandle& app, std::string accelerator) {
    auto sending = send(app, std::move(accelerator), false);
    co_return co_await std::move(sending);
}

void set_opener_for_test(SynthOpener opener) {
    std::lock_guard l(opener_mutex);
    test_opener = std::move(opener);
}

}  // namespace device_manager::actions::keystroke
