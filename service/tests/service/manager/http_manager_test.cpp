#include "service/manager/http_manager.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/settings.hpp"
#include "net/server.hpp"
#include "service/engine/engine.hpp"
#include "support/log_capture.hpp"
#include "support/setting_reset.hpp"

namespace {

using korva::core::settings;
using korva::service::setting_listed;
using korva::service::settings_visibility;
using korva::service::settings_visibility_from_query;
using korva::service::settings_visibility_query;

constexpr std::uint8_t H = 0x01, D = 0x02, A = 0x04, P = 0x08, X = 0x10;

struct listed_case {
    std::uint8_t flags;
    settings_visibility shown;
    bool listed;
};

class SettingsVisibility : public ::testing::TestWithParam<listed_case> {};

TEST_P(SettingsVisibility, EveryFlagNeedsItsSwitch) {
    EXPECT_EQ(setting_listed(GetParam().flags, GetParam().shown), GetParam().listed);
}

constexpr settings_visibility off{};
constexpr settings_visibility all{true, true, true, true, true};

INSTANTIATE_TEST_SUITE_P(
    Flags, SettingsVisibility,
    ::testing::Values(listed_case{0, off, true}, listed_case{H, off, false},
                      listed_case{H, {.hidden = true}, true}, listed_case{D, off, false},
                      listed_case{D, {.deprecated = true}, true}, listed_case{A, off, false},
                      listed_case{A, {.advanced = true}, true}, listed_case{P, off, false},
                      listed_case{P, {.preview = true}, true}, listed_case{X, off, false},
                      listed_case{X, {.experimental = true}, true},
                      listed_case{H | A, {.advanced = true}, false},
                      listed_case{H | A, {.hidden = true}, false},
                      listed_case{H | A, {.advanced = true, .hidden = true}, true},
                      listed_case{A | P, {.advanced = true, .preview = true}, true},
                      listed_case{A | X, {.advanced = true, .preview = true}, false},
                      listed_case{H | D | A | P | X, all, true}));

class SettingsVisibilityQuery : public ::testing::Test {
protected:
    korva::test::log_capture quiet;
    korva::test::setting_reset restore{
        {"misc/advanced_settings", "misc/deprecated_settings", "misc/hidden_settings",
         "session/serialization/preview/enabled", "session/serialization/experimental/enabled"}};

    // The catalogue keys a listing with these switches shows.
    static std::set<std::string> listed(const settings_visibility& v) {
        std::set<std::string> out;
        for (const auto& key : settings::keys())
            if (!key.starts_with("test/") && setting_listed(settings::get_flags(key), v))
                out.insert(key);
        return out;
    }
};

TEST_F(SettingsVisibilityQuery, TheQueryOnlyWidensTheStoredSwitches) {
    EXPECT_EQ(settings_visibility_from_query({}), off);
    EXPECT_EQ(settings_visibility_from_query({true, true, true, true}),
              (settings_visibility{true, true, false, true, true}));
    ASSERT_TRUE(settings::apply_json("misc/advanced_settings", "true"));
    ASSERT_TRUE(settings::apply_json("misc/hidden_settings", "true"));
    ASSERT_TRUE(settings::apply_json("session/serialization/experimental/enabled", "true"));
    EXPECT_EQ(settings_visibility_from_query({}),
              (settings_visibility{true, false, true, false, true}));
    ASSERT_TRUE(settings::apply_json("misc/deprecated_settings", "true"));
    ASSERT_TRUE(settings::apply_json("session/serialization/preview/enabled", "true"));
    EXPECT_EQ(settings_visibility_from_query({}), all);
}

TEST_F(SettingsVisibilityQuery, WithEverySwitchOffOnlyUnflaggedKeysAreListed) {
    const std::set<std::string> expected{
        "communication/serial/enabled",
        "communication/http/port",
        "communication/websocket/port",
        "communication/events/port",
        "misc/advanced_settings",
        "session/serialization/transform/default_values",
        "devices/*torvik/query_orientation_on_idle",
        "devices/*sarn_grip/battery/low_threshold",
        "devices/*sarn_grip/battery/critical_threshold",
        "devices/*torvik/filters/force_scale/gain",
        "devices/*torvik/filters/force_gate/gain",
        "features/sdf/enabled",
        "features/sdf/state_output",
        "devices/*sarn_grip/pairing/enabled",
        "features/safe_trajectory/enabled",
        "features/safe_trajectory/max_vel",
        "features/grip_hook/enabled",
        "features/screensaver/enabled",
        "features/navigation/bubble/center/position",
        "features/navigation/bubble/velocity_zone_width",
        "features/navigation/bubble/max_velocity",
    };
    EXPECT_EQ(listed(settings_visibility_from_query({})), expected);
}

TEST_F(SettingsVisibilityQuery, StoredSwitchesRevealTheirKeys) {
    ASSERT_TRUE(settings::apply_json("misc/hidden_settings", "true"));
    const auto hidden = listed(settings_visibility_from_query({}));
    EXPECT_TRUE(hidden.contains("misc/hidden_settings"));
    EXPECT_TRUE(hidden.contains("session/serialization/preview/enabled"));
    EXPECT_FALSE(hidden.contains("devices/*sarn_grip/extension/send_rate_hz"));  // also advanced

    ASSERT_TRUE(settings::apply_json("session/serialization/preview/enabled", "true"));
    const auto preview = listed(settings_visibility_from_query({}));
    EXPECT_TRUE(preview.contains("session/serialization/euler/order"));
    EXPECT_TRUE(preview.contains("devices/*torvik/filters/force_scale/session_default"));
    EXPECT_FALSE(preview.contains("devices/*torvik/mount/preserve_device_accel"));  // also advanced

    ASSERT_TRUE(settings::apply_json("misc/deprecated_settings", "true"));
    EXPECT_TRUE(
        listed(settings_visibility_from_query({})).contains("session/commands/zoh_window_ms"));
}

}  // namespace

namespace {

TEST(HttpManager, ConstructionSetsTheDocumentRootAndLogsIt) {
    korva::test::log_capture log;
    boost::asio::io_context io;
    korva::service::engine engine(io);
    korva::net::http_service service;
    const korva::service::http_manager manager(service, engine, engine.devices());
    EXPECT_EQ(service.document_root, "/usr/share/korva-torvik-service/assets");
    EXPECT_EQ(log.count("http document root: /usr/share/korva-torvik-service/assets"), 1u);
    EXPECT_EQ(&manager.service(), &service);
    EXPECT_EQ(&manager.devices(), &engine.devices());
    EXPECT_GT(service.routes.size(), 0u);
}

}  // namespace
