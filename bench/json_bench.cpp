// links: core
// Writes and reads a record shaped like an arm's streaming state with the
// service's JSON layer and with nlohmann::json in the same run, and ends with
// the two speed ratios (nlohmann's time over ours).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>

#include "support/ratio_reporter.hpp"

#include "core/json/glm.hpp"
#include "core/json/json.hpp"

namespace json = korva::core::json;

namespace bench {

enum class control_domain : std::int32_t { undefined, cartesian, angular };
BOOST_DESCRIBE_ENUM(control_domain, undefined, cartesian, angular)

enum class control_mode : std::int32_t { unknown, idle, force, position, setup, safety, error };
BOOST_DESCRIBE_ENUM(control_mode, unknown, idle, force, position, setup, safety, error)

struct angles3 {
    float a0 = 0, a1 = 0, a2 = 0;
};
BOOST_DESCRIBE_STRUCT(angles3, (), (a0, a1, a2))

struct quaternion {
    float w = 1, x = 0, y = 0, z = 0;
    std::optional<glm::vec3> euler;
};
BOOST_DESCRIBE_STRUCT(quaternion, (), (w, x, y, z, euler))

struct arm_state {
    angles3 angular_position;
    angles3 angular_velocity;
    quaternion body_orientation;
    glm::vec3 cursor_position{0};
    glm::vec3 cursor_velocity{0};
    glm::vec3 current_cursor_force{0};
    angles3 current_angular_torques;
    control_domain domain = control_domain::undefined;
    control_mode mode = control_mode::unknown;
    std::optional<std::string> fsm_state;
    std::optional<quaternion> rotation;
};
BOOST_DESCRIBE_STRUCT(arm_state, (),
                      (angular_position, angular_velocity, body_orientation, cursor_position,
                       cursor_velocity, current_cursor_force, current_angular_torques, domain,
                       mode, fsm_state, rotation))

struct arm_status {
    bool calibrated = false, in_use = false, power_supply = false, ready = false, started = false;
};
BOOST_DESCRIBE_STRUCT(arm_status, (), (calibrated, in_use, power_supply, ready, started))

struct streaming {
    std::string device_id;
    std::uint32_t session_id = 0;
    arm_state state;
    arm_status status;
};
BOOST_DESCRIBE_STRUCT(streaming, (), (device_id, session_id, state, status))

// The same records for nlohmann::json, written the way its users write them.
NLOHMANN_JSON_SERIALIZE_ENUM(control_domain, {{control_domain::undefined, "undefined"},
                                              {control_domain::cartesian, "cartesian"},
                                              {control_domain::angular, "angular"}})
NLOHMANN_JSON_SERIALIZE_ENUM(control_mode,
                             {{control_mode::unknown, "unknown"},
                              {control_mode::idle, "idle"},
                              {control_mode::force, "force"},
                              {control_mode::position, "position"},
                              {control_mode::setup, "setup"},
                              {control_mode::safety, "safety"},
                              {control_mode::error, "error"}})
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(angles3, a0, a1, a2)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(arm_status, calibrated, in_use, power_supply, ready, started)

}  // namespace bench

namespace glm {
void to_json(nlohmann::json& j, const vec3& v) {
    j = {{"x", v.x}, {"y", v.y}, {"z", v.z}};
}
void from_json(const nlohmann::json& j, vec3& v) {
    j.at("x").get_to(v.x);
    j.at("y").get_to(v.y);
    j.at("z").get_to(v.z);
}
}  // namespace glm

