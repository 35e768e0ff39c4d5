#include "core/math/sdf/shape.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json/glm.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/json_serializer.hpp"

namespace korva::core::math::sdf::sdf3::primitives {
namespace {

constexpr auto& parameter_fields = json::fields_of<sdf_parameters>;
constexpr std::size_t parameter_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(parameter_fields)>>;

// Indices into the parameters' members, in the order a kind writes them.
struct written_keys {
    std::array<std::uint8_t, 5> members{};
    std::size_t count = 0;
};

consteval written_keys keys(std::initializer_list<std::string_view> names) {
    written_keys out;
    for (const auto name : names) {
        std::size_t index = 0, found = parameter_count;
        std::apply([&](const auto&... f) { ((f.name == name ? found = index : 0, ++index), ...); },
                   parameter_fields);
        if (found == parameter_count) throw "not a parameter";
        out.members.at(out.count++) = static_cast<std::uint8_t>(found);
    }
    return out;
}

constexpr std::array keys_of_kind{
    keys({"h", "n"}),                   // plane
    keys({"r"}),                        // sphere
    keys({"b", "n"}),                   // box
    keys({"b", "r", "n"}),              // rounded_box
    keys({"b", "e", "n"}),              // box_frame
    keys({"r", "r2", "n"}),             // torus
    keys({"sc", "r", "r2", "n"}),       // capped_torus
    keys({"le", "r", "r2", "n"}),       // link
    keys({"r", "c", "n"}),              // infinite_cylinder
    keys({"c", "h", "n"}),              // cone
    keys({"a", "b", "r1", "r2", "n"}),  // capped_cone
    keys({"h", "r1", "r2", "n"}),       // capped_cone_vertical
    keys({"a", "b", "r1", "r2", "n"}),  // rounded_cone
    keys({"h", "r1", "r2", "n"}),       // rounded_cone_vertical
    keys({"a", "b", "r", "n"}),         // capsule
    keys({"h", "r", "n"}),              // capsule_vertical
    keys({"a", "b", "r", "n"}),         // capped_cylinder
    keys({"h", "r", "n"}),              // capped_cylinder_vertical
    keys({"r1", "r2", "h", "n"}),       // rounded_cylinder
    keys({"c", "r", "n"}),              // solid_angle
    keys({"a", "n"}),                   // ellipsoid
    keys({"a", "b", "w", "n"}),         // vesica_revolved
    keys({"la", "lb", "h", "r", "n"}),  // rhombus
    keys({"h", "n"}),                   // pyramid
    keys({"r", "n"}),                   // octahedron
    keys({"r", "h", "n"}),              // hexagonal_prism
    keys({"w", "h", "n"}),              // triangular_prism
};
static_assert(keys_of_kind.size() == json::enumerators_of<primitive>.size());

template <class Access>
void write_parameter(json::writer::object_scope& o, const sdf_parameters& p,
                     const json::field<Access>& f) {
    const auto& v = p.*(f.access);
    // Scalars as the double a free value would hold (0.1f is 0.10000000149011612); vectors
    // keep their short single-precision text.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, float>)
        o.member_verbatim(f.name, static_cast<double>(v));
    else
        o.member_verbatim(f.name, v);
}

void write_parameter(json::writer::object_scope& o, const sdf_parameters& p, std::size_t index) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        static_cast<void>(
            ((I == index ? (write_parameter(o, p, std::get<I>(parameter_fields)), true) : false) ||
             ...));
    }(std::make_index_sequence<parameter_count>{});
}

}  // namespace

