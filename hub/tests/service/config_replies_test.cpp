// How the hub judges the service's configuration, safety and motor-driver
// replies, and how it reads and writes the safety records.
#include "service/config_replies.hpp"

#include <variant>

#include <gtest/gtest.h>

#include "service/json_text.hpp"

#include "service/service_session_store.hpp"

namespace {

namespace cr = device_manager::service::config_replies;
using Json = device_manager::ordered_json;

const std::string nine =
    R"({"schema_version":1,"stationary_preload_safety_enabled":true,"workspace_boundary_safety_enabled":false,)"
    R"("workspace_auto_scaling_enabled":false,"auto_gravity_compensation_enabled":false,"risk_total_preset":"low",)"
    R"("high_velocity_preset":"middle","held_slip_preset":"high","held_static_velocity_preset":"middle"})";
const cr::SafetyConfigData nine_record{1, true, false, false, false, "low", "middle", "high", "middle"};

TEST(ConfigEnvelope, EveryShapeOfReply) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::optional<Json> value;
        std::string error;  // prefix of the error when no value
    };
    const Case cases[] = {
        {500, R"({"ok":true,"data":5})", Json(5), ""},
        {200, R"({"ok":true})", Json(nullptr), ""},
        {200, R"({"ok":false})", std::nullopt, "HTTP 200: Request failed"},
        {400, R"({"ok":false,"error":{"code":1}})", std::nullopt, "HTTP 400: Request failed"},
        {404, R"({"ok":"yes","error":"missing"})", std::nullopt, "HTTP 404: missing"},
        {204, "", std::nullopt, "Invalid JSON (HTTP 204): "},
        {200, "[1, 2]", Json::array({1, 2}), ""},
        {503, "[1, 2]", std::nullopt, "HTTP 503: [1, 2]"},
        {404, "Not here", std::nullopt, "Invalid JSON (HTTP 404): "},
        {201, R"({"data":3})", Json{{"data", 3}}, ""},
        {200, "\"left\"", Json("left"), ""},
        // The reader once took a NUL for the end of the text.
        {200, std::string("{\"ok\":true}\0garbage", 20), std::nullopt, "Invalid JSON (HTTP 200): "},
    };
    for (const auto& c : cases) {
        const auto r = cr::parse_config_envelope(c.status, c.body);
        if (c.value) {
            ASSERT_TRUE(r) << c.body << ": " << r.error();
            EXPECT_EQ(*r, *c.value) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.body << ": " << r.error();
            if (c.error.starts_with("HTTP")) EXPECT_EQ(r.error(), c.error);
            else EXPECT_GT(r.error().size(), c.error.size()) << "the reader's description follows";
        }
    }
}

TEST(ConfigEnvelope, TextsAreUtf8WhateverTheBody) {
    const auto r = cr::parse_config_envelope(500, "\xff\xfe not json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find('\xff'), std::string::npos) << r.error();
    const auto release = cr::parse_motor_driver_release_response(500, "  \xc3 broken \n");
    ASSERT_TRUE(std::holds_alternative<cr::MotorDriverReleaseError>(release));
    EXPECT_EQ(std::get<cr::MotorDriverReleaseError>(release).message, "\xEF\xBF\xBD broken");
}

TEST(SafetyConfigReply, EveryShapeOfReply) {
    auto with = [](std::string data) { return R"({"ok":true,"data":)" + data + "}"; };
    auto erase = [](std::string key) {
        auto j = Json::parse(nine);
        j.erase(key);
        return j.dump();
    };
    auto set = [](std::string key, Json v) {
        auto j = Json::parse(nine);
        j[key] = std::move(v);
        return j.dump();
    };
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string error;  // empty: the record
    };
    const Case cases[] = {
        {200, with(nine), ""},
        {500, with(nine), ""},
        {200, with(erase("schema_version")), ""},
        {200, with(erase("held_slip_preset")), "Invalid JSON (HTTP 200): missing field `held_slip_preset`"},
        {200, with(set("schema_version", 2)), "Unsupported safety config schema_version: 2"},
        {422, R"({"ok":false,"error":"device is not calibrated"})", "device is not calibrated"},
        {200, R"({"ok":false})", "Request failed"},
        {200, R"({"ok":false,"error":null})", "Request failed"},
        {200, R"({"ok":true})", "Empty Safety config response"},
        {200, R"({"ok":true,"data":null})", "Empty Safety config response"},
        {200, R"({"data":)" + nine + "}", "Invalid JSON (HTTP 200): missing field `ok`"},
        {204, "", "Invalid JSON (HTTP 204): "},
        {200, R"({"ok":true,"ok":true,"data":)" + nine + "}", "Invalid JSON (HTTP 200): duplicate field `ok`"},
        {200, with(nine) + " x", "Invalid JSON (HTTP 200): "},
        {200, "[true,null," + nine + "]", ""},
        {200, with(set("held_slip_preset", 3)),
         "Invalid JSON (HTTP 200): invalid type: found an integer, expected a string"},
    };
    for (const auto& c : cases) {
        const auto r = cr::parse_safety_config_response(c.status, c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.body << ": " << r.error();
            EXPECT_EQ(r->schema_version, 1);
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.body << ": " << r.error();
        }
    }
    EXPECT_EQ(*cr::parse_safety_config_response(200, with(nine)), nine_record);
    auto j = Json::parse(nine);
    j.erase("workspace_auto_scaling_enabled");
    j.erase("auto_gravity_compensation_enabled");
    const auto both = cr::parse_safety_config_response(200, with(j.dump()));
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->workspace_auto_scaling_enabled);
    EXPECT_TRUE(both->auto_gravity_compensation_enabled);
}

