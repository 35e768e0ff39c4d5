#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korva::core {

// How a setting's value reads from and writes to its JSON text, through the
// service's JSON facade, which logs its own failure record. A value type gets
// its JSON form from the JSON layer (json::meta<T>, Boost.Describe, see
// core/json/meta.hpp); specialise this only for a setting whose text form
// differs from that.
//
// The definitions pull in the whole JSON layer, so they live in
// core/setting_codec_json.hpp: the common types below are built once in
// setting_codec.cpp, and a file binding a setting of any other type includes
// that header.
template <class T>
struct setting_codec {
    // Marks the generic codec, as opposed to a specialisation.
    using generic = void;

    static bool read(std::string_view text, T& value);
    static bool write(const T& value, std::string& text);
};

// Where the generic definitions are visible; complete only after
// core/setting_codec_json.hpp.
struct setting_codec_definitions;

#define KORVA_SETTING_CODEC_PREBUILT(X) \
    X(bool)                             \
    X(std::uint8_t)                     \
    X(std::int32_t)                     \
    X(std::uint32_t)                    \
    X(std::int64_t)                     \
    X(std::uint64_t)                    \
    X(float)                            \
    X(double)                           \
    X(std::string)                      \
    X(std::vector<std::string>)         \
    X(std::set<std::string>)

#define KORVA_SETTING_CODEC_EXTERN(T) extern template struct setting_codec<T>;
KORVA_SETTING_CODEC_PREBUILT(KORVA_SETTING_CODEC_EXTERN)
#undef KORVA_SETTING_CODEC_EXTERN

namespace detail {

template <class T>
inline constexpr bool prebuilt_setting_codec = false;
#define KORVA_SETTING_CODEC_FLAG(T) \
    template <>                     \
    inline constexpr bool prebuilt_setting_codec<T> = true;
KORVA_SETTING_CODEC_PREBUILT(KORVA_SETTING_CODEC_FLAG)
#undef KORVA_SETTING_CODEC_FLAG

template <class T, class Definitions = setting_codec_definitions>
concept setting_codec_defined = !requires { typename setting_codec<T>::generic; } ||
                                prebuilt_setting_codec<T> ||
                                requires { sizeof(Definitions); };

}  // namespace detail

}  // namespace korva::core
