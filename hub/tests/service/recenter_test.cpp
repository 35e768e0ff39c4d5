// The transform record read from the service's JSON, the recenter point of a
// session, and the bodies of the workspace writes.
#include "service/recenter.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "service/service_session_store.hpp"
#include "support/log_file.hpp"

namespace {

namespace mb = device_manager::service::mount_bake;
namespace rc = device_manager::service::recenter;
namespace sj = device_manager::service_json;
using Json = device_manager::ordered_json;
using rc::Vec;

void expect_near(const Vec& got, const Vec& want, const std::string& what) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << what << " [" << i << "]";
}

TEST(TransformRecord, FromWire) {
    const double r = 1 / std::sqrt(2.0);
    struct Case {
        const char* wire;
        mb::Trs want;
    } cases[] = {
        {R"({"rotation":{"x":0,"y":0,"z":0,"w":0}})", {}},
        {R"({"rotation":{"w":2}})", {}},
        {R"({"scale":2})", {}},
        {R"({"rotation":{"x":1,"w":1},"position":{"x":1,"y":-2,"z":3.5},"scale":{"x":2,"y":"3","z":-1}})",
         {{r, 0, 0, r}, {1, -2, 3.5}, {2, 1, -1}}},
        {R"({"rotation":{"x":1e300,"y":1e300,"z":0,"w":0}})", {{r, r, 0, 0}, {}, {1, 1, 1}}},
        {R"({"rotation":{"x":1,"y":0,"z":0,"w":1e400}})", {}},
        {R"({"rotation":[1,2,3,4],"position":7})", {}},
        {R"(null)", {}},
    };
    for (const auto& c : cases) {
        const auto t = mb::Trs::from_wire(Json::parse(c.wire, nullptr, false));
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(t.rotation[i], c.want.rotation[i], 1e-15) << c.wire;
        EXPECT_EQ(t.translation, c.want.translation) << c.wire;
        EXPECT_EQ(t.scale, c.want.scale) << c.wire;
    }
}

TEST(TransformRecord, ToWireReadsBack) {
    const mb::Trs t{{0, 0, 1, 0}, {1, 2, 3}, {0.5, 0.5, 2}};
    const Json wire = t.to_wire();
    EXPECT_EQ(wire.dump(), R"({"position":{"x":1.0,"y":2.0,"z":3.0},"rotation":{"w":0.0,"x":0.0,"y":0.0,"z":1.0},)"
                           R"("scale":{"x":0.5,"y":0.5,"z":2.0}})");
    const auto back = mb::Trs::from_wire(wire);
    EXPECT_EQ(back.rotation, t.rotation);
    EXPECT_EQ(back.translation, t.translation);
    EXPECT_EQ(back.scale, t.scale);
    EXPECT_TRUE(sj::read_value<sj::MountTransform>(wire));
}

TEST(Recenter, CentreOfTheModel) {
    const mb::Trs identity;
    const mb::Quaternion none{0, 0, 0, 1}, half_z{0, 0, 1, 0};
    struct Case {
        const char* what;
        mb::Trs mount;
        const char* basis;
        mb::Quaternion device;
        const char* type;
        const char* hand;
        Vec want;
    } cases[] = {
        {"right", identity, "XYZ", none, "torvik3", "right", {0.022, -0.165, 0.2}},
        {"left", identity, "XYZ", none, "torvik3", "left", {-0.022, -0.165, 0.2}},
        {"unknown hand", identity, "XYZ", none, "torvik3x", "", {0.022, -0.165, 0.2}},
        {"pellan left", identity, "XYZ", none, "pellan", "left", {0.12, -0.1, 0.05}},
        {"half turn about z", identity, "XYZ", half_z, "torvik3", "right", {-0.022, 0.165, 0.2}},
        {"basis", identity, "XZ-Y", none, "torvik3", "right", {0.022, 0.2, 0.165}},
        {"mount scale and position", {{0, 0, 0, 1}, {1, 0, 0}, {2, 2, 2}}, "XYZ", none, "torvik3", "right",
         {1.044, -0.33, 0.4}},
        {"all three", {{0, 0, 1, 0}, {1, 0, 0}, {2, 2, 2}}, "XZ-Y", half_z, "torvik3", "right",
         {1.044, -0.4, -0.33}},
    };
    for (const auto& c : cases) expect_near(rc::recenter_center(c.mount, c.basis, c.device, c.type, c.hand), c.want, c.what);
}