TEST(SafetyRecords, PositionalFormsAndExtraKeys) {
    const Json full = Json::array({1, true, false, false, false, "low", "middle", "high", "middle"});
    EXPECT_EQ(*cr::read_safety_config(full), nine_record);
    auto short_form = full;
    short_form.erase(8);
    EXPECT_FALSE(cr::read_safety_config(short_form)) << "a required position is missing";
    auto long_form = full;
    long_form.push_back(true);
    const auto too_long = cr::read_safety_config(long_form);
    ASSERT_FALSE(too_long);
    EXPECT_NE(too_long.error().find("invalid length 10"), std::string::npos) << too_long.error();

    auto extra = Json::parse(nine);
    extra["unknown"] = 1;
    const auto read = cr::read_safety_config(extra);
    ASSERT_TRUE(read);
    EXPECT_EQ(cr::to_json(*read), Json::parse(nine)) << "the extra key is dropped";
    EXPECT_EQ(cr::to_json(*read).size(), 9u);

    const auto settings = cr::read_safety_settings(Json::array({1, full}));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->global, nine_record);
    EXPECT_EQ(settings->session_overrides, Json::object());
    EXPECT_FALSE(cr::read_safety_settings(Json::array({1, full, Json::object(), 4})));
    EXPECT_FALSE(cr::read_safety_settings(Json{{"schema_version", 1}, {"global", full}, {"session_overrides", 3}}));
    EXPECT_FALSE(cr::read_safety_settings(Json{{"schema_version", "1"}, {"global", full}}));
    EXPECT_FALSE(cr::read_safety_settings(Json{{"global", full}}));

    const auto defaults = cr::to_json(cr::default_safety_settings());
    EXPECT_EQ(device_manager::json::key_ordered(defaults), device_manager::json::key_ordered(Json::parse(R"({"schema_version":1,"session_overrides":{},"global":{"schema_version":1,
        "stationary_preload_safety_enabled":true,"workspace_boundary_safety_enabled":true,
        "workspace_auto_scaling_enabled":true,"auto_gravity_compensation_enabled":false,"risk_total_preset":"middle",
        "high_velocity_preset":"middle","held_slip_preset":"middle","held_static_velocity_preset":"middle"}})")));
}

TEST(MotorDriverStatusReply, LatchedOrNotOrUnreadable) {
    struct Case {
        std::uint16_t status;
        std::string body;
        enum { Nothing, NotLatched, Latched, Fails } want;
        std::string error = {};
    };
    const Case cases[] = {
        {404, R"({"ok":false,"error":"no device"})", Case::Nothing},
        {422, R"({"ok":true,"data":{"ports":[{"port":0,"held":true}]}})", Case::Nothing},
        {200, R"({"ok":true,"data":{"ports":[]}})", Case::NotLatched},
        {200, R"({"ok":true,"data":{}})", Case::NotLatched},
        {200, R"({"ok":true,"data":{"ports":[{"port":0,"held":false},{"port":1}]}})", Case::NotLatched},
        {200, R"({"ok":true,"data":{"ports":[{"port":7,"held":true,"error_code":-3,"error":"x"}]}})", Case::Latched},
        {200, R"({"ok":true,"data":[[[1,true]]]})", Case::Latched},
        {200, R"({"ok":true,"data":{"ports":[{"held":true}]}})", Case::Fails,
         "Invalid motor driver status response: missing field `port`"},
        {200, R"({"ok":true,"data":{"ports":[{"port":0,"held":null}]}})", Case::Fails,
         "Invalid motor driver status response: invalid type: found null"},
        {200, R"({"ok":true,"data":{"ports":[[0,true,0,"",1]]}})", Case::Fails, "Invalid motor driver status response: "},
        {200, R"({"ok":true})", Case::Fails, "Invalid motor driver status response: "},
        {504, R"({"ok":false,"error":"no answer"})", Case::Fails, "HTTP 504: no answer"},
        {504, "timeout", Case::Fails, "Invalid JSON (HTTP 504): "},
    };
    for (const auto& c : cases) {
        const auto r = cr::parse_motor_driver_status_response(c.status, c.body);
        if (c.want == Case::Fails) {
            ASSERT_FALSE(r) << c.body;
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.body << ": " << r.error();
            continue;
        }
        ASSERT_TRUE(r) << c.body << ": " << r.error();
        ASSERT_EQ(r->has_value(), c.want != Case::Nothing) << c.body;
        if (*r) {
            EXPECT_EQ(cr::latched_motor_driver_payload("04A1", **r).has_value(), c.want == Case::Latched) << c.body;
        }
    }
}

