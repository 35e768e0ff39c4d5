// The cube's physics, its parameter record and its normal map.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "demos/cube_sim.hpp"
#include "demos/cube_params.hpp"
#include "support/log_file.hpp"

namespace {

namespace cs = device_manager::demos::cube_sim;
using device_manager::demos::Vec3;

constexpr double CUBE_H = 0.375, CUBE_R = cs::CURSOR_RADIUS;


const std::string CUBE_FULL =
    R"("stiffness":100,"inertia":0.02,"friction":0.4,"hapticsDisabled":false,"targetPosition":[0.55,0,0],)"
    R"("frictionMinMult":0.5,"frictionMaxMult":2,"mortarDepth":0.01,"slopeBias":0)";

TEST(CubeParamsReader, ReadsTheNineKeysAndNamesWhatIsWrong) {
    const auto ok = cs::read_cube_params_text("{" + CUBE_FULL + R"(,"extra":{"x":1}})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->stiffness, 100);
    EXPECT_EQ(ok->friction_max_mult, 2);
    EXPECT_EQ(ok->target_position, (std::array<double, 3>{0.55, 0, 0}));
    EXPECT_FALSE(ok->haptics_disabled);

    const struct {
        std::string text, error;
    } bad[] = {
        {"{" + CUBE_FULL.substr(0, CUBE_FULL.rfind(",\"slopeBias\"")) + "}", "missing field `slopeBias`"},
        {"{" + CUBE_FULL + R"(,"friction":1})", "duplicate field `friction`"},
        {R"({"hapticsDisabled":1,)" + CUBE_FULL.substr(CUBE_FULL.find("\"targetPosition\"")) + "}",
         "invalid type: found an integer, expected a boolean at `hapticsDisabled`"},
        {R"({"targetPosition":[1,2],)" + CUBE_FULL.substr(0, CUBE_FULL.find("\"targetPosition\"")) +
             CUBE_FULL.substr(CUBE_FULL.find("\"frictionMinMult\"")) + "}",
         "invalid length 2, expected an array of length 3 at `targetPosition`"},
        {R"({"targetPosition":[1,2,3,4],)" + CUBE_FULL.substr(0, CUBE_FULL.find("\"targetPosition\"")) +
             CUBE_FULL.substr(CUBE_FULL.find("\"frictionMinMult\"")) + "}",
         "invalid length 4"},
        {R"({"targetPosition":[1,null,3],)" + CUBE_FULL.substr(0, CUBE_FULL.find("\"targetPosition\"")) +
             CUBE_FULL.substr(CUBE_FULL.find("\"frictionMinMult\"")) + "}",
         "invalid type: found null, expected a number"},
        {"[100,0.02]", "invalid type: found an array, expected struct CubeParams"},
        {R"("params")", "expected struct CubeParams"},
    };
    for (const auto& c : bad) {
        const auto r = cs::read_cube_params_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << "\n" << r.error();
    }
}

TEST(CubeParamsReader, ExtremeNumbersAreTakenAsGivenAndDeepNestingIsAnError) {
    std::string text = "{" + CUBE_FULL + "}";
    text.replace(text.find("100"), 3, "1e308");
    text.replace(text.find("0.02"), 4, "-0.0");
    const auto r = cs::read_cube_params_text(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->stiffness, 1e308);
    EXPECT_TRUE(std::signbit(r->inertia));

    const std::string deep = R"({"stiffness":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
    EXPECT_FALSE(cs::read_cube_params_text(deep));
}

// ---- the normal map -----------------------------------------------------------

double cube_texel_edginess(const cs::TextureMap& m, std::uint32_t x, std::uint32_t y) {
    const auto* t = &m.texels[(x + std::size_t{m.width} * y) * 3];
    return std::hypot(2.0 * t[0] / 255 - 1, 2.0 * t[1] / 255 - 1);
}

TEST(CubeNormalMap, IsATilingBrickWallWithSharpJointsAndSmoothBricks) {
    const auto& map = cs::NORMAL_MAP.get();
    ASSERT_EQ(map.width, 512u);
    ASSERT_EQ(map.height, 512u);
    ASSERT_EQ(map.texels.size(), 512u * 512 * 3);

    std::size_t rough = 0;
    double seam = 0, inner = 0;
    for (std::uint32_t y = 0; y < 512; ++y)
        for (std::uint32_t x = 0; x < 512; ++x) {
            rough += cube_texel_edginess(map, x, y) > 0.3;
            const double step = std::abs(cube_texel_edginess(map, (x + 1) % 512, y) - cube_texel_edginess(map, x, y));
            (x == 511 ? seam : inner) = std::max(x == 511 ? seam : inner, step);
        }
    const double share = static_cast<double>(rough) / (512 * 512);
    EXPECT_GE(share, 0.1);
    EXPECT_LE(share, 0.3);
    EXPECT_LE(seam, inner) << "the map does not tile across its left and right edges";

    // Every horizontal joint, crossed on several columns; every vertical one,
    // crossed in the middle of its course.
    for (std::uint32_t joint = 0; joint < 512; joint += 128)
        for (std::uint32_t x = 40; x < 512; x += 97) {
            double peak = 0;
            for (int dy = -14; dy <= 14; ++dy) peak = std::max(peak, cube_texel_edginess(map, x, (joint + 512 + dy) % 512));
            EXPECT_GT(peak, 0.8) << "horizontal joint at row " << joint << ", column " << x;
        }
    for (std::uint32_t course = 0; course < 4; ++course)
        for (std::uint32_t joint = (course % 2) * 128; joint < 512; joint += 256) {
            double peak = 0;
            const std::uint32_t y = course * 128 + 64;
            for (int dx = -14; dx <= 14; ++dx) peak = std::max(peak, cube_texel_edginess(map, (joint + 512 + dx) % 512, y));
            EXPECT_GT(peak, 0.8) << "vertical joint at column " << joint << ", course " << course;
            EXPECT_LT(cube_texel_edginess(map, (joint + 128) % 512, y), 0.3) << "brick centre, course " << course;
        }
}

TEST(CubeNormalMap, SamplesWrapAcrossTheFaceAndBeyondIt) {
    for (const double v : {-0.3, 0.0, 0.17}) {
        EXPECT_DOUBLE_EQ(cs::sample_edginess({0, -CUBE_H, v}, 0, CUBE_H, 1, 1), cs::sample_edginess({0, CUBE_H, v}, 0, CUBE_H, 1, 1));
        EXPECT_DOUBLE_EQ(cs::sample_edginess({CUBE_H + 0.1, 0, v}, 2, CUBE_H, 1, 1),
                         cs::sample_edginess({-CUBE_H + 0.1, 0, v}, 2, CUBE_H, 1, 1));
    }
    EXPECT_EQ(cs::sample_edginess({NAN, 0, 0}, 1, CUBE_H, 1, 1), 0);
}

TEST(CubeNormalMap, SlopeBiasWeighsTheTwoSlopes) {
    // Every texel: red 0.247 (x slope), green 0.498 (y slope).
    cs::TextureMap m{{159, 191, 255, 159, 191, 255, 159, 191, 255, 159, 191, 255}, 2, 2};
    const double r = 2.0 * 159 / 255 - 1, g = 2.0 * 191 / 255 - 1;
    const struct {
        double bias, expected;
    } cases[] = {{0, std::hypot(r, g)}, {1, 2 * r}, {-1, 2 * g}, {2, 3 * r}, {-3, 1.0}};
    for (const auto& c : cases) {
        const double c1 = std::max(0.0, 1 + c.bias), c2 = std::max(0.0, 1 - c.bias);
        EXPECT_NEAR(cs::sample_edginess(m, {0.1, 0.2, 0.3}, 1, CUBE_H, c1, c2), c.expected, 1e-12) << c.bias;
    }
    EXPECT_EQ(cs::sample_edginess(cs::TextureMap{}, {0.1, 0.2, 0.3}, 1, CUBE_H, 1, 1), 0);
}

std::vector<std::uint8_t> cube_png_of(png_uint_32 format, png_uint_32 w, png_uint_32 h, std::vector<std::uint8_t> pixels,
                                 std::vector<std::uint8_t> colormap = {}) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = format;
    image.colormap_entries = static_cast<png_uint_32>(colormap.size() / 3);
    png_alloc_size_t size = 0;
    const void* cm = colormap.empty() ? nullptr : colormap.data();
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, cm)) << image.message;
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, cm)) << image.message;
    out.resize(size);
    return out;
}

