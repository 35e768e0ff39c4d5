#include "hid/gestures/built_in.hpp"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace device_manager::hid::gestures {

glm::vec2 floor_coordinates(glm::vec3 p, glm::vec3 floor_normal, float floor_offset) noexcept {
    const glm::vec3 n = glm::normalize(floor_normal);
    const glm::vec3 q = p - (glm::dot(n, p) - floor_offset) * n;
    return {q.x, n.z * q.y - n.y * q.z};
}

namespace c = command;

void MoveGesture::start(const GestureFrame& f, Commands& out) {
    out.emplace_back(c::ClampToNearestMonitor{});
    out.emplace_back(c::BeginMoveGesture{f.floor_offset, f.floor_normal});
}

void MoveGesture::update(const GestureFrame& f, Commands& out) {
    const float l = glm::dot(f.velocity, f.floor_normal);
    const glm::vec3 tangential = f.velocity - l * f.floor_normal;
    const float speed = glm::length(tangential);
    // Only motion that runs mostly along the floor; 0/0 moves nothing.
    if (speed / std::fabs(l) > f.settings->mouse_controller_settings.along_plane_ratio)
        out.emplace_back(c::MoveMouse{speed, f.uv, f.uv_previous});
}

void MoveGesture::end(const GestureFrame&, HIDGesture next, Commands& out) {
    // The floor stays while the pen comes to rest.
    if (next == HIDGesture::WaitingForIdle || next == HIDGesture::MovingToIdle)
        out.emplace_back(c::ClearForcesExceptMousefloor{});
    else out.emplace_back(c::ClearForces{});
}

void ScrollGesture::start(const GestureFrame& f, Commands& out) {
    const glm::vec3 u(1, 0, 0), v(0, f.floor_normal.z, -f.floor_normal.y);
    out.emplace_back(c::ConfigureScroll{f.position, u, v});
    out.emplace_back(c::BeginScrollGesture{f.position, u, v});
}
void ScrollGesture::update(const GestureFrame& f, Commands& out) { out.emplace_back(c::Scroll{f.position}); }
void ScrollGesture::end(const GestureFrame&, HIDGesture, Commands& out) { out.emplace_back(c::ClearForces{}); }

void JustAboveFloorGesture::start(const GestureFrame& f, Commands& out) {
    out.emplace_back(c::AddFloorTop{f.floor_offset, f.floor_normal});
}
void JustAboveFloorGesture::end(const GestureFrame&, HIDGesture, Commands& out) { out.emplace_back(c::ClearForces{}); }
void NoneGesture::end(const GestureFrame&, HIDGesture, Commands& out) { out.emplace_back(c::ClearForces{}); }
void RampUpGesture::end(const GestureFrame&, HIDGesture, Commands& out) { out.emplace_back(c::ClearForces{}); }

void IdleGesture::start(const GestureFrame& f, Commands& out) {
    out.emplace_back(c::SetIdleMinDistance{glm::distance(f.position, f.stored.idle_position)});
    out.emplace_back(c::AddIdleSpring{f.stored.idle_position});
}
void IdleGesture::update(const GestureFrame& f, Commands& out) {
    const float r = glm::distance(f.position, f.stored.idle_position);
    out.emplace_back(c::SetIdleDistance{r});
    if (r < f.stored.idle_min_distance) out.emplace_back(c::SetIdleMinDistance{r});
}
void IdleGesture::end(const GestureFrame&, HIDGesture, Commands& out) { out.emplace_back(c::ClearForces{}); }

void WaitingForIdleGesture::start(const GestureFrame& f, Commands& out) {
    out.emplace_back(c::SetWaitingForIdleSince{f.now});
}
void WaitingForIdleGesture::end(const GestureFrame&, HIDGesture next, Commands& out) {
    out.emplace_back(c::SetMovingToIdleSince{std::nullopt});
    if (next != HIDGesture::MovingToIdle) out.emplace_back(c::ClearForces{});
}

void MovingToIdleGesture::start(const GestureFrame& f, Commands& out) {
    const float t = f.idle_animation_time;
    const glm::vec3 p = f.stored.idle_position, below = p - glm::vec3(0, 0, 0.02f);
    out.emplace_back(c::SetMovingToIdleSince{f.now});
    c::SetIdlePath path;
    path.segments[0] = {f.position, below, 0.6f * t, 0, true};
    path.segments[1] = {below, p, t - 0.6f * t, 0.6f * t, false};
    path.count = 2;
    out.emplace_back(path);
}
void MovingToIdleGesture::update(const GestureFrame& f, Commands& out) {
    out.emplace_back(c::SetIdleAnimationDeviation{glm::distance(f.position, f.setpoint)});
}
void MovingToIdleGesture::end(const GestureFrame&, HIDGesture next, Commands& out) {
    out.emplace_back(c::SetWaitingForIdleSince{std::nullopt});
    if (next == HIDGesture::None) out.emplace_back(c::ClearForces{});
}

void CalibrateGesture::start(const GestureFrame& f, Commands& out) {
    absolute_points.clear();
    out.emplace_back(c::AddFloorWalls{f.floor_offset, f.floor_normal});
}

void CalibrateGesture::update(const GestureFrame& f, Commands& out) {
    if (!f.buttons.a || f.previous_buttons.a) return;
    absolute_points.push_back(f.uv);
    if (absolute_points.size() != 4) return;
    const auto& p = absolute_points;
    out.emplace_back(c::SetCalibration{io::Calibration{std::max(p[0].x, p[3].x), std::min(p[1].x, p[2].x),
                                                       std::max(p[0].y, p[1].y), std::min(p[2].y, p[3].y)}});
}

void CalibrateGesture::end(const GestureFrame&, HIDGesture, Commands& out) { out.emplace_back(c::ClearForces{}); }

std::string CalibrateGesture::debug_text() const {
    std::string out = "CalibrateGesture { absolute_points: [";
    for (std::size_t i = 0; i < absolute_points.size(); ++i) {
        if (i) out += ", ";
        out += "(";
        json::write_float(out, absolute_points[i].x);
        out += ", ";
        json::write_float(out, absolute_points[i].y);
        out += ")";
    }
    return out + "] }";
}

GestureMap make_built_in_gestures() {
    GestureMap m;
    using G = HIDGesture;
    auto at = [&](G g) -> std::unique_ptr<Gesture>& { return m[static_cast<std::size_t>(g)]; };
    at(G::Move) = std::make_unique<MoveGesture>();
    at(G::Scroll) = std::make_unique<ScrollGesture>();
    at(G::Idle) = std::make_unique<IdleGesture>();
    at(G::CalibrateAbsoluteMove) = std::make_unique<CalibrateGesture>();
    at(G::WaitingForIdle) = std::make_unique<WaitingForIdleGesture>();
    at(G::MovingToIdle) = std::make_unique<MovingToIdleGesture>();
    at(G::RampUpForcesOnStart) = std::make_unique<RampUpGesture>();
    at(G::None) = std::make_unique<NoneGesture>();
    at(G::JustAboveFloor) = std::make_unique<JustAboveFloorGesture>();
    return m;
}

}  // namespace device_manager::hid::gestures
