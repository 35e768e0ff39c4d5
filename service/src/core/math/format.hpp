#pragma once

// Text forms of the GLM value types, as they appear in log lines.

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe/enum_to_string.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <string_view>
#include <type_traits>

namespace korva::core::math::detail {

// Base of the formatters that take no format options: "{}" only.
struct no_spec_formatter {
    template <class ParseContext>
    constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin()) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it != '}')
            throw fmt::format_error("this type takes no format options");
        return it;
    }
};

// A described enumeration by name, or by number outside its list.
template <class E>
struct enum_name_formatter : no_spec_formatter {
    template <class FormatContext>
    auto format(E e, FormatContext& ctx) const -> decltype(ctx.out()) {
        if (const char* name = boost::describe::enum_to_string(e, nullptr))
            return fmt::format_to(ctx.out(), "{}", name);
        return fmt::format_to(ctx.out(), "{}", static_cast<std::underlying_type_t<E>>(e));
    }
};

}  // namespace korva::core::math::detail

template <>
struct fmt::formatter<glm::vec3> : korva::core::math::detail::no_spec_formatter {
    template <class FormatContext>
    auto format(const glm::vec3& v, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::format_to(ctx.out(), "vec3({:.3f}, {:.3f}, {:.3f})", v.x, v.y, v.z);
    }
};

// Format options [e|q][:[d][:number]]: quaternion (w, x, y, z) or Euler (pitch, yaw, roll)
// form, Euler in degrees with d, each component written with "{:" number "}" (default .3f).
template <>
struct fmt::formatter<glm::quat> {
    template <class ParseContext>
    constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin()) {
        auto it = ctx.begin();
        const auto end = ctx.end();
        const auto at_end = [&] { return it == end || *it == '}'; };
        if (!at_end() && (*it == 'e' || *it == 'q')) {
            _euler = *it == 'e';
            ++it;
        }
        if (!at_end()) {
            if (*it != ':') throw fmt::format_error("invalid quaternion format options");
            ++it;
            if (!at_end() && *it == 'd') {
                _degrees = true;
                ++it;
            }
            if (!at_end()) {
                if (*it != ':') throw fmt::format_error("invalid quaternion format options");
                ctx.advance_to(++it);
                return _component.parse(ctx);
            }
        }
        fmt::format_parse_context fallback(std::string_view(".3f"));
        _component.parse(fallback);
        return it;
    }

    template <class FormatContext>
    auto format(const glm::quat& q, FormatContext& ctx) const -> decltype(ctx.out()) {
        float values[4] = {q.w, q.x, q.y, q.z};
        std::string_view head = "quat(";
        if (_euler) {
            const glm::vec3 angles = glm::eulerAngles(q) * (_degrees ? 57.295776f : 1.f);
            values[0] = angles.x;
            values[1] = angles.y;
            values[2] = angles.z;
            head = "euler(";
        }
        auto out = std::copy(head.begin(), head.end(), ctx.out());
        const int count = _euler ? 3 : 4;
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                *out++ = ',';
                *out++ = ' ';
            }
            ctx.advance_to(out);
            out = _component.format(values[i], ctx);
        }
        *out++ = ')';
        return out;
    }

private:
    bool _euler = false;
    bool _degrees = false;
    fmt::formatter<float> _component;
};
