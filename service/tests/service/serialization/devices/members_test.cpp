// Contributed members, the nested workspace, the serial I/O reply and the
// session records the containers hold.

#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "protocol/serial_io_log.hpp"
#include "service/serialization/devices/all.hpp"
#include "service/serialization/devices/expert.hpp"
#include "support/json_text.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace korva;
namespace fx = korva::test::state_fixtures;
namespace ser = korva::serialization;
using korva::test::json_text;
using korva::test::pretty_json_text;
using raw = core::json::raw_json;

TEST(StateMembers, ContributedMembersFollowTheOwnOnesInKeyOrder) {
    ser::sarn_grip::v3_1::streaming g;
    ser::sarn_grip::to_serializable(fx::grip(), g, fx::defaults());
    g.status.error = 0;
    EXPECT_EQ(json_text(g.status), R"({"error":0,"ready":true})");
    g.status.extra["k"] = raw{"[1,2]"};
    EXPECT_EQ(json_text(g.status), R"({"error":0,"ready":true,"k":[1,2]})");

    ser::wireless_sarn_grip::v3_1::streaming w;
    ser::wireless_sarn_grip::to_serializable(fx::wireless(), w, fx::defaults());
    w.status.extra["k"] = raw{"1"};
    EXPECT_EQ(json_text(w.status), R"({"connected":true,"awake":true,"ready":true,"k":1})");

    ser::tamo::streaming t;
    ser::tamo::to_serializable(fx::wireless(), t, fx::defaults());
    t.state.extra["zeta"] = raw{"2"};
    t.state.extra["alpha"] = raw{R"({"x":1})"};
    const auto text = json_text(t.state);
    EXPECT_NE(text.find(R"("extension_data":[5,255,1,144,0,0,0,0,0,0,0,128],"alpha":{"x":1},"zeta":2})"),
              std::string::npos)
        << text;
    // Both forms carry the contributed members alike.
    std::string pretty = pretty_json_text(t.state);
    std::erase_if(pretty, [](char c) { return c == '\n' || c == ' '; });
    EXPECT_EQ(pretty, text);
}

TEST(StateMembers, AContributedMemberUnderADeclaredKeyIsWrittenOnceWithItsValue) {
    test::log_capture log;
    ser::torvik3::v3_1::streaming a;
    ser::torvik3::to_serializable(fx::arm(), a, fx::defaults());
    a.status.extra["ready"] = raw{"\"maybe\""};
    a.state.extra["mode"] = raw{"7"};
    const auto status = json_text(a.status);
    EXPECT_EQ(status,
              R"({"calibrated":true,"in_use":false,"power_supply":true,"ready":"maybe","started":true})");
    const auto state = json_text(a.state);
    EXPECT_NE(state.find(R"("mode":7,"control_domain")"), std::string::npos) << state;
    EXPECT_EQ(state.find("\"mode\":\"position\""), std::string::npos);
}

TEST(StateMembers, TheWorkspaceStateCarriesItsPivotOnlyWhenSet) {
    ser::workspace_state ws;
    EXPECT_EQ(json_text(ws), R"({"transform":{},"transform_velocity":{}})");
    ws.pivot.emplace();
    EXPECT_EQ(json_text(ws), R"({"transform":{},"transform_velocity":{},"pivot":{}})");
    ws.pivot->position = glm::vec3{0.1f, 0.f, -1.f};
    ws.transform.position = glm::vec3{1.f, 2.f, 3.f};
    EXPECT_EQ(json_text(ws), R"({"transform":{"position":{"x":1,"y":2,"z":3}},"transform_velocity":{},)"
                             R"("pivot":{"position":{"x":0.1,"y":0,"z":-1}}})");
    EXPECT_EQ(pretty_json_text(ws),
              "{\n   \"transform\": {\n      \"position\": {\n         \"x\": 1,\n         \"y\": 2,\n"
              "         \"z\": 3\n      }\n   },\n   \"transform_velocity\": {},\n   \"pivot\": {\n"
              "      \"position\": {\n         \"x\": 0.1,\n         \"y\": 0,\n         \"z\": -1\n"
              "      }\n   }\n}");

    ser::sarn_grip::v3_1::streaming g;
    ser::sarn_grip::to_serializable(fx::grip(), g, fx::defaults());
    g.state.transform.reset();
    g.state.transform_velocity.reset();
    g.state.workspace.emplace();
    EXPECT_EQ(json_text(g.state),
              R"({"button":true,"hall":200,"orientation":{"w":0.5,"x":0.5,"y":-0.5,"z":0.5},)"
              R"("workspace":{"transform":{},"transform_velocity":{}}})");
}

