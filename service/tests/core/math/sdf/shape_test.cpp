#include "core/math/sdf/shape.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/describe/class.hpp>
#include <boost/describe/enum_to_string.hpp>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "support/glm_expect.hpp"
#include "support/json_read.hpp"
#include "support/json_text.hpp"

namespace {

using namespace korva::core::math::sdf::sdf3::primitives;
using korva::core::json::error_code;
using korva::test::json_text;
using korva::test::pretty_json_text;
namespace json = korva::core::json;

// Compares every member, in declaration order.
void expect_parameters(const sdf_parameters& actual, const sdf_parameters& expected,
                       const char* label) {
    EXPECT_EQ(actual.r, expected.r) << label;
    EXPECT_EQ(actual.r1, expected.r1) << label;
    EXPECT_EQ(actual.r2, expected.r2) << label;
    EXPECT_EQ(actual.h, expected.h) << label;
    EXPECT_EQ(actual.t, expected.t) << label;
    EXPECT_EQ(actual.e, expected.e) << label;
    EXPECT_EQ(actual.le, expected.le) << label;
    EXPECT_EQ(actual.la, expected.la) << label;
    EXPECT_EQ(actual.lb, expected.lb) << label;
    EXPECT_EQ(actual.w, expected.w) << label;
    EXPECT_EQ(actual.c, expected.c) << label;
    EXPECT_EQ(actual.sc, expected.sc) << label;
    EXPECT_EQ(actual.a, expected.a) << label;
    EXPECT_EQ(actual.b, expected.b) << label;
    EXPECT_EQ(actual.n, expected.n) << label;
}

TEST(ShapeRecord, DefaultsOfTheRecordAndTheShape) {
    const sdf_parameters p;
    EXPECT_EQ(p.r, 1.f);
    EXPECT_EQ(p.r1, 1.f);
    EXPECT_EQ(p.r2, 0.5f);
    EXPECT_EQ(p.h, 0.f);
    EXPECT_EQ(p.t, 0.f);
    EXPECT_EQ(p.e, 0.1f);
    EXPECT_EQ(p.le, 1.f);
    EXPECT_EQ(p.la, 1.f);
    EXPECT_EQ(p.lb, 2.f);
    EXPECT_EQ(p.w, 0.5f);
    EXPECT_EQ(p.c, glm::vec2(0.7071f, 0.7071f));
    EXPECT_EQ(p.sc, glm::vec2(1, 0));
    EXPECT_EQ(p.a, glm::vec3(0));
    EXPECT_EQ(p.b, glm::vec3(0));
    EXPECT_EQ(p.n, glm::vec3(0, 0, 1));
    EXPECT_EQ(shape{}.primitive, primitive::plane);
}

TEST(ShapeRecord, KindNamesAreTheTwentySevenJsonTexts) {
    constexpr std::string_view names[] = {"plane",
                                          "sphere",
                                          "box",
                                          "rounded_box",
                                          "box_frame",
                                          "torus",
                                          "capped_torus",
                                          "link",
                                          "infinite_cylinder",
                                          "cone",
                                          "capped_cone",
                                          "capped_cone_vertical",
                                          "rounded_cone",
                                          "rounded_cone_vertical",
                                          "capsule",
                                          "capsule_vertical",
                                          "capped_cylinder",
                                          "capped_cylinder_vertical",
                                          "rounded_cylinder",
                                          "solid_angle",
                                          "ellipsoid",
                                          "vesica_revolved",
                                          "rhombus",
                                          "pyramid",
                                          "octahedron",
                                          "hexagonal_prism",
                                          "triangular_prism"};
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(boost::describe::enum_to_string(static_cast<primitive>(i), ""), names[i]);
    EXPECT_STREQ(boost::describe::enum_to_string(static_cast<primitive>(27), "none"), "none");
}

sdf_parameters with(void (*change)(sdf_parameters&)) {
    sdf_parameters p;
    change(p);
    return p;
}

struct kind_case {
    primitive kind;
    sdf_parameters expected;
};

TEST(ShapeDefaults, EachKindDiffersFromTheRecordAsListed) {
    using v3 = glm::vec3;
    const sdf_parameters record;
    const kind_case cases[] = {
        {primitive::plane, record},
        {primitive::sphere, record},
        {primitive::box, with([](auto& p) { p.b = v3(0.5f); })},
        {primitive::rounded_box, with([](auto& p) {
             p.b = v3(0.5f);
             p.r = 0.1f;
         })},
        {primitive::box_frame, with([](auto& p) { p.b = v3(0.5f); })},
        {primitive::torus, with([](auto& p) { p.r = 2; })},
        {primitive::capped_torus, with([](auto& p) { p.r = 2; })},
        {primitive::link, with([](auto& p) {
             p.r = 2;
             p.r2 = 0.2f;
         })},
        {primitive::infinite_cylinder, with([](auto& p) { p.r = 0.5f; })},
        {primitive::cone, with([](auto& p) { p.h = 1; })},
        {primitive::capped_cone, with([](auto& p) { p.b = v3(0, 1, 0); })},
        {primitive::capped_cone_vertical, with([](auto& p) { p.h = 1; })},
        {primitive::rounded_cone, with([](auto& p) {
             p.b = v3(0, 1, 0);
             p.r1 = 0.5f;
             p.r2 = 0.2f;
         })},
        {primitive::rounded_cone_vertical, with([](auto& p) { p.h = 1; })},
        {primitive::capsule, with([](auto& p) {
             p.a = v3(0, -0.5f, 0);
             p.b = v3(0, 0.5f, 0);
             p.r = 0.5f;
         })},
        {primitive::capsule_vertical, with([](auto& p) {
             p.h = 0.5f;
             p.r = 0.5f;
         })},
        {primitive::capped_cylinder, with([](auto& p) {
             p.a = v3(0, -1, 0);
             p.b = v3(0, 1, 0);
             p.r = 0.5f;
         })},
        {primitive::capped_cylinder_vertical, with([](auto& p) {
             p.h = 1;
             p.r = 0.5f;
         })},
        {primitive::rounded_cylinder, with([](auto& p) {
             p.r1 = 0.5f;
             p.r2 = 0.25f;
             p.h = 0.5f;
         })},
        {primitive::solid_angle, with([](auto& p) { p.r = 0.5f; })},
        {primitive::ellipsoid, with([](auto& p) { p.a = v3(1, 0.5f, 0.5f); })},
        {primitive::vesica_revolved, with([](auto& p) { p.b = v3(0, 1, 0); })},
        {primitive::rhombus, with([](auto& p) {
             p.r = 0.1f;
             p.h = 0.2f;
         })},
        {primitive::pyramid, with([](auto& p) { p.h = 1; })},
        {primitive::octahedron, with([](auto& p) { p.r = 0.5f; })},
        {primitive::hexagonal_prism, with([](auto& p) { p.h = 0.5f; })},
        {primitive::triangular_prism, with([](auto& p) { p.h = 0.5f; })},
        {static_cast<primitive>(27), record},
        {static_cast<primitive>(-1), record},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        expect_parameters(default_parameters(cases[i].kind), cases[i].expected,
                          boost::describe::enum_to_string(cases[i].kind, "outside"));
}

struct merge_case {
    const char* name;
    shape input;
    sdf_parameters expected;
};

TEST(ShapeMerge, OnlyMembersHoldingTheirRecordDefaultTakeTheKindsDefault) {
    const merge_case cases[] = {
        {"rounded box with r = 1",
         {primitive::rounded_box, {}},
         default_parameters(primitive::rounded_box)},
        {"rounded box with r = 0.9999",
         {primitive::rounded_box, with([](auto& p) { p.r = 0.9999f; })},
         with([](auto& p) {
             p.b = glm::vec3(0.5f);
             p.r = 0.9999f;
         })},
        {"capsule given r = 1 counts as not given",
         {primitive::capsule, with([](auto& p) {
              p.r = 1;
              p.a = glm::vec3(0, 0, 0.001f);
          })},
         with([](auto& p) {
             p.r = 0.5f;
             p.a = glm::vec3(0, 0, 0.001f);
             p.b = glm::vec3(0, 0.5f, 0);
         })},
        {"vertical capsule given h = 0",
         {primitive::capsule_vertical, {}},
         default_parameters(primitive::capsule_vertical)},
        {"given r1, r2 and h are kept",
         {primitive::rounded_cylinder, with([](auto& p) {
              p.r1 = 3;
              p.r2 = 4;
              p.h = 5;
          })},
         with([](auto& p) {
             p.r1 = 3;
             p.r2 = 4;
             p.h = 5;
         })},
        {"n, c, sc and the unmerged scalars are taken as given",
         {primitive::box_frame, with([](auto& p) {
              p.n = glm::vec3(0, 1, 0);
              p.c = glm::vec2(1, 2);
              p.sc = glm::vec2(3, 4);
              p.t = 5;
              p.e = 6;
              p.le = 7;
              p.la = 8;
              p.lb = 9;
              p.w = 10;
          })},
         with([](auto& p) {
             p.b = glm::vec3(0.5f);
             p.n = glm::vec3(0, 1, 0);
             p.c = glm::vec2(1, 2);
             p.sc = glm::vec2(3, 4);
             p.t = 5;
             p.e = 6;
             p.le = 7;
             p.la = 8;
             p.lb = 9;
             p.w = 10;
         })},
        {"kind outside the list keeps the record",
         {static_cast<primitive>(40), {}},
         sdf_parameters{}},
    };
    for (const auto& c : cases) expect_parameters(merge_with_defaults(c.input), c.expected, c.name);

    shape torus{primitive::torus,
                with([](auto& p) { p.r = std::numeric_limits<float>::quiet_NaN(); })};
    EXPECT_TRUE(std::isnan(merge_with_defaults(torus).r));
}

struct written_case {
    shape input;
    const char* expected;
};

TEST(ShapeJson, EachKindWritesItsOwnKeys) {
    const auto kind = [](primitive k) { return shape{k, default_parameters(k)}; };
    const written_case cases[] = {
        {kind(primitive::plane),
         R"({"primitive":"plane","parameters":{"h":0,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::sphere), R"({"primitive":"sphere","parameters":{"r":1}})"},
        {kind(primitive::box),
         R"({"primitive":"box","parameters":{"b":{"x":0.5,"y":0.5,"z":0.5},"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::rounded_box),
         R"({"primitive":"rounded_box","parameters":{"b":{"x":0.5,"y":0.5,"z":0.5},"r":0.10000000149011612,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::box_frame),
         R"({"primitive":"box_frame","parameters":{"b":{"x":0.5,"y":0.5,"z":0.5},"e":0.10000000149011612,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::torus),
         R"({"primitive":"torus","parameters":{"r":2,"r2":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::capped_torus),
         R"({"primitive":"capped_torus","parameters":{"sc":{"x":1,"y":0},"r":2,"r2":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::link),
         R"({"primitive":"link","parameters":{"le":1,"r":2,"r2":0.20000000298023224,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::infinite_cylinder),
         R"({"primitive":"infinite_cylinder","parameters":{"r":0.5,"c":{"x":0.7071,"y":0.7071},"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::cone),
         R"({"primitive":"cone","parameters":{"c":{"x":0.7071,"y":0.7071},"h":1,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::capped_cone),
         R"({"primitive":"capped_cone","parameters":{"a":{"x":0,"y":0,"z":0},"b":{"x":0,"y":1,"z":0},"r1":1,"r2":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::capped_cone_vertical),
         R"({"primitive":"capped_cone_vertical","parameters":{"h":1,"r1":1,"r2":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::rounded_cone),
         R"({"primitive":"rounded_cone","parameters":{"a":{"x":0,"y":0,"z":0},"b":{"x":0,"y":1,"z":0},"r1":0.5,"r2":0.20000000298023224,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::rounded_cone_vertical),
         R"({"primitive":"rounded_cone_vertical","parameters":{"h":1,"r1":1,"r2":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::capsule),
         R"({"primitive":"capsule","parameters":{"a":{"x":0,"y":-0.5,"z":0},"b":{"x":0,"y":0.5,"z":0},"r":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::capsule_vertical),
         R"({"primitive":"capsule_vertical","parameters":{"h":0.5,"r":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::capped_cylinder),
         R"({"primitive":"capped_cylinder","parameters":{"a":{"x":0,"y":-1,"z":0},"b":{"x":0,"y":1,"z":0},"r":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::capped_cylinder_vertical),
         R"({"primitive":"capped_cylinder_vertical","parameters":{"h":1,"r":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::rounded_cylinder),
         R"({"primitive":"rounded_cylinder","parameters":{"r1":0.5,"r2":0.25,"h":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::solid_angle),
         R"({"primitive":"solid_angle","parameters":{"c":{"x":0.7071,"y":0.7071},"r":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::ellipsoid),
         R"({"primitive":"ellipsoid","parameters":{"a":{"x":1,"y":0.5,"z":0.5},"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::vesica_revolved),
         R"({"primitive":"vesica_revolved","parameters":{"a":{"x":0,"y":0,"z":0},"b":{"x":0,"y":1,"z":0},"w":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::rhombus),
         R"({"primitive":"rhombus","parameters":{"la":1,"lb":2,"h":0.20000000298023224,"r":0.10000000149011612,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::pyramid),
         R"({"primitive":"pyramid","parameters":{"h":1,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::octahedron),
         R"({"primitive":"octahedron","parameters":{"r":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::hexagonal_prism),
         R"({"primitive":"hexagonal_prism","parameters":{"r":1,"h":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        {kind(primitive::triangular_prism),
         R"({"primitive":"triangular_prism","parameters":{"w":0.5,"h":0.5,"n":{"x":0,"y":0,"z":1}}})"},
        // Outside the list: the number, and no parameters.
        {kind(static_cast<primitive>(40)), R"({"primitive":40,"parameters":null})"},
        {kind(static_cast<primitive>(-3)), R"({"primitive":-3,"parameters":null})"},
        // Scalars widened to double, vectors in short single-precision text, NaN as null.
        {{primitive::capsule, with([](auto& p) {
              p.r = 0.3f;
              p.a = glm::vec3(0.1f, -1e-7f, 3e38f);
              p.b = glm::vec3(std::numeric_limits<float>::quiet_NaN(), 0, -0.f);
          })},
         R"({"primitive":"capsule","parameters":{"a":{"x":0.1,"y":-1e-07,"z":3e+38},"b":{"x":null,"y":0,"z":-0},"r":0.30000001192092896,"n":{"x":0,"y":0,"z":1}}})"},
        {{primitive::cone, with([](auto& p) {
              p.c = glm::vec2(0.1f, 1);
              p.h = std::numeric_limits<float>::infinity();
          })},
         R"({"primitive":"cone","parameters":{"c":{"x":0.1,"y":1},"h":null,"n":{"x":0,"y":0,"z":1}}})"},
    };
    static_assert(std::size(cases) == 27 + 4);
    for (const auto& c : cases) EXPECT_EQ(json_text(c.input), c.expected);
}

