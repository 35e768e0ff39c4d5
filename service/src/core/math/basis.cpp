#include "core/math/basis.hpp"

#include <optional>
#include <vector>

#include "core/json/reader.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"

namespace korva::core {
namespace {

constexpr std::uint8_t negated = 3;

std::optional<std::uint8_t> axis_code(char letter) noexcept {
    switch (letter) {
        case 'x':
        case 'X': return 0;
        case 'y':
        case 'Y': return 1;
        case 'z':
        case 'Z': return 2;
        default: return std::nullopt;
    }
}

bool is_sign(char c) noexcept { return c == '+' || c == '-' || c == '_'; }

std::optional<axes> parse_axes(std::string_view text) noexcept {
    axes a;
    std::size_t at = 0;
    for (auto& code : a.codes) {
        bool minus = false;
        if (at < text.size() && is_sign(text[at])) minus = text[at++] != '+';
        if (at >= text.size()) return std::nullopt;
        const auto axis = axis_code(text[at++]);
        if (!axis) return std::nullopt;
        code = static_cast<std::uint8_t>(*axis + (minus ? negated : 0));
    }
    if (at != text.size()) return std::nullopt;
    return a;
}

glm::quat convert_rotation(const glm::mat3& m, const glm::quat& q) noexcept {
    const float length = glm::length(q);
    const glm::mat3 r = length <= 0.f ? glm::mat3(1.f) : glm::mat3_cast(q / length);
    return glm::quat_cast(m * r * glm::transpose(m));
}

}  // namespace

std::optional<axes> axes::parse(std::string_view text) noexcept {
    return parse_axes(text);
}

axes axes::from_string(std::string_view text) {
    if (const auto a = parse_axes(text)) return *a;
    KORVA_ERROR("Invalid basis permutation: {}, expected [+-_]?[xXyYzZ]{{3}}, using default",
                log_excerpt(text));
    return {};
}

std::string axes::to_string(const axes& a) {
    std::string text;
    for (const auto code : a.codes) {
        if (code >= negated) text += '-';
        text += "XYZ"[code % 3];
    }
    return text;
}

basis_converter::basis_converter() : basis_converter(axes{}, false) {}

basis_converter::basis_converter(const axes& a, bool deprecated, bool log_invalid)
    : _permutation(a), _deprecated(deprecated) {
    if (log_invalid && !is_valid_permutation(a)) KORVA_ERROR("Invalid basis permutation");
    build_matrices();
}

glm::mat3 basis_converter::generate_matrix(const axes& a) noexcept {
    glm::mat3 m(0.f);
    for (int row = 0; row < 3; ++row) {
        const auto code = a.codes[static_cast<std::size_t>(row)];
        m[code % 3][row] = code >= negated ? -1.f : 1.f;
    }
    return m;
}

bool basis_converter::is_valid_permutation(const axes& a) noexcept {
    const auto x = a.codes[0] % 3, y = a.codes[1] % 3, z = a.codes[2] % 3;
    return x != y && y != z && x != z;
}

glm::quat basis_converter::transform(const glm::quat& q) const noexcept {
    return convert_rotation(_matrix, q);
}

glm::quat basis_converter::inverse_transform(const glm::quat& q) const noexcept {
    return convert_rotation(_transposed_matrix, q);
}

core::transform basis_converter::transform(const core::transform& t) const noexcept {
    return {transform(t.position), glm::normalize(transform(t.rotation)), transform(t.scale)};
}

core::transform basis_converter::inverse_transform(const core::transform& t) const noexcept {
    return {inverse_transform(t.position), glm::normalize(inverse_transform(t.rotation)),
            inverse_transform(t.scale)};
}

std::string basis_converter::permutation_to_string() const {
    auto text = axes::to_string(_permutation);
    if (_deprecated) text += " deprecated";
    return text;
}

void basis_converter::permutation_from_string(std::string_view text) {
    const auto pieces = split(text, " ");
    _deprecated = pieces.size() > 1 && pieces.back() == "deprecated";
    const std::string_view piece = pieces.empty() ? text : std::string_view(pieces.front());
    _permutation = axes::from_string(piece);
    if (!is_valid_permutation(_permutation)) KORVA_WARNING("Invalid basis permutation: {}", log_excerpt(piece));
    build_matrices();
}

void basis_converter::build_matrices() noexcept {
    const glm::mat3 m = generate_matrix(_permutation);
    _matrix = _deprecated ? glm::transpose(m) : m;
    _transposed_matrix = glm::transpose(_matrix);
}

}  // namespace korva::core

void korva::core::json::meta<korva::core::basis_converter>::read_permutation(json::reader& r,
                                                                           basis_converter& b) {
    std::string text;
    r.read_string(text);
    if (r.ok()) b.permutation_from_string(text);
}
