// The planning pieces of the mount bake: the fold, its refusals, the choice
// of sessions, targets and saved plans, and the records the UI receives.
#include <cmath>

#include <gtest/gtest.h>

#include "service/bake_math.hpp"

namespace {

namespace mb = device_manager::service::mount_bake;
using mb::BakeRefusal;
using mb::Trs;
using Json = device_manager::ordered_json;

Trs scaled(double x, double y, double z) {
    Trs t;
    t.scale = {x, y, z};
    return t;
}

TEST(Bake, RefusesNonUniformOrOutOfRangeScalesAndClampsWhatItAdmits) {
    struct Case {
        const char* label;
        Trs workspace, mount;
        std::optional<BakeRefusal> refusal;
        std::array<double, 3> scale;  // when admitted
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"within 2e-6", scaled(2, 2, 2.000001), scaled(1, 1, 1), std::nullopt, {2, 2, 2}},
        {"1e-5 apart", scaled(1, 1, 1.00001), scaled(1, 1, 1), BakeRefusal::NonUniformScale, {}},
        {"not finite", scaled(nan, nan, nan), scaled(1, 1, 1), BakeRefusal::NonUniformScale, {}},
        {"lower edge", scaled(0.5, 0.5, 0.5), scaled(0.2, 0.2, 0.2), std::nullopt, {0.1, 0.1, 0.1}},
        {"below", scaled(0.5, 0.5, 0.5), scaled(0.19, 0.19, 0.19), BakeRefusal::ScaleOutOfRange, {}},
        {"upper tolerance", scaled(10.000005, 10.000005, 10.000005), scaled(1, 1, 1), std::nullopt, {10, 10, 10}},
        {"above", scaled(10.0001, 10.0001, 10.0001), scaled(1, 1, 1), BakeRefusal::ScaleOutOfRange, {}},
        {"twelve", scaled(12, 12, 12), scaled(1, 1, 1), BakeRefusal::ScaleOutOfRange, {}},
        {"mirrored", scaled(-1, -1, -1), scaled(1, 1, 1), BakeRefusal::ScaleOutOfRange, {}},
        {"zero", scaled(0, 0, 0), scaled(1, 1, 1), BakeRefusal::ScaleOutOfRange, {}},
        {"overflow", scaled(1e308, 1e308, 1e308), scaled(10, 10, 10), BakeRefusal::ScaleOutOfRange, {}},
        {"mount out of range", scaled(1, 1, 1), scaled(20, 1, 1), BakeRefusal::ScaleOutOfRange, {}},
    };
    for (const auto& c : cases) {
        const auto r = mb::bake(c.workspace, c.mount);
        if (c.refusal) {
            ASSERT_TRUE(std::holds_alternative<BakeRefusal>(r)) << c.label;
            EXPECT_EQ(std::get<BakeRefusal>(r), *c.refusal) << c.label;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<mb::Folded>(r)) << c.label;
        const auto& f = std::get<mb::Folded>(r);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(f.mount.scale[i], c.scale[i], 1e-12) << c.label;
        EXPECT_LE(f.mount.scale[0], 10.0) << c.label;
        EXPECT_EQ(f.workspace.scale, (std::array<double, 3>{1, 1, 1})) << c.label;
        EXPECT_EQ(f.workspace.rotation, (mb::Quaternion{0, 0, 0, 1})) << c.label;
        EXPECT_EQ(f.workspace.translation, (mb::Vec{0, 0, 0})) << c.label;
    }
}

