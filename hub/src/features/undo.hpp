#pragma once

// Undoing what the hub changed in the service on the user's behalf, when the
// first undo failed and when the hub quits, so that an application is never
// left changed by a hub that has gone.
//
// Retries: `retry_on_schedule` runs an attempt again 250 ms, 1 s, 3 s and
// 10 s after the one before (on the module's steady clock, which tests
// replace), until one reports done. Quitting stops every schedule.
//
// Exit: a feature registers one undo under its name with `add_exit_undo`
// (again under the same name replaces it). `run_exit_undos` is the single
// exit step: it stops the schedules, then runs every undo at once and
// returns when all have ended or the bound has passed. An undo gives each
// request `budget.left()` as its per-call time-out.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/runtime.hpp"
#include "service/session_socket.hpp"

namespace device_manager::features::undo {

using Clock = service::session_socket::Clock;

inline constexpr std::array<std::chrono::milliseconds, 4> retry_pauses{
    std::chrono::milliseconds(250), std::chrono::milliseconds(1000), std::chrono::milliseconds(3000),
    std::chrono::milliseconds(10000)};
inline constexpr std::chrono::milliseconds exit_bound{2000};

// The clock schedules and exit bounds run on; the steady clock unless replaced.
std::shared_ptr<Clock> clock();

// Runs `attempt` after each pause until it returns true. True when one did;
// false when the schedule ran out or the hub began to quit first.
framework::Task<bool> retry_on_schedule(std::function<framework::Task<bool>()> attempt);

// True once the exit step has begun.
bool quitting();

class ExitBudget {
public:
    ExitBudget(std::shared_ptr<Clock> clock, std::chrono::steady_clock::time_point deadline)
        : _clock(std::move(clock)), _deadline(deadline) {}
    // What is left of the bound, at least 1 ms so that a request still fails fast
    // rather than being sent without a limit.
    std::chrono::milliseconds left() const;
    bool spent() const;

private:
    std::shared_ptr<Clock> _clock;
    std::chrono::steady_clock::time_point _deadline;
};

using ExitUndo = std::function<framework::Task<void>(ExitBudget)>;

void add_exit_undo(std::string name, ExitUndo undo);

// The exit step.
framework::Task<void> run_exit_undos(std::chrono::milliseconds bound = exit_bound);

// Tests: a clock of their own (none: the steady clock), and a fresh start:
// schedules still waiting end, the quitting flag clears, no undo is registered.
void set_clock_for_test(std::shared_ptr<Clock> clock);
void reset_for_test();

}  // namespace device_manager::features::undo
