#pragma once

// The gel demo's runner: a pinned 10 x 10 sheet that the arm's cursor
// presses into, the sheet's push answered as the arm's cursor force, and the
// sheet pushed to the pages as "gel-state" at most every 16 ms.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "demos/demo_link.hpp"
#include "demos/gel_sim.hpp"
#include "demos/slot.hpp"
#include "framework/app_handle.hpp"

namespace device_manager::demos::gel_runner {

struct GelParams {
    double stiffness = 25.0;
    double damping = 2.5;
};

struct RestGrid {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<std::array<double, 3>> nodes;  // row by row
};

// The simulation as the runner creates it, at rest.
gel_sim::GelSim make_sheet();
// 10 by 10 nodes 0.1 apart, centred on the origin in the x-z plane.
RestGrid rest_grid();

Task<void> run(framework::AppHandle& app, std::string device_id, std::optional<std::string> preset_override,
               StopReceiver stop, ParamReceiver<GelParams> params);
// With the link's services given (tests).
Task<void> run(framework::AppHandle& app, std::string device_id, std::optional<std::string> preset_override,
               StopReceiver stop, ParamReceiver<GelParams> params, demo_link::Services services);

// The frame handling, apart from the session (the benchmark drives it).
class GelHandler final : public demo_link::Handler {
public:
    GelHandler(framework::AppHandle& app, ParamReceiver<GelParams> params, std::shared_ptr<demo_link::Clock> clock);
    void on_open() override;
    void on_first_frame(bool pellan, bool left) override;
    void on_pass() override;
    void on_frame(Frame& frame) override;
    // The frame's force went out: the step, then "gel-state" at most every 16 ms.
    void on_sent() override;
    // The frame's reading, contact pass and force write.
    void answer(Frame& frame);
    // The step of the answered frame and the rates, without the event; the
    // instant it stepped at.
    std::chrono::steady_clock::time_point advance();

    const gel_sim::GelSim& sim() const noexcept { return _sim; }
    gel_sim::Vec3 target() const noexcept { return _target; }
    gel_sim::Vec3 contact() const noexcept { return _contact; }

private:
    void emit_state();

    framework::AppHandle& _app;
    ParamReceiver<GelParams> _params;
    std::shared_ptr<demo_link::Clock> _clock;
    gel_sim::GelSim _sim;
    double _scale = 0;
    bool _pellan = false;
    gel_sim::Vec3 _target;
    gel_sim::Vec3 _contact;
    device_frame::GripSample _grip;
    std::chrono::steady_clock::time_point _last_emit, _last_step, _window_start;
    std::optional<device_frame::Cursor> _previous;
    device_frame::Cursor _reading;  // of the frame last answered
    std::uint32_t _frames = 0, _steps = 0, _hz = 0, _sim_hz = 0;
};

}  // namespace device_manager::demos::gel_runner
