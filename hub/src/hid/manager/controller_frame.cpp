#include "hid/manager/controller_frame.hpp"

#include <cmath>

#include <glm/geometric.hpp>

#include "views/views_hid_debug.hpp"

namespace device_manager::hid::manager {

namespace {

// The forms the snapshot's records are read in.
struct Vec3Input {
    float x = 0, y = 0, z = 0;
};
struct QuaternionInput {
    float w = 0, x = 0, y = 0, z = 0;
};
struct TorvikInput {
    Vec3Input cursor_position, cursor_velocity;
};
struct GripInput {
    QuaternionInput orientation;
    VaveRodeButtons buttons;
};

constexpr std::string_view arm_key = "torvik3";
constexpr std::string_view grip_key = "wireless_sarn_grip";

bool finite(glm::vec3 v) noexcept { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool finite(const glm::mat3& m) noexcept { return finite(m[0]) && finite(m[1]) && finite(m[2]); }

}  // namespace
}  // namespace device_manager::hid::manager

namespace device_manager::json {
namespace m = hid::manager;
// The frame's records are only read: what only writes use is left unused.
#define FRAME_RECORD(R, ...)                                         \
    template <>                                                      \
    struct Record<R> {                                               \
        static constexpr const char* name = #R;                      \
        [[maybe_unused]] static constexpr bool absent_as_null = true; \
        static constexpr bool positional = true;                     \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
    };
#define FF(R, key, member) \
    Field<R, std::remove_cvref_t<decltype(R::member)>> { key, &R::member, Presence::Required }

FRAME_RECORD(m::Vec3Input, FF(m::Vec3Input, "x", x), FF(m::Vec3Input, "y", y), FF(m::Vec3Input, "z", z))
FRAME_RECORD(m::QuaternionInput, FF(m::QuaternionInput, "w", w), FF(m::QuaternionInput, "x", x),
             FF(m::QuaternionInput, "y", y), FF(m::QuaternionInput, "z", z))
FRAME_RECORD(m::TorvikInput, FF(m::TorvikInput, "cursor_position", cursor_position),
             FF(m::TorvikInput, "cursor_velocity", cursor_velocity))
FRAME_RECORD(m::VaveRodeButtons, FF(m::VaveRodeButtons, "a", a), FF(m::VaveRodeButtons, "b", b),
             FF(m::VaveRodeButtons, "c", c))
FRAME_RECORD(m::GripInput, FF(m::GripInput, "orientation", orientation), FF(m::GripInput, "buttons", buttons))
FRAME_RECORD(m::DeviceConfig, FF(m::DeviceConfig, "id", id), FF(m::DeviceConfig, "kind", kind))
#undef FF
#undef FRAME_RECORD
}  // namespace device_manager::json

namespace device_manager::hid::manager {

std::string ControllerFrameError::message() const {
    if (kind == Kind::MissingDevice) return "missing device `" + key + "`";
    return "invalid state of `" + key + "`: " + reason;
}

glm::mat3 quaternion_to_matrix(float w, float x, float y, float z) noexcept {
    glm::mat3 m;
    m[0] = {1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)};
    m[1] = {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)};
    m[2] = {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)};
    return m;
}

namespace {
glm::mat3 axis_angle(glm::vec3 a, float angle) noexcept {
    const float c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    glm::mat3 m;
    m[0] = {t * a.x * a.x + c, t * a.x * a.y + s * a.z, t * a.x * a.z - s * a.y};
    m[1] = {t * a.x * a.y - s * a.z, t * a.y * a.y + c, t * a.y * a.z + s * a.x};
    m[2] = {t * a.x * a.z + s * a.y, t * a.y * a.z - s * a.x, t * a.z * a.z + c};
    return m;
}
}  // namespace

glm::mat3 rotation_from_v1_to_v2(glm::vec3 from, glm::vec3 to) noexcept {
    const glm::vec3 a = from / glm::length(from), b = to / glm::length(to);
    const float d = glm::dot(a, b);
    if (d > 0.999999f) return glm::mat3(1.0f);
    if (d < -0.999999f) {
        glm::vec3 axis = std::fabs(a.x) > std::fabs(a.z) ? glm::vec3(-a.y, a.x, 0) : glm::vec3(0, -a.z, a.y);
        axis /= glm::length(axis);
        return axis_angle(axis, 3.14159265f);
    }
    const glm::vec3 axis = glm::cross(a, b);
    const float angle = std::atan2(glm::length(axis), d);
    return axis_angle(axis / glm::length(axis), angle);
}

glm::vec3 turn_about_z(glm::vec3 v, float degrees) noexcept {
    const float t = degrees * 0.017453292f, c = std::cos(t), s = std::sin(t);
    return {c * v.x - s * v.y, s * v.x + c * v.y, v.z};
}

