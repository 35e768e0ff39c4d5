#include "core/math/euler.hpp"

#include <algorithm>
#include <boost/describe/enum_from_string.hpp>
#include <cmath>

namespace korva::core::math {
namespace {

glm::quat about_x(float angle) noexcept {
    return {std::cos(angle / 2.f), std::sin(angle / 2.f), 0.f, 0.f};
}
glm::quat about_y(float angle) noexcept {
    return {std::cos(angle / 2.f), 0.f, std::sin(angle / 2.f), 0.f};
}
glm::quat about_z(float angle) noexcept {
    return {std::cos(angle / 2.f), 0.f, 0.f, std::sin(angle / 2.f)};
}

float clamped_asin(float v) noexcept { return std::asin(std::clamp(v, -1.f, 1.f)); }

}  // namespace

std::optional<euler_order> euler_order_from_string(std::string_view text) noexcept {
    if (text.size() != 3) return std::nullopt;
    char upper[4] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = text[i];
        upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    euler_order order{};
    if (!boost::describe::enum_from_string(upper, order)) return std::nullopt;
    return order;
}

glm::quat euler_rad_to_quat(const glm::vec3& angles, euler_order order) noexcept {
    const glm::quat x = about_x(angles.x), y = about_y(angles.y), z = about_z(angles.z);
    switch (order) {
        case euler_order::XYZ: return x * y * z;
        case euler_order::XZY: return x * z * y;
        case euler_order::YXZ: return y * x * z;
        case euler_order::YZX: return y * z * x;
        case euler_order::ZXY: return z * x * y;
        case euler_order::ZYX: return z * y * x;
    }
    return {1.f, 0.f, 0.f, 0.f};
}

glm::vec3 quat_to_euler_rad(const glm::quat& q, euler_order order) noexcept {
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    switch (order) {
        case euler_order::XYZ:
            return {std::atan2(2.f * (w * x - y * z), 1.f - 2.f * (x * x + y * y)),
                    clamped_asin(2.f * (w * y + x * z)),
                    std::atan2(2.f * (w * z - x * y), 1.f - 2.f * (y * y + z * z))};
        case euler_order::XZY:
            return {std::atan2(2.f * (w * x + y * z), 1.f - 2.f * (x * x + z * z)),
                    std::atan2(2.f * (w * y + x * z), 1.f - 2.f * (y * y + z * z)),
                    clamped_asin(2.f * (w * z - x * y))};
        case euler_order::YXZ:
            return {clamped_asin(2.f * (w * x - y * z)),
                    std::atan2(2.f * (w * y + x * z), 1.f - 2.f * (x * x + y * y)),
                    std::atan2(2.f * (w * z + x * y), 1.f - 2.f * (x * x + z * z))};
        case euler_order::YZX:
            return {std::atan2(2.f * (w * x - y * z), 1.f - 2.f * (x * x + z * z)),
                    std::atan2(2.f * (w * y - x * z), 1.f - 2.f * (y * y + z * z)),
                    clamped_asin(2.f * (w * z + x * y))};
        case euler_order::ZXY:
            return {clamped_asin(2.f * (w * x + y * z)),
                    std::atan2(2.f * (w * y - x * z), 1.f - 2.f * (x * x + y * y)),
                    std::atan2(2.f * (w * z - x * y), 1.f - 2.f * (x * x + z * z))};
        case euler_order::ZYX:
            return {std::atan2(2.f * (w * x + y * z), 1.f - 2.f * (x * x + y * y)),
                    clamped_asin(2.f * (w * y - x * z)),
                    std::atan2(2.f * (w * z + x * y), 1.f - 2.f * (y * y + z * z))};
    }
    return glm::vec3(0.f);
}

bool is_almost_equal(float a, float b, float epsilon) noexcept { return std::abs(a - b) < epsilon; }

bool is_almost_equal(double a, double b, double epsilon) noexcept {
    return std::abs(a - b) < epsilon;
}

bool is_almost_equal(const glm::vec3& a, const glm::vec3& b, float epsilon) noexcept {
    return is_almost_equal(a.x, b.x, epsilon) && is_almost_equal(a.y, b.y, epsilon) &&
           is_almost_equal(a.z, b.z, epsilon);
}

bool is_almost_equal(const glm::quat& a, const glm::quat& b, float epsilon) noexcept {
    return std::abs(glm::dot(glm::normalize(a), glm::normalize(b))) >= 1.f - epsilon;
}

float angle_between(const glm::quat& a, const glm::quat& b) noexcept {
    const float d = std::abs(glm::dot(glm::normalize(a), glm::normalize(b)));
    return 2.f * std::acos(std::min(1.f, d));
}

}  // namespace korva::core::math