TEST(Bake, TheNewMountPlacesPointsWhereTheWorkspaceOverTheOldMountDid) {
    const double h = std::sqrt(0.5);
    Trs w;
    w.rotation = {0, 0, h, h};  // 90 degrees about z
    w.translation = {1, 0, 0};
    w.scale = {2, 2, 2};
    Trs m;
    m.translation = {1, 0, 0};
    const auto f = std::get<mb::Folded>(mb::bake(w, m));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(f.mount.translation[i], (mb::Vec{1, 2, 0})[i], 1e-12);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(f.mount.rotation[i], w.rotation[i], 1e-12);
    EXPECT_EQ(f.mount.scale, (std::array<double, 3>{2, 2, 2}));
    // Any point: the workspace applied to the old mount and the new mount alone agree.
    Trs turned_mount;
    turned_mount.rotation = {h, 0, 0, h};
    turned_mount.translation = {0.1, -0.2, 0.3};
    turned_mount.scale = {0.5, 0.5, 0.5};
    const auto g = std::get<mb::Folded>(mb::bake(w, turned_mount));
    const mb::Vec p{0.3, -0.7, 1.1};
    const auto want = w.apply(turned_mount.apply(p));
    const auto got = g.mount.apply(p);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-12);
    // The identity workspace keeps the mount, its rotation normalised.
    Trs unnormalised;
    unnormalised.rotation = {0, 0, 2, 0};
    const auto same = std::get<mb::Folded>(mb::bake(Trs{}, unnormalised));
    EXPECT_EQ(same.mount.rotation, (mb::Quaternion{0, 0, 1, 0}));
}

