// The paired_with route of a started engine over simulated arms and grips,
// with the main loop held still: no tick changes the table or the attach
// tracking between a request and its check.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "service/engine/engine.hpp"
#include "service/engine/service_bootstrapper.hpp"
#include "service/main_loop.hpp"
#include "service/modules/torvik_ux/torvik_ux_module.hpp"
#include "support/http_client.hpp"
#include "support/service_host.hpp"
#include "support/setting_reset.hpp"
#include "ux_rig.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

namespace keys = test::ux::keys;

class GripPairingRoute : public ::testing::Test {
protected:
    void SetUp() override {
        main_loop::get_instance();
        for (std::uint16_t i : {1, 2}) {
            auto& rig = arms.emplace_back(std::make_unique<test::simulated_arm_rig>());
            sim::torvik3::info info;
            info.id = static_cast<std::uint16_t>(0x1A00 + i);
            info.fw_major = 7;
            info.fw_minor = 12;
            rig->arm.set_info(info);
            ASSERT_TRUE(rig->make_ready());
        }
        ASSERT_TRUE(wired.start());
        ASSERT_TRUE(radio.start());
        ASSERT_TRUE(boot.start(test::port_settings(ports.http, ports.http, ports.ws, ports.events)));
        main_loop::get_instance()->quiesce();
        auto& devices = engine::get_instance()->devices();
        for (auto& rig : arms) devices.adopt_torvik3_for_test(rig->device);
        devices.adopt_sarn_grip_for_test(wired.device);
        devices.adopt_wireless_sarn_grip_for_test(radio.device);
        client = std::make_unique<test::http_client>(ports.http);
        a = arms[0]->device->device_id();
        b = arms[1]->device->device_id();
    }
    void TearDown() override {
        client.reset();
        main_loop::get_instance()->resume();
        boot.stop();
    }
    std::string route(const std::string& selector) {
        return "/" + selector + "/config/paired_with";
    }

    test::log_capture log;
    test::manual_grip_clock clock;
    test::io_thread io;
    std::vector<std::unique_ptr<test::simulated_arm_rig>> arms;
    test::ux::wired_grip wired{0x0101, io, clock};
    test::ux::radio_grip radio{0x0202, io, clock};
    test::host_ports ports;
    service_bootstrapper boot;
    std::unique_ptr<test::http_client> client;
    std::string a, b;
    test::setting_reset reset{{keys::preview}};
};

std::string ok(const std::string& data) {
    return R"({"ok":true,"error":"","data":)" + data + "}";
}
std::string error(const std::string& text) { return R"({"ok":false,"error":")" + text + "\"}"; }

