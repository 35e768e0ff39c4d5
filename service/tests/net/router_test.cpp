// The route table against the service's 104 routes: matching rules, the
// overlaps and which pattern wins them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/router.hpp"
#include "net/url.hpp"

namespace {

using korva::net::http_context;
using korva::net::route_table;
using params_t = std::vector<std::pair<std::string, std::string>>;

struct route_row {
    std::string_view method;
    std::string_view pattern;
};

// The service's HTTP routes, in registration order (row i + 1).
constexpr route_row k_routes[] = {
    {"GET", "/"},  // 1
    {"GET", "/version"},  // 2
    {"GET", "/{endpoint}/version"},  // 3
    {"POST", "/version"},  // 4
    {"POST", "/{endpoint}/version"},  // 5
    {"GET", "/settings"},  // 6
    {"GET", "/settings/"},  // 7
    {"POST", "/settings"},  // 8
    {"POST", "/settings/"},  // 9
    {"GET", "/settings/*"},  // 10
    {"POST", "/settings/*"},  // 11
    {"DELETE", "/settings/*"},  // 12
    {"GET", "/devices"},  // 13
    {"GET", "/{endpoint}/devices"},  // 14
    {"POST", "/ports/{port}/reset"},  // 15
    {"GET", "/{endpoint}/sessions"},  // 16
    {"GET", "/sessions"},  // 17
    {"GET", "/sessions/{session}"},  // 18
    {"GET", "/sessions/{session}/profile"},  // 19
    {"POST", "/sessions/{session}/profile"},  // 20
    {"DELETE", "/sessions/{session}/profile"},  // 21
    {"GET", "/sessions/{session}/config/serialization"},  // 22
    {"POST", "/sessions/{session}/config/serialization"},  // 23
    {"DELETE", "/sessions/{session}/config/serialization"},  // 24
    {"GET", "/sessions/{session}/config/serialization/preview/enabled"},  // 25
    {"POST", "/sessions/{session}/config/serialization/preview/enabled"},  // 26
    {"DELETE", "/sessions/{session}/config/serialization/preview/enabled"},  // 27
    {"GET", "/sessions/{session}/config/serialization/experimental/enabled"},  // 28
    {"POST", "/sessions/{session}/config/serialization/experimental/enabled"},  // 29
    {"DELETE", "/sessions/{session}/config/serialization/experimental/enabled"},  // 30
    {"GET", "/sessions/{session}/config/serialization/sarn_grip"},  // 31
    {"POST", "/sessions/{session}/config/serialization/sarn_grip"},  // 32
    {"DELETE", "/sessions/{session}/config/serialization/sarn_grip"},  // 33
    {"GET", "/sessions/{session}/config/serialization/sarn_grip/{key}"},  // 34
    {"POST", "/sessions/{session}/config/serialization/sarn_grip/{key}"},  // 35
    {"DELETE", "/sessions/{session}/config/serialization/sarn_grip/{key}"},  // 36
    {"GET", "/sessions/{session}/config/serialization/sarn_grip/extended_data/{subkey}"},  // 37
    {"POST", "/sessions/{session}/config/serialization/sarn_grip/extended_data/{subkey}"},  // 38
    {"DELETE", "/sessions/{session}/config/serialization/sarn_grip/extended_data/{subkey}"},  // 39
    {"POST", "/force_scale"},  // 40
    {"POST", "/{endpoint}/force_scale"},  // 41
    {"POST", "/gravity_compensation"},  // 42
    {"POST", "/{endpoint}/gravity_compensation"},  // 43
    {"POST", "/torque_scaling"},  // 44
    {"POST", "/{endpoint}/torque_scaling"},  // 45
    {"POST", "/device_handedness"},  // 46
    {"POST", "/{endpoint}/device_handedness"},  // 47
    {"POST", "/save_configuration"},  // 48
    {"POST", "/{endpoint}/save_configuration"},  // 49
    {"POST", "/serial_enable"},  // 50
    {"POST", "/{endpoint}/serial_enable"},  // 51
    {"GET", "/expert/status"},  // 52
    {"GET", "/{endpoint}/expert/status"},  // 53
    {"GET", "/{device_type}/{id_or_index}/expert/serial_io"},  // 54
    {"POST", "/{device_type}/{id_or_index}/expert/serial_io"},  // 55
    {"DELETE", "/{device_type}/{id_or_index}/expert/serial_io"},  // 56
    {"POST", "/experimental/features/grip_dropped_simulation_stopper"},  // 57
    {"POST", "/experimental/features/screensaver_enable"},  // 58
    {"GET", "/{device_type}/{id_or_index}/config/handedness"},  // 59
    {"POST", "/{device_type}/{id_or_index}/config/handedness"},  // 60
    {"DELETE", "/{device_type}/{id_or_index}/config/handedness"},  // 61
    {"GET", "/{device_type}/{id_or_index}/config/torque_scaling"},  // 62
    {"POST", "/{device_type}/{id_or_index}/config/torque_scaling"},  // 63
    {"DELETE", "/{device_type}/{id_or_index}/config/torque_scaling"},  // 64
    {"GET", "/{device_type}/{id_or_index}/config/gravity_compensation"},  // 65
    {"POST", "/{device_type}/{id_or_index}/config/gravity_compensation"},  // 66
    {"DELETE", "/{device_type}/{id_or_index}/config/gravity_compensation"},  // 67
    {"GET", "/{device_type}/{id_or_index}/config/home_return"},  // 68
    {"POST", "/{device_type}/{id_or_index}/config/home_return"},  // 69
    {"DELETE", "/{device_type}/{id_or_index}/config/home_return"},  // 70
    {"GET", "/{device_type}/{id_or_index}/config/safety"},  // 71
    {"POST", "/{device_type}/{id_or_index}/config/safety"},  // 72
    {"DELETE", "/{device_type}/{id_or_index}/config/safety"},  // 73
    {"POST", "/{device_type}/{id_or_index}/commands/safety/motor_driver:release"},  // 74
    {"GET", "/{device_type}/{id_or_index}/status/safety/motor_driver"},  // 75
    {"GET", "/{device_type}/{id_or_index}/config/basis"},  // 76
    {"POST", "/{device_type}/{id_or_index}/config/basis"},  // 77
    {"DELETE", "/{device_type}/{id_or_index}/config/basis"},  // 78
    {"GET", "/{device_type}/{id_or_index}/config/mount"},  // 79
    {"POST", "/{device_type}/{id_or_index}/config/mount"},  // 80
    {"PATCH", "/{device_type}/{id_or_index}/config/mount"},  // 81
    {"DELETE", "/{device_type}/{id_or_index}/config/mount"},  // 82
    {"GET", "/{device_type}/{id_or_index}/config/mount/pivot"},  // 83
    {"POST", "/{device_type}/{id_or_index}/config/mount/pivot"},  // 84
    {"DELETE", "/{device_type}/{id_or_index}/config/mount/pivot"},  // 85
    {"GET", "/{device_type}/{id_or_index}/config/body_orientation"},  // 86
    {"POST", "/{device_type}/{id_or_index}/config/body_orientation"},  // 87
    {"DELETE", "/{device_type}/{id_or_index}/config/body_orientation"},  // 88
    {"GET", "/{device_type}/{id_or_index}/config/preset"},  // 89
    {"POST", "/{device_type}/{id_or_index}/config/preset"},  // 90
    {"DELETE", "/{device_type}/{id_or_index}/config/preset"},  // 91
    {"GET", "/{device_type}/{id_or_index}/state/transform"},  // 92
    {"POST", "/{device_type}/{id_or_index}/state/transform"},  // 93
    {"PATCH", "/{device_type}/{id_or_index}/state/transform"},  // 94
    {"DELETE", "/{device_type}/{id_or_index}/state/transform"},  // 95
    {"GET", "/{device_type}/{id_or_index}/config/filters/damping"},  // 96
    {"POST", "/{device_type}/{id_or_index}/config/filters/damping"},  // 97
    {"DELETE", "/{device_type}/{id_or_index}/config/filters/damping"},  // 98
    {"GET", "/{device_type}/{id_or_index}/config/filters/force_gate"},  // 99
    {"POST", "/{device_type}/{id_or_index}/config/filters/force_gate"},  // 100
    {"DELETE", "/{device_type}/{id_or_index}/config/filters/force_gate"},  // 101
    {"GET", "/{device_type}/{id_or_index}/config/filters/force_scale"},  // 102
    {"POST", "/{device_type}/{id_or_index}/config/filters/force_scale"},  // 103
    {"DELETE", "/{device_type}/{id_or_index}/config/filters/force_scale"},  // 104
};

// Every route answers with its row number.
route_table service_routes() {
    route_table table;
    for (std::size_t i = 0; i < std::size(k_routes); ++i) {
        const int row = static_cast<int>(i + 1);
        table.add(k_routes[i].method, k_routes[i].pattern,
                  [row](const std::shared_ptr<http_context>&) { return row; });
    }
    return table;
}

struct match_case {
    std::string_view method;
    std::string_view path;  // raw, still encoded
    int row;                // 0: unrouted
    params_t params;
};

const match_case k_match_cases[] = {
    {"GET", "/", 1, {}},
    {"GET", "/version", 2, {}},
    {"GET", "/3.0/version", 3, {{"endpoint", "3.0"}}},
    {"POST", "/version", 4, {}},
    {"DELETE", "/version", 0, {}},
    {"PUT", "/version", 0, {}},
    {"PUT", "/devices", 0, {}},
    {"GET", "/Version", 0, {}},
    {"GET", "/settings", 6, {}},
    {"GET", "/settings/", 7, {}},
    {"POST", "/settings/", 9, {}},
    {"GET", "/settings/a", 10, {}},
    {"GET", "/settings/session/serialization/euler/order", 10, {}},
    {"DELETE", "/settings/x", 12, {}},
    {"GET", "/devices", 13, {}},
    {"GET", "/3.0/devices", 14, {{"endpoint", "3.0"}}},
    {"GET", "/v3/devices", 14, {{"endpoint", "v3"}}},
    {"GET", "//devices", 0, {}},
    {"POST", "/ports/%2Fdev%2FttyACM0/reset", 15, {{"port", "/dev/ttyACM0"}}},
    {"GET", "/ports/%2Fdev%2FttyACM0/reset", 0, {}},
    {"GET", "/sessions", 17, {}},
    {"GET", "/3.0/sessions", 16, {{"endpoint", "3.0"}}},
    {"GET", "/sessions/7", 18, {{"session", "7"}}},
    // "/sessions/{session}" sorts before "/{endpoint}/devices".
    {"GET", "/sessions/devices", 18, {{"session", "devices"}}},
    // "/settings/*" sorts before "/{endpoint}/version".
    {"POST", "/settings/version", 11, {}},
    {"GET", "/sessions/7/profile", 19, {{"session", "7"}}},
    {"DELETE", "/sessions/7/config/serialization/preview/enabled", 27, {{"session", "7"}}},
    {"GET", "/sessions/7/config/serialization/sarn_grip/legacy_mode", 34,
     {{"session", "7"}, {"key", "legacy_mode"}}},
    {"GET", "/sessions/7/config/serialization/sarn_grip/extended_data", 34,
     {{"session", "7"}, {"key", "extended_data"}}},
    {"POST", "/sessions/7/config/serialization/sarn_grip/extended_data/raw_data", 38,
     {{"session", "7"}, {"subkey", "raw_data"}}},
    {"POST", "/3.0/force_scale", 41, {{"endpoint", "3.0"}}},
    {"GET", "/serial_enable", 0, {}},
    {"POST", "/serial_enable", 50, {}},
    {"GET", "/expert/status", 52, {}},
    {"GET", "/3.0/expert/status", 53, {{"endpoint", "3.0"}}},
    {"DELETE", "/torvik3/0/expert/serial_io", 56, {{"device_type", "torvik3"}, {"id_or_index", "0"}}},
    {"POST", "/torvik3/0/commands/safety/motor_driver:release", 74,
     {{"device_type", "torvik3"}, {"id_or_index", "0"}}},
    {"POST", "/torvik3/0/commands/safety/motor_driver%3Arelease", 74,
     {{"device_type", "torvik3"}, {"id_or_index", "0"}}},
    {"GET", "/torvik3/0/commands/safety/motor_driver:release", 0, {}},
    {"POST", "/torvik3/0/commands/safety/motor_driver", 0, {}},
    {"GET", "/torvik3/0/status/safety/motor_driver", 75,
     {{"device_type", "torvik3"}, {"id_or_index", "0"}}},
    {"PATCH", "/torvik3/1/config/mount", 81, {{"device_type", "torvik3"}, {"id_or_index", "1"}}},
    {"GET", "/torvik3/1/config/mount/pivot", 83, {{"device_type", "torvik3"}, {"id_or_index", "1"}}},
    {"PATCH", "/torvik3/1/config/mount/pivot", 0, {}},
    {"GET", "/torvik3//config/mount", 0, {}},
    {"PATCH", "/torvik3/1/state/transform", 94, {{"device_type", "torvik3"}, {"id_or_index", "1"}}},
    {"DELETE", "/torvik3/1/config/filters/force_scale", 104,
     {{"device_type", "torvik3"}, {"id_or_index", "1"}}},
    {"GET", "/torvik3/1/config/filters", 0, {}},
};

TEST(RouteTable, HoldsEveryRoute) {
    EXPECT_EQ(service_routes().size(), 104u);
}

TEST(RouteTable, MatchesByPathAndMethod) {
    const auto table = service_routes();
    for (const auto& c : k_match_cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
        std::vector<std::string> segments;
        ASSERT_TRUE(korva::net::split_path(c.path, segments));
        params_t params;
        const auto* handler = table.find(c.method, segments, params);
        if (c.row == 0) {
            EXPECT_EQ(handler, nullptr);
            continue;
        }
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ((*handler)(nullptr), c.row);
        EXPECT_EQ(params, c.params);
    }
}

TEST(RouteTable, PathValuesShadowQueryValues) {
    const auto table = service_routes();
    std::vector<std::string> segments;
    ASSERT_TRUE(korva::net::split_path("/3.1/devices", segments));
    params_t params;
    ASSERT_TRUE(korva::net::parse_query("endpoint=3.0&format=plain", params));
    ASSERT_NE(table.find("GET", segments, params), nullptr);
    EXPECT_EQ(params, (params_t{{"endpoint", "3.1"}, {"endpoint", "3.0"}, {"format", "plain"}}));
}

TEST(RouteTable, ALaterRegistrationReplacesTheHandler) {
    route_table table;
    table.add("GET", "/a", [](const auto&) { return 1; });
    table.add("GET", "/a", [](const auto&) { return 2; });
    std::vector<std::string> segments{"a"};
    params_t params;
    EXPECT_EQ((*table.find("GET", segments, params))(nullptr), 2);
    EXPECT_EQ(table.size(), 1u);
}

}  // namespace
