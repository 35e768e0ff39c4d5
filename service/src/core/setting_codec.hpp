#pragma once

#include <string>
#include <string_view>

#include "core/json/glm.hpp"
#include "core/json_serializer.hpp"

namespace korva::core {

// How a setting's value reads from and writes to its JSON text, through the
// service's JSON facade, which logs its own failure record. A value type gets
// its JSON form from the JSON layer (json::meta<T>, Boost.Describe, see
// core/json/meta.hpp); specialise this only for a setting whose text form
// differs from that.
template <class T>
struct setting_codec {
    using facade = serialization::serializer<serialization::format::json>;

    static bool read(std::string_view text, T& value) { return facade::deserialize(text, value); }
    static bool write(const T& value, std::string& text) { return facade::serialize(value, text); }
};

}  // namespace korva::core
