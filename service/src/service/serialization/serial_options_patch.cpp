#include "service/serialization/serial_options_patch.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace korva::serialization {

core::json::error read(serial_options_patch& patch, std::string_view text) {
    return core::json::read(text, patch);
}

core::json::error write(const serial_options_patch& patch, std::string& out) {
    out.clear();
    return core::json::write(patch, out);
}

}  // namespace korva::serialization