// Every member different from every default.
sdf_parameters all_changed() {
    return with([](auto& p) {
        p.r = 1.25f;
        p.r1 = 0.1f;
        p.r2 = -3;
        p.h = 1e-7f;
        p.t = 7;
        p.e = 0.3f;
        p.le = 11;
        p.la = 12.5f;
        p.lb = 13;
        p.w = 0.7f;
        p.c = glm::vec2(0.1f, -0.2f);
        p.sc = glm::vec2(0.3f, 0.4f);
        p.a = glm::vec3(1e-3f, 2, 3);
        p.b = glm::vec3(4, 5, 6);
        p.n = glm::vec3(0, 1, 0);
    });
}

TEST(ShapeJson, WrittenMembersReadBackExactlyAndTheRestTakeTheKindsDefaults) {
    for (int k = 0; k < 27; ++k) {
        const shape original{static_cast<primitive>(k), all_changed()};
        const auto text = json_text(original);
        shape back{primitive::sphere, with([](auto& p) { p.t = 99; })};
        ASSERT_TRUE(json::read(text, back).ok()) << text;
        EXPECT_EQ(back.primitive, original.primitive) << text;

        json::value written;
        ASSERT_TRUE(json::read(text, written).ok());
        sdf_parameters expected = default_parameters(original.primitive);
        std::apply(
            [&](const auto&... f) {
                ((written["parameters"].find(f.name)
                      ? void(expected.*(f.access) = original.parameters.*(f.access))
                      : void()),
                 ...);
            },
            json::fields_of<sdf_parameters>);
        expect_parameters(back.parameters, expected, text.c_str());
    }
}

