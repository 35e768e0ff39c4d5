// The cube runner's frame handling on an injected clock: the cursor's mapping
// into the scene, the force sent back, the target game and "cube-state".
#include <chrono>
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "demos/cube_params.hpp"
#include "demos/cube_runner.hpp"
#include "demos/demo_rig.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
namespace runner = device_manager::demos::cube_runner;
namespace cs = device_manager::demos::cube_sim;
using device_manager::demos::ParamSender;
using device_manager::demos::Vec3;
using device_manager::demos::device_frame::Cursor;
using device_manager::service::commands::WireFormat;
using Json = device_manager::ordered_json;

std::string six_places(double v) {
    char t[64];
    std::snprintf(t, sizeof t, "%.6f", v);
    return t;
}


constexpr double SCALE = 14.0 / 3.0;

class CubeFrames : public ::testing::Test {
protected:
    explicit CubeFrames(cs::CubeParams p = hub_test::panel_cube_params()) : params(p) {}

    std::unique_ptr<runner::CubeHandler> handler(bool pellan = false, std::uint64_t seed = 1) {
        auto h = std::make_unique<runner::CubeHandler>(app, params.receiver(), clock, seed);
        h->on_open();
        h->on_first_frame(pellan, false);
        return h;
    }
    // One frame at a Torvik3 arm's raw cursor; the answer, sent.
    std::string frame(runner::CubeHandler& h, Cursor c, bool sent = true) {
        std::string out;
        device_manager::demos::demo_link::Handler::Frame f{"{}", c, wire, "04A1", out};
        h.on_frame(f);
        if (sent) h.on_sent();
        return out;
    }
    // The raw reading that puts a Torvik3 arm's cursor at a scene point.
    static Cursor raw_at(Vec3 scene) { return {scene.x / SCALE, scene.y / (SCALE * 0.75), scene.z / SCALE}; }
    static std::array<double, 3> force_of(const std::string& a) {
        const auto j = Json::parse(a);
        const auto& v = j["torvik3"][0]["commands"]["set_cursor_force"]["vector"];
        return {v["x"].get<double>(), v["y"].get<double>(), v["z"].get<double>()};
    }
    // A point just inside the target's face, in the scene, at an offset from its centre.
    static Vec3 on_target(const runner::CubeHandler& h, double du = 0, int axis_offset = 0, double sign = 1) {
        const auto& t = *h.game().target;
        const Vec3 local =
            cs::face_point((t.axis + axis_offset) % 3, sign * t.sign * (0.375 + 0.05 - 0.004), t.u + du, t.v);
        return rotate(h.sim().orientation, local);
    }
    // Out of the touched face's layer, along its normal: a contact lasts
    // until the cursor rises above the face it touches.
    static Vec3 away(const runner::CubeHandler& h) {
        Vec3 local{0, 0, 0.9};
        if (const auto& c = h.sim().contact) {
            local = {};
            device_manager::demos::at(local, c->axis) = c->sign * 0.9;
        }
        return rotate(h.sim().orientation, local);
    }
    std::unique_ptr<runner::CubeHandler> started(bool haptics_disabled = false) {
        auto p = hub_test::panel_cube_params();
        p.haptics_disabled = haptics_disabled;
        auto h = handler();
        params.set(p);
        frame(*h, raw_at({0.5, 0, 0}));
        EXPECT_EQ(h->game().phase, runner::Phase::Spinning);
        return h;
    }

    hub_test::FakeApp app;
    std::shared_ptr<hub_test::FakeClock> clock = std::make_shared<hub_test::FakeClock>();
    ParamSender<cs::CubeParams> params;
    WireFormat wire = WireFormat::vector();
};

