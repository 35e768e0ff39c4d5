#include "features/mount_ramp.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "features/force_scale.hpp"
#include "features/undo.hpp"
#include "framework/async.hpp"
#include "framework/log.hpp"
#include "framework/runtime_current.hpp"

namespace device_manager::features::mount_ramp {

namespace {

using framework::LogLevel;
using framework::Task;

constexpr std::string_view log_target = "device_manager::features::mount_ramp";

void log(LogLevel level, const std::string& message) { framework::log_write(level, log_target, message); }

struct State {
    framework::AsyncMutex lock;
    Snapshot value;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

// Quitting while editing or easing would leave every application's forces
// at 0 or part way: the kept gain is written back at once.
Task<void> undo_at_exit(undo::ExitBudget budget) {
    auto locking = state().lock.lock();
    auto guard = co_await std::move(locking);
    auto& st = state().value;
    if (!st.saved_gain) co_return;
    const double gain = *st.saved_gain;
    auto writing = force_scale::write_force_scale(gain, budget.left());
    if (const auto written = co_await std::move(writing); !written) {
        log(LogLevel::Error, fmt::format("[mount-ramp] force scale {:.3f} not restored at exit: {}", gain, written.error()));
        co_return;
    }
    st.saved_gain.reset();
    st.active = false;
    ++st.generation;
}

namespace {

// The ease's last write did not land: tried again on the schedule until it
// does, unless a later begin or end took the gain over.
Task<void> retry_final_write(std::uint64_t generation, double target) {
    auto retrying = undo::retry_on_schedule([generation, target]() -> Task<bool> {
        auto locking = state().lock.lock();
        auto guard = co_await std::move(locking);
        auto& st = state().value;
        if (st.active || st.generation != generation) co_return true;
        auto writing = force_scale::set_force_scale(target);
        if (!co_await std::move(writing)) co_return false;
        st.saved_gain.reset();
        co_return true;
    });
    co_await std::move(retrying);
}

}  // namespace

Task<void> mount_ramp_begin() {
    auto locking = state().lock.lock();
    auto guard = co_await std::move(locking);
    auto& st = state().value;
    ++st.generation;
    st.active = true;
    if (!st.saved_gain) {
        auto reading = force_scale::read_force_scale();
        const double gain = co_await std::move(reading);
        st.saved_gain = gain;
        log(LogLevel::Info, fmt::format("[mount-ramp] editing — force scale {:.3f} → 0", gain));
    }
    auto zeroing = force_scale::set_force_scale(0.0);
    co_await std::move(zeroing);
}

Task<void> mount_ramp_end() {
    std::uint64_t generation = 0;
    double target = 1.0;
    {
        auto locking = state().lock.lock();
        auto guard = co_await std::move(locking);
        auto& st = state().value;
        if (!st.active) co_return;
        st.active = false;
        generation = ++st.generation;
        target = st.saved_gain.value_or(1.0);
    }
    log(LogLevel::Info, fmt::format("[mount-ramp] released — easing force scale → {:.3f} over {} ms", target,
                                    ease_length.count()));
    auto clock = undo::clock();
    const auto start = clock->now();
    for (;;) {
        {
            auto locking = state().lock.lock();
            auto guard = co_await std::move(locking);
            auto& st = state().value;
            if (st.active || st.generation != generation || undo::quitting()) co_return;
            const auto elapsed = std::chrono::duration<double, std::milli>(clock->now() - start).count();
            const double progress = std::min(elapsed / static_cast<double>(ease_length.count()), 1.0);
            auto writing = force_scale::set_force_scale(progress >= 1.0 ? target : progress * target);
            const bool landed = co_await std::move(writing);
            if (progress >= 1.0) {
                if (landed) st.saved_gain.reset();
                else if (auto* runtime = framework::current_runtime())
                    runtime->spawn(retry_final_write(generation, target));
                co_return;
            }
        }
        auto waiting = force_scale::pause(ease_step);
        co_await std::move(waiting);
    }
}

void register_mount_ramp_commands(framework::Commands& c) {
    using framework::Answer;
    using framework::Args;
    using framework::Invocation;
    c.add_async("mount_ramp_begin", [](Args, Invocation) -> Task<Answer> {
        auto beginning = mount_ramp_begin();
        co_await std::move(beginning);
        co_return device_manager::ordered_json(nullptr);
    });
    c.add_async("mount_ramp_end", [](Args, Invocation) -> Task<Answer> {
        auto ending = mount_ramp_end();
        co_await std::move(ending);
        co_return device_manager::ordered_json(nullptr);
    });
}

Snapshot snapshot_for_test() {
    auto guard = state().lock.try_lock();
    return state().value;
}

void reset_for_test() { state().value = Snapshot{}; }

}  // namespace device_manager::features::mount_ramp
