#include "actions/keystroke.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "features/force_scale.hpp"
#include "framework/async.hpp"
#include "framework/input_synth.hpp"
#include "framework/log.hpp"

namespace device_manager::actions::keystroke {

namespace {

using framework::Done;
using framework::Task;
using hid::io::InputDirection;
using hid::io::KeyCode;

constexpr std::string_view log_target = "device_manager::actions";

class InputLayerSynth final : public KeySynth {
public:
    explicit InputLayerSynth(std::unique_ptr<framework::InputSynth> synth) : _synth(std::move(synth)) {}
    Done press(KeyCode key) override { return act(key, InputDirection::Press, "press"); }
    Done release(KeyCode key) override { return act(key, InputDirection::Release, "release"); }
    std::vector<std::uint8_t> held_modifiers() override { return _synth->held_modifiers(); }
    std::string key_name(std::uint8_t key) override { return _synth->key_name(key); }

private:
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

using Synth = std::shared_ptr<KeySynth>;

template <class T>
struct Answered {
    using type = Expected<T>;
};
template <class T>
struct Answered<Expected<T>> {
    using type = Expected<T>;
};

// A worker's step, its exceptions in words.
template <class F>
auto guarded(F f) -> typename Answered<decltype(f())>::type {
    try {
        return f();
    } catch (const std::exception& e) {
        return Answered<decltype(f())>::type::failure(std::string("the keystroke worker failed: ") + e.what());
    }
}

// The names of the modifiers the user holds down now.
std::vector<std::string> held_names(KeySynth& synth) {
    std::vector<std::string> names;
    for (const auto key : synth.held_modifiers()) names.push_back(synth.key_name(key));
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

}  // namespace

Expected<std::unique_ptr<KeySynth>> open_input_layer() {
    auto synth = framework::InputSynth::open();
    if (!synth) return Expected<std::unique_ptr<KeySynth>>::failure(synth.error());
    return std::unique_ptr<KeySynth>(std::make_unique<InputLayerSynth>(std::move(*synth)));
}

Done type_accelerator(KeySynth& synth, const ParsedAccelerator& accelerator) {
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

Task<Done> send(framework::AppHandle& app, std::string accelerator, bool immediate) {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) co_return Done::failure(parsed.error());
    if (!immediate) {
        if (app.has_window("pie")) (void)app.hide("pie");
        auto waiting = features::force_scale::pause(pie_focus_wait);
        co_await std::move(waiting);
    }
    auto opening = framework::off_workers([open = opener()] {
        return guarded([&]() -> Expected<Synth> {
            auto opened = open();
            if (!opened) return Expected<Synth>::failure(opened.error());
            return Synth(std::move(*opened));
        });
    });
    auto opened = co_await std::move(opening);
    if (!opened) co_return Done::failure(opened.error());
    Synth synth = std::move(*opened);
    // Typed now, the keys the user holds would join the keystroke. Lifting
    // them for it is no answer: the user may let go meanwhile, and a key put
    // back then stays down with no hand on it.
    auto* shortcuts = app.global_shortcuts();
    Expected<std::vector<std::string>> held = std::vector<std::string>{};
    bool said = false;
    for (int i = 0;; ++i) {
        const bool grabbed = shortcuts && shortcuts->any_held();
        auto looking = framework::off_workers([synth] { return guarded([&] { return held_names(*synth); }); });
        held = co_await std::move(looking);
        if (!held || (!grabbed && held->empty()) || i == held_keys_polls) break;
        if (!said && !held->empty()) {
            said = true;
            framework::log_write(framework::LogLevel::Info, log_target,
                                 "[actions] sendKeystroke '" + accelerator + "' waits for " + joined(*held) +
                                     " to be let go");
        }
        auto waiting = features::force_scale::pause(held_keys_poll);
        co_await std::move(waiting);
    }
    Done result = std::monostate{};
    if (!held) {
        result = Done::failure(held.error());
    } else if (!held->empty()) {
        result = Done::failure("not typed: " + joined(*held) + (held->size() == 1 ? " was" : " were") +
                               " still held down after " +
                               std::to_string(held_keys_polls * held_keys_poll.count() / 1000) + " s");
    } else {
        auto typing = framework::off_workers([synth, keys = std::move(*parsed)] {
            return guarded([&] { return type_accelerator(*synth, keys); });
        });
        result = co_await std::move(typing);
    }
    // Its last round trip to the display may block: not on the runtime's workers.
    auto closing = framework::off_workers([s = std::move(synth)]() mutable {
        s.reset();
        return true;
    });
    co_await std::move(closing);
    co_return result;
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