struct shape_read_case {
    const char* text;
    shape before;
    shape expected;
};

TEST(ShapeJson, ReadingResetsToTheKindsDefaultsThenReadsParametersUpToTheFirstBadMember) {
    const auto defaults = [](primitive k) { return shape{k, default_parameters(k)}; };
    const auto box = [](auto change) {
        auto p = default_parameters(primitive::box);
        change(p);
        return shape{primitive::box, p};
    };
    const shape odd_box{primitive::box, all_changed()};
    const shape_read_case cases[] = {
        {R"({"primitive":"capsule"})", odd_box, defaults(primitive::capsule)},
        {R"({"parameters":{"r":0.2}})", odd_box, box([](auto& p) { p.r = 0.2f; })},
        {R"({"primitive":"Sphere"})", odd_box, defaults(primitive::box)},
        {R"({"primitive":1})", odd_box, defaults(primitive::box)},
        {R"({"primitive":null,"parameters":null})", odd_box, defaults(primitive::box)},
        {"{}", odd_box, defaults(primitive::box)},
        {R"({"primitive":"box","parameters":{"b":{"x":1,"y":1,"z":1},"foo":1,"e":0.3}})",
         defaults(primitive::plane), box([](auto& p) { p.b = glm::vec3(1); })},
        {R"({"primitive":"cone","parameters":{"c":{"x":0.5,"q":1},"h":3}})", odd_box,
         shape{primitive::cone, with([](auto& p) {
                   p.h = 1;
                   p.c.x = 0.5f;
               })}},
        {R"({"parameters":{"sc":{"y":2},"b":{"z":4}}})", odd_box, box([](auto& p) {
             p.sc.y = 2;
             p.b.z = 4;
         })},
        // Strict all the way down: only the fifteen keys, then only x, y, z.
        {R"({"parameters":{"e":0.5,"R":2,"w":2}})", odd_box, box([](auto& p) { p.e = 0.5f; })},
        {R"({"parameters":{"e":0.5,"n":{"x":2,"w":1},"w":2}})", odd_box, box([](auto& p) {
             p.e = 0.5f;
             p.n.x = 2;
         })},
        {R"({"parameters":{"r":"2","h":2}})", odd_box, defaults(primitive::box)},
        {R"({"parameters":{"h":2,"r":null}})", odd_box, box([](auto& p) { p.h = 2; })},
        {R"({"parameters":{"a":[1,2,3],"h":2}})", odd_box, defaults(primitive::box)},
        {R"({"parameters":{"h":1e39}})", odd_box, defaults(primitive::box)},
        {R"({"parameters":[{"r":2}]})", odd_box, defaults(primitive::box)},
        {R"({"parameters":{"r":1,"r":3}})", odd_box, box([](auto& p) { p.r = 3; })},
        // Exact keys, other members ignored, a key given twice takes its last value.
        {R"({"Primitive":"sphere","parameters":{"t":4},"x":{"primitive":"torus"}})", odd_box,
         box([](auto& p) { p.t = 4; })},
        {R"({"primitive":"torus","primitive":"sph\u0065re"})", odd_box,
         defaults(primitive::sphere)},
        // Not an object: nothing changes.
        {"null", odd_box, odd_box},
        {R"("sphere")", odd_box, odd_box},
        {"[1]", odd_box, odd_box},
        {"2", odd_box, odd_box},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        shape s = c.before;
        ASSERT_TRUE(json::read(c.text, s).ok());
        EXPECT_EQ(s.primitive, c.expected.primitive);
        expect_parameters(s.parameters, c.expected.parameters, c.text);
    }
}

