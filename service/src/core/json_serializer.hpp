#pragma once

// The service's one JSON entry point: compact writing and lenient reading of
// any type the JSON layer knows, every failure logged once at ERROR and
// reported as false.
//
//   std::string text;
//   if (!serializer<format::json>::serialize(event, text)) { /* text is "{}" */ }
//   if (!serializer<format::json>::deserialize(body, settings)) { /* partly read */ }

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"

namespace korva::serialization {

enum class format : std::uint8_t { json = 0 };

template <format F>
struct serializer;

namespace detail {
// The source name the facade's log records carry.
inline constexpr std::string_view serializer_log_source = "src/core/json_serializer";

void log_write_error(core::json::error_code code, const std::string& type_name);
void log_read_error(core::json::error_code code, const std::string& type_name,
                    std::string_view text);
}  // namespace detail

template <>
struct serializer<format::json> {
    // Replaces `out` with the compact JSON of `value`; on failure `out` is "{}".
    template <class T>
    static bool serialize(const T& value, std::string& out) {
        out.clear();
        const auto result = core::json::write(value, out);
        if (result.ok()) return true;
        if (core::log::is_enabled(core::log::severity::ERROR))
            detail::log_write_error(result.code, core::human_readable_name<T>());
        out.assign("{}");
        return false;
    }

    // The same, indented, for log lines people read.
    template <class T>
    static bool serialize_pretty(const T& value, std::string& out) {
        out.clear();
        const auto result = core::json::write_pretty(value, out);
        if (result.ok()) return true;
        if (core::log::is_enabled(core::log::severity::ERROR))
            detail::log_write_error(result.code, core::human_readable_name<T>());
        out.assign("{}");
        return false;
    }

    // Reads `text` over `value`; on failure `value` keeps what was read before
    // the error.
    template <class T>
    static bool deserialize(std::string_view text, T& value) {
        const auto result = core::json::read(text, value);
        if (result.ok()) return true;
        if (core::log::is_enabled(core::log::severity::ERROR))
            detail::log_read_error(result.code, core::human_readable_name<T>(), text);
        return false;
    }
};

}  // namespace korva::serialization
