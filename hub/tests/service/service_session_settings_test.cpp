// Session settings pushed into a live session against a loopback stand-in,
// the mount body and the saved-rotation acknowledgement.
#include "service/service_session_settings.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/log_file.hpp"
#include "support/stub_service.hpp"

namespace {

namespace ss = device_manager::service::service_session_settings;
namespace sj = device_manager::service_json;
using Json = device_manager::ordered_json;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

sj::SessionDeviceSettings all_fields() {
    sj::SessionDeviceSettings s;
    s.basis = sj::BasisSettings{"XZ_Y"};
    s.preset = "Custom";
    s.mount = sj::MountTransform{sj::Vec3{1, 2, 3}, sj::Quat{0, 0, 0, 1}, sj::Vec3{-2, 0.01, nan}};
    s.damping = sj::DampingSettings{0.5};
    s.force_gate = sj::ForceGateSettings{0.25};
    s.force_scale = sj::ForceScaleSettings{2};
    s.shared_workspace_transform = true;
    return s;
}

TEST(SessionSettingsRotation, IdentityWithinAboutATenthOfADegree) {
    const std::pair<std::optional<Json>, bool> cases[] = {
        {std::nullopt, true},
        {Json::object(), true},
        {Json{{"w", 1}}, true},
        {Json{{"x", 0}, {"y", 0}, {"z", 0}, {"w", 0}}, true},
        {Json{{"w", -1}}, true},
        {Json{{"x", 1}, {"w", 0}}, false},
        {Json{{"x", 0.001}, {"w", 1}}, true},
        {Json{{"x", 0.01}, {"w", 1}}, false},
        {Json{{"x", "1"}, {"w", 1}}, true},
        {Json{{"x", 1e300}, {"w", 1e300}}, false},
    };
    for (const auto& [q, want] : cases) EXPECT_EQ(ss::is_identity_rotation(q), want) << (q ? q->dump() : "none");
}

TEST(SessionSettingsMount, BodyCarriesThePartsPresent) {
    EXPECT_FALSE(ss::mount_transform_body({}));
    EXPECT_EQ(ss::mount_transform_body({std::nullopt, std::nullopt, sj::Vec3{2, 2, 2}})->dump(),
              R"({"scale":{"x":2.0,"y":2.0,"z":2.0}})");
    EXPECT_EQ(ss::mount_transform_body({sj::Vec3{nan, 1, std::numeric_limits<double>::infinity()}, sj::Quat{}, std::nullopt})
                  ->dump(),
              R"({"position":{"x":null,"y":1.0,"z":null},"rotation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0}})");
}

TEST(SessionSettingsPaths, DevicePathsBecomeOneSegmentEach) {
    const std::pair<std::string, std::string> cases[] = {
        {"torvik3#04A1", "torvik3/04A1"},
        {"torvik3#04A1#x", "torvik3/04A1%23x"},
        {"plain", "plain"},
        {"torvik3#a/b?c", "torvik3/a%2Fb%3Fc"},
        {"..#.", "%2E%2E/%2E"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(ss::route_prefix(path), want);
}

class LiveSession : public ::testing::Test {
protected:
    hub_test::LogFile log;
    hub_test::StubService stub;
    device_manager::framework::Done apply(sj::SessionDeviceSettings s, std::string path = "torvik3#04A1") {
        return stub.rig.app.run(ss::apply_fields(std::move(path), "7", std::move(s)));
    }
};

TEST_F(LiveSession, EveryFieldInOrder) {
    stub.route("", 200, R"({"ok":true})");
    ASSERT_TRUE(apply(all_fields()));
    const auto requests = stub.requests();
    struct Want {
        std::string method, target, body;
    };
    const Want want[] = {
        {"POST", "/torvik3/04A1/config/basis?session=7", R"({"permutation":"XZ-Y"})"},
        {"POST", "/torvik3/04A1/config/preset?session=7", R"({"preset":"Custom"})"},
        {"POST", "/torvik3/04A1/config/mount?session=7",
         R"({"transform":{"position":{"x":1.0,"y":2.0,"z":3.0},"rotation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"scale":{"x":2.0,"y":0.1,"z":1.0}}})"},
        {"POST", "/torvik3/04A1/config/filters/damping?session=7", R"({"scalar":0.5})"},
        {"POST", "/torvik3/04A1/config/filters/force_gate?session=7", R"({"gain":0.25})"},
        {"POST", "/torvik3/04A1/config/filters/force_scale?session=7", R"({"gain":2.0})"},
    };
    ASSERT_EQ(requests.size(), std::size(want));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, want[i].method) << i;
        EXPECT_EQ(requests[i].target, want[i].target) << i;
        EXPECT_EQ(Json::parse(requests[i].body), Json::parse(want[i].body)) << i;
    }
    EXPECT_TRUE(log.has("[session-settings] basis → POST torvik3/04A1/config/basis?session=7 OK"));
}

