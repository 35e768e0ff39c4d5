#pragma once
// The pen stroke a user draws on the arm's floor, played on a simulated arm while a
// running pointing device answers the service's snapshots: once its start-up
// ramp is over, 10 cm below the floor until the device shows "None", down
// from 5 mm above the floor to 2 mm into it ("Move"), 1 cm along the floor's
// axis at 5 cm/s in ten steps of 1 mm, then up again. The floor is the
// default one of the arm's family (a Torvik's unless given). At the default
// settings it moves the pointer about 117 px right; played back (from 1 cm
// towards 0) it moves it left as far.

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "framework/ordered_json.hpp"

#include "sim/torvik3.hpp"
#include "support/http_client.hpp"
#include "support/sim_arm.hpp"
#include "support/x_pointer.hpp"

namespace hub_test {

struct FloorStroke {
    XPointer::Position start{};                    // where the pointer was
    std::vector<std::array<float, 3>> floor_forces;  // N, the cursor forces the arm was sent along the floor
    std::string error;                             // empty when every step was reached
    int way = 1;                                   // 1 along +x, -1 back
    // Whether the pointer ends [least, most] px from its start on its row,
    // right for a stroke along +x, left for one back.
    bool moved_between(const XPointer& pointer, int least, int most) const {
        return pointer.until([&](XPointer::Position p) {
            const int moved = (p.first - start.first) * way;
            return p.second == start.second && moved >= least && moved <= most;
        });
    }
};

// The arm's cursor state as the service at `http_port` reports it now.
struct ServiceCursor {
    std::array<float, 3> position{}, velocity{};  // m, m/s
};
inline std::optional<ServiceCursor> service_cursor(std::uint16_t http_port) {
    auto j = device_manager::ordered_json::parse(korva::test::http_client(http_port).get("/3.1/devices").body, nullptr, false);
    if (j.is_object() && j.contains("data")) j = j["data"];
    if (!j.is_object() || !j.contains("torvik3") || !j["torvik3"].is_array() || j["torvik3"].empty()) return std::nullopt;
    const auto& state = j["torvik3"][0].value("state", device_manager::ordered_json::object());
    ServiceCursor c;
    const char* axes[] = {"x", "y", "z"};
    for (int k = 0; k < 3; ++k) {
        c.position[k] = state.value("cursor_position", device_manager::ordered_json::object()).value(axes[k], 1e9f);
        c.velocity[k] = state.value("cursor_velocity", device_manager::ordered_json::object()).value(axes[k], 1e9f);
    }
    return c;
}

// Plays the stroke on `arm`, whose service answers HTTP on `http_port`.
// `gesture` answers the running pointing device's state ("None", "Move",
// ...), empty while none is published; the pointer starts where it is.
// `back` plays it from x = 1 cm to 0, where the stroke along +x ends.
inline FloorStroke floor_stroke(korva::sim::torvik3& arm, std::uint16_t http_port, const XPointer& pointer,
                                const std::function<std::string()>& gesture, bool back = false,
                                const korva::sim::arm_body::floor_plane& floor = korva::sim::arm_body::k_torvik_floor) {
    using namespace std::chrono_literals;
    using float3 = korva::sim::torvik3::float3;
    FloorStroke out;
    out.way = back ? -1 : 1;
    const float s0 = back ? 0.01f : 0.0f, way = static_cast<float>(out.way);
    // `along` metres along the floor's axis, `up` above the floor.
    const auto at = [&](float along, float up) {
        return float3{static_cast<float>(floor.axis[0]) * along, static_cast<float>(floor.axis[1]) * along,
                      static_cast<float>(floor.height) + up};
    };
    const auto along_at = [&](float speed) {
        return float3{static_cast<float>(floor.axis[0]) * speed, static_cast<float>(floor.axis[1]) * speed, 0};
    };
    // Until the device shows one of `states`.
    const auto until = [&](std::initializer_list<std::string_view> states, std::chrono::seconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = gesture();
            for (const auto state : states)
                if (last == state) return true;
            std::this_thread::sleep_for(10ms);
        }
        out.error = "the pointing device never showed " + std::string(*states.begin()) + " (last \"" + last + "\")";
        return false;
    };
    // The service smooths the arm's velocity: each step waits until the
    // service reports the step's position and velocity, so that the loop
    // reads every millimetre at the stroke's speed.
    const auto move = [&](float3 p, float3 v) {
        korva::sim::torvik3::motion m;
        m.position = p;
        m.velocity = v;
        arm.set_motion(m);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const auto c = service_cursor(http_port)) {
                bool there = true;
                for (int k = 0; k < 3; ++k)
                    there = there && c->position[k] == p[k] && std::fabs(c->velocity[k] - v[k]) < 1e-4f;
                if (there) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        out.error = "the service never reported the arm at (" + std::to_string(p[0]) + ", " + std::to_string(p[1]) +
                    ", " + std::to_string(p[2]) + ")";
        return false;
    };
    const auto start = pointer.where();
    if (!start) {
        out.error = "no X pointer";
        return out;
    }
    out.start = *start;
    // Two seconds after the device starts, its ramp gives way to the idle
    // animation, which a simulated arm that does not follow the spring
    // breaks off about a second later, for good while idling is off: any
    // state after the ramp will do, as a machine too busy to look in that
    // second would never see the animation, and a loop held up past its end
    // reaches the idle spring. Both pull the pen up to the rest position: a
    // pen pushed 10 cm below the floor leaves the animation's path and the
    // spring's rest alike (pulled up, it would near the rest and stay held).
    // Only z moves until the pen is on the floor, so no step the loop skips
    // moves the pointer.
    if (!move(at(s0, 0.005f), {0, 0, 0}) || !until({"MovingToIdle", "Idle", "None"}, 120s)) return out;
    if (!move(at(s0, -0.1f), {0, 0, 0}) || !until({"None"}, 60s)) return out;
    if (!move(at(s0, 0.005f), {0, 0, 0}) || !move(at(s0, 0.001f), {0, 0, -0.05f}) ||
        !move(at(s0, -0.002f), {0, 0, -0.05f}) || !until({"Move"}, 60s))
        return out;
    korva::test::cursor_force_log forces(arm);
    const auto floor_from = forces.read().size();
    // Up to speed on the spot, then ten millimetres.
    bool along = move(at(s0, -0.002f), along_at(0.05f * way));
    for (int i = 1; along && i <= 10; ++i)
        along = move(at(s0 + 0.001f * way * static_cast<float>(i), -0.002f), along_at(0.05f * way));
    const auto& received = forces.read();
    out.floor_forces.assign(received.begin() + static_cast<std::ptrdiff_t>(floor_from), received.end());
    if (along) move(at(s0 + 0.01f * way, 0.005f), {0, 0, 0.05f});
    return out;
}

}  // namespace hub_test