TEST_F(CubeFrames, TheCursorMapsIntoTheSceneAndTheForceBackByArmKind) {
    const struct {
        bool pellan;
        std::array<const char*, 3> scene;
        const char* unit_force;
    } cases[] = {{false, {"0.466667", "0.350000", "0.466667"}, "0.642857"},
                 {true, {"1.166667", "0.875000", "1.166667"}, "0.482143"}};
    for (const auto& c : cases) {
        auto h = handler(c.pellan);
        frame(*h, {0.1, 0.1, 0.1});
        EXPECT_EQ(six_places(h->scene_cursor().x), c.scene[0]) << c.pellan;
        EXPECT_EQ(six_places(h->scene_cursor().y), c.scene[1]) << c.pellan;
        EXPECT_EQ(six_places(h->scene_cursor().z), c.scene[2]) << c.pellan;
    }
    // A cursor pressed 0.015 into the X face with stiffness 1/0.015: a scene force of 1 along x.
    for (const auto& c : cases) {
        auto p = hub_test::panel_cube_params();
        p.mortar_depth = 0;
        p.stiffness = 1 / 0.015;
        auto h = handler(c.pellan);
        params.set(p);  // a value set with no runner listening is dropped
        const double a = c.pellan ? 2.5 : 1.0, b = c.pellan ? 1.875 : 0.75;
        const auto f = force_of(frame(*h, {0.41 / (SCALE * a), 0.1 / (SCALE * b), 0}));
        EXPECT_EQ(six_places(f[0]), c.unit_force) << c.pellan;
        EXPECT_EQ(six_places(f[1]), "0.000000") << c.pellan;
    }
}

TEST_F(CubeFrames, TouchingTheStartTargetStartsOneRoundWithASpinAndABump) {
    const struct {
        double distance;
        bool starts;
    } cases[] = {{0.1099, true}, {0.1101, false}, {0.2, false}};
    for (const auto& c : cases) {
        auto h = handler();
        frame(*h, raw_at({0.55 + c.distance, 0, 0}));
        EXPECT_EQ(h->game().phase == runner::Phase::Spinning, c.starts) << c.distance;
    }
    auto h = handler();
    for (int i = 0; i < 5; ++i) frame(*h, raw_at({0.56, 0, 0}));
    EXPECT_EQ(h->game().target_seq, 1u) << "held in the target, one round";
    EXPECT_NEAR(length(h->sim().angular_velocity), 8, 1e-9);
}

TEST_F(CubeFrames, TheBumpPushesAwayFromTheStartTargetFor60MsEvenWithHapticsOff) {
    auto h = started(true);
    // The first frame's answer already carried it; the next ones until 60 ms.
    const auto during = force_of(frame(*h, raw_at({0.5, 0, 0})));
    EXPECT_EQ(six_places(during[0]), six_places(-2.5 * 3 / SCALE));
    EXPECT_EQ(six_places(during[1]), "0.000000");
    clock->advance(60ms);
    const auto after = force_of(frame(*h, raw_at({0.5, 0, 0})));
    EXPECT_EQ(six_places(after[0]), "0.000000");
}

TEST_F(CubeFrames, ThreeHitsOnTheTargetsFacesFinishTheRound) {
    auto h = started();
    std::set<std::uint32_t> seqs;
    for (std::uint32_t hit = 1; hit <= 3; ++hit) {
        clock->advance(20ms);
        const auto before = *h->game().target;
        // A press through another face, or 0.0901 off the centre, is no hit.
        // Each point is taken from the cube as it stands: it turns a little with every step.
        const struct {
            double du;
            int other_axis;
            double sign;
        } misses[] = {{0, 0, -1}, {0, 1, 1}, {0.0901, 0, 1}};
        for (const auto& m : misses) {
            frame(*h, raw_at(on_target(*h, m.du, m.other_axis, m.sign)));
            frame(*h, raw_at(away(*h)));
        }
        EXPECT_EQ(h->game().targets_hit, hit - 1);
        frame(*h, raw_at(on_target(*h, 0.0899)));
        EXPECT_EQ(h->game().targets_hit, hit);
        if (hit < 3) {
            const auto next = *h->game().target;
            EXPECT_FALSE(next.axis == before.axis && next.sign == before.sign) << "a new face";
            // Staying where the hit was counts once.
            frame(*h, raw_at(on_target(*h, 0.0899, 0, 1)));
            EXPECT_EQ(h->game().targets_hit, hit);
            frame(*h, raw_at(away(*h)));
        }
    }
    clock->advance(20ms);
    frame(*h, raw_at(away(*h)));
    const auto state = app.events("cube-state").back().payload;
    EXPECT_EQ(state["game"]["phase"], "finished");
    EXPECT_TRUE(state["face_target"].is_null());
    EXPECT_EQ(state["game"]["targets_hit"], 3);
    const auto elapsed = state["game"]["elapsed_ms"].get<std::uint64_t>();
    EXPECT_EQ(elapsed, h->game().final_elapsed_ms);
    EXPECT_GT(elapsed, 0u);
    clock->advance(500ms);
    frame(*h, raw_at(away(*h)));
    EXPECT_EQ(app.events("cube-state").back().payload["game"]["elapsed_ms"], elapsed) << "frozen until the next round";
}