sdf_parameters default_parameters(primitive kind) noexcept {
    sdf_parameters p;
    const glm::vec3 half(0.5f);
    const glm::vec3 unit_y(0.f, 1.f, 0.f);
    switch (kind) {
        case primitive::box:
        case primitive::box_frame: p.b = half; break;
        case primitive::rounded_box:
            p.b = half;
            p.r = 0.1f;
            break;
        case primitive::torus:
        case primitive::capped_torus: p.r = 2.f; break;
        case primitive::link:
            p.r = 2.f;
            p.r2 = 0.2f;
            break;
        case primitive::infinite_cylinder:
        case primitive::solid_angle:
        case primitive::octahedron: p.r = 0.5f; break;
        case primitive::cone:
        case primitive::capped_cone_vertical:
        case primitive::rounded_cone_vertical:
        case primitive::pyramid: p.h = 1.f; break;
        case primitive::capped_cone:
        case primitive::vesica_revolved: p.b = unit_y; break;
        case primitive::rounded_cone:
            p.b = unit_y;
            p.r1 = 0.5f;
            p.r2 = 0.2f;
            break;
        case primitive::capsule:
            p.a = glm::vec3(0.f, -0.5f, 0.f);
            p.b = glm::vec3(0.f, 0.5f, 0.f);
            p.r = 0.5f;
            break;
        case primitive::capsule_vertical:
            p.h = 0.5f;
            p.r = 0.5f;
            break;
        case primitive::capped_cylinder:
            p.a = glm::vec3(0.f, -1.f, 0.f);
            p.b = unit_y;
            p.r = 0.5f;
            break;
        case primitive::capped_cylinder_vertical:
            p.h = 1.f;
            p.r = 0.5f;
            break;
        case primitive::rounded_cylinder:
            p.r1 = 0.5f;
            p.r2 = 0.25f;
            p.h = 0.5f;
            break;
        case primitive::ellipsoid: p.a = glm::vec3(1.f, 0.5f, 0.5f); break;
        case primitive::rhombus:
            p.r = 0.1f;
            p.h = 0.2f;
            break;
        case primitive::hexagonal_prism:
        case primitive::triangular_prism: p.h = 0.5f; break;
        case primitive::plane:
        case primitive::sphere: break;
    }
    return p;
}

sdf_parameters merge_with_defaults(const shape& s) noexcept {
    const sdf_parameters record;
    const sdf_parameters kind = default_parameters(s.primitive);
    const auto pick = [](auto given, auto unset, auto fallback) {
        return given == unset ? fallback : given;
    };
    sdf_parameters out = s.parameters;
    out.r = pick(out.r, record.r, kind.r);
    out.r1 = pick(out.r1, record.r1, kind.r1);
    out.r2 = pick(out.r2, record.r2, kind.r2);
    out.h = pick(out.h, record.h, kind.h);
    out.a = pick(out.a, record.a, kind.a);
    out.b = pick(out.b, record.b, kind.b);
    // n, c and sc have no kind of their own, and t to w are taken as given.
    return out;
}

std::string detail::json_text(const shape& s) {
    std::string out;
    serialization::serializer<serialization::format::json>::serialize(s, out);
    return out;
}

}  // namespace korva::core::math::sdf::sdf3::primitives

namespace korva::core::json {

using math::sdf::sdf3::primitives::keys_of_kind;
using math::sdf::sdf3::primitives::primitive;
using math::sdf::sdf3::primitives::shape;
using math::sdf::sdf3::primitives::write_parameter;

void meta<shape>::read(reader& r, shape& s) {
    value j;
    r.read(j);
    // Only malformed text fails the read; what the shape holds is never an error.
    if (!r.ok() || !j.is_object()) return;
    if (const auto* kind = j.find("primitive"); kind && kind->is_string()) {
        for (const auto& e : enumerators_of<primitive>) {
            if (e.name == kind->get_string()) {
                s.primitive = e.value;
                break;
            }
        }
    }
    s.parameters = math::sdf::sdf3::primitives::default_parameters(s.primitive);
    if (const auto* parameters = j.find("parameters")) {
        std::string text;
        json::write(*parameters, text);
        // Stops at the first unknown key or bad value; members read before it stay.
        json::read(text, s.parameters, strict);
    }
}

void meta<shape>::write(writer& w, const shape& s) {
    auto o = w.object();
    o.member_verbatim("primitive", s.primitive);
    o.key_verbatim("parameters");
    const auto kind = static_cast<std::size_t>(s.primitive);
    if (kind >= keys_of_kind.size()) return w.null();
    const auto& keys = keys_of_kind[kind];
    auto parameters = w.object();
    for (std::size_t i = 0; i < keys.count; ++i)
        write_parameter(parameters, s.parameters, keys.members[i]);
}

}  // namespace korva::core::json