TEST(CubeNormalMap, WhatCannotBeUsedWarnsOnceAndGivesTheEmptyMap) {
    const auto rgb = cube_png_of(PNG_FORMAT_RGB, 1, 1, {10, 20, 30});
    std::vector<std::uint8_t> noise(64 * 64 * 3);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 37 % 251);
    auto corrupt = cube_png_of(PNG_FORMAT_RGB, 64, 64, noise);
    // Past the header: the compressed rows.
    for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 16; ++i) corrupt[i] ^= 0x5a;
    const struct {
        std::string name;
        std::vector<std::uint8_t> png;
        std::string warning;
    } cases[] = {
        {"truncated", {rgb.begin(), rgb.begin() + 20}, "[cube] Normal map header read failed: "},
        {"corrupt data", corrupt, "[cube] Normal map decode failed: "},
        {"grey", cube_png_of(PNG_FORMAT_GRAY, 1, 1, {9}), "[cube] Unsupported normal map color type: Grayscale"},
        {"grey with alpha", cube_png_of(PNG_FORMAT_GA, 1, 1, {9, 200}),
         "[cube] Unsupported normal map color type: GrayscaleAlpha"},
        {"palette", cube_png_of(PNG_FORMAT_RGB_COLORMAP, 1, 1, {0}, {1, 2, 3}),
         "[cube] Unsupported normal map color type: Indexed"},
    };
    for (const auto& c : cases) {
        hub_test::LogFile log;
        const auto map = cs::decode_normal_map(c.png);
        EXPECT_EQ(map.width, 0u) << c.name;
        EXPECT_TRUE(map.texels.empty()) << c.name;
        EXPECT_EQ(log.count(c.warning), 1u) << c.name << "\n" << log.text();
        EXPECT_NE(log.text().find("warning"), std::string::npos) << c.name << "\n" << log.text();
    }

    hub_test::LogFile log;
    const auto one = cs::decode_normal_map(rgb);
    EXPECT_EQ(one.texels, (std::vector<std::uint8_t>{10, 20, 30}));
    const auto rgba = cs::decode_normal_map(cube_png_of(PNG_FORMAT_RGBA, 2, 1, {1, 2, 3, 255, 4, 5, 6, 0}));
    EXPECT_EQ(rgba.width, 2u);
    EXPECT_EQ(rgba.texels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(log.text().find("[cube]"), std::string::npos) << log.text();
}

