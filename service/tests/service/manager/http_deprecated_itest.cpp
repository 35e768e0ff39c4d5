// The 3.0 configuration routes, which name the arm in the body, and save
// configuration, on a started engine with one simulated arm (0A3F).
// build: own translation unit

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/events/config_events.hpp"
#include "service/manager/http_config_fixture.hpp"
#include "support/setting_reset.hpp"
#include "support/config_writes.hpp"
#include "support/wire_bytes.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

using sim::bytes;
using test::f32;
using test::config_writes;
using test::operator+;

constexpr std::uint8_t k_save = 224, k_gravity = 225, k_torque = 226, k_handedness = 227;
constexpr const char* k_gain = "devices/*torvik/filters/force_scale/gain";

const std::string k_config_api = "This route is deprecated. Please use the `config` api section.";
const std::string k_settings_api =
    "This route is deprecated. Please use the `settings` api section.";

std::string deprecated(const std::string& warning, bool ok, const std::string& error) {
    return std::string(R"({"ok":)") + (ok ? "true" : "false") + R"(,"deprecation_warning":")" +
           warning + R"(","error":")" + error + R"("})";
}

class DeprecatedRoutes : public test::http_config_rig {
protected:
    void SetUp() override {
        deprecations = events::event_bus::instance()
                           .subscribe<events::event<events::http_route_deprecated_event_data>>(
                               [this](const auto& e) {
                                   routes.add(e.payload.route + " " + e.payload.substitute + " " +
                                              e.message);
                               });
        http_config_rig::SetUp();
    }
    void TearDown() override {
        http_config_rig::TearDown();
        deprecations = {};
    }

    struct route_case {
        const char* target;
        const char* body;
        std::string reply;
    };
    void expect_replies(const std::vector<route_case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.target) + " " + c.body);
            const auto r = client->request("POST", c.target, c.body);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, c.reply);
        }
    }
    std::size_t save_requests() { return arms[0]->received(sim::torvik3::code{14, k_save}); }

    test::setting_reset restore_gain{{k_gain}};
    // "<route> <substitute> <message>" of every "http-route-deprecated" event.
    test::event_log routes;
    events::event_dispatcher::event_subscription_token deprecations;
};

TEST_F(DeprecatedRoutes, FailuresAnswer200WithTheirTextAndWriteNothing) {
    const auto saves_before = save_requests();
    expect_replies({
        {"/torque_scaling", "{}", deprecated(k_config_api, false, "device_id() not found")},
        {"/3.0/torque_scaling", "{}", deprecated(k_config_api, false, "device_id() not found")},
        {"/torque_scaling", "", deprecated(k_config_api, false, "no_read_input")},
        {"/torque_scaling", "[1]", deprecated(k_config_api, false, "expected_brace")},
        {"/torque_scaling", R"({"device_id":"0A3F","enable":1})",
         deprecated(k_config_api, false, "expected_true_or_false")},
        {"/torque_scaling", R"({"device_id":7})",
         deprecated(k_config_api, false, "expected_quote")},
        {"/device_handedness", R"({"device_id":"0A3F","handedness":"LEFT"})",
         deprecated(k_config_api, false, "unexpected_enum")},
        {"/device_handedness", R"({"device_id":"0A3F"})",
         deprecated(k_config_api, false, "unknown torvik_handedness.")},
        {"/device_handedness", R"({"device_id":"0A3F","handedness":"unknown"})",
         deprecated(k_config_api, false, "unknown torvik_handedness.")},
        // The arm is looked up first, by its exact id.
        {"/v3/device_handedness", R"({"device_id":"nobody","handedness":"unknown"})",
         deprecated(k_config_api, false, "device_id(nobody) not found")},
        {"/gravity_compensation", R"({"device_id":"0a3f","enable":true})",
         deprecated(k_config_api, false, "device_id(0a3f) not found")},
        {"/gravity_compensation", R"({"device_id":"0A3F","gravity_scaling_factor":"x"})",
         deprecated(k_config_api, false, "parse_number_failure")},
        {"/force_scale", R"({"force_scale":)",
         deprecated(k_settings_api, false, "parse_number_failure")},
        {"/save_configuration", "", R"({"ok":false,"error":"no_read_input"})"},
        {"/3.0/save_configuration", R"({"device_id":"nobody"})",
         R"({"ok":false,"error":"device_id(nobody) not found"})"},
    });
    EXPECT_FLOAT_EQ(core::settings::get<float>(k_gain), 1.0f);
    // One event per deprecated call, whatever its body.
    EXPECT_TRUE(routes.wait_for("", 13));
    EXPECT_EQ(routes.count("/torque_scaling "), 6u);
    EXPECT_EQ(routes.count("/device_handedness "), 4u);
    EXPECT_EQ(routes.count("/gravity_compensation "), 2u);
    EXPECT_EQ(routes.count("/force_scale "), 1u);

    // A good write after the failures: once it has arrived, so would anything
    // a failure had queued before it.
    expect_replies({{"/torque_scaling", R"({"device_id":"0A3F","enable":true})",
                     deprecated(k_config_api, true, "")}});
    auto& arm = *arms[0];
    ASSERT_TRUE(test::eventually([&] { return !config_writes(arm, k_torque).empty(); }));
    EXPECT_EQ(config_writes(arm, k_torque).size(), 1u);
    EXPECT_TRUE(config_writes(arm, k_gravity).empty());
    EXPECT_TRUE(config_writes(arm, k_handedness).empty());
    EXPECT_EQ(save_requests(), saves_before);
    // The saves came before that write's event.
    ASSERT_TRUE(routes.wait_for("/torque_scaling ", 7));
    EXPECT_EQ(routes.seen().size(), 14u);
}