TEST_F(GripPairingRoute, ReadsSetsAndClearsPairsFromEitherSide) {
    const auto w = wired.id(), r = radio.id();
    const std::string none = R"({"attached":false,"force_attached":false})";
    const auto pair = [](const std::string& arm, const std::string& grip, bool attached,
                         bool forced, const std::string& tail = "") {
        return fmt::format(R"({{"torvik_id":"{}","sarn_grip_id":"{}","attached":{},"force_attached":{}{}}})",
                           arm, grip, attached, forced, tail);
    };
    struct {
        const char* name;
        std::string method, target, body;
        int status;
        std::string reply;
    } cases[] = {
        {"an unpaired arm", "GET", route("torvik3/" + a), "", 200, ok(none)},
        {"an unpaired grip", "GET", route("*sarn_grip/" + w), "", 200, ok(none)},
        {"arm path without a grip", "POST", route("torvik3/" + a), "{}", 400,
         error("'sarn_grip_id' is required")},
        {"grip path without an arm", "POST", route("*sarn_grip/" + w), "{}", 400,
         error("'torvik_id' is required")},
        {"a grip nobody holds", "POST", route("torvik3/" + a), R"({"sarn_grip_id":"9999"})", 404,
         error("device '9999' not found")},
        {"an arm nobody holds", "POST", route("*sarn_grip/" + w), R"({"torvik_id":"FFFF"})", 404,
         error("device 'FFFF' not found")},
        {"not an object", "POST", route("torvik3/" + a), "[1]", 400, ""},
        {"a string for the flag", "POST", route("torvik3/" + a),
         R"({"sarn_grip_id":")" + w + R"(","force_attached":"yes"})", 400, ""},
        {"no body", "POST", route("torvik3/" + a), "", 400, ""},
        {"still unpaired", "GET", route("torvik3/" + a), "", 200, ok(none)},
        {"an unknown arm", "GET", route("torvik3/FFFF"), "", 404,
         error("no unique 'N5korva7devices7torvik3E' matches 'torvik3#FFFF'")},
        {"an unknown grip", "GET", route("*sarn_grip/9999"), "", 404,
         error("no grip matches selector '*sarn_grip#9999'")},
        // Every type the selector parser knows is of a family: one of no
        // family is refused before the route's own family check.
        {"another family", "GET", route("tamo/1"), "", 400,
         error("invalid device selector 'tamo:1': unknown device type 'tamo'")},
        {"a wildcard", "GET", route("*torvik/*"), "", 400, ""},
        {"force-attached pair from the arm, its other id ignored", "POST", route("torvik3/" + a),
         R"({"sarn_grip_id":")" + w + R"(","torvik_id":")" + b + R"(","force_attached":true,"x":[1]})",
         200, ok(pair(a, w, true, true))},
        {"seen from the grip", "GET", route("*sarn_grip/" + w), "", 200, ok(pair(a, w, true, true))},
        {"plain", "GET", route("torvik3/" + a) + "?format=plain", "", 200, pair(a, w, true, true)},
        {"an unknown format", "GET", route("torvik3/" + a) + "?format=xml", "", 400,
         error("Invalid format")},
        {"the wireless grip from its path", "POST", route("*sarn_grip/" + r),
         R"({"torvik_id":")" + b + R"("})", 200, ok(pair(b, r, false, false))},
        {"the arm takes the other grip", "POST", route("torvik3/" + a),
         R"({"sarn_grip_id":")" + r + R"("})", 200, ok(pair(a, r, false, false))},
        {"which left its arm", "GET", route("torvik3/" + b), "", 200, ok(none)},
        {"delete from the grip", "DELETE", route("*sarn_grip/" + r), "", 200, ok(none)},
        {"delete again", "DELETE", route("*sarn_grip/" + r), "", 404,
         error("no pairing for device '" + r + "'")},
        {"and from the arm", "DELETE", route("torvik3/" + a), "", 404,
         error("no pairing for device '" + a + "'")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = client->request(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.body, c.reply);
        }
        if (c.status != 200) {
            EXPECT_NE(reply.body.find(R"("ok":false)"), std::string::npos) << reply.body;
        }
    }
    EXPECT_EQ(log.count("paired torvik '" + a + "' with grip '" + w + "' (force attached)"), 1u);
    EXPECT_EQ(log.count("paired torvik '" + b + "' with grip '" + r + "' "), 1u);
    EXPECT_EQ(log.count("pairing cleared for device '" + r + "'"), 1u);
}

TEST_F(GripPairingRoute, AutoOnlyWithTheDefaultPreviewStage) {
    const auto w = wired.id();
    ASSERT_EQ(client->request("POST", route("torvik3/" + a), R"({"sarn_grip_id":")" + w + R"("})")
                  .status,
              200);
    ASSERT_TRUE(core::settings::apply_json(keys::preview, "true"));
    const auto reply = client->get(route("torvik3/" + a) + "?preview=false");
    EXPECT_EQ(reply.body,
              ok(fmt::format(R"({{"torvik_id":"{}","sarn_grip_id":"{}","attached":false,"force_attached":false,"auto":false}})",
                             a, w)));
    EXPECT_EQ(client->get(route("*sarn_grip/" + w)).body, reply.body);
}

}  // namespace
}  // namespace korva::service