TEST_F(CubeFrames, SlowFramesStepOneMillisecondAndTheRatesCountWhatWasNew) {
    auto h = handler();
    for (int i = 0; i < 500; ++i) {
        clock->advance(4ms);
        // Every other reading repeats the one before.
        frame(*h, {0.3 + 0.001 * (i / 2), 0.3, 0.3});
    }
    const auto state = app.events("cube-state").back().payload;
    EXPECT_NEAR(state["sim_hz"].get<double>(), 250, 1);
    EXPECT_NEAR(state["hz"].get<double>(), 125, 1);
}

TEST_F(CubeFrames, StateGoesOutOnlyAfterASentForceAndAtMostEvery16Ms) {
    auto h = handler();
    clock->advance(20ms);
    frame(*h, {0.3, 0.3, 0.3}, false);
    EXPECT_TRUE(app.events("cube-state").empty()) << "a failed send pushes nothing";
    for (int i = 0; i < 100; ++i) {
        clock->advance(1ms);
        frame(*h, {0.3, 0.3, 0.3});
    }
    const auto events = app.events("cube-state");
    EXPECT_GE(events.size(), 6u);
    EXPECT_LE(events.size(), 7u);

    const auto& s = events.front().payload;
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cube", "cursor", "face_target", "game", "grip", "hz", "sim_hz"}));
    EXPECT_EQ(s["cube"]["q"], Json::array({0.0, 0.0, 0.0, 1.0}));
    EXPECT_TRUE(s["face_target"].is_null());
    EXPECT_EQ(s["game"], Json::parse(R"({"elapsed_ms":0,"phase":"idle","targets_hit":0,"targets_total":3})"));
    EXPECT_EQ(s["grip"], Json::parse(R"({"a":false,"b":false,"c":false,"q":[0,0,0,1]})"));

    auto g = started();
    clock->advance(20ms);
    frame(*g, raw_at({0.5, 0, 0}));
    const auto target = app.events("cube-state").back().payload["face_target"];
    const auto& t = *g->game().target;
    EXPECT_EQ(target["seq"], 1);
    EXPECT_NEAR(target["local"][t.axis].get<double>(), t.sign * 0.375, 1e-12);
}

TEST(CubeGame, SeededRoundsFillTheirRangesAndNeverRepeatAFace) {
    runner::GameState game(42);
    const auto now = std::chrono::steady_clock::time_point{};
    std::set<std::pair<int, double>> axes_signs;
    double lowest = 1, highest = -1;
    for (int round = 0; round < 2000; ++round) {
        const Vec3 v = game.start_round({1, 0, 0}, {0, 0, 0}, now);
        EXPECT_NEAR(length(v), 1, 1e-12);
        for (int axis = 0; axis < 3; ++axis)
            axes_signs.insert({axis, device_manager::demos::at(v, axis) < 0 ? -1.0 : 1.0});
        for (int hit = 0; hit < 3; ++hit) {
            const auto t = *game.target;
            for (const double c : {t.u, t.v}) {
                EXPECT_GE(c, -0.2625);
                EXPECT_LT(c, 0.2625);
                lowest = std::min(lowest, c);
                highest = std::max(highest, c);
            }
            game.register_face_hit({1, 0, 0}, now);
            if (game.target) EXPECT_FALSE(game.target->axis == t.axis && game.target->sign == t.sign);
        }
        EXPECT_EQ(game.phase, runner::Phase::Finished);
    }
    EXPECT_EQ(axes_signs.size(), 6u) << "spin axes of both signs on all three axes";
    EXPECT_LT(lowest, -0.26);
    EXPECT_GT(highest, 0.26);
}

}  // namespace
