#pragma once

// One gesture per built-in state: the floor the pen rests on to move the
// pointer, the scroll anchor below it, the soft ceiling above it, the rest
// the pen is led to when left alone, and the corners of absolute movement.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "hid/gestures/gesture.hpp"

namespace device_manager::hid::gestures {

class MoveGesture final : public Gesture {
public:
    void start(const GestureFrame& f, Commands& out) override;
    void update(const GestureFrame& f, Commands& out) override;
    void end(const GestureFrame& f, HIDGesture next, Commands& out) override;
    std::string debug_text() const override { return "MoveGesture"; }
};

class ScrollGesture final : public Gesture {
public:
    void start(const GestureFrame& f, Commands& out) override;
    void update(const GestureFrame& f, Commands& out) override;
    void end(const GestureFrame& f, HIDGesture next, Commands& out) override;
    std::string debug_text() const override { return "ScrollGesture"; }
};

class JustAboveFloorGesture final : public Gesture {
public:
    void start(const GestureFrame& f, Commands& out) override;
    void update(const GestureFrame&, Commands&) override {}
    void end(const GestureFrame& f, HIDGesture next, Commands& out) override;
    std::string debug_text() const override { return "JustAboveFloorGesture"; }
};

class NoneGesture final : public Gesture {
public:
    void start(const GestureFrame&, Commands&) override {}
    void update(const GestureFrame&, Commands&) override {}
    void end(const GestureFrame& f, HIDGesture next, Commands& out) override;
    std::string debug_text() const override { return "NoneGesture"; }
};

class RampUpGesture final : public Gesture {
public:
    void start(const GestureFrame&, Commands&) override {}
    void update(const GestureFrame&, Commands&) override {}
    void end(const GestureFrame& f, HIDGesture next, Commands& out) override;
    std::string debug_text() const override { return "RampUpGesture"; }
};

class IdleGesture final : public Gesture {
public:
    void start(const GestureFrame& f, Commands& out) override;
    void update(const GestureFrame& f, Commands& out) override;
    void end(const GestureFrame& f, HIDGesture next, Commands& out) override;
    std::string debug_text() const override { return "IdleGesture"; }
};

class WaitingForIdleGesture final : public Gesture {
public:
    void start(const GestureFrame& f, Commands& out) override;
    void update(const GestureFrame&, Commands&) override {}
    void end(const GestureFrame& f, HIDGesture next, Commands& out) override;
    std::string debug_text() const override { return "WaitingForIdleGesture"; }
};

class MovingToIdleGesture final : public Gesture {
public:
    void start(const GestureFrame& f, Commands& out) override;
    void update(const GestureFrame& f, Commands& out) override;
    void end(const GestureFrame& f, HIDGesture next, Commands& out) override;
    std::string debug_text() const override { return "MovingToIdleGesture"; }
};

class CalibrateGesture final : public Gesture {
public:
    CalibrateGesture() { absolute_points.reserve(8); }
    void start(const GestureFrame& f, Commands& out) override;
    void update(const GestureFrame& f, Commands& out) override;
    void end(const GestureFrame& f, HIDGesture next, Commands& out) override;
    std::string debug_text() const override;

    std::vector<glm::vec2> absolute_points;
};

// The gesture object of every state but DslActive (null there).
using GestureMap = std::array<std::unique_ptr<Gesture>, manager::hid_gesture_count>;
GestureMap make_built_in_gestures();

}  // namespace device_manager::hid::gestures
