// links: core
// Writes and reads a record shaped like an arm's streaming state with the
// service's JSON layer, with nlohmann::json and with RapidJSON in the same run,
// all three giving the same text and the same record (checked once, untimed),
// and ends with the speed ratios (the peer's time over ours) and our
// allocations per write into a reused buffer.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json.hpp>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/json/glm.hpp"
#include "core/json/json.hpp"
#include "support/allocation_counter.hpp"
#include "support/ratio_reporter.hpp"

namespace json = korva::core::json;

namespace bench {

enum class control_domain : std::int32_t { undefined, cartesian, angular };
BOOST_DESCRIBE_ENUM(control_domain, undefined, cartesian, angular)

enum class control_mode : std::int32_t { unknown, idle, force, position, setup, safety, error };
BOOST_DESCRIBE_ENUM(control_mode, unknown, idle, force, position, setup, safety, error)

struct angles3 {
    float a0 = 0, a1 = 0, a2 = 0;
    friend bool operator==(const angles3&, const angles3&) = default;
};
BOOST_DESCRIBE_STRUCT(angles3, (), (a0, a1, a2))

struct quaternion {
    float w = 1, x = 0, y = 0, z = 0;
    std::optional<glm::vec3> euler;
    friend bool operator==(const quaternion&, const quaternion&) = default;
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
    friend bool operator==(const arm_state&, const arm_state&) = default;
};
BOOST_DESCRIBE_STRUCT(arm_state, (),
                      (angular_position, angular_velocity, body_orientation, cursor_position,
                       cursor_velocity, current_cursor_force, current_angular_torques, domain,
                       mode, fsm_state, rotation))

struct arm_status {
    bool calibrated = false, in_use = false, power_supply = false, ready = false, started = false;
    friend bool operator==(const arm_status&, const arm_status&) = default;
};
BOOST_DESCRIBE_STRUCT(arm_status, (), (calibrated, in_use, power_supply, ready, started))

struct streaming {
    std::string device_id;
    std::uint32_t session_id = 0;
    arm_state state;
    arm_status status;
    friend bool operator==(const streaming&, const streaming&) = default;
};
BOOST_DESCRIBE_STRUCT(streaming, (), (device_id, session_id, state, status))

// nlohmann::json keeping members in insertion order and numbers as 32-bit
// floats, so that it writes the same text as ours.
using njson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool,
                                   std::int64_t, std::uint64_t, float>;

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
void to_json(njson& j, const angles3& a) {
    j = {{"a0", a.a0}, {"a1", a.a1}, {"a2", a.a2}};
}
void from_json(const njson& j, angles3& a) {
    j.at("a0").get_to(a.a0);
    j.at("a1").get_to(a.a1);
    j.at("a2").get_to(a.a2);
}
void to_json(njson& j, const arm_status& s) {
    j = {{"calibrated", s.calibrated},
         {"in_use", s.in_use},
         {"power_supply", s.power_supply},
         {"ready", s.ready},
         {"started", s.started}};
}
void from_json(const njson& j, arm_status& s) {
    j.at("calibrated").get_to(s.calibrated);
    j.at("in_use").get_to(s.in_use);
    j.at("power_supply").get_to(s.power_supply);
    j.at("ready").get_to(s.ready);
    j.at("started").get_to(s.started);
}

}  // namespace bench

namespace glm {
void to_json(bench::njson& j, const vec3& v) {
    j = {{"x", v.x}, {"y", v.y}, {"z", v.z}};
}
void from_json(const bench::njson& j, vec3& v) {
    j.at("x").get_to(v.x);
    j.at("y").get_to(v.y);
    j.at("z").get_to(v.z);
}
}  // namespace glm

