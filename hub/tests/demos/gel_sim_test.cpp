// The gel sheet: its grid, its links and how a step moves it.
#include <cmath>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "demos/gel_runner.hpp"
#include "demos/gel_sim.hpp"
#include "main/dispatcher.hpp"

namespace {

namespace gs = device_manager::demos::gel_sim;
using device_manager::demos::gel_runner::make_sheet;

gs::GelSim grid(std::size_t rows, std::size_t cols) {
    gs::GelSim sim;
    sim.gravity = {0, -9.81, 0};
    sim.stiffness = 25;
    sim.bend_stiffness = 0.5;
    sim.twist_stiffness = 0.1;
    gs::create_grid(sim, rows, cols, {-0.45, 0, -0.45}, 0.1);
    return sim;
}

std::multiset<std::pair<std::size_t, std::size_t>> pairs(const gs::GelSim& sim) {
    std::multiset<std::pair<std::size_t, std::size_t>> out;
    for (const auto& l : sim.links) out.insert({l.a, l.b});
    return out;
}

TEST(GelGrid, TenByTenHasItsCornersPinnedAndEveryCellsFourEdges) {
    const auto sim = make_sheet();
    ASSERT_EQ(sim.nodes.size(), 100u);
    EXPECT_EQ(sim.links.size(), 324u);
    const std::pair<std::size_t, std::array<double, 3>> corners[] = {
        {0, {-0.45, 0, -0.45}}, {9, {-0.45, 0, 0.45}}, {90, {0.45, 0, -0.45}}, {99, {0.45, 0, 0.45}}};
    for (const auto& [i, p] : corners) {
        EXPECT_NEAR(sim.nodes[i].position.x, p[0], 1e-12) << i;
        EXPECT_EQ(sim.nodes[i].position.y, 0) << i;
        EXPECT_NEAR(sim.nodes[i].position.z, p[2], 1e-12) << i;
    }
    for (std::size_t i = 0; i < sim.nodes.size(); ++i)
        EXPECT_EQ(sim.nodes[i].pinned, i == 0 || i == 9 || i == 90 || i == 99) << i;
}

TEST(GelGrid, SmallGridsLinkAsTheCellsSay) {
    const auto two = grid(2, 2);
    EXPECT_EQ(pairs(two), (std::multiset<std::pair<std::size_t, std::size_t>>{{0, 1}, {2, 3}, {0, 2}, {1, 3}}));
    for (const auto& l : two.links) EXPECT_TRUE(l.bends);

    const auto three = grid(3, 3);
    EXPECT_EQ(three.links.size(), 16u);
    const auto p = pairs(three);
    for (const auto& twice : {std::pair<std::size_t, std::size_t>{1, 4}, {3, 4}, {4, 5}, {4, 7}})
        EXPECT_EQ(p.count(twice), 2u) << twice.first << "-" << twice.second;
}

TEST(GelGrid, AStripHasNoLinksItsEndsPinnedAndTheRestFalling) {
    for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{1, 5}, {5, 1}}) {
        auto sim = grid(rows, cols);
        EXPECT_TRUE(sim.links.empty());
        EXPECT_TRUE(sim.nodes.front().pinned);
        EXPECT_TRUE(sim.nodes.back().pinned);
        for (int i = 0; i < 10; ++i) gs::step(sim, 0.001);
        EXPECT_EQ(sim.nodes.front().position.y, 0);
        EXPECT_EQ(sim.nodes.back().position.y, 0);
        for (std::size_t i = 1; i + 1 < sim.nodes.size(); ++i) EXPECT_LT(sim.nodes[i].position.y, 0) << i;
    }
}

TEST(GelStep, AtRestOnlyGravityAndStretchActAndTheCornersStayPut) {
    auto sim = make_sheet();
    // The first step from rest: no bending, no twist, so no torque anywhere.
    gs::step(sim, 0.001);
    for (const auto& n : sim.nodes) {
        EXPECT_EQ(n.torque.x, 0);
        EXPECT_EQ(n.torque.y, 0);
        EXPECT_EQ(n.torque.z, 0);
    }
    const auto start = make_sheet();
    for (int i = 0; i < 1000; ++i) gs::step(sim, 0.001);
    for (const std::size_t c : {0u, 9u, 90u, 99u}) {
        EXPECT_EQ(sim.nodes[c].position.x, start.nodes[c].position.x);
        EXPECT_EQ(sim.nodes[c].position.y, start.nodes[c].position.y);
        EXPECT_EQ(sim.nodes[c].position.z, start.nodes[c].position.z);
    }
    EXPECT_LT(sim.nodes[45].position.y, 0) << "the middle sags";
}

TEST(GelStep, ZeroTimeMovesNothingAndCopiesTheOrientations) {
    auto sim = make_sheet();
    for (int i = 0; i < 50; ++i) gs::step(sim, 0.001);
    const auto before = sim;
    gs::step(sim, 0);
    for (std::size_t i = 0; i < sim.nodes.size(); ++i) {
        EXPECT_EQ(sim.nodes[i].position.y, before.nodes[i].position.y) << i;
        EXPECT_EQ(sim.nodes[i].orientation.x.y, before.nodes[i].orientation.x.y) << i;
        EXPECT_EQ(sim.nodes[i].orientation.z.x, before.nodes[i].orientation.z.x) << i;
    }
}

