// Every row of the HTTP route table on a started engine without devices: each
// reaches a handler of its own (never the 501 of an unrouted method nor the
// static files' 404) and none fails inside (500).
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "service/manager/http_fixture.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

struct row {
    std::string_view method;
    std::string_view target;
};

// In table order, path values filled in.
constexpr row k_rows[] = {
    {"GET", "/"},  // 1
    {"GET", "/version"},  // 2
    {"GET", "/3.1/version"},  // 3
    {"POST", "/version"},  // 4
    {"POST", "/3.1/version"},  // 5
    {"GET", "/settings"},  // 6
    {"GET", "/settings/"},  // 7
    {"POST", "/settings"},  // 8
    {"POST", "/settings/"},  // 9
    {"GET", "/settings/misc/advanced_settings"},  // 10
    {"POST", "/settings/misc/advanced_settings"},  // 11
    {"DELETE", "/settings/misc/advanced_settings"},  // 12
    {"GET", "/devices"},  // 13
    {"GET", "/3.1/devices"},  // 14
    {"POST", "/ports/ttyACM9/reset"},  // 15
    {"GET", "/3.1/sessions"},  // 16
    {"GET", "/sessions"},  // 17
    {"GET", "/sessions/1"},  // 18
    {"GET", "/sessions/1/profile"},  // 19
    {"POST", "/sessions/1/profile"},  // 20
    {"DELETE", "/sessions/1/profile"},  // 21
    {"GET", "/sessions/1/config/serialization"},  // 22
    {"POST", "/sessions/1/config/serialization"},  // 23
    {"DELETE", "/sessions/1/config/serialization"},  // 24
    {"GET", "/sessions/1/config/serialization/preview/enabled"},  // 25
    {"POST", "/sessions/1/config/serialization/preview/enabled"},  // 26
    {"DELETE", "/sessions/1/config/serialization/preview/enabled"},  // 27
    {"GET", "/sessions/1/config/serialization/experimental/enabled"},  // 28
    {"POST", "/sessions/1/config/serialization/experimental/enabled"},  // 29
    {"DELETE", "/sessions/1/config/serialization/experimental/enabled"},  // 30
    {"GET", "/sessions/1/config/serialization/sarn_grip"},  // 31
    {"POST", "/sessions/1/config/serialization/sarn_grip"},  // 32
    {"DELETE", "/sessions/1/config/serialization/sarn_grip"},  // 33
    {"GET", "/sessions/1/config/serialization/sarn_grip/legacy_mode"},  // 34
    {"POST", "/sessions/1/config/serialization/sarn_grip/legacy_mode"},  // 35
    {"DELETE", "/sessions/1/config/serialization/sarn_grip/legacy_mode"},  // 36
    {"GET", "/sessions/1/config/serialization/sarn_grip/extended_data/raw_data"},  // 37
    {"POST", "/sessions/1/config/serialization/sarn_grip/extended_data/raw_data"},  // 38
    {"DELETE", "/sessions/1/config/serialization/sarn_grip/extended_data/raw_data"},  // 39
    {"POST", "/force_scale"},  // 40
    {"POST", "/3.1/force_scale"},  // 41
    {"POST", "/gravity_compensation"},  // 42
    {"POST", "/3.1/gravity_compensation"},  // 43
    {"POST", "/torque_scaling"},  // 44
    {"POST", "/3.1/torque_scaling"},  // 45
    {"POST", "/device_handedness"},  // 46
    {"POST", "/3.1/device_handedness"},  // 47
    {"POST", "/save_configuration"},  // 48
    {"POST", "/3.1/save_configuration"},  // 49
    {"POST", "/serial_enable"},  // 50
    {"POST", "/3.1/serial_enable"},  // 51
    {"GET", "/expert/status"},  // 52
    {"GET", "/3.1/expert/status"},  // 53
    {"GET", "/torvik3/0/expert/serial_io"},  // 54
    {"POST", "/torvik3/0/expert/serial_io"},  // 55
    {"DELETE", "/torvik3/0/expert/serial_io"},  // 56
    {"POST", "/experimental/features/grip_dropped_simulation_stopper"},  // 57
    {"POST", "/experimental/features/screensaver_enable"},  // 58
    {"GET", "/torvik3/0/config/handedness"},  // 59
    {"POST", "/torvik3/0/config/handedness"},  // 60
    {"DELETE", "/torvik3/0/config/handedness"},  // 61
    {"GET", "/torvik3/0/config/torque_scaling"},  // 62
    {"POST", "/torvik3/0/config/torque_scaling"},  // 63
    {"DELETE", "/torvik3/0/config/torque_scaling"},  // 64
    {"GET", "/torvik3/0/config/gravity_compensation"},  // 65
    {"POST", "/torvik3/0/config/gravity_compensation"},  // 66
    {"DELETE", "/torvik3/0/config/gravity_compensation"},  // 67
    {"GET", "/torvik3/0/config/home_return"},  // 68
    {"POST", "/torvik3/0/config/home_return"},  // 69
    {"DELETE", "/torvik3/0/config/home_return"},  // 70
    {"GET", "/torvik3/0/config/safety"},  // 71
    {"POST", "/torvik3/0/config/safety"},  // 72
    {"DELETE", "/torvik3/0/config/safety"},  // 73
    {"POST", "/torvik3/0/commands/safety/motor_driver:release"},  // 74
    {"GET", "/torvik3/0/status/safety/motor_driver"},  // 75
    {"GET", "/torvik3/0/config/basis"},  // 76
    {"POST", "/torvik3/0/config/basis"},  // 77
    {"DELETE", "/torvik3/0/config/basis"},  // 78
    {"GET", "/torvik3/0/config/mount"},  // 79
    {"POST", "/torvik3/0/config/mount"},  // 80
    {"PATCH", "/torvik3/0/config/mount"},  // 81
    {"DELETE", "/torvik3/0/config/mount"},  // 82
    {"GET", "/torvik3/0/config/mount/pivot"},  // 83
    {"POST", "/torvik3/0/config/mount/pivot"},  // 84
    {"DELETE", "/torvik3/0/config/mount/pivot"},  // 85
    {"GET", "/torvik3/0/config/body_orientation"},  // 86
    {"POST", "/torvik3/0/config/body_orientation"},  // 87
    {"DELETE", "/torvik3/0/config/body_orientation"},  // 88
    {"GET", "/torvik3/0/config/preset"},  // 89
    {"POST", "/torvik3/0/config/preset"},  // 90
    {"DELETE", "/torvik3/0/config/preset"},  // 91
    {"GET", "/torvik3/0/state/transform"},  // 92
    {"POST", "/torvik3/0/state/transform"},  // 93
    {"PATCH", "/torvik3/0/state/transform"},  // 94
    {"DELETE", "/torvik3/0/state/transform"},  // 95
    {"GET", "/torvik3/0/config/filters/damping"},  // 96
    {"POST", "/torvik3/0/config/filters/damping"},  // 97
    {"DELETE", "/torvik3/0/config/filters/damping"},  // 98
    {"GET", "/torvik3/0/config/filters/force_gate"},  // 99
    {"POST", "/torvik3/0/config/filters/force_gate"},  // 100
    {"DELETE", "/torvik3/0/config/filters/force_gate"},  // 101
    {"GET", "/torvik3/0/config/filters/force_scale"},  // 102
    {"POST", "/torvik3/0/config/filters/force_scale"},  // 103
    {"DELETE", "/torvik3/0/config/filters/force_scale"},  // 104
};

using RouteRows = test::engine_http;

TEST_F(RouteRows, EveryRowReachesAHandler) {
    static_assert(std::size(k_rows) == 104);
    for (const auto& r : k_rows) {
        SCOPED_TRACE(std::string(r.method) + " " + std::string(r.target));
        const bool has_body = r.method == "POST" || r.method == "PATCH";
        const auto reply = client->request(r.method, r.target, has_body ? "{}" : "");
        EXPECT_NE(reply.status, 501);
        EXPECT_NE(reply.status, 500);
        EXPECT_NE(reply.body, R"({"ok":false,"error":"Not Found"})");
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
    }
}

}  // namespace
}  // namespace korva::service
