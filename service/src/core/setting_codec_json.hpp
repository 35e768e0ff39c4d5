#pragma once

// The generic setting codec's definitions; see core/setting_codec.hpp.

#include <string>
#include <string_view>

#include "core/json/glm.hpp"
#include "core/json_serializer.hpp"
#include "core/setting_codec.hpp"

namespace korva::core {

struct setting_codec_definitions {};

template <class T>
bool setting_codec<T>::read(std::string_view text, T& value) {
    return serialization::serializer<serialization::format::json>::deserialize(text, value);
}

template <class T>
bool setting_codec<T>::write(const T& value, std::string& text) {
    return serialization::serializer<serialization::format::json>::serialize(value, text);
}

}  // namespace korva::core
