#include "core/json/error.hpp"

#include <array>

namespace korva::core::json {

std::string_view error_name(error_code code) noexcept {
    static constexpr std::array<std::string_view, 18> names{
        "none",
        "no_read_input",
        "expected_brace",
        "expected_bracket",
        "expected_quote",
        "expected_colon",
        "expected_comma",
        "expected_true_or_false",
        "unexpected_end",
        "parse_number_failure",
        "syntax_error",
        "unexpected_enum",
        "unknown_key",
        "no_matching_variant_type",
        "exceeded_static_array_size",
        "exceeded_max_recursive_depth",
        "expected_end_comment",
        "invalid_escape",
    };
    const auto index = static_cast<std::size_t>(code);
    return index < names.size() ? names[index] : std::string_view("unknown");
}

}  // namespace korva::core::json
