#include "actions/keystroke.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "features/force_scale.hpp"
#include "features/undo.hpp"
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

namespace {

// Keystrokes wait in arrival order, and one task at a time types them on one
// connection to the display: a keystroke started beside another would mix
// its key events into the other's (a bare c where Control+c was asked).
struct Queued {
    framework::AppHandle* app;
    std::string accelerator;
    ParsedAccelerator keys;
    // On the injected clock: the longest the user's keys may hold it back.
    std::chrono::steady_clock::time_point let_go_by;
    framework::ReplySlot<Done>::Sender answer;
};

std::mutex queue_mutex;
// Never destroyed: a drain left running at exit still reaches it.
auto& queued = *new std::deque<Queued>;
bool draining = false;

// The next keystroke; none when the queue is empty, and once the connection
// is closed too the drain is over.
std::optional<Queued> next_queued(bool connected) {
    std::lock_guard l(queue_mutex);
    if (queued.empty()) {
        if (!connected) draining = false;
        return std::nullopt;
    }
    auto job = std::move(queued.front());
    queued.pop_front();
    return job;
}

bool queue_empty() {
    std::lock_guard l(queue_mutex);
    return queued.empty();
}

// A drain whose runtime stops under it leaves the queue to the next one.
struct DrainEnd {
    bool ended = false;
    ~DrainEnd() {
        if (ended) return;
        std::lock_guard l(queue_mutex);
        draining = false;
    }
};

Task<void> close_synth(Synth synth) {
    // Its last round trip to the display may block: not on the runtime's workers.
    auto closing = framework::off_workers([s = std::move(synth)]() mutable {
        s.reset();
        return true;
    });
    co_await std::move(closing);
}

Task<Done> type_queued(Queued& job, Synth& synth) {
    if (!synth) {
        auto opening = framework::off_workers([open = opener()] {
            return guarded([&]() -> Expected<Synth> {
                // One display connection for the queue's run, close-on-exec (InputSynth::open).
                auto opened = open();
                if (!opened) return Expected<Synth>::failure(opened.error());
                return Synth(std::move(*opened));
            });
        });
        auto opened = co_await std::move(opening);
        if (!opened) co_return Done::failure(opened.error());
        synth = std::move(*opened);
    }
    auto waiting = wait_for_let_go(*job.app, synth, job.accelerator, job.let_go_by);
    const auto let_go = co_await std::move(waiting);
    Done typed = std::monostate{};
    if (!let_go) {
        typed = Done::failure(let_go.error());
    } else if (!*let_go) {
        co_return Done::failure(let_go->refusal);
    } else {
        auto typing = framework::off_workers([synth, keys = job.keys] {
            return guarded([&] { return type_accelerator(*synth, keys); });
        });
        typed = co_await std::move(typing);
    }
    // A connection that failed a look or a key is not trusted with the next keystroke.
    if (!typed) {
        auto closing = close_synth(std::exchange(synth, nullptr));
        co_await std::move(closing);
    }
    co_return typed;
}

Task<void> drain_queue() {
    DrainEnd end;
    Synth synth;
    for (;;) {
        auto job = next_queued(synth != nullptr);
        if (!job) {
            if (!synth) break;
            auto closing = close_synth(std::exchange(synth, nullptr));
            co_await std::move(closing);
            continue;
        }
        auto typing = type_queued(*job, synth);
        auto typed = co_await std::move(typing);
        // The last one answers once the connection is closed: whoever waits
        // for it finds nothing of the keystroke's still at work.
        if (synth && queue_empty()) {
            auto closing = close_synth(std::exchange(synth, nullptr));
            co_await std::move(closing);
        }
        job->answer.send(std::move(typed));
    }
    end.ended = true;
}

Task<Done> answered(Done done) { co_return done; }

Task<Done> answer_of(framework::ReplySlot<Done> slot) {
    auto receiving = slot.receive();
    auto answer = co_await std::move(receiving);
    if (!answer) co_return Done::failure("the keystroke queue stopped before it typed the keystroke");
    co_return std::move(*answer);
}

}  // namespace

Task<Expected<LetGo>> wait_for_let_go(framework::AppHandle& app, const std::shared_ptr<KeySynth>& synth,
                                      const std::string& accelerator, std::chrono::steady_clock::time_point by) {
    // Typed now, the keys the user holds would join the keystroke. Lifting
    // them for it is no answer: the user may let go meanwhile, and a key put
    // back then stays down with no hand on it.
    auto* shortcuts = app.global_shortcuts();
    const auto clock = features::undo::clock();
    const auto said = "[actions] sendKeystroke '" + accelerator + "' ";
    // The keys the log said it waits for: the log tells how that wait ended.
    std::string waited_for;
    const auto ended = [&](LetGo outcome) {
        if (!outcome) framework::log_write(framework::LogLevel::Warn, log_target, said + outcome.refusal);
        else if (!waited_for.empty())
            framework::log_write(framework::LogLevel::Info, log_target, said + "goes on: " + waited_for + " let go");
        return outcome;
    };
    for (;;) {
        const bool grabbed = shortcuts && shortcuts->any_held();
        auto looking = framework::off_workers([synth] { return guarded([&] { return held_names(*synth); }); });
        const auto held = co_await std::move(looking);
        if (!held) co_return Expected<LetGo>::failure(held.error());
        if (!grabbed && held->empty()) co_return ended({});
        if (clock->now() >= by) {
            // A grab still held with no modifier down takes the keystroke all the same.
            if (held->empty()) co_return ended({});
            co_return ended({"not typed: " + joined(*held) + (held->size() == 1 ? " was" : " were") +
                             " still held down after " + std::to_string(let_go_wait.count() / 1000) + " s"});
        }
        if (waited_for.empty() && !held->empty()) {
            waited_for = joined(*held);
            framework::log_write(framework::LogLevel::Info, log_target,
                                 said + "waits for " + waited_for + " to be let go");
        }
        auto waiting = features::force_scale::pause(held_keys_poll);
        co_await std::move(waiting);
    }
}

Task<Done> queue_keystroke(framework::AppHandle& app, std::string accelerator) {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return answered(Done::failure(parsed.error()));
    framework::ReplySlot<Done> slot;
    bool start = false;
    {
        std::lock_guard l(queue_mutex);
        queued.push_back({&app, std::move(accelerator), std::move(*parsed),
                          features::undo::clock()->now() + let_go_wait, slot.sender()});
        start = !std::exchange(draining, true);
    }
    if (start) app.runtime().spawn(drain_queue());
    return answer_of(std::move(slot));
}

Task<Done> send(framework::AppHandle& app, std::string accelerator, bool immediate) {
    if (auto parsed = parse_accelerator(accelerator); !parsed) co_return Done::failure(parsed.error());
    if (!immediate) {
        if (app.has_window("pie")) (void)app.hide("pie");
        auto waiting = features::force_scale::pause(pie_focus_wait);
        co_await std::move(waiting);
    }
    auto sending = queue_keystroke(app, std::move(accelerator));
    co_return co_await std::move(sending);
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
