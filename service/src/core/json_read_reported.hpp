#pragma once

// Reading a client's JSON whose read error is one of the client's reports:
// logged as the serializer logs it, but only when the report's gate opens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/error.hpp"
#include "core/json/reader.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"

namespace korva::serialization {

namespace detail {
// `suppressed`: like errors held back since the last one, told at the end.
void log_read_error(core::json::error_code code, const std::string& type_name,
                    std::string_view text, std::uint32_t suppressed);
}  // namespace detail

// Reads `text` over `value` as the serializer's deserialize does; the error
// is logged only when `gate()` gives the count it held back.
template <class T, class Gate>
bool deserialize_gated(std::string_view text, T& value, Gate&& gate) {
    const auto result = core::json::read(text, value);
    if (result.ok()) return true;
    if (core::log::is_enabled(core::log::severity::ERROR))
        if (const std::optional<std::uint32_t> held = gate())
            detail::log_read_error(result.code, core::human_readable_name<T>(), text, *held);
    return false;
}

}  // namespace korva::serialization
