#pragma once

#include <string>
#include <string_view>

namespace korva::core {

// How a setting's value reads from and writes to its JSON text. Both log their
// own failure record. Specialise for a value type whose setting form differs
// from the one the service's JSON layer gives it.
template <class T>
struct setting_codec {
    static bool read(std::string_view text, T& value);
    static bool write(const T& value, std::string& text);
};

}  // namespace korva::core