TEST(GelStep, CoincidentNodesMakeLinksThatNeverBendAndPullWithStiffnessTimesTheirLength) {
    gs::GelSim sim;
    sim.stiffness = 25;
    sim.bend_stiffness = 0.5;
    sim.twist_stiffness = 0.1;
    gs::create_grid(sim, 2, 2, {0, 0, 0}, 0);  // every node at the origin
    for (const auto& l : sim.links) {
        EXPECT_FALSE(l.bends);
        EXPECT_EQ(l.rest_length, 0);
    }
    for (auto& n : sim.nodes) {
        n.pinned = false;
        n.gravity_enabled = false;
    }
    sim.nodes[3].position = {0.02, 0, 0};  // stretches 1-3 and 2-3
    gs::step(sim, 0);
    EXPECT_NEAR(sim.nodes[1].force.x, 25 * 0.02, 1e-12);
    EXPECT_NEAR(sim.nodes[2].force.x, 25 * 0.02, 1e-12);
    EXPECT_NEAR(sim.nodes[3].force.x, -2 * 25 * 0.02, 1e-12);
    EXPECT_EQ(sim.nodes[0].force.x, 0);
    for (const auto& n : sim.nodes) {
        EXPECT_EQ(n.torque.x, 0);
        EXPECT_EQ(n.torque.y, 0);
        EXPECT_EQ(n.torque.z, 0);
    }
}

TEST(GelStep, PinnedNodesKeepTheirPlaceButStillTurn) {
    auto sim = make_sheet();
    // A pushed neighbour bends the corner's links.
    sim.nodes[1].external_force = {0, -5, 0};
    for (int i = 0; i < 200; ++i) gs::step(sim, 0.001);
    const auto& corner = sim.nodes[0];
    EXPECT_EQ(corner.position.y, 0);
    EXPECT_NE(corner.orientation.y.y, 1) << "the corner turned";
}

// An edge two cells share is one link twice over: a step that adds the
// second's push from the first moves the sheet exactly as working out each.
TEST(GelStep, SharedEdgesPushAsTwoLinksWorkedOutOneByOne) {
    auto shared = make_sheet();
    std::size_t twins = 0;
    for (const auto t : shared.link_twins) twins += t != gs::GelSim::no_twin;
    EXPECT_EQ(twins, 144u) << "every inner edge of the 10 x 10 sheet";
    auto each = shared;
    each.link_twins.clear();
    for (int i = 0; i < 300; ++i) {
        for (auto* sim : {&shared, &each}) {
            sim->nodes[44].external_force = {0.3 * std::sin(i * 0.05), -4, 0.2};
            sim->nodes[56].external_force = {0, -3 * std::cos(i * 0.03), 0.5};
            gs::step(*sim, 0.001);
        }
    }
    for (std::size_t n = 0; n < shared.nodes.size(); ++n) {
        const auto& a = shared.nodes[n];
        const auto& b = each.nodes[n];
        for (const auto& [x, y] : {std::pair{a.position, b.position}, {a.velocity, b.velocity},
                                   {a.angular_velocity, b.angular_velocity}, {a.orientation.x, b.orientation.x},
                                   {a.orientation.y, b.orientation.y}, {a.orientation.z, b.orientation.z}}) {
            EXPECT_EQ(x.x, y.x) << n;
            EXPECT_EQ(x.y, y.y) << n;
            EXPECT_EQ(x.z, y.z) << n;
        }
    }
    EXPECT_NE(shared.nodes[44].orientation.y.y, 1) << "the sheet bent";
}

TEST(GelQuaternion, ReadsTheRotationOfEachBranch) {
    struct Case {
        const char* name;
        gs::Mat3 m;
        gs::Quat q;
    };
    const double h = std::sqrt(0.5);
    const Case cases[] = {
        {"identity", {}, {0, 0, 0, 1}},
        {"90 about z", {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}, {0, 0, h, h}},
        {"180 about x", {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}, {1, 0, 0, 0}},
        {"180 about y", {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}, {0, 1, 0, 0}},
        {"180 about z", {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}, {0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        const auto q = gs::to_quaternion(c.m);
        EXPECT_NEAR(q.x, c.q.x, 1e-12) << c.name;
        EXPECT_NEAR(q.y, c.q.y, 1e-12) << c.name;
        EXPECT_NEAR(q.z, c.q.z, 1e-12) << c.name;
        EXPECT_NEAR(q.w, c.q.w, 1e-12) << c.name;
    }
}

TEST(GelConfig, AnswersTheRestGridByteForByteAsBefore) {
    // The text the command answered before the sheet had its physics.
    device_manager::ordered_json nodes = device_manager::ordered_json::array();
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 10; ++c) nodes.push_back({-0.45 + 0.1 * r, 0.0, -0.45 + 0.1 * c});
    const device_manager::ordered_json before{{"rows", 10u}, {"cols", 10u}, {"nodes", nodes}};
    EXPECT_EQ(device_manager::dispatcher::gel_config().dump(), before.dump());
}

}  // namespace