namespace bench {

void to_json(njson& j, const quaternion& q) {
    j = {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}};
    if (q.euler) j["euler"] = *q.euler;
}
void from_json(const njson& j, quaternion& q) {
    j.at("w").get_to(q.w);
    j.at("x").get_to(q.x);
    j.at("y").get_to(q.y);
    j.at("z").get_to(q.z);
    if (const auto it = j.find("euler"); it != j.end()) q.euler = it->get<glm::vec3>();
}
void to_json(njson& j, const arm_state& s) {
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
void from_json(const njson& j, arm_state& s) {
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
void to_json(njson& j, const streaming& s) {
    j = {{"device_id", s.device_id},
         {"session_id", s.session_id},
         {"state", s.state},
         {"status", s.status}};
}
void from_json(const njson& j, streaming& s) {
    j.at("device_id").get_to(s.device_id);
    j.at("session_id").get_to(s.session_id);
    j.at("state").get_to(s.state);
    j.at("status").get_to(s.status);
}

// No float here is integral nor needs an exponent, where nlohmann's float
// text differs from the shortest form ("1.0", "0.0001").
streaming sample() {
    streaming s;
    s.device_id = "3f2a9c4e-1b7d-4e0a-9c51-d2e8f4a6b013";
    s.session_id = 42;
    s.state.angular_position = {0.1234567f, -1.5707964f, 0.7853982f};
    s.state.angular_velocity = {0.001f, -0.25f, 3.1415927f};
    s.state.body_orientation = {0.9238795f, 0.0012f, 0.38268343f, -0.0034f,
                                glm::vec3(0.5f, 45.25f, -0.75f)};
    s.state.cursor_position = {0.0123f, -0.0456f, 0.0789f};
    s.state.cursor_velocity = {0.0025f, -0.0025f, 0.125f};
    s.state.current_cursor_force = {0.5f, -0.75f, 1.125f};
    s.state.current_angular_torques = {0.33333334f, 0.125f, -0.6666667f};
    s.state.domain = control_domain::cartesian;
    s.state.mode = control_mode::force;
    s.state.fsm_state = "cursor_force";
    s.state.rotation = quaternion{0.70710677f, 0.70710677f, 0.0625f, -0.03125f, std::nullopt};
    s.status = {true, true, true, true, true};
    return s;
}

// RapidJSON, written by hand the way its users write a record. It has no
// 32-bit float writer: floats go through the same shortest form as ours.
template <class Writer>
void rapid_float(Writer& w, float v) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    w.RawValue(text, static_cast<rapidjson::SizeType>(end - text), rapidjson::kNumberType);
}

template <class Writer>
void rapid_key(Writer& w, std::string_view k) {
    w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
}

template <class Writer>
void rapid_triple(Writer& w, const char* k0, float v0, const char* k1, float v1, const char* k2,
                  float v2) {
    w.StartObject();
    rapid_key(w, k0), rapid_float(w, v0);
    rapid_key(w, k1), rapid_float(w, v1);
    rapid_key(w, k2), rapid_float(w, v2);
    w.EndObject();
}

template <class Writer>
void rapid_write(Writer& w, const angles3& a) {
    rapid_triple(w, "a0", a.a0, "a1", a.a1, "a2", a.a2);
}

template <class Writer>
void rapid_write(Writer& w, const glm::vec3& v) {
    rapid_triple(w, "x", v.x, "y", v.y, "z", v.z);
}

template <class Writer>
void rapid_write(Writer& w, const quaternion& q) {
    w.StartObject();
    rapid_key(w, "w"), rapid_float(w, q.w);
    rapid_key(w, "x"), rapid_float(w, q.x);
    rapid_key(w, "y"), rapid_float(w, q.y);
    rapid_key(w, "z"), rapid_float(w, q.z);
    if (q.euler) rapid_key(w, "euler"), rapid_write(w, *q.euler);
    w.EndObject();
}

template <class Writer>
void rapid_write(Writer& w, const streaming& s) {
    w.StartObject();
    rapid_key(w, "device_id");
    w.String(s.device_id.data(), static_cast<rapidjson::SizeType>(s.device_id.size()));
    rapid_key(w, "session_id"), w.Uint(s.session_id);
    rapid_key(w, "state");
    w.StartObject();
    rapid_key(w, "angular_position"), rapid_write(w, s.state.angular_position);
    rapid_key(w, "angular_velocity"), rapid_write(w, s.state.angular_velocity);
    rapid_key(w, "body_orientation"), rapid_write(w, s.state.body_orientation);
    rapid_key(w, "cursor_position"), rapid_write(w, s.state.cursor_position);
    rapid_key(w, "cursor_velocity"), rapid_write(w, s.state.cursor_velocity);
    rapid_key(w, "current_cursor_force"), rapid_write(w, s.state.current_cursor_force);
    rapid_key(w, "current_angular_torques"), rapid_write(w, s.state.current_angular_torques);
    const auto domain = json::enum_name(s.state.domain);
    const auto mode = json::enum_name(s.state.mode);
    rapid_key(w, "domain"), w.String(domain.data(), static_cast<rapidjson::SizeType>(domain.size()));
    rapid_key(w, "mode"), w.String(mode.data(), static_cast<rapidjson::SizeType>(mode.size()));
    if (s.state.fsm_state)
        rapid_key(w, "fsm_state"),
            w.String(s.state.fsm_state->data(),
                     static_cast<rapidjson::SizeType>(s.state.fsm_state->size()));
    if (s.state.rotation) rapid_key(w, "rotation"), rapid_write(w, *s.state.rotation);
    w.EndObject();
    rapid_key(w, "status");
    w.StartObject();
    rapid_key(w, "calibrated"), w.Bool(s.status.calibrated);
    rapid_key(w, "in_use"), w.Bool(s.status.in_use);
    rapid_key(w, "power_supply"), w.Bool(s.status.power_supply);
    rapid_key(w, "ready"), w.Bool(s.status.ready);
    rapid_key(w, "started"), w.Bool(s.status.started);
    w.EndObject();
    w.EndObject();
}

// RapidJSON's SAX reader into the same record: each key names where the next
// value goes, as a hand-written handler does.
class rapid_handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, rapid_handler> {
public:
    explicit rapid_handler(streaming& s) : _s(s) {}

    bool Key(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view k(text, length);
        _float = nullptr, _string = nullptr, _flag = nullptr, _enum = none;
        _next = ctx::scalar;
        switch (_stack[_depth - 1]) {
            case ctx::root:
                if (k == "device_id") _string = &_s.device_id;
                else if (k == "session_id") _next = ctx::session_id;
                else if (k == "state") _next = ctx::state;
                else if (k == "status") _next = ctx::status;
                return true;
            case ctx::state: {
                auto& st = _s.state;
                if (k == "angular_position") return angles(st.angular_position);
                if (k == "angular_velocity") return angles(st.angular_velocity);
                if (k == "current_angular_torques") return angles(st.current_angular_torques);
                if (k == "body_orientation") return quat(st.body_orientation);
                if (k == "rotation") return quat(st.rotation ? *st.rotation : st.rotation.emplace());
                if (k == "cursor_position") return vec(st.cursor_position);
                if (k == "cursor_velocity") return vec(st.cursor_velocity);
                if (k == "current_cursor_force") return vec(st.current_cursor_force);
                if (k == "domain") _enum = domain;
                else if (k == "mode") _enum = mode;
                else if (k == "fsm_state")
                    _string = st.fsm_state ? &*st.fsm_state : &st.fsm_state.emplace();
                return true;
            }
            case ctx::angles:
                if (k == "a0") _float = &_angles->a0;
                else if (k == "a1") _float = &_angles->a1;
                else if (k == "a2") _float = &_angles->a2;
                return true;
            case ctx::vec:
                if (k == "x") _float = &_vec->x;
                else if (k == "y") _float = &_vec->y;
                else if (k == "z") _float = &_vec->z;
                return true;
            case ctx::quat:
                if (k == "w") _float = &_quat->w;
                else if (k == "x") _float = &_quat->x;
                else if (k == "y") _float = &_quat->y;
                else if (k == "z") _float = &_quat->z;
                else if (k == "euler") return vec(_quat->euler ? *_quat->euler : _quat->euler.emplace());
                return true;
            case ctx::status: {
                auto& st = _s.status;
                if (k == "calibrated") _flag = &st.calibrated;
                else if (k == "in_use") _flag = &st.in_use;
                else if (k == "power_supply") _flag = &st.power_supply;
                else if (k == "ready") _flag = &st.ready;
                else if (k == "started") _flag = &st.started;
                return true;
            }
            default: return true;
        }
    }
    bool StartObject() {
        if (_depth == 0) {
            _stack[_depth++] = ctx::root;
            return true;
        }
        if (_depth == max_depth) return false;
        _stack[_depth++] = _next;
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        --_depth;
        return true;
    }
    bool Double(double d) { return number(d); }
    bool Int(int i) { return number(i); }
    bool Uint(unsigned u) {
        if (_next == ctx::session_id) {
            _s.session_id = u;
            return true;
        }
        return number(u);
    }
    bool Int64(std::int64_t i) { return number(static_cast<double>(i)); }
    bool Uint64(std::uint64_t u) { return number(static_cast<double>(u)); }
    bool Bool(bool b) {
        if (_flag) *_flag = b;
        return true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view v(text, length);
        if (_string) {
            _string->assign(v);
        } else if (_enum == domain) {
            for (const auto& e : json::enumerators_of<control_domain>)
                if (e.name == v) _s.state.domain = e.value;
        } else if (_enum == mode) {
            for (const auto& e : json::enumerators_of<control_mode>)
                if (e.name == v) _s.state.mode = e.value;
        }
        return true;
    }
    bool Default() { return true; }

private:
    enum class ctx : std::uint8_t { root, state, angles, vec, quat, status, scalar, session_id };
    enum enum_target : std::uint8_t { none, domain, mode };
    static constexpr std::size_t max_depth = 8;

    template <class N>
    bool number(N n) {
        if (_float) *_float = static_cast<float>(n);
        return true;
    }
    bool angles(angles3& a) { return _angles = &a, _next = ctx::angles, true; }
    bool vec(glm::vec3& v) { return _vec = &v, _next = ctx::vec, true; }
    bool quat(quaternion& q) { return _quat = &q, _next = ctx::quat, true; }

    streaming& _s;
    ctx _stack[max_depth]{};
    std::size_t _depth = 0;
    ctx _next = ctx::scalar;
    float* _float = nullptr;
    std::string* _string = nullptr;
    bool* _flag = nullptr;
    enum_target _enum = none;
    angles3* _angles = nullptr;
    glm::vec3* _vec = nullptr;
    quaternion* _quat = nullptr;
};

bool rapid_read(const std::string& text, streaming& s) {
    rapid_handler handler(s);
    rapidjson::Reader reader;
    rapidjson::StringStream in(text.c_str());
    return !reader.Parse<rapidjson::kParseFullPrecisionFlag>(in, handler).IsError();
}

std::string sample_text() {
    std::string text;
    json::write(sample(), text);
    return text;
}

void korva_write(benchmark::State& st) {
    const auto s = sample();
    std::string out;
    json::write(s, out);  // the buffer grows once, before the timed loop
    {
        korva::bench::allocation_meter allocations(st);
        for (auto _ : st) {
            out.clear();
            json::write(s, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * out.size()));
}

void nlohmann_write(benchmark::State& st) {
    const auto s = sample();
    std::string out;
    for (auto _ : st) {
        out = njson(s).dump();
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * out.size()));
}

void rapidjson_write(benchmark::State& st) {
    const auto s = sample();
    rapidjson::StringBuffer buffer;
    for (auto _ : st) {
        buffer.Clear();  // keeps its memory, like our reused string
        rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
        rapid_write(w, s);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * buffer.GetSize()));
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
        auto s = njson::parse(text).get<streaming>();
        benchmark::DoNotOptimize(s);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

void rapidjson_read(benchmark::State& st) {
    const auto text = sample_text();
    for (auto _ : st) {
        streaming s;
        if (!rapid_read(text, s)) st.SkipWithError("read failed");
        benchmark::DoNotOptimize(s);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}

// A POST body of many keys read as a free value: linear in the keys (the
// complexity line says so), not quadratic.
void korva_read_wide_object(benchmark::State& st) {
    std::string text = "{";
    for (std::int64_t i = 0; i < st.range(0); ++i) text += "\"key/" + std::to_string(i) + "\":1,";
    text.back() = '}';
    for (auto _ : st) {
        json::value v;
        if (!json::read(text, v).ok()) st.SkipWithError("read failed");
        benchmark::DoNotOptimize(v);
    }
    st.SetComplexityN(st.range(0));
}

BENCHMARK(korva_read_wide_object)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();
BENCHMARK(korva_write);
BENCHMARK(nlohmann_write);
BENCHMARK(rapidjson_write);
BENCHMARK(korva_read);
BENCHMARK(nlohmann_read);
BENCHMARK(rapidjson_read);

// The three write the same text and read it into the same record; otherwise
// the ratios would compare unlike work.
bool peers_agree() {
    const auto s = sample();
    const auto ours = sample_text();
    bool agree = true;
    const auto check = [&](const char* what, bool same) {
        if (!same) std::fprintf(stderr, "json bench: %s differs from ours\n", what);
        agree = agree && same;
    };
    check("nlohmann's text", njson(s).dump() == ours);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    rapid_write(w, s);
    check("RapidJSON's text", std::string_view(buffer.GetString(), buffer.GetSize()) == ours);
    streaming read_ours, read_rapid;
    check("our record", json::read(ours, read_ours).ok() && read_ours == s);
    check("nlohmann's record", njson::parse(ours).get<streaming>() == s);
    check("RapidJSON's record", rapid_read(ours, read_rapid) && read_rapid == s);
    return agree;
}

}  // namespace bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!bench::peers_agree()) return 1;
    korva::bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::cout.flush();
    std::printf("json write speedup vs nlohmann: %.2f\n",
                reporter.speedup("korva_write", "nlohmann_write"));
    std::printf("json read speedup vs nlohmann: %.2f\n",
                reporter.speedup("korva_read", "nlohmann_read"));
    std::printf("json write vs rapidjson: %.2f\n",
                reporter.speedup("korva_write", "rapidjson_write"));
    std::printf("json read vs rapidjson: %.2f\n", reporter.speedup("korva_read", "rapidjson_read"));
    std::printf("json allocations per write: %g\n", reporter.allocations("korva_write"));
    return 0;
}