namespace bench {

void to_json(nlohmann::json& j, const quaternion& q) {
    j = {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}};
    if (q.euler) j["euler"] = *q.euler;
}
void from_json(const nlohmann::json& j, quaternion& q) {
    j.at("w").get_to(q.w);
    j.at("x").get_to(q.x);
    j.at("y").get_to(q.y);
    j.at("z").get_to(q.z);
    if (const auto it = j.find("euler"); it != j.end()) q.euler = it->get<glm::vec3>();
}
void to_json(nlohmann::json& j, const arm_state& s) {
    j = {{"angular_position", s.angular_position},
         {"angular_velocity", s.angular_velocity},
         {"body_orientation", s.body_orientation},
         {"cursor_position", s.cursor_position},
         {"cursor_velocity", s.cursor_velocity},
         {"current_cursor_force", s.current_cursor_force},
         {"current_angular_torques", s.current_angular_torques},
         {"domain", s.domain},
         {"mode", s.mode}};
    if (s.fsm_state) j["fsm_state"] = *s.fsm_state;
    if (s.rotation) j["rotation"] = *s.rotation;
}
void from_json(const nlohmann::json& j, arm_state& s) {
    j.at("angular_position").get_to(s.angular_position);
    j.at("angular_velocity").get_to(s.angular_velocity);
    j.at("body_orientation").get_to(s.body_orientation);
    j.at("cursor_position").get_to(s.cursor_position);
    j.at("cursor_velocity").get_to(s.cursor_velocity);
    j.at("current_cursor_force").get_to(s.current_cursor_force);
    j.at("current_angular_torques").get_to(s.current_angular_torques);
    j.at("domain").get_to(s.domain);
    j.at("mode").get_to(s.mode);
    if (const auto it = j.find("fsm_state"); it != j.end()) s.fsm_state = it->get<std::string>();
    if (const auto it = j.find("rotation"); it != j.end()) s.rotation = it->get<quaternion>();
}
void to_json(nlohmann::json& j, const streaming& s) {
    j = {{"device_id", s.device_id},
         {"session_id", s.session_id},
         {"state", s.state},
         {"status", s.status}};
}
void from_json(const nlohmann::json& j, streaming& s) {
    j.at("device_id").get_to(s.device_id);
    j.at("session_id").get_to(s.session_id);
    j.at("state").get_to(s.state);
    j.at("status").get_to(s.status);
}

streaming sample() {
    streaming s;
    s.device_id = "3f2a9c4e-1b7d-4e0a-9c51-d2e8f4a6b013";
    s.session_id = 42;
    s.state.angular_position = {0.1234567f, -1.5707964f, 0.7853982f};
    s.state.angular_velocity = {0.001f, -0.25f, 3.1415927f};
    s.state.body_orientation = {0.9238795f, 0.0f, 0.38268343f, 0.0f, glm::vec3(0, 45, 0)};
    s.state.cursor_position = {0.0123f, -0.0456f, 0.0789f};
    s.state.cursor_velocity = {1e-4f, -2.5e-3f, 0.0f};
    s.state.current_cursor_force = {0.5f, -0.75f, 1.125f};
    s.state.current_angular_torques = {0.33333334f, 0.0f, -0.6666667f};
    s.state.domain = control_domain::cartesian;
    s.state.mode = control_mode::force;
    s.state.fsm_state = "cursor_force";
    s.state.rotation = quaternion{0.70710677f, 0.70710677f, 0.0f, 0.0f, std::nullopt};
    s.status = {true, true, true, true, true};
    return s;
}

void korva_write(benchmark::State& st) {
    const auto s = sample();
    std::string out;
    for (auto _ : st) {
        out.clear();
        json::write(s, out);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * out.size()));
}

void nlohmann_write(benchmark::State& st) {
    const auto s = sample();
    std::string out;
    for (auto _ : st) {
        out = nlohmann::json(s).dump();
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * out.size()));
}

std::string sample_text() {
    std::string text;
    json::write(sample(), text);
    return text;
}

void korva_read(benchmark::State& st) {
    const auto text = sample_text();
    for (auto _ : st) {
        streaming s;
        if (!json::read(text, s).ok()) st.SkipWithError("read failed");
        benchmark::DoNotOptimize(s);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void nlohmann_read(benchmark::State& st) {
    const auto text = sample_text();
    for (auto _ : st) {
        auto s = nlohmann::json::parse(text).get<streaming>();
        benchmark::DoNotOptimize(s);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

BENCHMARK(korva_write);
BENCHMARK(nlohmann_write);
BENCHMARK(korva_read);
BENCHMARK(nlohmann_read);

}  // namespace bench

int main(int argc, char** argv) {
    korva::bench::ratio_reporter reporter;
    if (!korva::bench::run_benchmarks(argc, argv, reporter)) return 1;
    std::cout.flush();
    std::printf("json write speedup vs nlohmann: %.2f\n",
                reporter.speedup("korva_write", "nlohmann_write"));
    std::printf("json read speedup vs nlohmann: %.2f\n",
                reporter.speedup("korva_read", "nlohmann_read"));
    return 0;
}
