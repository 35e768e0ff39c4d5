#include "core/json_serializer.hpp"

#include <fmt/format.h>

#include "core/client_reports.hpp"
#include "core/json_read_reported.hpp"

namespace korva::serialization::detail {

void log_write_error(core::json::error_code code, const std::string& type_name) {
    core::log::log(core::log::severity::ERROR, serializer_log_source, "serialize", __LINE__,
                   fmt::format("{} ({}) - For type `{}`", "Unexpected JSON writing error.",
                               core::json::error_name(code), type_name));
}

void log_read_error(core::json::error_code code, const std::string& type_name,
                    std::string_view text) {
    log_read_error(code, type_name, text, 0);
}

void log_read_error(core::json::error_code code, const std::string& type_name,
                    std::string_view text, std::uint32_t suppressed) {
    core::log::log(core::log::severity::ERROR, serializer_log_source, "deserialize", __LINE__,
                   fmt::format("{} ({}) - For type `{}`. From : {}{}",
                               "Unexpected JSON reading error.", core::json::error_name(code),
                               type_name, core::log_excerpt(text),
                               core::suppressed_suffix(suppressed)));
}

}  // namespace korva::serialization::detail
