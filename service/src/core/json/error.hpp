#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korva::core::json {

// The names are part of the service's interface: HTTP replies and log records
// quote them verbatim.
enum class error_code : std::uint8_t {
    none,
    no_read_input,
    expected_brace,
    expected_bracket,
    expected_quote,
    expected_colon,
    expected_comma,
    expected_true_or_false,
    unexpected_end,
    parse_number_failure,
    syntax_error,
    unexpected_enum,
    unknown_key,
    no_matching_variant_type,
    exceeded_static_array_size,
    exceeded_max_recursive_depth,
    expected_end_comment,
    invalid_escape,
};

// "none", "no_read_input", ...; "unknown" outside the enumeration.
std::string_view error_name(error_code code) noexcept;

// Outcome of a read or a write: the code and, for reads, the byte offset in
// the text where reading stopped.
struct error {
    error_code code = error_code::none;
    std::size_t offset = 0;

    constexpr bool ok() const noexcept { return code == error_code::none; }
    friend constexpr bool operator==(const error&, const error&) = default;
};

}  // namespace korva::core::json
