// The device selectors of HTTP requests, through test routes put on a started
// engine's service the way modules add theirs.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "devices/torvik3.hpp"
#include "devices/wireless_sarn_grip.hpp"
#include "net/server.hpp"
#include "service/manager/devices_manager.hpp"
#include "service/manager/http_fixture.hpp"
#include "sim/torvik3.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

// ctest: one process per test

namespace korva::service {
namespace {

// "?wild=1" and "?amb=1" set the two admissions.
int selector_route(const http_context_ptr& ctx) {
    std::string text;
    devices::device_selector selector;
    const bool wild = ctx->request.param("wild") == "1";
    const bool amb = ctx->request.param("amb") == "1";
    if (const int s = http_manager::parse_device_selector_or_400(ctx, text, selector, wild, amb);
        s != http_status::ok)
        return s;
    return http_manager::send_ok(ctx, http_status::ok, text + " -> " + selector.text);
}

template <class T>
net::http_handler device_route(const http_manager& manager) {
    return [&manager](const http_context_ptr& ctx) {
        std::string text;
        devices::device_selector selector;
        if (const int s = http_manager::parse_device_selector_or_400(ctx, text, selector, false, true);
            s != http_status::ok)
            return s;
        std::shared_ptr<T> device;
        if (const int s = http_manager::get_device_or_404(ctx, manager.devices(), selector, device);
            s != http_status::ok)
            return s;
        return http_manager::send_ok(ctx, http_status::ok, device->device_id());
    };
}

class DeviceSelectors : public test::engine_http {
protected:
    void SetUp() override {
        engine_http::SetUp();
        auto& routes = manager().service().routes;
        routes.add("GET", "/{device_type}/{id_or_index}/test/selector", selector_route);
        routes.add("GET", "/test/selector", selector_route);
        routes.add("GET", "/{device_type}/{id_or_index}/test/arm", device_route<devices::torvik3>(manager()));
        routes.add("GET", "/{device_type}/{id_or_index}/test/grip",
                   device_route<devices::wireless_sarn_grip>(manager()));
    }
};

TEST_F(DeviceSelectors, SelectorTextAndItsAdmission) {
    const struct {
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        // One digit is an index, more digits (a leading zero too) an id.
        {"/torvik3/3/test/selector", 200, R"("torvik3:3 -> torvik3:3")"},
        {"/torvik3/12/test/selector", 200, R"("torvik3#12 -> torvik3#12")"},
        {"/torvik3/03/test/selector", 200, R"("torvik3#03 -> torvik3#03")"},
        {"/torvik3/%23ab/test/selector", 200, R"("torvik3#ab -> torvik3#ab")"},
        {"/torvik3:left/0/test/selector", 200, R"("torvik3:left:0 -> torvik3:left:0")"},
        // "%2523" is decoded once: the id holds "%23", never "#".
        {"/torvik3/%2523/test/selector", 200, R"("torvik3#%23 -> torvik3#%23")"},
        {"/torvik3/*/test/selector", 400,
         R"({"ok":false,"error":"ambiguous device selector, multiple could match"})"},
        {"/torvik3/*/test/selector?amb=1", 200, R"("torvik3 -> torvik3")"},
        {"/*torvik/*/test/selector?wild=1", 200, R"("*torvik -> *torvik")"},
        {"/*/*/test/selector", 400,
         R"({"ok":false,"error":"wildcard device selector '*' is not allowed here"})"},
        {"/*/*/test/selector?amb=1", 400,
         R"({"ok":false,"error":"wildcard device selector '*' is not allowed here"})"},
        {"/all/*/test/selector?wild=1", 200, R"("all -> all")"},
        {"/test/selector?id_or_index=0", 400, R"({"ok":false,"error":"missing device_type"})"},
        {"/test/selector?device_type=torvik3&id_or_index=1", 200, R"("torvik3:1 -> torvik3:1")"},
        {"/robot/0/test/selector", 400,
         R"({"ok":false,"error":"invalid device selector 'robot:0': unknown device type 'robot'"})"},
        {"/torvik3/%23/test/selector", 400,
         R"({"ok":false,"error":"invalid device selector 'torvik3#': empty id after '#'"})"},
        {"/torvik3:up/0/test/selector", 400,
         R"({"ok":false,"error":"invalid device selector 'torvik3:up:0': unknown class 'up'"})"},
        // Errors are envelopes in any format.
        {"/torvik3/*/test/selector?format=plain", 400,
         R"({"ok":false,"error":"ambiguous device selector, multiple could match"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = client->get(c.target);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 200)
            EXPECT_EQ(reply.body, std::string(R"({"ok":true,"error":"","data":)") + c.body + "}");
        else
            EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(client->get("/torvik3/0/test/selector?format=plain").body, R"("torvik3:0 -> torvik3:0")");
}

TEST_F(DeviceSelectors, NoDeviceMatches) {
    const struct {
        const char* target;
        const char* body;
    } cases[] = {
        {"/torvik3/0/test/arm",
         R"({"ok":false,"error":"no unique 'N5korva7devices7torvik3E' matches 'torvik3:0'"})"},
        {"/wsg/0/test/grip", R"({"ok":false,"error":"no device matches selector 'wsg:0'"})"},
        {"/wsg/*/test/grip", R"({"ok":false,"error":"no unique 'wireless_sarn_grip' matches 'wsg'"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = client->get(c.target);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, c.body);
    }
}

// Two simulated arms on ptys, found by detection.
class DeviceSelectorsWithArms : public DeviceSelectors {
protected:
    void SetUp() override {
        // Model 1 reports a Torvik3 (model 5 is a Torvik3X).
        sim::torvik3::info first;
        first.model = 1;
        arm_a.set_info(first);
        sim::torvik3::info second = first;
        second.id = 0x0B40;
        second.uuid[0] = 0x77;
        arm_b.set_info(second);
        more_settings(",\"devices/detection/additional_ports\":[\"" + arm_a.path() + "\",\"" +
                      arm_b.path() + "\"],\"devices/detection/scan_period_ms\":100");
        DeviceSelectors::SetUp();
    }
    test::log_capture log;
    sim::torvik3 arm_a, arm_b;
};

TEST_F(DeviceSelectorsWithArms, OneArmOrA404) {
    ASSERT_TRUE(test::eventually(
        [&] { return log.count("ready edge detected -> device_connected_event enqueued") == 2; },
        std::chrono::seconds(60)));
    const struct {
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"/torvik3/%230A3F/test/arm", 200, R"({"ok":true,"error":"","data":"0A3F"})"},
        {"/torvik3/0B40/test/arm", 200, R"({"ok":true,"error":"","data":"0B40"})"},
        {"/torvik3/0FFF/test/arm", 404,
         R"({"ok":false,"error":"no unique 'N5korva7devices7torvik3E' matches 'torvik3#0FFF'"})"},
        // Admitted as ambiguous, it matches two.
        {"/torvik3/*/test/arm", 404,
         R"({"ok":false,"error":"no unique 'N5korva7devices7torvik3E' matches 'torvik3'"})"},
        {"/torvik3/2/test/arm", 404,
         R"({"ok":false,"error":"no unique 'N5korva7devices7torvik3E' matches 'torvik3:2'"})"},
        {"/torvik3x/0/test/arm", 404,
         R"({"ok":false,"error":"no unique 'N5korva7devices7torvik3E' matches 'torvik3x:0'"})"},
        {"/*torvik/1/test/arm", 200, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = client->get(c.target);
        EXPECT_EQ(reply.status, c.status);
        if (c.body) { EXPECT_EQ(reply.body, c.body); }
    }
    const auto first = client->get("/torvik3/0/test/arm");
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_TRUE(first.body.find("0A3F") != std::string::npos ||
                first.body.find("0B40") != std::string::npos);
}

}  // namespace
}  // namespace korva::service
