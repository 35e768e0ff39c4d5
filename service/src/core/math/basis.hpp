#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>
#include <string>
#include <string_view>

#include "core/json/meta.hpp"
#include "core/math/format.hpp"
#include "core/math/transform.hpp"

namespace korva::core {

// Signed axis permutation. For each output axis x, y, z, the code names the input axis that
// feeds it: code % 3 is the axis, a code of 3 or more negates it (0 X, 1 Y, 2 Z, 3 -X, 4 -Y, 5 -Z).
struct axes {
    std::array<std::uint8_t, 3> codes{0, 1, 2};

    // Three slots of an optional sign (+, - or _) and a letter (x, y, z in either case).
    // Text off that grammar logs an ERROR and gives XYZ. Repeated axes are kept.
    static axes from_string(std::string_view text);
    // The same grammar without the fallback: empty for text off it, nothing logged.
    static std::optional<axes> parse(std::string_view text) noexcept;
    // Never writes + or _.
    static std::string to_string(const axes& a);

    friend bool operator==(const axes&, const axes&) = default;
};

// Converts into the axis convention of a permutation and back. In the deprecated sense the
// permutation names, for each input axis, the output axis it goes to.
class basis_converter {
public:
    basis_converter();
    // An `a` that is not a permutation is kept, and logged unless `log_invalid`
    // is false (for callers that rate-limit client text themselves).
    basis_converter(const axes& a, bool deprecated, bool log_invalid = true);

    static glm::mat3 generate_matrix(const axes& a) noexcept;
    static bool is_valid_permutation(const axes& a) noexcept;

    const axes& get_permutation() const noexcept { return _permutation; }
    bool is_deprecated() const noexcept { return _deprecated; }

    glm::vec3 transform(const glm::vec3& v) const noexcept { return _matrix * v; }
    glm::vec3 inverse_transform(const glm::vec3& v) const noexcept {
        return _transposed_matrix * v;
    }
    // The length of q is ignored; a zero quaternion converts to the identity.
    glm::quat transform(const glm::quat& q) const noexcept;
    glm::quat inverse_transform(const glm::quat& q) const noexcept;
    core::transform transform(const core::transform& t) const noexcept;
    core::transform inverse_transform(const core::transform& t) const noexcept;

    // The permutation text, followed by " deprecated" in the deprecated sense.
    std::string permutation_to_string() const;
    // Split at single spaces: the first piece is the permutation, and a last piece of exactly
    // "deprecated" after it selects the deprecated sense. Other pieces are ignored.
    void permutation_from_string(std::string_view text);

private:
    void build_matrices() noexcept;

    axes _permutation;
    glm::mat3 _matrix{1.f};             // into this basis
    glm::mat3 _transposed_matrix{1.f};  // back; always the transpose of _matrix
    bool _deprecated = false;
};

}  // namespace korva::core

// {"permutation": permutation_to_string()}; reading applies permutation_from_string.
template <>
struct korva::core::json::meta<korva::core::basis_converter> {
    // A value that is not a string fails with expected_quote.
    static void read_permutation(json::reader& r, basis_converter& b);

    static constexpr auto fields = json::fields(
        "permutation",
        json::custom(&read_permutation, &basis_converter::permutation_to_string));
};

template <>
struct fmt::formatter<korva::core::basis_converter> : korva::core::math::detail::no_spec_formatter {
    template <class FormatContext>
    auto format(const korva::core::basis_converter& b, FormatContext& ctx) const
        -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(), "basis(permutation=\"{}\")", b.permutation_to_string());
    }
};
