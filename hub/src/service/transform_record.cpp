#include "service/transform_record.hpp"

#include <algorithm>
#include <cmath>

#include "service/service_json.hpp"

namespace device_manager::service::mount_bake {

namespace {

double number(const device_manager::ordered_json& v, const char* part, const char* component, double fallback) {
    if (!v.is_object()) return fallback;
    const auto p = v.find(part);
    if (p == v.end() || !p->is_object()) return fallback;
    const auto c = p->find(component);
    return c != p->end() && c->is_number() ? c->get<double>() : fallback;
}

}  // namespace

Vec rotate(const Quaternion& q, const Vec& v) noexcept {
    const Vec u{q[0], q[1], q[2]};
    const double w = q[3];
    const double uv = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    const double uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    const Vec cross{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    Vec out;
    for (int i = 0; i < 3; ++i) out[i] = 2 * uv * u[i] + (w * w - uu) * v[i] + 2 * w * cross[i];
    return out;
}

Trs Trs::from_wire(const device_manager::ordered_json& value) {
    Trs t;
    Quaternion q{number(value, "rotation", "x", 0), number(value, "rotation", "y", 0),
                 number(value, "rotation", "z", 0), number(value, "rotation", "w", 1)};
    double largest = 0;
    for (const double c : q) largest = std::isfinite(c) ? std::max(largest, std::abs(c)) : NAN;
    // Divided by the largest part first, so that large parts cannot overflow the norm.
    if (largest > 0) {
        for (auto& c : q) c /= largest;
        const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (auto& c : q) c /= len;
        t.rotation = q;
    }
    t.translation = {number(value, "position", "x", 0), number(value, "position", "y", 0),
                     number(value, "position", "z", 0)};
    t.scale = {number(value, "scale", "x", 1), number(value, "scale", "y", 1), number(value, "scale", "z", 1)};
    return t;
}

device_manager::ordered_json Trs::to_wire() const {
    const service_json::MountTransform m{service_json::Vec3{translation[0], translation[1], translation[2]},
                                         service_json::Quat{rotation[0], rotation[1], rotation[2], rotation[3]},
                                         service_json::Vec3{scale[0], scale[1], scale[2]}};
    return service_json::to_value(m);
}

Vec Trs::apply(const Vec& p) const noexcept {
    const Vec turned = rotate(rotation, {scale[0] * p[0], scale[1] * p[1], scale[2] * p[2]});
    return {translation[0] + turned[0], translation[1] + turned[1], translation[2] + turned[2]};
}

}  // namespace device_manager::service::mount_bake
