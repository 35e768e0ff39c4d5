#pragma once

// Recompiles the gestures directory a little after it changes and sends the
// new set to the engine: a burst of events (an editor's save) within the
// debounce window gives one reload. A directory that does not compile keeps
// the running set.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/expected.hpp"
#include "hid/dsl/types.hpp"

namespace device_manager::hid::dsl {

inline constexpr std::chrono::milliseconds watcher_debounce{300};

enum class WatchEvent : std::uint8_t { Create, Modify, Remove, Other };

// Where the watcher's events come from (inotify, or a test's script).
class WatchEventSource {
public:
    virtual ~WatchEventSource() = default;
    // Blocks for the next event; none once the source has ended.
    virtual std::optional<WatchEvent> next() = 0;
    // The next event before the deadline; none on time-out. `ended` is set
    // when the source has ended.
    virtual std::optional<WatchEvent> next_until(std::chrono::steady_clock::time_point deadline, bool& ended) = 0;
};

class WatchClock {
public:
    virtual ~WatchClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
};

// The sending end of the queue of gesture sets; answers false once the
// receiver is gone (nothing was sent).
using GestureSender = std::function<bool(std::vector<CompiledGesture>)>;

// The watcher on an inotify watch of `directory`: creation, modification
// (attributes, moves and a queue overflow counted as such) and removal; open,
// access and close are other events, so the watcher's own reads never reload.
// Failures are printed and give none.
std::unique_ptr<WatchEventSource> inotify_source(const std::filesystem::path& directory);
WatchClock& steady_watch_clock();

// The loop over a source, until the source ends or the receiver is gone.
void run_watcher(const std::filesystem::path& directory, WatchEventSource& events, WatchClock& clock,
                 const GestureSender& sender);
// The same over inotify on the directory and the steady clock.
void run_watcher(const std::filesystem::path& directory, const GestureSender& sender);

// Starts the "gesture-watcher" thread running run_watcher; its caller owns
// the queue behind `sender`. Fails when the thread cannot be started.
Expected<std::thread> spawn_gesture_watcher(const std::filesystem::path& directory, GestureSender sender);

}  // namespace device_manager::hid::dsl