TEST(StateMembers, TheSerialIoReplyShowsTheLoggedTraffic) {
    std::uint64_t now = 1000;
    protocol::serial_io_log log([&] { return now; });
    namespace ex = ser::expert::v3_1;
    EXPECT_EQ(json_text(ex::to_serial_io_response(log.copy_since(0), 0, log.is_armed())),
              R"({"next_seq":1,"oldest_seq":1,"dropped":false,"armed":false,"frames":[]})");

    log.arm();
    const std::uint8_t three[] = {0x0A, 0xFF, 0x00};
    log.record(0, 0x41, three, sizeof three);
    std::uint8_t many[80];
    for (std::size_t i = 0; i < sizeof many; ++i) many[i] = static_cast<std::uint8_t>(i);
    now = 2500;
    log.record(1, 200, many, sizeof many);
    const auto all = ex::to_serial_io_response(log.copy_since(0), 0, log.is_armed());
    ASSERT_EQ(all.frames.size(), 2u);
    EXPECT_EQ(json_text(all.frames[0]),
              R"({"seq":1,"dir":"tx","t_us":1000,"code":65,"hex":"0aff00"})");
    EXPECT_EQ(all.frames[1].dir, "rx");
    EXPECT_EQ(all.frames[1].code, 200);
    EXPECT_EQ(all.frames[1].hex.size(), 128u);
    EXPECT_EQ(all.frames[1].hex.substr(0, 8), "00010203");
    EXPECT_EQ(all.frames[1].hex.substr(120), "3c3d3e3f");
    EXPECT_EQ(json_text(ex::to_serial_io_response(log.copy_since(2), 2, true))
                  .rfind(R"({"next_seq":3,"oldest_seq":1,"dropped":false,"armed":true,"frames":[{"seq":2,)", 0),
              0u);

    log.disarm();
    EXPECT_EQ(json_text(ex::to_serial_io_arm_response(log.next_seq(), false)),
              R"({"next_seq":3,"oldest_seq":0,"dropped":false,"armed":false,"frames":[]})");
    // The ring was emptied: every number from 1 below the next one is gone.
    for (std::uint64_t since : {1u, 2u}) {
        SCOPED_TRACE(since);
        EXPECT_EQ(json_text(ex::to_serial_io_response(log.copy_since(since), since, false)),
                  R"({"next_seq":3,"oldest_seq":3,"dropped":true,"armed":false,"frames":[]})");
    }
    EXPECT_FALSE(ex::to_serial_io_response(log.copy_since(3), 3, false).dropped);
    EXPECT_FALSE(ex::to_serial_io_response(log.copy_since(0), 0, false).dropped);
}

TEST(StateMembers, SessionRecordsWriteWhatTheyHoldAndCountEverySession) {
    ser::sessions::v3_1::full f;
    f.session_id = 4;
    EXPECT_EQ(json_text(f), R"({"session_id":4})");
    auto& state = f.state.emplace();
    state.extra["b"] = raw{"2"};
    state.extra["a"] = raw{"1"};
    EXPECT_EQ(json_text(f), R"({"session_id":4,"state":{"a":1,"b":2}})");
    state.serialize_seq = 9;
    state.serialize_timestamp_us = 100000;
    EXPECT_EQ(json_text(f),
              R"({"session_id":4,"state":{"serialize_timestamp_us":100000,"serialize_seq":9,"a":1,"b":2}})");
    auto& status = f.status.emplace();
    status.devices.emplace();
    status.client.emplace();
    EXPECT_NE(json_text(f).find(R"("status":{"devices":[],"client":{}})"), std::string::npos);

    ser::sessions::v3_1::all list31;
    list31.sessions.resize(256);
    list31.session_count = static_cast<std::uint32_t>(list31.sessions.size());
    EXPECT_EQ(json_text(list31).substr(0, 32), R"({"session_count":256,"sessions":)");
    ser::sessions::v3_0::all list30;
    list30.session_count = 256;
    EXPECT_EQ(json_text(list30), R"({"session_count":256,"sessions":[]})");
}

}  // namespace