// ---- contact --------------------------------------------------------------------

TEST(CubeCollide, ASphereOutOfReachIsLeftAlone) {
    for (const Vec3 cursor : {Vec3{0.5, 0, 0}, Vec3{0.43, 0.1, -0.2}, Vec3{0.5, 0.5, 0.5}}) {
        cs::CubeSim sim;
        const auto c = cs::collide(sim, cursor, hub_test::panel_cube_params(), CUBE_R);
        EXPECT_EQ(c.force.x, 0);
        EXPECT_EQ(c.force.y, 0);
        EXPECT_EQ(c.force.z, 0);
        EXPECT_EQ(c.display.x, cursor.x);
        EXPECT_EQ(c.display.y, cursor.y);
        EXPECT_EQ(c.display.z, cursor.z);
        EXPECT_FALSE(sim.contact);
    }
}

TEST(CubeCollide, TheFaceTouchedFollowsPenetrationOrDirectionWithTheirTieRules) {
    const struct {
        Vec3 cursor;
        int axis;
        double sign;
    } cases[] = {
        {{CUBE_H, 0.1, 0}, 0, 1},            // on the X face plane
        {{CUBE_H, CUBE_H, 0}, 0, 1},              // X and Y tie: X
        {{0.1, -CUBE_H, CUBE_H}, 1, -1},          // Y and Z tie: Y
        {{0.1, 0.2, -CUBE_H}, 2, -1},        // Z alone
        {{0.4, 0.4, 0.4}, 0, 1},        // a corner, diagonally
        {{-0.39, -0.39, 0}, 0, -1},     // an edge, diagonally
        {{0.1, 0.38, 0.2}, 1, 1},       // just outside the Y face
    };
    for (const auto& c : cases) {
        cs::CubeSim sim;
        (void)cs::collide(sim, c.cursor, hub_test::panel_cube_params(), CUBE_R);
        ASSERT_TRUE(sim.contact) << c.cursor.x << " " << c.cursor.y << " " << c.cursor.z;
        EXPECT_EQ(sim.contact->axis, c.axis) << c.cursor.x << " " << c.cursor.y << " " << c.cursor.z;
        EXPECT_EQ(sim.contact->sign, c.sign) << c.cursor.x << " " << c.cursor.y << " " << c.cursor.z;
    }
}