TEST_F(LiveSession, WhatIsSkippedAndHowAPartialMountGoes) {
    stub.route("", 200, R"({"ok":true})");
    sj::SessionDeviceSettings nothing;
    nothing.shared_workspace_transform = false;
    ASSERT_TRUE(apply(nothing));
    sj::SessionDeviceSettings custom;
    custom.preset = "custom";
    custom.mount = sj::MountTransform{};
    ASSERT_TRUE(apply(custom));
    EXPECT_TRUE(stub.requests().empty());

    sj::SessionDeviceSettings rotation_only;
    rotation_only.mount = sj::MountTransform{std::nullopt, sj::Quat{0, 0, 1, 0}, std::nullopt};
    ASSERT_TRUE(apply(rotation_only));
    sj::SessionDeviceSettings scale_only;
    scale_only.mount = sj::MountTransform{std::nullopt, std::nullopt, sj::Vec3{50, 1, -1e-9}};
    ASSERT_TRUE(apply(scale_only, "torvik3#04A1#x"));
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].body, R"({"transform":{"rotation":{"w":0.0,"x":0.0,"y":0.0,"z":1.0}}})");
    EXPECT_EQ(requests[1].target, "/torvik3/04A1%23x/config/mount?session=7");
    EXPECT_EQ(requests[1].body, R"({"transform":{"scale":{"x":10.0,"y":1.0,"z":0.1}}})");
}

TEST_F(LiveSession, AllRejectionsReportedTogetherInFieldOrder) {
    stub.route("", 400, R"({"ok":false,"error":"no"})", "Bad Request");
    const auto r = apply(all_fields());
    ASSERT_FALSE(r);
    std::string want;
    for (const char* label : {"basis", "preset", "mount", "damping", "force_gate", "force_scale"}) {
        if (!want.empty()) want += "; ";
        want += std::string(label) + R"(: HTTP 400 Bad Request {"ok":false,"error":"no"})";
        EXPECT_TRUE(log.has(std::string("[session-settings] ") + label + " rejected → "));
    }
    EXPECT_EQ(r.error(), want);
    EXPECT_TRUE(log.has(R"(rejected → POST torvik3/04A1/config/basis?session=7 (session 7, HTTP 400 Bad Request): {"ok":false,"error":"no"})"));
}

TEST_F(LiveSession, UnreachableServiceNamesEachLabel) {
    stub.rig.manager().config.http_port = hub_test::closed_port();
    sj::SessionDeviceSettings s;
    s.preset = "a";
    s.damping = sj::DampingSettings{1};
    const auto r = apply(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "preset: couldn't reach the service; damping: couldn't reach the service");
    EXPECT_TRUE(log.has("[session-settings] preset failed (session 7): "));
    EXPECT_FALSE(stub.rig.app.run(ss::read_config_data("torvik3/04A1/config/basis")));
}

TEST_F(LiveSession, ReadsGoThroughTheEnvelope) {
    stub.route("/a", 200, R"({"ok":true,"data":{"k":1}})");
    stub.route("/b", 200, R"({"ok":false,"error":"x"})");
    stub.route("/c", 500, "not json");
    stub.route("/d", 200, R"({"ok":true})");
    EXPECT_EQ(stub.rig.app.run(ss::read_config_data("a")), (Json{{"k", 1}}));
    EXPECT_FALSE(stub.rig.app.run(ss::read_config_data("b")));
    EXPECT_FALSE(stub.rig.app.run(ss::read_config_data("c")));
    EXPECT_EQ(stub.rig.app.run(ss::read_config_data("d")), Json(nullptr));
}

class RotationAck : public ::testing::Test {
protected:
    bool claim(const std::string& key, const std::string& marker) {
        return app.run(ss::claim_rotation_ack(app, key, marker));
    }
    Json acks() {
        auto store = app.stores().load("settings.json");
        return store ? (*store)->get("savedMountRotationAck").value_or(Json()) : Json();
    }
    hub_test::LogFile log;
    hub_test::FakeApp app;
};

TEST_F(RotationAck, FirstClaimWinsAndALaterOneChangesNothing) {
    EXPECT_TRUE(claim("torvik3#1|app", "saved"));
    EXPECT_FALSE(claim("torvik3#1|app", "warned"));
    EXPECT_EQ(acks(), (Json{{"torvik3#1|app", "saved"}}));
    std::ifstream in(app.data() / "settings.json");
    EXPECT_EQ(Json::parse(in)["savedMountRotationAck"], (Json{{"torvik3#1|app", "saved"}}));
}

TEST_F(RotationAck, NonObjectIsReplacedAndAnUnreadableStoreRefuses) {
    for (const Json& stored : {Json("text"), Json::array({1})}) {
        hub_test::FakeApp fresh;
        fresh.write_settings({{"savedMountRotationAck", stored}, {"other", 1}});
        EXPECT_TRUE(fresh.run(ss::claim_rotation_ack(fresh, "k", "saved")));
        std::ifstream in(fresh.data() / "settings.json");
        EXPECT_EQ(Json::parse(in), (Json{{"other", 1}, {"savedMountRotationAck", {{"k", "saved"}}}})) << "stored in key order";
    }
    std::ofstream(app.data() / "settings.json") << "[";
    EXPECT_FALSE(claim("k", "saved"));
    EXPECT_TRUE(log.has("[session-settings] saved-rotation ack: settings store unavailable: "));
}

TEST_F(RotationAck, RotationSavedOnlyForAMountWithARotation) {
    sj::SessionDeviceSettings position_only;
    position_only.mount = sj::MountTransform{sj::Vec3{}, std::nullopt, std::nullopt};
    app.run(ss::note_rotation_saved(app, "torvik3#1", "app", position_only));
    EXPECT_TRUE(acks().is_null());
    sj::SessionDeviceSettings rotated;
    rotated.mount = sj::MountTransform{std::nullopt, sj::Quat{}, std::nullopt};
    app.run(ss::note_rotation_saved(app, "torvik3#1", "app", rotated));
    EXPECT_EQ(acks(), (Json{{"torvik3#1|app", "saved"}}));
}

}  // namespace