namespace {

template <class Src>
bool find_member(const Src& object, std::string_view key, std::optional<Src>& found) {
    found.reset();
    object.members([&](std::string_view k, const Src& v) {
        if (k == key) found = v;  // the last one, as a value tree keeps it
        return true;
    });
    return found.has_value();
}

// The first entry's "state" under `key`, when the entry is usable.
template <class Src>
std::optional<Src> device_state(const Src& root, std::string_view key) {
    std::optional<Src> list;
    if (!find_member(root, key, list) || list->kind() != json::Kind::Array) return std::nullopt;
    std::optional<Src> first;
    list->elements([&](const Src& e) {
        first = e;
        return false;
    });
    if (!first || first->kind() != json::Kind::Object) return std::nullopt;
    std::optional<Src> state;
    if (!find_member(*first, "state", state)) return std::nullopt;
    return state;
}

FrameResult failure(ControllerFrameError::Kind kind, std::string_view key, std::string reason = {}) {
    return {std::nullopt, ControllerFrameError{kind, std::string(key), std::move(reason)}};
}

template <class Src>
FrameResult parse_from(const Src& root, json::Ctx& ctx, bool was_slow, const SpeedFilter& filter, float yaw_degrees,
                       float speed_threshold) {
    using K = ControllerFrameError::Kind;
    if (root.kind() != json::Kind::Object) return failure(K::MissingDevice, arm_key);
    const auto arm = device_state(root, arm_key);
    if (!arm) return failure(K::MissingDevice, arm_key);
    const auto grip = device_state(root, grip_key);
    if (!grip) return failure(K::MissingDevice, grip_key);

    ctx.error.clear();
    ctx.path.clear();
    // A number beyond the float range would turn into infinity and NaN and
    // stay in the speed filter for the rest of the run.
    ctx.finite_floats = true;
    TorvikInput a;
    if (!json::read(*arm, a, ctx)) return failure(K::InvalidState, arm_key, ctx.error);
    GripInput g;
    if (!json::read(*grip, g, ctx)) return failure(K::InvalidState, grip_key, ctx.error);

    ControllerFrame f;
    f.cursor_position = turn_about_z({a.cursor_position.x, a.cursor_position.y, a.cursor_position.z}, -yaw_degrees);
    f.cursor_velocity = turn_about_z({a.cursor_velocity.x, a.cursor_velocity.y, a.cursor_velocity.z}, -yaw_degrees);
    f.orientation = quaternion_to_matrix(g.orientation.w, g.orientation.x, g.orientation.y, g.orientation.z);
    if (!finite(f.cursor_position) || !finite(f.cursor_velocity))
        return failure(K::InvalidState, arm_key, "the cursor is out of range");
    if (!finite(f.orientation)) return failure(K::InvalidState, grip_key, "the orientation is out of range");
    f.grip_end_position = f.cursor_position + f.orientation[1] * -grip_length;
    f.grip_end_low_point = f.grip_end_position + glm::vec3(0, 0, -grip_low_offset);
    if (!finite(f.grip_end_low_point)) return failure(K::InvalidState, grip_key, "the grip is out of range");
    f.buttons = g.buttons;

    float speed = glm::length(f.cursor_velocity);
    if (!std::isfinite(speed)) return failure(K::InvalidState, arm_key, "the speed is out of range");
    f.speed_filter = filter;
    if (f.speed_filter.primed) speed = speed * f.speed_filter.alpha + (1 - f.speed_filter.alpha) * f.speed_filter.value;
    else f.speed_filter.primed = true;
    f.speed_filter.value = speed;

    const float ratio = speed / speed_threshold;
    if (was_slow) {
        if (ratio > 1) f.slow_state_change = false;
    } else if (ratio < 0.5f) {
        f.slow_state_change = true;
    }
    return {f, std::nullopt};
}

}  // namespace

FrameResult FrameReader::parse_text(std::string_view snapshot, bool was_slow, const SpeedFilter& filter,
                                    float yaw_degrees, float speed_threshold) {
    if (!_doc.parse(snapshot)) return failure(ControllerFrameError::Kind::InvalidState, arm_key, _doc.error());
    return parse(_doc, was_slow, filter, yaw_degrees, speed_threshold);
}

FrameResult FrameReader::parse(const json::TokenDoc& doc, bool was_slow, const SpeedFilter& filter, float yaw_degrees,
                               float speed_threshold) {
    return parse_from(json::TokSrc{&doc, 0}, _ctx, was_slow, filter, yaw_degrees, speed_threshold);
}

FrameResult parse_controller_frame(const device_manager::ordered_json& snapshot, bool was_slow, const SpeedFilter& filter,
                                   float yaw_degrees, float speed_threshold) {
    json::Ctx ctx;
    return parse_from(json::ValSrc{&snapshot}, ctx, was_slow, filter, yaw_degrees, speed_threshold);
}

Expected<DeviceConfig> read_device_config(const device_manager::ordered_json& value) {
    json::Ctx ctx;
    DeviceConfig out;
    if (!json::read(json::ValSrc{&value}, out, ctx)) return Expected<DeviceConfig>::failure(ctx.error);
    return out;
}

Expected<DeviceConfig> json_arg(const device_manager::ordered_json& value, std::type_identity<DeviceConfig>) {
    return read_device_config(value);
}

std::string to_text(const DeviceConfig& config) {
    std::string out;
    json::write_object(out, config);
    return out;
}

void write_debug_snapshot(std::string& out, const views::views_hid_debug::HidDebugSnapshot& s) {
    out.append("{\"mouse_x\":");
    json::write_float(out, s.mouse_x);
    out.append(",\"mouse_y\":");
    json::write_float(out, s.mouse_y);
    out.append(",\"sm_gesture\":");
    json::write_string(out, s.sm_gesture);
    out.append(",\"dsl_gestures\":[");
    for (std::size_t i = 0; i < s.dsl_gestures.size(); ++i) {
        if (i) out.push_back(',');
        json::write_string(out, s.dsl_gestures[i]);
    }
    out.append("]}");
}

std::string to_text(const views::views_hid_debug::HidDebugSnapshot& s) {
    std::string out;
    write_debug_snapshot(out, s);
    return out;
}

}  // namespace device_manager::hid::manager