TEST(CubeCollide, AFreshContactPushesOutAndIsDrawnOnTheUndentedSurface) {
    auto p = hub_test::panel_cube_params();
    p.mortar_depth = 0;
    cs::CubeSim sim;
    const auto c = cs::collide(sim, {0.4, 0.1, 0}, p, CUBE_R);
    EXPECT_NEAR(c.force.x, 100 * (CUBE_H + CUBE_R - 0.4), 1e-12);
    EXPECT_NEAR(c.force.y, 0, 1e-12);
    EXPECT_NEAR(c.display.x, CUBE_H + CUBE_R, 1e-12);
    EXPECT_NEAR(c.display.y, 0.1, 1e-12);

    // Dented by the mortar, the force changes while the drawing does not.
    p.mortar_depth = 0.05;
    for (double y = -CUBE_H; y <= CUBE_H; y += 0.01) {
        cs::CubeSim dented;
        const auto d = cs::collide(dented, {0.4, y, 0.2}, p, CUBE_R);
        EXPECT_DOUBLE_EQ(d.display.x, CUBE_H + CUBE_R) << y;
        EXPECT_LE(d.force.x, 100 * (CUBE_H + CUBE_R - 0.4) + 1e-12) << y;
    }
}

TEST(CubeCollide, HapticsDisabledMakesTheMortarDepthIrrelevant) {
    auto shallow = hub_test::panel_cube_params(), deep = hub_test::panel_cube_params();
    shallow.haptics_disabled = deep.haptics_disabled = true;
    shallow.mortar_depth = 0;
    deep.mortar_depth = 0.05;
    cs::CubeSim a, b;
    for (double t = 0; t < 1; t += 0.01) {
        const Vec3 cursor{0.41 - 0.02 * t, -0.3 + 0.6 * t, 0.1};
        const auto x = cs::collide(a, cursor, shallow, CUBE_R), y = cs::collide(b, cursor, deep, CUBE_R);
        EXPECT_EQ(x.force.x, y.force.x);
        EXPECT_EQ(x.force.y, y.force.y);
        EXPECT_EQ(x.force.z, y.force.z);
    }
}

// A cursor pressed into the X face and slid along y.
std::vector<cs::Contact> cube_slide(cs::CubeParams p, int frames) {
    cs::CubeSim sim;
    std::vector<cs::Contact> out;
    for (int i = 0; i < frames; ++i) out.push_back(cs::collide(sim, {0.41, -0.2 + 0.002 * i, 0}, p, CUBE_R));
    return out;
}

TEST(CubeCollide, FrictionDecidesWhetherTheProxyFollowsTheCursor) {
    auto frictionless = hub_test::panel_cube_params();
    frictionless.mortar_depth = 0;
    frictionless.friction = 0;
    auto no_mult = hub_test::panel_cube_params();
    no_mult.friction_min_mult = no_mult.friction_max_mult = 0;
    for (const auto& p : {frictionless, no_mult})
        for (const auto& c : cube_slide(p, 50)) EXPECT_NEAR(c.force.y, 0, 1e-12);

    auto sticky = hub_test::panel_cube_params();
    sticky.mortar_depth = 0;
    sticky.friction = 1e6;
    const auto held = cube_slide(sticky, 50);
    for (std::size_t i = 1; i < held.size(); ++i) {
        EXPECT_NEAR(held[i].display.y, held[0].display.y, 1e-12) << i;
        EXPECT_LT(held[i].force.y, held[i - 1].force.y) << i;  // pulled back ever harder
    }
}

