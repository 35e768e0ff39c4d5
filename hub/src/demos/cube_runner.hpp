#pragma once

// The cube demo's runner: the arm's cursor mapped into the cube's scene, the
// cube's contact and spin, a game of three targets on its faces, each frame
// answered with one cursor force, and the scene pushed to the pages as
// "cube-state" at most every 16 ms.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "demos/cube_sim.hpp"
#include "demos/demo_link.hpp"
#include "demos/slot.hpp"
#include "framework/app_handle.hpp"

namespace device_manager::demos::cube_runner {

using TimePoint = std::chrono::steady_clock::time_point;

struct FaceTarget {
    int axis = 0;
    double sign = 1.0;
    double u = 0, v = 0;
};

enum class Phase : std::uint8_t { Idle, Spinning, Finished };

struct GameState {
    std::mt19937_64 rng;
    std::optional<TimePoint> round_start;
    std::optional<TimePoint> bump_until;
    std::uint64_t final_elapsed_ms = 0;
    Vec3 bump_direction;
    std::optional<FaceTarget> target;
    std::uint32_t target_seq = 0;
    std::uint32_t targets_hit = 0;
    Phase phase = Phase::Idle;
    bool start_touched = false;
    bool on_target = false;

    explicit GameState(std::uint64_t seed) : rng(seed) {}
    // A random unit vector, the new spin's axis.
    Vec3 start_round(Vec3 cursor, Vec3 start_position, TimePoint now);
    void register_face_hit(Vec3 direction, TimePoint now);
    FaceTarget random_face_target(std::optional<cube_sim::Face> avoid);
};

// Nanoseconds since the Unix epoch, 0 before it.
std::uint64_t wall_clock_seed();

Task<void> run(framework::AppHandle& app, std::string device_id, std::optional<std::string> preset_override,
               StopReceiver stop, ParamReceiver<cube_sim::CubeParams> params);
// With the link's services and the game's seed given (tests).
Task<void> run(framework::AppHandle& app, std::string device_id, std::optional<std::string> preset_override,
               StopReceiver stop, ParamReceiver<cube_sim::CubeParams> params, demo_link::Services services,
               std::uint64_t seed);

// The frame handling, apart from the session (the benchmark drives it).
class CubeHandler final : public demo_link::Handler {
public:
    CubeHandler(framework::AppHandle& app, ParamReceiver<cube_sim::CubeParams> params,
                std::shared_ptr<demo_link::Clock> clock, std::uint64_t seed);
    void on_open() override;
    void on_first_frame(bool pellan, bool left) override;
    void on_frame(Frame& frame) override;
    void on_sent() override;

    const cube_sim::CubeSim& sim() const noexcept { return _sim; }
    const GameState& game() const noexcept { return _game; }
    Vec3 scene_cursor() const noexcept { return _cursor; }

private:
    void emit_state();

    framework::AppHandle& _app;
    ParamReceiver<cube_sim::CubeParams> _params;
    std::shared_ptr<demo_link::Clock> _clock;
    cube_sim::CubeParams _p;
    cube_sim::CubeSim _sim;
    GameState _game;
    double _scale = 0;
    bool _pellan = false;
    Vec3 _cursor;
    Vec3 _display;
    device_frame::GripSample _grip;
    TimePoint _last_step, _last_emit, _window_start;
    std::optional<device_frame::Cursor> _previous;
    std::uint32_t _steps = 0, _distinct = 0, _hz = 0, _sim_hz = 0;
};

}  // namespace device_manager::demos::cube_runner
