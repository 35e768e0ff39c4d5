// The SDF wire records: readers, the listing writer, effects built from
// patches.

#include "service/modules/sdf_hfx/sdf_hfx_serialization.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/json/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "support/glm_expect.hpp"

namespace korva::modules::sdf_hfx {
namespace {

namespace sdf = core::math::sdf::sdf3;
using core::json::error_name;
using primitive = sdf::primitives::primitive;

template <class T>
std::string read_error(std::string_view text, T value = {}) {
    const auto r = core::json::read(text, value);
    return r.ok() ? std::string("ok") : std::string(error_name(r.code));
}

TEST(SdfRecords, ReadErrorsByName) {
    struct row {
        const char* text;
        const char* patch;  // sdf_hfx_patch
        const char* data;   // sdf_hfx_data
    };
    const row rows[] = {
        {"", "no_read_input", "no_read_input"},
        {"   ", "expected_brace", "expected_brace"},
        {"[]", "expected_brace", "expected_brace"},
        {R"({"id":1})", "expected_quote", "expected_quote"},
        {R"({id:"a"})", "expected_quote", "expected_quote"},
        {R"({"id" "a"})", "expected_colon", "expected_colon"},
        {R"({"id":"a" "range":1})", "expected_comma", "expected_comma"},
        {R"({"range":"far"})", "parse_number_failure", "parse_number_failure"},
        {R"({"range":null})", "ok", "parse_number_failure"},
        {R"({"force_scale":nul})", "syntax_error", "parse_number_failure"},
        {R"({"reverse_easing":1})", "expected_true_or_false", "expected_true_or_false"},
        {R"({"symmetry":"Mirror"})", "unexpected_enum", "unexpected_enum"},
        {R"({"symmetry":2})", "expected_quote", "expected_quote"},
        {R"({"ease":"wobbly"})", "unexpected_enum", "unexpected_enum"},
        {R"({"transform":3})", "expected_brace", "expected_brace"},
        {R"({"devices":"A"})", "ok", "expected_bracket"},
        {R"({"session_id":-1})", "ok", "parse_number_failure"},
        {R"({"session_id":1.5})", "ok", "parse_number_failure"},
        {R"({"session_id":01})", "ok", "parse_number_failure"},
        {R"({"session_id":4294967296})", "ok", "parse_number_failure"},
        {R"({"mode":{"deep":[1,{"x":[]}]},"blend":"multiply","id":"a"})", "ok", "ok"},
        {R"({"id":"a"} trailing)", "ok", "ok"},
        {R"({"shape":)", "unexpected_end", "unexpected_end"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(read_error<sdf_hfx_patch>(r.text), r.patch);
        EXPECT_EQ(read_error<sdf_hfx_data>(r.text), r.data);
    }
    EXPECT_EQ(read_error<sdf_hfx_patch>(std::string(300, '[')), "expected_brace");
    EXPECT_EQ(read_error<sdf_hfx_patch>(R"({"shape":)" + std::string(300, '[') +
                                        std::string(300, ']') + "}"),
              "exceeded_max_recursive_depth");
}

TEST(SdfRecords, SessionIdWithAnExponentIsAWholeNumber) {
    sdf_hfx_data d;
    ASSERT_EQ(read_error(R"({"session_id":1e3})", d), "ok");
    ASSERT_TRUE(core::json::read(R"({"session_id":1e3})", d).ok());
    EXPECT_EQ(d.session_id, 1000u);
}

TEST(SdfRecords, PatchNullsAndShapes) {
    sdf_hfx_patch p;
    ASSERT_TRUE(core::json::read(R"({"force_scale":2,"shape":{"parameters":{"h":1}}})", p).ok());
    ASSERT_TRUE(p.force_scale && p.shape);
    EXPECT_EQ(p.shape->primitive, primitive::plane);
    EXPECT_EQ(p.shape->parameters.h, 1.f);
    ASSERT_TRUE(core::json::read(R"({"force_scale":null})", p).ok());
    EXPECT_FALSE(p.force_scale);
    EXPECT_TRUE(p.shape);

    sdf_hfx_patch number;
    ASSERT_TRUE(core::json::read(R"({"shape":5})", number).ok());
    ASSERT_TRUE(number.shape);
    EXPECT_EQ(number.shape->primitive, primitive::plane);

    sdf_list list;
    ASSERT_TRUE(core::json::read(
                    R"({"objects":[{"shape":{"parameters":{"r":3}}},{"shape":5}]})", list)
                    .ok());
    ASSERT_EQ(list.objects.size(), 2u);
    EXPECT_EQ(list.objects[0].shape.primitive, primitive::sphere);
    EXPECT_EQ(list.objects[0].shape.parameters.r, 3.f);
    EXPECT_EQ(list.objects[1].shape.primitive, primitive::sphere);
    EXPECT_EQ(list.objects[1].id, "undefined");
}

TEST(SdfRecords, AnEmptyPatchBuildsTheDefaultEffect) {
    sdf_hfx_patch p;
    ASSERT_TRUE(core::json::read("{}", p).ok());
    const auto e = patch_to_sdf_hfx(p, {});
    EXPECT_EQ(e.id, "");
    EXPECT_EQ(e.shape.primitive, primitive::sphere);
    EXPECT_EQ(e.force_scale, 1.f);
    EXPECT_EQ(e.range, 1.f);
    EXPECT_EQ(e.ease, core::math::easing_type::linear);
    EXPECT_FALSE(e.reverse_easing);
    EXPECT_EQ(e.symmetry, symmetry_mode::single);
    EXPECT_EQ(e.distance_fn, nullptr);
}

TEST(SdfRecords, APartialTransformStartsFromIdentityAndEulerFollowsTheSession) {
    sdf_hfx_patch p;
    ASSERT_TRUE(core::json::read(R"({"transform":{"position":{"x":1,"y":2,"z":3}}})", p).ok());
    auto e = patch_to_sdf_hfx(p, {});
    EXPECT_EQ(e.transform.position, glm::vec3(1, 2, 3));
    EXPECT_EQ(e.transform.rotation, glm::quat(1, 0, 0, 0));
    EXPECT_EQ(e.transform.scale, glm::vec3(1));

    ASSERT_TRUE(core::json::read(
                    R"({"transform":{"rotation":{"euler":{"x":0,"y":0,"z":90}}}})", p)
                    .ok());
    serialization::serial_options degrees;
    degrees.euler.degrees = true;
    e = patch_to_sdf_hfx(p, degrees);
    EXPECT_TRUE(test::same_rotation(
        e.transform.rotation, glm::angleAxis(glm::radians(90.f), glm::vec3(0, 0, 1)), 1e-5f));
}

TEST(SdfRecords, TheListingWritesEveryKeyInOrder) {
    sdf_hfx_data d;
    d.id = "a\"b";
    d.shape.parameters.r = 0.1f;
    d.force_scale = 0.1f;
    std::string out;
    ASSERT_TRUE(core::json::write(sdf_list{{d}}, out).ok());
    EXPECT_EQ(out,
              R"({"objects":[{"id":"a\"b","shape":{"primitive":"sphere","parameters":{"r":0.10000000149011612}},)"
              R"("transform":{"position":{"x":0,"y":0,"z":0},"rotation":{"x":0,"y":0,"z":0,"w":1},)"
              R"("scale":{"x":1,"y":1,"z":1}},"force_scale":0.1,"range":1,"ease":"linear",)"
              R"("reverse_easing":false,"symmetry":"single","session_id":0,"devices":[]}]})");
    sdf_list back;
    ASSERT_TRUE(core::json::read(out, back).ok());
    ASSERT_EQ(back.objects.size(), 1u);
    EXPECT_EQ(back.objects[0].id, d.id);
    EXPECT_EQ(back.objects[0].force_scale, 0.1f);
    EXPECT_EQ(back.objects[0].shape.parameters.r, 0.1f);
}

TEST(SdfRecords, CommandsAndConfigure) {
    sdf_cmd cmd;
    ASSERT_TRUE(core::json::read(R"({"mode":"update","from_space":"workspace","objects":[{"id":"a"}],"x":{"y":[1]}})", cmd).ok());
    EXPECT_EQ(cmd.mode, sdf_mode::update);
    EXPECT_EQ(cmd.from_space, space::workspace);
    ASSERT_EQ(cmd.objects.size(), 1u);
    EXPECT_EQ(read_error<sdf_cmd>(R"({"mode":"Set"})"), "unexpected_enum");
    EXPECT_EQ(read_error<sdf_cmd>(R"({"from_space":"world"})"), "unexpected_enum");
    sdf_configure_cmd conf;
    ASSERT_TRUE(core::json::read(R"({"execute":null,"state_output":true})", conf).ok());
    EXPECT_FALSE(conf.execute);
    EXPECT_TRUE(conf.state_output);
    EXPECT_EQ(read_error<sdf_configure_cmd>("3"), "expected_brace");
    sdf_patch_list posted;
    ASSERT_TRUE(core::json::read(R"({"objects":[{"id":"e","session_id":7,"devices":["A","B"],"range":2}]})", posted).ok());
    ASSERT_EQ(posted.objects.size(), 1u);
    EXPECT_EQ(posted.objects[0].session_id, 7u);
    EXPECT_EQ(posted.objects[0].devices.size(), 2u);
    EXPECT_EQ(posted.objects[0].range, 2.f);
}

}  // namespace
}  // namespace korva::modules::sdf_hfx