struct effect {
    shape s;
    int after = 0;
};
BOOST_DESCRIBE_STRUCT(effect, (), (s, after))

TEST(ShapeJson, OnlyMalformedTextFailsTheEnclosingRead) {
    effect e{{primitive::torus, all_changed()}};
    ASSERT_TRUE(
        json::read(R"({"s":{"primitive":"nope","parameters":{"zz":1}},"after":2})", e).ok());
    EXPECT_EQ(e.s.primitive, primitive::torus);
    expect_parameters(e.s.parameters, default_parameters(primitive::torus), "unknown content");
    EXPECT_EQ(e.after, 2);

    struct bad_case {
        const char* text;
        error_code code;
        std::size_t offset;
    };
    static const bad_case cases[] = {
        {R"({"s":{"primitive":"box",},"after":3})", error_code::expected_quote, 24},
        {R"({"s":{"primitive":box},"after":3})", error_code::syntax_error, 18},
        {R"({"s":{"parameters":{"r":1e999}},"after":3})", error_code::parse_number_failure, 24},
        {R"({"s":{"primitive":"box")", error_code::expected_comma, 23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        effect f{{primitive::torus, all_changed()}};
        const auto result = json::read(c.text, f);
        EXPECT_EQ(json::error_name(result.code), json::error_name(c.code));
        EXPECT_EQ(result.offset, c.offset);
        EXPECT_EQ(f.s.primitive, primitive::torus);
        expect_parameters(f.s.parameters, all_changed(), c.text);
        EXPECT_EQ(f.after, 0);
    }
}

TEST(ShapeJson, PrimitiveAloneIsAnExactName) {
    korva::test::expect_json_reads(
        primitive::torus,
        {
            {R"("capsule_vertical")", error_code::none, primitive::capsule_vertical},
            {R"("Capsule")", error_code::unexpected_enum, primitive::torus},
            {R"("box ")", error_code::unexpected_enum, primitive::torus},
            {"14", error_code::expected_quote, primitive::torus},
        });
    EXPECT_EQ(json_text(primitive::triangular_prism), R"("triangular_prism")");
    EXPECT_EQ(json_text(static_cast<primitive>(27)), "27");
}

TEST(ShapeText, IsTheCompactJson) {
    const shape capsule{primitive::capsule_vertical,
                        default_parameters(primitive::capsule_vertical)};
    EXPECT_EQ(fmt::format("shape {}", capsule),
              R"(shape {"primitive":"capsule_vertical","parameters":{"h":0.5,"r":0.5,)"
              R"("n":{"x":0,"y":0,"z":1}}})");
    EXPECT_EQ(pretty_json_text(effect{{primitive::sphere, {}}, 1}), R"({
   "s": {
      "primitive": "sphere",
      "parameters": {
         "r": 1
      }
   },
   "after": 1
})");
}

}  // namespace