TEST(CubeCollide, ContactEndsWhenTheCursorRisesAboveTheDentedLayer) {
    cs::CubeSim sim;
    (void)cs::collide(sim, {0.41, 0, 0}, hub_test::panel_cube_params(), CUBE_R);
    ASSERT_TRUE(sim.contact);
    const auto c = cs::collide(sim, {CUBE_H + CUBE_R + 0.001, 0, 0}, hub_test::panel_cube_params(), CUBE_R);
    EXPECT_FALSE(sim.contact);
    EXPECT_EQ(c.force.x, 0);
}

TEST(CubeCollide, DisplayPointsStayOnTheUndentedSurfaceForRandomCursors) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    auto p = hub_test::panel_cube_params();
    p.mortar_depth = 0.03;
    cs::CubeSim sim;
    for (int i = 0; i < 20000; ++i) {
        const Vec3 cursor{u(rng), u(rng), u(rng)};
        const auto c = cs::collide(sim, cursor, p, CUBE_R);
        if (!sim.contact) continue;
        const int a = sim.contact->axis;
        for (int k = 0; k < 3; ++k) {
            const double v = device_manager::demos::at(c.display, k);
            if (k == a) EXPECT_DOUBLE_EQ(v, sim.contact->sign * (CUBE_H + CUBE_R));
            else EXPECT_LE(std::abs(v), CUBE_H);
        }
    }
}

// ---- rotation ---------------------------------------------------------------------

TEST(CubeStep, SpinIsCappedThenDampedAndTurnsTheCube) {
    cs::CubeSim sim;
    sim.angular_velocity = {12, 0, 0};
    cs::step(sim, {0, 0, 0}, {1, 0, 0}, hub_test::panel_cube_params(), 0.01);
    EXPECT_NEAR(sim.angular_velocity.x, 10 * (1 - 0.001), 1e-12);
    const auto& q = sim.orientation;
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1, 1e-12);
    EXPECT_NEAR(q.x, std::sin(sim.angular_velocity.x * 0.01 / 2), 1e-12);

    // Torque of a force at the contact point: force x point, divided by inertia.
    cs::CubeSim pushed;
    cs::step(pushed, {1, 0, 0}, {0, 0, 1}, hub_test::panel_cube_params(), 0.001);
    EXPECT_NEAR(pushed.angular_velocity.y, 0.001 * 1 / 0.02 * (1 - 0.0001), 1e-12);

    // Spin about the touched face's normal fades five times faster.
    cs::CubeSim touching;
    touching.contact = cs::Face{0, 1};
    touching.angular_velocity = {1, 1, 0};
    cs::step(touching, {0, 0, 0}, {}, hub_test::panel_cube_params(), 0.1);
    EXPECT_NEAR(touching.angular_velocity.x, 0.99 * 0.95, 1e-12);
    EXPECT_NEAR(touching.angular_velocity.y, 0.99, 1e-12);
}

TEST(CubeStep, WhatThePageOrAFrameMaySendUncheckedEndsWithoutACrash) {
    auto p = hub_test::panel_cube_params();
    const struct {
        double inertia, stiffness, friction, dt;
        Vec3 cursor;
    } cases[] = {{0, 100, 0.4, 0.001, {0.4, 0, 0}},       {0.02, 1e300, 0.4, 0.001, {0.4, 0, 0}},
                 {0.02, 100, -1, 0.001, {0.4, 0.1, 0}},   {0.02, 100, 0.4, 0, {0.4, 0, 0}},
                 {0.02, 100, 0.4, 10, {0.4, 0, 0}},       {0.02, 100, 0.4, 0.001, {NAN, 0, 0}},
                 {0.02, 100, 0.4, 0.001, {1e300, 0, 0}},  {0.02, 100, 0.4, 0.001, {0.4, 1e300, -1e300}}};
    for (const auto& c : cases) {
        p.inertia = c.inertia;
        p.stiffness = c.stiffness;
        p.friction = c.friction;
        cs::CubeSim sim;
        for (int i = 0; i < 5; ++i) {
            const auto r = cs::collide(sim, c.cursor, p, CUBE_R);
            cs::step(sim, c.cursor, r.force, p, c.dt);
        }
    }
}

}  // namespace