TEST(BakePlanning, SessionsTargetsAndOnePlanPerDevice) {
    const device_manager::service::sessions::SessionList list = {{"9", "co.korva.hub::hid"}, {"8", "default"}, {"7", "app.x"},
                                            {"6", "co.korva.hub::demo-cube"}, {"5", "app.x"}};
    using L = device_manager::service::sessions::SessionList;
    EXPECT_EQ(mb::select_sessions(list, "app.x"), (L{{"7", "app.x"}, {"5", "app.x"}}));
    EXPECT_EQ(mb::select_sessions(list, "co.korva.hub::demo-cube"), (L{{"6", "co.korva.hub::demo-cube"}}));
    EXPECT_TRUE(mb::select_sessions(list, "default").empty());
    EXPECT_TRUE(mb::select_sessions(list, "co.korva.hub::hid").empty());
    EXPECT_EQ(mb::select_sessions(list, std::nullopt), (L{{"7", "app.x"}, {"5", "app.x"}}));
    EXPECT_TRUE(mb::select_sessions({{"8", "default"}}, std::nullopt).empty()) << "no default fallback";

    EXPECT_EQ(mb::first_per_device({"k1", "k2", "k1"}, {false, false, true}), (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(mb::first_per_device({"k1", "k2", "k1"}, {true, false, true}), (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(mb::first_per_device({}, {}).empty());

    EXPECT_EQ(mb::device_id_of("torvik3#04A1"), "04A1");
    EXPECT_EQ(mb::device_id_of("torvik3/1#2"), "2");
    EXPECT_EQ(mb::device_id_of("plain"), "plain");

    // Session 7 navigates arm A only; session 5 is unknown to the table.
    const mb::OwnerLookup owners{[](std::string_view s) { return s == "7"; },
                                 [](std::string_view s, std::string_view d) { return s == "7" && d == "000A"; }};
    const std::vector<mb::Target> targets = {
        {"7", "app.x", "torvik3#000A"}, {"7", "app.x", "torvik3#000B"}, {"5", "app.x", "torvik3#000B"}};
    auto all = mb::filter_targets(targets, std::nullopt, owners);
    ASSERT_EQ(all.kept.size(), 2u);
    EXPECT_EQ(all.kept[0].device_path, "torvik3#000A");
    EXPECT_EQ(all.kept[1].session_id, "5");
    ASSERT_EQ(all.dropped.size(), 1u);
    EXPECT_EQ(all.dropped[0].device_path, "torvik3#000B");
    auto one = mb::filter_targets(targets, std::string("torvik3#000B"), owners);
    EXPECT_EQ(one.kept.size(), 1u);
    EXPECT_EQ(one.dropped.size(), 1u) << "the other device's target vanishes from both lists";
    EXPECT_TRUE(mb::filter_targets(targets, std::string("torvik3/000B"), owners).kept.empty());
}

TEST(BakeRecords, EachResultHasItsWireFormDebugTextAndNotice) {
    mb::Trs m;
    m.translation = {1, 2, 3};
    const mb::BakedSession session{"7", "app.x", "torvik3#04A1", mb::baked_mount(m)};
    struct Case {
        mb::BakeResult result;
        std::string wire;
        std::string debug;
        std::string_view key;
    };
    const Case cases[] = {
        {mb::Baked{{session}, true, std::nullopt},
         R"({"status":"baked","sessions":[{"session_id":"7","profile":"app.x","device_path":"torvik3#04A1","mount":{"position":[1.0,2.0,3.0],"rotation":[0.0,0.0,0.0,1.0],"scale":[1.0,1.0,1.0]}}],"saved":true,"save_error":null})",
         R"(Baked {sessions: [BakedSession {session_id: "7", profile: "app.x", device_path: "torvik3#04A1", mount: BakedMount {position: [1.0, 2.0, 3.0], rotation: [0.0, 0.0, 0.0, 1.0], scale: [1.0, 1.0, 1.0]}}], saved: true, save_error: none})",
         "saveWorkspaceToMountSaved"},
        {mb::Baked{{}, false, "disk full"}, R"({"status":"baked","sessions":[],"saved":false,"save_error":"disk full"})",
         R"(Baked {sessions: [], saved: false, save_error: "disk full"})", "saveWorkspaceToMountNotSaved"},
        {mb::Refused{BakeRefusal::NonUniformScale}, R"({"status":"refused","reason":"non_uniform_scale"})",
         "Refused {reason: NonUniformScale}", "saveWorkspaceToMountRefusedScale"},
        {mb::Refused{BakeRefusal::ScaleOutOfRange}, R"({"status":"refused","reason":"scale_out_of_range"})",
         "Refused {reason: ScaleOutOfRange}", "saveWorkspaceToMountRefusedRange"},
        {mb::Refused{BakeRefusal::NavigationActive}, R"({"status":"refused","reason":"navigation_active"})",
         "Refused {reason: NavigationActive}", "saveWorkspaceToMountRefusedNavigating"},
        {mb::NothingToBake{}, R"({"status":"nothing_to_bake"})", "NothingToBake", "saveWorkspaceToMountNothing"},
        {mb::Failed{"7: couldn't reach the service", true, {}},
         R"({"status":"failed","detail":"7: couldn't reach the service","rolled_back":true,"baked_profiles":[]})",
         R"(Failed {detail: "7: couldn't reach the service", rolled_back: true, baked_profiles: []})",
         "saveWorkspaceToMountFailedRolledBack"},
        {mb::Failed{"workspace: x", true, {"app.a"}},
         R"({"status":"failed","detail":"workspace: x","rolled_back":true,"baked_profiles":["app.a"]})",
         R"(Failed {detail: "workspace: x", rolled_back: true, baked_profiles: ["app.a"]})", "saveWorkspaceToMountFailed"},
        {mb::Failed{"mount: y", false, {}}, R"({"status":"failed","detail":"mount: y","rolled_back":false,"baked_profiles":[]})",
         R"(Failed {detail: "mount: y", rolled_back: false, baked_profiles: []})", "saveWorkspaceToMountFailed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mb::to_wire(c.result).dump(), c.wire);
        EXPECT_EQ(mb::debug_text(c.result), c.debug);
        EXPECT_EQ(mb::bake_notice(c.result).key, c.key) << c.wire;
    }
    EXPECT_EQ(mb::bake_notice(mb::NothingToBake{}).english, "No active session to save defaults from.");
}

TEST(BakeRecords, TheMountReadOutShowsTheOriginOrTheRefusal) {
    Trs w;
    w.translation = {0.5, 0, 0};
    Trs m;
    m.translation = {0, 1, 0};
    const auto read = mb::session_mount_dto(w, m);
    ASSERT_TRUE(read);
    EXPECT_EQ(mb::to_wire(*read).dump(),
              R"({"mount":{"position":[0.0,1.0,0.0],"rotation":[0.0,0.0,0.0,1.0],"scale":[1.0,1.0,1.0]},)"
              R"("workspace":{"position":[0.5,0.0,0.0],"rotation":[0.0,0.0,0.0,1.0],"scale":[1.0,1.0,1.0]},)"
              R"("origin":{"position":[0.5,1.0,0.0],"rotation":[0.0,0.0,0.0,1.0],"scale":[1.0,1.0,1.0]}})");
    const auto refused = mb::session_mount_dto(scaled(1, 2, 3), m);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no effective origin: NonUniformScale");
}

}  // namespace