TEST_F(DeprecatedRoutes, ActionsReachTheArmTheBodyNames) {
    auto& arm = *arms[0];
    const auto saves_before = save_requests();
    const auto ok = deprecated(k_config_api, true, "");
    expect_replies({
        {"/torque_scaling", R"({"device_id":"0A3F","enable":true})", ok},
        // Without "enable" torque scaling goes off.
        {"/3.0/torque_scaling", R"({"device_id":"0A3F"})", ok},
        {"/gravity_compensation", R"({"device_id":"0A3F","enable":true,"extra":{"x":[1]}})", ok},
        {"/device_handedness", R"({"handedness":"right","device_id":"0A3F"})", ok},
        {"/save_configuration", R"({"device_id":"0A3F"})", R"({"ok":true,"error":""})"},
    });
    // A write still queued when the next of its kind comes is replaced by it:
    // the arm gets the last value, and the first only if it went out in time.
    ASSERT_TRUE(test::eventually([&] {
        const auto torque = config_writes(arm, k_torque);
        return !torque.empty() && torque.back() == bytes{0} &&
               config_writes(arm, k_gravity).size() == 1 &&
               config_writes(arm, k_handedness).size() == 1 &&
               save_requests() == saves_before + 1;
    }));
    const auto torque_writes = config_writes(arm, k_torque);
    EXPECT_LE(torque_writes.size(), 2u);
    if (torque_writes.size() == 2) {
        EXPECT_EQ(torque_writes.front(), bytes{1});
    }
    EXPECT_EQ(config_writes(arm, k_gravity).front(), bytes{1} + f32({0.f}));
    EXPECT_EQ(config_writes(arm, k_handedness).front(), bytes{1});

    // Both torque scaling paths report the plain route.
    ASSERT_TRUE(routes.wait_for("", 4));
    const std::string torque =
        "/torque_scaling /{device_type}/{id_or_index}/config/torque_scaling " + k_config_api;
    EXPECT_EQ(routes.seen(),
              (std::vector<std::string>{
                  torque, torque,
                  "/gravity_compensation /{device_type}/{id_or_index}/config/gravity_compensation " +
                      k_config_api,
                  "/device_handedness /{device_type}/{id_or_index}/config/handedness " +
                      k_config_api}));
}

TEST_F(DeprecatedRoutes, ForceScaleWritesTheGlobalGainWithinItsRange) {
    const auto ok = deprecated(k_settings_api, true, "");
    expect_replies({{"/force_scale", R"({"force_scale":3.0})", ok}});
    EXPECT_FLOAT_EQ(core::settings::get<float>(k_gain), 2.0f);
    EXPECT_EQ(log.count("[http] POST /force_scale -> force_scale=3.000"), 1u);
    expect_replies({{"/3.0/force_scale", R"({"force_scale":0.25})", ok}});
    EXPECT_FLOAT_EQ(core::settings::get<float>(k_gain), 0.25f);
    expect_replies({{"/force_scale", "{}", ok}});
    EXPECT_FLOAT_EQ(core::settings::get<float>(k_gain), 0.0f);
    ASSERT_TRUE(routes.wait_for("", 3));
    EXPECT_EQ(routes.count("/force_scale /settings/devices/*torvik/filters/force_scale/gain " +
                           k_settings_api),
              3u);
}

}  // namespace
}  // namespace korva::service
