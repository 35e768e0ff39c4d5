#pragma once
// A 3.1 session of the built service under its host, with a simulated arm and
// wireless grip, answered as the pointing device's session loop answers it:
// the session's first snapshot naming both devices and one snapshot for each
// step of a pen stroke (down through the floor, along it at 5 cm/s, up again).

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "framework/ordered_json.hpp"

#include "sim/torvik3.hpp"
#include "sim/wireless_sarn_grip.hpp"
#include "support/service_host.hpp"
#include "support/ws_client.hpp"

namespace hub_test {

struct SnapshotRecording {
    std::string first;
    std::vector<std::string> stroke;
    std::string error;  // empty when recorded
};

namespace recording {

using Json = device_manager::ordered_json;

struct Step {
    korva::sim::torvik3::float3 position, velocity;  // m, m/s
};

// 1 mm above the floor, 2 mm into it, 1 cm along x at 5 cm/s in ten steps, 5 mm above it.
inline std::vector<Step> stroke() {
    std::vector<Step> s{{{0, 0, 0.001f}, {0, 0, -0.05f}}, {{0, 0, -0.002f}, {0, 0, -0.05f}}};
    for (int i = 1; i <= 10; ++i) s.push_back({{0.001f * static_cast<float>(i), 0, -0.002f}, {0.05f, 0, 0}});
    s.push_back({{0.01f, 0, 0.005f}, {0, 0, 0.05f}});
    return s;
}

inline std::optional<Json> member(const Json& snapshot, const char* device, const char* key) {
    if (!snapshot.is_object() || !snapshot.contains(device) || !snapshot[device].is_array() || snapshot[device].empty())
        return std::nullopt;
    const auto& entry = snapshot[device][0];
    if (!entry.is_object() || !entry.contains(key)) return std::nullopt;
    return entry[key];
}

// The service low-passes the arm's velocity, and a float low pass settles a
// few ulps short of its input until a long gap between replies lets it jump:
// the velocity is the step's once it is this close.
inline constexpr float velocity_tolerance = 1e-6f;  // m/s

inline bool at(const Json& snapshot, const Step& step) {
    const auto state = member(snapshot, "torvik3", "state");
    if (!state || !state->contains("cursor_position") || !state->contains("cursor_velocity")) return false;
    const auto& p = (*state)["cursor_position"];
    const auto& v = (*state)["cursor_velocity"];
    const char* axes[] = {"x", "y", "z"};
    for (int k = 0; k < 3; ++k)
        if (p.value(axes[k], 1e9f) != step.position[k] ||
            !(std::fabs(v.value(axes[k], 1e9f) - step.velocity[k]) <= velocity_tolerance))
            return false;
    return member(snapshot, "wireless_sarn_grip", "state").has_value();
}

}  // namespace recording

inline SnapshotRecording record_snapshots() {
    using namespace std::chrono_literals;
    using namespace recording;
    SnapshotRecording out;
    korva::sim::torvik3 arm;
    korva::sim::wireless_transceiver transceiver;
    transceiver.add_handle({0x0201, 0x01, 3, 3, 1});
    transceiver.answer_wakeup(true);
    korva::sim::wireless_transceiver::status grip;
    grip.handle_id = 0x0201;
    transceiver.start_status_stream(grip, korva::sim::wireless_transceiver::variant::base, 10ms);
    const auto steps = stroke();
    korva::sim::torvik3::motion m;
    m.position = steps[0].position;
    m.velocity = steps[0].velocity;
    arm.set_motion(m);

    korva::test::service_host host(KORVA_SERVICE_HOST, KORVA_SERVICE_LIBRARY, {arm.path(), transceiver.path()});
    if (!host.wait_for("Korva Service started gracefully", 1, 120s)) {
        out.error = "the service did not start:\n" + host.log();
        return out;
    }
    // The address the pointing device's session loop opens.
    korva::test::ws_client session(host.ports.ws, "/?preview=true&profile=co.korva.hub::hid");
    if (!session.upgraded()) {
        out.error = "no session: HTTP " + std::to_string(session.status());
        return out;
    }
    std::size_t next = 0;
    std::string last;  // for a failure's message
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (next < steps.size()) {
        if (std::chrono::steady_clock::now() > deadline) {
            out.error = "the arm never reported step " + std::to_string(next) + "; the latest snapshot:\n" + last +
                        "\n" + host.log();
            return out;
        }
        const auto text = session.receive(30s);
        if (!text) {
            out.error = "the session ended or went silent:\n" + host.log();
            return out;
        }
        const auto snapshot = Json::parse(*text, nullptr, false);
        last = *text;
        if (out.first.empty() && member(snapshot, "torvik3", "state") && member(snapshot, "wireless_sarn_grip", "state"))
            out.first = *text;
        if (!out.first.empty() && at(snapshot, steps[next])) {
            out.stroke.push_back(*text);
            if (++next < steps.size()) {
                m.position = steps[next].position;
                m.velocity = steps[next].velocity;
                arm.set_motion(m);
            }
        }
        // A cursor force for the arm, which also has the service drive the
        // arm and so read its motion.
        const auto arm_id = member(snapshot, "torvik3", "device_id");
        const std::string force =
            arm_id && arm_id->is_string()
                ? R"({"torvik3":[{"device_id":)" + arm_id->dump() +
                      R"(,"commands":{"set_cursor_force":{"vector":{"x":0.000000,"y":0.000000,"z":0.000000}}}}]})"
                : std::string("{}");
        if (!session.send(force)) {
            out.error = "the session refused a message";
            return out;
        }
    }
    return out;
}

}  // namespace hub_test
