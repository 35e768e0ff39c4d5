#include "service/serialization/commands/v3_0.hpp"

#include "core/json/reader.hpp"

namespace korva::serialization::commands::v3_0 {

core::json::error read(devices_commands& message, std::string_view text) {
    static constexpr core::json::read_options options{
        .element_separator = core::json::error_code::expected_bracket};
    return core::json::read(text, message, options);
}

}  // namespace korva::serialization::commands::v3_0
