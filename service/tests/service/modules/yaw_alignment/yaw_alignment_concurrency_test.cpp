// The yaw alignment module's routes, grip entries and snapshot contributions
// racing its tick: every one takes the module mutex for its whole run, and
// none calls a session or the event bus while it holds it.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/http.hpp"
#include "service/modules/torvik_ux/pairing.hpp"
#include "service/modules/yaw_alignment/yaw_alignment_module.hpp"
#include "service/sessions/session.hpp"
#include "service/modules/torvik_ux/ux_rig.hpp"

namespace korva::modules::yaw_alignment {
namespace {

class YawAlignmentConcurrency : public test::ux::ux_fixture {};

std::shared_ptr<net::http_context> request(const std::string& method, const std::string& grip,
                                           const std::string& body) {
    auto ctx = std::make_shared<net::http_context>(nullptr);
    ctx->request.method = method;
    ctx->request.body = body;
    ctx->request.params = {{"device_type", "*sarn_grip"},
                           {"id_or_index", grip},
                           {"preview", "true"},
                           {"experimental", "true"}};
    return ctx;
}

TEST_F(YawAlignmentConcurrency, RoutesEntriesAndSnapshotsRaceTheTick) {
    service::pairing table(devices());
    auto& arm = add_arm(1, {7, 12}, 5);
    const auto grip = add_wireless(1231).id();
    ASSERT_TRUE(table.set(arm.device->device_id(), grip, false));
    yaw_alignment_module module(devices(), {&yaw_alignment_module::steady_now_ns, &table});
    module.tick();
    ASSERT_TRUE(module.get_config(grip));

    auto s = std::make_shared<service::sessions::session>(1, devices());
    auto options = s->get_serial_options();
    options.preview.enabled = options.experimental.enabled = true;
    s->set_serial_options(options);

    constexpr int k_rounds = 200;
    std::atomic<int> done{0};
    std::thread entries([&] {
        for (int i = 0; i < k_rounds; ++i) {
            module.handle_configure(s, devices::device_family::sarn_grip, grip,
                                    yaw_alignment_module::k_configure_code,
                                    i % 2 ? R"({"enabled":true,"baseline_deg":1})" : "{}");
            module.handle_command(s, devices::device_family::sarn_grip, grip,
                                  yaw_alignment_module::k_calibrate_code, "{}");
        }
        ++done;
    });
    std::thread snapshots([&] {
        for (int i = 0; i < k_rounds; ++i) {
            service::serialization_plugin::extra_map state, status, config;
            module.contribute_device_full_payload(*s, devices::device_family::sarn_grip, grip,
                                                  state, status, config);
            module.contribute_device_streaming_payload(*s, devices::device_family::sarn_grip,
                                                       grip, state, status);
            EXPECT_TRUE(status.contains("yaw_alignment"));
        }
        ++done;
    });
    std::thread routes([&] {
        for (int i = 0; i < k_rounds; ++i) {
            EXPECT_EQ(module.handle_http_request(request("GET", grip, "")), 200);
            EXPECT_EQ(module.handle_http_request(request("POST", grip, R"({"device_yaw_deg":2})")),
                      200);
            EXPECT_EQ(module.handle_http_request(request("DELETE", "*", "")), 200);
            EXPECT_EQ(module.handle_internal_status(request("GET", grip, "")), 200);
            EXPECT_EQ(module.handle_internal_calibrate(request("POST", grip, "")), 409);
        }
        ++done;
    });
    // The tick, with the loop's marking of the status between ticks.
    while (done.load() < 3) {
        module.tick();
        module.with_entry(grip, [](device_entry* e) {
            if (e) e->status_dirty = true;
        });
    }
    entries.join();
    snapshots.join();
    routes.join();
    EXPECT_TRUE(module.get_status(grip));
}

}  // namespace
}  // namespace korva::modules::yaw_alignment