TEST(MotorDriverCard, WrittenExactly) {
    const auto card = cr::latched_motor_driver_payload("04A1", {{{3, true, 9, "fault"}}});
    ASSERT_TRUE(card);
    EXPECT_EQ(cr::to_text(*card),
              R"({"category":"device","level":"critical","data":{"device_family":"torvik","device_id":"04A1",)"
              R"("channel":"motor_driver","current_stage":"critical","previous_stage":"normal","current_tier":null,)"
              R"("previous_tier":null,"b0":null,"b1":null,"reason":null}})");
}

TEST(MotorDriverReleaseReply, DataOrTheErrorOfTheStatus) {
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string want;  // the written data or error
    };
    const Case cases[] = {
        {422, R"({"ok":false,"error":"not supported"})", R"({"kind":"unsupported","status":422,"message":"not supported"})"},
        {500, "  internal failure \n", R"({"kind":"http","status":500,"message":"internal failure"})"},
        {504, " no answer ", R"({"kind":"noAnswer","status":504,"message":"no answer"})"},
        {409, R"({"ok":false})", R"({"kind":"http","status":409,"message":"Request failed"})"},
        {404, R"({"ok":false,"error":"x"})", R"({"kind":"http","status":404,"message":"x"})"},
        {504, R"({"ok":false,"error":"motor-driver release: no answer from device '04A1'"})",
         R"({"kind":"noAnswer","status":504,"message":"motor-driver release: no answer from device '04A1'"})"},
        {200, R"({"ok":true,"data":{}})", R"({"status":null,"ports":[]})"},
        {200, R"({"ok":true,"data":{"status":0,"ports":[{"port":1,"held":false}]}})",
         R"({"status":0,"ports":[{"port":1,"held":false,"error_code":0,"error":""}]})"},
        {200, R"({"ok":true,"data":[2,[[1,true,-4,"e"]]]})",
         R"({"status":2,"ports":[{"port":1,"held":true,"error_code":-4,"error":"e"}]})"},
        {500, R"({"ok":true,"data":{"status":1}})", R"({"status":1,"ports":[]})"},
    };
    for (const auto& c : cases) {
        const auto r = cr::parse_motor_driver_release_response(c.status, c.body);
        const auto text = std::visit([](const auto& v) { return cr::to_text(v); }, r);
        EXPECT_EQ(text, c.want) << c.status << " " << c.body;
    }
    const std::pair<std::uint16_t, std::string> invalid[] = {
        {200, R"({"ok":true})"}, {200, R"({"ok":true,"data":{"status":"x"}})"}, {422, R"({"ok":true,"data":5})"}};
    for (const auto& [status, body] : invalid) {
        const auto r = cr::parse_motor_driver_release_response(status, body);
        ASSERT_TRUE(std::holds_alternative<cr::MotorDriverReleaseError>(r)) << body;
        const auto& e = std::get<cr::MotorDriverReleaseError>(r);
        EXPECT_EQ(e.kind, cr::MotorDriverReleaseError::Kind::Http) << body;
        EXPECT_EQ(e.status, status);
        EXPECT_TRUE(e.message.starts_with("Invalid motor driver release response: ")) << e.message;
    }
    const auto no_reply = cr::MotorDriverReleaseError{cr::MotorDriverReleaseError::Kind::Http, std::nullopt, "refused"};
    EXPECT_EQ(cr::to_text(no_reply), R"({"kind":"http","message":"refused"})");
}

TEST(StartedTimeKey, DatesSortAsText) {
    namespace ss = device_manager::service::service_session_store;
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"2025-01-02 03:04:05.500000000", "2025-01-02 03:04:05.500000000"},
        {" 2025-01-02T03:04:05.5 ", "2025-01-02 03:04:05.500000000"},
        {"2025-01-02 03:04:05", "2025-01-02 03:04:05.000000000"},
        {"2025-01-02 03:04:05.1234567891", "2025-01-02 03:04:05.1234567891"},
        {"2025-01-02 03:04:05.", "2025-01-02 03:04:05.000000000"},
        {"2025-1-02 03:04:05", std::nullopt},
        {"2025-01-02 03:04:05.5x", std::nullopt},
        {"2025/01/02 03:04:05", std::nullopt},
        {"150.5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ss::started_time_key(text), want) << text;
}

}  // namespace