TEST(Recenter, ViewCentres) {
    hub_test::LogFile log;
    namespace st = device_manager::service::service_session_store;
    EXPECT_FALSE(st::session_view_center(false, "pellan#x"));
    EXPECT_EQ(st::session_view_center(true, "pellan#x"), (Vec{0.101, 0.046, 0.077}));
    EXPECT_EQ(st::session_view_center(true, "torvik3x#y"), (Vec{0.0117, 0.0755, 0.105}));
    EXPECT_FALSE(log.has("no device type"));
    EXPECT_EQ(st::session_view_center(true, "pellan"), (Vec{0.0117, 0.0755, 0.105}));
    EXPECT_TRUE(log.has("[workspace-scale] no device type for pellan ; using the Torvik3 view centre"));
}

TEST(Recenter, Bodies) {
    EXPECT_EQ(rc::recenter_body({0.1, -0.2, 0.3}, 1.5).dump(),
              R"({"transform":{"position":{"x":0.1,"y":-0.2,"z":0.3},"scale":{"x":1.5,"y":1.5,"z":1.5}}})");
    EXPECT_EQ(rc::recenter_body({std::numeric_limits<double>::quiet_NaN(), 0, 0}, INFINITY).dump(),
              R"({"transform":{"position":{"x":null,"y":0.0,"z":0.0},"scale":{"x":null,"y":null,"z":null}}})");

    const Json t = {{"scale", {{"x", 2}}}};
    const auto [plain, none] = rc::workspace_write_request(t, std::nullopt);
    EXPECT_EQ(plain.dump(), R"({"transform":{"scale":{"x":2}}})");
    EXPECT_EQ(none, "");
    const auto [pivoted, suffix] = rc::workspace_write_request(t, Vec{0, 0, 0});
    EXPECT_EQ(pivoted.dump(), R"({"pivot":{"position":{"x":0.0,"y":0.0,"z":0.0}},"transform":{"scale":{"x":2}}})");
    EXPECT_EQ(suffix, "&experimental=true");
}

TEST(Recenter, Targets) {
    sj::UnifiedDeviceList list;
    const auto arm = [](std::string id, std::optional<std::string> type, std::optional<std::string> hand) {
        sj::TorvikDevice d;
        d.device_id = std::move(id);
        if (type || hand) {
            d.config.emplace();
            d.config->device_type = std::move(type);
            d.config->handedness = std::move(hand);
        }
        return d;
    };
    list.arms = {arm("04A1", "torvik3", "left"), arm("04A2", std::nullopt, "right"), arm("04A3", std::nullopt, std::nullopt),
                 arm("04A4", "torvik3x", std::nullopt)};
    const std::vector<rc::Target> devices = {{"torvik3#04A1", "left"}, {"torvik3x#04A4", std::nullopt}};
    EXPECT_EQ(rc::recenter_devices_of(list), devices);
    EXPECT_TRUE(rc::recenter_devices_of({}).empty());

    EXPECT_EQ(rc::recenter_targets("torvik3#7", {}), (std::vector<rc::Target>{{"torvik3#7", std::nullopt}}));
    EXPECT_EQ(rc::recenter_targets("torvik3#04A1", devices), (std::vector<rc::Target>{{"torvik3#04A1", "left"}}));
    EXPECT_EQ(rc::recenter_targets("torvik3#04A9", devices), (std::vector<rc::Target>{{"torvik3#04A9", std::nullopt}}));
    EXPECT_EQ(rc::recenter_targets("all", devices), devices);
    EXPECT_EQ(rc::recenter_targets("all", {}), (std::vector<rc::Target>{{"all", std::nullopt}}));
}

}  // namespace
